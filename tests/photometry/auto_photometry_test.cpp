// Automatic star photometry: the threshold preview, the channel chooser, the
// first cut-off, the star search on small hand-made planes, the measuring
// pass on its own record, and the whole command driven by the scripted user
// on a 16-bit TIFF of Gaussian stars.
#include <tiffio.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "media/PictureImport.h"
#include "photometry/AutoPhotometry.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "tests/photometry/SyntheticField.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UiFixture.h"
#include "utilities/ImageViews.h"

namespace {

using skyloom::ui::ScriptedUser;

constexpr OSType kFIND = FOUR_CHAR_CODE("FIND"), kSCON = FOUR_CHAR_CODE("SCON"), kSHOW = FOUR_CHAR_CODE("SHOW");
constexpr OSType kCUTO = FOUR_CHAR_CODE("CUTO"), kFWHM = FOUR_CHAR_CODE("FWHM"), kOKSig = FOUR_CHAR_CODE("ok  ");
constexpr OSType kCOLR = FOUR_CHAR_CODE("COLR"), kVALU = FOUR_CHAR_CODE("VALU");

// ------------------------------------------------------------- planes

struct Plane {
  UInt32 w = 0, h = 0;
  std::vector<UInt16> px;
  UInt16& at(UInt32 x, UInt32 y) { return px[size_t(y) * w + x]; }
};

// A sky with a little texture: the centroid and the star test need spread.
Plane Sky(UInt32 w, UInt32 h, UInt16 level, int texture) {
  Plane p;
  p.w = w;
  p.h = h;
  p.px.resize(size_t(w) * h + 32);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) p.at(x, y) = UInt16(level + int((x * 7 + y * 13) % UInt32(2 * texture + 1)) - texture);
  return p;
}

void AddStar(Plane& p, double sx, double sy, double amplitude, double fwhm = 3.0) {
  const double s = fwhm / 2.3548;
  const int reach = int(6 * s) + 2;
  for (int y = int(sy) - reach; y <= int(sy) + reach; ++y)
    for (int x = int(sx) - reach; x <= int(sx) + reach; ++x) {
      if (x < 0 || y < 0 || x >= int(p.w) || y >= int(p.h)) continue;
      const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
      p.at(UInt32(x), UInt32(y)) = UInt16(std::min(65535.0, p.at(UInt32(x), UInt32(y)) + amplitude * std::exp(-d2 / (2 * s * s))));
    }
}

// A blob drawn from a picture of '#' at (x0, y0): every '#' stands above the
// search's cut-off of 64 (samples 0x4100 and up), brightest at its centre.
void Paint(Plane& p, UInt32 x0, UInt32 y0, const std::vector<std::string>& rows) {
  double mx = 0, my = 0;
  int n = 0;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      if (rows[r][c] == '#') {
        mx += double(c);
        my += double(r);
        ++n;
      }
  mx /= n;
  my /= n;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      if (rows[r][c] == '#') {
        const double d2 = (c - mx) * (c - mx) + (r - my) * (r - my);
        p.at(x0 + UInt32(c), y0 + UInt32(r)) = UInt16(0x4100 + 0xA000 * std::exp(-d2 / 8.0));
      }
}

std::vector<std::string> Block(int w, int h) { return std::vector<std::string>(size_t(h), std::string(size_t(w), '#')); }

std::unique_ptr<MyAutoPhotomDataStruct> RecordOn(Plane& p, UInt32 cutOff) {
  auto r = std::make_unique<MyAutoPhotomDataStruct>();
  r->mKind = kAutoPhotomTag;
  r->mWidth = p.w;
  r->mHeight = p.h;
  r->mMono16FramePtr = p.px.data();
  r->mCutOff = cutOff;
  r->mFWHMMultiplier = 1.5f;
  r->mLabelNumbers = 1;
  return r;
}

// ------------------------------------------------------------- threshold

TEST(AutoPhotomThreshold, PreviewAndGreyPictureMatchAPlainLoop) {
  auto expected = [](UInt16 v, UInt8 cut, SInt32 mode) -> std::vector<UInt8> {
    const UInt8 g = UInt8(v >> 8);
    if (mode != 0) return {0xFF, g, g, g};
    return g > cut ? std::vector<UInt8>{0xFF, 0xFF, 0xFF, 0xFF} : std::vector<UInt8>{0xFF, 0, 0, 0};
  };
  // Widths 1 to 7 cover every remainder before the four-pixel steps.
  for (UInt32 w = 1; w <= 7; ++w)
    for (UInt32 h : {1u, 3u})
      for (SInt32 mode : {0, 1, -2})
        for (UInt8 cut : {UInt8(0), UInt8(1), UInt8(128), UInt8(255)}) {
          std::vector<UInt16> src(size_t(w) * h);
          const UInt16 samples[] = {0, 255, 256, 511, 512, 0x80FF, 0x8100, 0xFFFF, 0x1234};
          for (size_t i = 0; i < src.size(); ++i) src[i] = samples[(i * 5 + w) % std::size(samples)];
          std::vector<UInt8> dst(src.size() * 4 + 8, 0xA5);
          myThresholdARGB32(src.data(), dst.data(), w, h, cut, mode);
          for (size_t i = 0; i < src.size(); ++i)
            ASSERT_EQ(std::vector<UInt8>(dst.begin() + 4 * i, dst.begin() + 4 * i + 4), expected(src[i], cut, mode))
                << "w " << w << " h " << h << " mode " << mode << " cut " << int(cut) << " pixel " << i;
          for (size_t i = src.size() * 4; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << "past the end, w " << w;
        }
}

TEST(AutoPhotomThreshold, CutOffEdgesAndEmptyPlane) {
  const UInt16 src[] = {255, 256, 65535, 0};
  UInt8 dst[16];
  myThresholdARGB32(src, dst, 4, 1, 255, 0);  // nothing is above 255
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::vector<UInt8>(dst + 4 * i, dst + 4 * i + 4), (std::vector<UInt8>{0xFF, 0, 0, 0}));
  myThresholdARGB32(src, dst, 4, 1, 0, 0);
  EXPECT_EQ(dst[1], 0);     // 255: high byte 0, at the cut-off
  EXPECT_EQ(dst[5], 0xFF);  // 256: above it
  std::memset(dst, 0x5A, sizeof dst);
  myThresholdARGB32(src, dst, 0, 4, 0, 0);
  myThresholdARGB32(src, dst, 4, 0, 0, 1);
  for (UInt8 b : dst) EXPECT_EQ(b, 0x5A);
}

