// Astrometry of a movie: the coordinate text, the per-frame rows, the
// selection window and its "GetRADEC" sheet driven by the scripted user, and
// 'BAST' end to end on 16-bit movies of a known linear plate.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "photometry/AstromSelection.h"
#include "photometry/MovieAstrometry.h"
#include "photometry/MovieFrameWalk.h"
#include "photometry/StarMeasure.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/MovieFolder.h"
#include "tests/support/TestDates.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UiFixture.h"

namespace {

using skyloom::test::Split;
using skyloom::ui::ScriptedUser;
namespace ui = skyloom::ui;
namespace nav = skyloom::nav;

// Builds an OSType from a four-character literal with FOUR_CHAR_CODE. The parameter is a reference
// to a five-char array, so only literals of exactly four characters plus the terminator compile.
// Being constexpr, it can feed the constants at 353.
constexpr OSType Sig(const char (&s)[5]) { return FOUR_CHAR_CODE(s); }

// The linear plate: 1.5"/px turned 20 degrees, (320, 240) at RA 5h 03m
// 07.25s and Dec -12 deg 04' 09.5".
const double kCos = 1.5 * std::cos(20.0 * M_PI / 180.0), kSin = 1.5 * std::sin(20.0 * M_PI / 180.0);
// Both values are in arcseconds. RA is taken as seconds of time times 15: 5h 03m 07.25s is
// 18187.25 s, which gives 272808.75". Dec is -43449.5". These are the same numbers as the first
// text case below.
const double kRA0 = (5 * 3600 + 3 * 60 + 7.25) * 15.0, kDec0 = -(12 * 3600 + 4 * 60 + 9.5);
// RA falls as x grows and rises with y. The terms are 1.5"/px rotated 20 degrees, and (320, 240)
// returns kRA0 exactly.
double PlateRA(double x, double y) { return kRA0 - kCos * (x - 320) + kSin * (y - 240); }
// The other half of the same rotation, so (320, 240) returns kDec0 exactly.
double PlateDec(double x, double y) { return kDec0 + kSin * (x - 320) + kCos * (y - 240); }

// A Mono16 frame of Gaussian stars on a flat sky.
struct Star {
  // Pixel coordinates. Fractional values put the centre between pixel centres.
  double x, y;
};
constexpr UInt16 kSky = 0x2000;
// Value of one pixel: the flat sky plus, for each star, a Gaussian of peak 30000 and sigma 1.5 px.
// The sum is clipped to 65535 and truncated, not rounded. A star centred on the pixel gives 8192 +
// 30000 = 38192.
UInt16 SkyAt(double x, double y, const std::vector<Star>& stars) {
  double v = kSky;
  for (const Star& s : stars) {
    const double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
    // Beyond 10 px the Gaussian factor is exp(-100/4.5), about 2e-10, so skipping those pixels
    // changes no count.
    if (d2 < 100) v += 30000.0 * std::exp(-d2 / (2 * 1.5 * 1.5));
  }
  return UInt16(std::min(65535.0, v));
}
std::vector<UInt16> Frame(UInt32 w, UInt32 h, const std::vector<Star>& stars) {
  // The buffer holds w*h pixels plus 32 trailing elements. The loop only writes the first w*h, so
  // the tail stays at the sky value.
  std::vector<UInt16> f(size_t(w) * h + 32, kSky);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) f[size_t(y) * w + x] = SkyAt(x, y, stars);
  return f;
}

// The seconds of a "HH:MM:SS.ss" field.
double Seconds(const std::string& t) {
  int a = 0, b = 0;
  double c = 0;
  // Fails the test when fewer than three fields parse; the sum then uses zeros for the missing
  // ones. For a Dec field the leading number is degrees, so the result is arcseconds.
  EXPECT_EQ(std::sscanf(t.c_str(), "%d:%d:%lf", &a, &b, &c), 3) << t;
  return a * 3600.0 + b * 60.0 + c;
}

// ---- The coordinate text ----

TEST(AstrometryText, CoordinatesRoundCarryAndStayInOneTurn) {
  // Zero-initialized. The cases only set the index-2 term of each fit, so the expected texts below
  // do not depend on the pixel (10, 20) passed in.
  MyBatchAstromDataStruct d{};
  // RA in arcseconds: 59.996 s rounds to 60.00 and carries into the minutes. 1296000" (24h x 3600
  // x 15) wraps to 0h. -1500" is -100 s of time and prints as 23:58:20.00.
  struct Case {
    float ra, dec;
    const char* text;
  } cases[] = {
      {272808.75f, -43449.5f, "\t05:03:07.25\t12:04:09.50 S"},
      {(5 * 3600 + 3 * 60 + 59.996f) * 15, 0.0f, "\t05:04:00.00\t00:00:00.00 N"},  // seconds carry
      {1296000.0f, 1.0f, "\t00:00:00.00\t00:00:01.00 N"},                          // a full turn is 0h
      {1296000.0f + 54000.0f, 3600.0f, "\t01:00:00.00\t01:00:00.00 N"},
      {-1500.0f, -(12 * 3600 + 4 * 60 + 59.996f), "\t23:58:20.00\t12:05:00.00 S"},
      {(23 * 3600 + 59 * 60 + 59.999f) * 15, 324000.0f, "\t00:00:00.00\t90:00:00.00 N"},
      // The hemisphere follows the declination as printed.
      {0.0f, -0.004f, "\t00:00:00.00\t00:00:00.00 N"},
      {0.0f, -0.006f, "\t00:00:00.00\t00:00:00.01 S"},
  };
  // Sized by the library's own constant, so the call never writes past it.
  char text[kAstromCoordsTextSize];
  for (const Case& c : cases) {
    d.mRAFit[2] = c.ra;
    d.mDecFit[2] = c.dec;
    myConvertAstrometricPixelXYtoCoordsString(&d, 10, 20, text);
    EXPECT_STREQ(text, c.text) << c.ra << " " << c.dec;
  }

  // Through the plate solved from three reference stars.
  const float x[3] = {100, 540, 300}, y[3] = {80, 120, 420};
  float ra[3], dec[3];
  for (int i = 0; i < 3; ++i) {
    ra[i] = float(PlateRA(x[i], y[i]));
    dec[i] = float(PlateDec(x[i], y[i]));
  }
  // Solves the four RA terms from the three pixel/RA pairs, then the Dec terms on the next line.
  // Both are exact for a linear plate.
  mySolveLineEquations(x, y, ra, &d.mRAFit[0], &d.mRAFit[1], &d.mRAFit[2], &d.mRAFit[3]);
  mySolveLineEquations(x, y, dec, &d.mDecFit[0], &d.mDecFit[1], &d.mDecFit[2], &d.mDecFit[3]);
  myConvertAstrometricPixelXYtoCoordsString(&d, 320, 240, text);
  EXPECT_STREQ(text, "\t05:03:07.25\t12:04:09.50 S");
  // Worked example: dx = -119.5, dy = 60.25. RA = 272808.75 + 1.40954 x 119.5 + 0.51303 x 60.25 =
  // 273008.10", that is 18200.54 s or 05:03:20.54. Dec = -43449.5 - 61.31 + 84.93 = -43425.88",
  // that is 12:03:45.88 S.
  myConvertAstrometricPixelXYtoCoordsString(&d, 200.5f, 300.25f, text);
  EXPECT_STREQ(text, "\t05:03:20.54\t12:03:45.88 S");

  // The table's numbers keep their point under a decimal-comma locale.
  const std::string old = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
  myConvertAstrometricPixelXYtoCoordsString(&d, 320, 240, text);
  // Restored before the check, so a failing expectation does not leave the process in the
  // decimal-comma locale.
  setlocale(LC_NUMERIC, old.c_str());
  EXPECT_STREQ(text, "\t05:03:07.25\t12:04:09.50 S");
}

