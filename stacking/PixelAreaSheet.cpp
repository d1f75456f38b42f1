// The pixel-area sheet "SelectPixelArea" and the area-image preference.
#include "stacking/PixelAreaSheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "media/CGImageSave.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "stacking/EnlargedView.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/FileDialogs.h"
#include "utilities/ImageViews.h"
#include "utilities/PreferenceText.h"

namespace {

// Signature of the placeholder control in the nib. buildImage takes the scroll view's frame from
// it, and window sizing is computed around it.
constexpr OSType kImageArea = FOUR_CHAR_CODE("SCUM");
// These command IDs double as the control signatures that setButton and myEnableDisableControl
// look the buttons up by.
constexpr UInt32 kAddCommand = FOUR_CHAR_CODE("ADDS");
constexpr UInt32 kMoveCommand = FOUR_CHAR_CODE("MOVE");
constexpr UInt32 kDeleteCommand = FOUR_CHAR_CODE("DELS");
constexpr UInt32 kClearCommand = FOUR_CHAR_CODE("CLEA");
constexpr UInt32 kShowValuesCommand = FOUR_CHAR_CODE("SHVA");
constexpr UInt32 kSaveImageCommand = FOUR_CHAR_CODE("SVLO");
// The OK button is enabled only while at least one area exists, so an empty list cannot be
// accepted.
constexpr OSType kOKButton = FOUR_CHAR_CODE("ok  ");
// Class ID of the magnifier view. It is registered for each sheet and unregistered in closeSheet.
constexpr const char* kEnlargedClassID = "com.skyloom.selectTAV.enlargedView";
constexpr const char* kPrefDomain = "com.brindlemoor.SKYLOOM_App.wantsAreaImagePref";
// Written under "VERS" on every write. A read fetches "UWAIM" only after "VERS" verifies.
constexpr double kPrefVersion = 67108864.0;
// Passed to the enlarged-view helpers, which report with it when sending an event to the image
// view fails.
constexpr const char* kViewSendFailure = "SendEventToControl( tempEvent, pTPSAPtr->theImageView failed\n";

// The character codes of the arrow keys.
constexpr char kLeftKey = 28, kRightKey = 29, kUpKey = 30, kDownKey = 31;

// Mouse moves drive the magnifier, commands drive the buttons, and raw key down or repeat nudges
// the highlighted area. A close event reaches the handler but comes back as not handled, so the
// default handlers deal with it.
const EventTypeSpec kWindowEvents[] = {{kEventClassMouse, kEventMouseMoved},
                                       {kEventClassCommand, kEventCommandProcess},
                                       {kEventClassWindow, kEventWindowClose},
                                       {kEventClassKeyboard, kEventRawKeyDown},
                                       {kEventClassKeyboard, kEventRawKeyRepeat}};
// Only clicks in the image view reach myPixelAreaViewEventHandler, and every change to the areas
// made by the mouse starts there.
const EventTypeSpec kViewEvents[] = {{kEventClassControl, kEventControlClick}};

// Called at the start of every window event, so the cursor follows the mode after any change.
void setCursorForMode(UInt8 mode) {
  switch (mode) {
    case kPixelAreaModeAdd: SetThemeCursor(kThemeCrossCursor); break;
    case kPixelAreaModeMove: SetThemeCursor(kThemeOpenHandCursor); break;
    case kPixelAreaModeDelete: SetThemeCursor(kThemePointingHandCursor); break;
    default: SetThemeCursor(kThemeArrowCursor); break;
  }
}

// Sets enabled state and value together. A value of 1 shows a mode button as pressed.
void setButton(TPSA* r, OSType signature, bool enabled, bool on) {
  myEnableDisableControl(r->mWindow, signature, 0, enabled ? 1 : 0);
  mySetControlValue(r->mWindow, signature, 0, on ? 1 : 0);
}

// Returns early when nothing is highlighted, so the many window events that call it do not
// re-render the image each time.
void clearHighlight(TPSA* r) {
  if (r->mHighlighted == -1) return;
  r->mHighlighted = -1;
  myUpdateThePixelAreaHIView(r);
}

// -1 marks a free slot. The rendering and hitArea skip any x that is not above 0, and the sheet's
// result turns such slots into {0, 0}.
void clearAreas(TPSA* r) {
  r->mAreaCount = 0;
  std::fill(std::begin(r->mAreaX), std::end(r->mAreaX), -1.0f);
  std::fill(std::begin(r->mAreaY), std::end(r->mAreaY), -1.0f);
  std::fill(std::begin(r->mAreaValue), std::end(r->mAreaValue), -1.0f);
}

// The controls after a change of the areas, then a fresh rendering.
void updateControls(TPSA* r) {
  // Add needs room for one more area; Move and Delete need at least one area.
  const bool any = r->mAreaCount > 0, room = r->mAreaCount < kPixelAreaMax;
  myEnableDisableControl(r->mWindow, kClearCommand, 0, 1);
  myEnableDisableControl(r->mWindow, kOKButton, 0, any ? 1 : 0);
  setButton(r, kAddCommand, room, room && r->mMode == kPixelAreaModeAdd);
  setButton(r, kMoveCommand, any, any && r->mMode == kPixelAreaModeMove);
  setButton(r, kDeleteCommand, any, any && r->mMode == kPixelAreaModeDelete);
  myUpdateThePixelAreaHIView(r);
}

// The coordinates are truncated to whole pixels of the reference frame before measuring.
double areaValue(const TPSA* r, float x, float y) {
  return myCalcPixelDifference(r->mReference, r->mRowBytes, UInt32(x), UInt32(y), r->mAreaSize);
}

// Strictly inside the margin m from every edge.
bool inside(const TPSA* r, double x, double y, double m) {
  // The comparison is strict. Example: width 640 and margin 24 accept x only in the open range
  // (24, 616).
  return x > m && x < double(r->mWidth) - m && y > m && y < double(r->mHeight) - m;
}

// The first used area whose box holds the point, -1 when none.
SInt32 hitArea(const TPSA* r, double px, double py) {
  // Integer halving: areaSize 15 gives half 7. The test is inclusive on each axis, and the first
  // match wins, so with overlapping boxes the earlier-added area is picked.
  const double half = double(r->mAreaSize / 2);
  for (UInt32 k = 0; k < r->mAreaCount; ++k) {
    const double x = r->mAreaX[k], y = r->mAreaY[k];
    if (x > 0 && y > 0 && px - half <= x && x <= px + half && py - half <= y && y <= py + half) return SInt32(k);
  }
  return -1;
}

// The window-local mouse of a click (as an HIPoint or a QuickDraw point).
bool windowMouse(EventRef event, HIPoint* where) {
  // Asks for the location as an HIPoint first and falls back to a QuickDraw point, converting it.
  if (GetEventParameter(event, kEventParamWindowMouseLocation, typeHIPoint, nullptr, sizeof *where, nullptr,
                        where) == noErr)
    return true;
  Point p{0, 0};
  if (GetEventParameter(event, kEventParamWindowMouseLocation, typeQDPoint, nullptr, sizeof p, nullptr, &p) != noErr)
    return false;
  *where = CGPointMake(p.h, p.v);
  return true;
}

// Moves the highlighted area along with the mouse until the button comes up.
// The offset keeps the point where the box was grabbed under the mouse.
void dragArea(TPSA* r, SInt32 k, double px, double py, const HIPoint& origin) {
  SetThemeCursor(kThemeClosedHandCursor);
  // The offset is truncated to whole pixels, so the box may shift by less than a pixel at the
  // start of a drag.
  const SInt32 offsetX = SInt32(r->mAreaX[k] - px), offsetY = SInt32(r->mAreaY[k] - py);
  // This default origin matches buildImage's default placement. Window coordinates minus the
  // scroll view's origin, plus the scroll origin, give frame pixels.
  HIRect frame = CGRectMake(20, 20, 0, 0);
  if (r->mScrollView != nullptr) HIViewGetFrame(r->mScrollView, &frame);
  // Same 1.5 × area size margin as adding and the arrow keys. Example: areaSize 20 keeps centres
  // more than 30 pixels from every edge.
  const double m = 1.5 * double(r->mAreaSize);
  MouseTrackingResult result = kMouseTrackingMouseDragged;
  // Polls without waiting until the button comes up or tracking is cancelled; a tracking error
  // also ends the drag.
  while (result != kMouseTrackingMouseReleased && result != kMouseTrackingUserCancelled) {
    Point p{0, 0};
    if (TrackMouseLocationWithOptions(GetWindowPort(r->mWindow), kTrackMouseLocationOptionDontConsumeMouseUp,
                                      kEventDurationNoWait, &p, nullptr, &result) != noErr)
      break;
    if (result != kMouseTrackingMouseDragged) continue;
    const double x = double(p.h) - frame.origin.x + origin.x + offsetX;
    const double y = double(p.v) - frame.origin.y + origin.y + offsetY;
    // A position outside the margin beeps and is ignored, so the area stays at the last accepted
    // spot.
    if (!inside(r, x, y, m)) {
      SysBeep(1);
      continue;
    }
    r->mAreaX[k] = float(x);
    r->mAreaY[k] = float(y);
    // Re-measured at every step so a shown value matches the box's current place.
    r->mAreaValue[k] = float(areaValue(r, r->mAreaX[k], r->mAreaY[k]));
    myUpdateThePixelAreaHIView(r);
  }
  SetThemeCursor(kThemeOpenHandCursor);
}

// Shifts later entries down by one so the used slots stay contiguous from index 0, which adding at
// mAreaCount and hitArea rely on. Example: with 3 areas and k 0, entries 1 and 2 move to 0 and 1,
// and the count becomes 2. The only caller is the delete click, and it calls this only when more
// than one area exists.
void removeArea(TPSA* r, UInt32 k) {
  for (UInt32 j = k; j + 1 < r->mAreaCount; ++j) {
    r->mAreaX[j] = r->mAreaX[j + 1];
    r->mAreaY[j] = r->mAreaY[j + 1];
    r->mAreaValue[j] = r->mAreaValue[j + 1];
  }
  // Clears from the old last slot to the end of the arrays.
  for (UInt32 j = r->mAreaCount - 1; j < kPixelAreaMax; ++j) r->mAreaX[j] = r->mAreaY[j] = r->mAreaValue[j] = -1.0f;
  --r->mAreaCount;
}

// If the save dialog fails or is cancelled, nothing is drawn or written.
void saveMarkedImage(TPSA* r) {
  FSRef file;
  CFStringRef message = myGetLocalizedCFString("SAVEFILEAS");
  const OSStatus err = myNavServSaveFileFSRef(nullptr, message, CFSTR("Image Selection Area.tiff"), &file, 0,
                                              FOUR_CHAR_CODE("TIFF"), 5, 21);
  if (message != nullptr) CFRelease(message);
  if (err != noErr) return;
  // The highlight is dropped and the image re-rendered first, so the saved image has no blue box.
  // It still has the red border band and the labels.
  r->mHighlighted = -1;
  myUpdateThePixelAreaHIView(r);
  CGImageRef image = r->theImageView != nullptr ? HIImageViewCopyImage(r->theImageView) : nullptr;
  if (image == nullptr) {
    myPostAlert("", "HIImageViewCopyImage failed - Apple broke this in leopard");
    return;
  }
  if (mySaveCGImageRefToFileFSRef(file, FOUR_CHAR_CODE("TIFF"), image) != noErr)
    myPostAlert("", "Saving tiff file of selectiosn points failed");
  CGImageRelease(image);
}

// Takes down whatever was made, in the reverse order of making.
void closeSheet(TPSA* r) {
  // Handlers are removed before their UPPs are disposed, and before the window goes, so no handler
  // runs against a half-torn record. Every step checks for null, so a record left partly built by
  // myGetPixelAreaSheet can be passed here.
  if (r->mViewHandler) RemoveEventHandler(r->mViewHandler);
  r->mViewHandler = nullptr;
  if (r->mViewHandlerUPP) DisposeEventHandlerUPP(r->mViewHandlerUPP);
  r->mViewHandlerUPP = nullptr;
  if (r->mWindowHandler) RemoveEventHandler(r->mWindowHandler);
  r->mWindowHandler = nullptr;
  if (r->mWindowHandlerUPP) DisposeEventHandlerUPP(r->mWindowHandlerUPP);
  r->mWindowHandlerUPP = nullptr;
  // Cleared before the magnifier view is disposed.
  r->mShowEnlarged = 0;
  if (r->mEnlargedView) DisposeControl(r->mEnlargedView);
  r->mEnlargedView = r->mEnlargedInstance = nullptr;
  std::free(r->mEnlargedBuffer);
  r->mEnlargedBuffer = nullptr;
  // Views not yet placed in the window are not disposed with it.
  if (r->theImageView && GetControlOwner(r->theImageView) == nullptr) DisposeControl(r->theImageView);
  if (r->mScrollView && GetControlOwner(r->mScrollView) == nullptr) DisposeControl(r->mScrollView);
  // The content view belongs to the window and goes with it.
  r->theImageView = r->mScrollView = r->mContentView = nullptr;
  if (r->mWindow) DisposeWindow(r->mWindow);
  r->mWindow = nullptr;
  r->mWindowTarget = r->mViewTarget = nullptr;
  // The magnifier class is unregistered only after the window holding its view is disposed.
  myUnregisterEnlargedViewClass(&r->mEnlargedClass);
  if (r->mEnlargedUPP) DisposeEventHandlerUPP(r->mEnlargedUPP);
  r->mEnlargedUPP = nullptr;
  // The grey image is freed last, because the rendering reads it.
  std::free(r->mGreyImage);
  r->mGreyImage = nullptr;
}

// Puts a scroll view into the content view and the image view into the scroll view, then installs
// the click handler on the image view. Default frame: origin 20,20, size up to 760 by 510, never
// larger than the image. The placeholder's frame, clipped the same way, replaces it when found. On
// failure it returns at once and leaves the pieces already made for closeSheet.
OSStatus buildImage(TPSA* r) {
  HIRect frame = CGRectMake(20, 20, std::min<CGFloat>(r->mWidth, 760), std::min<CGFloat>(r->mHeight, 510));
  ControlRef place = nullptr;
  const ControlID placeID{kImageArea, 0};
  if (GetControlByID(r->mWindow, &placeID, &place) == noErr && place != nullptr) {
    HIRect p;
    HIViewGetFrame(place, &p);
    frame = CGRectMake(p.origin.x, p.origin.y, std::min<CGFloat>(p.size.width, r->mWidth),
                       std::min<CGFloat>(p.size.height, r->mHeight));
  }
  OSStatus err =
      HIScrollViewCreate(kHIScrollViewOptionsVertScroll | kHIScrollViewOptionsHorizScroll, &r->mScrollView);
  if (err != noErr) return err;
  HIViewSetVisible(r->mScrollView, true);
  err = HIViewAddSubview(r->mContentView, r->mScrollView);
  if (err == noErr) err = HIViewSetFrame(r->mScrollView, &frame);
  if (err != noErr) return err;
  HIScrollViewSetScrollBarAutoHide(r->mScrollView, true);
  CGImageRef image = nullptr;
  // Any rendering failure is reported as memFullErr.
  if (myPixelAreaTransferImage(r, &image) != noErr) return memFullErr;
  err = HIImageViewCreate(image, &r->theImageView);
  CGImageRelease(image);
  if (err != noErr) return err;
  const ControlID imageID{kPixelAreaImageSignature, kPixelAreaImageID};
  SetControlID(r->theImageView, &imageID);
  r->mViewTarget = GetControlEventTarget(r->theImageView);
  r->mViewHandlerUPP = NewEventHandlerUPP(myPixelAreaViewEventHandler);
  err = InstallEventHandler(r->mViewTarget, r->mViewHandlerUPP, std::size(kViewEvents), kViewEvents, r,
                            &r->mViewHandler);
  if (err != noErr) return err;
  HIImageViewSetAlpha(r->theImageView, 1.0);
  HIImageViewSetOpaque(r->theImageView, false);
  HIViewSetVisible(r->theImageView, true);
  // With no scaling, image pixels map one to one onto view points, which the click and drag
  // coordinate arithmetic assumes.
  HIImageViewSetScaleToFit(r->theImageView, false);
  return HIViewAddSubview(r->mScrollView, r->theImageView);
}

}  // namespace

