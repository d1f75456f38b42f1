// The photometry star-selection window, driven by the scripted user on a
// synthetic frame of Gaussian stars.
#include <tiffio.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "photometry/PhotomSelection.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "platform/quicktime/GraphicsExport.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UiFixture.h"
#include "utilities/ImageViews.h"

namespace {

using skyloom::ui::ScriptedUser;

// The synthetic frame is 200 x 160 pixels on a flat 16-bit sky level, and every shown 8-bit output
// expects that level as kSky >> 8 = 0x20 where nothing is drawn.
constexpr UInt32 kW = 200, kH = 160;
constexpr UInt16 kSky = 0x2000;
// Four-char signatures of the window's controls, found by signature and id; the tests show SVAR
// entering mode 1, SCON mode 2 and repeating a mode's command leaving mode 0.
constexpr OSType kSVAR = FOUR_CHAR_CODE("SVAR"), kSCON = FOUR_CHAR_CODE("SCON"), kDELS = FOUR_CHAR_CODE("DELS");
constexpr OSType kSVLO = FOUR_CHAR_CODE("SVLO"), kREPT = FOUR_CHAR_CODE("REPT"), kFWHM = FOUR_CHAR_CODE("FWHM");
constexpr OSType kOKSig = FOUR_CHAR_CODE("ok  ");

// A star centre in image pixels, x across and y down the rows.
struct Star {
  double x, y;
};
// Far enough apart that one 32 x 32 centroid box never holds two.
const Star kStars[] = {{50, 40}, {100, 40}, {150, 45}, {50, 100}, {100, 110}, {150, 115}, {32, 80}};

// Opens the real selection window from its nib on a synthetic frame, and snapshots the live Core
// Graphics context and image counts so TearDown can demand that every run returns to them.
class PhotomSelection : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    // The vector holds 32 sky samples past the kW x kH frame; every star is added on top of this
    // base.
    frame_.assign(size_t(kW) * kH + 32, kSky);
    for (const Star& s : kStars)
      for (UInt32 y = 0; y < kH; ++y)
        for (UInt32 x = 0; x < kW; ++x) {
          // Each star adds a Gaussian of sigma 1.5 and peak 30000 over the whole frame, clamped to
          // 65535 before truncation; at the centre 8192 + 30000 = 38192, and 3 px out the term is
          // 30000 x exp(-2), about 4060.
          const double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
          frame_[y * kW + x] = UInt16(std::min(65535.0, frame_[y * kW + x] + 30000.0 * std::exp(-d2 / (2 * 1.5 * 1.5))));
        }
    // Zeroing first leaves every field not set below at 0, including the star count and the file
    // pointers.
    std::memset(&data_, 0, sizeof data_);
    data_.mMono16FramePtr = frame_.data();
    data_.mWidth = kW;
    data_.mHeight = kH;
    // Mode 2 shows in the REPT pop-up as item 3, since the pop-up value is the mode plus one.
    data_.mOutputMode = 2;
    data_.mSaveLocations = 0;
    // The multiplier appears as slider value 15 and as the text "1.50"; one arrow click moves it
    // by 0.1.
    data_.mFWHMMultiplier = 1.5f;
    // Baselines taken after the nib is linked, so only what a Run creates is counted.
    contexts_ = SkyloomCGLiveContextCount();
    images_ = SkyloomCGImageLiveObjectCount();
  }
  void TearDown() override {
    // Everything the window made is gone, whichever way it ended.
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts_);
    EXPECT_EQ(SkyloomCGImageLiveObjectCount(), images_);
    EXPECT_TRUE(skyloom::ui::Windows().empty());
    SkyloomCGSetRecording(false);
    UiTest::TearDown();
  }
  // The window is found by name and its refcon read as the record; outside a Run there is no
  // window and this returns nullptr.
  static TBPS* Rec() {
    WindowRef w = skyloom::ui::FindWindow("BatchPhotometry");
    return w ? reinterpret_cast<TBPS*>(GetWRefCon(w)) : nullptr;
  }
  // Id 0 is the default, so Find(kFWHM) is the text field and Find(kFWHM, 1) the slider beside it.
  static ControlRef Find(OSType sig, SInt32 id = 0) {
    return skyloom::ui::FindControl(skyloom::ui::FindWindow("BatchPhotometry"), sig, id);
  }
  // A click at an image point (the view is not scrolled).
  static void ClickImage(double x, double y) {
    ControlRef view = Rec()->theImageView;
    // Point is {v, h}, so y comes first; coordinates are rounded to the nearest pixel.
    Point p{short(std::lround(y)), short(std::lround(x))};
    // A down then an up, the pair the view needs before it acts on a click.
    skyloom::ui::UserMouse(view, kEventMouseDown, p);
    skyloom::ui::UserMouse(view, kEventMouseUp, p);
  }
  // Clicking one pixel right of and above the true centre makes the window find the centroid
  // itself; the tests then expect the result within 0.3 px.
  static void ClickStar(int i) { ClickImage(kStars[i].x + 1, kStars[i].y - 1); }
  // Blocks in the window's event loop; the ScriptedUser steps queued before it run inside that
  // loop.
  OSStatus Run() { return myPhotomBatchImageSelectionGUI(&data_); }

  // Owns the pixels data_ points at, so it must outlive every Run.
  std::vector<UInt16> frame_;
  MyBatchPhotomDataStruct data_;
  long contexts_ = 0, images_ = 0;
};