// ---- One frame's row ----

class AstrometryRows : public ::testing::Test {
 protected:
  static constexpr UInt32 W = 320, H = 240;
  void SetUp() override {
    // open_memstream grows a malloc'd buffer behind text_ and size_, and updates them on each
    // fflush or fclose. The code under test writes its table through this FILE*.
    table_ = open_memstream(&text_, &size_);
    d_.mTableFile = table_;
    d_.mWidth = W;
    d_.mHeight = H;
    const float x[3] = {60, 260, 150}, y[3] = {50, 70, 190};
    for (int i = 0; i < 3; ++i) {
      d_.mRefX[i] = x[i];
      d_.mRefY[i] = y[i];
      d_.mRefRA[i] = float(PlateRA(x[i], y[i]));
      d_.mRefDec[i] = float(PlateDec(x[i], y[i]));
    }
    // -1 marks an empty moving-object slot. Moving() overwrites only the slots it uses.
    for (float& m : d_.mMovingX) m = -1.0f;
    for (float& m : d_.mMovingY) m = -1.0f;
  }
  void TearDown() override {
    // The stream is closed before its buffer is freed; open_memstream leaves that buffer to the
    // caller.
    if (table_) fclose(table_);
    free(text_);
  }
  std::string Table() {
    // Without the flush, text_ and size_ would not yet hold what was written.
    fflush(table_);
    return std::string(text_, size_);
  }
  void Show(std::vector<Star> stars) {
    // The frame is kept in the fixture so the raw pointer handed to d_ stays valid for each call.
    // Every Show replaces the vector, then re-points.
    frame_ = Frame(W, H, stars);
    d_.mMono16FramePtr = frame_.data();
  }
  std::vector<Star> References() const { return {{60, 50}, {260, 70}, {150, 190}}; }
  void Moving(std::vector<Star> objects) {
    // Sets the count and fills the first slots; the rest keep -1.
    d_.mMovingCount = UInt32(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
      d_.mMovingX[i] = float(objects[i].x);
      d_.mMovingY[i] = float(objects[i].y);
    }
  }

  MyBatchAstromDataStruct d_{};
  std::vector<UInt16> frame_;
  FILE* table_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

TEST_F(AstrometryRows, HeadersNameEveryColumnOfTheRows) {
  Moving({{100, 120}, {200, 150}});
  std::vector<Star> stars = References();
  stars.push_back({100, 120});
  stars.push_back({200, 150});
  Show(stars);
  // The arguments after the elapsed time select date mode (0 here) and the frame index. The header
  // is written only for index 0.
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, 0.05, 0, 0), 0);
  const std::string refs =
      "C0 RA HH:MM:SS\tC0 Dec DEG:MM:SS\tC1 RA HH:MM:SS\tC1 Dec DEG:MM:SS\tC2 RA HH:MM:SS\tC2 Dec DEG:MM:SS";
  const std::string moving = "\tM0 RA HH:MM:SS\tM0 Dec DEG:MM:SS\tM1 RA HH:MM:SS\tM1 Dec DEG:MM:SS\r";
  std::vector<std::string> rows = Split(Table(), '\r');
  // Header, one row, then the empty piece after the final '\r'.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0] + "\r", "ElapsedTime\t" + refs + moving);
  const std::vector<std::string> f = Split(rows[1], '\t');
  // Elapsed time, six reference columns, four moving-object columns.
  ASSERT_EQ(f.size(), 11u) << rows[1];
  // The elapsed time is right-aligned to eight characters with two decimals.
  EXPECT_EQ(f[0], "    0.05");
  // M0's RA field is in seconds of time, so the plate value in arcseconds is divided by 15.
  EXPECT_NEAR(Seconds(f[7]), PlateRA(100, 120) / 15, 0.01);
  // The Dec field is "DD:MM:SS.ss" followed by " S". The plate Dec is negative here, so its
  // magnitude is compared.
  EXPECT_NEAR(Seconds(f[8].substr(0, 11)), -PlateDec(100, 120), 0.1);
  EXPECT_EQ(f[8].substr(11), " S");

  // Date mode names the date columns; later frames write no header.
  fclose(table_);
  free(text_);
  table_ = open_memstream(&text_, &size_);
  d_.mTableFile = table_;
  const double start = skyloom::test::Secs(2008, 3, 5, 21, 30, 0);
  // Date mode at frame 0 writes the date header. Frame 1 at +0.6 s writes only its row.
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, start + 0.5, 1, 0), 0);
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, start + 0.6, 1, 1), 0);
  rows = Split(Table(), '\r');
  // Header, two rows, and the empty piece after the last '\r'.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0] + "\r", "DateUTC\tTimeUTC\tJulian Day Number\t" + refs + moving);
  // Date, time and day-number columns, then six reference and four moving-object columns.
  EXPECT_EQ(Split(rows[1], '\t').size(), 3u + 6u + 4u) << rows[1];
  EXPECT_EQ(Split(rows[1], '\t')[0], "20080305");
  EXPECT_EQ(Split(rows[2], '\t')[1], "21:30:00.60");
}

