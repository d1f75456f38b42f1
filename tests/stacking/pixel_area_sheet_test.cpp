// The pixel-area sheet: where areas may go in each mode, the modes and their
// controls, what OK and Cancel hand back, the marked image (recorded calls and
// the saved TIFF), the magnifier, the pixel difference and the area-image
// preference. A scripted user drives the sheet over a 640 x 480 reference.
#include "stacking/PixelAreaSheet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "stacking/EnlargedView.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/TestFiles.h"
#include "utilities/PreferenceText.h"

namespace {

namespace ui = skyloom::ui;

// Key codes the scripted user sends for the arrow keys.
constexpr char kLeft = 28, kRight = 29, kUp = 30, kDown = 31;

// Flat grey 100 with a 0/255 checkerboard over [200, 264) x [200, 264) and a
// bright 8 x 8 block at the top left.
std::vector<UInt8> MakeFrame(UInt32 width, UInt32 height) {
  // Rows are exactly width bytes, matching the row bytes that Run passes.
  std::vector<UInt8> f(size_t(width) * height, 100);
  for (UInt32 y = 0; y < height; ++y)
    for (UInt32 x = 0; x < width; ++x) {
      // (x + y) % 2 alternates 0 and 255 in both directions, so any even-sized box on the board
      // averages 127.5.
      if (x >= 200 && x < 264 && y >= 200 && y < 264) f[size_t(y) * width + x] = (x + y) % 2 ? 255 : 0;
      // Written last, so the 250 block wins over the grey background.
      if (x < 8 && y < 8) f[size_t(y) * width + x] = 250;
    }
  return f;
}

class PixelAreaSheet : public StackTest {
 protected:
  // Tests that change the size must call MakeFrame again before Run.
  UInt32 width = 640, height = 480;
  std::vector<UInt8> frame;
  // Holds at least 500 entries, as the reads of list[499] show.
  PixelAreaList list{};
  // Passed in as the sheet's save choice; OK writes the user's choice back.
  UInt8 save = 0;
  // Set only while Run is running.
  ui::ScriptedUser* user = nullptr;

