/*
 * Runs an app-modal window in which up to four 32-bit layers are placed over one another on a grey
 * canvas 1.5 times the size of the largest layer. The user drags the active layer or moves it with
 * the arrow keys, and sets the size change and rotation of the size layer in three edit fields.
 * myManualyAlignImages stretches each layer's bytes in place for viewing, builds the canvas and
 * the window, installs the handlers and runs the loop. Every change ends in
 * myUpdateTheLRGBPixelArea, which redraws the reference layer and then the active layer into the
 * canvas and copies the visible part into the well and the enlarged view. On OK the intersection
 * of all layer boxes becomes the crop; closeWindow tears everything down on every exit path.
 */
#include "image_windows/LRGBAlign.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "image_windows/ImageWindow.h"
#include "pixel/StarProfile.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/coreservices/CoreServices.h"
#include "stacking/EnlargedView.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/ImageViews.h"

namespace {

// Control signatures in the nib window. The edit-field, popup and opaque signatures also serve as
// command IDs, which handleCommand compares against.
constexpr OSType kWell = FOUR_CHAR_CODE("IMAG");
constexpr OSType kHorzBar = FOUR_CHAR_CODE("SBHZ");
constexpr OSType kVertBar = FOUR_CHAR_CODE("SBVT");
constexpr OSType kEnlarged = FOUR_CHAR_CODE("ENLV");
constexpr OSType kActivePopup = FOUR_CHAR_CODE("ACLY");
constexpr OSType kSizePopup = FOUR_CHAR_CODE("SIZL");
constexpr OSType kWidthField = FOUR_CHAR_CODE("WIDL");
constexpr OSType kHeightField = FOUR_CHAR_CODE("HETL");
constexpr OSType kRotationField = FOUR_CHAR_CODE("ROAT");
constexpr OSType kOpaque = FOUR_CHAR_CODE("OPAQ");
// Command IDs of the two buttons. kOK is checked for a common area before it may end the modal
// loop.
constexpr UInt32 kOK = FOUR_CHAR_CODE("ok  ");
constexpr UInt32 kCancel = FOUR_CHAR_CODE("not!");

// Start value for the right and bottom of the intersection box. It is larger than any allowed
// canvas (at most 32767), so the first present layer's box always sets them.
constexpr SInt32 kCropStart = 40000;
constexpr float kDegreesToRadians = 0.017453292f;
constexpr char kEnlargedClassID[] = "com.skyloom.lrgbalign.enlargedView";

// Key codes of the arrow keys as characters.
constexpr char kTabKey = 9, kLeftArrow = 28, kRightArrow = 29, kUpArrow = 30, kDownArrow = 31;
constexpr char kReturnKey = 13, kEnterKey = 3;

// A layer slot counts only when its index is 0..3 and it holds an image.
bool present(const MyLRGBAlignDataStruct* r, UInt32 k) { return k < 4 && r->mLayerImage[k] != nullptr; }

// Natural size and no rotation: the layer's box is then exactly its offset rectangle, with no
// transformation needed.
bool untouched(const MyLRGBAlignDataStruct* r, UInt32 k) {
  return r->mScaledWidth[k] == r->mLayerWidth[k] && r->mScaledHeight[k] == r->mLayerHeight[k] &&
         r->mRotation[k] == 0.0f;
}

// A float to a whole number, saturating (NaN gives 0).
SInt32 truncToS32(double v) {
  if (std::isnan(v)) return 0;
  // Example: 3e9 gives 2147483647, and -5.7 truncates toward zero to -5.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return SInt32(-2147483647 - 1);
  return SInt32(v);
}

// The layer's transformation in the y-up canvas frame: scaled about the
// frame's origin, then turned about the rectangle's centre.
CGAffineTransform layerTransform(const MyLRGBAlignDataStruct* r, UInt32 k, CGRect rect) {
  const double cx = rect.origin.x + rect.size.width / 2, cy = rect.origin.y + rect.size.height / 2;
  // The angle is negated the same way as the CTM rotation in drawLayer, so the box computed from
  // this transform follows the drawn pixels.
  const float phi = r->mRotation[k] * -kDegreesToRadians;
  const float sx = float(r->mScaledWidth[k]) / float(r->mLayerWidth[k]);
  const float sy = float(r->mScaledHeight[k]) / float(r->mLayerHeight[k]);
  CGAffineTransform t = CGAffineTransformIdentity;
  // Applied to a point, the steps run in reverse order: first a scale about the frame origin, then
  // a rotation about the centre. A scale of 2 therefore also moves a rect's origin x from 100 to
  // 200.
  t = CGAffineTransformTranslate(t, cx, cy);
  t = CGAffineTransformRotate(t, phi);
  t = CGAffineTransformTranslate(t, -cx, -cy);
  t = CGAffineTransformScale(t, sx, sy);
  return t;
}

// Converts the top-down offset to the y-up frame. Example: canvas height 600, mOffsetY 100 and
// layer height 200 give y = 600 - 100 - 200 = 300.
CGRect layerRect(const MyLRGBAlignDataStruct* r, UInt32 k) {
  return CGRectMake(r->mOffsetX[k], double(r->mCanvasHeight) - double(r->mOffsetY[k]) - r->mLayerHeight[k],
                    r->mLayerWidth[k], r->mLayerHeight[k]);
}

void setFieldText(MyLRGBAlignDataStruct* r, ControlKeyFilterUPP filter) {
  const UInt32 k = r->mSizeLayer;
  char text[64];
  // The width and height fields show the change from the natural size, not the size itself.
  // Example: natural 400 and scaled 420 show "20".
  std::snprintf(text, sizeof text, "%d", int(SInt64(r->mScaledWidth[k]) - SInt64(r->mLayerWidth[k])));
  // The record is passed as each field's reference, so myAlignImageKeyProc can find it with
  // recordOf.
  mySetUpKeyFilterEditTextField(r->mWindow, kWidthField, 0, text, filter, SRefCon(r));
  std::snprintf(text, sizeof text, "%d", int(SInt64(r->mScaledHeight[k]) - SInt64(r->mLayerHeight[k])));
  mySetUpKeyFilterEditTextField(r->mWindow, kHeightField, 0, text, filter, SRefCon(r));
  myFormatEditTextValue(r->mRotation[k], 3, text, sizeof text);
  mySetUpKeyFilterEditTextField(r->mWindow, kRotationField, 0, text, filter, SRefCon(r));
}

// Refills the three fields after the size layer changes, with a fresh key filter for
// myAlignImageKeyProc.
void refillFields(MyLRGBAlignDataStruct* r) { setFieldText(r, NewControlKeyFilterUPP(myAlignImageKeyProc)); }

// Draws layer k into the canvas context with the given alpha layout.
void drawLayer(const MyLRGBAlignDataStruct* r, UInt32 k, CGContextRef context, CGColorSpaceRef space,
               CGImageAlphaInfo alpha) {
  // Missing or zero-sized layers draw nothing.
  if (!present(r, k) || r->mLayerWidth[k] == 0 || r->mLayerHeight[k] == 0) return;
  const size_t bytes = size_t(r->mLayerRowBytes[k]) * r->mLayerHeight[k];
  // No release callback is given, so the provider never frees the layer bytes; the record keeps
  // them.
  CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, r->mLayerImage[k], bytes, nullptr);
  // 8 bits per channel and 32 bits per pixel. The caller's alpha layout decides whether the first
  // byte is skipped (opaque) or used as alpha, which lets the active layer show the reference
  // through it.
  CGImageRef image = provider ? CGImageCreate(r->mLayerWidth[k], r->mLayerHeight[k], 8, 32, r->mLayerRowBytes[k],
                                              space, alpha, provider, nullptr, false, kCGRenderingIntentDefault)
                              : nullptr;
  if (image != nullptr) {
    const CGRect rect = layerRect(r, k);
    const float sx = float(r->mScaledWidth[k]) / float(r->mLayerWidth[k]);
    const float sy = float(r->mScaledHeight[k]) / float(r->mLayerHeight[k]);
    // Fast path: at natural size with no rotation the layer is drawn without touching the CTM.
    if (sx == 1.0f && sy == 1.0f && r->mRotation[k] == 0.0f) {
      CGContextDrawImage(context, rect, image);
    } else {
      const double cx = rect.origin.x + rect.size.width / 2, cy = rect.origin.y + rect.size.height / 2;
      CGContextSaveGState(context);
      // The same transformation as layerTransform, so the box from myLRGBAlignLayerBox encloses
      // what is drawn here.
      CGContextTranslateCTM(context, cx, cy);
      CGContextRotateCTM(context, -r->mRotation[k] * kDegreesToRadians);
      CGContextTranslateCTM(context, -cx, -cy);
      CGContextScaleCTM(context, sx, sy);
      CGContextDrawImage(context, rect, image);
      CGContextRestoreGState(context);
    }
  }
  CGImageRelease(image);
  CGDataProviderRelease(provider);
}