TEST_F(AstrometryRows, LostStarsAndObjects) {
  // Frame 1: all found. Frame 2: M0 has jumped 20 px and M1 stands inside
  // the edge margin: both "NF", so the frame is skipped. Frame 3: M0 is
  // still searched where it was last seen, and stays lost.
  Moving({{100, 120}, {12, 120}});
  std::vector<Star> stars = References();
  stars.push_back({100, 120});
  Show(stars);
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, 0.03, 0, 0), 0);
  stars.back() = {120, 120};
  Show(stars);
  // M0 now sits 20 px from where it was searched, and M1 stays in the margin. Both are reported
  // "NF", and the row gains a twelfth field with the skip message.
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, 0.07, 0, 1), 0);
  stars.back() = {140, 120};
  Show(stars);
  // M0 has moved 40 px from its last found place, which the search still uses, so it is lost
  // again.
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, 0.10, 0, 2), 0);
  // A reference star gone: no fit, nothing more in the row.
  Show({{60, 50}, {260, 70}});
  // Only two reference stars are drawn, so no plate can be fitted for this frame.
  ASSERT_EQ(myGetRA_DEC_MultiPositions(&d_, 0.13, 0, 3), 0);

  const std::vector<std::string> rows = Split(Table(), '\r');
  // Header, four frame rows, and the trailing empty piece.
  ASSERT_EQ(rows.size(), 6u) << Table();
  const std::vector<std::string> first = Split(rows[1], '\t');
  ASSERT_EQ(first.size(), 11u) << rows[1];
  EXPECT_EQ(first[9], "NF");  // outside the margin from the start
  EXPECT_EQ(first[10], "NF");
  for (int k : {2, 3}) {
    const std::vector<std::string> f = Split(rows[k], '\t');
    ASSERT_EQ(f.size(), 12u) << rows[k];
    EXPECT_EQ(std::vector<std::string>(f.begin() + 7, f.end()),
              (std::vector<std::string>{"NF", "NF", "NF", "NF",
                                        "Error - No Moving Stars Identified - Skipping frame # " + std::to_string(k)}));
  }
  // The lost object's stored position is still the one from the first frame.
  EXPECT_NEAR(d_.mMovingX[0], 100.0f, 0.01);
  EXPECT_EQ(rows[4], "    0.13\tFailed to find Constant Stars for RA Dec Calculation");
  // The found reference stars moved on; the lost one kept its place.
  EXPECT_NEAR(d_.mRefX[2], 150.0f, 0.01);

  d_.mMono16FramePtr = nullptr;
  // A null frame pointer returns -108 for a later frame index.
  EXPECT_EQ(myGetRA_DEC_MultiPositions(&d_, 0.0, 0, 4), -108);
}

// ---- The selection window ----

constexpr UInt32 kW = 320, kH = 240;
// Command signatures of the selection window's controls. kOKSig is padded with spaces to four
// characters.
constexpr OSType kSVAR = Sig("SVAR"), kSCON = Sig("SCON"), kDELS = Sig("DELS"), kSVLO = Sig("SVLO");
constexpr OSType kOKSig = Sig("ok  ");
// Reference stars 0-2, moving objects 3-4, a star 32 px from the left edge,
// and one on the line through the first two references, 1 px off it.
const Star kStars[] = {{60, 50}, {260, 70}, {150, 190}, {100, 120}, {200, 130}, {32, 120}, {160, 61}};

class AstromSelection : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    frame_ = Frame(kW, kH, std::vector<Star>(std::begin(kStars), std::end(kStars)));
    data_.mMono16FramePtr = frame_.data();
    data_.mWidth = kW;
    data_.mHeight = kH;
    data_.mSaveLocations = 0;
    // Live CoreGraphics contexts and images are counted before each test, so TearDown can require
    // the window to have released every one it made.
    contexts_ = SkyloomCGLiveContextCount();
    images_ = SkyloomCGImageLiveObjectCount();
  }
  void TearDown() override {
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts_);
    EXPECT_EQ(SkyloomCGImageLiveObjectCount(), images_);
    EXPECT_TRUE(ui::Windows().empty());
    SkyloomCGSetRecording(false);
    UiTest::TearDown();
  }
  static MyAstromSelectionStruct* Rec() {
    WindowRef w = ui::FindWindow("BatchAstrometry");
    // The window's refcon holds the selection record. While the window is not open this returns
    // null.
    return w ? reinterpret_cast<MyAstromSelectionStruct*>(GetWRefCon(w)) : nullptr;
  }
  static ControlRef Find(OSType sig) { return ui::FindControl(ui::FindWindow("BatchAstrometry"), sig, 0); }
  static void ClickImage(double x, double y) {
    ControlRef view = Rec()->theImageView;
    // Point is {v, h}, so y comes first. The click goes straight to the image view.
    Point p{short(std::lround(y)), short(std::lround(x))};
    ui::UserMouse(view, kEventMouseDown, p);
    ui::UserMouse(view, kEventMouseUp, p);
  }
  // The click lands 1 px right and 1 px up of the star. The 0.3 px tolerances later therefore show
  // that the stored position comes from the image, not from the click point.
  static void ClickStar(int i) { ClickImage(kStars[i].x + 1, kStars[i].y - 1); }
  // A reference star: the click, then its position typed into the sheet.
  static void PlaceReference(ScriptedUser& user, int i, const char* h, const char* m, const char* s,
                             const char* hemi = "S") {
    // Each reference takes 12 degrees, i minutes and 30 seconds of Dec in the chosen hemisphere.
    // This lets the Dec expectations name the slot a star went to.
    user.Do([i] { ClickStar(i); })
        .Type(Sig("ARAH"), 0, h)
        .Type(Sig("ARAM"), 0, m)
        .Type(Sig("ARAS"), 0, s)
        .Type(Sig("ADEN"), 0, hemi)
        .Type(Sig("ADED"), 0, "12")
        .Type(Sig("ADEM"), 0, std::to_string(i))
        .Type(Sig("ADES"), 0, "30")
        .ClickOK();
  }
  // Blocks until the window closes. The ScriptedUser's queued steps drive it meanwhile.
  OSStatus Run() { return myAstrometricBatchImageSelectionGUI(&data_); }

  std::vector<UInt16> frame_;
  MyBatchAstromDataStruct data_{};
  long contexts_ = 0, images_ = 0;
};

