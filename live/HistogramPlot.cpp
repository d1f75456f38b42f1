/*
 * Draws the live histogram into the control window's port through a CoreGraphics context.
 * myHistogramPlotGeometry turns the record's area into the plot rectangle and curve limits.
 * myHistogramPlotPoints turns one table into points through myHistogramPlotY, and strokeCurve
 * strokes them. Both public drawers open a context for the window's port, save its state, fill the
 * rectangle white, then restore, synchronize and release the context.
 */
#include "live/HistogramPlot.h"

#include <algorithm>

#include "pixel/Histogram.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"

namespace {

// 1 / 307200 (one over 640 x 480) in single precision.
constexpr float kCountScale = 3.2552084e-06f;
// Large enough that sharp peaks in the curve keep mitered joins instead of falling back to bevels.
constexpr CGFloat kMiterLimit = 5000.0;

struct Colour {
  CGFloat r, g, b;
};
constexpr Colour kRed{1, 0, 0};
constexpr Colour kGreen{0, 0.7, 0};
constexpr Colour kBlue{0, 0, 1};
constexpr Colour kBlack{0, 0, 0};

CGRect plotRect(const MyHistogramPlotGeometry& g) { return CGRectMake(g.x, g.y, g.width, g.height); }

void strokeCurve(CGContextRef ctx, const MyHistogramPlotGeometry& g, const UInt32* table,
                 UInt32 option, bool coarse, Colour colour) {
  // Sized for the fine plot's 256 points, the most myHistogramPlotPoints writes; n is 128 or 256,
  // so points[0] is always set.
  MyHistogramPlotPoint points[256];
  const UInt32 n = myHistogramPlotPoints(g, table, option, coarse, points);
  CGContextMoveToPoint(ctx, points[0].x, points[0].y);
  for (UInt32 i = 1; i < n; ++i) CGContextAddLineToPoint(ctx, points[i].x, points[i].y);
  CGContextSetRGBStrokeColor(ctx, colour.r, colour.g, colour.b, 1.0);
  CGContextStrokePath(ctx);
}

// The port, its height and a context for it; false when any is missing.
bool beginDrawing(MyCameraWindowDataStruct* record, CGContextRef* ctx, CGrafPtr* port) {
  *port = GetWindowPort(record->mControlWindow);
  // The context is only created once a port exists, and a call that reports noErr still counts as
  // failed if it leaves ctx null.
  return *port != nullptr && CreateCGContextForPort(*port, ctx) == noErr && *ctx != nullptr;
}

float portHeight(CGrafPtr port) {
  Rect bounds;
  GetPortBounds(port, &bounds);
  // The port height lets window-local coordinates, which run y down, be flipped into CoreGraphics
  // coordinates, which run y up.
  return float(bounds.bottom - bounds.top);
}

}  // namespace

MyHistogramPlotGeometry myHistogramPlotGeometry(const Rect& area, float portHeight) {
  MyHistogramPlotGeometry g{};
  g.x = float(area.left) + 3.0f;
  // For example, an area with left 10, right 110, top 150 and bottom 200 in a port of height 300
  // gives x 13, y 103, width 94 and height 44. That in turn gives x0 15, y0 105, yTop 145 and
  // scale 44 / 307200.
  g.y = portHeight - float(area.bottom) + 3.0f;
  g.width = float(area.right - area.left) - 6.0f;
  g.height = float(area.bottom - area.top) - 6.0f;
  // The curve limits come from P as a rectangle reads back (a negative size
  // of a tiny area counts from the other corner).
  const CGRect p = plotRect(g);
  const float ph = float(CGRectGetHeight(p));
  g.x0 = float(CGRectGetMinX(p)) + 2.0f;
  g.y0 = float(CGRectGetMinY(p)) + 2.0f;
  g.yTop = g.y0 + ph - 4.0f;
  g.scale = ph * kCountScale;
  return g;
}

float myHistogramPlotY(const MyHistogramPlotGeometry& g, UInt32 count, UInt32 option) {
  const UInt32 shift = option == 0 ? 0 : option - 1;
  // A shift of 32 or more is undefined on a 32-bit value, so it yields zero. At option 3 a count
  // of 1000 becomes 4000 and is drawn at y0 + 4000 x scale, capped at yTop.
  const UInt32 zoomed = shift >= 32 ? 0 : count << shift;
  return std::min(g.yTop, g.y0 + g.scale * float(zoomed));
}