// The visible part of the canvas into the well.
void blitWell(MyLRGBAlignDataStruct* r) {
  if (r->mWindow == nullptr || r->mCanvas == nullptr) return;
  // A zoom of zero or below is treated as 1.
  const float zoom = r->mZoom > 0 ? r->mZoom : 1.0f;
  SInt32 w = r->mWellRect.right - r->mWellRect.left;
  SInt32 h = r->mWellRect.bottom - r->mWellRect.top;
  // The scroll bars cover part of the well, so the copied area leaves out their width and height.
  if (r->mVertBarShown) w -= r->mScrollBarSize;
  if (r->mHorzBarShown) h -= r->mScrollBarSize;
  // The scroll position is in well pixels, so dividing by the zoom gives the canvas pixel at the
  // well's corner.
  const SInt32 srcX = truncToS32(r->mScrollH / zoom), srcY = truncToS32(r->mScrollV / zoom);
  // A scroll position outside the canvas draws nothing, and the well keeps its old content.
  if (srcX < 0 || srcY < 0 || UInt32(srcX) >= r->mCanvasWidth || UInt32(srcY) >= r->mCanvasHeight) return;
  // A canvas smaller than the well: only the canvas is copied.
  w = std::min<SInt32>(w, SInt32(r->mCanvasWidth) - srcX);
  h = std::min<SInt32>(h, SInt32(r->mCanvasHeight) - srcY);
  if (w <= 0 || h <= 0) return;
  CGContextRef context = nullptr;
  CGrafPtr port = GetWindowPort(r->mWindow);
  if (CreateCGContextForPort(port, &context) != noErr || context == nullptr) return;
  Rect bounds;
  GetPortBounds(port, &bounds);
  const SInt32 portHeight = bounds.bottom - bounds.top;
  // The image starts at the source pixel but keeps the canvas row bytes, so it is a window into
  // the canvas rather than a copy.
  const UInt8* first = r->mCanvas + size_t(srcY) * r->mCanvasRowBytes + size_t(srcX) * 4;
  // Covers only up to the last pixel of the last row. Example: h 3, row bytes 4000 and w 500 give
  // 2 × 4000 + 2000 = 10000 bytes.
  const size_t bytes = size_t(h - 1) * r->mCanvasRowBytes + size_t(w) * 4;
  CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, first, bytes, nullptr);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGImageRef image = provider && space ? CGImageCreate(size_t(w), size_t(h), 8, 32, r->mCanvasRowBytes, space,
                                                       kCGImageAlphaNoneSkipFirst, provider, nullptr, false,
                                                       kCGRenderingIntentDefault)
                                       : nullptr;
  // Top-aligned with the well, in the port's y-up coordinates.
  if (image) CGContextDrawImage(context, CGRectMake(r->mWellRect.left, portHeight - r->mWellRect.top - h, w, h), image);
  CGImageRelease(image);
  CGColorSpaceRelease(space);
  CGDataProviderRelease(provider);
  // Flushes the drawing to the port before the context is released.
  CGContextSynchronize(context);
  CGContextRelease(context);
}