  void SetUp() override {
    StackTest::SetUp();
    frame = MakeFrame(width, height);
    // {7, 7} marks entries the sheet has not written, so tests can check that cancel or refusal
    // leaves them alone.
    for (auto& e : list) e = PixelAreaEntry{7, 7};  // what the caller had
  }
  void TearDown() override {
    // Every Core Graphics context the sheet made must be released by the end of the test.
    EXPECT_EQ(SkyloomCGLiveContextCount(), 0);
    StackTest::TearDown();
  }
  // Runs the sheet (area size 32) with the user's script; its result.
  OSStatus Run(const std::function<void(ui::ScriptedUser&)>& script, WindowRef parent = nullptr) {
    // The script only queues steps; they run while myGetPixelAreaSheet has the sheet up, which is
    // why Do blocks can reach Record().
    ui::ScriptedUser u;
    user = &u;
    script(u);
    // Area size 32, with row bytes equal to the width.
    const OSStatus err = myGetPixelAreaSheet(parent, &save, 32, width, height, width, frame.data(), list);
    // Any error the scripted user reports fails the test and shows its first entry.
    EXPECT_TRUE(u.Errors().empty()) << (u.Errors().empty() ? "" : u.Errors()[0]);
    user = nullptr;
    return err;
  }
  static WindowRef Sheet() { return ui::FindWindow("SelectPixelArea"); }
  // The sheet's TPSA record is kept in the window's refcon.
  static TPSA* Record() { return reinterpret_cast<TPSA*>(GetWRefCon(Sheet())); }
  // Packs four characters high byte first; codes such as "ok  " carry trailing spaces to make
  // four.
  static OSType Code(const char* sig) {
    return OSType(UInt8(sig[0])) << 24 | OSType(UInt8(sig[1])) << 16 | OSType(UInt8(sig[2])) << 8 | UInt8(sig[3]);
  }
  static ControlRef Control(const char* sig) { return ui::FindControl(Sheet(), Code(sig), 0); }
  static bool Enabled(const char* sig) { return IsControlEnabled(Control(sig)); }
  static SInt32 Value(const char* sig) { return GetControl32BitValue(Control(sig)); }
  // A click on the image at image point (x, y) (the view is not scrolled).
  static void Press(SInt16 x, SInt16 y) {
    // Point is {v, h}, so y comes first.
    const Point at{y, x};
    EXPECT_EQ(ui::UserMouse(Record()->theImageView, kEventMouseDown, at), noErr);
    ui::UserMouse(Record()->theImageView, kEventMouseUp, at);
  }
  static void Command(const char* sig) { EXPECT_EQ(ui::UserSendCommand(Sheet(), Code(sig)), noErr); }
  static std::vector<std::pair<float, float>> Areas() {
    std::vector<std::pair<float, float>> out;
    // Only the first mAreaCount slots are read.
    for (UInt32 k = 0; k < Record()->mAreaCount; ++k) out.push_back({Record()->mAreaX[k], Record()->mAreaY[k]});
    return out;
  }
};

TEST_F(PixelAreaSheet, EachModeAcceptsClicksOnlyInsideItsMargins) {
  struct Case {
    const char* mode;
    SInt16 x, y;
    bool accepted;
  };
  // Area size 32: adding needs more than 48 px from every edge, picking more than 32.
  const Case cases[] = {
      {"ADDS", 48, 240, false}, {"ADDS", 49, 240, true},  {"ADDS", 591, 240, true}, {"ADDS", 592, 240, false},
      {"ADDS", 320, 48, false}, {"ADDS", 320, 49, true},  {"ADDS", 320, 431, true}, {"ADDS", 320, 432, false},
      {"MOVE", 32, 240, false}, {"MOVE", 33, 240, true},  {"MOVE", 608, 240, false}, {"MOVE", 607, 240, true},
      {"MOVE", 320, 32, false}, {"MOVE", 320, 448, false}, {"MOVE", 320, 447, true},
      {"DELS", 32, 240, false}, {"DELS", 33, 240, true},
  };
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                for (const Case& c : cases) {
                  // The mode is set again before each click, so every case runs in its own mode.
                  Command(c.mode);
                  const long beeps = SkyloomBeepCount();
                  const UInt32 count = Record()->mAreaCount;
                  Press(c.x, c.y);
                  // A refused click beeps once; an accepted one does not beep.
                  EXPECT_EQ(SkyloomBeepCount() - beeps, c.accepted ? 0 : 1) << c.mode << " " << c.x << "," << c.y;
                  if (std::string(c.mode) == "ADDS") {
                    EXPECT_EQ(Record()->mAreaCount - count, c.accepted ? 1u : 0u);
                  }
                  // An accepted MOVE click lands on an area: 33 and 607 are 16 px, half the area
                  // size, from the areas at 49 and 591.
                  if (std::string(c.mode) == "MOVE" && c.accepted) {
                    EXPECT_NE(Record()->mHighlighted, -1);
                  }
                }
                // The delete took the area picked at x 33: the one at 49.
                EXPECT_EQ(Areas(), (std::vector<std::pair<float, float>>{{591, 240}, {320, 49}, {320, 431}}));
              });
              u.ClickOK();
            }),
            noErr);
  // OK writes the three areas in order and zeroes every later entry, so the 7s are gone.
  EXPECT_EQ(list[0].x, 591u);
  EXPECT_EQ(list[2].y, 431u);
  EXPECT_EQ(list[3].x, 0u);
  EXPECT_EQ(list[499].y, 0u);
}

TEST_F(PixelAreaSheet, ArrowKeysNudgeTheHighlightedAreaWithinTheAddMargins) {
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                // (49, 431) is the lowest left position the add margins accept.
                Press(49, 431);
                Command("MOVE");
                Press(49, 431);  // highlighted
                EXPECT_EQ(Record()->mHighlighted, 0);
              });
              // Static because the queued Do steps run after the script lambda has returned, when
              // a local would no longer exist.
              static long before;
              u.Do([&] { before = SkyloomBeepCount(); });
              // Left and down (down grows y) would leave the add margins, so each beeps and
              // nothing moves.
              u.Key(kLeft, 0).Key(kDown, 0);  // both at the limit: beeps, no move
              u.Do([&] {
                EXPECT_EQ(SkyloomBeepCount() - before, 2);
                EXPECT_EQ(Areas()[0], std::make_pair(49.0f, 431.0f));
              });
              // Right takes x from 49 to 50, and the two up presses take y from 431 to 429 without
              // a beep.
              u.Key(kRight, 0).Key(kUp, 0).Key(kUp, 0, true);
              u.Do([&] {
                EXPECT_EQ(SkyloomBeepCount() - before, 2);
                EXPECT_EQ(Areas()[0], std::make_pair(50.0f, 429.0f));
                // The value follows the area: still flat grey.
                EXPECT_EQ(Record()->mAreaValue[0], 0.0f);
              });
              u.ClickOK();
            }),
            noErr);
  EXPECT_EQ(list[0].x, 50u);
  EXPECT_EQ(list[0].y, 429u);
}

