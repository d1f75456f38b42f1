/*
 * Draws a camera's live preview and its overlays into the video window. myDrawVideoPreview takes a
 * frame of four bytes per pixel and rows of width × 4 bytes, cuts out the part the zoom and scroll
 * offsets make visible, marks saturated pixels in place and wraps that region in a CGImage over
 * the frame's own bytes. Overlays (region of interest, reticle, status text, guiding marks,
 * tracking path, star measures, brightness area) are placed from frame coordinates through
 * ViewTransform, and each draw ends with the histogram and one automatic-exposure step.
 * myReSizePreviewWindowControls lays out the scroll bars and sets mDrawStateReset, so the next
 * draw resets the context's drawing state.
 */
#include "app/PreviewDrawing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/ExposureControls.h"
#include "live/HistogramPlot.h"
#include "pixel/SaturatingMath.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "utilities/Controls.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::loadRelaxed;
using skyloom_pixel::saturateTrunc;

// One full turn in radians, used as the end angle of every circle.
constexpr double kTwoPi = 6.283185307179586;

// Maps a frame pixel (origin top left, y downward) to context points (y upward): e.g. z 2, scroll
// (10, 4), height 480 turns pixel (100, 50) into (190, 384).
struct ViewTransform {
  double z, scrollH, scrollV, height;
  CGPoint operator()(double x, double y) const { return CGPoint{x * z - scrollH, height - y * z + scrollV}; }
};

void strokeCircle(CGContextRef c, CGPoint centre, double radius) {
  CGContextBeginPath(c);
  CGContextAddArc(c, centre.x, centre.y, radius, 0.0, kTwoPi, 0);
  CGContextStrokePath(c);
}

// The reticle's centre is the zoomed frame's centre shifted by the scroll offsets; dashed circles
// of radius 20, 40, 80 and so on are drawn while below half the shorter side, e.g. a 640 × 480
// zoomed frame gets 20, 40, 80 and 160.
void drawReticle(MyCameraWindowDataStruct* r, CGContextRef c, double z, double hd) {
  const double fw = double(r->mWidth) * z, fh = double(r->mHeight) * z;
  const double yb = hd - fh;
  const double cx = fw * 0.5 - r->mScrollOffset.h;
  const double cy = (yb + hd) * 0.5 + r->mScrollOffset.v;
  const double l = std::min(fw, fh);
  CGContextSetLineWidth(c, 1.5);
  const CGFloat dash[2] = {9.0, 6.0};
  CGContextSetLineDash(c, 0.0, dash, 2);
  CGContextSetRGBStrokeColor(c, 0.5, 0.5, 0.5, 1.0);
  double radius = 20.0;
  strokeCircle(c, {cx, cy}, radius);
  for (radius *= 2.0; radius < l * 0.5; radius *= 2.0) strokeCircle(c, {cx, cy}, radius);
  CGContextSetLineDash(c, 0.0, nullptr, 0);
  CGContextBeginPath(c);
  for (double y : {cy - 5.0, cy + 5.0}) {
    CGContextMoveToPoint(c, 0.0, y);
    CGContextAddLineToPoint(c, cx - 5.0, y);
    CGContextMoveToPoint(c, cx + 5.0, y);
    CGContextAddLineToPoint(c, fw, y);
  }
  for (double x : {cx - 5.0, cx + 5.0}) {
    CGContextMoveToPoint(c, x, yb);
    CGContextAddLineToPoint(c, x, cy - 5.0);
    CGContextMoveToPoint(c, x, cy + 5.0);
    CGContextAddLineToPoint(c, x, hd);
  }
  CGContextSetLineWidth(c, 1.3);
  CGContextStrokePath(c);
  // Black and a 1-point width are left in place for the overlays drawn after the reticle.
  CGContextSetRGBStrokeColor(c, 0.0, 0.0, 0.0, 1.0);
  CGContextSetLineWidth(c, 1.0);
}