TEST_F(PhotomSelection, OpensWithItsControlsAndCancelHandsOverNoStars) {
  // Stale values set before the run prove that a cancel clears them: count 0 and every X -1.
  data_.mStarCount = 5;
  for (float& x : data_.mStarX) x = 33.0f;
  ScriptedUser user;
  // This first step runs as soon as the window is open, before any command.
  user.Do([&] {
        ASSERT_NE(Rec(), nullptr);
        EXPECT_EQ(Rec()->mKind, 0xAFu);
        EXPECT_EQ(GetControl32BitValue(Find(kFWHM, 1)), 15);
        EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.50");
        EXPECT_TRUE(IsControlEnabled(Find(kSVAR)) && IsControlEnabled(Find(kSCON)));
        EXPECT_FALSE(IsControlEnabled(Find(kDELS)));
        // OK starts disabled because no star is placed yet.
        EXPECT_FALSE(IsControlEnabled(Find(kOKSig)));
        EXPECT_EQ(GetControl32BitValue(Find(kSVLO)), 0);
        EXPECT_EQ(GetControl32BitValue(Find(kREPT)), 3);
        EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeArrowCursor);
        EXPECT_EQ(Rec()->mShowEnlarged, 1u);
        EXPECT_NE(Rec()->mEnlargedInstance, nullptr);
        // The view shows the whole small frame, scroll bars hiding themselves.
        HIRect frame;
        HIViewGetFrame(Rec()->mScrollView, &frame);
        EXPECT_EQ(frame.size.width, kW);
        EXPECT_EQ(frame.size.height, kH);
        EXPECT_TRUE(HIScrollViewGetScrollBarAutoHide(Rec()->mScrollView));
        EXPECT_FALSE(HIImageViewIsOpaque(Rec()->theImageView));
      })
      .Command(kSVAR)
      .Do([] { ClickStar(0); })
      .Command(kSCON)
      .Do([] { ClickStar(1); })
      .ClickCancel();
  // Cancel discards the two stars placed above and returns userCanceledErr.
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(data_.mStarCount, 0u);
  for (float x : data_.mStarX) EXPECT_EQ(x, -1.0f);
}

TEST_F(PhotomSelection, OKNeedsOneStarOfEachKindAndHandsOverVariablesFirst) {
  ScriptedUser user;
  auto okEnabled = [] { return bool(IsControlEnabled(Find(kOKSig))); };
  // A comparison alone leaves OK disabled; it needs one star of each kind.
  user.Command(kSCON)
      .Do([] { ClickStar(3); })
      .Do([&] { EXPECT_FALSE(okEnabled()); })
      .Command(kSVAR)
      .Do([] { ClickStar(0); })
      .Do([&] {
        EXPECT_TRUE(okEnabled());
        // The two mode boxes are exclusive: entering mode 1 clears SCON.
        EXPECT_EQ(GetControl32BitValue(Find(kSVAR)), 1);
        EXPECT_EQ(GetControl32BitValue(Find(kSCON)), 0);
        EXPECT_TRUE(IsControlEnabled(Find(kDELS)));
      })
      // Deleting the only comparison star takes OK away again.
      .Command(kDELS)
      .Do([] { ClickStar(3); })
      .Do([&] {
        EXPECT_FALSE(okEnabled());
        EXPECT_EQ(Rec()->mCompCount, 0u);
        // Comparison slots start at index 8 (eight per kind); deleting the only comparison resets
        // slot 8 to -1.
        EXPECT_EQ(Rec()->mStarX[8], -1.0f);
      })
      // Two variables and three comparisons, placed in a mixed order.
      .Command(kSCON)
      .Do([] {
        ClickStar(4);
        ClickStar(5);
      })
      .Command(kSVAR)
      .Do([] { ClickStar(1); })
      .Command(kSCON)
      .Do([] { ClickStar(6); })
      .ClickArrow(kFWHM, 1, true)
      .ChooseItem(kREPT, 0, 1)
      .ClickOK();
  ASSERT_EQ(Run(), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  ASSERT_EQ(data_.mStarCount, 5u);
  const int expected[] = {0, 1, 4, 5, 6};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(data_.mStarIsVariable[i], i < 2 ? 1 : 0) << i;
    // The centroid lands within 0.3 px of the true centre despite the offset click.
    EXPECT_NEAR(data_.mStarX[i], kStars[expected[i]].x, 0.3) << i;
    EXPECT_NEAR(data_.mStarY[i], kStars[expected[i]].y, 0.3) << i;
  }
  EXPECT_FLOAT_EQ(data_.mFWHMMultiplier, 1.6f);
  EXPECT_EQ(data_.mOutputMode, 0);
}