TEST_F(AstromSelection, OKNeedsThreeReferencesAndAMovingObjectAndHandsOverWithTheWrap) {
  ScriptedUser user;
  auto okEnabled = [] { return bool(IsControlEnabled(Find(kOKSig))); };
  user.Do([] {
        ASSERT_NE(Rec(), nullptr);
        EXPECT_EQ(Rec()->mKind, 0xAFu);
        EXPECT_TRUE(IsControlEnabled(Find(kSVAR)) && IsControlEnabled(Find(kSCON)));
        EXPECT_FALSE(IsControlEnabled(Find(kDELS)));
        EXPECT_EQ(Rec()->mRefRA[0], -1.0f);
      })
      // The magnifier follows the mouse over image point (50, 40).
      .MoveMouse(Point{short(20 + 40), short(20 + 50)})
      .Do([] {
        EXPECT_EQ(Rec()->mViewCenterX, 50u);
        EXPECT_EQ(Rec()->mViewCenterY, 40u);
        EXPECT_NE(Rec()->mEnlargedBuffer, nullptr);
      })
      .Command(kSVAR)
      .Do([] { ClickStar(4); })
      .Do([] { ClickStar(3); })
      .Command(kSCON);
  PlaceReference(user, 0, "23", "0", "0");
  PlaceReference(user, 1, "0", "10", "0", "s");
  user.Do([&] {
    EXPECT_FALSE(okEnabled());
    EXPECT_EQ(Rec()->mRefCount, 2u);
  });
  PlaceReference(user, 2, "1", "0", "0", "N");
  user.Do([&] {
        EXPECT_TRUE(okEnabled());
        // With three references the reference command is switched off, and no sheet is left open.
        EXPECT_FALSE(IsControlEnabled(Find(kSCON)));
        EXPECT_EQ(ui::FindWindow("GetRADEC"), nullptr);
      })
      .ClickOK("BatchAstrometry");
  ASSERT_EQ(Run(), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(user.Pending(), 0u);
  // 23h is 23 x 54000". The later 0h 10m and 1h come back as 1305000 and 1350000, each 1296000"
  // above 0h 10m and 1h. The three values therefore run on from 23h without jumping back across
  // 0h.
  EXPECT_EQ(data_.mRefRA[0], 1242000.0f);
  EXPECT_EQ(data_.mRefRA[1], 1305000.0f);
  EXPECT_EQ(data_.mRefRA[2], 1350000.0f);
  // The second reference's lower-case "s" is taken as south. The third, typed "N", comes back
  // positive.
  EXPECT_EQ(data_.mRefDec[0], -(12 * 3600.0f + 30));
  EXPECT_EQ(data_.mRefDec[1], -(12 * 3600.0f + 60 + 30));
  EXPECT_EQ(data_.mRefDec[2], 12 * 3600.0f + 120 + 30);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(data_.mRefX[i], kStars[i].x, 0.3) << i;
    EXPECT_NEAR(data_.mRefY[i], kStars[i].y, 0.3) << i;
  }
  ASSERT_EQ(data_.mMovingCount, 2u);
  EXPECT_NEAR(data_.mMovingX[0], kStars[4].x, 0.3);
  EXPECT_NEAR(data_.mMovingX[1], kStars[3].x, 0.3);
}

TEST_F(AstromSelection, AFullListEndsItsPlacingMode) {
  ScriptedUser user;
  user.Command(kSVAR)
      .Do([] {
        // Sixteen clicks alternate between stars 3 and 4 and fill the moving list.
        for (int i = 0; i < 16; ++i) ClickStar(3 + i % 2);
        EXPECT_EQ(Rec()->mMovingCount, 16u);
        EXPECT_FALSE(IsControlEnabled(Find(kSVAR)));
        const long beeps = SkyloomBeepCount();
        // A seventeenth click neither beeps nor adds; it only ends the placing mode and restores
        // the arrow cursor.
        ClickStar(3);
        EXPECT_EQ(SkyloomBeepCount(), beeps);
        EXPECT_EQ(Rec()->mMode, 0);
        EXPECT_EQ(Rec()->mMovingCount, 16u);
        EXPECT_EQ(ui::CurrentCursor(), kThemeArrowCursor);
      })
      .Command(kSVAR)  // refused while full
      .Do([] { EXPECT_EQ(Rec()->mMode, 0); })
      .Command(kSCON);
  for (int i = 0; i < 3; ++i) PlaceReference(user, i, "5", "0", "0");
  user.Do([] {
        // Three references leave the reference-placing mode (2) on until the next click.
        EXPECT_EQ(Rec()->mMode, 2);
        ClickStar(0);  // a fourth: no sheet, the mode ends
        EXPECT_EQ(ui::FindWindow("GetRADEC"), nullptr);
        EXPECT_EQ(Rec()->mMode, 0);
        EXPECT_EQ(Rec()->mRefCount, 3u);
      })
      .ClickCancel("BatchAstrometry");
  // Cancelling the window hands nothing back: the moving count in data_ is reset to 0.
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(data_.mMovingCount, 0u);
}

TEST_F(AstromSelection, EdgeMarginDependsOnTheMode) {
  struct Case {
    OSType command;
    Point click;  // v, h: 20 pixels from an edge
    bool beeps;
  };
  const Case cases[] = {
      {kSVAR, {120, 20}, true},
      {kSCON, {short(kH - 20), 150}, true},
      {kDELS, {120, 20}, false},
  };
  for (const Case& c : cases) {
    ui::ResetModel();
    ScriptedUser user;
    // Star 5, 32 px from the left edge, becomes M0. The second kSVAR ends that mode before the
    // mode under test starts.
    user.Command(kSVAR).Do([] { ClickStar(5); }).Command(kSVAR).Command(c.command);
    user.Do([&] {
          const long beeps = SkyloomBeepCount();
          // In the placing modes a click 20 px from an edge beeps and places nothing. In delete
          // mode the same click at x 20 removes the star at x 32.
          ClickImage(c.click.h, c.click.v);
          EXPECT_EQ(SkyloomBeepCount() - beeps, c.beeps ? 1 : 0) << c.command;
          EXPECT_EQ(ui::FindWindow("GetRADEC"), nullptr);
          // Deletion found the star 12 pixels away.
          EXPECT_EQ(Rec()->mMovingCount, c.command == kDELS ? 0u : 1u);
        })
        .ClickCancel("BatchAstrometry");
    EXPECT_EQ(Run(), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  }
}

TEST_F(AstromSelection, DeletingC0MovesTheLaterReferencesDownWithTheirPositions) {
  ScriptedUser user;
  std::vector<SkyloomCGCall> calls;
  user.Command(kSVAR).Do([] { ClickStar(3); }).Command(kSCON);
  // References C0 to C2 get 4h, 5h and 6h, and Dec minutes 0, 1 and 2.
  for (int i = 0; i < 3; ++i) PlaceReference(user, i, std::to_string(i + 4).c_str(), "0", "0");
  user.Command(kDELS).Do([&] {
    // Recording covers only the redraw caused by the deleting click, so the labels below are the
    // rebuilt picture's.
    SkyloomCGSetRecording(true);
    ClickStar(0);
    calls = SkyloomCGRecordedCalls();
    SkyloomCGSetRecording(false);
    MyAstromSelectionStruct* r = Rec();
    EXPECT_EQ(r->mRefCount, 2u);
    EXPECT_EQ(r->mMovingCount, 1u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(r->mRefX[i], kStars[i + 1].x, 0.3) << i;
      EXPECT_NEAR(r->mRefY[i], kStars[i + 1].y, 0.3) << i;
      // The old C1 and C2 moved to slots 0 and 1 with their own coordinates: 5h and 6h, and
      // minutes 1 and 2.
      EXPECT_EQ(r->mRefRA[i], (i + 5) * 54000.0f) << i;
      EXPECT_EQ(r->mRefDec[i], -(12 * 3600.0f + (i + 1) * 60 + 30)) << i;
    }
    // The freed last slot goes back to -1 and RA 0.
    EXPECT_EQ(r->mRefX[2], -1.0f);
    EXPECT_EQ(r->mRefY[2], -1.0f);
    EXPECT_EQ(r->mRefRA[2], 0.0f);
    EXPECT_FALSE(IsControlEnabled(Find(kOKSig)));
    EXPECT_TRUE(IsControlEnabled(Find(kSCON)));
  });
  user.ClickCancel("BatchAstrometry");
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  // The rebuilt picture labels by the new slots.
  std::vector<std::string> labels;
  for (const auto& c : calls)
    if (c.name == "CGContextShowTextAtPoint") labels.push_back(c.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"C0", "C1", "M0"}));
}

