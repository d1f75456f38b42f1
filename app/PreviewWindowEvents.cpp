// The preview window: keys that grab and record, redraws, the size limits of
// the zoomed image, the close box, the measuring-point pick and scrolling.
// Main thread only; the frame buffers drawn here are written by the frame
// pipeline, so a redraw holds the display's busy counter as the display
// timer does.
#include "app/PreviewWindowEvents.h"

#include <algorithm>
#include <cmath>

#include "app/FrameGrabs.h"
#include "app/PleezWait.h"
#include "app/PreviewDrawing.h"
#include "app/RecordAtomics.h"
#include "guiding/ScopeControl.h"
#include "utilities/Controls.h"

using record_atomics::ld;
using record_atomics::st;

namespace {

// Character codes read from the key event: Return is 13, the keypad Enter is 3.
constexpr char kReturnKey = 13;
constexpr char kEnterKey = 3;
constexpr char kSpaceKey = ' ';
// Points scrolled for each click on a scroll bar's arrow.
constexpr SInt32 kLineScroll = 5;

MyCameraWindowDataStruct* recordOf(WindowRef w) {
  auto* r = w ? reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(w)) : nullptr;
  // A null window, or one whose reference constant is not a camera record, gives null.
  return r && r->mKind == kMyCameraWindowDataKind ? r : nullptr;
}

// Return and Enter do nothing while recording; while a grab is pending they ask for a cancel,
// otherwise they save a frame. Space toggles recording unless a grab is pending.
void keyDown(MyCameraWindowDataStruct* r, EventRef event) {
  char key = 0;
  if (GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof key, nullptr, &key) != noErr)
    return;
  if (key == kReturnKey || key == kEnterKey) {
    if (ld(r->mRecording) != 0) return;
    if (ld(r->mGrabPending) != 0)
      st(r->mGrabCancel, UInt8(1));
    else
      mySaveAFrameToDisk(r, r->mTriggerItem == 0 ? 1 : 0);
  } else if (key == kSpaceKey) {
    if (ld(r->mGrabPending) != 0) return;
    if (ld(r->mRecording) == 1)
      myStopRecordMovie(r);
    else
      mySetUpRecordMovie(r);
  }
}

bool drawLongExposure(MyCameraWindowDataStruct* r) {
  // False whenever there is nothing to draw, so the window event falls through to standard
  // handling.
  if (ld(r->mRunning) != 1 || r->mVideoWindow == nullptr || r->mLongExposureFrame == nullptr) return false;
  myDrawVideoPreview(r, r->mLongExposureFrame);
  return true;
}

