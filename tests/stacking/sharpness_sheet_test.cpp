// The manual sharpest-frame sheet: the rows it offers, its commands, the
// reordering on OK, the list's drawing, keys and clicks, and its magnifier,
// driven by a scripted user on a small 16-bit movie.
#include "stacking/SharpnessSheet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "stacking/EnlargedView.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/Movie16Fixture.h"

namespace {

namespace ui = skyloom::ui;

// Filled in one allocation: a 100,000-entry list grown entry by entry costs
// quadratic copying under the thread sanitizer's realloc.
SharpnessList MakeList(const std::vector<float>& values) {
  if (values.empty()) return nullptr;
  SharpnessList list = NewHandle(Size(values.size() * sizeof(NoiseStruct)));
  auto* entries = reinterpret_cast<NoiseStruct*>(*list);
  for (size_t i = 0; i < values.size(); ++i) entries[i] = NoiseStruct{UInt32(20 * i), values[i]};
  return list;
}

std::vector<NoiseStruct> Entries(SharpnessList list) {
  std::vector<NoiseStruct> out(myCountNoiseStruct(list));
  for (UInt32 i = 0; i < out.size(); ++i) myGetNoiseStruct(list, i, &out[i]);
  return out;
}

TEST(SharpnessRows, OfferedRowsFollowTheCutOff) {
  struct Case {
    std::vector<float> values;
    double cutOff;
    UInt32 last;
  };
  const std::vector<float> v{9, 8, 7, 6, 5};
  for (const Case& c : {Case{v, 0.0, 4}, Case{v, 0.00001, 4},  // no cut-off: all
                        Case{v, 7.5, 2},                       // two above: those and one more
                        Case{v, 8.5, 1},                       // one above
                        Case{v, 7.0, 2},                       // "above" is strict
                        Case{v, 10.0, 4},                      // none above: all
                        Case{v, 1.0, 4},                       // all above: all
                        Case{{3}, 1.0, 0}}) {
    SharpnessList list = MakeList(c.values);
    EXPECT_EQ(mySharpnessLastOfferedRow(list, UInt32(c.values.size()), c.cutOff), c.last) << c.cutOff;
    DisposeHandle(list);
  }
}

// Frames of 640 x 480: flat grey 40 k + 10 for frame k, a bright 8 x 8 block
// at the top left.
UInt16 Frame(UInt32 k, UInt32 x, UInt32 y) { return UInt16((x < 8 && y < 8 ? 250 : 40 * k + 10) << 8); }

class SharpnessSheet : public StackTest {
 protected:
  Movie movie = nullptr;
  SharpnessList list = nullptr;
  ui::ScriptedUser* user = nullptr;