TEST(AutoPhotomCutOff, FirstCutOffFromTheMeanBelowFullScale) {
  struct Case {
    std::vector<UInt16> samples;
    UInt32 m, cutOff;
  };
  const Case cases[] = {
      {{12800, 12800, 12800, 12800}, 50, 70},
      {{12700, 12900, 65535, 65535}, 50, 70},  // full-scale samples are left out
      {{65535, 65535}, 255, 255},
      {{47000, 47000}, 183, 183},  // 1.4 m would pass 255
      {{0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    UInt32 m = 999;
    EXPECT_EQ(myAutoPhotomInitialCutOff(c.samples.data(), UInt32(c.samples.size()), 1, &m), c.cutOff) << c.samples[0];
    EXPECT_EQ(m, c.m) << c.samples[0];
  }
}

// ------------------------------------------------------------- search

struct SearchCase {
  const char* name;
  std::function<void(Plane&)> draw;
  UInt32 cutOff;
  std::vector<std::pair<double, double>> found;  // centroids, search order
};

TEST(AutoPhotomSearch, SmallMasks) {
  constexpr UInt32 W = 64, H = 48;
  const std::vector<SearchCase> cases = {
      {"9 x 5 blob passes roundness", [](Plane& p) { Paint(p, 20, 20, Block(9, 5)); }, 64, {{24, 22}}},
      {"10 x 5 blob does not", [](Plane& p) { Paint(p, 20, 20, Block(10, 5)); }, 64, {}},
      {"a single pixel has an empty centroid box", [](Plane& p) { Paint(p, 30, 20, {"#"}); }, 64, {}},
      {"two stars in one run are one object",
       [](Plane& p) { Paint(p, 20, 20, {".#..#.", "######", ".#..#."}); }, 64, {{22, 21}}},
      {"cut-off 255 finds nothing", [](Plane& p) { Paint(p, 20, 20, Block(5, 5)); }, 255, {}},
      // The lower rows run out to the last column: those runs are dropped,
      // so the object ends with the upper rows and passes as a 7 x 5 star.
      {"runs in the last column are not followed",
       [](Plane& p) {
         Paint(p, 40, 10, Block(7, 5));
         for (UInt32 y = 15; y < 17; ++y)
           for (UInt32 x = 40; x < W; ++x) p.at(x, y) = 0x4800;
       },
       64, {{43, 12}}},
      // The same rows ending one column short are followed and spoil it.
      {"the same runs short of the edge are followed",
       [](Plane& p) {
         Paint(p, 40, 10, Block(7, 5));
         for (UInt32 y = 15; y < 17; ++y)
           for (UInt32 x = 40; x < W - 1; ++x) p.at(x, y) = 0x4800;
       },
       64, {}},
      // Widest run on top, so only the bottom rule can drop it.
      {"an object reaching row h - 1 is dropped", [](Plane& p) { Paint(p, 27, H - 4, {"#######", ".#####.", "..###.."}); },
       64, {}},
      {"one row higher it is kept", [](Plane& p) { Paint(p, 27, H - 5, {"#######", ".#####.", "..###.."}); }, 64,
       {{30, H - 5.0}}},
  };
  for (const SearchCase& c : cases) {
    Plane p = Sky(W, H, 0x1000, 64);
    c.draw(p);
    auto r = RecordOn(p, c.cutOff);
    r->mObjectCount = 77;
    r->mConstantSet = 1;
    myAutoPhotomFindStars(r.get());
    EXPECT_EQ(r->mObjectsFound, 1) << c.name;
    EXPECT_EQ(r->mOkEnabled, 1) << c.name;
    ASSERT_EQ(r->mObjectCount, c.found.size()) << c.name;
    for (size_t i = 0; i < c.found.size(); ++i) {
      // The centroid box follows the widest run (the lowest of equals), so
      // a flat-topped blob comes out a little off its middle.
      EXPECT_NEAR(r->mObjects[i].x, c.found[i].first, 1.5) << c.name;
      EXPECT_NEAR(r->mObjects[i].y, c.found[i].second, 1.5) << c.name;
      EXPECT_GT(r->mObjects[i].fwhm, 0) << c.name;
      EXPECT_EQ(r->mObjects[i].magnitude, 0) << c.name;
    }
  }
}

// The search's own memory (row table, mask, run lists, each row's runs) runs
// out: it finds nothing, and says nothing.
TEST(AutoPhotomSearch, RunningOutOfMemoryFindsNothingSilently) {
  Plane p = Sky(64, 48, 0x1000, 64);
  Paint(p, 20, 20, Block(9, 5));
  const size_t alerts = skyloom::ui::Alerts().size();
  const long beeps = SkyloomBeepCount();
  // 1 the row table, 2 the mask, 3 and 4 the run starts and ends, 5 and 6
  // the runs of the star's first two rows; 0 fails none.
  for (int nth : {1, 2, 3, 4, 5, 6, 0}) {
    auto r = RecordOn(p, 64);
    r->mObjectCount = 77;
    r->mConstantSet = 1;
    SkyloomFailAllocationAfter(long(nth) - 1);
    myAutoPhotomFindStars(r.get());
    SkyloomFailAllocationAfter(-1);
    EXPECT_EQ(r->mObjectsFound, 1) << nth;
    EXPECT_EQ(r->mOkEnabled, 1) << nth;
    EXPECT_EQ(r->mObjectCount, nth == 0 ? 1u : 0u) << nth;
  }
  EXPECT_EQ(skyloom::ui::Alerts().size(), alerts);
  EXPECT_EQ(SkyloomBeepCount(), beeps);
}

TEST(AutoPhotomSearch, KeepsAtMost16000Objects) {
  constexpr UInt32 kPerRow = 127, kStars = 16001, kStep = 10;
  Plane p = Sky(kPerRow * kStep + 10, (kStars / kPerRow + 1) * kStep + 10, 600, 3);
  for (UInt32 k = 0; k < kStars; ++k) AddStar(p, 10 + (k % kPerRow) * kStep, 10 + (k / kPerRow) * kStep, 8000);
  auto r = RecordOn(p, 2);
  myAutoPhotomFindStars(r.get());
  ASSERT_EQ(r->mObjectCount, kAutoPhotomMaxObjects);
  // In search order: row by row, left to right.
  EXPECT_NEAR(r->mObjects[0].x, 10, 0.2);
  EXPECT_NEAR(r->mObjects[0].y, 10, 0.2);
  const UInt32 last = kAutoPhotomMaxObjects - 1;
  EXPECT_NEAR(r->mObjects[last].x, 10 + (last % kPerRow) * kStep, 0.2);
  EXPECT_NEAR(r->mObjects[last].y, 10 + (last / kPerRow) * kStep, 0.2);
}

// ------------------------------------------------------------- measuring pass

// The table written into memory, as text.
std::string Pass(MyAutoPhotomDataStruct* r, OSStatus* status) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  *status = myFindAllStarObjects(r, f);
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

const char kHeader[] =
    "Object# \t CentroidX \t CentroidY \t BackGround \t FWHM \t HMVal \t HFD \t SumOfPixels \t Magnitude \t MagSNR \t "
    "PixelCount \t MaxStarValue\r";

// Each star's aperture is k times its FWHM measured against the sky around
// it, so at k 1.5 every aperture holds nearly all of its star's light,
// whatever the brightness.
constexpr double kApertureBias = 0.02;

struct Row {
  int number;
  double x, y, magnitude;
};

std::vector<Row> Rows(const std::string& table) {
  std::vector<Row> rows;
  for (const std::string& line : skyloom::test::Split(table, '\r')) {
    Row row;
    if (std::sscanf(line.c_str(), "%d \t %lf \t %lf \t %*d \t %*f \t %*d \t %*f \t %*f \t %lf", &row.number, &row.x,
                    &row.y, &row.magnitude) == 4)
      rows.push_back(row);
  }
  return rows;
}

class AutoPhotomPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cut-off of 2 (768) stands just above the sky, as a user sets it.
    plane_ = Sky(120, 90, 600, 3);
    AddStar(plane_, 40, 40, 4000);
    AddStar(plane_, 80, 40, 16000);
    AddStar(plane_, 60, 70, 8000);
    AddStar(plane_, 8, 45, 8000);  // its aperture fits, its sky disc does not
    r_ = RecordOn(plane_, 2);
    r_->mConstantSet = 1;
    r_->mConstMagnitude = 10.0f;
    r_->mConstX = 40;
    r_->mConstY = 40;
    r_->mConstFWHM = 3.0f;
  }
  Plane plane_;
  std::unique_ptr<MyAutoPhotomDataStruct> r_;
};

