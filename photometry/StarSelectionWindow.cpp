/*
 * Builds and manages the picture part of the star-selection windows: myMakeStarWindowViews puts an
 * image view inside a scroll view in the window's content view and hooks its clicks,
 * myDisposeStarWindowViews undoes whatever of that was made, and myFitStarWindowToPicture resizes
 * the window and shifts its controls around the 'SCUM' area. myGetImageViewScrollOrigin gives the
 * offset that click positions need. myBeginMarkedPicture and myFinishMarkedPicture bracket the
 * drawing of marks: Begin returns a context and buffer that Finish turns into an image, releasing
 * both.
 */
#include "photometry/StarSelectionWindow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/coregraphics/CGImage.h"
#include "utilities/ImageViews.h"

namespace {
// Signature of the placeholder control that marks where the picture goes; both the fitting and the
// view set-up look it up with id 0.
constexpr OSType kImageArea = FOUR_CHAR_CODE("SCUM");
// The handler gets only control clicks on the image view.
const EventTypeSpec kViewEvents[] = {{kEventClassControl, kEventControlClick}};
}  // namespace

// Asks the view itself through a scrollable get-info event, so the origin is whatever the scroll
// view would be told; the event is released on every path once it has been created.
bool myGetImageViewScrollOrigin(HIViewRef imageView, HIPoint* origin) {
  EventRef e = nullptr;
  if (CreateEvent(nullptr, kEventClassScrollable, kEventScrollableGetInfo, GetCurrentEventTime(),
                  kEventAttributeUserEvent, &e) != noErr) {
    fprintf(stderr, "CreateEvent( NULL, kEventClassScrollable, kEventScrollableGetInfo failed\n");
    return false;
  }
  bool ok = false;
  if (SendEventToControl(e, imageView) != noErr) {
    fprintf(stderr, "SendEventToControl( tempEvent, pTBPSPtr->theImageView failed\n");
  } else if (OSStatus err = GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof *origin, nullptr,
                                              origin)) {
    fprintf(stderr, "GetEventParameter( tempEvent, kEventParamOrigin, typeHIPoint err %d\n", int(err));
  } else {
    ok = true;
  }
  ReleaseEvent(e);
  return ok;
}

// Returns without change unless the size calculation reports 1. For example, content of 800 x 600
// and an optimum of 900 x 650 give dw 100 and dh 50: the area's right and bottom edges grow by
// those amounts and each listed control moves 50 down.
void myFitStarWindowToPicture(WindowRef window, UInt32 pictureWidth, UInt32 pictureHeight, const OSType* below,
                              size_t belowCount) {
  UInt32 width = 0, height = 0, left = 0, top = 0;
  if (myCalcOptimumWindowSizeforHIView(window, kImageArea, 0, pictureWidth, pictureHeight, &width, &height, &left,
                                       &top) != 1)
    return;
  Rect content;
  GetWindowPortBounds(window, &content);
  const SInt32 dw = SInt32(width) - (content.right - content.left);
  const SInt32 dh = SInt32(height) - (content.bottom - content.top);
  ControlRef area = nullptr;
  const ControlID areaID{kImageArea, 0};
  if (GetControlByID(window, &areaID, &area) == noErr && area) {
    Rect b;
    GetControlBounds(area, &b);
    b.right = SInt16(b.right + dw);
    b.bottom = SInt16(b.bottom + dh);
    SetControlBounds(area, &b);
  }
  // Ids that aren't found are skipped, so a list entry may name a control with only id 0.
  for (size_t k = 0; k < belowCount; ++k)
    for (SInt32 id = 0; id <= 1; ++id) {
      ControlRef c = nullptr;
      const ControlID cid{below[k], id};
      if (GetControlByID(window, &cid, &c) != noErr || !c) continue;
      Rect b;
      GetControlBounds(c, &b);
      MoveControl(c, b.left, SInt16(b.top + dh));
    }
  // The window is placed at the computed position before it takes its new size.
  MoveWindow(window, SInt16(left), SInt16(top), false);
  SizeWindow(window, SInt16(width), SInt16(height), true);
}