TEST_F(PhotomSelection, NinthVariableLeavesPlacingQuietlyAndAFullGroupRefusesItsMode) {
  ScriptedUser user;
  long beeps = 0;
  user.Command(kSVAR)
      .Do([] {
        // i % 6 clicks stars 0 to 5 and then 0 and 1 again, so the same star can be placed twice
        // and the count still reaches 8.
        for (int i = 0; i < 8; ++i) ClickStar(i % 6);
      })
      .Do([&] {
        EXPECT_EQ(Rec()->mVarCount, 8u);
        EXPECT_EQ(Rec()->mMode, 1);
        // After the eighth the SVAR box is disabled while mode 1 is still active.
        EXPECT_FALSE(IsControlEnabled(Find(kSVAR)));
        beeps = SkyloomBeepCount();
        // The ninth click beeps nothing, drops back to mode 0 with the arrow cursor and writes
        // nothing into the comparison slots 8 to 15.
        ClickStar(0);
        EXPECT_EQ(SkyloomBeepCount(), beeps);
        EXPECT_EQ(Rec()->mMode, 0);
        EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeArrowCursor);
        EXPECT_EQ(Rec()->mVarCount, 8u);
        for (int s = 8; s < 16; ++s) EXPECT_EQ(Rec()->mStarX[s], -1.0f);
      })
      // The box is disabled, so the command comes from the keyboard.
      .Command(kSVAR)
      .Do([] { EXPECT_EQ(Rec()->mMode, 0); })
      .ClickCancel();
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(PhotomSelection, EdgeMarginDependsOnTheMode) {
  struct Case {
    // Zero means no command is sent, so the click is made in mode 0.
    OSType command;  // 0: stay in mode 0
    Point click;     // v, h: 20 pixels from an edge
    bool beeps;
  };
  // Clicks as {v, h}: {80, 20} is 20 px from the left edge, {kH - 20, 100} 20 px from the bottom,
  // {20, 100} 20 px from the top; both placing modes refuse these with one beep, while delete mode
  // and mode 0 do not beep.
  const Case cases[] = {
      {kSVAR, {80, 20}, true},           {kSCON, {80, 20}, true},
      {kSVAR, {short(kH - 20), 100}, true}, {kSCON, {20, 100}, true},
      {kDELS, {80, 20}, false},          {0, {80, 20}, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh model so one case's windows and state cannot reach the next.
    skyloom::ui::ResetModel();
    ScriptedUser user;
    long beeps = 0;
    // A star 32 pixels from the left edge, placed first, for deletion to find.
    user.Command(kSVAR).Do([] { ClickStar(6); }).Command(kSVAR);
    if (c.command) user.Command(c.command);
    user.Do([&] {
          beeps = SkyloomBeepCount();
          ClickImage(c.click.h, c.click.v);
          EXPECT_EQ(SkyloomBeepCount() - beeps, c.beeps ? 1 : 0) << c.command << " " << c.click.h;
          // In delete mode the click at x 20 lies 12 px from star 6 and deletes it.
          if (c.command == kDELS)
            EXPECT_EQ(Rec()->mVarCount, 0u);  // the click 12 pixels from it took it away
          else
            EXPECT_EQ(Rec()->mVarCount, 1u);
          EXPECT_EQ(Rec()->mCompCount, 0u);
        })
        .ClickCancel();
    EXPECT_EQ(Run(), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty());
  }
}

// Deleting V1 of four variables moves V2 and V3 down into slots 1 and 2 and empties slot 3, while
// comparisons in slots 8 and 9 stay put.
TEST_F(PhotomSelection, DeletingAVariableRelabelsTheLaterOnesAndLeavesComparisons) {
  ScriptedUser user;
  std::vector<SkyloomCGCall> calls;
  user.Command(kSVAR)
      .Do([] {
        for (int i = 0; i < 4; ++i) ClickStar(i);
      })
      .Command(kSCON)
      .Do([] {
        ClickStar(4);
        ClickStar(5);
      })
      .Command(kDELS)
      .Do([&] {
        EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemePointingHandCursor);
        // Recording only around the delete click captures just the redraw it triggers.
        SkyloomCGSetRecording(true);
        ClickStar(1);
        calls = SkyloomCGRecordedCalls();
        SkyloomCGSetRecording(false);
        TBPS* r = Rec();
        EXPECT_EQ(r->mVarCount, 3u);
        EXPECT_NEAR(r->mStarX[1], kStars[2].x, 0.3);
        EXPECT_NEAR(r->mStarX[2], kStars[3].x, 0.3);
        EXPECT_EQ(r->mStarX[3], -1.0f);
        EXPECT_EQ(r->mStarY[3], -1.0f);
        EXPECT_NEAR(r->mStarX[8], kStars[4].x, 0.3);
        EXPECT_NEAR(r->mStarX[9], kStars[5].x, 0.3);
      })
      .ClickCancel();
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
  // The rebuilt picture labels every star by its new slot.
  std::vector<std::pair<std::string, double>> labels;  // text, x
  // args[0] of each text call is the label's x position.
  for (const auto& c : calls)
    if (c.name == "CGContextShowTextAtPoint") labels.emplace_back(c.text, c.args[0]);
  // Three remaining variables and two comparisons give five labels, variables first.
  ASSERT_EQ(labels.size(), 5u);
  const char* names[] = {"V0", "V1", "V2", "C0", "C1"};
  const int stars[] = {0, 2, 3, 4, 5};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(labels[i].first, names[i]);
    // Each label sits right of its star by less than 20 px; with FWHM about 3.53 and multiplier
    // 1.5 the radius is about 5.3, so the label offset 2.2 r + 4 is about 15.7.
    EXPECT_GT(labels[i].second, kStars[stars[i]].x) << names[i];
    EXPECT_LT(labels[i].second, kStars[stars[i]].x + 20) << names[i];
  }
}