TEST_F(PixelAreaSheet, AFrameOfThreeAreaSizesTakesNoAreaAndCanOnlyBeCancelled) {
  // 96 = 3 x 32: adding needs x above 48 and below 96 - 48 = 48, which no x meets.
  width = 96;
  frame = MakeFrame(width, height);
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                const long beeps = SkyloomBeepCount();
                // All five clicks are refused, the middle ones included.
                for (SInt16 x : {1, 47, 48, 49, 95}) Press(x, 240);
                EXPECT_EQ(SkyloomBeepCount() - beeps, 5);
                EXPECT_EQ(Record()->mAreaCount, 0u);
                EXPECT_FALSE(Enabled("ok  "));
              });
              u.ClickCancel();
            }),
            userCanceledErr);
  EXPECT_EQ(list[0].x, 7u);  // untouched
}

// A null list, or a frame the sheet can't show or measure, is refused
// before anything is built, and the caller's list stays as it was.
TEST_F(PixelAreaSheet, ANullListOrAnUnusableFrameIsRefusedBeforeAnythingIsBuilt) {
  struct Case {
    const char* what;
    const UInt8* reference;
    UInt32 width, height, rowBytes;
    PixelAreaEntry* list;
  };
  const UInt8* f = frame.data();
  // Seven cases, each with one bad argument; 32768 in either dimension counts as too large.
  for (const Case& c : {Case{"null list", f, 640, 480, 640, nullptr}, Case{"null frame", nullptr, 640, 480, 640, list},
                        Case{"row bytes under the width", f, 640, 480, 639, list},
                        Case{"no width", f, 0, 480, 640, list}, Case{"no height", f, 640, 0, 640, list},
                        Case{"too wide", f, 32768, 1, 32768, list}, Case{"too high", f, 1, 32768, 1, list}}) {
    EXPECT_EQ(myGetPixelAreaSheet(nullptr, &save, 32, c.width, c.height, c.rowBytes, c.reference, c.list), paramErr)
        << c.what;
    // No window is made before the refusal.
    EXPECT_TRUE(ui::Windows().empty()) << c.what;
    EXPECT_EQ(list[0].x, 7u) << c.what;
  }
}

TEST_F(PixelAreaSheet, TheFiveHundredthAreaEndsAddingAndDisablesAdd) {
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                TPSA* r = Record();
                // 499 areas are written straight into the record on a 25-column grid, 20 px by 18
                // px apart from (60, 60), reaching at most (540, 402), all inside the margins.
                for (UInt32 k = 0; k < 499; ++k) {
                  r->mAreaX[k] = float(60 + (k % 25) * 20);
                  r->mAreaY[k] = float(60 + (k / 25) * 18);
                  r->mAreaValue[k] = 0.0f;
                }
                r->mAreaCount = 499;
                // The click adds the 500th area, after which Add is disabled while Move stays
                // enabled.
                Press(560, 420);
                EXPECT_EQ(r->mAreaCount, 500u);
                EXPECT_FALSE(Enabled("ADDS"));
                EXPECT_TRUE(Enabled("MOVE"));
                // A click past 500 adds nothing, leaves every mode, and gives back the arrow
                // cursor.
                Press(100, 100);  // one more: adding ends
                EXPECT_EQ(r->mAreaCount, 500u);
                EXPECT_EQ(r->mMode, kPixelAreaModeNone);
                EXPECT_EQ(ui::CurrentCursor(), kThemeArrowCursor);
              });
              u.ClickOK();
            }),
            noErr);
  // myCountPixelAreas finds all 500 entries in the list, the clicked one last.
  EXPECT_EQ(myCountPixelAreas(list), 500u);
  EXPECT_EQ(list[499].x, 560u);
}

