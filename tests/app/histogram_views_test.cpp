// The histogram and brightness-graph views: their event table (through the
// real view registry and directly), and the graph's painting, checked on
// the drawing calls it records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/CameraOpening.h"
#include "app/HistogramViews.h"
#include "pixel/Histogram.h"
#include "live/HistogramPlot.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "tests/support/UiFixture.h"

namespace {

// Returns pointers into `calls`, so the result is only usable while that vector lives. Recording
// order is kept, and a name that never occurs gives an empty vector.
std::vector<const SkyloomCGCall*> named(const std::vector<SkyloomCGCall>& calls, const std::string& name) {
  std::vector<const SkyloomCGCall*> out;
  for (const SkyloomCGCall& c : calls)
    if (c.name == name) out.push_back(&c);
  return out;
}

// Each test gets one camera record with two real windows: the control window, which is shown, and
// the brightness sheet. `hidden` keeps a copy of the record taken before the show.
class ViewsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    r = std::make_unique<MyCameraWindowDataStruct>();
    r->mKind = kMyCameraWindowDataKind;
    const Rect content{50, 100, 450, 400};
    ASSERT_EQ(CreateNewWindow(kDocumentWindowClass, kWindowNoAttributes, &content, &window), noErr);
    r->mControlWindow = window;
    r->mHistogramOption = 1;
    // 256 wide (276 - 20) and 100 high, one column per histogram bin.
    r->mHistogramRect = Rect{10, 20, 110, 276};
    r->mDisplayFormatItem = 1;
    // The record points into the fixture's `bins`. TearDown resets `r` before the members go, so
    // the pointer never outlives the array.
    r->mHistogramR = bins.data();
    std::fill(bins.begin(), bins.end(), 5u);
    // The histogram starts as ready. The draw test turns this flag and the option off case by
    // case.
    myStoreHistogramReady(r.get(), 1);
    // The brightness sheet: a view 302 wide, 160 high.
    ASSERT_EQ(CreateNewWindow(kDocumentWindowClass, kWindowNoAttributes, &content, &sheet), noErr);
    r->mPleezWaitWindow = sheet;
    r->mBrightnessGraphRect = Rect{20, 0, 180, 302};
    r->mBrightnessMonitorOn = 1;
    r->mBrightnessGraphMode = 1;
    hidden = *r;  // as the opening leaves it until the control window shows
    myShowControlWindow(r.get());
  }
  void TearDown() override {
    // Recording is switched off before the record is freed, whatever state the test left it in.
    SkyloomCGSetRecording(false);
    r.reset();
    UiTest::TearDown();
  }
  // Calls made while fn runs.
  template <typename F>
  std::vector<SkyloomCGCall> record(F fn) {
    // Recording is on only while `fn` runs. The calls are fetched before it is switched off again.
    SkyloomCGSetRecording(true);
    fn();
    std::vector<SkyloomCGCall> calls = SkyloomCGRecordedCalls();
    SkyloomCGSetRecording(false);
    return calls;
  }
  // Builds an event of the given class and kind with no parameters and calls the handler directly,
  // passing a null call reference. The handler's status is returned and the event is always
  // released. The status of CreateEvent is not checked.
  OSStatus send(EventHandlerProcPtr handler, EventClass cls, EventKind kind, void* user) {
    EventRef e = nullptr;
    CreateEvent(nullptr, cls, kind, 0, 0, &e);
    const OSStatus err = handler(nullptr, e, user);
    ReleaseEvent(e);
    return err;
  }
  // The vectors are copied into members so the record's pointers stay valid until the next call.
  // The sample count comes from `values`. `values` must not be empty, because min and max
  // dereference its extremes.
  void setSamples(const std::vector<float>& values, const std::vector<float>& times) {
    brightness = values;
    elapsed = times;
    r->mPleezWaitSum = brightness.data();
    r->mTrackSamples = elapsed.data();
    r->mTrackSampleCount = UInt32(values.size());
    r->mBrightnessMin = *std::min_element(values.begin(), values.end());
    r->mBrightnessMax = *std::max_element(values.begin(), values.end());
  }
  // The curve's points: the path that ends where the stroke colour turns blue.
  static std::vector<std::pair<double, double>> curve(const std::vector<SkyloomCGCall>& calls) {
    // If no blue stroke call exists, `blue` stays 0 and the curve comes back empty. With several
    // blue calls, the last one wins.
    size_t blue = 0;
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].name == "CGContextSetRGBStrokeColor" && calls[i].args == std::vector<double>{0, 0, 1, 1}) blue = i;
    size_t begin = blue;
    while (begin > 0 && calls[begin].name != "CGContextBeginPath") --begin;
    std::vector<std::pair<double, double>> pts;
    for (size_t i = begin; i < blue; ++i)
      if (calls[i].name == "CGContextMoveToPoint" || calls[i].name == "CGContextAddLineToPoint")
        pts.emplace_back(calls[i].args[0], calls[i].args[1]);
    return pts;
  }
  // The texts drawn visibly (measuring draws in the invisible mode).
  std::vector<std::string> texts(const std::vector<SkyloomCGCall>& calls) {
    std::vector<std::string> t;
    // The drawing mode carries over from call to call. Text shown after a switch to invisible mode
    // is skipped until a visible mode is set again.
    bool visible = true;
    for (const SkyloomCGCall& c : calls) {
      if (c.name == "CGContextSetTextDrawingMode") visible = c.args[0] != double(kCGTextInvisible);
      if (c.name == "CGContextShowTextAtPoint" && visible) t.push_back(c.text);
    }
    return t;
  }

  std::unique_ptr<MyCameraWindowDataStruct> r;
  MyCameraWindowDataStruct hidden{};  // the same record before its window showed
  WindowRef window = nullptr;
  WindowRef sheet = nullptr;
  std::array<UInt32, 256> bins{};
  std::vector<float> brightness, elapsed;
};