// Each step runs only if all before it succeeded, and every object is stored in the struct as soon
// as it exists, so myDisposeStarWindowViews can undo a partial set-up.
OSStatus myMakeStarWindowViews(WindowRef window, UInt32 width, UInt32 height, CGImageRef picture,
                               EventHandlerProcPtr handler, void* userData, StarWindowViews* v) {
  OSStatus err =
      HIScrollViewCreate(kHIScrollViewOptionsVertScroll | kHIScrollViewOptionsHorizScroll, &v->scrollView);
  if (err == noErr) {
    HIScrollViewSetScrollBarAutoHide(v->scrollView, true);
    err = HIViewFindByID(HIViewGetRoot(window), kHIViewWindowContentID, &v->contentView);
  }
  if (err == noErr) err = HIViewAddSubview(v->contentView, v->scrollView);
  if (err == noErr) {
    ControlRef area = nullptr;
    const ControlID areaID{kImageArea, 0};
    // Without the area, the scroll view sits at (20, 20) and is no larger than the picture or 760
    // x 510.
    HIRect frame = CGRectMake(20, 20, std::min<UInt32>(width, 760), std::min<UInt32>(height, 510));
    if (GetControlByID(window, &areaID, &area) == noErr && area) {
      Rect b;
      GetControlBounds(area, &b);
      frame = CGRectMake(b.left, b.top, std::min<CGFloat>(b.right - b.left, width),
                         std::min<CGFloat>(b.bottom - b.top, height));
    }
    err = HIViewSetFrame(v->scrollView, &frame);
  }
  if (err == noErr) err = HIImageViewCreate(picture, &v->imageView);
  if (err == noErr) {
    HIImageViewSetAlpha(v->imageView, 1.0);
    HIImageViewSetOpaque(v->imageView, false);
    HIImageViewSetScaleToFit(v->imageView, false);
    // The UPP and target are stored before installing, so a failed install still leaves the UPP
    // for disposal.
    v->viewHandlerUPP = NewEventHandlerUPP(handler);
    v->viewTarget = GetControlEventTarget(v->imageView);
    err = InstallEventHandler(v->viewTarget, v->viewHandlerUPP, std::size(kViewEvents), kViewEvents, userData,
                              &v->viewHandler);
  }
  if (err == noErr) err = HIViewAddSubview(v->scrollView, v->imageView);
  if (err == noErr) {
    HIViewSetVisible(v->imageView, true);
    HIViewSetVisible(v->scrollView, true);
  }
  return err;
}

// The handler is removed before its UPP is disposed; each field is cleared, so a second call does
// nothing.
void myDisposeStarWindowViews(StarWindowViews* v) {
  if (v->viewHandler) RemoveEventHandler(v->viewHandler);
  v->viewHandler = nullptr;
  if (v->viewHandlerUPP) DisposeEventHandlerUPP(v->viewHandlerUPP);
  v->viewHandlerUPP = nullptr;
  v->viewTarget = nullptr;
  // Views not yet placed in the window are not disposed with it.
  if (v->imageView && GetControlOwner(v->imageView) == nullptr) DisposeControl(v->imageView);
  if (v->scrollView && GetControlOwner(v->scrollView) == nullptr) DisposeControl(v->scrollView);
  v->imageView = v->scrollView = v->contentView = nullptr;
}

void mySetStarWindowPicture(HIViewRef imageView, CGImageRef picture) {
  if (imageView == nullptr) return;
  HIViewSetVisible(imageView, false);
  HIImageViewSetImage(imageView, picture);
  HIViewSetVisible(imageView, true);
  HIViewSetNeedsDisplay(imageView, true);
}

// The display bytes are wrapped without a copy and must stay valid during the call. The buffer
// comes from allocate but is released with std::free, here on failure and in
// myFinishMarkedPicture, so allocate must return memory that free accepts. *pixels is set only
// when the context exists.
CGContextRef myBeginMarkedPicture(const UInt8* display, UInt32 width, UInt32 height, void** pixels,
                                  void* (*allocate)(size_t)) {
  *pixels = nullptr;
  if (display == nullptr) return nullptr;
  const size_t rowBytes = 4 * size_t(width);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  if (space == nullptr) return nullptr;
  CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, display, rowBytes * height, nullptr);
  CGImageRef grey = provider ? CGImageCreate(width, height, 8, 32, rowBytes, space, kCGImageAlphaPremultipliedFirst,
                                             provider, nullptr, false, kCGRenderingIntentDefault)
                             : nullptr;
  // The image keeps its own hold on the provider, so releasing it here is allowed.
  CGDataProviderRelease(provider);
  void* memory = grey ? allocate(rowBytes * height) : nullptr;
  CGContextRef c = memory ? CGBitmapContextCreate(memory, width, height, 8, rowBytes, space,
                                                  kCGImageAlphaPremultipliedFirst)
                          : nullptr;
  if (c) {
    CGContextSetInterpolationQuality(c, kCGInterpolationNone);
    CGContextSelectFont(c, "Lucida Grande", 12, kCGEncodingMacRoman);
    CGContextSetTextDrawingMode(c, kCGTextFillStroke);
    CGContextDrawImage(c, CGRectMake(0, 0, CGFloat(width), CGFloat(height)), grey);
    *pixels = memory;
  } else {
    std::free(memory);
  }
  CGImageRelease(grey);
  CGColorSpaceRelease(space);
  return c;
}

// The context is released before its buffer is freed; memFullErr is returned when no image could
// be made, including for a null context.
OSStatus myFinishMarkedPicture(CGContextRef c, void* pixels, CGImageRef* outImage) {
  *outImage = c ? CGBitmapContextCreateImage(c) : nullptr;
  if (c) CGContextRelease(c);
  std::free(pixels);
  return *outImage ? noErr : memFullErr;
}