// Mean absolute deviation of the 8-bit samples in the box around (x, y). The mean is truncated to
// an integer. Example: areaSize 4 at (10, 10) covers columns and rows 8 to 11, 16 samples, and
// divides each sum by 16. It returns 0 for no frame, a zero size, or a box that would cross the
// top or left edge; the bottom and right edges are not checked here.
double myCalcPixelDifference(const UInt8* frame, UInt32 rowBytes, UInt32 x, UInt32 y, UInt32 areaSize) {
  const UInt32 half = areaSize / 2;
  if (frame == nullptr || areaSize == 0 || x < half || y < half) return 0.0;
  const UInt32 x0 = x - half, y0 = y - half, x1 = x + half, y1 = y + half;
  UInt32 sum = 0;
  for (UInt32 row = y0; row < y1; ++row)
    for (UInt32 col = x0; col < x1; ++col) sum += frame[size_t(row) * rowBytes + col];
  const float k = 1.0f / float(areaSize * areaSize);
  const SInt32 mean = SInt32(float(sum) * k);
  UInt32 deviation = 0;
  for (UInt32 row = y0; row < y1; ++row)
    for (UInt32 col = x0; col < x1; ++col) deviation += UInt32(std::abs(mean - SInt32(frame[size_t(row) * rowBytes + col])));
  return double(k * float(deviation));
}