// The seven events are registered with the record as construction data. Creating an instance must
// store the new view in `mHistogramView`. Unregistering happens only after the view is disposed.
TEST_F(ViewsTest, ViewClassConstructsWithTheRecordAndSupportsEmbedding) {
  const EventTypeSpec events[] = {{kEventClassHIObject, kEventHIObjectConstruct},
                                  {kEventClassHIObject, kEventHIObjectInitialize},
                                  {kEventClassHIObject, kEventHIObjectDestruct},
                                  {kEventClassControl, kEventControlInitialize},
                                  {kEventClassControl, kEventControlDraw},
                                  {kEventClassControl, kEventControlActivate},
                                  {kEventClassControl, kEventControlDeactivate}};
  HIObjectClassRef cls = nullptr;
  ASSERT_EQ(HIObjectRegisterSubclass(CFSTR("com.skyloom.camera.histogram"), kHIViewClassID, 0,
                                     myCameraHistogramCustomControlHandler, 7, events, r.get(), &cls),
            noErr);
  HIObjectRef view = nullptr;
  ASSERT_EQ(HIObjectCreate(CFSTR("com.skyloom.camera.histogram"), nullptr, &view), noErr);
  EXPECT_EQ(r->mHistogramView, view);
  UInt32 features = 0;
  ASSERT_EQ(GetControlFeatures(view, &features), noErr);
  EXPECT_NE(features & kControlSupportsEmbedding, 0u);
  DisposeControl(view);
  EXPECT_EQ(HIObjectUnregisterClass(cls), noErr);
}

TEST_F(ViewsTest, EventTableOfBothViews) {
  // Both handlers share this table. A draw with null user data is not handled, destruct is
  // handled, and hit and command events pass through.
  for (EventHandlerProcPtr h : {myCameraHistogramCustomControlHandler, myBrighnessGraphCustomControlHandler}) {
    EXPECT_EQ(send(h, kEventClassControl, kEventControlDraw, nullptr), eventNotHandledErr);
    EXPECT_EQ(send(h, kEventClassHIObject, kEventHIObjectDestruct, r.get()), noErr);
    EXPECT_EQ(send(h, kEventClassControl, kEventControlHit, r.get()), eventNotHandledErr);
    EXPECT_EQ(send(h, kEventClassCommand, kEventCommandProcess, r.get()), eventNotHandledErr);
  }
}