TEST_F(PixelAreaSheet, ModesControlsAndCursorsFollowTheAreas) {
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                EXPECT_EQ(ui::CurrentCursor(), kThemeCrossCursor);
                EXPECT_TRUE(Enabled("ADDS"));
                EXPECT_EQ(Value("ADDS"), 1);
                // With no area yet, only Add is on; Move, Delete, Clear and OK stay disabled.
                for (const char* c : {"MOVE", "DELS", "CLEA", "ok  "}) EXPECT_FALSE(Enabled(c)) << c;
                // Two overlapping boxes and a third apart.
                Press(100, 100);
                Press(110, 100);
                Press(300, 300);
                for (const char* c : {"MOVE", "DELS", "CLEA", "ok  "}) EXPECT_TRUE(Enabled(c)) << c;
                Command("MOVE");
                EXPECT_EQ(ui::CurrentCursor(), kThemeOpenHandCursor);
                EXPECT_EQ(Value("MOVE"), 1);
                EXPECT_EQ(Value("ADDS"), 0);
                Press(105, 100);  // both boxes: the earlier one
                EXPECT_EQ(Record()->mHighlighted, 0);
                // Entering Delete drops the highlight, so mHighlighted goes back to -1.
                Command("DELS");
                EXPECT_EQ(ui::CurrentCursor(), kThemePointingHandCursor);
                EXPECT_EQ(Record()->mHighlighted, -1);
                Press(105, 100);  // again the earlier one; the rest shift down
                EXPECT_EQ(Areas(), (std::vector<std::pair<float, float>>{{110, 100}, {300, 300}}));
                // The freed last slot is reset to -1 in both position and value.
                EXPECT_EQ(Record()->mAreaX[2], -1.0f);
                EXPECT_EQ(Record()->mAreaValue[2], -1.0f);
                Press(320, 320);  // no box there: nothing happens
                EXPECT_EQ(Record()->mAreaCount, 2u);
                Press(110, 100);
                // Deleting the last area returns to Add mode with its cursor and disables OK and
                // Delete.
                Press(300, 300);  // the last one: back to adding
                EXPECT_EQ(Record()->mAreaCount, 0u);
                EXPECT_EQ(Record()->mAreaX[0], -1.0f);
                EXPECT_EQ(Record()->mMode, kPixelAreaModeAdd);
                EXPECT_EQ(ui::CurrentCursor(), kThemeCrossCursor);
                EXPECT_FALSE(Enabled("ok  "));
                EXPECT_FALSE(Enabled("DELS"));
                EXPECT_EQ(Value("ADDS"), 1);
                Press(200, 150);
                EXPECT_TRUE(Enabled("ok  "));
                // Clear removes every area at once and then disables itself and OK.
                Command("CLEA");
                EXPECT_EQ(Record()->mAreaCount, 0u);
                EXPECT_FALSE(Enabled("ok  "));
                EXPECT_FALSE(Enabled("CLEA"));
              });
              u.ClickCancel();
            }),
            userCanceledErr);
  // The arrow cursor is back after the sheet closes.
  EXPECT_EQ(ui::CurrentCursor(), kThemeArrowCursor);
  EXPECT_EQ(list[0].x, 7u);
}

// The cursor at each change of the cursor and each redraw of the image.
struct CursorWatch : ui::Observer {
  ControlRef image = nullptr;
  std::vector<ThemeCursor> set, whileDrawn;
  void Changed(const ui::ChangeNote& n) override {
    if (n.change == ui::Change::CursorChanged) set.push_back(ui::CurrentCursor());
    if (n.change == ui::Change::ControlChanged && n.control != nullptr && n.control == image)
      whileDrawn.push_back(ui::CurrentCursor());
  }
};