// Wraps mGreyImage as a 32-bit image with alpha first and draws it into a fresh bitmap. It then
// overlays a translucent red band one area size wide along all four edges, and a box and label for
// every used slot. Core Graphics counts y from the bottom, so y becomes H - y. Every object is
// released on each path, and the result is memFullErr when any step failed.
OSStatus myPixelAreaTransferImage(TPSA* r, CGImageRef* outImage) {
  if (outImage == nullptr) return paramErr;
  *outImage = nullptr;
  if (r == nullptr || r->mGreyImage == nullptr) return memFullErr;
  const size_t width = r->mWidth, height = r->mHeight, rowBytes = 4 * width;
  const CGFloat W = CGFloat(width), H = CGFloat(height), s = CGFloat(r->mAreaSize);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGDataProviderRef provider =
      space ? CGDataProviderCreateWithData(nullptr, r->mGreyImage, height * rowBytes, nullptr) : nullptr;
  CGImageRef grey = provider ? CGImageCreate(width, height, 8, 32, rowBytes, space, kCGImageAlphaPremultipliedFirst,
                                             provider, nullptr, false, kCGRenderingIntentDefault)
                             : nullptr;
  // A scratch buffer. The image taken from the context does not depend on it, so it is freed at
  // the end.
  void* pixels = grey ? std::malloc(height * rowBytes) : nullptr;
  CGContextRef c =
      pixels ? CGBitmapContextCreate(pixels, width, height, 8, rowBytes, space, kCGImageAlphaPremultipliedFirst)
             : nullptr;
  if (c != nullptr) {
    CGContextSetInterpolationQuality(c, kCGInterpolationDefault);
    CGContextDrawImage(c, CGRectMake(0, 0, W, H), grey);
    // The border band where no area may be placed.
    CGContextSetRGBFillColor(c, 1.0, 0.0, 0.0, 0.25);
    CGContextFillRect(c, CGRectMake(0, 0, W, s));
    CGContextFillRect(c, CGRectMake(0, H - s, W, s));
    CGContextFillRect(c, CGRectMake(0, s, s, H - 2 * s));
    CGContextFillRect(c, CGRectMake(W - s, s, s, H - 2 * s));
    CGContextSelectFont(c, "Lucida Grande", 16.0, kCGEncodingMacRoman);
    CGContextSetTextDrawingMode(c, kCGTextFillStroke);
    CGContextSetRGBStrokeColor(c, 1.0, 0.1, 0.1, 1.0);
    CGContextSetRGBFillColor(c, 1.0, 0.1, 0.1, 1.0);
    const CGFloat half = CGFloat(r->mAreaSize / 2);
    for (UInt32 k = 0; k < kPixelAreaMax; ++k) {
      const CGFloat x = r->mAreaX[k], y = r->mAreaY[k];
      // Skips free slots marked -1.
      if (!(x > 0)) continue;
      // The highlighted area is drawn blue and always shows its value. Others are red and show a
      // value only when mShowValues is 1. Slot k is labelled k + 1.
      const bool highlighted = SInt32(k) == r->mHighlighted;
      char label[64];
      if (highlighted) {
        CGContextSetRGBStrokeColor(c, 0.1, 0.1, 1.0, 1.0);
        CGContextSetRGBFillColor(c, 0.1, 0.1, 1.0, 1.0);
      }
      if (highlighted || r->mShowValues == 1)
        std::snprintf(label, sizeof label, "%d, %.1f", int(k + 1), double(r->mAreaValue[k]));
      else
        std::snprintf(label, sizeof label, "%d", int(k + 1));
      CGContextStrokeRect(c, CGRectMake(x - half, H - y - half, s, s));
      CGContextShowTextAtPoint(c, x + half + 4, H - y - 6, label, std::strlen(label));
      // Puts the colours back to red for the areas after the highlighted one.
      if (highlighted) {
        CGContextSetRGBStrokeColor(c, 1.0, 0.1, 0.1, 1.0);
        CGContextSetRGBFillColor(c, 1.0, 0.1, 0.1, 1.0);
      }
    }
    *outImage = CGBitmapContextCreateImage(c);
    CGContextRelease(c);
  }
  CGImageRelease(grey);
  std::free(pixels);
  CGDataProviderRelease(provider);
  CGColorSpaceRelease(space);
  return *outImage != nullptr ? OSStatus(noErr) : OSStatus(memFullErr);
}