TEST_F(ViewsTest, HistogramDrawPaintsDataErasesOrNothing) {
  struct Case {
    bool shown;  // the control window has been shown
    UInt32 option, valid;
    bool anything, curve;
  } cases[] = {{false, 1, 1, false, false}, {true, 1, 1, true, true}, {true, 0, 1, true, false}, {true, 1, 0, true, false}};
  for (const Case& c : cases) {
    MyCameraWindowDataStruct* x = c.shown ? r.get() : &hidden;
    x->mHistogramOption = c.option;
    myStoreHistogramReady(x, c.valid);
    for (EventKind kind : {kEventControlDraw, kEventControlActivate, kEventControlDeactivate}) {
      // Starts non-zero, so a lambda that never ran fails the noErr check.
      OSStatus err = 1;
      const auto calls = record([&] { err = send(myCameraHistogramCustomControlHandler, kEventClassControl, kind, x); });
      EXPECT_EQ(err, noErr);
      EXPECT_EQ(!calls.empty(), c.anything) << c.shown << c.option << c.valid;
      EXPECT_EQ(!named(calls, "CGContextStrokePath").empty(), c.curve) << c.shown << c.option << c.valid;
    }
  }
}

TEST_F(ViewsTest, BrightnessDrawNeedsTwoSamplesAndTheMonitor) {
  setSamples({10, 20, 30}, {0, 1, 2});
  const auto draw = [&] { send(myBrighnessGraphCustomControlHandler, kEventClassControl, kEventControlDraw, r.get()); };
  EXPECT_FALSE(named(record(draw), "CGContextShowTextAtPoint").empty());
  // Only the count drops. The arrays still hold three samples, yet one sample draws the box
  // without labels.
  r->mTrackSampleCount = 1;
  auto calls = record(draw);
  EXPECT_FALSE(calls.empty());
  EXPECT_TRUE(named(calls, "CGContextShowTextAtPoint").empty());
  r->mBrightnessMonitorOn = 0;
  EXPECT_TRUE(record(draw).empty());
}

// The expectations fit p = trunc((n - 1) / room) + 1 and columns = trunc((n - 1) / p). For
// example, 599 / 294 gives 2, so p = 3, and 599 / 3 gives 199. For two samples p = 1 and there is
// one column.
TEST(BrightnessGraphLayout, ColumnsScaleAndNarrowBox) {
  // A view 302 wide: box 296, 294 columns of room.
  const Rect frame{0, 0, 160, 302};
  MyBrightnessGraphLayout g = myBrightnessGraphLayout(frame, 200, 600, 0, 100);
  EXPECT_EQ(g.perColumn, 3u);
  EXPECT_EQ(g.columns, 199u);
  EXPECT_FLOAT_EQ(g.scale, (154.0f - 2.0f) / 100.0f);
  // A value range of 1, and a reversed range (6 down to 5.5), both leave the scale at 1.
  g = myBrightnessGraphLayout(frame, 200, 2, 5.0f, 6.0f);
  EXPECT_EQ(g.perColumn, 1u);
  EXPECT_EQ(g.columns, 1u);
  EXPECT_FLOAT_EQ(g.scale, 1.0f);
  EXPECT_FLOAT_EQ(myBrightnessGraphLayout(frame, 200, 9, 6.0f, 5.5f).scale, 1.0f);
  // The room is the width less 8, so widths up to 8 leave no room and 9 leaves one column.
  for (SInt16 right : {0, 6, 7, 8}) {
    g = myBrightnessGraphLayout(Rect{0, 0, 100, right}, 200, 600, 0, 100);
    EXPECT_TRUE(g.empty) << right;
    EXPECT_EQ(g.columns, 0u);
  }
  EXPECT_FALSE(myBrightnessGraphLayout(Rect{0, 0, 100, 9}, 200, 600, 0, 100).empty);
}