// The drag follows the scroll view wherever it sits in the window: at the
// nib's (20, 20) and moved to (60, 40), where a fixed (20, 20) offset would
// put the area 40 px left and 20 px above where it was dragged.
TEST_F(PixelAreaSheet, DraggingTheHighlightedAreaMovesItWhileItStaysInside) {
  for (const CGPoint at : {CGPointMake(20, 20), CGPointMake(60, 40)}) {
    SCOPED_TRACE(testing::Message() << "scroll view at " << at.x << "," << at.y);
    CursorWatch watch;
    ui::AddObserver(&watch);
    EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
                u.Do([&] {
                  HIRect f;
                  ASSERT_EQ(HIViewGetFrame(Record()->mScrollView, &f), noErr);
                  // Only the frame's origin moves; the image view's bounds must follow it, as
                  // checked next.
                  f.origin = at;
                  ASSERT_EQ(HIViewSetFrame(Record()->mScrollView, &f), noErr);
                  Rect b;
                  GetControlBounds(Record()->theImageView, &b);
                  EXPECT_EQ(b.left, SInt16(at.x));
                  EXPECT_EQ(b.top, SInt16(at.y));
                  Press(100, 100);
                  Command("MOVE");
                  // (104, 98) lies inside the box of the area at (100, 100), so it is picked and
                  // highlighted.
                  Press(104, 98);  // picks it
                  watch.image = Record()->theImageView;
                  watch.set.clear();
                  watch.whileDrawn.clear();
                });
                // Grabbed 4 px right of and 2 px above the centre, moved by (30, 20).
                u.Drag(kPixelAreaImageSignature, kPixelAreaImageID, Point{98, 104}, Point{118, 134});
                u.Do([&] {
                  EXPECT_EQ(Areas()[0], std::make_pair(130.0f, 120.0f));
                  // The closed hand while the area moves, the open hand once it is let go.
                  EXPECT_EQ(watch.set, (std::vector<ThemeCursor>{kThemeClosedHandCursor, kThemeOpenHandCursor}));
                  EXPECT_FALSE(watch.whileDrawn.empty());
                  for (ThemeCursor c : watch.whileDrawn) EXPECT_EQ(c, kThemeClosedHandCursor);
                  EXPECT_EQ(ui::CurrentCursor(), kThemeOpenHandCursor);
                  watch.image = nullptr;
                });
                // Towards the edge: the steps past the margin beep and leave it at the last place inside.
                static long before;
                u.Do([&] { before = SkyloomBeepCount(); });
                // h steps 130 to 90, then 40 and 20; the first step is accepted, and the others
                // are within 48 px of the left edge, so they beep.
                u.DragPath(kPixelAreaImageSignature, kPixelAreaImageID, Point{120, 130},
                           {Point{120, 90}, Point{120, 40}, Point{120, 20}});
                u.Do([&] {
                  EXPECT_EQ(Areas()[0], std::make_pair(90.0f, 120.0f));
                  EXPECT_EQ(SkyloomBeepCount() - before, 2);
                });
                u.ClickOK();
              }),
              noErr);
    ui::RemoveObserver(&watch);
    // Holds at both scroll view positions.
    EXPECT_EQ(list[0].x, 90u);
  }
}

// Positions are handed back truncated, not rounded.
TEST_F(PixelAreaSheet, OKTruncatesFractionalPositions) {
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                Press(100, 100);
                Press(300, 200);
                // Fractional positions are written straight into the record, since clicks give
                // only whole pixels.
                Record()->mAreaX[0] = 100.7f;
                Record()->mAreaY[0] = 100.99f;
                Record()->mAreaX[1] = 300.5f;
                Record()->mAreaY[1] = 200.2f;
              });
              u.ClickOK();
            }),
            noErr);
  EXPECT_EQ(list[0].x, 100u);
  EXPECT_EQ(list[0].y, 100u);
  EXPECT_EQ(list[1].x, 300u);
  EXPECT_EQ(list[1].y, 200u);
  // Only two areas were placed, so entry 2 is zeroed.
  EXPECT_EQ(list[2].x, 0u);
}

TEST_F(PixelAreaSheet, OKWritesTheAreasEvenWhenTheSaveDialogIsCancelled) {
  // 1 turns on the SVLO checkbox when the sheet opens, and OK then brings up the save dialog.
  save = 1;
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                EXPECT_EQ(Value("SVLO"), 1);
                Press(200, 150);
                Press(400, 300);
              });
              u.ClickOK();
              // The save dialog is cancelled; the areas are still written and no alert is raised.
              skyloom::nav::Cancel(u);
            }),
            noErr);
  EXPECT_EQ(list[0].x, 200u);
  EXPECT_EQ(list[1].y, 300u);
  EXPECT_EQ(list[2].x, 0u);
  EXPECT_EQ(save, 1);
  EXPECT_TRUE(ui::Alerts().empty());
  // The user's choice goes back only on OK.
  save = 0;
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              // The user turns the checkbox on, but Cancel hands back nothing, so save stays 0.
              u.Click(FOUR_CHAR_CODE("SVLO"), 0);
              u.ClickCancel();
            }),
            userCanceledErr);
  EXPECT_EQ(save, 0);
}