TEST_F(AutoPhotomPass, NoObjectsGivesTheHeaderAndTheSummaryOnly) {
  r_->mObjectsFound = 1;
  OSStatus status = 1;
  const std::string table = Pass(r_.get(), &status);
  EXPECT_EQ(status, noErr);
  const std::string start = std::string(kHeader) + "CutOff Used:\t 2 \rAperture Multiplier:\t  1.500000 \r" +
                            "Objects found:\t0\rConstant Star X:\t40.00 \t  Y:\t 40.00 \t is # \t1000000\r";
  EXPECT_EQ(table.substr(0, start.size()), start);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(table, m, std::regex("Constant Star Intensity:\t *([0-9.]+) \t  User Magnitude:\t "
                                                     " 10.0000 \t FWHM \t  3.00\r$")))
      << table;
  EXPECT_NEAR(std::stod(m[1]), 2 * std::numbers::pi * std::pow(3.0 / 2.3548, 2) * 4000, 1200);
}

TEST_F(AutoPhotomPass, AStarWithoutRoomForItsSkyGetsNoRowAndTheNumbersKeepTheGap) {
  myAutoPhotomFindStars(r_.get());
  ASSERT_EQ(r_->mObjectCount, 4u);
  // Search order follows the topmost rows, left to right among equals.
  EXPECT_NEAR(r_->mObjects[0].x, 40, 0.3);
  EXPECT_NEAR(r_->mObjects[1].x, 80, 0.3);
  EXPECT_NEAR(r_->mObjects[2].x, 8, 0.3);
  OSStatus status = 1;
  const std::string table = Pass(r_.get(), &status);
  EXPECT_EQ(status, noErr);
  const std::vector<Row> rows = Rows(table);
  ASSERT_EQ(rows.size(), 3u) << table;
  EXPECT_EQ(rows[0].number, 1);
  EXPECT_EQ(rows[1].number, 2);
  EXPECT_EQ(rows[2].number, 4);
  EXPECT_EQ(r_->mObjects[2].x, kAutoPhotomFailedX);
  EXPECT_NEAR(rows[0].magnitude, 10.0, 0.005);
  EXPECT_NEAR(rows[1].magnitude, 10.0 - 2.512 * std::log10(4.0), 0.02);
  EXPECT_NEAR(rows[2].magnitude, 10.0 - 2.512 * std::log10(2.0), kApertureBias);
  EXPECT_NEAR(r_->mObjects[1].magnitude, rows[1].magnitude, 1e-4);
  EXPECT_NE(table.find("Objects found:\t4\r"), std::string::npos);
  EXPECT_NE(table.find("is # \t1\r"), std::string::npos);
}