void layOutScrollBars(MyLRGBAlignDataStruct* r) {
  if (r->mWindow == nullptr) return;
  // Marks the well for redrawing, since its visible part may change.
  InvalWindowRect(r->mWindow, &r->mWellRect);
  const SInt32 wellW = r->mWellRect.right - r->mWellRect.left;
  const SInt32 wellH = r->mWellRect.bottom - r->mWellRect.top;
  const SInt32 size = r->mScrollBarSize;
  const SInt32 canvasW = SInt32(r->mCanvasWidth), canvasH = SInt32(r->mCanvasHeight);
  // Pulls the scroll position back so the view does not run past the canvas. Example: canvas 900,
  // well 600 and mScrollH 500 give 300.
  if (r->mScrollH + wellW > canvasW) r->mScrollH = SInt16(std::max<SInt32>(0, canvasW - wellW));
  if (r->mScrollV + wellH > canvasH) r->mScrollV = SInt16(std::max<SInt32>(0, canvasH - wellH));
  if (r->mHorzScrollBar) {
    if (canvasW > wellW) {
      // Rect fields are top, left, bottom, right. The horizontal bar lies along the well's bottom
      // and stops short by the bar size, leaving the corner.
      Rect b{SInt16(r->mWellRect.bottom - size), r->mWellRect.left, r->mWellRect.bottom,
             SInt16(r->mWellRect.left + wellW - size + 1)};
      SetControlBounds(r->mHorzScrollBar, &b);
      SetControl32BitMinimum(r->mHorzScrollBar, 0);
      // The range 0 .. canvas − well, with the well as the view size, gives a thumb in proportion
      // to the visible part.
      SetControl32BitMaximum(r->mHorzScrollBar, canvasW - wellW);
      SetControlViewSize(r->mHorzScrollBar, wellW);
      SetControl32BitValue(r->mHorzScrollBar, r->mScrollH);
      ShowControl(r->mHorzScrollBar);
      // blitWell and the content-click test read these flags to leave out the bars' area.
      r->mHorzBarShown = 1;
    } else {
      HideControl(r->mHorzScrollBar);
      r->mHorzBarShown = 0;
    }
  }
  if (r->mVertScrollBar) {
    if (canvasH > wellH) {
      Rect b{r->mWellRect.top, SInt16(r->mWellRect.right - size), SInt16(r->mWellRect.top + wellH - size + 1),
             r->mWellRect.right};
      SetControlBounds(r->mVertScrollBar, &b);
      SetControl32BitMinimum(r->mVertScrollBar, 0);
      SetControl32BitMaximum(r->mVertScrollBar, canvasH - wellH);
      SetControlViewSize(r->mVertScrollBar, wellH);
      SetControl32BitValue(r->mVertScrollBar, r->mScrollV);
      ShowControl(r->mVertScrollBar);
      r->mVertBarShown = 1;
    } else {
      HideControl(r->mVertScrollBar);
      r->mVertBarShown = 0;
    }
  }
}

MyLRGBAlignDataStruct* recordOf(void* p) {
  auto* r = static_cast<MyLRGBAlignDataStruct*>(p);
  // The tag set in myManualyAlignImages lets callbacks reject a reference that is not an align
  // record.
  return r != nullptr && r->mRecordTag == kLRGBAlignRecordTag ? r : nullptr;
}

void applyFocusedField(MyLRGBAlignDataStruct* r) {
  ControlRef focus = nullptr;
  // Applies the focused edit field's text before a click or tab moves the focus away.
  if (GetKeyboardFocus(r->mWindow, &focus) != noErr || focus == nullptr) return;
  ControlID id;
  if (GetControlID(focus, &id) == noErr) myAlignImagesProcessEdTextFields(r, id.signature, id.id);
}

void arrowMove(MyLRGBAlignDataStruct* r, char key) {
  const UInt32 k = r->mActiveLayer;
  if (k >= 4) return;
  // SInt64 holds the stepped value, so the bound tests cannot wrap.
  SInt64 x = r->mOffsetX[k], y = r->mOffsetY[k];
  bool ok = false;
  switch (key) {
    // One-pixel steps. x may run from 0 to mMaxLayerWidth inclusive, y from 0 to below
    // mMaxLayerHeight; the default branch is the down arrow, the only key left. Example: x 0 with
    // the left arrow gives -1, so the layer stays and the system beeps.
    case kLeftArrow: ok = --x >= 0; break;
    case kRightArrow: ok = ++x <= SInt64(r->mMaxLayerWidth); break;
    case kUpArrow: ok = --y >= 0; break;
    default: ok = ++y < SInt64(r->mMaxLayerHeight); break;
  }
  if (!ok) {
    SysBeep(1);
    return;
  }
  r->mOffsetX[k] = SInt32(x);
  r->mOffsetY[k] = SInt32(y);
  myUpdateTheLRGBPixelArea(r);
}

// The canvas point of a window-local mouse point (not rounded).
void canvasPoint(const MyLRGBAlignDataStruct* r, Point p, double* x, double* y) {
  // Example: zoom 1, well left 20, mScrollH 100 and mouse h 50 give x = 130.
  const double zoom = r->mZoom > 0 ? r->mZoom : 1.0;
  *x = (double(p.h - r->mWellRect.left) + r->mScrollH) / zoom;
  *y = (double(p.v - r->mWellRect.top) + r->mScrollV) / zoom;
}

void dragActiveLayer(MyLRGBAlignDataStruct* r, Point start) {
  const UInt32 k = r->mActiveLayer;
  if (k >= 4) return;
  // The closed hand shows while dragging; the open hand is set when the button is released.
  SetThemeCursor(kThemeClosedHandCursor);
  double lastX, lastY;
  canvasPoint(r, start, &lastX, &lastY);
  MouseTrackingResult result = kMouseTrackingMouseDown;
  // Each step moves the layer by the canvas distance from the last accepted point. A rejected step
  // beeps and leaves lastX and lastY, so the next event is measured from the last accepted point.
  while (result != kMouseTrackingMouseReleased) {
    Point p;
    if (TrackMouseLocation(nullptr, &p, &result) != noErr) break;
    double x, y;
    canvasPoint(r, p, &x, &y);
    const double dx = x - lastX, dy = y - lastY;
    const double nx = r->mOffsetX[k] + dx, ny = r->mOffsetY[k] + dy;
    // Only the bound in the direction of motion is tested: moving left or not at all checks the
    // lower bound, moving right checks the upper.
    const bool xOK = dx <= 0 ? nx >= 0 : nx <= double(r->mMaxLayerWidth);
    const bool yOK = dy <= 0 ? ny >= 0 : ny <= double(r->mMaxLayerHeight);
    if (xOK && yOK) {
      r->mOffsetX[k] = truncToS32(nx);
      r->mOffsetY[k] = truncToS32(ny);
      lastX = x;
      lastY = y;
      myUpdateTheLRGBPixelArea(r);
    } else {
      SysBeep(1);
    }
  }
  SetThemeCursor(kThemeOpenHandCursor);
}

