// 'FRMO' from the user's choices: a small generated star-field movie, the
// two stars marked by the scripted user on the first and last frames in the
// marking window, and FFmpeg reading back what was written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/RGB48Files.h"
#include "media/TimeCode.h"
#include "pixel/Centroids.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "stacking/FieldRotation.h"
#include "stacking/MovieCalibration.h"
#include "stacking/ProcessedMovie.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

using namespace skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

namespace {

// Four-character signatures of the marking window's controls: the first-frame and last-frame radio
// buttons and the delete button serve both `Find` and `ScriptedUser::Command`, and kOK is the OK
// button, checked only for being enabled.
constexpr OSType kFIRS = FOUR_CHAR_CODE("FIRS"), kLAST = FOUR_CHAR_CODE("LAST"), kDELT = FOUR_CHAR_CODE("DELT");
constexpr OSType kOK = FOUR_CHAR_CODE("ok  ");

// A star's position in pixels on the unturned first frame, x to the right and y down the rows.
struct Star {
  double x, y;
};
// Two stars well inside the frame; they turn about the frame's centre by
// `degrees` counter-clockwise as displayed (rows running down).
const Star kStars[] = {{36, 30}, {90, 64}};

// Returns the 16-bit level of pixel (x, y) once the stars have turned by `degrees`. The level is a
// background of 500 plus a Gaussian of peak 40000 and sigma 1.5 for each star, clamped to 65535.
// For w=128, h=96 the centre is (63.5, 47.5), so star (36, 30) at 0 degrees sits at (36, 30) and
// peaks near 40500, well under the clamp.
UInt16 StarField(UInt32 w, UInt32 h, double degrees, UInt32 x, UInt32 y) {
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  double v = 500;
  for (const Star& st : kStars) {
    const double X = st.x - cx, Y = st.y - cy;
    // Rotation with y running down: a positive angle moves the star counter-clockwise on screen.
    const double sx = cx + X * c + Y * s, sy = cy - X * s + Y * c;
    v += 40000 * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * 1.5 * 1.5));
  }
  return UInt16(std::min(65535.0, v));
}

// Records the live counts of CG contexts, CGImages, GWorlds and handles after setup and requires
// the same counts at teardown, so any object a test's command leaks fails that test.
class FieldRotateCommand : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // A fatal failure in the base setup leaves the folders unmade, so nothing more is set up.
    if (HasFatalFailure()) return;
    in_ = MakeFolder("in");
    out_ = MakeFolder("out");
    contexts_ = SkyloomCGLiveContextCount();
    images_ = SkyloomCGImageLiveObjectCount();
    gworlds_ = SkyloomLiveGWorldCount();
    handles_ = SkyloomLiveHandleCount();
  }
  void TearDown() override {
    // The window, every preview it made and the movies' GWorlds and handles
    // are gone, whichever way it ended.
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts_);
    EXPECT_EQ(SkyloomCGImageLiveObjectCount(), images_);
    EXPECT_EQ(SkyloomLiveGWorldCount(), gworlds_);
    EXPECT_EQ(SkyloomLiveHandleCount(), handles_);
    EXPECT_EQ(FindWindow("FieldRotationAdjust"), nullptr);
    // Turns off call recording and clears the failure that
    // FailedTimeCodeCopyKeepsTheOutputAndSaysSo injects, so no later test inherits either.
    SkyloomCGSetRecording(false);
    mySetProcessedMovieFailures(0, noErr, noErr);
    StackTest::TearDown();
  }
  // Writes a Grey16 movie into in_ whose frame k shows the stars turned by perFrame * k degrees,
  // and returns its path.
  std::string WriteMovie(const std::string& name, UInt32 w, UInt32 h, UInt32 frames, double perFrame) {
    const std::string path = in_ + "/" + name;
    skyloom::test::WriteFile(path, MakeTest16BitMovie(Test16BitFormat::kGrey16, w, h, frames,
                                                      [=](UInt32 k, UInt32 x, UInt32 y) {
                                                        return StarField(w, h, perFrame * k, x, y);
                                                      }));
    return path;
  }
  // The marking window keeps its state in the refcon; this returns null when the window is not
  // open, which lets callers use ASSERT_NE before touching it.
  static MyFieldRotationDataStruct* Rec() {
    WindowRef w = FindWindow("FieldRotationAdjust");
    return w ? reinterpret_cast<MyFieldRotationDataStruct*>(GetWRefCon(w)) : nullptr;
  }
  static ControlRef Find(OSType sig) { return FindControl(FindWindow("FieldRotationAdjust"), sig, 0); }
  static void ClickImage(double x, double y) {
    // A QuickDraw Point is {v, h}, so the row comes first; both coordinates are rounded to the
    // nearest pixel.
    Point p{short(std::lround(y)), short(std::lround(x))};
    // A down and then an up on the image view make one click.
    UserMouse(Rec()->imageView, kEventMouseDown, p);
    UserMouse(Rec()->imageView, kEventMouseUp, p);
  }
  // Marks both stars on the shown frame, turned by `degrees`, 2 px off.
  static void MarkStars(UInt32 w, UInt32 h, double degrees) {
    // Each click lands 2 px right of and 2 px above where the star has turned to. Star (36, 30) on
    // frame 0 is clicked at (38, 28), so the tests can tell that the stored mark is refined onto
    // the star rather than copied from the click.
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, a = degrees * M_PI / 180;
    for (const Star& st : kStars) {
      const double X = st.x - cx, Y = st.y - cy;
      ClickImage(cx + X * std::cos(a) + Y * std::sin(a) + 2, cy - X * std::sin(a) + Y * std::cos(a) - 2);
    }
  }
  std::vector<std::string> NewAlerts(size_t before) {
    std::vector<std::string> shown;
    // Only the messages of alerts raised after index `before` are collected, so alerts from
    // earlier cases are ignored.
    for (size_t i = before; i < Alerts().size(); ++i) shown.push_back(Alerts()[i].message);
    return shown;
  }
  // Decodes every frame of the first video stream through ffmpeg as little-endian 16-bit grey,
  // frame after frame; a trailing odd byte is dropped by the halving.
  static std::vector<UInt16> Grey16(const std::string& movie) {
    EXPECT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
    const std::string raw =
        skyloom::test::RunStdout("ffmpeg -v error -i '" + movie + "' -map 0:v:0 -f rawvideo -pix_fmt gray16le -");
    std::vector<UInt16> out(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
  }
  std::string in_, out_;
  long contexts_ = 0, images_ = 0, gworlds_ = 0, handles_ = 0;
};