// When rendering fails the view keeps its previous image, but it is still shown and redrawn.
void myUpdateThePixelAreaHIView(TPSA* r) {
  if (r == nullptr || r->theImageView == nullptr) return;
  HIViewSetVisible(r->theImageView, false);
  CGImageRef image = nullptr;
  if (myPixelAreaTransferImage(r, &image) == noErr) {
    HIImageViewSetImage(r->theImageView, image);
    CGImageRelease(image);
  }
  HIViewSetVisible(r->theImageView, true);
  HIViewSetNeedsDisplay(r->theImageView, true);
}

// Each event first resets the cursor and, outside move mode, drops the highlight. Arrow keys can
// therefore only act in move mode.
OSStatus myPixelAreaWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<TPSA*>(userData);
  if (r == nullptr || r->mKind != kPixelAreaSheetTag) return eventNotHandledErr;
  setCursorForMode(r->mMode);
  if (r->mMode != kPixelAreaModeMove) clearHighlight(r);
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  // Returns not handled so other handlers also see mouse moves.
  if (cls == kEventClassMouse && kind == kEventMouseMoved) {
    UInt32 x = 0, y = 0;
    if (myEnlargedViewMousePoint(event, r->mWindow, r->mScrollView, r->theImageView, kViewSendFailure, &x, &y))
      mySelectTAVBlitEnlargedViewIntoImageWell3X(r, x, y);
    return eventNotHandledErr;
  }
  if (cls == kEventClassKeyboard && (kind == kEventRawKeyDown || kind == kEventRawKeyRepeat)) {
    const SInt32 k = r->mHighlighted;
    // Keys act only on a highlighted, used area; otherwise they pass on.
    if (k < 0 || UInt32(k) >= r->mAreaCount) return eventNotHandledErr;
    char key = 0;
    GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof key, nullptr, &key);
    const double m = 1.5 * double(r->mAreaSize);
    float x = r->mAreaX[k], y = r->mAreaY[k];
    bool within;
    switch (key) {
      // The comma operator tests the coordinate after the one-pixel step, then applies it.
      // Example: margin 30 and x 31, Left gives 30 > 30 false, so it beeps.
      case kLeftKey: within = double(x - 1) > m, x -= 1; break;
      case kRightKey: within = double(x + 1) < double(r->mWidth) - m, x += 1; break;
      case kUpKey: within = double(y - 1) > m, y -= 1; break;
      case kDownKey: within = double(y + 1) < double(r->mHeight) - m, y += 1; break;
      default: return eventNotHandledErr;
    }
    if (!within) {
      SysBeep(1);
      return noErr;
    }
    r->mAreaX[k] = x;
    r->mAreaY[k] = y;
    r->mAreaValue[k] = float(areaValue(r, x, y));
    myUpdateThePixelAreaHIView(r);
    return noErr;
  }
  if (cls != kEventClassCommand || kind != kEventCommandProcess) return eventNotHandledErr;
  HICommand command;
  if (OSStatus err = GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command,
                                       nullptr, &command))
    return err;
  // Computed once before the switch and used only to enable the mode buttons.
  const bool any = r->mAreaCount > 0, room = r->mAreaCount < kPixelAreaMax;
  switch (command.commandID) {
    case kAddCommand:
      clearHighlight(r);
      r->mMode = kPixelAreaModeAdd;
      // Add shows as pressed even when full, though it is then disabled.
      setButton(r, kAddCommand, room, true);
      setButton(r, kMoveCommand, any, false);
      setButton(r, kDeleteCommand, any, false);
      SetThemeCursor(kThemeCrossCursor);
      return noErr;
    case kMoveCommand:
      r->mMode = kPixelAreaModeMove;
      setButton(r, kAddCommand, room, false);
      setButton(r, kMoveCommand, any, true);
      setButton(r, kDeleteCommand, any, false);
      SetThemeCursor(kThemeOpenHandCursor);
      return noErr;
    case kDeleteCommand:
      clearHighlight(r);
      r->mMode = kPixelAreaModeDelete;
      setButton(r, kAddCommand, room, false);
      setButton(r, kMoveCommand, any, false);
      setButton(r, kDeleteCommand, any, true);
      SetThemeCursor(kThemePointingHandCursor);
      return noErr;
    case kClearCommand:
      // Back to the starting state: add mode, no areas, and Clear and OK disabled.
      clearAreas(r);
      r->mHighlighted = -1;
      myEnableDisableControl(r->mWindow, kClearCommand, 0, 0);
      myEnableDisableControl(r->mWindow, kOKButton, 0, 0);
      r->mMode = kPixelAreaModeAdd;
      setButton(r, kAddCommand, true, true);
      setButton(r, kMoveCommand, false, false);
      setButton(r, kDeleteCommand, false, false);
      myUpdateThePixelAreaHIView(r);
      return noErr;
    case kShowValuesCommand:
      // Only a redraw with areas present can look different.
      r->mShowValues = r->mShowValues != 0 ? 0 : 1;
      if (any) myUpdateThePixelAreaHIView(r);
      return noErr;
    case kSaveImageCommand:
      // Only the flag flips here; the file is written after OK, in myGetPixelAreaSheet.
      r->mSaveImage = r->mSaveImage != 0 ? 0 : 1;
      return noErr;
    default:
      // OK and Cancel end the modal loop and store the choice in mResult, which
      // myGetPixelAreaSheet reads.
      return myEndModalOnOKCancel(r->mWindow, command.commandID, &r->mResult) ? noErr : eventNotHandledErr;
  }
}