OSStatus handleCommand(MyLRGBAlignDataStruct* r, UInt32 command) {
  switch (command) {
    case kWidthField:
    case kHeightField:
    case kRotationField:
      myAlignImagesProcessEdTextFields(r, command, 0);
      return noErr;
    case kOpaque:
      // Toggles between 0 and 1; drawing treats only 1 as opaque.
      r->mOpaque = r->mOpaque ? 0 : 1;
      myUpdateTheLRGBPixelArea(r);
      return noErr;
    case kActivePopup: {
      const SInt32 item = myGetControlValue(r->mWindow, kActivePopup, 0);
      // With four layers the item number is used as the layer index, otherwise the item number
      // minus 1. The popup is set up with the reverse mapping.
      const SInt32 layer = r->mLayerCount == 4 ? item : item - 1;
      if (layer >= 0 && layer < 4 && present(r, UInt32(layer)) && UInt32(layer) != r->mActiveLayer) {
        r->mActiveLayer = UInt32(layer);
        myUpdateTheLRGBPixelArea(r);
      }
      return noErr;
    }
    case kSizePopup: {
      const SInt32 item = myGetControlValue(r->mWindow, kSizePopup, 0);
      // With three layers the luma item is gone: item n is the layer n - 1 of red, green, blue.
      if (item >= 1 && item <= 4 && present(r, UInt32(item - 1))) {
        // The size layer is the one the width, height and rotation fields read and edit.
        r->mSizeLayer = UInt32(item - 1);
        // The fields then show the newly chosen layer's values.
        refillFields(r);
      }
      return noErr;
    }
    case kOK: {
      SInt32 box[4];
      // OK is refused while the layers share no area. The modal loop keeps running.
      if (!myLRGBAlignCommonArea(r, box)) {
        SysBeep(1);  // nothing in common: the import would get an empty picture
        return noErr;
      }
      myEndModalOnOKCancel(r->mWindow, command, &r->mAccepted);
      return noErr;
    }
    default:
      // Other commands, Cancel among them, go to myEndModalOnOKCancel with mAccepted. When it does
      // not take the command, the event is passed on.
      return myEndModalOnOKCancel(r->mWindow, command, &r->mAccepted) ? noErr : eventNotHandledErr;
  }
}

// Takes the window and everything made for it down.
void closeWindow(MyLRGBAlignDataStruct* r) {
  // Each resource is released only when set and is cleared afterwards. The failure paths of
  // myManualyAlignImages can therefore call this at any stage of construction.
  if (r->mWindow) HideWindow(r->mWindow);
  if (r->mWindowHandler) RemoveEventHandler(r->mWindowHandler);
  r->mWindowHandler = nullptr;
  if (r->mWindowHandlerUPP) DisposeEventHandlerUPP(r->mWindowHandlerUPP);
  r->mWindowHandlerUPP = nullptr;
  if (r->mScrollActionUPP) DisposeControlActionUPP(r->mScrollActionUPP);
  r->mScrollActionUPP = nullptr;
  // The enlarged view is disposed before the window that holds it.
  if (r->mEnlargedView) DisposeControl(r->mEnlargedView);
  r->mEnlargedView = nullptr;
  r->mEnlargedInstance = nullptr;
  std::free(r->mEnlargedBuffer);
  r->mEnlargedBuffer = nullptr;
  std::free(r->mCanvas);
  r->mCanvas = nullptr;
  if (r->mWindow) DisposeWindow(r->mWindow);
  r->mWindow = nullptr;
  r->mWindowTarget = nullptr;
  r->mHorzScrollBar = r->mVertScrollBar = nullptr;
  // The view class is unregistered only after its view and window are gone.
  myUnregisterEnlargedViewClass(&r->mEnlargedClass);
  if (r->mEnlargedUPP) DisposeEventHandlerUPP(r->mEnlargedUPP);
  r->mEnlargedUPP = nullptr;
}

}  // namespace

// Linear stretch of the three colour bytes of each pixel through a 256-entry table: lo maps to 0,
// lo + range to 255, and the first byte is left as it is.
void myLRGBAlignStretchBytes(UInt8* image, UInt32 width, UInt32 height, UInt32 rowBytes, SInt32 lo, SInt32 hi) {
  if (image == nullptr) return;
  SInt32 range = hi - lo;
  // An empty or reversed span leaves the image unchanged.
  if (range <= 0) return;
  // A narrow span is shown at 255 / 64 over 64 levels from lo, not cut at its
  // own top.
  range = std::max<SInt32>(range, 64);
  hi = lo + range;
  // 255 / range in 16.16 fixed point; the product's top bits give the table value. Example: lo 10
  // and hi 200 give a factor of about 1.342, so v 105 becomes about 95 × 1.342 = 127.
  const Fixed factor = FixDiv(Long2Fix(255), Long2Fix(range));
  UInt8 table[256];
  for (SInt32 v = 0; v < 256; ++v) {
    if (v <= lo) {
      table[v] = 0;
    } else if (v >= hi) {
      table[v] = 255;
    } else {
      const SInt64 product = SInt64(factor) * (v - lo);
      table[v] = product >= 0xFE0001 ? 255 : UInt8(product >> 16);
    }
  }
  for (UInt32 y = 0; y < height; ++y) {
    UInt8* p = image + size_t(y) * rowBytes;
    // p[0], the skipped or alpha byte, is not stretched.
    for (UInt32 x = 0; x < width; ++x, p += 4) {
      p[1] = table[p[1]];
      p[2] = table[p[2]];
      p[3] = table[p[3]];
    }
  }
}

void myLRGBAlignStretchDisplayCopy(UInt8* image, UInt32 width, UInt32 height, UInt32 rowBytes) {
  if (image == nullptr) return;
  // One histogram of all three colour bytes of all pixels, so a single stretch is shared by the
  // channels.
  auto* histogram = static_cast<UInt32*>(std::calloc(256, sizeof(UInt32)));
  if (histogram == nullptr) return;  // shown as it is
  for (UInt32 y = 0; y < height; ++y) {
    const UInt8* p = image + size_t(y) * rowBytes;
    for (UInt32 x = 0; x < width; ++x, p += 4) {
      ++histogram[p[1]];
      ++histogram[p[2]];
      ++histogram[p[3]];
    }
  }
  // lo and hi are the values myCalcMono8MedianVal returns for 0.005 and 0.995 of the histogram.
  const SInt32 lo = SInt32(myCalcMono8MedianVal(histogram, 0.005));
  const SInt32 hi = SInt32(myCalcMono8MedianVal(histogram, 0.995));
  std::free(histogram);
  myLRGBAlignStretchBytes(image, width, height, rowBytes, lo, hi);
}