TEST_F(PixelAreaSheet, TheMarkedImageDrawsTheBandBoxesAndLabels) {
  struct Drawn {
    std::vector<std::vector<double>> band, boxes, textAt;
    std::vector<std::string> labels;
    std::vector<std::vector<double>> ink;  // the stroke colour of each box
  };
  auto render = [] {
    // Recording is on only while the marked image is built, so the calls belong to this image
    // alone.
    SkyloomCGSetRecording(true);
    CGImageRef image = nullptr;
    EXPECT_EQ(myPixelAreaTransferImage(Record(), &image), noErr);
    CGImageRelease(image);
    const auto calls = SkyloomCGRecordedCalls();
    SkyloomCGSetRecording(false);
    Drawn d;
    std::vector<double> fill, stroke;
    for (const auto& c : calls) {
      if (c.name == "CGContextSetRGBFillColor") fill = c.args;
      if (c.name == "CGContextSetRGBStrokeColor") stroke = c.args;
      // fill holds the fill colour set most recently; only rectangles filled with the translucent
      // red count as the band.
      if (c.name == "CGContextFillRect" && fill == std::vector<double>{1, 0, 0, 0.25}) d.band.push_back(c.args);
      if (c.name == "CGContextStrokeRect") {
        d.boxes.push_back(c.args);
        d.ink.push_back(stroke);
      }
      if (c.name == "CGContextShowTextAtPoint") {
        d.labels.push_back(c.text);
        d.textAt.push_back(c.args);
      }
    }
    return d;
  };
  const std::vector<double> red{1.0, 0.1, 0.1, 1.0}, blue{0.1, 0.1, 1.0, 1.0};
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                Press(100, 100);
                Press(232, 232);  // on the checkerboard: 127.5
                Drawn d = render();
                EXPECT_EQ(d.band, (std::vector<std::vector<double>>{
                                      {0, 0, 640, 32}, {0, 448, 640, 32}, {0, 32, 32, 416}, {608, 32, 32, 416}}));
                // Boxes are in flipped coordinates: the area at (100, 100) gives x 100 - 16 = 84
                // and y 480 - 100 - 16 = 364; the one at (232, 232) gives (216, 232).
                EXPECT_EQ(d.boxes, (std::vector<std::vector<double>>{{84, 364, 32, 32}, {216, 232, 32, 32}}));
                // Each label starts 36 px right of its box's left edge and 10 px above its bottom
                // in these coordinates, e.g. (84 + 36, 364 + 10) = (120, 374).
                EXPECT_EQ(d.textAt, (std::vector<std::vector<double>>{{120, 374}, {252, 242}}));
                EXPECT_EQ(d.labels, (std::vector<std::string>{"1", "2"}));
                EXPECT_EQ(d.ink, (std::vector<std::vector<double>>{red, red}));
                // SHVA toggles the values in the labels; the second press turns them off again.
                Command("SHVA");
                EXPECT_EQ(render().labels, (std::vector<std::string>{"1, 0.0", "2, 127.5"}));
                Command("SHVA");
                Command("MOVE");
                Press(232, 232);
                d = render();
                // The highlighted area is drawn in blue and shows its value even with SHVA off.
                EXPECT_EQ(d.labels, (std::vector<std::string>{"1", "2, 127.5"}));
                EXPECT_EQ(d.ink, (std::vector<std::vector<double>>{red, blue}));
              });
              u.ClickOK();
            }),
            noErr);
}

TEST_F(PixelAreaSheet, TheSavedImageShowsTheMarksWithoutTheHighlight) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  ASSERT_TRUE(skyloom::test::PythonModuleInstalled("tifffile"));
  const std::string folder = MakeFolder("out");
  save = 1;
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                Press(100, 100);
                Press(300, 200);
                Command("MOVE");
                // The second area is still highlighted at OK, yet the saved image must not show
                // blue.
                Press(300, 200);  // highlighted while OK is pressed
              });
              u.ClickOK();
              skyloom::nav::SaveInto(u, folder);
            }),
            noErr);
  // The saved file's name is fixed, inside the folder chosen in the dialog.
  const std::string file = folder + "/Image Selection Area.tiff";
  const std::string info = skyloom::test::Run("tiffinfo '" + file + "'");
  EXPECT_NE(info.find("Image Width: 640 Image Length: 480"), std::string::npos) << info;
  EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
  // Reddish band, grey inside, red box edges, and no blue anywhere.
  const std::string script =
      "import sys, tifffile\n"
      "a = tifffile.imread(sys.argv[1]).astype(int)\n"
      "r, g, b = a[..., 0], a[..., 1], a[..., 2]\n"
      "print(int(r[5, 320] > g[5, 320] + 20), int(r[240, 320] == g[240, 320] == 100),\n"
      "      int(r[200, 284] > g[200, 284] + 50), int(r[184, 300] > g[184, 300] + 50),\n"
      "      int(((b > r + 30) & (b > g + 30)).sum()))\n";
  EXPECT_EQ(skyloom::test::Run("/usr/bin/python3 -c '" + script + "' '" + file + "'"), "1 1 1 1 0\n");
}