OSStatus pick(MyCameraWindowDataStruct* r, EventRef event) {
  // Clicks are taken only while a spot white balance or a brightness-area pick is waiting.
  if (ld(r->mSpotWhiteBalance) != 1 && r->mPickBrightnessArea != 1) return eventNotHandledErr;
  Point where;
  if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr, &where) != noErr)
    return eventNotHandledErr;
  SkyloomGlobalToLocal(r->mVideoWindow, &where);
  Rect active;
  GetWindowPortBounds(r->mVideoWindow, &active);
  // Shrinks the active area by the thickness of each visible bar, so clicks on the bars fall
  // outside it.
  if (r->mHScrollShown == 1) active.bottom = SInt16(active.bottom - r->mScrollBarThickness);
  if (r->mVScrollShown == 1) active.right = SInt16(active.right - r->mScrollBarThickness);
  if (where.h < active.left || where.h >= active.right || where.v < active.top || where.v >= active.bottom) {
    // On a scroll bar: the bar takes the click.
    SetThemeCursor(kThemeCrossCursor);
    return eventNotHandledErr;
  }
  // A zoom of zero or less is treated as 1, so the division below never divides by zero.
  const float zoom = r->mZoomScale > 0.0f ? r->mZoomScale : 1.0f;
  const auto toFrame = [zoom](int local, int offset) {
    // Window point plus scroll offset, divided by the zoom, gives the frame pixel: a click at 100
    // with an offset of 50 at zoom 2 is pixel 75; negative results become 0.
    const float v = float(local + offset) / zoom;
    return v > 0.0f ? UInt32(v) : UInt32(0);
  };
  const UInt32 x = toFrame(where.h, r->mScrollOffset.h);
  const UInt32 y = toFrame(where.v, r->mScrollOffset.v);
  SetThemeCursor(kThemeArrowCursor);
  // The brightness-area pick wins when both are waiting, and it stores the coordinates without
  // clamping.
  if (r->mPickBrightnessArea == 1) {
    r->mBrightnessAreaX = float(x);
    r->mBrightnessAreaY = float(y);
    r->mPickBrightnessArea = 0;
    myDoPleezWait(r, kMyPleezWaitBrightnessMonitor);
    return noErr;
  }
  // Cleared before the checkbox update, which reads this field, so the box ends up unchecked.
  st(r->mSpotWhiteBalance, UInt8(0));
  r->mSpotBalanceX = myClampSpotCoordinate(x, r->mWidth, kMySpotBalanceMargin);
  r->mSpotBalanceY = myClampSpotCoordinate(y, r->mHeight, kMySpotBalanceMargin);
  myDoPleezWait(r, kMyPleezWaitSpotWhiteBalance);
  myCheckUncheckControl(r->mControlWindow, FOUR_CHAR_CODE("SWHB"), 0, 1, ld(r->mSpotWhiteBalance));
  return noErr;
}

bool sizeAttributes(EventRef event) {
  UInt32 attributes = 0;
  GetEventParameter(event, kEventParamAttributes, typeUInt32, nullptr, sizeof attributes, nullptr, &attributes);
  // Only size changes count; a plain move, or attributes that cannot be read (left at 0), returns
  // false.
  return (attributes & (kWindowBoundsChangeUserResize | kWindowBoundsChangeSizeChanged | kWindowBoundsChangeZoom)) !=
         0;
}

OSStatus windowEvent(MyCameraWindowDataStruct* r, EventRef event) {
  WindowRef w = r->mVideoWindow;
  const SInt32 imageWidth = r->mPreviewRect.right - r->mPreviewRect.left;
  const SInt32 imageHeight = r->mPreviewRect.bottom - r->mPreviewRect.top;
  switch (GetEventKind(event)) {
    case kEventWindowUpdate: {
      // The draw is bracketed by BeginUpdate and EndUpdate so the update region is dealt with even
      // when nothing is drawn.
      BeginUpdate(w);
      const bool drawn = drawLongExposure(r);
      EndUpdate(w);
      return drawn ? noErr : eventNotHandledErr;
    }
    case kEventWindowDrawContent:
      return drawLongExposure(r) ? noErr : eventNotHandledErr;
    case kEventWindowBoundsChanging: {
      if (!sizeAttributes(event)) return eventNotHandledErr;
      Rect b;
      OSStatus err = GetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, nullptr, sizeof b, nullptr, &b);
      if (err != noErr) return err;
      // The window never shows more than the zoomed image.
      if (b.right - b.left > imageWidth) b.right = SInt16(b.left + imageWidth);
      if (b.bottom - b.top > imageHeight) b.bottom = SInt16(b.top + imageHeight);
      return SetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, sizeof b, &b);
    }
    case kEventWindowBoundsChanged: {
      if (!sizeAttributes(event)) return eventNotHandledErr;
      Rect b;
      if (GetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, nullptr, sizeof b, nullptr, &b) ==
          noErr)
        myReSizePreviewWindowControls(w);
      return noErr;
    }
    case kEventWindowClose:
      // The close box stops the camera; the window stays until the camera closes.
      myStopLXScopeControl(r);
      myStopCamera(r);
      return noErr;
    case kEventWindowClickContentRgn:
      return pick(r, event);
    case kEventWindowGetMinimumSize: {
      // Point holds v before h, so these pairs give height first and width second.
      const Point size = {kMyPreviewWindowMinimumSize, kMyPreviewWindowMinimumSize};
      return SetEventParameter(event, kEventParamDimensions, typeQDPoint, sizeof size, &size);
    }
    case kEventWindowGetMaximumSize: {
      Rect area;
      if (GetAvailableWindowPositioningBounds(GetMainDevice(), &area) != noErr) return eventNotHandledErr;
      const Point size = {SInt16(std::min<SInt32>(imageHeight, area.bottom)),
                          SInt16(std::min<SInt32>(imageWidth, area.right))};
      return SetEventParameter(event, kEventParamDimensions, typeQDPoint, sizeof size, &size);
    }
  }
  return eventNotHandledErr;
}

}  // namespace