void myLRGBAlignLayerBox(const MyLRGBAlignDataStruct* r, UInt32 k, SInt32 box[4]) {
  SInt64 left, top, right, bottom;
  // Untouched layers take their box straight from the offsets. The others take the bounding box of
  // the transformed rect, turned back from y-up to top-down.
  if (untouched(r, k)) {
    left = r->mOffsetX[k];
    top = r->mOffsetY[k];
    right = left + r->mLayerWidth[k];
    bottom = top + r->mLayerHeight[k];
  } else {
    const CGRect b = CGRectApplyAffineTransform(layerRect(r, k), layerTransform(r, k, layerRect(r, k)));
    left = truncToS32(b.origin.x);
    // Top-down top = canvas height − (y + height), which undoes layerRect.
    top = truncToS32(double(r->mCanvasHeight) - (b.size.height + b.origin.y));
    right = truncToS32(double(left) + b.size.width);
    bottom = truncToS32(double(top) + b.size.height);
  }
  // Held inside the canvas in signed arithmetic: a box past an edge keeps its
  // part on the canvas.
  box[0] = SInt32(std::clamp<SInt64>(left, 0, r->mCanvasWidth));
  box[1] = SInt32(std::clamp<SInt64>(top, 0, r->mCanvasHeight));
  box[2] = SInt32(std::clamp<SInt64>(right, 0, r->mCanvasWidth));
  box[3] = SInt32(std::clamp<SInt64>(bottom, 0, r->mCanvasHeight));
}

// Intersection of the boxes of all present layers, in top-down canvas pixels. It is true when the
// result has positive width and height.
bool myLRGBAlignCommonArea(const MyLRGBAlignDataStruct* r, SInt32 box[4]) {
  box[0] = box[1] = 0;
  box[2] = box[3] = kCropStart;
  for (UInt32 k = 0; k < 4; ++k) {
    if (!present(r, k)) continue;
    SInt32 b[4];
    myLRGBAlignLayerBox(r, k, b);
    box[0] = std::max(box[0], b[0]);
    box[1] = std::max(box[1], b[1]);
    box[2] = std::min(box[2], b[2]);
    box[3] = std::min(box[3], b[3]);
  }
  return box[2] > box[0] && box[3] > box[1];
}

void myUpdateTheLRGBPixelArea(MyLRGBAlignDataStruct* r) {
  if (r == nullptr || r->mCanvas == nullptr) return;
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  // The canvas is wrapped in a fresh bitmap context on each call. Drawing order matters: the grey
  // fill clears the canvas, the reference layer goes on opaque, and the active layer goes on top
  // with its alpha unless mOpaque is 1.
  CGContextRef context = space ? CGBitmapContextCreate(r->mCanvas, r->mCanvasWidth, r->mCanvasHeight, 8,
                                                       r->mCanvasRowBytes, space, kCGImageAlphaPremultipliedFirst)
                               : nullptr;
  if (context != nullptr) {
    CGContextSetLineWidth(context, 1.0);
    CGContextSetLineCap(context, kCGLineCapSquare);
    CGContextSetLineJoin(context, kCGLineJoinMiter);
    CGContextSetLineDash(context, 0, nullptr, 0);
    CGContextSetInterpolationQuality(context, kCGInterpolationDefault);
    CGContextSetRGBFillColor(context, 0.5, 0.5, 0.5, 1.0);
    CGContextFillRect(context, CGRectMake(0, 0, r->mCanvasWidth, r->mCanvasHeight));
    drawLayer(r, r->mReferenceLayer, context, space, kCGImageAlphaNoneSkipFirst);
    drawLayer(r, r->mActiveLayer, context, space, r->mOpaque == 1 ? kCGImageAlphaNoneSkipFirst : kCGImageAlphaFirst);
    CGContextRelease(context);
  }
  CGColorSpaceRelease(space);
  // Without a context nothing was drawn, so the well and the enlarged view are left as they were.
  if (context == nullptr) return;
  blitWell(r);
  // The enlarged view is redrawn at its last centre, so it shows the moved layer.
  if (r->mShowEnlarged) myLRGBAlignBlitEnlargedViewIntoImageWell3X(r, r->mViewCenterX, r->mViewCenterY);
}

void myLRGBAlignBlitEnlargedViewIntoImageWell3X(MyLRGBAlignDataStruct* r, UInt32 x, UInt32 y) {
  if (r == nullptr || r->mWindow == nullptr) return;
  // The centre is stored so later canvas updates redraw the same spot.
  r->mViewCenterX = x;
  r->mViewCenterY = y;
  const EnlargedViewSource source{r->mCanvas, 32, r->mCanvasWidth, r->mCanvasHeight, r->mCanvasRowBytes};
  myEnlargedViewBlit3X(r->mWindow, &source, r->mShowEnlarged, x, y, &r->mEnlargedBuffer);
}

OSStatus myLRGBAlignEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  auto* r = static_cast<MyLRGBAlignDataStruct*>(userData);
  if (r == nullptr) return myEnlargedViewController(call, event, nullptr);
  // Gives the shared controller pointers into this record and a blit callback, so its clicks and
  // moves update this window's enlarged view. A null userData goes to the controller with no
  // owner.
  const EnlargedViewOwner owner{r,
                                &r->mEnlargedInstance,
                                &r->mShowEnlarged,
                                &r->mViewCenterX,
                                &r->mViewCenterY,
                                [](void* record, UInt32 x, UInt32 y) {
                                  myLRGBAlignBlitEnlargedViewIntoImageWell3X(
                                      static_cast<MyLRGBAlignDataStruct*>(record), x, y);
                                }};
  return myEnlargedViewController(call, event, &owner);
}

OSStatus myAlignImagesProcessEdTextFields(MyLRGBAlignDataStruct* r, OSType signature, SInt32 id) {
  // Edits always apply to mSizeLayer. The result is always noErr, and a value that is unchanged or
  // rejected by the test routine redraws nothing.
  if (r == nullptr || r->mWindow == nullptr || r->mSizeLayer >= 4) return noErr;
  const UInt32 k = r->mSizeLayer;
  if (signature == kRotationField) {
    float value = r->mRotation[k];
    // The rotation is accepted within -360..360 degrees.
    if (myTestFloatEditTxt(r->mWindow, kRotationField, id, 3, 1, -360.0f, 360.0f, &value) == noErr &&
        value != r->mRotation[k]) {
      r->mRotation[k] = value;
      myUpdateTheLRGBPixelArea(r);
    }
  } else if (signature == kWidthField || signature == kHeightField) {
    const bool width = signature == kWidthField;
    const UInt32 natural = width ? r->mLayerWidth[k] : r->mLayerHeight[k];
    UInt32& scaled = width ? r->mScaledWidth[k] : r->mScaledHeight[k];
    const UInt32 canvas = width ? r->mCanvasWidth : r->mCanvasHeight;
    // The field holds the change from natural size. The range 1 − natural .. canvas keeps the
    // scaled size from 1 up to natural + canvas. Example: natural 400 and canvas 600 allow
    // −399..600, that is a size of 1..1000.
    SInt32 value = SInt32(SInt64(scaled) - SInt64(natural));
    const SInt32 before = value;
    if (myTestS32EditTxt(r->mWindow, signature, id, 1, 1 - SInt32(natural), SInt32(canvas), &value) == noErr &&
        value != before) {
      scaled = UInt32(SInt64(natural) + value);
      myUpdateTheLRGBPixelArea(r);
    }
  }
  return noErr;
}