TEST_F(PixelAreaSheet, TheMagnifierShowsTheGreyImageAroundThePointer) {
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              u.Do([&] {
                TPSA* r = Record();
                ASSERT_NE(r->mEnlargedView, nullptr);
                // The view class stays registered while the sheet is up.
                EXPECT_FALSE(ViewClassIsFree("com.skyloom.selectTAV.enlargedView"));  // the sheet's, while it is up
                // Before the mouse moves, a draw shows the top left: the bright block.
                EventRef draw = nullptr;
                ASSERT_EQ(CreateEvent(nullptr, kEventClassControl, kEventControlDraw, 0, 0, &draw), noErr);
                EXPECT_EQ(SendEventToEventTarget(draw, GetControlEventTarget(r->mEnlargedView)), noErr);
                Rect b;
                GetControlBounds(Control("ENLV"), &b);
                const auto pixel = [](SInt32 x, SInt32 y) { return SkyloomPortPixel(GetWindowPort(Sheet()), x, y); };
                // The top-left block of 250 shows as opaque grey 0xFA, and the rest of the view as
                // grey 100 (0x64).
                EXPECT_EQ(pixel(b.left + 2 + 4, b.top + 2 + 4), 0xFFFAFAFAu);
                EXPECT_EQ(pixel(b.right - 10, b.bottom - 10), 0xFF646464u);
                // With the show flag off a draw paints nothing and is still handled.
                r->mShowEnlarged = 0;
                r->mViewCenterX = 232;
                EXPECT_EQ(SendEventToEventTarget(draw, GetControlEventTarget(r->mEnlargedView)), noErr);
                // The pixel still shows the block although the centre moved to 232, so nothing was
                // painted.
                EXPECT_EQ(pixel(b.left + 2 + 4, b.top + 2 + 4), 0xFFFAFAFAu);
                r->mShowEnlarged = 1;
                ReleaseEvent(draw);
              });
              // The pointer is clamped into the scroll view, whose frame starts at (20, 20).
              u.MoveMouse(Point{5, 5});
              u.Do([&] {
                EXPECT_EQ(Record()->mViewCenterX, 0u);
                EXPECT_EQ(Record()->mViewCenterY, 0u);
              });
              // {v 120, h 70} minus the frame origin gives x 50, y 100.
              u.MoveMouse(Point{120, 70});
              u.Do([&] {
                EXPECT_EQ(Record()->mViewCenterX, 50u);
                EXPECT_EQ(Record()->mViewCenterY, 100u);
              });
              // Clamping stops at the full width and height, 640 and 480, not one less.
              u.MoveMouse(Point{590, 990});
              u.Do([&] {
                EXPECT_EQ(Record()->mViewCenterX, 640u);
                EXPECT_EQ(Record()->mViewCenterY, 480u);
              });
              u.ClickCancel();
            }),
            userCanceledErr);
  // The class went with the sheet: it registers anew.
  EXPECT_TRUE(ViewClassIsFree("com.skyloom.selectTAV.enlargedView"));
}

TEST_F(PixelAreaSheet, ClicksDragsAndTheMagnifierAddTheScrollOrigin) {
  width = 1000;
  height = 700;
  frame = MakeFrame(width, height);
  EXPECT_EQ(Run([&](ui::ScriptedUser& u) {
              // The view scrolls to (100, 50), and that offset must be added to every point below.
              u.Do([&] { ASSERT_EQ(ui::UserScrollTo(Record()->mScrollView, CGPointMake(100, 50)), noErr); });
              // {v 40, h 30} plus (100, 50) gives the area at (130, 90).
              u.ClickAt(kPixelAreaImageSignature, kPixelAreaImageID, Point{40, 30});
              u.Do([&] {
                EXPECT_EQ(Areas(), (std::vector<std::pair<float, float>>{{130, 90}}));
                Command("MOVE");
              });
              u.ClickAt(kPixelAreaImageSignature, kPixelAreaImageID, Point{40, 30});
              // The same 30 px in each direction moves the area to (160, 120).
              u.Drag(kPixelAreaImageSignature, kPixelAreaImageID, Point{40, 30}, Point{70, 60});
              u.Do([&] { EXPECT_EQ(Areas(), (std::vector<std::pair<float, float>>{{160, 120}})); });
              static Rect f;
              u.Do([&] { GetControlBounds(Record()->mScrollView, &f); });
              u.Do([&] {
                // 9 and 7 px inside the scroll view plus the scroll origin give (109, 57).
                ui::UserMouseInWindow(Sheet(), kEventMouseMoved, Point{SInt16(f.top + 7), SInt16(f.left + 9)});
                EXPECT_EQ(Record()->mViewCenterX, 109u);
                EXPECT_EQ(Record()->mViewCenterY, 57u);
                // The window's corner lies outside the scroll view and clamps to its visible
                // origin, (100, 50).
                ui::UserMouseInWindow(Sheet(), kEventMouseMoved, Point{0, 0});
                EXPECT_EQ(Record()->mViewCenterX, 100u);
                EXPECT_EQ(Record()->mViewCenterY, 50u);
                // Without its source the magnifier keeps showing what it showed.
                Rect b;
                GetControlBounds(Control("ENLV"), &b);
                const auto pixel = [&] { return SkyloomPortPixel(GetWindowPort(Sheet()), b.left + 40, b.top + 40); };
                const UInt32 before = pixel();
                TPSA* r = Record();
                UInt8* grey = r->mGreyImage;
                r->mGreyImage = nullptr;
                // With no grey image the blit paints nothing, but it still records the new centre.
                mySelectTAVBlitEnlargedViewIntoImageWell3X(r, 232, 232);
                r->mGreyImage = grey;
                EXPECT_EQ(pixel(), before);
                EXPECT_EQ(r->mViewCenterX, 232u);
              });
              u.ClickOK();
            }),
            noErr);
  EXPECT_EQ(list[0].x, 160u);
  EXPECT_EQ(list[0].y, 120u);
}