TEST_F(AstromSelection, ACancelledSheetLeavesNoStarAndTheNextClickFillsTheSlot) {
  ScriptedUser user;
  std::vector<SkyloomCGCall> calls;
  user.Command(kSCON);
  PlaceReference(user, 0, "5", "0", "0");
  // Star 1 is clicked and the sheet opened for it is cancelled, so slot 1 stays empty.
  user.Do([] { ClickStar(1); }).ClickCancel();  // the sheet's Cancel
  user.Do([&] {
    MyAstromSelectionStruct* r = Rec();
    EXPECT_EQ(ui::FindWindow("GetRADEC"), nullptr);
    EXPECT_EQ(r->mRefCount, 1u);
    EXPECT_EQ(r->mRefX[1], -1.0f);
    EXPECT_EQ(r->mRefY[1], -1.0f);
    EXPECT_EQ(r->mRefRA[1], 0.0f);
    SkyloomCGSetRecording(true);
    CGImageRef image = nullptr;
    // Redraws the picture with one reference and no moving object. The single arc counted at the
    // end is C0's.
    ASSERT_EQ(myAstrometricImageTranferImage(r, &image), noErr);
    CGImageRelease(image);
    calls = SkyloomCGRecordedCalls();
    SkyloomCGSetRecording(false);
    // Nothing to delete where the cancelled star stood.
    EXPECT_EQ(myFindClickInAstrometricImage(float(kStars[1].x), float(kStars[1].y), r, 1), -1);
  });
  // The next placed star, star 2, takes the empty slot 1 with its 6h.
  PlaceReference(user, 2, "6", "0", "0");
  user.Do([] {
        EXPECT_EQ(Rec()->mRefCount, 2u);
        EXPECT_NEAR(Rec()->mRefX[1], kStars[2].x, 0.3);
        EXPECT_EQ(Rec()->mRefRA[1], 6 * 54000.0f);
      })
      .ClickCancel("BatchAstrometry");
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  long arcs = 0;
  for (const auto& c : calls) arcs += c.name == "CGContextAddArc";
  EXPECT_EQ(arcs, 1);
}