UInt32 myClampSpotCoordinate(UInt32 value, UInt32 size, UInt32 margin) {
  // A size under twice the margin gives its centre; otherwise the value is kept margin inside each
  // edge: size 640 and margin 16 clamp 5 to 16 and 700 to 624, and size 20 gives 10.
  if (size < 2 * margin) return size / 2;
  return std::clamp(value, margin, size - margin);
}

OSStatus myPreviewWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyCameraWindowDataStruct*>(userData);
  // The handler's user data must be a camera record; anything else is left to standard handling.
  if (r == nullptr || r->mKind != kMyCameraWindowDataKind) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  if (cls == kEventClassKeyboard && GetEventKind(event) == kEventRawKeyDown) {
    keyDown(r, event);
    return eventNotHandledErr;  // the keys keep their standard handling
  }
  if (cls == kEventClassWindow) return windowEvent(r, event);
  return eventNotHandledErr;
}

void livePreviewWindowScrollImageUPPProc(ControlRef bar, ControlPartCode part) {
  if (part == kControlNoPart || bar == nullptr) return;
  WindowRef w = GetControlOwner(bar);
  MyCameraWindowDataStruct* r = recordOf(w);
  if (r == nullptr) return;
  const bool horizontal = bar == r->mHScrollBar;
  Rect content;
  GetWindowPortBounds(w, &content);
  // A page is the whole content width or height, taken from the port bounds.
  const SInt32 page = horizontal ? content.right - content.left : content.bottom - content.top;
  const SInt32 minimum = GetControl32BitMinimum(bar), maximum = GetControl32BitMaximum(bar);
  SInt32 value = GetControl32BitValue(bar);
  switch (part) {
    case kControlUpButtonPart: value -= kLineScroll; break;
    case kControlDownButtonPart: value += kLineScroll; break;
    case kControlPageUpPart: value -= page; break;
    case kControlPageDownPart: value += page; break;
    // A drag of the thumb has already set the value, so only the other parts clamp and set it.
    case kControlIndicatorPart: break;  // the tracking has set the value
    default: return;
  }
  if (part != kControlIndicatorPart) {
    value = std::max(minimum, std::min(value, maximum));
    SetControl32BitValue(bar, value);
  }
  // The offset is counted from the bar's minimum.
  if (horizontal)
    r->mScrollOffset.h = SInt16(value - minimum);
  else
    r->mScrollOffset.v = SInt16(value - minimum);

  // The whole content is invalidated and redrawn at once inside the update bracket.
  InvalWindowRect(w, &content);
  BeginUpdate(w);
  // As the display timer: raise the busy counter before looking at the
  // conversion counter, so a frame that starts converting now backs off.
  IncrementAtomic(&r->mDisplayBusy);
  if (ld(r->mPreviewConverting) == 0) {
    // The long-exposure frame is used only when it exists and long exposure is on; otherwise the
    // preview buffer is drawn.
    void* frame = r->mLongExposureFrame && ld(r->mLongExposure) == 1 ? r->mLongExposureFrame : r->mPreviewBuffer;
    myDrawVideoPreview(r, frame);
  }
  DecrementAtomic(&r->mDisplayBusy);
  EndUpdate(w);
}