  void SetUp() override {
    StackTest::SetUp();
    const std::string path = MakeFolder("movies") + "/m.mov";
    WriteTest16BitMovie(path, Test16BitFormat::kGrey16, 640, 480, 5, Frame);
    Handle ref = nullptr;
    ASSERT_EQ(PtrToHand(path.c_str(), &ref, long(path.size() + 1)), noErr);
    ASSERT_EQ(NewMovieFromDataRef(&movie, 0, nullptr, ref, AliasDataHandlerSubType), noErr);
    DisposeHandle(ref);
  }
  void TearDown() override {
    if (list) DisposeHandle(list);
    if (movie) DisposeMovie(movie);
    EXPECT_EQ(SkyloomLiveGWorldCount(), 0);
    EXPECT_EQ(SkyloomCGLiveContextCount(), 0);
    StackTest::TearDown();
  }
  // Runs the sheet over the list with the user's script; its result.
  OSStatus Run(const std::function<void(ui::ScriptedUser&)>& script, double cutOff = 0.0,
               WindowRef parent = nullptr) {
    ui::ScriptedUser u;
    user = &u;
    script(u);
    u.ClickOK();
    const OSStatus err = myEditSharpnessListSheet(parent, myCountNoiseStruct(list), &list, movie, 640, 480, cutOff);
    EXPECT_TRUE(u.Errors().empty()) << (u.Errors().empty() ? "" : u.Errors()[0]);
    user = nullptr;
    return err;
  }
  static WindowRef Sheet() { return ui::FindWindow("ManSelShrpstFrame"); }
  static TMSFS* Record() { return reinterpret_cast<TMSFS*>(GetWRefCon(Sheet())); }
  static std::string Text(OSType s, SInt32 id) { return ui::ControlText(ui::FindControl(Sheet(), s, id)); }
  static bool MarkEnabled() { return IsControlEnabled(ui::FindControl(Sheet(), FOUR_CHAR_CODE("SHRP"), 0)); }
  static UInt32 Pixel(SInt32 x, SInt32 y) { return SkyloomPortPixel(GetWindowPort(Sheet()), x, y); }
  // The preview's top left as the user sees it: the grey of the frame shown.
  static UInt32 PreviewGrey() {
    Rect b;
    GetControlBounds(Record()->theImageView, &b);
    return Pixel(b.left + 20, b.top + 20) & 0xFF;
  }
  // Selects rows as the user does: a click on the row (with Shift held for a range).
  void Click(UInt32 row, bool shift = false) {
    if (shift) user->Modifiers(shiftKey);
    user->Do([row] {
      TMSFS* r = Record();
      const Point at{SInt16(14 * row + 7 - SInt16(r->mOriginY)), 30};
      EXPECT_EQ(ui::UserMouse(r->mListView, kEventMouseDown, at), noErr);
      ui::UserMouse(r->mListView, kEventMouseUp, at);
    });
    if (shift) user->Modifiers(0);
  }
  void Key(char code) { user->Key(code, 0); }
};

TEST_F(SharpnessSheet, CommandsAcceptRejectAndMarkTheSharpestRow) {
  list = MakeList({9, 8, 7, 6, 5});
  long beeps = 0;
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                EXPECT_EQ(Text(FOUR_CHAR_CODE("SETX"), 0), "5 of 5 Accepted");
                EXPECT_TRUE(MarkEnabled());
                beeps = SkyloomBeepCount();
              });
              Click(2, true);
              u.Do([&] { EXPECT_FALSE(MarkEnabled()); });
              u.Command(FOUR_CHAR_CODE("RMAL"));  // rows 0 to 2: the sharpest stays
              u.Do([&] {
                const auto e = Entries(list);
                EXPECT_EQ(e[0].mValue, 9.0f);
                EXPECT_EQ(e[1].mValue, -8.0f);
                EXPECT_EQ(e[2].mValue, -7.0f);
                EXPECT_EQ(SkyloomBeepCount(), beeps);
                EXPECT_EQ(Text(FOUR_CHAR_CODE("SETX"), 0), "3 of 5 Accepted");
              });
              Click(1);
              Click(0);
              u.Command(FOUR_CHAR_CODE("RMAL"));  // the sharpest alone: a beep, nothing else
              u.Do([&] {
                EXPECT_EQ(Entries(list)[0].mValue, 9.0f);
                EXPECT_EQ(SkyloomBeepCount(), beeps + 1);
              });
              Click(2);
              u.Command(FOUR_CHAR_CODE("SHRP"));  // a rejected row: accepted and marked
              u.Do([&] {
                EXPECT_EQ(Record()->mSharpest, 2u);
                EXPECT_EQ(Entries(list)[2].mValue, 7.0f);
                EXPECT_EQ(Text(FOUR_CHAR_CODE("SETX"), 0), "4 of 5 Accepted");
              });
              Click(0);
              u.Command(FOUR_CHAR_CODE("RMAL"));  // no longer the sharpest: rejected
              u.Do([&] { EXPECT_EQ(Text(FOUR_CHAR_CODE("SETX"), 0), "3 of 5 Accepted"); });
              u.Command(FOUR_CHAR_CODE("ADAL"));
              u.Do([&] {
                EXPECT_EQ(Entries(list)[0].mValue, 9.0f);
                EXPECT_EQ(Text(FOUR_CHAR_CODE("SETX"), 0), "4 of 5 Accepted");
              });
              u.Command(FOUR_CHAR_CODE("RMAL"));
            }),
            noErr);
  // OK: the marked frame first with its own value, then largest first, the
  // rejected ones last.
  const auto e = Entries(list);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].mFrameTime, 40u);
  EXPECT_EQ(e[0].mValue, 7.0f);
  EXPECT_EQ(e[1].mFrameTime, 60u);
  EXPECT_EQ(e[2].mFrameTime, 80u);
  EXPECT_EQ(e[3].mValue, -8.0f);
  EXPECT_EQ(e[4].mValue, -9.0f);
  EXPECT_TRUE(ui::Windows().empty());
  // The sheet took its classes and its offscreen with it: the movie has no
  // GWorld until its caller sets one again.
  EXPECT_TRUE(ViewClassIsFree("com.skyloom.sharpness.listing"));
  EXPECT_TRUE(ViewClassIsFree("com.skyloom.sharpness.enlargedView"));
  GWorldPtr g = reinterpret_cast<GWorldPtr>(1);
  GetMovieGWorld(movie, &g, nullptr);
  EXPECT_EQ(g, nullptr);
}