// Converts the click into frame pixels: the point in the view plus its scroll origin. Adding
// requires 1.5 × area size from the edges; the other modes require one area size. Every path
// returns not handled, so the control's own click handling still runs.
OSStatus myPixelAreaViewEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<TPSA*>(userData);
  if (r == nullptr || r->mKind != kPixelAreaSheetTag || r->theImageView == nullptr) return eventNotHandledErr;
  HIPoint where;
  if (!windowMouse(event, &where)) return eventNotHandledErr;
  HIViewConvertPoint(&where, nullptr, r->theImageView);
  HIPoint origin;
  if (!myEnlargedViewScrollOrigin(r->theImageView, kViewSendFailure, &origin)) return eventNotHandledErr;
  const double px = origin.x + where.x, py = origin.y + where.y;
  const double s = double(r->mAreaSize);
  const double m = r->mMode == kPixelAreaModeAdd ? 1.5 * s : s;
  if (!inside(r, px, py, m)) {
    SysBeep(1);
    return eventNotHandledErr;
  }
  switch (r->mMode) {
    case kPixelAreaModeAdd:
      // With the list full, a click leaves add mode instead of adding.
      if (r->mAreaCount >= kPixelAreaMax) {
        r->mMode = kPixelAreaModeNone;
        SetThemeCursor(kThemeArrowCursor);
        if (r->mHighlighted != -1) {
          r->mHighlighted = -1;
          updateControls(r);
        }
        return eventNotHandledErr;
      }
      {
        // Appended at mAreaCount, keeping used slots contiguous.
        const UInt32 k = r->mAreaCount;
        r->mAreaX[k] = float(px);
        r->mAreaY[k] = float(py);
        r->mAreaValue[k] = float(areaValue(r, r->mAreaX[k], r->mAreaY[k]));
        ++r->mAreaCount;
      }
      r->mHighlighted = -1;
      SetThemeCursor(kThemeCrossCursor);
      updateControls(r);
      return eventNotHandledErr;
    case kPixelAreaModeMove: {
      if (r->mAreaCount == 0) return eventNotHandledErr;
      const SInt32 hit = hitArea(r, px, py);
      // A first click on an area only highlights it; a click on the already highlighted area
      // starts the drag. Example: click area 2, and it turns blue; click it again and it follows
      // the mouse. A click on empty space sets the highlight to -1.
      const bool wasHighlighted = hit != -1 && hit == r->mHighlighted;
      r->mHighlighted = SInt16(hit);
      if (wasHighlighted) {
        dragArea(r, hit, px, py, origin);
        return eventNotHandledErr;
      }
      SetThemeCursor(kThemeOpenHandCursor);
      if (hit != -1) updateControls(r);
      return eventNotHandledErr;
    }
    case kPixelAreaModeDelete: {
      if (r->mAreaCount == 0) return eventNotHandledErr;
      const SInt32 hit = hitArea(r, px, py);
      if (hit == -1) return eventNotHandledErr;
      // Removing the last area returns to add mode, and updateControls then disables OK, Move and
      // Delete.
      if (r->mAreaCount == 1) {
        r->mAreaCount = 0;
        r->mAreaX[0] = r->mAreaY[0] = r->mAreaValue[0] = -1.0f;
        r->mMode = kPixelAreaModeAdd;
        SetThemeCursor(kThemeCrossCursor);
      } else {
        removeArea(r, UInt32(hit));
        SetThemeCursor(kThemePointingHandCursor);
      }
      r->mHighlighted = -1;
      updateControls(r);
      return eventNotHandledErr;
    }
    default:
      return eventNotHandledErr;
  }
}