ControlKeyFilterResult myAlignImageKeyProc(ControlRef control, SInt16*, SInt16* charCode, EventModifiers*) {
  auto* r = recordOf(reinterpret_cast<void*>(GetControlReference(control)));
  if (r == nullptr || charCode == nullptr) return kControlKeyFilterPassKey;
  // Return or Enter applies the field and is swallowed; every other key goes to the field.
  if (*charCode == kReturnKey || *charCode == kEnterKey) {
    ControlID id;
    if (GetControlID(control, &id) == noErr) myAlignImagesProcessEdTextFields(r, id.signature, id.id);
    return kControlKeyFilterBlockKey;
  }
  return kControlKeyFilterPassKey;
}

void myManualyAlignImagesWindowScrollImageUPPProc(ControlRef control, ControlPartCode part) {
  WindowRef window = GetControlOwner(control);
  auto* r = window ? recordOf(reinterpret_cast<void*>(GetWRefCon(window))) : nullptr;
  if (r == nullptr) return;
  const bool vertical = control == r->mVertScrollBar;
  // The arrows step 5 pixels; the page areas step the well's width or height.
  const SInt32 page = vertical ? r->mWellRect.bottom - r->mWellRect.top : r->mWellRect.right - r->mWellRect.left;
  SInt32 value = GetControl32BitValue(control);
  switch (part) {
    case kControlUpButtonPart: value -= 5; break;
    case kControlDownButtonPart: value += 5; break;
    case kControlPageUpPart: value -= page; break;
    case kControlPageDownPart: value += page; break;
    default: break;  // the thumb: the value as it stands
  }
  const SInt32 minimum = GetControl32BitMinimum(control), maximum = GetControl32BitMaximum(control);
  // Clamped to the control's range; a maximum below the minimum collapses to the minimum.
  value = std::clamp(value, minimum, std::max(minimum, maximum));
  SetControl32BitValue(control, value);
  // The scroll position is stored relative to the minimum, which layOutScrollBars sets to 0.
  if (vertical)
    r->mScrollV = SInt16(value - minimum);
  else
    r->mScrollH = SInt16(value - minimum);
  InvalWindowRect(r->mWindow, &r->mWellRect);
  // The redraw runs between BeginUpdate and EndUpdate, so the invalidated well is drawn at once.
  BeginUpdate(r->mWindow);
  myUpdateTheLRGBPixelArea(r);
  EndUpdate(r->mWindow);
}

OSStatus myManuallyAlignEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  MyLRGBAlignDataStruct* r = recordOf(userData);
  if (r == nullptr || r->mWindow == nullptr) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  // Mouse moves re-centre the enlarged view on the image point under the pointer. The event is
  // still passed on for default handling.
  if (cls == kEventClassMouse && kind == kEventMouseMoved) {
    UInt32 x = 0, y = 0;
    if (myEnlargedViewImagePoint(event, r->mWindow, r->mWellRect, r->mScrollH, r->mScrollV, r->mZoom, &x, &y) ==
        noErr)
      myLRGBAlignBlitEnlargedViewIntoImageWell3X(r, x, y);
    return eventNotHandledErr;
  }
  if (cls == kEventClassMouse && kind == kEventMouseDown) {
    // A click first applies the focused field, before the click can move the focus.
    applyFocusedField(r);
    return eventNotHandledErr;
  }
  if (cls == kEventClassCommand && kind == kEventCommandProcess) {
    HICommand command;
    if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr,
                          &command) != noErr)
      return eventNotHandledErr;
    return handleCommand(r, command.commandID);
  }
  if (cls == kEventClassWindow && kind == kEventWindowUpdate) {
    BeginUpdate(r->mWindow);
    myUpdateTheLRGBPixelArea(r);
    EndUpdate(r->mWindow);
    return noErr;
  }
  if (cls == kEventClassWindow && kind == kEventWindowDrawContent) {
    myUpdateTheLRGBPixelArea(r);
    return noErr;
  }
  if (cls == kEventClassWindow && kind == kEventWindowHandleContentClick) {
    // The window-local location is preferred. Otherwise the global location is converted to local.
    Point where{0, 0};
    if (GetEventParameter(event, kEventParamWindowMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr,
                          &where) != noErr) {
      if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr, &where) !=
          noErr)
        return eventNotHandledErr;
      SkyloomGlobalToLocal(r->mWindow, &where);
    }
    // The hit area is the well minus any scroll bar shown, so clicks on the bars reach the bars.
    const SInt32 right = r->mWellRect.right - (r->mVertBarShown ? r->mScrollBarSize : 0);
    const SInt32 bottom = r->mWellRect.bottom - (r->mHorzBarShown ? r->mScrollBarSize : 0);
    if (where.h >= r->mWellRect.left && where.h < right && where.v >= r->mWellRect.top && where.v < bottom)
      dragActiveLayer(r, where);
    else
      SetThemeCursor(kThemeArrowCursor);
    // Passed on, so the standard content-click handling, such as controls, still runs.
    return eventNotHandledErr;
  }
  if (cls == kEventClassKeyboard && (kind == kEventRawKeyDown || kind == kEventRawKeyRepeat)) {
    char key = 0;
    if (GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof key, nullptr, &key) != noErr)
      return eventNotHandledErr;
    switch (key) {
      // Tab applies the field and is passed on, so the focus still moves.
      case kTabKey:
        applyFocusedField(r);
        return eventNotHandledErr;
      case kLeftArrow:
      case kRightArrow:
      case kUpArrow:
      case kDownArrow:
        // Arrow keys move the active layer and are consumed, so they do not reach the edit fields.
        arrowMove(r, key);
        return noErr;
      default:
        return eventNotHandledErr;
    }
  }
  return eventNotHandledErr;
}