void drawGuidingMarks(MyCameraWindowDataStruct* r, CGContextRef c, const ViewTransform& view) {
  CGContextSetLineWidth(c, 3.0);
  const float startX = loadRelaxed(r->mStartX), startY = loadRelaxed(r->mStartY);
  // A start position of 0 or below counts as unset and draws no red cross or track box.
  if (startX > 0) {
    const CGPoint p = view(startX, startY);
    CGContextBeginPath(c);
    myDrawCross(c, float(p.x), float(p.y), 16.0f, 1);
    CGContextSetRGBStrokeColor(c, 1.0, 0.0, 0.0, 0.7);
    CGContextStrokePath(c);
    const float boxW = loadRelaxed(r->mTrackBoxWidth), boxH = loadRelaxed(r->mTrackBoxHeight);
    if (boxW > 0 && boxH > 0) {
      const double w = boxW * view.z, h = boxH * view.z;
      CGContextStrokeRect(c, CGRectMake(p.x - w * 0.5, p.y - h * 0.5, w, h));
    }
  }
  const float currentX = loadRelaxed(r->mCurrentX), currentY = loadRelaxed(r->mCurrentY);
  if (currentX > 0) {
    const CGPoint t = view(currentX, currentY);
    if (loadRelaxed(r->mGuidingOn) == 1) {
      const UInt32 orientation = loadRelaxed(r->Orientation);
      // With orientation 0 the line follows the slope, e.g. slope 0.5 ends a segment at (t.x + 64,
      // t.y + 32); orientation 1 is horizontal, 2 vertical, and any other value draws no line.
      double dx = 0, dy = 0;  // the direction of the RA line, per unit of offset
      bool draw = true;
      if (orientation == 1) {
        dx = 1.0;
      } else if (orientation == 0) {
        dx = 1.0;
        dy = loadRelaxed(r->MSlopeFloat);
      } else if (orientation == 2) {
        dy = 1.0;
      } else {
        draw = false;
      }
      if (draw) {
        CGContextBeginPath(c);
        CGContextMoveToPoint(c, t.x - 6.0 * dx, t.y - 6.0 * dy);
        CGContextAddLineToPoint(c, t.x - 64.0 * dx, t.y - 64.0 * dy);
        CGContextMoveToPoint(c, t.x + 6.0 * dx, t.y + 6.0 * dy);
        CGContextAddLineToPoint(c, t.x + 64.0 * dx, t.y + 64.0 * dy);
        CGContextSetRGBStrokeColor(c, 1.0, 1.0, 0.0, 0.7);
        CGContextStrokePath(c);
      }
    }
    CGContextBeginPath(c);
    myDrawCross(c, float(t.x), float(t.y), 16.0f, 1);
    CGContextSetRGBStrokeColor(c, 0.0, 1.0, 0.0, 0.7);
    CGContextStrokePath(c);
  }
  CGContextSetRGBStrokeColor(c, 1.0, 1.0, 1.0, 1.0);
}

