// What a custom view hears from the base view class: hit testing and
// tracking of a press, the keyboard focus, modifier changes, part regions,
// the user's scrolling of the scroll view around it, and the scroll view
// reading the view's info again when it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

namespace {

using namespace skyloom::ui;

// A view whose top 20 pixels are part 5; it logs what it hears.
struct Heard {
  std::vector<std::string> log;
  ControlPartCode trackedPart = 0;
  HIPoint where{0, 0};
  ControlPartCode focusPart = 99;
  bool refuseFocus = false;
  UInt32 modifiers = 0;
  HIPoint origin{0, 0};
  bool answerInfo = true;  // answers kEventScrollableGetInfo: 1000 high, shown 120 at a time
};

OSStatus ViewHandler(EventHandlerCallRef, EventRef e, void* data) {
  auto* h = static_cast<Heard*>(data);
  const EventKind kind = GetEventKind(e);
  if (GetEventClass(e) == kEventClassHIObject) {
    if (kind != kEventHIObjectConstruct) return noErr;
    SetEventParameter(e, kEventParamHIObjectInstance, typeVoidPtr, sizeof data, &data);
    return noErr;
  }
  if (GetEventClass(e) == kEventClassKeyboard) {
    h->log.push_back("modifiers");
    GetEventParameter(e, kEventParamKeyModifiers, typeUInt32, nullptr, sizeof h->modifiers, nullptr, &h->modifiers);
    return noErr;
  }
  if (GetEventClass(e) == kEventClassScrollable && kind == kEventScrollableGetInfo) {
    if (!h->answerInfo) return eventNotHandledErr;
    const HISize image = CGSizeMake(100, 1000), view = CGSizeMake(100, 120), line = CGSizeMake(100, 10);
    SetEventParameter(e, kEventParamImageSize, typeHISize, sizeof image, &image);
    SetEventParameter(e, kEventParamViewSize, typeHISize, sizeof view, &view);
    SetEventParameter(e, kEventParamLineSize, typeHISize, sizeof line, &line);
    SetEventParameter(e, kEventParamOrigin, typeHIPoint, sizeof h->origin, &h->origin);
    return noErr;
  }
  if (GetEventClass(e) == kEventClassScrollable) {
    h->log.push_back("scroll");
    GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof h->origin, nullptr, &h->origin);
    return noErr;
  }
  switch (kind) {
    case kEventControlHitTest: {
      h->log.push_back("hit");
      GetEventParameter(e, kEventParamMouseLocation, typeHIPoint, nullptr, sizeof h->where, nullptr, &h->where);
      ControlPartCode part = h->where.y < 20 ? 5 : 0;
      SetEventParameter(e, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
      return noErr;
    }
    case kEventControlTrack:
      h->log.push_back("track");
      GetEventParameter(e, kEventParamControlPart, typeControlPartCode, nullptr, sizeof h->trackedPart, nullptr,
                        &h->trackedPart);
      return noErr;
    case kEventControlSetFocusPart:
      h->log.push_back("focus");
      GetEventParameter(e, kEventParamControlPart, typeControlPartCode, nullptr, sizeof h->focusPart, nullptr,
                        &h->focusPart);
      return h->refuseFocus ? eventNotHandledErr : noErr;
    default:
      return eventNotHandledErr;
  }
}

class CustomViewEvents : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    WriteNib("Test", "window \"W\" class=movable-modal bounds=100,100,400,500\n"
                     "  control 'TEXT' 0 edit-text bounds=200,20,220,120\n"
                     "end\n");
    static const EventTypeSpec kEvents[] = {
        {kEventClassControl, kEventControlHitTest},  {kEventClassControl, kEventControlTrack},
        {kEventClassControl, kEventControlSetFocusPart}, {kEventClassKeyboard, kEventRawKeyModifiersChanged},
        {kEventClassScrollable, kEventScrollableScrollTo}, {kEventClassScrollable, kEventScrollableGetInfo}};
    ASSERT_EQ(HIObjectRegisterSubclass(CFSTR("com.skyloom.test.custom"), kHIViewClassID, 0, ViewHandler, 6, kEvents,
                                       &heard, &cls),
              noErr);
    window = MakeWindow("Test", "W");
    HIViewRef content = nullptr;
    ASSERT_EQ(HIViewFindByID(HIViewGetRoot(window), kHIViewWindowContentID, &content), noErr);
    ASSERT_EQ(HIScrollViewCreate(kHIScrollViewOptionsVertScroll, &scroll), noErr);
    ASSERT_EQ(HIViewAddSubview(content, scroll), noErr);
    const HIRect frame = CGRectMake(10, 30, 100, 120);
    ASSERT_EQ(HIViewSetFrame(scroll, &frame), noErr);
    ASSERT_EQ(HIObjectCreate(CFSTR("com.skyloom.test.custom"), nullptr, &view), noErr);
    ASSERT_EQ(HIViewAddSubview(scroll, view), noErr);
    const ControlID id{FOUR_CHAR_CODE("VIEW"), 1};
    SetControlID(view, &id);
    ShowWindow(window);
  }
  Heard heard;
  HIObjectClassRef cls = nullptr;
  WindowRef window = nullptr;
  HIViewRef scroll = nullptr, view = nullptr;
};