OSStatus myManualyAlignImages(MyLRGBAlignDataStruct* r) {
  if (r == nullptr) return paramErr;
  // Display copies stretched once for viewing; the canvas takes the largest layer.
  r->mMaxLayerWidth = r->mMaxLayerHeight = 0;
  for (UInt32 k = 0; k < 4; ++k) {
    if (!present(r, k)) continue;
    // Each present layer starts at natural size with no rotation.
    r->mRotation[k] = 0.0f;
    r->mScaledWidth[k] = r->mLayerWidth[k];
    r->mScaledHeight[k] = r->mLayerHeight[k];
    r->mMaxLayerWidth = std::max(r->mMaxLayerWidth, r->mLayerWidth[k]);
    r->mMaxLayerHeight = std::max(r->mMaxLayerHeight, r->mLayerHeight[k]);
    // Stretches the layer's own bytes in place for viewing.
    myLRGBAlignStretchDisplayCopy(r->mLayerImage[k], r->mLayerWidth[k], r->mLayerHeight[k], r->mLayerRowBytes[k]);
  }
  // The canvas is 1.5 times the largest layer. Example: 1000 × 800 gives 1500 × 1200 with 6000 row
  // bytes.
  r->mCanvasWidth = UInt32(UInt64(r->mMaxLayerWidth) * 3 / 2);
  r->mCanvasHeight = UInt32(UInt64(r->mMaxLayerHeight) * 3 / 2);
  r->mCanvasRowBytes = 4 * r->mCanvasWidth;
  r->mCanvasCenterX = r->mCanvasWidth / 2;
  r->mCanvasCenterY = r->mCanvasHeight / 2;
  // The tag is set before any callback can run, so recordOf accepts this record.
  r->mRecordTag = kLRGBAlignRecordTag;
  // Every handle is cleared first, so closeWindow on an early failure releases only what this call
  // made.
  r->mWindow = nullptr;
  r->mWindowTarget = nullptr;
  r->mWindowHandler = nullptr;
  r->mWindowHandlerUPP = nullptr;
  r->mScrollActionUPP = nullptr;
  r->mHorzScrollBar = r->mVertScrollBar = nullptr;
  r->mEnlargedClass = nullptr;
  r->mEnlargedUPP = nullptr;
  r->mEnlargedInstance = nullptr;
  r->mEnlargedView = nullptr;
  r->mEnlargedBuffer = nullptr;
  r->mShowEnlarged = 0;
  r->mViewCenterX = r->mViewCenterY = 0;
  r->mAccepted = 0;
  r->mSizeLayer = 0;
  r->mScrollH = r->mScrollV = 0;
  r->mHorzBarShown = r->mVertBarShown = 0;
  r->mScrollBarSize = 0;
  r->mZoom = 1.0f;
  r->mWellRect = Rect{0, 0, 0, 0};
  r->mCanvas = nullptr;
  // A canvas too large for a window's coordinates, or one that cannot be
  // made, ends the window before it is shown.
  const UInt64 canvasBytes = UInt64(r->mCanvasRowBytes) * r->mCanvasHeight + 16;
  if (r->mCanvasWidth == 0 || r->mCanvasHeight == 0 || r->mCanvasWidth > 32767 || r->mCanvasHeight > 32767)
    return memFullErr;
  r->mCanvas = static_cast<UInt8*>(std::malloc(size_t(canvasBytes)));
  if (r->mCanvas == nullptr) return memFullErr;
  for (UInt32 k = 0; k < 4; ++k) {
    if (!present(r, k)) continue;
    // Each layer starts centred on the canvas. Example: a 1000-pixel layer on a 1500-pixel canvas
    // gets offset 750 − 500 = 250.
    r->mOffsetX[k] = SInt32(r->mCanvasCenterX) - SInt32(r->mLayerWidth[k] / 2);
    r->mOffsetY[k] = SInt32(r->mCanvasCenterY) - SInt32(r->mLayerHeight[k] / 2);
  }
  r->mCanvasRect = Rect{0, 0, SInt16(r->mCanvasHeight), SInt16(r->mCanvasWidth)};

  // The enlarged-view class is set up before the window. Each later failure releases classID and
  // calls closeWindow.
  r->mEnlargedUPP = NewEventHandlerUPP(myLRGBAlignEnlargedViewCustomeControlller);
  if (r->mEnlargedUPP == nullptr) {
    closeWindow(r);
    return memFullErr;
  }
  CFStringRef classID = CFStringCreateWithCString(nullptr, kEnlargedClassID, kCFStringEncodingUTF8);
  OSStatus err = myRegisterEnlargedViewClass(classID, r->mEnlargedUPP, r, &r->mEnlargedClass);
  if (err != noErr) {
    CFRelease(classID);
    closeWindow(r);
    return err;
  }
  IBNibRef nib = nullptr;
  err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("LRGBAlign"), &r->mWindow);
    DisposeNibReference(nib);
  }
  if (err != noErr || r->mWindow == nullptr) {
    // Cleared so closeWindow does not dispose a window that was never made.
    r->mWindow = nullptr;
    CFRelease(classID);
    closeWindow(r);
    return err != noErr ? err : OSStatus(memFullErr);
  }
  // The record is stored as the window's reference, which the scroll action reads through
  // recordOf.
  SetWRefCon(r->mWindow, SRefCon(r));
  r->mWindowTarget = GetWindowEventTarget(r->mWindow);

  UInt32 newWidth = 0, newHeight = 0, left = 0, top = 0;
  // When the window is resized to fit the canvas, the controls are moved by the size difference
  // and the well is grown by it. Both controls, ids 0 and 1, of each field signature are moved.
  if (myCalcOptimumWindowSizeforHIView(r->mWindow, kWell, 0, r->mCanvasWidth, r->mCanvasHeight, &newWidth,
                                       &newHeight, &left, &top) == 1) {
    Rect content;
    GetWindowPortBounds(r->mWindow, &content);
    const SInt32 dw = SInt32(newWidth) - (content.right - content.left);
    const SInt32 dh = SInt32(newHeight) - (content.bottom - content.top);
    const OSType moved[] = {kCancel, kOK, kActivePopup, kSizePopup, kOpaque};
    for (OSType s : moved) myLocalOffsetControl(r->mWindow, s, 0, dw, dh);
    for (OSType s : {kWidthField, kHeightField, kRotationField}) {
      myLocalOffsetControl(r->mWindow, s, 0, dw, dh);
      myLocalOffsetControl(r->mWindow, s, 1, dw, dh);
    }
    // The enlarged view is moved only vertically.
    myLocalOffsetControl(r->mWindow, kEnlarged, 0, 0, dh);
    ControlRef well = nullptr;
    const ControlID wellID{kWell, 0};
    if (GetControlByID(r->mWindow, &wellID, &well) == noErr && well) {
      Rect b;
      GetControlBounds(well, &b);
      b.right = SInt16(b.right + dw);
      b.bottom = SInt16(b.bottom + dh);
      SetControlBounds(well, &b);
    }
    MoveWindow(r->mWindow, SInt16(left), SInt16(top), false);
    SizeWindow(r->mWindow, SInt16(newWidth), SInt16(newHeight), true);
  }
  {
    ControlRef well = nullptr;
    const ControlID wellID{kWell, 0};
    // mWellRect is read after any resizing; all well geometry uses it.
    if (GetControlByID(r->mWindow, &wellID, &well) == noErr && well) GetControlBounds(well, &r->mWellRect);
  }
  static const EventTypeSpec events[] = {
      {kEventClassMouse, kEventMouseMoved},          {kEventClassCommand, kEventCommandProcess},
      {kEventClassMouse, kEventMouseDown},           {kEventClassWindow, kEventWindowUpdate},
      {kEventClassWindow, kEventWindowDrawContent},  {kEventClassWindow, kEventWindowHandleContentClick},
      {kEventClassKeyboard, kEventRawKeyDown},       {kEventClassKeyboard, kEventRawKeyRepeat},
  };
  r->mWindowHandlerUPP = NewEventHandlerUPP(myManuallyAlignEventHandler);
  // The record is the handler's userData, and it is checked with recordOf on each event.
  err = InstallWindowEventHandler(r->mWindow, r->mWindowHandlerUPP, sizeof events / sizeof events[0], events, r,
                                  &r->mWindowHandler);
  if (err != noErr) {
    r->mWindowHandler = nullptr;
    CFRelease(classID);
    closeWindow(r);
    return err;
  }

  // Kept in a local so it can be disposed after the loop.
  const ControlKeyFilterUPP keyFilter = NewControlKeyFilterUPP(myAlignImageKeyProc);
  r->mScrollActionUPP = NewControlActionUPP(myManualyAlignImagesWindowScrollImageUPPProc);
  const ControlID vertID{kVertBar, 0}, horzID{kHorzBar, 0};
  GetControlByID(r->mWindow, &vertID, &r->mVertScrollBar);
  GetControlByID(r->mWindow, &horzID, &r->mHorzScrollBar);
  if (r->mVertScrollBar) {
    HideControl(r->mVertScrollBar);
    SetControlAction(r->mVertScrollBar, r->mScrollActionUPP);
  }
  if (r->mHorzScrollBar) {
    HideControl(r->mHorzScrollBar);
    Rect b;
    GetControlBounds(r->mHorzScrollBar, &b);
    // The horizontal bar's height serves as the size of both bars.
    r->mScrollBarSize = SInt16(b.bottom - b.top);
    SetControlAction(r->mHorzScrollBar, r->mScrollActionUPP);
  }
  // The bars are shown only when the canvas is larger than the well.
  layOutScrollBars(r);

  // The enlarged view exists only when its class was registered. mShowEnlarged turns on its
  // refreshes.
  if (r->mEnlargedClass != nullptr) {
    r->mEnlargedView = myCreateEnlargedView(r->mWindow, classID);
    if (r->mEnlargedView != nullptr) r->mShowEnlarged = 1;
  }
  CFRelease(classID);

  // mAccepted starts at 1 and is passed to myEndModalOnOKCancel. Only a value of 1 after the loop
  // yields a crop.
  r->mAccepted = 1;
  if (r->mLayerCount == 3) {
    myChangePopMenuControl(r->mWindow, kActivePopup, 2, -1, 0);
    myDeleteAPopMenuItem(r->mWindow, kSizePopup, 1);
  } else if (r->mLayerCount == 2) {
    mySetControlValue(r->mWindow, kActivePopup, 0, 2);
    myEnableDisableControl(r->mWindow, kActivePopup, 0, 0);
    myChangePopMenuControl(r->mWindow, kSizePopup, 3, -1, 0);
    myChangePopMenuControl(r->mWindow, kSizePopup, 4, -1, 0);
    mySetPopMenuControlString(r->mWindow, kSizePopup, 2, "RGB");
  }
  // The active popup is set with the reverse of handleCommand's mapping. With two layers it was
  // fixed at item 2 and disabled above.
  if (r->mLayerCount != 2 && r->mActiveLayer < 4)
    mySetControlValue(r->mWindow, kActivePopup, 0, SInt32(r->mLayerCount == 4 ? r->mActiveLayer : r->mActiveLayer + 1));
  r->mSizeLayer = 0;
  mySetControlValue(r->mWindow, kSizePopup, 0, 1);
  setFieldText(r, keyFilter);
  mySetEditTextSelectionAndFocus(r->mWindow, kWidthField, 0);

  ShowWindow(r->mWindow);
  SetThemeCursor(kThemeArrowCursor);
  myUpdateTheLRGBPixelArea(r);
  // Blocks here until the modal loop ends.
  RunAppModalLoopForWindow(r->mWindow);
  // Stops enlarged-view refreshes before the window is taken down.
  r->mShowEnlarged = 0;
  SetThemeCursor(kThemeArrowCursor);

  // The result is userCanceledErr unless the dialog was accepted and the layers share an area.
  // Example: boxes (10,20,900,700) and (0,5,880,710) give a crop of 10,20,880,700 and an 870 × 680
  // composite.
  OSStatus result = userCanceledErr;
  if (r->mAccepted == 1) {
    SInt32 box[4];
    if (myLRGBAlignCommonArea(r, box)) {
      r->mCropLeft = UInt32(box[0]);
      r->mCropTop = UInt32(box[1]);
      r->mCropRight = UInt32(box[2]);
      r->mCropBottom = UInt32(box[3]);
      r->mCompositeWidth = r->mCropRight - r->mCropLeft;
      r->mCompositeHeight = r->mCropBottom - r->mCropTop;
      result = noErr;
    }
  }
  // The filter is disposed only after the loop, since the fields use it until then.
  DisposeControlKeyFilterUPP(keyFilter);
  closeWindow(r);
  return result;
}