TEST_F(SharpnessSheet, OKWithTheMarkOnTheFirstRowOnlySorts) {
  list = MakeList({9, 8, 7});
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              Click(1);
              u.Command(FOUR_CHAR_CODE("RMAL"));
            }),
            noErr);
  const auto e = Entries(list);
  EXPECT_EQ(e[0].mFrameTime, 0u);
  EXPECT_EQ(e[1].mFrameTime, 40u);
  EXPECT_EQ(e[2].mFrameTime, 20u);
  EXPECT_EQ(e[2].mValue, -8.0f);
}

TEST_F(SharpnessSheet, TheListDrawsLabelsValuesAndColoursOfEachRow) {
  // Row 3 is 0 (rejected), row 4 tiny (accepted, drawn as rejected).
  list = MakeList({9, 8, -7, 0, 0.0000005f, 4});
  struct Row {
    std::string text;
    std::vector<double> background, ink;
  };
  std::vector<Row> rows;
  auto drawn = [&rows] {
    rows.clear();
    SkyloomCGSetRecording(true);
    HIViewSetNeedsDisplay(Record()->mListView, true);
    const auto calls = SkyloomCGRecordedCalls();
    SkyloomCGSetRecording(false);
    for (size_t i = 3; i < calls.size(); ++i)
      if (calls[i].name == "CGContextShowTextAtPoint")
        rows.push_back({calls[i].text, calls[i - 3].args, calls[i - 1].args});
  };
  const std::vector<double> blue{0.69, 0.69, 1.0, 1.0}, green{0.69, 1.0, 0.69, 1.0}, red{1.0, 0.69, 0.69, 1.0};
  const std::vector<double> darkBlue{0.414, 0.414, 0.6, 1.0}, darkGreen{0.414, 0.6, 0.414, 1.0},
      darkRed{0.6, 0.414, 0.414, 1.0};
  const std::vector<double> white{1, 1, 1, 1}, black{0, 0, 0, 1};
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              Click(1);
              Click(2, true);
              u.Do([&] {
                drawn();
                ASSERT_EQ(rows.size(), 6u);
                EXPECT_EQ(rows[0].text, "000001  9.00000");
                EXPECT_EQ(rows[2].text, "000003  7.00000");  // the absolute value
                EXPECT_EQ(rows[4].text, "000005  0.00000");
                const std::vector<std::vector<double>> want{blue, darkGreen, darkRed, red, red, green};
                for (size_t i = 0; i < rows.size(); ++i) {
                  EXPECT_EQ(rows[i].background, want[i]) << i;
                  EXPECT_EQ(rows[i].ink, i == 1 || i == 2 ? white : black) << i;
                }
                EXPECT_EQ(Text(FOUR_CHAR_CODE("SETX"), 0), "4 of 6 Accepted");  // 0 is not accepted, 0.0000005 is
                const std::string dir = std::string(SKYLOOM_BINARY_DIR) + "/test_artifacts";
                std::filesystem::create_directories(dir);
                EXPECT_EQ(SkyloomWritePortPNG(GetWindowPort(Sheet()), (dir + "/sharpness_sheet.png").c_str()),
                          noErr);
              });
              Click(0);  // the sharpest row selected: dark blue, white ink
              u.Do([&] {
                drawn();
                ASSERT_EQ(rows.size(), 6u);
                EXPECT_EQ(rows[0].background, darkBlue);
                EXPECT_EQ(rows[0].ink, white);
                EXPECT_EQ(rows[1].background, green);
                EXPECT_EQ(rows[2].background, red);
              });
            }),
            noErr);
}