// Stores the centre for the magnifier controller and describes mGreyImage as 32 bits per pixel
// with 4 × width row bytes.
void mySelectTAVBlitEnlargedViewIntoImageWell3X(TPSA* r, UInt32 x, UInt32 y) {
  if (r == nullptr || r->mWindow == nullptr) return;
  r->mViewCenterX = x;
  r->mViewCenterY = y;
  const EnlargedViewSource source{r->mGreyImage, 32, r->mWidth, r->mHeight, 4 * r->mWidth};
  myEnlargedViewBlit3X(r->mWindow, &source, r->mShowEnlarged, x, y, &r->mEnlargedBuffer);
}

// Gives the shared magnifier controller pointers into this record and a callback that re-blits
// around a new centre. With no record it runs without an owner.
OSStatus mySelectTAVEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  auto* r = static_cast<TPSA*>(userData);
  if (r == nullptr) return myEnlargedViewController(call, event, nullptr);
  const EnlargedViewOwner owner{r, &r->mEnlargedInstance, &r->mShowEnlarged, &r->mViewCenterX, &r->mViewCenterY,
                                [](void* record, UInt32 x, UInt32 y) {
                                  mySelectTAVBlitEnlargedViewIntoImageWell3X(static_cast<TPSA*>(record), x, y);
                                }};
  return myEnlargedViewController(call, event, &owner);
}