TEST_F(AutoPhotomPass, AConstantStarThatNoLongerFitsFailsThePass) {
  struct Case {
    const char* name;
    float x, y, multiplier;
  };
  // Found but its sky disc (2.5 x 8.0 x its FWHM) leaves the picture; then
  // beyond the edge, where no centroid box fits.
  const Case cases[] = {{"raised multiplier", 40, 40, 8.0f}, {"off the picture", 118, 40, 1.5f}};
  for (const Case& c : cases) {
    myAutoPhotomFindStars(r_.get());
    r_->mConstX = c.x;
    r_->mConstY = c.y;
    r_->mFWHMMultiplier = c.multiplier;
    const long beeps = SkyloomBeepCount();
    testing::internal::CaptureStderr();
    OSStatus status = 0;
    const std::string table = Pass(r_.get(), &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1) << c.name;
    EXPECT_EQ(SkyloomBeepCount() - beeps, 1) << c.name;
    EXPECT_NE(err.find("myFindAllStarObjects failed err -1 0xFFFFFFFF \n"), std::string::npos) << c.name << err;
    EXPECT_TRUE(Rows(table).empty()) << c.name;
    EXPECT_EQ(table.rfind(kHeader, 0), 0u) << c.name;
    EXPECT_NE(table.find("Constant Star Intensity:\t     0.00 \t"), std::string::npos) << c.name << table;
  }
}

// ------------------------------------------------------------- chooser

class AutoPhotomUi : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
  }
  void TearDown() override {
    EXPECT_TRUE(skyloom::ui::Windows().empty());
    SkyloomFailAllocationAfter(-1);
    UiTest::TearDown();
  }
};

TEST_F(AutoPhotomUi, ChannelChooserAnswersThePopUpAndLuminanceWithoutAWindow) {
  for (SInt32 item : {0, 2, 3, 4}) {
    ScriptedUser user;
    user.Do([] {
      ControlRef popUp = skyloom::ui::FindControl(skyloom::ui::FindWindow("SelectColorChannel"), kCOLR, 0);
      ASSERT_NE(popUp, nullptr);
      EXPECT_EQ(GetControl32BitValue(popUp), 1);
      EXPECT_EQ(GetWRefCon(skyloom::ui::FindWindow("SelectColorChannel")), SRefCon(0));
    });
    if (item) user.ChooseItem(kCOLR, 0, item);
    user.ClickOK();
    EXPECT_EQ(myGetColorChannelFromUser(), item ? UInt32(item) : 1u);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  }
  skyloom::ui::InjectFailureAt("CreateWindowFromNib", kIBCarbonRuntimeCantFindObject, 1);
  EXPECT_EQ(myGetColorChannelFromUser(), 1u);
  skyloom::ui::InjectFailureAt("InstallEventHandler", eventInternalErr, 1);
  EXPECT_EQ(myGetColorChannelFromUser(), 1u);
  SkyloomFailAllocationAfter(0);
  EXPECT_EQ(myGetColorChannelFromUser(), 1u);
}

// ------------------------------------------------------------- the command

// A 16-bit grey TIFF: five stars of FWHM 3 whose fluxes are 1, 2, 4, 8 and
// 16 times the first's.
constexpr UInt32 kW = 160, kH = 120;
struct Star {
  double x, y, k;
};
const Star kStars[] = {{40, 40, 1}, {80, 40, 2}, {120, 40, 4}, {60, 85, 8}, {110, 95, 16}};

class AutoPhotomCommand : public AutoPhotomUi {
 protected:
  void SetUp() override {
    AutoPhotomUi::SetUp();
    Plane p = Sky(kW, kH, 600, 3);
    for (const Star& s : kStars) AddStar(p, s.x, s.y, 3800 * s.k);
    picture_ = WriteTIFF(dir_.path / "stars.tif", p);
  }
  void TearDown() override {
    SkyloomCGSetRecording(false);
    AutoPhotomUi::TearDown();
  }
  // A grey TIFF of the plane, or with rgb an RGB one of its three samples.
  static std::string WriteTIFF(const std::filesystem::path& path, const Plane& p,
                               UInt16 (*rgb)(UInt16 v, int channel) = nullptr) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    const int spp = rgb ? 3 : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<UInt16> row(size_t(p.w) * spp);
    for (UInt32 y = 0; y < p.h; ++y) {
      for (UInt32 x = 0; x < p.w; ++x)
        for (int c = 0; c < spp; ++c) {
          const UInt16 v = p.px[size_t(y) * p.w + x];
          row[size_t(x) * spp + c] = rgb ? rgb(v, c) : v;
        }
      TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    return path.string();
  }
  static MyAutoPhotomDataStruct* Rec() {
    WindowRef w = skyloom::ui::FindWindow("AutoPhotom");
    return w ? reinterpret_cast<MyAutoPhotomDataStruct*>(GetWRefCon(w)) : nullptr;
  }
  static ControlRef Find(OSType sig, SInt32 id = 0) {
    return skyloom::ui::FindControl(skyloom::ui::FindWindow("AutoPhotom"), sig, id);
  }
  static bool OkEnabled() { return IsControlEnabled(Find(kOKSig)); }
  static void ClickImage(double x, double y) {
    ControlRef view = Rec()->theImageView;
    Point p{short(std::lround(y)), short(std::lround(x))};
    skyloom::ui::UserMouse(view, kEventMouseDown, p);
    skyloom::ui::UserMouse(view, kEventMouseUp, p);
  }
  // Opens the picture and keeps luminance.
  void Open(ScriptedUser& user, const std::string& path) { skyloom::nav::Choose(user, {path}).ClickOK(); }
  // 'FIND', then a star picked as the constant at magnitude 10.
  void FindAndPick(ScriptedUser& user, int star = 0) {
    user.Command(kFIND)
        .Command(kSCON)
        .Do([star] { ClickImage(kStars[star].x + 1, kStars[star].y - 1); })
        .Type(kVALU, 0, "10")
        .ClickOK();
  }
  std::string TableFile() const {
    for (const auto& e : std::filesystem::directory_iterator(out_.path))
      if (e.path().filename().string().rfind("AutoPhotometryData_", 0) == 0) return e.path().string();
    return "";
  }
  skyloom::test::TempDir dir_, out_;
  std::string picture_;
};