void drawStarMeasure(MyCameraWindowDataStruct* r, CGContextRef c, const ViewTransform& view, double hd) {
  // A found flag of 0 or below shows only the re-acquire message, and none of the circles or
  // values.
  if (loadRelaxed(r->mFWHMFound) <= 0) {
    myDrawATSUIText(c, r->mRedTextStyle, 12.0f, float(hd - 40.0), "Lost Track of  Star, trying to re-acquire..");
    return;
  }
  const CGPoint p = view(loadRelaxed(r->mStartX), loadRelaxed(r->mStartY));
  const float fwhm = loadRelaxed(r->mFWHM), prevFWHM = loadRelaxed(r->mPrevFWHM);
  const float hfd = loadRelaxed(r->mHFD), prevHFD = loadRelaxed(r->mPrevHFD);
  const float peak = loadRelaxed(r->mStarPeak), prevPeak = loadRelaxed(r->mPrevStarPeak);
  char text[96];

  CGContextSetRGBStrokeColor(c, 1.0, 0.0, 0.0, 0.5);
  CGContextSetRGBFillColor(c, 1.0, 0.0, 0.0, 0.5);
  // The previous measure is drawn at half opacity, and only when positive; each circle's radius is
  // ten times its measure.
  if (prevFWHM > 0) strokeCircle(c, p, prevFWHM * 10.0);
  CGContextSetRGBStrokeColor(c, 1.0, 0.0, 0.0, 1.0);
  CGContextSetRGBFillColor(c, 1.0, 0.0, 0.0, 1.0);
  strokeCircle(c, p, fwhm * 10.0);
  // The second number is the previous value minus the current one, so a shrinking star shows a
  // positive change.
  snprintf(text, sizeof text, "FWHM: %5.2f  %5.1f", double(fwhm), double(prevFWHM - fwhm));
  myDrawATSUIText(c, r->mRedTextStyle, 12.0f, float(hd - 40.0), text);

  CGContextSetRGBStrokeColor(c, 1.0, 1.0, 0.0, 0.5);
  CGContextSetRGBFillColor(c, 1.0, 1.0, 0.0, 0.5);
  if (prevHFD > 0) strokeCircle(c, p, prevHFD * 10.0);
  CGContextSetRGBStrokeColor(c, 1.0, 1.0, 0.0, 1.0);
  CGContextSetRGBFillColor(c, 1.0, 1.0, 0.0, 1.0);
  strokeCircle(c, p, hfd * 10.0);
  snprintf(text, sizeof text, "HFD: %5.2f  %5.1f", double(hfd), double(prevHFD - hfd));
  myDrawATSUIText(c, r->mYellowTextStyle, 12.0f, float(hd - 85.0), text);

  // The peak is held on the 8-bit scale; deep frames show it on 16 bits.
  const double scale = r->mBitsPerPixel == 12 || r->mBitsPerPixel == 16 ? 257.0 : 1.0;
  const double shownPeak = double(peak) * scale;
  const double change = double(peak) * scale - double(prevPeak) * scale;
  snprintf(text, sizeof text, "Max: %5.1f %i", shownPeak, saturateTrunc<SInt32>(std::round(change)));
  myDrawATSUIText(c, r->mGreenTextStyle, 12.0f, float(hd - 130.0), text);
  CGContextSetRGBStrokeColor(c, 1.0, 1.0, 1.0, 1.0);
  CGContextSetLineWidth(c, 1.0);
}

}  // namespace

// Each entry holds 255 and then the three channels scaled by i times the colour's fraction,
// written byte by byte so the memory order is the same on any host; e.g. red 65535 and green 32768
// give 200 and 100 at i = 200. A null table writes nothing.
void myFillInCourizedARGB32Table(UInt32* table, RGBColor colour) {
  if (!table) return;
  const double scale = 1.0 / 65535.0;
  const double r = colour.red * scale;
  const double g = colour.green * scale;
  const double b = colour.blue * scale;
  for (int i = 0; i < 256; ++i) {
    const UInt8 bytes[4] = {255, UInt8(std::min(255, int(r * i))), UInt8(std::min(255, int(g * i))),
                            UInt8(std::min(255, int(b * i)))};
    std::memcpy(&table[i], bytes, 4);
  }
}