TEST(BrightnessGraphLayout, TimeLabelUnits) {
  const std::pair<double, const char*> cases[] = {
      {59, "59s"}, {60, "60s"}, {61, "1.0m"}, {3600, "60.0m"}, {7200, "2.00h"}};
  for (const auto& [tau, text] : cases) {
    char label[32];
    myBrightnessTimeLabel(tau, label, sizeof(label));
    EXPECT_STREQ(label, text) << tau;
  }
}

TEST_F(ViewsTest, ColumnsReducedByMeanMinimumMaximum) {
  // 10 samples in a box of 3 points of room: p = trunc(9 / 3) + 1 = 4, m = 2.
  r->mBrightnessGraphRect = Rect{20, 0, 180, 11};
  // Column 0 holds 1, 9, 3, 5 and column 1 holds 20, 2, 8, 6. The two 100s fall past the second
  // column and are not drawn. Mean gives 4.5 and 9, minimum gives 1 and 2, maximum gives 9 and 20.
  std::vector<float> v{1, 9, 3, 5, 20, 2, 8, 6, 100, 100};
  std::vector<float> t(10);
  for (int i = 0; i < 10; ++i) t[size_t(i)] = float(i);
  setSamples(v, t);
  r->mBrightnessMin = 0;
  r->mBrightnessMax = 1;  // q = 1: y = value + minY + 1
  const struct {
    UInt32 mode;
    float a, b;
  } cases[] = {{1, 4.5f, 9.0f}, {2, 1, 2}, {3, 9, 20}};
  Rect port{};
  GetWindowPortBounds(sheet, &port);
  // The graph's y grows upward from the port's bottom. The base sits at port height - 180 (graph
  // bottom) + 3.
  const double minY = double(port.bottom - port.top) - 180 + 3;
  for (const auto& c : cases) {
    r->mBrightnessGraphMode = c.mode;
    const auto pts = curve(record([&] { myDrawBrightnessGraphAreaBox(r.get()); }));
    ASSERT_EQ(pts.size(), 2u) << c.mode;
    EXPECT_DOUBLE_EQ(pts[0].first, 4.0);
    EXPECT_DOUBLE_EQ(pts[1].first, 5.0);
    EXPECT_NEAR(pts[0].second, c.a + minY + 1, 1e-4) << c.mode;
    EXPECT_NEAR(pts[1].second, c.b + minY + 1, 1e-4) << c.mode;
  }
}

TEST_F(ViewsTest, TwoSamplesDrawOnePointAndTimesOfSampleOne) {
  setSamples({10, 30}, {0, 2.0f});
  const auto calls = record([&] { myDrawBrightnessGraphAreaBox(r.get()); });
  EXPECT_EQ(curve(calls).size(), 1u);
  // t = 0.1 x 296 = 29.6 points; label k is k x 29.6 x 2 s.
  // The last time label, 8.9m, would run into the lowest value label's
  // right-hand copy on the bottom row, and is left out.
  const auto all = texts(calls);
  // The first twelve texts are the value labels and the last eight are the time labels.
  ASSERT_EQ(all.size(), 12u + 8u);
  const std::vector<std::string> times(all.end() - 8, all.end());
  // 1 x 59.2 s shows as 59s. 2 x 59.2 = 118.4 s shows as 2.0m. 8 x 59.2 = 473.6 s shows as 7.9m.
  EXPECT_EQ(times[0], "59s");
  EXPECT_EQ(times[1], "2.0m");
  EXPECT_EQ(times[7], "7.9m");
  // Value labels twice each; the copy right-aligned by its measured advance.
  const auto shown = named(calls, "CGContextShowTextAtPoint");
  const auto positions = named(calls, "CGContextGetTextPosition");
  ASSERT_EQ(positions.size(), 6u + 1u + 9u);  // then the bottom row's measures
  // The text position read right after the first label, less that label's x, gives its measured
  // advance.
  const double w = positions[0]->args[0] - shown[0]->args[0];
  EXPECT_GT(w, 0.0);
  // The copy's right edge is at box left 3 + 296, less a gap of 9 and the advance `w`.
  EXPECT_NEAR(shown[1]->args[0], (3 + 296) - w - 9, 1e-3);
  // The first value label is the minimum sample and the last is the maximum.
  EXPECT_EQ(all[0], "10");
  EXPECT_EQ(all[10], "30");
}