TEST_F(SharpnessSheet, LabelsPadToSixDigitsUpTo99999) {
  std::vector<float> values(100000, 1.0f);
  list = MakeList(values);
  std::vector<std::string> texts;
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Key(4, 0);  // End
              u.Do([&] {
                SkyloomCGSetRecording(true);
                HIViewSetNeedsDisplay(Record()->mListView, true);
                for (const auto& c : SkyloomCGRecordedCalls())
                  if (c.name == "CGContextShowTextAtPoint") texts.push_back(c.text);
                SkyloomCGSetRecording(false);
              });
            }),
            noErr);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "099999  1.00000");
  EXPECT_EQ(texts.back(), "100000  1.00000");  // the last row drawn is the last row
}

TEST_F(SharpnessSheet, KeysScrollAndMoveTheSelectionAndClicksBelowTheListDoNothing) {
  std::vector<float> values;
  for (int i = 0; i < 60; ++i) values.push_back(float(100 - i));
  list = MakeList(values);
  // Rows 0 to 4 show frames 0 to 4; the rest of the list repeats frame 4.
  for (UInt32 i = 5; i < 60; ++i) reinterpret_cast<NoiseStruct*>(*list)[i].mFrameTime = 80;
  auto origin = [] { return Record()->mOriginY; };
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                DrawControls(Sheet());  // the sheet comes to the screen
                EXPECT_EQ(PreviewGrey(), 10u);  // frame 0
                EXPECT_EQ(ui::FocusedControl(Sheet()), Record()->mListView);
              });
              Key(4);  // End: the last rows show, and the scroll bar follows the list
              u.Do([&] {
                EXPECT_FLOAT_EQ(origin(), 60 * 14.0f - 300);
                ui::ScrollBars bars{};
                ASSERT_TRUE(ui::ScrollViewBars(HIViewGetSuperview(Record()->mListView), &bars));
                EXPECT_DOUBLE_EQ(bars.origin.y, 60 * 14.0 - 300);
                EXPECT_DOUBLE_EQ(bars.image.height, 60 * 14.0);
                EXPECT_DOUBLE_EQ(bars.view.height, 300);
              });
              Key(11);  // Page Up, then Home
              u.Do([&] { EXPECT_FLOAT_EQ(origin(), 60 * 14.0f - 300 - (300 - 14)); });
              Key(1);
              u.Do([&] {
                EXPECT_FLOAT_EQ(origin(), 0.0f);
                ui::ScrollBars bars{};
                ASSERT_TRUE(ui::ScrollViewBars(HIViewGetSuperview(Record()->mListView), &bars));
                EXPECT_DOUBLE_EQ(bars.origin.y, 0);
              });
              u.ScrollTo(FOUR_CHAR_CODE("SHLS"), 1, CGPointMake(0, 28));  // the scroll bar
              u.Do([&] { EXPECT_FLOAT_EQ(origin(), 28.0f); });
              Key(11);  // Page Up near the top ends at 0 too
              u.Do([&] { EXPECT_FLOAT_EQ(origin(), 0.0f); });
              Key(31);
              Key(31);  // down twice: row 2, frame 2 in the preview
              u.Do([&] {
                EXPECT_EQ(Record()->mAnchor, 2u);
                EXPECT_EQ(Record()->mRangeEnd, 2u);
                EXPECT_EQ(PreviewGrey(), 90u);
              });
              Key(30);
              u.Do([&] { EXPECT_EQ(PreviewGrey(), 50u); });
              // Shift extends the selection; the preview stays on the anchor.
              Click(3, true);
              u.Do([&] {
                EXPECT_EQ(Record()->mAnchor, 1u);
                EXPECT_EQ(Record()->mRangeEnd, 3u);
                EXPECT_FALSE(MarkEnabled());
                EXPECT_EQ(PreviewGrey(), 50u);
              });
              Click(4);
              u.Do([&] { EXPECT_TRUE(MarkEnabled()); });
              // FOUR_CHAR_CODE("SHKY") shows the sharpest row whatever is selected.
              u.Command(FOUR_CHAR_CODE("SHKY"));
              u.Do([&] { EXPECT_EQ(PreviewGrey(), 10u); });
              u.Command(FOUR_CHAR_CODE("SHKY"));
            }),
            noErr);
}