// Items 3-9 are fixed scales and item 10 fits the frame to the screen; any other item, or a fit
// without frame size or screen bounds, gives 1.
float myZoomMenuToScaleValue(MyCameraWindowDataStruct* record, SInt16 item) {
  switch (item) {
    case 3: return 0.25f;
    case 4: return 0.5f;
    case 5: return 0.75f;
    case 6: return 1.0f;
    case 7: return 2.0f;
    case 8: return 4.0f;
    case 9: return 8.0f;
    case 10: break;
    default: return 1.0f;
  }
  Rect bounds;
  if (record == nullptr || record->mWidth == 0 || record->mHeight == 0 ||
      GetAvailableWindowPositioningBounds(GetMainDevice(), &bounds) != noErr)
    return 1.0f;
  const float width = float(bounds.right - bounds.left);
  const float height = float(bounds.bottom - bounds.top);
  float f = width / float(record->mWidth);
  // The fit starts from the screen width and shrinks so the zoomed height fits in the screen
  // height less 32, e.g. 1440 × 900 and a 1280 × 960 frame give 868 / 960 ≈ 0.904.
  if (height - 32.0f < f * float(record->mHeight)) f = (height - 32.0f) / float(record->mHeight);
  return f;
}

OSStatus myReSizePreviewWindowControls(WindowRef window) {
  if (window == nullptr) return paramErr;
  auto* r = reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(window));
  if (r == nullptr || r->mKind != kMyCameraWindowDataKind) return paramErr;
  Rect port;
  GetWindowPortBounds(window, &port);
  const SInt32 w = port.right - port.left, h = port.bottom - port.top;
  InvalWindowRect(window, &port);
  // The preview rectangle's right and bottom serve as the zoomed image's extent in window pixels.
  const SInt32 zw = r->mPreviewRect.right, zh = r->mPreviewRect.bottom;
  const SInt16 t = r->mScrollBarThickness;
  // A window larger than the zoomed image would give a negative offset,
  // which would place the visible region before the frame: 0 then.
  if (zw <= r->mScrollOffset.h + w) r->mScrollOffset.h = SInt16(std::max<SInt32>(0, zw - w));
  if (zh <= r->mScrollOffset.v + h) r->mScrollOffset.v = SInt16(std::max<SInt32>(0, zh - h));

  const SInt32 maxH = zw - w;
  // A bar appears only when the zoomed image extends beyond the window by more than the preview
  // rectangle's left or top, which also serves as the bar's minimum.
  if (maxH > r->mPreviewRect.left) {
    MoveControl(r->mHScrollBar, 0, SInt16(h - t));
    SizeControl(r->mHScrollBar, SInt16(w - t + 1), t);
    SetControl32BitMinimum(r->mHScrollBar, r->mPreviewRect.left);
    SetControl32BitMaximum(r->mHScrollBar, maxH);
    SetControlViewSize(r->mHScrollBar, w);
    // An offset of 0 is moved to the middle of the range, e.g. 2560 zoomed against a 1000-wide
    // window gives 780, so the view opens centred.
    if (r->mScrollOffset.h == 0) r->mScrollOffset.h = saturateTrunc<SInt16>(maxH * 0.5);
    SetControl32BitValue(r->mHScrollBar, r->mScrollOffset.h);
    if (!IsControlVisible(r->mHScrollBar)) ShowControl(r->mHScrollBar);
    r->mHScrollShown = 1;
  } else {
    if (IsControlVisible(r->mHScrollBar)) HideControl(r->mHScrollBar);
    r->mHScrollShown = 0;
  }
  const SInt32 maxV = zh - h;
  if (maxV > r->mPreviewRect.top) {
    MoveControl(r->mVScrollBar, SInt16(w - t), 0);
    SizeControl(r->mVScrollBar, t, SInt16(h - t + 1));
    SetControl32BitMinimum(r->mVScrollBar, r->mPreviewRect.top);
    SetControl32BitMaximum(r->mVScrollBar, maxV);
    SetControlViewSize(r->mVScrollBar, h);
    if (r->mScrollOffset.v == 0) r->mScrollOffset.v = saturateTrunc<SInt16>(maxV * 0.5);
    SetControl32BitValue(r->mVScrollBar, r->mScrollOffset.v);
    if (!IsControlVisible(r->mVScrollBar)) ShowControl(r->mVScrollBar);
    r->mVScrollShown = 1;
  } else {
    if (IsControlVisible(r->mVScrollBar)) HideControl(r->mVScrollBar);
    r->mVScrollShown = 0;
  }
  // The next draw reinitialises the context's line, dash, interpolation and colour state.
  r->mDrawStateReset = 1;
  return noErr;
}