TEST_F(AstromSelection, AThirdReferenceOnTheLineOfTheOtherTwoIsRefused) {
  ScriptedUser user;
  user.Command(kSCON);
  PlaceReference(user, 0, "5", "0", "0");
  PlaceReference(user, 1, "5", "1", "0");
  user.Do([] {
        const long beeps = SkyloomBeepCount();
        // Star 6 is almost on the line of C0 and C1, so it beeps and opens no sheet.
        ClickStar(6);
        EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
        EXPECT_EQ(ui::FindWindow("GetRADEC"), nullptr);
        EXPECT_EQ(Rec()->mRefCount, 2u);
        EXPECT_EQ(Rec()->mRefX[2], -1.0f);
      })
      .ClickCancel("BatchAstrometry");
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

TEST_F(AstromSelection, SheetChecksItsFields) {
  ScriptedUser user;
  auto field = [](const char* sig) {
    // Packs the four characters big-endian, as Sig does. This form takes a runtime string, which
    // Sig's array parameter cannot.
    const OSType code = OSType(sig[0]) << 24 | OSType(sig[1]) << 16 | OSType(sig[2]) << 8 | OSType(sig[3]);
    return ui::ControlText(ui::FindControl(ui::FindWindow("GetRADEC"), code, 0));
  };
  user.Command(kSCON).Do([] { ClickStar(0); });
  user.Do([&] {
    const char* sigs[] = {"ARAH", "ARAM", "ARAS", "ADEN", "ADED", "ADEM", "ADES"};
    const char* texts[] = {"0", "0", "0", "N", "0", "0", "0"};
    // A new sheet starts at zeros and hemisphere "N".
    for (int i = 0; i < 7; ++i) EXPECT_EQ(field(sigs[i]), texts[i]) << sigs[i];
  });
  // Fractional minutes push the RA past a full turn: the alert, the sheet stays.
  user.Type(Sig("ARAH"), 0, "23").Type(Sig("ARAM"), 0, "59.5").Type(Sig("ARAS"), 0, "59").ClickOK().AnswerAlert();
  user.Do([&] {
    EXPECT_NE(ui::FindWindow("GetRADEC"), nullptr);
    ASSERT_FALSE(ui::Alerts().empty());
    EXPECT_EQ(ui::Alerts().back().title, "USRER");
    EXPECT_EQ(ui::Alerts().back().message, "OUTOFRANGEERR");
  });
  // Return in the hemisphere field: a bad letter beeps and becomes "N".
  long beeps = 0;
  // Return with a letter other than N or S in the hemisphere field beeps and puts back "N".
  user.Do([&] { beeps = SkyloomBeepCount(); }).Type(Sig("ADEN"), 0, "x\r");
  user.Do([&] {
    EXPECT_EQ(field("ADEN"), "N");
    EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
  });
  // 23h 59m 59.9999s is 86399.9999 s, just under a full turn, so it is accepted. The hemisphere is
  // "N", so 5 degrees is stored as +18000".
  user.Type(Sig("ARAM"), 0, "59").Type(Sig("ARAS"), 0, "59.9999").Type(Sig("ADED"), 0, "5").ClickOK();
  user.Do([] {
        EXPECT_EQ(ui::FindWindow("GetRADEC"), nullptr);
        EXPECT_EQ(Rec()->mRefCount, 1u);
        EXPECT_FLOAT_EQ(Rec()->mRefRA[0], (23 * 3600 + 59 * 60 + 59.9999f) * 15);
        EXPECT_EQ(Rec()->mRefDec[0], 5 * 3600.0f);
      })
      .ClickCancel("BatchAstrometry");
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

TEST_F(AstromSelection, MarkedPictureDrawsACircleAndALabelPerStar) {
  MyAstromSelectionStruct r;
  // Zeroed so that only the fields set below differ from empty. Both lists then get -1 to mark
  // every slot empty.
  std::memset(&r, 0, sizeof r);
  r.mWidth = kW;
  r.mHeight = kH;
  for (float& v : r.mMovingX) v = -1.0f;
  for (float& v : r.mRefX) v = -1.0f;
  // Four bytes per pixel, plus 64 spare bytes. The first byte of each pixel is 0xFF and the other
  // three are 0x20.
  std::vector<UInt8> grey(size_t(kW) * kH * 4 + 64, 0x20);
  for (size_t i = 0; i < size_t(kW) * kH; ++i) grey[4 * i] = 0xFF;
  r.mDisplayImage = grey.data();
  r.mRefX[1] = 60;
  r.mRefY[1] = 50;
  r.mMovingX[0] = 200;
  r.mMovingY[0] = 100;
  SkyloomCGSetRecording(true);
  CGImageRef image = nullptr;
  ASSERT_EQ(myAstrometricImageTranferImage(&r, &image), noErr);
  const auto calls = SkyloomCGRecordedCalls();
  SkyloomCGSetRecording(false);
  std::vector<std::vector<double>> arcs, strokes;
  std::vector<SkyloomCGCall> texts;
  for (const auto& c : calls) {
    if (c.name == "CGContextAddArc") arcs.push_back(c.args);
    if (c.name == "CGContextSetRGBStrokeColor") strokes.push_back(c.args);
    if (c.name == "CGContextShowTextAtPoint") texts.push_back(c);
  }
  ASSERT_EQ(arcs.size(), 2u);
  // The image y is flipped for CoreGraphics (kH - y), and the radius is 16 px. Only filled slots
  // draw: reference slot 1 and moving slot 0.
  EXPECT_EQ(std::vector<double>(arcs[0].begin(), arcs[0].begin() + 3), (std::vector<double>{60, kH - 50.0, 16}));
  EXPECT_EQ(std::vector<double>(arcs[1].begin(), arcs[1].begin() + 3), (std::vector<double>{200, kH - 100.0, 16}));
  ASSERT_EQ(strokes.size(), 2u);
  // References are stroked blue and moving objects red.
  EXPECT_EQ(strokes[0], (std::vector<double>{0.0, 0.0, 1.0, 1.0}));
  EXPECT_EQ(strokes[1], (std::vector<double>{1.0, 0.1, 0.1, 1.0}));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "C1");
  // Labels sit 20 px right of the star and 6 px below it in flipped coordinates. The reference
  // label is named by its slot, C1.
  EXPECT_EQ(texts[0].args[0], 80);
  EXPECT_EQ(texts[0].args[1], kH - 56.0);
  EXPECT_EQ(texts[1].text, "M0");
  EXPECT_EQ(texts[1].args[0], 220);
  // Blue on the circle's right, red on the other's, the grey between.
  UInt16 px[4];
  ASSERT_TRUE(SkyloomCGImagePixel(image, 60 + 16, 50, px));
  EXPECT_GT(int(px[2]) - int(px[0]), 60);
  ASSERT_TRUE(SkyloomCGImagePixel(image, 200 - 16, 100, px));
  EXPECT_GT(int(px[0]) - int(px[2]), 60);
  // The circle's centre keeps the display image's grey.
  ASSERT_TRUE(SkyloomCGImagePixel(image, 60, 50, px));
  EXPECT_EQ(px[0], 0x20);
  CGImageRelease(image);
}

TEST_F(AstromSelection, PictureOfThePickedStarsOnlyWhenAsked) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  char tmpl[] = "/tmp/skyloom-astsel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string out = tmpl;
  for (int save : {0, 1}) {
    ui::ResetModel();
    // The first pass (0) saves nothing. The second (1) must tick the window's save box and run a
    // save dialog into out.
    data_.mSaveLocations = UInt8(save);
    ScriptedUser user;
    user.Command(kSVAR).Do([] { ClickStar(3); }).Command(kSCON);
    for (int i = 0; i < 3; ++i) PlaceReference(user, i, "5", "0", "0");
    user.Do([save] { EXPECT_EQ(GetControl32BitValue(Find(kSVLO)), save); }).ClickOK("BatchAstrometry");
    if (save) nav::SaveInto(user, out);
    ASSERT_EQ(Run(), noErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
  }
  const std::string file = out + "/Astrometric Picked Stars.tiff";
  const std::string info = skyloom::test::Run("tiffinfo '" + file + "' 2>&1");
  EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
  // Catches both "Error" and "error" in tiffinfo's output.
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  TIFF* t = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::vector<uint32_t> rgba(size_t(kW) * kH);
  ASSERT_EQ(TIFFReadRGBAImageOriented(t, kW, kH, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
  TIFFClose(t);
  // The blue circle of C0, radius 16, to the star's right.
  int blue = 0;
  // Scans x + 14 to x + 18 along the star's row, so the radius-16 circle is found despite
  // antialiasing.
  for (int dx = 14; dx <= 18; ++dx) {
    const uint32_t p = rgba[size_t(std::lround(kStars[0].y)) * kW + size_t(kStars[0].x + dx)];
    blue = std::max(blue, int(TIFFGetB(p)) - int(TIFFGetR(p)));
  }
  EXPECT_GT(blue, 60);
  std::filesystem::remove_all(out);
}

TEST_F(AstromSelection, FailuresReturnTheirStatusAndReleaseEverything) {
  struct Case {
    const char* call;
    int nth;
    OSStatus status;
  };
  const Case cases[] = {
      {"HIObjectRegisterSubclass", 1, -22080},
      {"CreateWindowFromNib", 1, kIBCarbonRuntimeCantFindObject},
      {"InstallEventHandler", 2, eventInternalErr},  // the view's click handler
      {"HIImageViewCreate", 1, memFullErr},
      {"alloc", 1, memFullErr},  // the record
      {"alloc", 2, memFullErr},  // the display copy
      {"alloc", 3, memFullErr},  // the picture's pixels
  };
  for (const Case& c : cases) {
    ui::ResetModel();
    // SkyloomFailAllocationAfter(n - 1) lets n - 1 allocations succeed and fails the nth one. -1
    // turns it off again.
    if (std::string(c.call) == "alloc")
      SkyloomFailAllocationAfter(long(c.nth) - 1);
    else
      ui::InjectFailureAt(c.call, c.status, c.nth);
    // Preset so the check below shows a failed run clears the moving count.
    data_.mMovingCount = 3;
    EXPECT_EQ(Run(), c.status) << c.call << " " << c.nth;
    SkyloomFailAllocationAfter(-1);
    EXPECT_EQ(data_.mMovingCount, 0u);
    EXPECT_TRUE(ui::Windows().empty()) << c.call;
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts_) << c.call;
    EXPECT_EQ(SkyloomCGImageLiveObjectCount(), images_) << c.call;
  }
  // A sheet that can't be made places nothing.
  ui::ResetModel();
  ScriptedUser user;
  user.Command(kSCON)
      .Do([] {
        // The sheet's window fails to load. The click must then leave slot 0 empty, and the same
        // holds when the sheet's own allocation fails next.
        ui::InjectFailureAt("CreateWindowFromNib", kIBCarbonRuntimeCantFindObject, 1);
        ClickStar(0);
        EXPECT_EQ(Rec()->mRefCount, 0u);
        EXPECT_EQ(Rec()->mRefX[0], -1.0f);
        SkyloomFailAllocationAfter(0);  // the sheet's record
        ClickStar(0);
        SkyloomFailAllocationAfter(-1);
        EXPECT_EQ(Rec()->mRefCount, 0u);
      })
      .ClickCancel("BatchAstrometry");
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

// ---- 'BAST' end to end ----

class BastTest : public UiTest {
 protected:
  static constexpr UInt32 W = 640, H = 480;
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    // Each test gets its own movie folder, with a "tables" directory for the saved files. GWorld
    // and handle counts are taken for the leak checks in TearDown.
    MakeMovieFolder("skyloom-bast", &folder_);
    out_ = (folder_.dir / "tables").string();
    std::filesystem::create_directory(out_);
    gworlds_ = SkyloomLiveGWorldCount();
    handles_ = SkyloomLiveHandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(SkyloomLiveGWorldCount(), gworlds_);
    EXPECT_EQ(SkyloomLiveHandleCount(), handles_);
    EXPECT_TRUE(ui::Windows().empty());
    SkyloomSetConfigurationDirectory(nullptr);
    std::filesystem::remove_all(folder_.dir);
    UiTest::TearDown();
  }
  // Three frames: the references at (100, 80), (540, 120), (300, 420); M0
  // moving 2 px a frame from (320, 240); M1 at (200, 300), missing from the
  // second frame; M2 at (450, 350), jumping 20 px a frame.
  std::string Record() {
    const std::string path = (folder_.dir / "movies" / "plate.mov").string();
    // Called per frame k and pixel. The reference stars stay put, M0 moves 2 px, M2 moves 20 px,
    // and M1 is left out of frame 1.
    WriteTest16BitMovie(path, Test16BitFormat::kGrey16, W, H, 3, [](UInt32 k, UInt32 x, UInt32 y) {
      std::vector<Star> stars = {{100, 80}, {540, 120}, {300, 420}, {320.0 + 2 * k, 240}, {450.0 + 20 * k, 350}};
      if (k != 1) stars.push_back({200, 300});
      return SkyAt(x, y, stars);
    });
    return path;
  }
  static void ClickImage(double x, double y) {
    auto* r = reinterpret_cast<MyAstromSelectionStruct*>(GetWRefCon(ui::FindWindow("BatchAstrometry")));
    ui::UserMouse(r->theImageView, kEventMouseDown, Point{short(std::lround(y)), short(std::lround(x))});
    ui::UserMouse(r->theImageView, kEventMouseUp, Point{short(std::lround(y)), short(std::lround(x))});
  }
  // Marks the stars, typing each reference star's plate position. The
  // picture of the picked stars (offered by default) is not saved, unless a
  // folder is given: then it is saved there (look() runs while its dialog is
  // up).
  static void Pick(ScriptedUser& user, const std::string& pictureFolder = "",
                   const std::function<void()>& look = nullptr) {
    user.Command(Sig("SVAR"), "BatchAstrometry")
        .Do([] {
          ClickImage(320, 240);
          ClickImage(200, 300);
          ClickImage(450, 350);
        })
        .Command(Sig("SCON"), "BatchAstrometry");
    // For each reference, the click and the sheet values come from the plate. RA is split into
    // hours, minutes and seconds of time; Dec is split from the magnitude of the negative Dec and
    // marked "S". Seconds have four decimals.
    for (const Star& s : {Star{100, 80}, Star{540, 120}, Star{300, 420}}) {
      const double t = PlateRA(s.x, s.y) / 15, a = -PlateDec(s.x, s.y);
      char text[32];
      user.Do([s] { ClickImage(s.x, s.y); })
          .Type(Sig("ARAH"), 0, std::to_string(int(t / 3600)))
          .Type(Sig("ARAM"), 0, std::to_string(int(std::fmod(t, 3600) / 60)));
      snprintf(text, sizeof text, "%.4f", std::fmod(t, 60));
      user.Type(Sig("ARAS"), 0, text).Type(Sig("ADEN"), 0, "S");
      user.Type(Sig("ADED"), 0, std::to_string(int(a / 3600)))
          .Type(Sig("ADEM"), 0, std::to_string(int(std::fmod(a, 3600) / 60)));
      snprintf(text, sizeof text, "%.4f", std::fmod(a, 60));
      user.Type(Sig("ADES"), 0, text).ClickOK();
    }
    // The picture dialog comes next. With no folder it is cancelled, which saves no picture.
    user.ClickOK("BatchAstrometry");
    if (pictureFolder.empty()) {
      nav::Cancel(user);
      return;
    }
    if (look) user.Do(look);
    nav::SaveInto(user, pictureFolder);
  }
  std::string Table() {
    for (const auto& e : std::filesystem::directory_iterator(out_))
      if (e.path().filename().string().rfind("Astrometric_", 0) == 0) {
        const std::vector<uint8_t> b = skyloom::test::ReadFile(e.path().string());
        return std::string(b.begin(), b.end());
      }
    return "";
  }
  std::string TablePath() {
    // The first entry of any name. It is empty only when nothing at all was saved into the
    // directory.
    for (const auto& e : std::filesystem::directory_iterator(out_)) return e.path().string();
    return "";
  }

  MovieFolder folder_;
  std::string out_;
  long gworlds_ = 0, handles_ = 0;
};

TEST_F(BastTest, TableFollowsThePlateFrameByFrame) {
  const std::string movie = Record();
  ScriptedUser user;
  nav::Choose(user, {movie});
  Pick(user);
  std::string asked;
  user.Do([&] {
    // Reads the name field while the table's save dialog is up.
    ControlRef name = ui::FindControl(ui::ModalWindow(), kSkyloomNavNameSignature, 0);
    asked = name ? ui::ControlText(name) : "?";
  });
  nav::SaveInto(user, out_);
  myDoMovieAstrometricProcessing();
  EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_TRUE(ui::Alerts().empty());
  EXPECT_EQ(asked.rfind("Astrometric_", 0), 0u) << asked;
  EXPECT_EQ(asked.substr(asked.size() - 4), ".txt");

  const std::string table = Table();
  const std::vector<std::string> rows = Split(table, '\r');
  // Header, three frame rows, and the trailing empty piece.
  ASSERT_EQ(rows.size(), 1u + 3u + 1u) << table;
  EXPECT_EQ(rows[0],
            "ElapsedTime\tC0 RA HH:MM:SS\tC0 Dec DEG:MM:SS\tC1 RA HH:MM:SS\tC1 Dec DEG:MM:SS\tC2 RA HH:MM:SS\tC2 Dec "
            "DEG:MM:SS\tM0 RA HH:MM:SS\tM0 Dec DEG:MM:SS\tM1 RA HH:MM:SS\tM1 Dec DEG:MM:SS\tM2 RA HH:MM:SS\tM2 Dec "
            "DEG:MM:SS");
  const char* times[] = {"    0.03", "    0.07", "    0.10"};
  const Star refs[] = {{100, 80}, {540, 120}, {300, 420}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const std::vector<std::string> f = Split(rows[1 + k], '\t');
    ASSERT_EQ(f.size(), 13u) << rows[1 + k];
    EXPECT_EQ(f[0], times[k]);
    auto expectAt = [&](size_t column, double x, double y) {
      EXPECT_NEAR(Seconds(f[column]), PlateRA(x, y) / 15, 0.01) << column;
      // Thirteen characters: "DD:MM:SS.ss S".
      ASSERT_EQ(f[column + 1].size(), 13u) << f[column + 1];
      EXPECT_NEAR(Seconds(f[column + 1].substr(0, 11)), -PlateDec(x, y), 0.1) << column;
      EXPECT_EQ(f[column + 1].substr(11), " S");
    };
    for (int i = 0; i < 3; ++i) expectAt(1 + 2 * i, refs[i].x, refs[i].y);
    expectAt(7, 320 + 2 * k, 240);
    // M1 is missing only from frame 1 and is found again at its old place in frame 2. M2's 20 px
    // jumps lose it from frame 1 on.
    if (k == 1) {
      EXPECT_EQ(f[9], "NF");
      EXPECT_EQ(f[10], "NF");
    } else {
      expectAt(9, 200, 300);
    }
    if (k == 0) {
      expectAt(11, 450, 350);
    } else {
      EXPECT_EQ(f[11], "NF");
      EXPECT_EQ(f[12], "NF");
    }
  }
  // M0 starts at (320, 240), where the plate gives exactly kRA0 and kDec0.
  EXPECT_EQ(Split(rows[1], '\t')[7], "05:03:07.25");
  EXPECT_EQ(Split(rows[1], '\t')[8], "12:04:09.50 S");
  // Every row, the header's field count.
  const std::string counts =
      skyloom::test::Run("awk -v RS='\\r' -F'\\t' 'NF { print NF }' '" + TablePath() + "'");
  EXPECT_EQ(counts, "13\n13\n13\n13\n");
}

// With the picture of the picked stars asked for (as the run offers it), two
// save dialogs follow the selection: the picture's first, then the table's.
// Saving both leaves both files.
TEST_F(BastTest, PictureOfThePickedStarsComesBeforeTheTableAndBothAreSaved) {
  const std::string movie = Record();
  ScriptedUser user;
  std::vector<std::string> offered;
  const auto noteName = [&] {
    ControlRef name = ui::FindControl(ui::ModalWindow(), kSkyloomNavNameSignature, 0);
    offered.push_back(name ? ui::ControlText(name) : "?");
  };
  nav::Choose(user, {movie});
  // noteName runs while the picture's save dialog is up, then again below for the table's.
  Pick(user, out_, noteName);
  user.Do(noteName);
  nav::SaveInto(user, out_);
  myDoMovieAstrometricProcessing();
  EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_TRUE(ui::Alerts().empty());
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], "Astrometric Picked Stars.tiff");
  EXPECT_EQ(offered[1].rfind("Astrometric_", 0), 0u) << offered[1];
  // Table() skips the picture's file, so the table is still found alongside it.
  EXPECT_GT(std::filesystem::file_size(out_ + "/Astrometric Picked Stars.tiff"), 0u);
  EXPECT_EQ(Split(Table(), '\r').size(), 1u + 3u + 1u) << Table();
}