TEST_F(PhotomSelection, TheMultiplierKeepsItsPointUnderADecimalCommaLocale) {
  ScriptedUser user;
  // These steps run inside Run, so they see the German numeric locale set below; the point must
  // stay a point.
  user.Do([] { EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.50"); })
      .ClickArrow(kFWHM, 1, true)
      .Do([] { EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.60"); })
      .ClickCancel();
  // setlocale's result is copied because the next setlocale call may overwrite the buffer it
  // points to.
  const std::string old = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
  const OSStatus status = Run();
  // The locale is restored before any further check so a failure cannot leave it changed for later
  // tests.
  setlocale(LC_NUMERIC, old.c_str());
  EXPECT_EQ(status, userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(PhotomSelection, ModeCommandsArrowsAndPopUp) {
  ScriptedUser user;
  // Mode 1 shows the cross cursor; switching to SCON keeps it and clears SVAR.
  user.Command(kSVAR)
      .Do([] { EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeCrossCursor); })
      .Command(kSCON)
      .Do([] {
        EXPECT_EQ(Rec()->mMode, 2);
        EXPECT_EQ(GetControl32BitValue(Find(kSVAR)), 0);
        EXPECT_EQ(GetControl32BitValue(Find(kSCON)), 1);
        EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeCrossCursor);
      })
      .Command(kSCON)
      .Do([] {
        // Repeating the active mode's command leaves mode 0 and restores the arrow.
        EXPECT_EQ(Rec()->mMode, 0);
        EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeArrowCursor);
      })
      .ClickArrow(kFWHM, 1, true)
      .Do([] {
        EXPECT_EQ(GetControl32BitValue(Find(kFWHM, 1)), 16);
        EXPECT_FLOAT_EQ(Rec()->mFWHMMultiplier, 1.6f);
        EXPECT_EQ(skyloom::ui::ControlText(Find(kFWHM)), "1.60");
        // Setting the slider directly to its maximum leaves the record at 1.6, so the next up
        // arrow tests the top of the range.
        SetControl32BitValue(Find(kFWHM, 1), GetControl32BitMaximum(Find(kFWHM, 1)));
      })
      .ClickArrow(kFWHM, 1, true)  // past the top: refused
      .Do([] {
        EXPECT_EQ(GetControl32BitValue(Find(kFWHM, 1)), GetControl32BitMaximum(Find(kFWHM, 1)));
        EXPECT_FLOAT_EQ(Rec()->mFWHMMultiplier, 1.6f);
      })
      .ClickArrow(kFWHM, 1, false)
      .Do([] { EXPECT_FLOAT_EQ(Rec()->mFWHMMultiplier, 0.1f * (GetControl32BitMaximum(Find(kFWHM, 1)) - 1)); })
      .ChooseItem(kREPT, 0, 2)
      .Do([] { EXPECT_EQ(Rec()->mOutputMode, 1u); })
      .Click(kSVLO, 0)
      .Do([] { EXPECT_EQ(Rec()->mSaveLocations, 1); })
      .Click(kSVLO, 0)
      .Do([] { EXPECT_EQ(Rec()->mSaveLocations, 0); })
      .CloseWindow();  // the close box cancels
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
}

// The marked picture on a record of its own: circles at r, 1.5 r and 2.2 r
// around (x, height - y), red for variables and blue for comparisons.
TEST_F(PhotomSelection, MarkedPictureDrawsThreeCirclesAndALabelPerStar) {
  // The transfer function is called without a window, on a record built by hand.
  TBPS r;
  std::memset(&r, 0, sizeof r);
  r.mKind = 0xAF;
  r.mWidth = kW;
  r.mHeight = kH;
  r.mStarsPerKind = 8;
  r.mFWHMMultiplier = 1.5f;
  // -1 marks an empty slot; only slot 0 (a variable) and slot 8 (a comparison) are filled below.
  for (int s = 0; s < 16; ++s) r.mStarX[s] = r.mStarY[s] = -1.0f;
  // Display copy of 4 bytes per pixel, byte 0 set to 0xFF and the other three to 0x20.
  std::vector<UInt8> grey(size_t(kW) * kH * 4 + 64);
  for (size_t i = 0; i < size_t(kW) * kH; ++i) {
    grey[4 * i] = 0xFF;
    grey[4 * i + 1] = grey[4 * i + 2] = grey[4 * i + 3] = 0x20;
  }
  r.mDisplayImage = grey.data();
  r.mStarX[0] = 60;
  r.mStarY[0] = 50;
  // FWHM 4 times multiplier 1.5 gives r = 6, so the circles have radii 6, 9 and 13.2.
  r.mStarFWHM[0] = 4;
  r.mStarIsVariable[0] = 1;
  r.mStarX[8] = 140;
  r.mStarY[8] = 110;
  r.mStarFWHM[8] = 4;

  SkyloomCGSetRecording(true);
  CGImageRef image = nullptr;
  ASSERT_EQ(myPhotomImageTranferImage(&r, &image), noErr);
  const auto calls = SkyloomCGRecordedCalls();
  SkyloomCGSetRecording(false);
  std::vector<std::vector<double>> arcs, strokes;
  std::vector<SkyloomCGCall> texts;
  for (const auto& c : calls) {
    if (c.name == "CGContextAddArc") arcs.push_back(c.args);
    if (c.name == "CGContextSetRGBStrokeColor") strokes.push_back(c.args);
    if (c.name == "CGContextShowTextAtPoint") texts.push_back(c);
  }
  ASSERT_EQ(arcs.size(), 6u);
  const double radii[] = {6, 9, 13.2};
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(arcs[k][0], 60);
    // The y coordinate is flipped to the bottom-up drawing space: kH - 50 = 110.
    EXPECT_DOUBLE_EQ(arcs[k][1], kH - 50.0);
    EXPECT_NEAR(arcs[k][2], radii[k], 1e-5);
    EXPECT_NEAR(arcs[3 + k][0], 140, 1e-9);
    EXPECT_NEAR(arcs[3 + k][1], kH - 110.0, 1e-9);
  }
  ASSERT_EQ(strokes.size(), 2u);
  // One stroke colour per star: (1, 0.1, 0.1, 1) for the variable and (0, 0, 1, 1) for the
  // comparison.
  EXPECT_EQ(strokes[0], (std::vector<double>{1.0, 0.1, 0.1, 1.0}));
  EXPECT_EQ(strokes[1], (std::vector<double>{0.0, 0.0, 1.0, 1.0}));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "V0");
  // The label sits at x + 2.2 r + 4 = 77.2 and at the flipped y minus r, 110 - 6 = 104.
  EXPECT_NEAR(texts[0].args[0], 60 + 13.2 + 4, 1e-5);
  EXPECT_NEAR(texts[0].args[1], kH - 50.0 - 6, 1e-9);
  EXPECT_EQ(texts[1].text, "C0");

  // Pixels: red on the radius-6 circle, the grey frame between the circles.
  UInt16 px[4];
  for (auto [dx, dy] : {std::pair{6, 0}, {-6, 0}, {0, 6}, {0, -6}}) {
    int best = 0;
    // The stroke may fall on the pixel at distance 6 or on the one just inside, so both are tried
    // and the stronger red excess kept.
    for (int e = -1; e <= 0; ++e) {
      ASSERT_TRUE(SkyloomCGImagePixel(image, 60 + dx + (dx ? e : 0), 50 + dy + (dy ? e : 0), px));
      best = std::max(best, int(px[0]) - int(px[1]));
    }
    EXPECT_GT(best, 60) << dx << "," << dy;
  }
  // Three pixels from the centre, inside the first circle, the grey display copy shows through.
  ASSERT_TRUE(SkyloomCGImagePixel(image, 60 + 3, 50, px));
  EXPECT_EQ(px[0], 0x20);
  EXPECT_EQ(px[1], 0x20);
  // A corner far from both stars is untouched.
  ASSERT_TRUE(SkyloomCGImagePixel(image, 10, 150, px));
  EXPECT_EQ(px[2], 0x20);
  CGImageRelease(image);
}

// Gives each run a fresh temporary directory and turns on location saving, so accepting writes the
// marked picture there.
class PhotomSelectionFiles : public PhotomSelection {
 protected:
  void SetUp() override {
    PhotomSelection::SetUp();
    char tmpl[] = "/tmp/skyloom-photsel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    out_ = tmpl;
    data_.mSaveLocations = 1;
  }
  void TearDown() override {
    // The export recorder is cleared before the directory goes, so a failing writer set by a test
    // cannot reach later tests.
    SkyloomSetGraphicsExportRecorder(nullptr);
    std::filesystem::remove_all(out_);
    PhotomSelection::TearDown();
  }
  void PickAndAccept(ScriptedUser& user) {
    // One variable and one comparison, the minimum OK accepts, then OK; the save panel answer is
    // queued after it.
    user.Command(kSVAR).Do([] { ClickStar(0); }).Command(kSCON).Do([] { ClickStar(4); }).ClickOK();
    skyloom::nav::SaveInto(user, out_);
  }
  std::string out_;
};

TEST_F(PhotomSelectionFiles, SavesThePickedStarsAsAnRGBATIFF) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  ScriptedUser user;
  PickAndAccept(user);
  ASSERT_EQ(Run(), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  const std::string file = out_ + "/Photom Picked Stars.tiff";
  const std::string info = skyloom::test::Run("tiffinfo '" + file + "' 2>&1");
  EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
  EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
  // "rror" matches both "Error" and "error" in tiffinfo's output.
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;

  TIFF* t = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::vector<uint32_t> rgba(size_t(kW) * kH);
  // Top-left orientation makes row y of the buffer image row y.
  ASSERT_EQ(TIFFReadRGBAImageOriented(t, kW, kH, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
  TIFFClose(t);
  auto at = [&](int x, int y) { return rgba[size_t(y) * kW + x]; };
  // The radius-6 circle (FWHM about 3.5 x 1.5 gives r about 5.3) around V0.
  const double r = 1.5 * 2.3548 * 1.5;
  int reds = 0;
  // Sixteen points around V0, each searched in its 3 x 3 neighbourhood; setting dy and dx to 2
  // ends both loops after the first red hit, so each point counts once, and 14 of 16 must hit.
  for (int a = 0; a < 16; ++a) {
    const double th = a * 2 * 3.14159265 / 16;
    const int x = int(std::lround(kStars[0].x + r * std::cos(th))), y = int(std::lround(kStars[0].y + r * std::sin(th)));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        uint32_t p = at(x + dx, y + dy);
        if (int(TIFFGetR(p)) - int(TIFFGetG(p)) > 60) {
          ++reds;
          dy = dx = 2;
        }
      }
  }
  EXPECT_GE(reds, 14);
  // The grey frame where nothing is drawn.
  uint32_t p = at(10, 150);
  // 0x2000 >> 8 = 0x20: the sky in 8 bits.
  EXPECT_EQ(int(TIFFGetR(p)), kSky >> 8);
  EXPECT_EQ(int(TIFFGetG(p)), kSky >> 8);
  EXPECT_EQ(int(TIFFGetB(p)), kSky >> 8);
}

TEST_F(PhotomSelectionFiles, AFailingWriteIsReportedAndTheSelectionStands) {
  // Every export fails with a full disk, so accepting must raise an alert.
  SkyloomSetGraphicsExportRecorder([](const GraphicsExportRecord&) -> OSErr { return dskFulErr; });
  ScriptedUser user;
  PickAndAccept(user);
  // The alert is answered so the loop can go on to close the window.
  user.AnswerAlert();
  // The failed save still returns noErr and hands both stars over.
  ASSERT_EQ(Run(), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(data_.mStarCount, 2u);
  ASSERT_FALSE(skyloom::ui::Alerts().empty());
  EXPECT_EQ(skyloom::ui::Alerts().back().title, "OSX Err");
  EXPECT_EQ(skyloom::ui::Alerts().back().message,
            "mySaveCGImageRefToFileFSRef Saving tiff file of selectiosn points failed");
}

TEST_F(PhotomSelection, MouseMovesFeedTheMagnifierFromTheFrame) {
  ScriptedUser user;
  std::vector<UInt8> expected;
  user.MoveMouse(Point{short(20 + 40), short(20 + 50)})  // over image point (50, 40)
      .Do([&] {
        TBPS* r = Rec();
        // The mouse position sets the magnifier centre.
        EXPECT_EQ(r->mViewCenterX, 50u);
        EXPECT_EQ(r->mViewCenterY, 40u);
        ASSERT_NE(r->mEnlargedBuffer, nullptr);
        Rect b;
        GetControlBounds(Find(FOUR_CHAR_CODE("ENLV")), &b);
        // The magnifier's inner area is its bounds minus 4 in each direction.
        const UInt32 w = UInt32(b.right - b.left - 4), h = UInt32(b.bottom - b.top - 4);
        expected.assign(size_t(w) * h * 4, 0);
        // The expected pixels come from the same 3x extraction run on the 16-bit frame (row bytes
        // kW x 2) around (50, 40).
        myExtractARGB32BlockFromImageAndScale3X(r->mMono16FramePtr, 16, kW, kH, kW * 2, 50, 40, expected.data(), w,
                                                h, w * 4);
        // The 3 x 3 cells cover 3 (w / 3) columns of 3 (h / 3) rows.
        for (UInt32 row = 0; row < 3 * (h / 3); ++row)
          ASSERT_EQ(std::memcmp(r->mEnlargedBuffer + row * w * 4, expected.data() + row * w * 4, 3 * (w / 3) * 4), 0)
              << row;
      })
      // Beyond the view's right and bottom edges: the view's size.
      .MoveMouse(Point{short(20 + kH + 30), short(20 + kW + 30)})
      .Do([] {
        EXPECT_EQ(Rec()->mViewCenterX, kW);
        EXPECT_EQ(Rec()->mViewCenterY, kH);
      })
      .ClickCancel();
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
}

// A frame larger than the screen: the window is fitted to the screen, the
// view scrolls, and clicks and mouse moves add the scroll origin.
TEST_F(PhotomSelection, ScrolledViewAddsItsOriginToClicksAndMoves) {
  // A 1000 x 700 frame cannot fit the 1000 x 800 screen below its 22-pixel bar, so the view must
  // scroll.
  constexpr UInt32 W = 1000, H = 700;
  constexpr double SX = 800, SY = 600;
  std::vector<UInt16> big(size_t(W) * H + 32, kSky);
  for (UInt32 y = 580; y < 620; ++y)
    for (UInt32 x = 780; x < 820; ++x) {
      const double d2 = (x - SX) * (x - SX) + (y - SY) * (y - SY);
      // Only a 40 x 40 patch around (800, 600) is computed; exp(-d2 / 4.5) is the same sigma 1.5
      // Gaussian.
      big[y * W + x] = UInt16(kSky + 30000.0 * std::exp(-d2 / 4.5));
    }
  data_.mMono16FramePtr = big.data();
  data_.mWidth = W;
  data_.mHeight = H;
  skyloom::ui::SetScreenBounds(Rect{0, 0, 800, 1000}, Rect{22, 0, 800, 1000});
  ScriptedUser user;
  HIPoint origin{0, 0};
  user.Do([&] {
        TBPS* r = Rec();
        HIRect frame;
        HIViewGetFrame(r->mScrollView, &frame);
        EXPECT_LT(frame.size.width, W);
        EXPECT_LT(frame.size.height, H);
        Rect bounds;
        GetWindowBounds(r->mWindow, kWindowStructureRgn, &bounds);
        EXPECT_LE(bounds.bottom, 800);
        // Scroll as far as the view goes towards the star.
        EventRef e = nullptr;
        // A scroll-to event asks for origin (700, 500); the get-info event then reads the origin
        // actually used.
        CreateEvent(nullptr, kEventClassScrollable, kEventScrollableScrollTo, 0, 0, &e);
        HIPoint to = CGPointMake(SX - 100, SY - 100);
        SetEventParameter(e, kEventParamOrigin, typeHIPoint, sizeof to, &to);
        SendEventToControl(e, r->theImageView);
        ReleaseEvent(e);
        CreateEvent(nullptr, kEventClassScrollable, kEventScrollableGetInfo, 0, 0, &e);
        SendEventToControl(e, r->theImageView);
        GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof origin, nullptr, &origin);
        ReleaseEvent(e);
        EXPECT_GT(origin.y, 0);
      })
      .Command(kSVAR)
      .Do([&] {
        // View coordinates are image coordinates minus the origin, with the same one-right, one-up
        // offset as ClickStar.
        Point p{short(SY - origin.y - 1), short(SX - origin.x + 1)};
        skyloom::ui::UserMouse(Rec()->theImageView, kEventMouseDown, p);
        skyloom::ui::UserMouse(Rec()->theImageView, kEventMouseUp, p);
        EXPECT_NEAR(Rec()->mStarX[0], SX, 0.3);
        EXPECT_NEAR(Rec()->mStarY[0], SY, 0.3);
      })
      .Do([&] {
        Rect b;
        GetControlBounds(Rec()->mScrollView, &b);
        // A move 20 px right of and 10 px below the scroll view's corner gives a centre of the
        // origin plus (20, 10).
        skyloom::ui::UserMouseInWindow(Rec()->mWindow, kEventMouseMoved, Point{short(b.top + 10), short(b.left + 20)});
        EXPECT_EQ(Rec()->mViewCenterX, UInt32(origin.x + 20));
        EXPECT_EQ(Rec()->mViewCenterY, UInt32(origin.y + 10));
      })
      .ClickCancel();
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
}

// The controller bound to this window's record: the shared table of events.
TEST_F(PhotomSelection, MagnifierControllerDrawsOnlyWhileShown) {
  ScriptedUser user;
  user.Do([] {
        TBPS* r = Rec();
        ControlRef view = r->mEnlargedView;
        ASSERT_NE(view, nullptr);
        r->mViewCenterX = 70;
        r->mViewCenterY = 60;
        // The controller is called directly with the record as its user data and the magnifier
        // view as the direct object.
        auto send = [&](EventClass cls, EventKind kind) {
          EventRef e = nullptr;
          CreateEvent(nullptr, cls, kind, 0, 0, &e);
          SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof view, &view);
          OSStatus s = myBatchPhotomEnlargedViewCustomeControlller(nullptr, e, r);
          ReleaseEvent(e);
          return s;
        };
        SkyloomCGSetRecording(true);
        EXPECT_EQ(send(kEventClassControl, kEventControlDraw), noErr);
        auto blits = [] {
          long n = 0;
          for (const auto& c : SkyloomCGRecordedCalls()) n += c.name == "CGContextDrawImage";
          return n;
        };
        // A draw while shown makes exactly one image draw.
        EXPECT_EQ(blits(), 1);
        r->mShowEnlarged = 0;
        SkyloomCGSetRecording(true);
        // With the magnifier hidden, activation draws nothing.
        EXPECT_EQ(send(kEventClassControl, kEventControlActivate), noErr);
        EXPECT_EQ(blits(), 0);
        // A hit event is left to others.
        EXPECT_EQ(send(kEventClassControl, kEventControlHit), eventNotHandledErr);
        SkyloomCGSetRecording(false);
        r->mShowEnlarged = 1;
        EXPECT_EQ(r->mViewCenterX, 70u);
        // No event and no record are also left unhandled.
        EXPECT_EQ(myBatchPhotomEnlargedViewCustomeControlller(nullptr, nullptr, nullptr), eventNotHandledErr);
      })
      .ClickCancel();
  EXPECT_EQ(Run(), userCanceledErr);
  EXPECT_TRUE(user.Errors().empty());
}

// Every failing step returns its status with nothing left over; the view
// class is unregistered, so the next run registers it again.
TEST_F(PhotomSelection, FailuresReturnTheirStatusAndReleaseEverything) {
  struct Case {
    const char* call;
    int nth;
    OSStatus status;
  };
  // Each case fails the nth call of one step; -22080 is passed through unexplained.
  const Case cases[] = {
      {"HIObjectRegisterSubclass", 1, -22080},
      {"CreateWindowFromNib", 1, kIBCarbonRuntimeCantFindObject},
      {"InstallEventHandler", 1, eventInternalErr},  // the window's handler
      {"HIScrollViewCreate", 1, memFullErr},
      {"HIImageViewCreate", 1, memFullErr},
      {"InstallEventHandler", 2, eventInternalErr},  // the view's click handler
      {"alloc", 1, memFullErr},                      // the record
      {"alloc", 2, memFullErr},                      // the display copy
      {"alloc", 3, memFullErr},                      // the picture's pixels
  };
  for (const Case& c : cases) {
    skyloom::ui::ResetModel();
    // Allowing nth - 1 allocations makes the nth one fail; -1 at the next line turns the limit
    // off.
    if (std::string(c.call) == "alloc")
      SkyloomFailAllocationAfter(long(c.nth) - 1);
    else
      skyloom::ui::InjectFailureAt(c.call, c.status, c.nth);
    // A stale count proves that even a failed run resets it to 0.
    data_.mStarCount = 3;
    EXPECT_EQ(Run(), c.status) << c.call << " " << c.nth;
    SkyloomFailAllocationAfter(-1);
    EXPECT_EQ(data_.mStarCount, 0u);
    EXPECT_TRUE(skyloom::ui::Windows().empty()) << c.call;
    EXPECT_EQ(SkyloomCGLiveContextCount(), contexts_) << c.call;
    EXPECT_EQ(SkyloomCGImageLiveObjectCount(), images_) << c.call;
    // Nothing of the failed run stands in the way of the next one.
    ScriptedUser user;
    user.ClickCancel();
    EXPECT_EQ(Run(), userCanceledErr) << c.call << " " << c.nth;
    EXPECT_TRUE(user.Errors().empty()) << c.call;
  }
}

TEST(PhotomFiles, OutputModeChoosesTheTablesAndSkipsClosedOnes) {
  struct Case {
    SInt32 mode;
    bool simpleOpen, detailedOpen;
    const char* simple;
    const char* detailed;
  };
  // Mode 0 writes only the simple table, 1 only the detailed, 2 and 7 both; a null file is
  // skipped, and mode 1 with no detailed file writes nothing anywhere.
  const Case cases[] = {
      {0, true, true, "a\r", ""},   {1, true, true, "", "a\r"},   {2, true, true, "a\r", "a\r"},
      {7, true, true, "a\r", "a\r"}, {2, false, true, "", "a\r"}, {1, true, false, "", ""},
  };
  for (const Case& c : cases) {
    MyBatchPhotomDataStruct d;
    std::memset(&d, 0, sizeof d);
    d.mOutputMode = c.mode;
    char* simpleText = nullptr;
    char* detailedText = nullptr;
    size_t simpleSize = 0, detailedSize = 0;
    // Memory streams collect the writes; both are closed before their buffers are read, and the
    // buffers freed with free.
    FILE* simple = open_memstream(&simpleText, &simpleSize);
    FILE* detailed = open_memstream(&detailedText, &detailedSize);
    d.mSimpleFile = c.simpleOpen ? simple : nullptr;
    d.mDetailedFile = c.detailedOpen ? detailed : nullptr;
    myOutputStringToPhotomFiles(&d, "a\r");
    fclose(simple);
    fclose(detailed);
    EXPECT_EQ(std::string(simpleText, simpleSize), c.simple) << c.mode;
    EXPECT_EQ(std::string(detailedText, detailedSize), c.detailed) << c.mode;
    free(simpleText);
    free(detailedText);
  }
}

}  // namespace