TEST_F(ViewsTest, NoSheetPaintsNothingAndTimerFollowsTheMonitor) {
  setSamples({10, 30, 20}, {0, 1, 2});
  r->mPleezWaitWindow = nullptr;
  // Without a sheet, neither drawing nor erasing records any call.
  EXPECT_TRUE(record([&] {
                myDrawBrightnessGraphAreaBox(r.get());
                myEraseBrightnessGraphAreaBox(r.get());
              }).empty());
  r->mPleezWaitWindow = sheet;
  EXPECT_FALSE(texts(record([&] { myUpdateBrighnessGraphBox(nullptr, r.get()); })).empty());
  r->mBrightnessMonitorOn = 0;
  const auto calls = record([&] { myUpdateBrighnessGraphBox(nullptr, r.get()); });
  EXPECT_TRUE(texts(calls).empty());
  // With the monitor off, no labels are drawn, but the update still strokes five paths.
  EXPECT_EQ(named(calls, "CGContextStrokePath").size(), 5u);
  // A null record is accepted and draws nothing.
  myUpdateBrighnessGraphBox(nullptr, nullptr);
}

}  // namespace

namespace {

class TemperatureNib : public UiTest {};

TEST_F(TemperatureNib, SheetDialogAndMenuOfTheRealNib) {
  LinkRealNib();
  // The sheet must carry all five controls by signature. Its DISP pop-up has a maximum of 3, as
  // many as the graph modes 1 to 3 used above.
  WindowRef sheet = MakeWindow("ORX_DCAM", "PleezWaitTwo");
  ASSERT_NE(sheet, nullptr);
  for (OSType sig : {FOUR_CHAR_CODE("BARR"), FOUR_CHAR_CODE("STTX"), FOUR_CHAR_CODE("clos"), FOUR_CHAR_CODE("GRAF"),
                     FOUR_CHAR_CODE("DISP")}) {
    const ControlID id = {sig, 0};
    ControlRef c = nullptr;
    EXPECT_EQ(GetControlByID(sheet, &id, &c), noErr) << sig;
  }
  const ControlID disp = {FOUR_CHAR_CODE("DISP"), 0};
  ControlRef popup = nullptr;
  ASSERT_EQ(GetControlByID(sheet, &disp, &popup), noErr);
  EXPECT_EQ(GetControl32BitMaximum(popup), 3);
  DisposeWindow(sheet);

  // The temperature dialog must carry its five controls, including the OK and cancel signatures.
  WindowRef dialog = MakeWindow("ORX_DCAM", "EnterTemperature");
  ASSERT_NE(dialog, nullptr);
  for (OSType sig : {FOUR_CHAR_CODE("METR"), FOUR_CHAR_CODE("MIMX"), FOUR_CHAR_CODE("VALU"), FOUR_CHAR_CODE("ok  "),
                     FOUR_CHAR_CODE("not!")}) {
    const ControlID id = {sig, 0};
    ControlRef c = nullptr;
    EXPECT_EQ(GetControlByID(dialog, &id, &c), noErr) << sig;
  }
  DisposeWindow(dialog);

  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &nib), noErr);
  MenuRef menu = nullptr;
  // The nib reference is disposed right after the menu is made, and the menu is released on its
  // own. The menu's ID, item count and second item's command must all match.
  ASSERT_EQ(CreateMenuFromNib(nib, CFSTR("CameraTemperature"), &menu), noErr);
  DisposeNibReference(nib);
  EXPECT_EQ(GetMenuID(menu), kMyTemperatureMenuID);
  EXPECT_EQ(CountMenuItems(menu), 3);
  MenuCommand command = 0;
  GetMenuItemCommandID(menu, 2, &command);
  EXPECT_EQ(command, FOUR_CHAR_CODE("MTEM"));
  ReleaseMenu(menu);
}

}  // namespace