TEST_F(FieldRotateCommand, SmallOrShortMoviesAreRefused) {
  struct Case {
    UInt32 w, h, frames;
    const char* alert;
  };
  // A width or a height of 63 gives the no-usable-frames alert, and two frames give the
  // too-few-frames alert.
  const Case cases[] = {
      {63, 200, 4, "myFieldRotateMovie - Movie has no usable frames"},
      {200, 63, 4, "myFieldRotateMovie - Movie has no usable frames"},
      {64, 64, 2, "Movie has less than 3 frames, no point in doing this."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert);
    const std::string movie = WriteMovie("m" + std::to_string(n++) + ".mov", c.w, c.h, c.frames, 0);
    const size_t before = Alerts().size();
    ScriptedUser user;
    nav::Choose(user, {movie});
    // Each refusal shows exactly one alert, so the script answers one.
    user.AnswerAlert();
    myFieldRotateMovie();
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    // Zero pending steps means the command used every scripted answer and asked for nothing more.
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_EQ(NewAlerts(before), std::vector<std::string>{c.alert});
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(FieldRotateCommand, MarkingRulesAndPreviewThenCancelEndsQuietly) {
  const UInt32 w = 128, h = 96;
  const std::string movie = WriteMovie("m.mov", w, h, 3, 2.0);
  const size_t before = Alerts().size();
  ScriptedUser user;
  nav::Choose(user, {movie});
  user.Do([&] {
        ASSERT_NE(Rec(), nullptr);
        EXPECT_EQ(Rec()->kind, 0xAFu);
        // On opening, the first frame is selected, and OK and delete are disabled because nothing
        // is marked yet.
        EXPECT_EQ(GetControl32BitValue(Find(kFIRS)), 1);
        EXPECT_EQ(GetControl32BitValue(Find(kLAST)), 0);
        EXPECT_FALSE(IsControlEnabled(Find(kOK)));
        EXPECT_FALSE(IsControlEnabled(Find(kDELT)));
        EXPECT_EQ(CurrentCursor(), kThemeCrossCursor);
        // Within 16 px of an edge: a beep, no mark.
        const long beeps = SkyloomBeepCount();
        // Both clicks fall within 16 px of an edge: x=16 at the left and y=80 near the bottom of a
        // 96-row frame.
        ClickImage(16, 50);
        ClickImage(60, h - 16);
        EXPECT_EQ(SkyloomBeepCount() - beeps, 2);
        EXPECT_EQ(Rec()->marked[0], 0u);
        // Recording starts only now, so the checks below see the drawing done for the marks.
        SkyloomCGSetRecording(true);
        MarkStars(w, h, 0);
        EXPECT_EQ(Rec()->marked[0], 2u);
        // The click was 2 px off, yet the mark lies within 0.3 px of the star.
        EXPECT_NEAR(Rec()->x[0], kStars[0].x, 0.3);
        EXPECT_NEAR(Rec()->y[1], kStars[1].y, 0.3);
        // Once two stars are marked on the frame, the cursor returns to the arrow.
        EXPECT_EQ(CurrentCursor(), kThemeArrowCursor);
        // A third click changes nothing.
        const float x1 = Rec()->x[1];
        ClickImage(64, 48);
        EXPECT_EQ(Rec()->marked[0], 2u);
        EXPECT_EQ(Rec()->x[1], x1);
        // OK still waits for the last frame's marks; delete is on because the shown frame has
        // marks.
        EXPECT_FALSE(IsControlEnabled(Find(kOK)));
        EXPECT_TRUE(IsControlEnabled(Find(kDELT)));
        // The last preview drew both marks: circles of radius 8 and labels.
        std::vector<std::string> labels;
        int arcs = 0;
        for (const SkyloomCGCall& call : SkyloomCGRecordedCalls()) {
          if (call.name == "CGContextShowTextAtPoint") labels.push_back(call.text);
          if (call.name == "CGContextAddArc") {
            ++arcs;
            // args[2] of the recorded CGContextAddArc call is the circle's radius.
            EXPECT_EQ(call.args[2], 8.0);
          }
        }
        EXPECT_GE(arcs, 2);
        ASSERT_GE(labels.size(), 2u);
        // The labels carry the star number and F for the first frame; marks on the last frame end
        // in L instead.
        EXPECT_EQ(labels[labels.size() - 2], " #1F");
        EXPECT_EQ(labels.back(), " #2F");
      })
      .Command(kLAST)
      .Do([&] {
        EXPECT_EQ(Rec()->shownFrame, 1u);
        EXPECT_EQ(GetControl32BitValue(Find(kFIRS)), 0);
        EXPECT_EQ(GetControl32BitValue(Find(kLAST)), 1);
        EXPECT_FALSE(IsControlEnabled(Find(kDELT)));
        SkyloomCGSetRecording(true);
        MarkStars(w, h, 4.0);
        // OK turns on only when both frames hold both marks.
        EXPECT_TRUE(IsControlEnabled(Find(kOK)));
        std::string last;
        for (const SkyloomCGCall& call : SkyloomCGRecordedCalls())
          if (call.name == "CGContextShowTextAtPoint") last = call.text;
        EXPECT_EQ(last, " #2L");
      })
      .Command(kDELT)
      .Do([&] {
        // Only the shown frame's marks go.
        EXPECT_EQ(Rec()->marked[1], 0u);
        // Slots 2 and 3 of x and y hold the last frame's pair, and -1 shows an unset slot.
        // Deleting on the last frame clears those slots while the first frame's marks stay.
        EXPECT_EQ(Rec()->x[2], -1.0f);
        EXPECT_EQ(Rec()->marked[0], 2u);
        EXPECT_NEAR(Rec()->x[0], kStars[0].x, 0.3);
        EXPECT_FALSE(IsControlEnabled(Find(kOK)));
        EXPECT_FALSE(IsControlEnabled(Find(kDELT)));
      })
      .ClickCancel();
  myFieldRotateMovie();
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_TRUE(NewAlerts(before).empty());
  EXPECT_TRUE(fs::is_empty(out_));
}

// Three frames: the first copied, the middle turned by half the measured
// angle, the last by all of it. With a still field the marks give 0 and
// every frame is copied.
TEST_F(FieldRotateCommand, FramesTurnByTheirShareOfTheMarkedAngle) {
  const UInt32 w = 128, h = 96, frames = 3;
  for (const double perFrame : {0.0, 3.0}) {
    SCOPED_TRACE(perFrame);
    // Empties out_ between iterations so the existence check sees only this run's output.
    for (const auto& old : fs::directory_iterator(out_)) fs::remove(old.path());
    const std::string name = perFrame == 0 ? "still.mov" : "turning.mov";
    const std::string movie = WriteMovie(name, w, h, frames, perFrame);
    const size_t before = Alerts().size();
    // A value neither branch accepts, so a step that never runs fails the check.
    float theta = 99;
    ScriptedUser user;
    nav::Choose(user, {movie});
    user.Do([&] { MarkStars(w, h, 0); })
        .Command(kLAST)
        .Do([&] {
          MarkStars(w, h, perFrame * (frames - 1));
          // The angle is read from the marks before OK closes the window and frees them.
          theta = myFieldRotationAngle(Rec()->x, Rec()->y);
        })
        .ClickOK();
    nav::SaveInto(user, out_);
    myFieldRotateMovie();
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_TRUE(NewAlerts(before).empty());
    if (perFrame == 0) {
      EXPECT_EQ(theta, 0.0f);
    } else {
      // The stars turned +6 degrees counter-clockwise (3 per frame over 2 steps), and the measured
      // angle is the undoing turn, -6.
      EXPECT_NEAR(theta, -perFrame * (frames - 1), 0.1);
    }

    const std::string out = out_ + "/FIELDROT_" + name;
    ASSERT_TRUE(fs::exists(out));
    const std::vector<UInt16> got = Grey16(out);
    ASSERT_EQ(got.size(), size_t(frames) * w * h);
    for (UInt32 k = 0; k < frames; ++k) {
      // The source frame turned by k steps the way the command turns it.
      std::vector<UInt16> want(size_t(w) * h * 3);
      for (UInt32 y = 0; y < h; ++y)
        for (UInt32 x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) want[(size_t(y) * w + x) * 3 + c] = StarField(w, h, perFrame * k, x, y);
      // Frame k gets k/(frames-1) of theta: with theta -6, frame 0 gets 0, frame 1 gets -3 and
      // frame 2 gets -6.
      const float angle = float(k) * (theta / float(frames - 1));
      // A zero angle leaves the frame as it is, matching the command copying it.
      if (angle != 0.0f) {
        ASSERT_EQ(myRotateRGB48Frame(want.data(), w, h, angle), noErr);
      }
      int worst = 0;
      for (size_t i = 0; i < size_t(w) * h; ++i)
        worst = std::max(worst, std::abs(int(got[k * w * h + i]) - int(want[3 * i])));
      // One level of difference allows for rounding between the command's output and this rebuilt
      // frame.
      EXPECT_LE(worst, 1) << "frame " << k;
    }
    // The de-rotated last frame holds the stars where the first has them.
    if (perFrame != 0) {
      const std::vector<UInt16> last(got.begin() + 2 * w * h, got.end());
      // A level above 30000 at a first-frame star position means the star, peaking near 40500, has
      // been turned back onto that spot.
      for (const Star& st : kStars) EXPECT_GT(last[size_t(std::lround(st.y)) * w + size_t(std::lround(st.x))], 30000);
    }
  }
}

// Thirty frames turning 0.2 degrees a frame, the stars marked by the user on
// the first and last frames: every frame of the output holds both stars
// where they were marked on the first, which also fixes the direction.
TEST_F(FieldRotateCommand, RoundTripHoldsTheMarkedStarsStill) {
  const UInt32 w = 128, h = 96, frames = 30;
  const double turn = 0.2;
  const std::string movie = WriteMovie("turning.mov", w, h, frames, turn);
  // Holds the refined first-frame marks, which are the positions every output frame must keep.
  float mx[2] = {}, my[2] = {};
  ScriptedUser user;
  nav::Choose(user, {movie});
  user.Do([&] {
        MarkStars(w, h, 0);
        for (int i = 0; i < 2; ++i) {
          mx[i] = Rec()->x[i];
          my[i] = Rec()->y[i];
        }
      })
      .Command(kLAST)
      .Do([&] { MarkStars(w, h, turn * (frames - 1)); })
      .ClickOK();
  nav::SaveInto(user, out_);
  const size_t before = Alerts().size();
  myFieldRotateMovie();
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_TRUE(NewAlerts(before).empty());

  const std::vector<UInt16> got = Grey16(out_ + "/FIELDROT_turning.mov");
  ASSERT_EQ(got.size(), size_t(frames) * w * h);
  for (UInt32 k = 0; k < frames; ++k)
    for (int i = 0; i < 2; ++i) {
      float sx = 0, sy = 0;
      UInt32 background = 0;
      // Takes the centroid of a 32 x 32 box centred on the mark, with row bytes of w * 2 for
      // 16-bit samples and clipping to the frame. A turn in the wrong direction would move the
      // stars by twice the drift, so the 0.3 px bound also checks the sign.
      myCalculateImageSubCentroidClipped16Bit(got.data() + size_t(k) * w * h, UInt32(std::lround(mx[i] - 16)),
                                              UInt32(std::lround(my[i] - 16)), 32, 32, w * 2, &sx, &sy, &background,
                                              w, h);
      EXPECT_NEAR(sx, mx[i], 0.3) << "frame " << k << " star " << i;
      EXPECT_NEAR(sy, my[i], 0.3) << "frame " << k << " star " << i;
    }
}

// Every dialog of 'DKMO', 'FLMO' and 'FRMO' cancelled: nothing shown,
// nothing written.
TEST_F(FieldRotateCommand, CancelledDialogsEndSilently) {
  const UInt32 w = 128, h = 96;
  const std::string movie = WriteMovie("m.mov", w, h, 3, 1.0);
  const std::string picture = in_ + "/dark.tif";
  // An empty file is made first so that FSPathMakeRef has a file to refer to; the TIFF is then
  // written into it.
  skyloom::test::WriteFile(picture, {});
  FSRef ref{};
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(picture.c_str()), &ref, nullptr), noErr);
  std::vector<UInt16> dark(size_t(w) * h * 3, 100);
  ASSERT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), dark.data(), w, h, 1), noErr);

  struct Case {
    const char* dialog;
    std::function<void(ScriptedUser&)> script;
    std::function<void()> command;
  };
  // Each case cancels a different dialog: the dark picture, the flat picture, the movie after a
  // flat picture is chosen, the movie to de-rotate, and the save after both frames are marked.
  const Case cases[] = {
      {"dark picture", [](ScriptedUser& u) { nav::Cancel(u); }, [] { myDarkSubtractOrFlattenMovie(0); }},
      {"flat picture", [](ScriptedUser& u) { nav::Cancel(u); }, [] { myDarkSubtractOrFlattenMovie(1); }},
      {"flat movie",
       [&](ScriptedUser& u) {
         nav::Choose(u, {picture});
         nav::Cancel(u);
       },
       [] { myDarkSubtractOrFlattenMovie(1); }},
      {"field-rotation movie", [](ScriptedUser& u) { nav::Cancel(u); }, [] { myFieldRotateMovie(); }},
      {"field-rotation save",
       [&](ScriptedUser& u) {
         nav::Choose(u, {movie});
         u.Do([&] { MarkStars(w, h, 0); }).Command(kLAST).Do([&] { MarkStars(w, h, 2.0); }).ClickOK();
         nav::Cancel(u);
       },
       [] { myFieldRotateMovie(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    const size_t before = Alerts().size();
    ScriptedUser user;
    c.script(user);
    // Silence covers stderr too: a cancel must print nothing.
    testing::internal::CaptureStderr();
    c.command();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_TRUE(NewAlerts(before).empty());
    EXPECT_EQ(FindWindow("FieldRotationAdjust"), nullptr);
    EXPECT_TRUE(fs::is_empty(out_));
  }
}

TEST_F(FieldRotateCommand, FailedTimeCodeCopyKeepsTheOutputAndSaysSo) {
  const UInt32 w = 128, h = 96;
  const std::string movie = WriteMovie("tc.mov", w, h, 3, 1.0);
  FSRef ref{};
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(movie.c_str()), &ref, nullptr), noErr);
  FSSpec location{};
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &location, nullptr), noErr);
  DateTimeRec r{2026, 3, 14, 21, 5, 3, 0};
  UInt32 secs = 0;
  DateToSeconds(&r, &secs);
  char stamp[32];
  const UTCDateTime start{0, secs, 0};
  myMakeStartStampUTC(start, stamp);
  // Adds a time code to the source movie, so the command has a time code to copy into its output.
  ASSERT_EQ(myAddInATC(start, location, stamp, 0, nullptr), noErr);
  // Makes the time code copy fail with -50 while everything else succeeds.
  mySetProcessedMovieFailures(0, noErr, -50);
  const size_t before = Alerts().size();
  ScriptedUser user;
  nav::Choose(user, {movie});
  user.Do([&] { MarkStars(w, h, 0); }).Command(kLAST).Do([&] { MarkStars(w, h, 2.0); }).ClickOK();
  nav::SaveInto(user, out_);
  user.AnswerAlert();
  myFieldRotateMovie();
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  // The one alert reports the error in decimal and in hex, and the output movie is still written
  // with all three frames.
  EXPECT_EQ(NewAlerts(before), std::vector<std::string>{"myCopyTCToMovie of  -50 / 0xffffffce has Occured."});
  EXPECT_EQ(Grey16(out_ + "/FIELDROT_tc.mov").size(), size_t(3) * w * h);
}

}  // namespace