// Checks the frame, builds a zeroed record and an opaque grey copy of the frame, registers the
// magnifier class, loads and sizes the window from the nib, installs the handlers and builds the
// image view. It then runs an app-modal loop. On OK it fills list and may save the marked image;
// in every case it tears the sheet down.
OSStatus myGetPixelAreaSheet(WindowRef parent, UInt8* saveImage, UInt32 areaSize, UInt32 width, UInt32 height,
                             UInt32 rowBytes, const UInt8* reference, PixelAreaEntry* list) {
  if (list == nullptr) return paramErr;
  // A frame the sheet can't show or measure.
  if (reference == nullptr || width == 0 || height == 0 || rowBytes < width || width > 32767 || height > 32767)
    return paramErr;
  // calloc leaves every handle null, which closeSheet relies on when building fails part way.
  auto* r = static_cast<TPSA*>(std::calloc(1, sizeof(TPSA)));
  if (r == nullptr) return memFullErr;
  r->mKind = kPixelAreaSheetTag;
  r->mHighlighted = -1;
  r->mMode = kPixelAreaModeAdd;
  r->mSaveImage = saveImage != nullptr && *saveImage != 0 ? 1 : 0;
  r->mAreaSize = areaSize;
  r->mWidth = width;
  r->mHeight = height;
  r->mRowBytes = rowBytes;
  r->mReference = reference;
  clearAreas(r);
  r->mGreyImage = static_cast<UInt8*>(std::malloc(size_t(width) * height * 4));
  if (r->mGreyImage == nullptr) {
    std::free(r);
    return memFullErr;
  }
  // Example: a reference byte 0x80 becomes the pixel FF 80 80 80, opaque grey.
  for (UInt32 y = 0; y < height; ++y) {
    const UInt8* src = reference + size_t(y) * rowBytes;
    UInt8* dst = r->mGreyImage + size_t(y) * width * 4;
    for (UInt32 x = 0; x < width; ++x, dst += 4) {
      dst[0] = 0xFF;
      dst[1] = dst[2] = dst[3] = src[x];
    }
  }

  // Without its class the sheet simply has no magnifier.
  r->mEnlargedUPP = NewEventHandlerUPP(mySelectTAVEnlargedViewCustomeControlller);
  // Kept until the magnifier view is made, and released on every path.
  CFStringRef enlargedID = CFStringCreateWithCString(nullptr, kEnlargedClassID, kCFStringEncodingUTF8);
  if (myRegisterEnlargedViewClass(enlargedID, r->mEnlargedUPP, r, &r->mEnlargedClass) != noErr)
    r->mEnlargedClass = nullptr;

  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("SelectPixelArea"), &r->mWindow);
    DisposeNibReference(nib);
  }
  if (err == noErr) {
    SetWRefCon(r->mWindow, SRefCon(r));
    UInt32 w = 0, h = 0, left = 0, top = 0;
    // Moves and resizes the window only when the sizing call returns 1.
    if (myCalcOptimumWindowSizeforHIView(r->mWindow, kImageArea, 0, width, height, &w, &h, &left, &top) == 1) {
      MoveWindow(r->mWindow, SInt16(left), SInt16(top), false);
      SizeWindow(r->mWindow, SInt16(w), SInt16(h), true);
    }
    r->mWindowTarget = GetWindowEventTarget(r->mWindow);
    r->mWindowHandlerUPP = NewEventHandlerUPP(myPixelAreaWindowEventHandler);
    err = InstallEventHandler(r->mWindowTarget, r->mWindowHandlerUPP, std::size(kWindowEvents), kWindowEvents, r,
                              &r->mWindowHandler);
  }
  if (err == noErr) err = HIViewFindByID(HIViewGetRoot(r->mWindow), kHIViewWindowContentID, &r->mContentView);
  if (err == noErr) err = buildImage(r);
  // Tears down whatever was made so far and frees the record.
  if (err != noErr) {
    CFRelease(enlargedID);
    closeSheet(r);
    std::free(r);
    return err;
  }
  // The same starting state as Clear: add mode on, and Clear and OK disabled until an area exists.
  setButton(r, kAddCommand, true, true);
  setButton(r, kMoveCommand, false, false);
  setButton(r, kDeleteCommand, false, false);
  myEnableDisableControl(r->mWindow, kClearCommand, 0, 0);
  myEnableDisableControl(r->mWindow, kOKButton, 0, 0);
  setButton(r, kSaveImageCommand, true, r->mSaveImage != 0);
  if (r->mEnlargedClass != nullptr) {
    r->mEnlargedView = myCreateEnlargedView(r->mWindow, enlargedID);
    if (r->mEnlargedView != nullptr) r->mShowEnlarged = 1;
  }
  CFRelease(enlargedID);

  if (parent != nullptr)
    ShowSheetWindow(r->mWindow, parent);
  else
    ShowWindow(r->mWindow);
  SetThemeCursor(kThemeCrossCursor);
  // Blocks until OK or Cancel ends the loop.
  RunAppModalLoopForWindow(r->mWindow);
  SetThemeCursor(kThemeArrowCursor);
  // Stops the magnifier drawing before the teardown.
  r->mShowEnlarged = 0;

  OSStatus result = userCanceledErr;
  // Any result but 1 returns userCanceledErr and leaves list and *saveImage untouched.
  if (r->mResult == 1) {
    result = noErr;
    // Writes kPixelAreaMax entries, so list must hold that many. Free slots become {0, 0}, which
    // myCountPixelAreas skips, and coordinates are truncated.
    for (UInt32 k = 0; k < kPixelAreaMax; ++k) {
      const float x = r->mAreaX[k], y = r->mAreaY[k];
      list[k] = (x > 0 && y > 0) ? PixelAreaEntry{UInt32(x), UInt32(y)} : PixelAreaEntry{0, 0};
    }
    if (saveImage != nullptr) *saveImage = r->mSaveImage;
    // Saved while the window is still up, because the image is copied from its view.
    if (r->mSaveImage == 1) saveMarkedImage(r);
  }
  // Hidden before closeSheet disposes it.
  if (parent != nullptr)
    HideSheetWindow(r->mWindow);
  else
    HideWindow(r->mWindow);
  closeSheet(r);
  std::free(r);
  return result;
}