TEST_F(BastTest, AlertsOfTheRun) {
  {
    // The very first allocation fails: the run shows its alert and stops before any dialog.
    SkyloomFailAllocationAfter(0);
    ScriptedUser user;
    user.AnswerAlert();
    myDoMovieAstrometricProcessing();
    SkyloomFailAllocationAfter(-1);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
    ASSERT_EQ(ui::Alerts().size(), 1u);
    EXPECT_EQ(ui::Alerts()[0].message, "pMyBatchAstromDataStructPtr malloc failed");
    ui::ResetModel();
  }
  {
    // A movie whose picture has no size.
    const std::string empty = (folder_.dir / "movies" / "empty.mov").string();
    // A 0 x 0 movie with one frame.
    WriteTest16BitMovie(empty, Test16BitFormat::kGrey16, 0, 0, 1);
    ScriptedUser user;
    nav::Choose(user, {empty});
    user.AnswerAlert();
    myDoMovieAstrometricProcessing();
    EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
    ASSERT_EQ(ui::Alerts().size(), 1u);
    EXPECT_EQ(ui::Alerts()[0].title, "OSX Err");
    EXPECT_EQ(ui::Alerts()[0].message, "Movie does not contian video. Cannot Complete operation.");
    ui::ResetModel();
  }
  {
    // A frame that can't be read ends the run; the rows written stay.
    const std::string movie = Record();
    ScriptedUser user;
    nav::Choose(user, {movie});
    // Armed after the movie is chosen. After the alert only the header and the first frame's row
    // remain.
    user.Do([] { SkyloomFailMovieFrameWalkRead(2, -2014); });
    Pick(user);
    nav::SaveInto(user, out_);
    user.AnswerAlert();
    myDoMovieAstrometricProcessing();
    SkyloomFailMovieFrameWalkRead(0, 0);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
    ASSERT_EQ(ui::Alerts().size(), 1u);
    // The status is printed in decimal and as a 32-bit hex value.
    EXPECT_EQ(ui::Alerts()[0].message, "An err of  -2014 / 0xfffff822 has Occured. Processing cannot continue.\n");
    EXPECT_EQ(Split(Table(), '\r').size(), 1u + 1u + 1u);
  }
}

TEST_F(BastTest, CancelAtEachDialogEndsWithoutATable) {
  const std::string movie = Record();
  // Cancels in turn at the movie's open dialog (0), the selection window (1) and the table's save
  // dialog (2).
  for (int at = 0; at < 3; ++at) {
    SCOPED_TRACE(at);
    ScriptedUser user;
    if (at == 0) {
      nav::Cancel(user);
    } else {
      nav::Choose(user, {movie});
      if (at == 1) {
        user.ClickCancel("BatchAstrometry");
      } else {
        Pick(user);
        nav::Cancel(user);
      }
    }
    myDoMovieAstrometricProcessing();
    EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_TRUE(ui::Alerts().empty());
    // No file of any name in the tables directory, and no GWorld or handle left alive after each
    // cancel.
    EXPECT_EQ(TablePath(), "");
    EXPECT_EQ(SkyloomLiveGWorldCount(), gworlds_);
    EXPECT_EQ(SkyloomLiveHandleCount(), handles_);
  }
}

}  // namespace
