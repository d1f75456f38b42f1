// The context a view's draw event carries: the window's port seen from the
// view's top left with y down and clipped to the view, and text drawn
// upright in it through a flipped text matrix.
#include <gtest/gtest.h>

#include "platform/coregraphics/CGContextText.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

namespace {

struct Drawing {
  bool flipText = true;
};

OSStatus Draw(EventHandlerCallRef, EventRef e, void* data) {
  if (GetEventClass(e) == kEventClassHIObject) {
    if (GetEventKind(e) == kEventHIObjectConstruct)
      SetEventParameter(e, kEventParamHIObjectInstance, typeVoidPtr, sizeof data, &data);
    return noErr;
  }
  CGContextRef c = nullptr;
  if (OSStatus err = GetEventParameter(e, kEventParamCGContextRef, typeCGContextRef, nullptr, sizeof c, nullptr, &c))
    return err;
  CGContextSetRGBFillColor(c, 1, 1, 1, 1);
  CGContextFillRect(c, CGRectMake(0, 0, 100, 80));
  CGContextSetRGBFillColor(c, 1, 0, 0, 1);
  CGContextFillRect(c, CGRectMake(0, 0, 4, 4));
  CGContextFillRect(c, CGRectMake(-50, 0, 10, 10));  // outside the view: clipped
  if (static_cast<Drawing*>(data)->flipText) CGContextSetTextMatrix(c, CGAffineTransformMakeScale(1, -1));
  CGContextSetRGBFillColor(c, 0, 0, 0, 1);
  CGContextSelectFont(c, "Helvetica", 14, kCGEncodingMacRoman);
  CGContextShowTextAtPoint(c, 10, 40, "HH", 2);
  return noErr;
}

class ViewDrawContext : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    WriteNib("Test", "window \"W\" class=document bounds=100,100,300,400\nend\n");
    static const EventTypeSpec kDraw[] = {{kEventClassControl, kEventControlDraw}};
    ASSERT_EQ(HIObjectRegisterSubclass(CFSTR("com.skyloom.test.drawn"), kHIViewClassID, 0, Draw, 1, kDraw, &drawing,
                                       &cls),
              noErr);
    window = MakeWindow("Test", "W");
    HIViewRef content = nullptr;
    ASSERT_EQ(HIViewFindByID(HIViewGetRoot(window), kHIViewWindowContentID, &content), noErr);
    ASSERT_EQ(HIObjectCreate(CFSTR("com.skyloom.test.drawn"), nullptr, &view), noErr);
    ASSERT_EQ(HIViewAddSubview(content, view), noErr);
    const HIRect frame = CGRectMake(60, 30, 100, 80);
    ASSERT_EQ(HIViewSetFrame(view, &frame), noErr);
  }
  void TearDown() override {
    EXPECT_EQ(SkyloomCGLiveContextCount(), 0);
    UiTest::TearDown();
  }
  // Dark pixels of the text in the port rows [top, bottom) of the view.
  int InkBetween(int top, int bottom) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = 60 + 10; x < 60 + 40; ++x) n += (SkyloomPortPixel(GetWindowPort(window), x, 30 + y) & 0xFF) < 0x80;
    return n;
  }
  Drawing drawing;
  HIObjectClassRef cls = nullptr;
  WindowRef window = nullptr;
  HIViewRef view = nullptr;
};

TEST_F(ViewDrawContext, OriginAtTheViewsTopLeftWithYDownAndUprightText) {
  SkyloomCGSetRecording(true);
  Draw1Control(view);
  // Only the drawing code's own calls are logged.
  const auto calls = SkyloomCGRecordedCalls();
  SkyloomCGSetRecording(false);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().name, "CGContextSetRGBFillColor");
  CGrafPtr port = GetWindowPort(window);
  EXPECT_EQ(SkyloomPortPixel(port, 60, 30), 0xFFFF0000u);
  EXPECT_EQ(SkyloomPortPixel(port, 63, 33), 0xFFFF0000u);
  EXPECT_EQ(SkyloomPortPixel(port, 64, 34), 0xFFFFFFFFu);
  EXPECT_EQ(SkyloomPortPixel(port, 55, 30), kSkyloomWindowBackground);  // left of the view
  // The letters stand on their baseline (y 40), above it.
  EXPECT_GT(InkBetween(28, 40), 20);
  EXPECT_EQ(InkBetween(41, 54), 0);
}

TEST_F(ViewDrawContext, WithoutTheFlippedTextMatrixTextHangsUpsideDown) {
  drawing.flipText = false;
  Draw1Control(view);
  EXPECT_EQ(InkBetween(28, 39), 0);
  EXPECT_GT(InkBetween(41, 54), 20);
}

}  // namespace