TEST_F(AutoPhotomCommand, MeasuresEveryStarAgainstThePickedOneAndSavesBothPictures) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("pngcheck"));
  ScriptedUser user;
  std::vector<SkyloomCGCall> found;
  Open(user, picture_);
  user.Do([] {
        MyAutoPhotomDataStruct* r = Rec();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mKind, 0xAFu);
        EXPECT_EQ(skyloom::ui::WindowTitle(r->mWindow), "Automatic Star Photometry for : stars.tif");
        EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.50");
        EXPECT_EQ(GetControl32BitValue(Find(kFWHM, 1)), 15);
        EXPECT_EQ(GetControl32BitValue(Find(kCUTO, 1)), SInt32(r->mCutOff));
        EXPECT_EQ(skyloom::ui::ControlText(Find(kCUTO)), std::to_string(r->mCutOff));
        EXPECT_FALSE(OkEnabled());
        EXPECT_TRUE(IsControlEnabled(Find(kSHOW)) && IsControlEnabled(Find(kSCON)));
        EXPECT_EQ(r->mShowEnlarged, 1u);
        SkyloomCGSetRecording(true);
      })
      .Command(kFIND)
      .Do([&] {
        found = SkyloomCGRecordedCalls();
        SkyloomCGSetRecording(false);
        EXPECT_EQ(Rec()->mObjectCount, 5u);
        EXPECT_FALSE(OkEnabled());  // no constant star yet
      })
      .Command(kSCON)
      .Do([] {
        EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeCrossCursor);
        ClickImage(kStars[0].x + 1, kStars[0].y - 1);
      })
      .Do([] {
        EXPECT_EQ(std::string(skyloom::ui::WindowName(skyloom::ui::ModalWindow())), "GetAUserValueSheet");
      })
      .Type(kVALU, 0, "10")
      .ClickOK()
      .Do([] {
        MyAutoPhotomDataStruct* r = Rec();
        EXPECT_EQ(r->mConstantSet, 1);
        EXPECT_EQ(r->mPickConstant, 0);
        EXPECT_EQ(GetControl32BitValue(Find(kSCON)), 0);
        EXPECT_NEAR(r->mConstX, kStars[0].x, 0.1);
        EXPECT_NEAR(r->mConstY, kStars[0].y, 0.1);
        EXPECT_FLOAT_EQ(r->mConstMagnitude, 10.0f);
        EXPECT_GT(r->mConstIntensity, 0.0f);
        EXPECT_TRUE(OkEnabled());
      })
      .ClickOK();
  skyloom::nav::SaveInto(user, out_.path.string());
  skyloom::nav::SaveInto(user, out_.path.string());
  skyloom::nav::SaveInto(user, out_.path.string());
  ASSERT_EQ(myAutoPhotomImageSelectionGUI(), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];

  // 'FIND' drew five green circles labelled 1 to 5.
  std::vector<std::string> labels;
  int arcs = 0;
  for (const auto& c : found) {
    if (c.name == "CGContextShowTextAtPoint") labels.push_back(c.text);
    arcs += c.name == "CGContextAddArc";
  }
  EXPECT_EQ(arcs, 5);
  EXPECT_EQ(labels, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  const std::string path = TableFile();
  ASSERT_FALSE(path.empty());
  const auto bytes = skyloom::test::ReadFile(path);
  const std::string table(bytes.begin(), bytes.end());
  EXPECT_EQ(table.rfind(kHeader, 0), 0u) << table;
  const std::vector<Row> rows = Rows(table);
  ASSERT_EQ(rows.size(), 5u) << table;
  // Rows come in search order (the brighter stars reach higher rows first).
  int constantNumber = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].number, int(i + 1));
    const Star* star = nullptr;
    for (const Star& s : kStars)
      if (std::fabs(rows[i].x - s.x) < 0.2 && std::fabs(rows[i].y - s.y) < 0.2) star = &s;
    ASSERT_NE(star, nullptr) << rows[i].x << "," << rows[i].y;
    const double tolerance = star->k == 1 ? 0.005 : star->k == 4 ? 0.02 : kApertureBias;
    EXPECT_NEAR(rows[i].magnitude, 10.0 - 2.512 * std::log10(star->k), tolerance) << star->k;
    if (star->k == 4) {
      EXPECT_NEAR(rows[i].magnitude, 8.4876, 0.02);
    }
    if (star->k == 1) constantNumber = rows[i].number;
  }
  const std::string summary = table.substr(table.find("CutOff Used:"));
  EXPECT_TRUE(std::regex_match(summary, std::regex("CutOff Used:\t [0-9]+ \rAperture Multiplier:\t  1.500000 \r"
                                                   "Objects found:\t5\rConstant Star X:\t40.00 \t  Y:\t 40.00 \t is # \t" +
                                                   std::to_string(constantNumber) + "\r"
                                                   "Constant Star Intensity:\t *[0-9]+\\.[0-9]{2} \t  User Magnitude:\t "
                                                   " 10.0000 \t FWHM \t  [0-9]\\.[0-9]{2}\r")))
      << summary;

  // Two PNGs of the grey picture that differ only where the labels are.
  const std::string numbers = out_.path / "AutoPhotometryStarNumber.png", mags = out_.path / "AutoPhotometryStarMags.png";
  for (const std::string& f : {numbers, mags}) {
    int status = 1;
    const std::string check = skyloom::test::Run("pngcheck '" + f + "'", &status);
    EXPECT_EQ(status, 0) << check;
  }
  auto read = [](const std::string& f) {
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(f.c_str()), &ref, nullptr), noErr);
    UInt32 w = 0, h = 0, rb = 0;
    Ptr buf = nullptr;
    EXPECT_EQ(ImportFileIntoRGB48Ptr(ref, &w, &h, &rb, &buf), noErr);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    std::vector<UInt16> px(reinterpret_cast<UInt16*>(buf), reinterpret_cast<UInt16*>(buf) + size_t(kW) * kH * 3);
    free(buf);
    return px;
  };
  const std::vector<UInt16> a = read(numbers), b = read(mags);
  ASSERT_EQ(a.size(), b.size());
  long differing = 0;
  for (UInt32 y = 0; y < kH; ++y)
    for (UInt32 x = 0; x < kW; ++x) {
      const size_t i = 3 * (size_t(y) * kW + x);
      if (a[i] == b[i] && a[i + 1] == b[i + 1] && a[i + 2] == b[i + 2]) continue;
      ++differing;
      // Labels start 1.2 r right of the star and stand on a line 4 below it.
      bool inLabel = false;
      for (const Star& s : kStars)
        inLabel |= x >= s.x + 3 && x <= s.x + 50 && y >= s.y - 14 && y <= s.y + 10;
      EXPECT_TRUE(inLabel) << x << "," << y;
    }
  EXPECT_GT(differing, 20);
  // The grey picture where nothing is drawn.
  EXPECT_EQ(a[3 * (5 * kW + 5)] >> 8, 600 >> 8);
}