void myMarkSaturatedPixels(UInt8* region, UInt32 columns, UInt32 rows, size_t rowBytes, UInt32 cutoff) {
  if (region == nullptr) return;
  // The threshold is one below the cutoff, e.g. 255 marks channels of 254 and above; a cutoff of 0
  // gives threshold 0 and so marks every pixel.
  const UInt32 t = cutoff == 0 ? 0 : cutoff - 1;
  if (t > 255) return;  // no 8-bit channel reaches it
  const UInt8 threshold = UInt8(t);
  for (UInt32 y = 0; y < rows; ++y) {
    UInt8* p = region + size_t(y) * rowBytes;
    for (UInt32 x = 0; x < columns; ++x, p += 4) {
      // Only the three bytes after the skipped first byte are tested; a hit becomes FF FF 00 00,
      // which shows as pure red under the skip-first layout used for the image.
      const bool hit = (p[1] >= threshold) | (p[2] >= threshold) | (p[3] >= threshold);
      if (hit) {
        p[0] = 0xFF;
        p[1] = 0xFF;
        p[2] = 0x00;
        p[3] = 0x00;
      }
    }
  }
}

// Piecewise linear segments: e.g. 1.0 gives (1.0 − 0.3) × 75.29 ≈ 52.7; above 9, rate code 4 uses
// steeper segments from 255 than codes 3 and the others.
double myTSLV1501ExposureToSliderValue(double e, UInt32 rateCode) {
  if (e < 2.01) return (e - 0.3) * 75.29411764705883;
  if (e < 5.01) return (e - 2.0) * 21.333333333333332 + 128.0;
  if (e < 9.01) return (e - 5.0) * 12.8 + 192.0;
  if (rateCode == 4) {
    if (e < 17.0) return (e - 9.0) * 16.0 + 255.0;
    return (e - 17.0) * 7.8383343539497865 + 383.0;
  }
  if (rateCode == 3) {
    if (e < 33.34) return (e - 9.0) * 5.2609946568023025 + 255.0;
    return (e - 33.33) * 3.840384038403841 + 383.0;
  }
  if (e < 33.34) return (e - 9.0) * 5.2609946568023025 + 255.0;
  if (e < 66.67) return (e - 33.33) * 1.9201920192019204 + 383.0;
  return (e - 66.666) * 0.960009600096001 + 447.0;
}

void myDoAutoExposureStep(MyCameraWindowDataStruct* r) {
  if (r->mAutoExposureOn != 1 || r->mAutoShutterAvailable != 1) return;
  std::atomic_ref<UInt8> pending(r->mAutoExposurePending);
  // Nothing happens until the measuring side has set the pending flag to 1; the acquire load pairs
  // with the release stores below.
  if (pending.load(std::memory_order_acquire) != 1) return;
  const double target = loadRelaxed(r->mAutoExposureTarget);
  const double measured = loadRelaxed(r->mAutoExposureMeasured);
  SInt32 v;
  if (r->mIsLongExposureCamera == 1) {
    // A measurement of 0, below 0 or NaN clears the request without touching the exposure.
    if (!(measured > 0)) {
      pending.store(0, std::memory_order_release);
      return;
    }
    const double k = target / measured;
    // The current slider value is turned into an exposure, scaled by target over measured and
    // mapped back, then clamped to 0-511.
    const double e = k * myCalcTSLV1501SliderValToExposTimeMS(r->mShutterValue, r->mExposureRateItem);
    v = std::clamp(saturateTrunc<SInt32>(myTSLV1501ExposureToSliderValue(e, r->mExposureRateItem)), 0, 511);
  } else {
    const double range = double(r->mAbsShutterMax) - double(r->mAbsShutterMin);
    // A camera reporting one absolute value has no scale to move on.
    if (!(range != 0) || !(measured > 0)) {
      pending.store(0, std::memory_order_release);
      return;
    }
    const double k = target / measured;
    // Each slider step is 0.25 % of the absolute range, e.g. min 0, max 1000, value 100, target
    // 128, measured 64 give (2 × 100) / 2.5 = 80, then clamped to 1-400.
    const double shutter = (k * double(r->mAbsShutterValue) - double(r->mAbsShutterMin)) / (range * 0.0025);
    v = std::clamp(saturateTrunc<SInt32>(shutter), 1, 400);
  }
  mySetCCDExposTime(r, UInt32(v));
  mySetControlValue(r->mControlWindow, FOUR_CHAR_CODE("EXPO"), 0, v);
  // The request is cleared only after the new exposure and slider value are set, and the frame
  // count restarts from 0.
  pending.store(0, std::memory_order_release);
  std::atomic_ref<UInt32>(r->mAutoExposureFrameCount).store(0, std::memory_order_relaxed);
}