// A read flag of 1 reads; any other value writes. A read sets *wantsImage only after "VERS"
// verifies, to 1 when "UWAIM" is above 0. A write stores "VERS" and then "UWAIM" as 1.0 or 0.0 and
// synchronizes; a failed sync posts an alert but still returns noErr. If the domain string cannot
// be made, nothing happens and noErr is returned.
OSStatus myReadWritebUserWantsAreaImagePrefs(UInt8* wantsImage, UInt32 read) {
  if (wantsImage == nullptr) return paramErr;
  CFStringRef domain = CFStringCreateWithCString(nullptr, kPrefDomain, kCFStringEncodingUTF8);
  if (domain == nullptr) return noErr;
  OSStatus err = noErr;
  if (read == 1) {
    double value = 0.0;
    err = myVerifyCFStrForApplicationID(domain, CFSTR("VERS"), 0, 0.0, 0.0, &value);
    if (err == noErr) {
      value = 0.0;
      err = myVerifyCFStrForApplicationID(domain, CFSTR("UWAIM"), 0, 0.0, 0.0, &value);
      *wantsImage = (err == noErr && value > 0.0) ? 1 : 0;
    }
  } else {
    err = myWriteOutCFStrForDblApplicationID(domain, CFSTR("VERS"), kPrefVersion);
    if (err == noErr)
      err = myWriteOutCFStrForDblApplicationID(domain, CFSTR("UWAIM"), *wantsImage != 0 ? 1.0 : 0.0);
    if (err == noErr && !CFPreferencesAppSynchronize(domain)) myPostAlert("OSXER", "CFPREFERR");
  }
  CFRelease(domain);
  return err;
}