UInt32 myHistogramPlotPoints(const MyHistogramPlotGeometry& g, const UInt32* table,
                             UInt32 option, bool coarse, MyHistogramPlotPoint* points) {
  const float pw = float(CGRectGetWidth(plotRect(g)));
  auto bin = [table](UInt32 i) { return myLoadHistogramBin(table, i); };
  if (coarse) {
    // The step is (pw - 6) / 64, so the 64 pairs span the same width as the 256 fine points.
    const float step = (pw - 6.0f) * 0.015625f;
    for (UInt32 k = 0; k < 64; ++k) {
      const float x = g.x0 + float(k) * step;
      points[2 * k] = {x, myHistogramPlotY(g, std::max(bin(4 * k), bin(4 * k + 2)), option)};
      points[2 * k + 1] = {x + 2.0f,
                           myHistogramPlotY(g, std::max(bin(4 * k + 1), bin(4 * k + 3)), option)};
    }
    return 128;
  }
  const float step = (pw - 6.0f) * 0.00390625f;
  for (UInt32 i = 0; i < 256; ++i) points[i] = {g.x0 + float(i) * step, myHistogramPlotY(g, bin(i), option)};
  return 256;
}

void myDrawHistoGram(MyCameraWindowDataStruct* record) {
  if (record == nullptr || record->mControlWindow == nullptr) return;
  const UInt32 option = record->mHistogramOption;
  if (option == 0 || myLoadHistogramReady(record) != 1 || record->mControlWindowShown != 1) return;
  // Display format items 2 and 4 select the three-colour plot; any other item draws mHistogramR
  // alone in black.
  const bool colour = record->mDisplayFormatItem == 2 || record->mDisplayFormatItem == 4;
  if (record->mHistogramR == nullptr ||
      (colour && (record->mHistogramG == nullptr || record->mHistogramB == nullptr)))
    return;

  CGContextRef ctx = nullptr;
  CGrafPtr port = nullptr;
  if (!beginDrawing(record, &ctx, &port)) return;
  // All join, miter, width and colour changes below happen between this save and the restore, so
  // they do not leak into other drawing on the port.
  CGContextSaveGState(ctx);
  CGContextSetLineJoin(ctx, kCGLineJoinMiter);
  CGContextSetMiterLimit(ctx, kMiterLimit);
  const MyHistogramPlotGeometry g = myHistogramPlotGeometry(record->mHistogramRect, portHeight(port));
  CGContextSetLineWidth(ctx, 1.0);
  CGContextSetRGBFillColor(ctx, 1.0, 1.0, 1.0, 1.0);
  CGContextFillRect(ctx, plotRect(g));

  const bool coarse = record->mIsLongExposureCamera == 1;
  strokeCurve(ctx, g, record->mHistogramR, option, coarse, colour ? kRed : kBlack);
  if (colour) {
    strokeCurve(ctx, g, record->mHistogramG, option, coarse, kGreen);
    strokeCurve(ctx, g, record->mHistogramB, option, coarse, kBlue);
  }
  CGContextSetRGBStrokeColor(ctx, 0.0, 0.0, 0.0, 1.0);
  CGContextRestoreGState(ctx);
  // Flushes the drawing to the port before the context is released.
  CGContextSynchronize(ctx);
  CGContextRelease(ctx);
}

void myEraseHistoGramArea(MyCameraWindowDataStruct* record) {
  // Unlike myDrawHistoGram, any nonzero shown flag allows erasing, and the histogram option and
  // readiness are not checked.
  if (record == nullptr || record->mControlWindow == nullptr || record->mControlWindowShown == 0)
    return;
  CGContextRef ctx = nullptr;
  CGrafPtr port = nullptr;
  if (!beginDrawing(record, &ctx, &port)) return;
  CGContextSaveGState(ctx);
  const MyHistogramPlotGeometry g = myHistogramPlotGeometry(record->mHistogramRect, portHeight(port));
  CGContextSetLineWidth(ctx, 1.0);
  CGContextSetRGBFillColor(ctx, 1.0, 1.0, 1.0, 1.0);
  CGContextFillRect(ctx, plotRect(g));
  CGContextRestoreGState(ctx);
  CGContextSynchronize(ctx);
  CGContextRelease(ctx);
}