TEST_F(CustomViewEvents, APressIsHitTestedAndTrackedOnlyOnAPart) {
  ASSERT_EQ(UserMouse(view, kEventMouseDown, Point{50, 7}), noErr);  // below part 5
  EXPECT_EQ(heard.log, (std::vector<std::string>{"hit"}));
  EXPECT_DOUBLE_EQ(heard.where.x, 7);
  EXPECT_DOUBLE_EQ(heard.where.y, 50);
  ASSERT_EQ(UserMouse(view, kEventMouseDown, Point{12, 7}), noErr);
  EXPECT_EQ(heard.log, (std::vector<std::string>{"hit", "hit", "track"}));
  EXPECT_EQ(heard.trackedPart, 5);
}

TEST_F(CustomViewEvents, FocusIsAskedForAndGivenUp) {
  heard.refuseFocus = true;
  EXPECT_EQ(SetKeyboardFocus(window, view, kControlFocusNextPart), errControlDoesntSupportFocus);
  EXPECT_EQ(FocusedControl(window), nullptr);
  heard.refuseFocus = false;
  ASSERT_EQ(SetKeyboardFocus(window, view, kControlFocusNextPart), noErr);
  EXPECT_EQ(heard.focusPart, kControlFocusNextPart);
  EXPECT_EQ(FocusedControl(window), view);
  // Keys and modifier changes go to it.
  ASSERT_EQ(UserModifiersChanged(window, shiftKey), noErr);
  EXPECT_EQ(heard.modifiers, UInt32(shiftKey));
  // Focusing another control takes the focus away: part 0.
  ASSERT_EQ(SetKeyboardFocus(window, FindControl(window, FOUR_CHAR_CODE("TEXT"), 0), kControlFocusNextPart), noErr);
  EXPECT_EQ(heard.focusPart, kControlFocusNoPart);
  EXPECT_EQ(heard.log, (std::vector<std::string>{"focus", "focus", "modifiers", "focus"}));
}

TEST_F(CustomViewEvents, TheUserScrollsTheViewInsideTheScrollView) {
  ScriptedUser user;
  user.ScrollTo(FOUR_CHAR_CODE("VIEW"), 1, CGPointMake(0, 42)).ScrollTo(FOUR_CHAR_CODE("TEXT"), 0, CGPointMake(0, 1));
  RunAppModalLoopForWindow(window);  // the user escapes when the script is done
  EXPECT_DOUBLE_EQ(heard.origin.y, 42);
  ASSERT_EQ(user.Errors().size(), 2u);  // the edit text is in no scroll view; then the escape
  EXPECT_NE(user.Errors()[0].find("scroll"), std::string::npos) << user.Errors()[0];
}

// The view announces that it moved by itself; the announcement climbs to the
// scroll view, which reads the view's info again for its bars, as it does
// after the user scrolls it.
TEST_F(CustomViewEvents, TheScrollViewReadsItsContentAgainWhenTheContentChanges) {
  ScrollBars bars{};
  EXPECT_FALSE(ScrollViewBars(scroll, &bars));  // nothing read yet
  auto announce = [this] {
    EventRef e = nullptr;
    ASSERT_EQ(CreateEvent(nullptr, kEventClassScrollable, kEventScrollableInfoChanged, 0, 0, &e), noErr);
    EXPECT_EQ(SendEventToEventTarget(e, GetControlEventTarget(view)), noErr);  // the scroll view took it
    ReleaseEvent(e);
  };
  heard.origin = CGPointMake(0, 300);
  announce();
  ASSERT_TRUE(ScrollViewBars(scroll, &bars));
  EXPECT_DOUBLE_EQ(bars.image.height, 1000);
  EXPECT_DOUBLE_EQ(bars.view.height, 120);
  EXPECT_DOUBLE_EQ(bars.origin.y, 300);
  // The user drags the bar: the view scrolls and the bar shows where it went.
  ASSERT_EQ(UserScrollTo(scroll, CGPointMake(0, 42)), noErr);
  ASSERT_TRUE(ScrollViewBars(scroll, &bars));
  EXPECT_DOUBLE_EQ(bars.origin.y, 42);
  // A view that gives no info leaves the bars as they were.
  heard.answerInfo = false;
  heard.origin = CGPointMake(0, 500);
  announce();
  ASSERT_TRUE(ScrollViewBars(scroll, &bars));
  EXPECT_DOUBLE_EQ(bars.origin.y, 42);
  EXPECT_FALSE(ScrollViewBars(view, &bars));  // not a scroll view
}

TEST_F(CustomViewEvents, PointsConvertBetweenViewsAndRegionsHoldARectangle) {
  HIPoint p = CGPointMake(5, 6);
  ASSERT_EQ(HIViewConvertPoint(&p, view, nullptr), noErr);  // the view's top left is (10, 30)
  EXPECT_DOUBLE_EQ(p.x, 15);
  EXPECT_DOUBLE_EQ(p.y, 36);
  ASSERT_EQ(HIViewConvertPoint(&p, nullptr, FindControl(window, FOUR_CHAR_CODE("TEXT"), 0)), noErr);
  EXPECT_DOUBLE_EQ(p.x, -5);
  EXPECT_DOUBLE_EQ(p.y, -164);

  RgnHandle region = NewRgn();
  const Rect box{1, 2, 30, 40};
  RectRgn(region, &box);
  Rect got;
  GetRegionBounds(region, &got);
  EXPECT_EQ(got.top, 1);
  EXPECT_EQ(got.right, 40);
  const Rect empty{5, 5, 5, 9};
  RectRgn(region, &empty);
  GetRegionBounds(region, &got);
  EXPECT_EQ(got.right, 0);
  DisposeRgn(region);
}

}  // namespace