TEST(PixelDifference, IsTheMeanAbsoluteDeviationOfTheBox) {
  std::vector<UInt8> flat(100 * 100, 77), board(100 * 100);
  for (UInt32 y = 0; y < 100; ++y)
    for (UInt32 x = 0; x < 100; ++x) board[y * 100 + x] = (x + y) % 2 ? 255 : 0;
  // A flat box has zero deviation.
  EXPECT_EQ(myCalcPixelDifference(flat.data(), 100, 50, 50, 32), 0.0);
  // Every box on the board holds equal counts of 0 and 255, so each pixel deviates 127.5 from the
  // mean.
  EXPECT_EQ(myCalcPixelDifference(board.data(), 100, 50, 50, 32), 127.5);
  // The mean is truncated: 0 and 255 in a 2 x 2 box give mean 127.
  EXPECT_EQ(myCalcPixelDifference(board.data(), 100, 1, 1, 2), 127.5);
  // Size 0 gives 0.
  EXPECT_EQ(myCalcPixelDifference(board.data(), 100, 50, 50, 0), 0.0);
  EXPECT_EQ(myCalcPixelDifference(board.data(), 100, 10, 10, 32), 0.0);  // would start before the frame
}

class AreaImagePreference : public StackTest {
 protected:
  static std::string Stored(const char* key) {
    // Reads from the app's preference domain; keys are released with the domain below.
    CFStringRef d = S("com.brindlemoor.SKYLOOM_App.wantsAreaImagePref"), k = S(key);
    CFPropertyListRef v = CFPreferencesCopyAppValue(k, d);
    std::string out = "<none>";
    if (v != nullptr) {
      char text[64];
      if (CFStringGetCString(static_cast<CFStringRef>(v), text, sizeof text, kCFStringEncodingUTF8)) out = text;
      CFRelease(v);
    }
    CFRelease(k);
    CFRelease(d);
    return out;
  }
};

TEST_F(AreaImagePreference, ReadsNothingWithoutAVersionAndRoundTrips) {
  UInt8 wants = 0;
  // The second argument 1 reads and 0 writes; with no version stored yet, the read reports
  // kPrefTextMissing and leaves wants alone.
  EXPECT_EQ(myReadWritebUserWantsAreaImagePrefs(&wants, 1), kPrefTextMissing);
  EXPECT_EQ(wants, 0);
  wants = 1;
  EXPECT_EQ(myReadWritebUserWantsAreaImagePrefs(&wants, 0), noErr);
  // The write stores the version and the flag as decimal text with six places.
  EXPECT_EQ(Stored("VERS"), "67108864.000000");
  EXPECT_EQ(Stored("UWAIM"), "1.000000");
  wants = 0;
  EXPECT_EQ(myReadWritebUserWantsAreaImagePrefs(&wants, 1), noErr);
  EXPECT_EQ(wants, 1);
  wants = 0;
  EXPECT_EQ(myReadWritebUserWantsAreaImagePrefs(&wants, 0), noErr);
  wants = 1;
  // A flag written as 0 reads back as 0, so the 1 set beforehand is overwritten.
  EXPECT_EQ(myReadWritebUserWantsAreaImagePrefs(&wants, 1), noErr);
  EXPECT_EQ(wants, 0);
  EXPECT_TRUE(ui::Alerts().empty());
}

}  // namespace
