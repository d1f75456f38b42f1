/*
 * Checks that a CoreGraphics context made on a window's QuickDraw port draws into that port's
 * pixel image, which is read back through SkyloomPortPixel. Each test creates a window, takes its
 * port, draws through a context, releases the context and then inspects pixels. The tests pin down
 * the flip from bottom-left user space to top-down port rows, and what graphics-state save and
 * restore cover. They also cover how ports follow resizing and disposal, and how a new window
 * background reaches existing and new ports.
 */
#include <gtest/gtest.h>

#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "tests/support/UiFixture.h"

namespace {

class CoreGraphicsPorts : public UiTest {
 protected:
  // QuickDraw's Rect runs top, left, bottom, right, so the height sets the third field and the
  // width the fourth.
  WindowRef makeWindow(short width, short height) {
    const Rect content{40, 40, short(40 + height), short(40 + width)};
    WindowRef w = nullptr;
    EXPECT_EQ(CreateNewWindow(kDocumentWindowClass, kWindowNoAttributes, &content, &w), noErr);
    return w;
  }
};

// In a 10-row port, user rect (0,0,2,3) fills columns 0 and 1 and rows 10-3=7 to 9, so (1,6) and
// (2,9) lie just outside it.
TEST_F(CoreGraphicsPorts, UserSpaceStartsAtTheBottomLeft) {
  WindowRef w = makeWindow(20, 10);
  CGrafPtr port = GetWindowPort(w);
  Rect bounds;
  GetPortBounds(port, &bounds);
  EXPECT_EQ(bounds.bottom, 10);
  EXPECT_EQ(bounds.right, 20);
  CGContextRef c = nullptr;
  ASSERT_EQ(CreateCGContextForPort(port, &c), noErr);
  CGContextSetRGBFillColor(c, 1, 0, 0, 1);
  CGContextFillRect(c, CGRectMake(0, 0, 2, 3));  // bottom-left corner
  CGContextRelease(c);
  EXPECT_EQ(SkyloomPortPixel(port, 0, 9), 0xFFFF0000u);
  EXPECT_EQ(SkyloomPortPixel(port, 1, 7), 0xFFFF0000u);
  EXPECT_EQ(SkyloomPortPixel(port, 1, 6), kSkyloomWindowBackground);
  EXPECT_EQ(SkyloomPortPixel(port, 2, 9), kSkyloomWindowBackground);
  EXPECT_EQ(SkyloomPortPixel(port, 20, 0), 0u);  // outside
}

// Restoring brings back blue but keeps the path, and the fill in between neither draws the path
// nor clears it.
TEST_F(CoreGraphicsPorts, FillRectKeepsThePathAndRestoreBringsColoursBack) {
  WindowRef w = makeWindow(20, 20);
  CGrafPtr port = GetWindowPort(w);
  CGContextRef c = nullptr;
  ASSERT_EQ(CreateCGContextForPort(port, &c), noErr);
  CGContextSetRGBStrokeColor(c, 0, 0, 1, 1);
  CGContextSetLineWidth(c, 2.0);
  CGContextSaveGState(c);
  CGContextSetRGBStrokeColor(c, 0, 1, 0, 1);
  CGContextMoveToPoint(c, 0, 10);
  CGContextAddLineToPoint(c, 20, 10);
  CGContextSetRGBFillColor(c, 1, 1, 1, 1);
  CGContextFillRect(c, CGRectMake(0, 0, 20, 5));  // between building and stroking
  CGContextRestoreGState(c);                       // blue again, the path survives
  CGContextStrokePath(c);
  CGContextRelease(c);
  // In a 20-row port, user y 9 to 11 is rows 9 and 10, and the white fill of user y 0 to 5 is rows
  // 15 to 19.
  EXPECT_EQ(SkyloomPortPixel(port, 10, 9), 0xFF0000FFu);  // y 9..11 in user space
  EXPECT_EQ(SkyloomPortPixel(port, 10, 10), 0xFF0000FFu);
  EXPECT_EQ(SkyloomPortPixel(port, 10, 17), 0xFFFFFFFFu);
}

TEST_F(CoreGraphicsPorts, PortsFollowTheirWindows) {
  EXPECT_EQ(GetWindowPort(nullptr), nullptr);
  // Seeded non-null so the check shows that a failed create clears it.
  CGContextRef c = reinterpret_cast<CGContextRef>(1);
  EXPECT_EQ(CreateCGContextForPort(nullptr, &c), paramErr);
  EXPECT_EQ(c, nullptr);
  WindowRef w = makeWindow(8, 8);
  CGrafPtr port = GetWindowPort(w);
  ASSERT_EQ(CreateCGContextForPort(port, &c), noErr);
  CGContextSetRGBFillColor(c, 0, 0, 0, 1);
  CGContextFillRect(c, CGRectMake(0, 0, 8, 8));
  CGContextRelease(c);
  EXPECT_EQ(SkyloomPortPixel(GetWindowPort(w), 3, 3), 0xFF000000u);  // kept between calls
  // A resize gives the window a new image, so the port is fetched again.
  SizeWindow(w, 12, 6, false);
  port = GetWindowPort(w);
  Rect bounds;
  GetPortBounds(port, &bounds);
  EXPECT_EQ(bounds.right, 12);
  EXPECT_EQ(bounds.bottom, 6);
  EXPECT_EQ(SkyloomPortPixel(port, 3, 3), kSkyloomWindowBackground);  // a new image
  DisposeWindow(w);
  EXPECT_EQ(GetWindowPort(w), nullptr);
  EXPECT_EQ(SkyloomCGLiveContextCount(), 0);
}

// The theme's background given while windows are up: what still showed the
// old background takes the new one, what was drawn stays, the port is told
// as changed, and new images start from it; the default comes back.
TEST_F(CoreGraphicsPorts, ANewWindowBackgroundTakesThePlaceOfTheOldOneOnly) {
  struct Told {
    int count = 0;
  } told;
  WindowRef w = makeWindow(10, 10);
  CGrafPtr port = GetWindowPort(w);
  CGContextRef c = nullptr;
  ASSERT_EQ(CreateCGContextForPort(port, &c), noErr);
  CGContextSetRGBFillColor(c, 1, 1, 1, 1);
  CGContextFillRect(c, CGRectMake(0, 0, 4, 10));  // the left four columns
  CGContextRelease(c);
  // Installed after the white drawing, so only the background change is counted.
  SkyloomSetPortChangeProc([](CGrafPtr, void* info) { ++static_cast<Told*>(info)->count; }, &told);
  constexpr UInt32 kDark = 0xFF353535u;
  SkyloomSetWindowBackground(0x00353535u);  // made opaque
  EXPECT_EQ(SkyloomWindowBackground(), kDark);
  EXPECT_EQ(SkyloomPortPixel(port, 8, 5), kDark);
  EXPECT_EQ(SkyloomPortPixel(port, 2, 5), 0xFFFFFFFFu);
  EXPECT_EQ(told.count, 1);
  SkyloomSetWindowBackground(kDark);  // the same: nothing to do
  EXPECT_EQ(told.count, 1);
  SkyloomSetPortChangeProc(nullptr, nullptr);
  WindowRef other = makeWindow(6, 6);
  EXPECT_EQ(SkyloomPortPixel(GetWindowPort(other), 3, 3), kDark);
  // Restoring the default also repaints both windows, and puts the default back for later tests.
  SkyloomSetWindowBackground(kSkyloomWindowBackground);
  EXPECT_EQ(SkyloomPortPixel(port, 8, 5), kSkyloomWindowBackground);
  EXPECT_EQ(SkyloomPortPixel(GetWindowPort(other), 3, 3), kSkyloomWindowBackground);
}

}  // namespace