TEST_F(SharpnessSheet, ClickBelowTheLastRowChangesNothing) {
  list = MakeList({9, 8, 7});
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              Click(1);
              Click(10);  // rows end at 3 x 14 pixels
              u.Do([&] {
                EXPECT_EQ(Record()->mAnchor, 1u);
                EXPECT_EQ(Record()->mRangeEnd, 1u);
                EXPECT_EQ(PreviewGrey(), 50u);
              });
            }),
            noErr);
}

TEST_F(SharpnessSheet, TheMagnifierFollowsThePointerOverTheScrolledImage) {
  list = MakeList({9, 8, 7});
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                TMSFS* r = Record();
                // Before the mouse moves, a draw shows the top left: the bright block.
                EventRef draw = nullptr;
                ASSERT_EQ(CreateEvent(nullptr, kEventClassControl, kEventControlDraw, 0, 0, &draw), noErr);
                EXPECT_EQ(SendEventToEventTarget(draw, GetControlEventTarget(r->mEnlargedView)), noErr);
                ReleaseEvent(draw);
                Rect b;
                GetControlBounds(ui::FindControl(Sheet(), FOUR_CHAR_CODE("ENLV"), 0), &b);
                EXPECT_EQ(Pixel(b.left + 2 + 4, b.top + 2 + 4), 0xFFFAFAFAu);
                EXPECT_EQ(Pixel(b.right - 10, b.bottom - 10), 0xFF0A0A0Au);
              });
              // Scrolled by (30, 12): the pointer is clamped into the scroll view first.
              u.Do([&] {
                ASSERT_EQ(ui::UserScrollTo(Record()->mImageScrollView, CGPointMake(30, 12)), noErr);
              });
              u.MoveMouse(Point{0, 0});
              u.Do([&] {
                EXPECT_EQ(Record()->mViewCenterX, 30u);
                EXPECT_EQ(Record()->mViewCenterY, 12u);
              });
              u.MoveMouse(Point{700, 900});
              u.Do([&] {
                Rect f;
                GetControlBounds(Record()->mImageScrollView, &f);
                EXPECT_EQ(Record()->mViewCenterX, UInt32(f.right - f.left + 30));
                EXPECT_EQ(Record()->mViewCenterY, UInt32(f.bottom - f.top + 12));
              });
            }),
            noErr);
}

TEST_F(SharpnessSheet, AFailedRegistrationLeavesNothingBehind) {
  list = MakeList({9, 8});
  ui::InjectFailureAt("HIObjectRegisterSubclass", -50, 2);  // the list's class
  testing::internal::CaptureStderr();
  EXPECT_EQ(myEditSharpnessListSheet(nullptr, 2, &list, movie, 640, 480, 0.0), -50);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("-------HIObjectRegisterSubclass -50 err\n"),
            std::string::npos);
  EXPECT_TRUE(ui::Windows().empty());
  GWorldPtr g = reinterpret_cast<GWorldPtr>(1);
  GetMovieGWorld(movie, &g, nullptr);
  EXPECT_EQ(g, nullptr);
  // Both classes went again: they register anew.
  HIObjectClassRef cls = nullptr;
  EXPECT_EQ(HIObjectRegisterSubclass(CFSTR("com.skyloom.sharpness.enlargedView"), kHIViewClassID, 0,
                                     mySharpnessEnlargedViewCustomeControlller, kEnlargedViewEventCount, kEnlargedViewEvents,
                                     nullptr, &cls),
            noErr);
  HIObjectUnregisterClass(cls);
}

}  // namespace