// A field of known fluxes, stars from the constant one down to 1/16 of its
// light and of five widths: each star's magnitude within 0.02 of the truth and
// of photutils' on the same picture. The apertures are sized from widths
// measured against the sky around each star, whatever its brightness.
TEST_F(AutoPhotomCommand, MagnitudesOfAFieldAgreeWithTheTruthAndWithPhotutils) {
  const skyloom::test::Field field = skyloom::test::MakeField(7);
  const std::vector<skyloom::test::FieldStar>& stars = skyloom::test::FieldStars();
  Plane p;
  p.w = skyloom::test::Field::kWidth;
  p.h = skyloom::test::Field::kHeight;
  p.px = field.px;
  const std::string path = WriteTIFF(dir_.path / "field.tif", p);
  const std::vector<double> reference = skyloom::test::PhotutilsRelativeMagnitudes(field, dir_.path.string());
  ASSERT_EQ(reference.size(), stars.size());

  ScriptedUser user;
  Open(user, path);
  user.Command(kFIND)
      .Do([&] { EXPECT_EQ(Rec()->mObjectCount, stars.size()); })
      .Command(kSCON)
      .Do([&] { ClickImage(stars[0].x + 1, stars[0].y - 1); })
      .Type(kVALU, 0, "10")
      .ClickOK()
      .ClickOK();
  for (int i = 0; i < 3; ++i) skyloom::nav::SaveInto(user, out_.path.string());
  ASSERT_EQ(myAutoPhotomImageSelectionGUI(), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  const auto bytes = skyloom::test::ReadFile(TableFile());
  const std::vector<Row> rows = Rows(std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(rows.size(), stars.size());
  for (size_t i = 0; i < stars.size(); ++i) {
    SCOPED_TRACE("star " + std::to_string(i) + " of 1/" + std::to_string(int(1 / stars[i].share)) + " the light");
    EXPECT_NEAR(reference[i], field.RelativeMagnitude(i), 0.005) << "photutils against the truth";
    const Row* row = nullptr;
    for (const Row& r : rows)
      if (std::fabs(r.x - stars[i].x) < 0.3 && std::fabs(r.y - stars[i].y) < 0.3) row = &r;
    ASSERT_NE(row, nullptr);
    EXPECT_NEAR(row->magnitude - 10.0, field.RelativeMagnitude(i), 0.02);
    EXPECT_NEAR(row->magnitude - 10.0, reference[i], 0.02);
  }
}

// Under a decimal-comma locale the multiplier's text, the magnitudes drawn
// into the picture and the table keep the decimal point.
TEST_F(AutoPhotomCommand, NumbersStayInTheCFormUnderADecimalCommaLocale) {
  ScriptedUser user;
  std::vector<std::string> labels;
  Open(user, picture_);
  user.Do([] { EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.50"); })
      .ClickArrow(kFWHM, 1, true)
      .Do([] { EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.60"); })
      .ClickArrow(kFWHM, 1, false);
  FindAndPick(user);
  user.Do([] { SkyloomCGSetRecording(true); }).ClickOK();
  skyloom::nav::SaveInto(user, out_.path.string());
  skyloom::nav::SaveInto(user, out_.path.string());
  skyloom::nav::SaveInto(user, out_.path.string());
  const std::string old = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
  const OSStatus status = myAutoPhotomImageSelectionGUI();
  setlocale(LC_NUMERIC, old.c_str());
  ASSERT_EQ(status, noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  for (const auto& c : SkyloomCGRecordedCalls())
    if (c.name == "CGContextShowTextAtPoint") labels.push_back(c.text);
  // Star numbers, and magnitudes with a point (the constant star's is 10).
  long magnitudes = 0;
  for (const std::string& label : labels) {
    const bool magnitude = std::regex_match(label, std::regex(" ?[0-9]+\\.[0-9]{2}"));
    EXPECT_TRUE(magnitude || std::regex_match(label, std::regex("[1-5]"))) << label;
    magnitudes += magnitude;
  }
  EXPECT_GE(magnitudes, 5);
  EXPECT_TRUE(std::find(labels.begin(), labels.end(), "10.00") != labels.end());
  const auto bytes = skyloom::test::ReadFile(TableFile());
  const std::string table(bytes.begin(), bytes.end());
  EXPECT_EQ(Rows(table).size(), 5u) << table;
  EXPECT_EQ(table.find(','), std::string::npos) << table;
}

// Channels 2 to 4 take one sample, channel 1 the weighted sum; the 3x view
// enlarges what the window shows (here the threshold preview).
TEST_F(AutoPhotomCommand, TheChosenChannelBecomesTheMeasuredPlane) {
  Plane p = Sky(kW, kH, 600, 3);
  for (const Star& s : kStars) AddStar(p, s.x, s.y, 3800 * s.k);
  auto rgb = [](UInt16 v, int c) -> UInt16 { return c == 0 ? v : c == 1 ? UInt16(v / 2 + 7) : UInt16(65535 - v); };
  const std::string path = WriteTIFF(dir_.path / "colour.tif", p, rgb);
  for (SInt32 channel = 1; channel <= 4; ++channel) {
    ScriptedUser user;
    skyloom::nav::Choose(user, {path});
    user.ChooseItem(kCOLR, 0, channel)
        .ClickOK()
        .Do([&] {
          const MyAutoPhotomDataStruct* r = Rec();
          for (UInt32 i : {0u, 40 * kW + 40, 95 * kW + 110, kW * kH - 1}) {
            const UInt32 R = rgb(p.px[i], 0), G = rgb(p.px[i], 1), B = rgb(p.px[i], 2);
            const UInt32 expected = channel == 2 ? R : channel == 3 ? G : channel == 4 ? B : (306 * R + 601 * G + 117 * B) >> 10;
            EXPECT_EQ(r->mMono16FramePtr[i], expected) << "channel " << channel << " pixel " << i;
          }
        });
    if (channel == 1)
      user.MoveMouse(Point{short(20 + 40), short(20 + 50)}).Do([] {
        MyAutoPhotomDataStruct* r = Rec();
        EXPECT_EQ(r->mViewCenterX, 50u);
        EXPECT_EQ(r->mViewCenterY, 40u);
        ASSERT_NE(r->mEnlargedBuffer, nullptr);
        Rect b;
        GetControlBounds(Find(FOUR_CHAR_CODE("ENLV")), &b);
        const UInt32 w = UInt32(b.right - b.left - 4), h = UInt32(b.bottom - b.top - 4);
        std::vector<UInt8> expected(size_t(w) * h * 4, 0);
        myExtractARGB32BlockFromImageAndScale3X(r->mDisplayImage, 32, kW, kH, kW * 4, 50, 40, expected.data(), w, h,
                                                w * 4);
        for (UInt32 row = 0; row < 3 * (h / 3); ++row)
          ASSERT_EQ(std::memcmp(r->mEnlargedBuffer + row * w * 4, expected.data() + row * w * 4, 3 * (w / 3) * 4), 0)
              << row;
      });
    user.ClickCancel();
    EXPECT_EQ(myAutoPhotomImageSelectionGUI(), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  }
}

TEST_F(AutoPhotomCommand, ACutOffChangeAfterTheSearchTakesOKAwayUntilTheNextSearch) {
  ScriptedUser user;
  UInt32 cutOff = 0;
  Open(user, picture_);
  FindAndPick(user);
  user.Do([&] {
        EXPECT_TRUE(OkEnabled());
        cutOff = Rec()->mCutOff;
      })
      .ClickArrow(kCUTO, 1, false)
      .Do([&] {
        MyAutoPhotomDataStruct* r = Rec();
        EXPECT_EQ(r->mCutOff, cutOff - 1);
        EXPECT_EQ(skyloom::ui::ControlText(Find(kCUTO)), std::to_string(cutOff - 1));
        EXPECT_EQ(r->mObjectsFound, 0);
        EXPECT_EQ(r->mOkEnabled, 0);
        EXPECT_FALSE(OkEnabled());
        // The picture shows only the constant star until the next search.
        SkyloomCGSetRecording(true);
        CGImageRef image = nullptr;
        ASSERT_EQ(myPhotomImageTranferImage(r, &image), noErr);
        int arcs = 0, texts = 0;
        std::vector<double> stroke;
        for (const auto& c : SkyloomCGRecordedCalls()) {
          arcs += c.name == "CGContextAddArc";
          texts += c.name == "CGContextShowTextAtPoint";
          if (c.name == "CGContextSetRGBStrokeColor") stroke = c.args;
        }
        EXPECT_EQ(stroke, (std::vector<double>{1.0, 0.1, 0.1, 1.0}));  // red
        SkyloomCGSetRecording(false);
        CGImageRelease(image);
        EXPECT_EQ(arcs, 1);
        EXPECT_EQ(texts, 0);
        // The preview follows the new cut-off.
        const UInt8* px = r->mDisplayImage + 4 * (size_t(40) * kW + 40);
        EXPECT_EQ(px[1], 0xFF);
      })
      .Command(kFIND)
      .Do([] { EXPECT_TRUE(OkEnabled()); })
      .Command(kSHOW)
      .Do([] {
        MyAutoPhotomDataStruct* r = Rec();
        EXPECT_EQ(r->mShowPicture, 1);
        EXPECT_EQ(r->mDisplayImage[4 * (5 * kW + 5) + 1], 600 >> 8);  // grey now
      })
      .ClickCancel();
  EXPECT_EQ(myAutoPhotomImageSelectionGUI(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

TEST_F(AutoPhotomCommand, PickingRefusesEdgesMissesAndCancelledMagnitudes) {
  ScriptedUser user;
  long beeps = 0;
  Open(user, picture_);
  user.Command(kFIND)
      .Command(kSCON)
      .Do([&] {
        beeps = SkyloomBeepCount();
        ClickImage(20, 60);  // inside 24 pixels of the edge while picking
        EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
        EXPECT_EQ(Rec()->mConstantSet, 0);
        ClickImage(kStars[1].x, kStars[1].y);
      })
      .ClickCancel()  // the magnitude sheet
      .Do([&] {
        MyAutoPhotomDataStruct* r = Rec();
        EXPECT_EQ(r->mConstantSet, 0);
        EXPECT_EQ(r->mPickConstant, 1);  // picking stays on
        EXPECT_FALSE(OkEnabled());
      })
      .ClickCancel();
  EXPECT_EQ(myAutoPhotomImageSelectionGUI(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

// The multiplier raised after the pick leaves the constant star (95 pixels
// down a picture 120 high) no room: the table is written with the failure's
// summary and no picture is offered.
TEST_F(AutoPhotomCommand, AFailedPassWritesItsSummaryAndOffersNoPictures) {
  ScriptedUser user;
  Open(user, picture_);
  FindAndPick(user, 4);
  user.SetValue(kFWHM, 1, 59).ClickArrow(kFWHM, 1, true).ClickOK();
  skyloom::nav::SaveInto(user, out_.path.string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(myAutoPhotomImageSelectionGUI(), noErr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_NE(err.find("myFindAllStarObjects failed err -1 0xFFFFFFFF \n"), std::string::npos) << err;
  const auto bytes = skyloom::test::ReadFile(TableFile());
  const std::string table(bytes.begin(), bytes.end());
  EXPECT_TRUE(Rows(table).empty());
  EXPECT_NE(table.find("Aperture Multiplier:\t  6.000000 \r"), std::string::npos) << table;
  EXPECT_NE(table.find("Constant Star Intensity:\t     0.00 \t"), std::string::npos) << table;
  EXPECT_FALSE(std::filesystem::exists(out_.path / "AutoPhotometryStarNumber.png"));
}

TEST_F(AutoPhotomCommand, RefusalsAndFailuresComeBeforeAnyWindow) {
  Plane wide = Sky(16001, 10, 600, 3);
  const std::string widePath = WriteTIFF(dir_.path / "wide.tif", wide);
  // A QuickTime image (an image description atom, then its data): no
  // importer reads it.
  const std::string qtif = skyloom::test::WriteFile(
      dir_.path / "picture.qtif", {0, 0, 0, 12, 'i', 'd', 's', 'c', 'j', 'p', 'e', 'g', 0, 0, 0, 8, 'i', 'd', 'a', 't'});
  struct Case {
    const char* name;
    std::string path;  // empty: the open dialog is cancelled
    long failAfter;    // allocations that succeed before one fails; -1: none fails
    OSStatus status;
  };
  // The open dialog's handle comes first, then the record; the picture's
  // import (two handles, its description and its GWorld) comes before the plane.
  const Case cases[] = {
      {"too wide", widePath, -1, -666},
      {"open cancelled", "", -1, userCanceledErr},
      {"QuickTime image", qtif, -1, -8961},
      {"no record", picture_, 1, memFullErr},
      {"no plane", picture_, 6, memFullErr},
  };
  for (const Case& c : cases) {
    ScriptedUser user;
    if (c.path.empty())
      skyloom::nav::Cancel(user);
    else
      skyloom::nav::Choose(user, {c.path});
    SkyloomFailAllocationAfter(c.failAfter);
    EXPECT_EQ(myAutoPhotomImageSelectionGUI(), c.status) << c.name;
    SkyloomFailAllocationAfter(-1);
    EXPECT_TRUE(user.Errors().empty()) << c.name << ": " << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u) << c.name;
    EXPECT_TRUE(skyloom::ui::Windows().empty()) << c.name;
  }
}

// Every failing step after the channel is chosen returns its status with
// nothing left over; the view class is unregistered, so the next run works.
TEST_F(AutoPhotomCommand, WindowFailuresReturnTheirStatusAndReleaseEverything) {
  struct Case {
    const char* call;
    int nth;
    OSStatus status;
  };
  const Case cases[] = {
      {"HIObjectRegisterSubclass", 1, -22080},
      {"CreateWindowFromNib", 2, kIBCarbonRuntimeCantFindObject},  // the first is the chooser's
      {"InstallEventHandler", 3, eventInternalErr},  // the window's (after the open dialog's and the chooser's)
      {"HIScrollViewCreate", 1, memFullErr},
      {"HIImageViewCreate", 1, memFullErr},
      {"InstallEventHandler", 4, eventInternalErr},  // the picture's click handler
      // For "alloc", the allocations that succeed first: the open dialog's
      // handle, the record, the picture's import (two handles, its
      // description, its GWorld), the plane and the chooser's record.
      {"alloc", 8, memFullErr},  // the display image
      {"alloc", 9, memFullErr},  // the picture's pixels
  };
  const long contexts = SkyloomCGLiveContextCount(), images = SkyloomCGImageLiveObjectCount();
  for (const Case& c : cases) {
    skyloom::ui::ResetModel();
    ScriptedUser user;
    Open(user, picture_);
    if (std::string(c.call) == "alloc")
      SkyloomFailAllocationAfter(c.nth);
    else
      skyloom::ui::InjectFailureAt(c.call, c.status, c.nth);
    EXPECT_EQ(myAutoPhotomImageSelectionGUI(), c.status) << c.call << " " << c.nth;
    SkyloomFailAllocationAfter(-1);
    EXPECT_TRUE(user.Errors().empty()) << c.call << ": " << user.Errors()[0];
    EXPECT_TRUE(skyloom::ui::Windows().empty()) << c.call;
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts) << c.call;
    EXPECT_EQ(SkyloomCGImageLiveObjectCount(), images) << c.call;
    ScriptedUser again;
    Open(again, picture_);
    again.ClickCancel();
    EXPECT_EQ(myAutoPhotomImageSelectionGUI(), userCanceledErr) << c.call << " " << c.nth;
    EXPECT_TRUE(again.Errors().empty()) << c.call;
  }
}

}  // namespace