void myDrawVideoPreview(MyCameraWindowDataStruct* r, void* frame) {
  if (r == nullptr) return;
  CGContextRef c = nullptr;
  CGrafPtr port = GetWindowPort(r->mVideoWindow);
  const double z = r->mZoomScale;
  if (frame != nullptr && port != nullptr && z > 0 && r->mWidth > 0 && r->mHeight > 0 &&
      CreateCGContextForPort(port, &c) == noErr && c != nullptr) {
    // 1. The visible region of the frame, kept inside the frame whatever the
    // window's size and offsets.
    Rect bounds;
    GetWindowPortBounds(r->mVideoWindow, &bounds);
    const double w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    // Offsets are divided by the zoom and clamped so the region never starts or ends outside the
    // frame, e.g. width 1280, zoom 2, offset 300 and a 1000-wide window give first column 150 and
    // 500 columns.
    const UInt32 firstColumn = UInt32(std::clamp(std::trunc(r->mScrollOffset.h / z), 0.0, double(r->mWidth)));
    const UInt32 firstRow = UInt32(std::clamp(std::trunc(r->mScrollOffset.v / z), 0.0, double(r->mHeight)));
    const UInt32 columns = UInt32(std::clamp(std::trunc(w / z), 0.0, double(r->mWidth - firstColumn)));
    const UInt32 rows = UInt32(std::clamp(std::trunc(h / z), 0.0, double(r->mHeight - firstRow)));
    const size_t rowBytes = size_t(r->mWidth) * 4;
    UInt8* region = static_cast<UInt8*>(frame) + size_t(firstRow) * rowBytes + size_t(firstColumn) * 4;

    // 2. The clip leaves the scroll bars alone.
    const double thickness = r->mScrollBarThickness;
    // The context's origin is bottom left, so a visible horizontal bar moves the clip up by its
    // thickness and a vertical bar narrows it.
    const CGRect clip = CGRectMake(0, r->mHScrollShown ? thickness : 0, r->mVScrollShown ? w - thickness : w,
                                   r->mHScrollShown ? h - thickness : h);

    // 3. Saturation marks, written into the frame.
    if (r->mShowSaturated == 1) myMarkSaturatedPixels(region, columns, rows, rowBytes, r->mSaturationCutoff);

    // 4. The region as an image over the frame's own bytes.
    const size_t regionBytes = rows && columns ? size_t(rows - 1) * rowBytes + size_t(columns) * 4 : 0;
    // With no release callback the image reads the frame's bytes directly; it is released before
    // return, so the frame need only stay valid during this call.
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, region, regionBytes, nullptr);
    CGColorSpaceRef space = provider ? CGColorSpaceCreateDeviceRGB() : nullptr;
    CGImageRef image = space ? CGImageCreate(columns, rows, 8, 32, rowBytes, space, kCGImageAlphaNoneSkipFirst,
                                             provider, nullptr, false, kCGRenderingIntentDefault)
                             : nullptr;
    if (image != nullptr) {
      // 5. The picture.
      const double wd = columns * z, hd = rows * z;
      const ViewTransform view{z, double(r->mScrollOffset.h), double(r->mScrollOffset.v), hd};
      CGContextSaveGState(c);
      // The drawing state is set only on the first draw after a resize; the saved state is
      // restored once the overlays are drawn.
      if (r->mDrawStateReset == 1) {
        CGContextSetTextDrawingMode(c, kCGTextFillStroke);
        CGContextSetLineWidth(c, 1.0);
        CGContextSetLineCap(c, kCGLineCapSquare);
        CGContextSetLineJoin(c, kCGLineJoinMiter);
        CGContextSetLineDash(c, 0.0, nullptr, 0);
        CGContextSetInterpolationQuality(c, kCGInterpolationDefault);
        CGContextSetRGBFillColor(c, 1.0, 1.0, 1.0, 1.0);
        CGContextSetRGBStrokeColor(c, 0.0, 0.0, 0.0, 1.0);
      }
      CGContextClipToRect(c, clip);
      r->mDrawStateReset = 0;
      CGContextDrawImage(c, CGRectMake(0, 0, wd, hd), image);

      // 6. The software region of interest.
      if (r->mSoftROIEnabled == 1 && r->mSoftROIActive == 1) {
        CGContextSetLineWidth(c, 4.0);
        CGContextSetRGBStrokeColor(c, 0.5, 0.5, 0.5, 1.0);
        // A CG rectangle starts at its lower corner, so the region's bottom row (top + height) is
        // what gets mapped.
        const CGPoint p = view(r->mSoftROILeft, double(r->mSoftROITop) + r->mSoftROIHeight);
        CGContextStrokeRect(c, CGRectMake(p.x, p.y, r->mSoftROIWidth * z, r->mSoftROIHeight * z));
      }
      // 7. The centring reticle.
      if (r->mShowReticle == 1) drawReticle(r, c, z, hd);
      // 8. Status lines.
      myDrawPreviewWindowText(r, c, CGRectMake(0, 0, wd, hd));
      // 9. Guiding marks.
      if (loadRelaxed(r->mScopeControlActive) != 0 && loadRelaxed(r->mGuidingActive) != 0) drawGuidingMarks(r, c, view);
      // 10. The tracked object's path.
      CGContextSetLineWidth(c, 1.0);
      myDrawTrackingAnalysis(r, c, CGRectMake(0, 0, wd, hd));
      // 11. FWHM and HFD of the guide star.
      if (loadRelaxed(r->mFWHMOn) == 1) drawStarMeasure(r, c, view, hd);
      // 12. The brightness monitor's area.
      if (r->mBrightnessMonitorOn == 1) {
        CGContextSetLineWidth(c, 3.0);
        CGContextSetRGBStrokeColor(c, 0.0, 0.0, 1.0, 1.0);
        const float left = loadRelaxed(r->mTrackingArea[0]), top = loadRelaxed(r->mTrackingArea[1]);
        const float width = loadRelaxed(r->mTrackingArea[2]), height = loadRelaxed(r->mTrackingArea[3]);
        // As with the region of interest, the area's bottom edge is mapped to give the rectangle's
        // lower corner.
        const CGPoint p = view(left, double(top) + height);
        CGContextStrokeRect(c, CGRectMake(p.x, p.y, width * z, height * z));
      }
      CGContextRestoreGState(c);
    }
    CGImageRelease(image);
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
    // 13. The drawing is flushed to the window.
    CGContextSynchronize(c);
    CGContextRelease(c);
  }
  // 14. The histogram view.
  if (r->mHistogramOption != 0) myDrawHistoGram(r);
  // 15. Automatic exposure.
  myDoAutoExposureStep(r);
}
