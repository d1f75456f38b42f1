// The histogram and brightness-graph views and the brightness graph's
// painting. The views paint through their own context on the window's port;
// the draw event's context is not used.
#include "app/HistogramViews.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pixel/Histogram.h"
#include "live/HistogramPlot.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "utilities/Controls.h"

namespace {

enum class ViewKind { histogram, brightness };

// Repaints one view from the record. The histogram draws only when it is shown, an option is set
// and myLoadHistogramReady returns 1; otherwise its area is erased. The brightness graph does
// nothing unless the monitor flag is exactly 1, and it needs more than one sample before a curve
// is drawn.
void paintView(MyCameraWindowDataStruct* r, ViewKind kind) {
  if (kind == ViewKind::histogram) {
    if (r->mHistogramShown == 0) return;
    if (r->mHistogramOption != 0 && myLoadHistogramReady(r) == 1)
      myDrawHistoGram(r);
    else
      myEraseHistoGramArea(r);
    return;
  }
  if (r->mBrightnessMonitorOn != 1) return;
  // The acquire load pairs with the delivery thread's appends, so the samples counted here are
  // visible.
  if (std::atomic_ref<UInt32>(r->mTrackSampleCount).load(std::memory_order_acquire) > 1)
    myDrawBrightnessGraphAreaBox(r);
  else
    myEraseBrightnessGraphAreaBox(r);
}

// One handler serves both views. kind decides which record field receives the view and which
// painting runs. userData is the camera control record.
OSStatus viewHandler(EventHandlerCallRef call, EventRef event, void* userData, ViewKind kind) {
  if (userData == nullptr) return eventNotHandledErr;
  auto* r = static_cast<MyCameraWindowDataStruct*>(userData);
  const EventClass cls = GetEventClass(event);
  const EventKind what = GetEventKind(event);
  if (cls == kEventClassHIObject) {
    switch (what) {
      case kEventHIObjectConstruct: {
        HIObjectRef view = nullptr;
        GetEventParameter(event, kEventParamHIObjectInstance, typeHIObjectRef, nullptr, sizeof(view), nullptr,
                          &view);
        if (kind == ViewKind::histogram)
          r->mHistogramView = view;
        else
          r->mBrightnessGraphView = view;
        // Setting the instance parameter to the record makes the view's later events arrive with
        // that record as their user data.
        return SetEventParameter(event, kEventParamHIObjectInstance, typeVoidPtr, sizeof(userData), &userData);
      }
      case kEventHIObjectInitialize:
        return CallNextEventHandler(call, event);
      // The record is not owned by the view, so nothing is freed on destruct.
      case kEventHIObjectDestruct:
        return noErr;
      default:
        return eventNotHandledErr;
    }
  }
  if (cls == kEventClassControl) {
    switch (what) {
      case kEventControlInitialize: {
        // The base class initializes first; only then is embedding support added.
        CallNextEventHandler(call, event);
        return myAddControlFeatures(event, kControlSupportsEmbedding);
      }
      case kEventControlDraw:
      case kEventControlActivate:
      case kEventControlDeactivate:
        paintView(r, kind);
        return noErr;
      default:
        return eventNotHandledErr;
    }
  }
  return eventNotHandledErr;
}

// Context for the sheet's port, its height; false when either is missing.
bool beginSheet(MyCameraWindowDataStruct* r, CGContextRef* ctx, float* portHeight) {
  // The graph paints on mPleezWaitWindow's port. The port height later turns QuickDraw's top-down
  // frame into the context's bottom-up coordinates. On success the caller owns ctx and must
  // release it through commonEnd.
  if (r == nullptr || r->mPleezWaitWindow == nullptr) return false;
  CGrafPtr port = GetWindowPort(r->mPleezWaitWindow);
  if (port == nullptr) return false;
  Rect bounds{};
  GetWindowPortBounds(r->mPleezWaitWindow, &bounds);
  *portHeight = float(bounds.bottom - bounds.top);
  *ctx = nullptr;
  return CreateCGContextForPort(port, ctx) == noErr && *ctx != nullptr;
}

CGRect boxRect(const MyBrightnessGraphLayout& g) { return CGRectMake(g.minX, g.minY, g.maxX - g.minX, g.maxY - g.minY); }

// Saves the graphics state and resets line, dash and colour settings to known values, then fills
// the box white. It must be paired with commonEnd, which restores the state.
void commonStart(CGContextRef ctx, const MyBrightnessGraphLayout& g) {
  CGContextSaveGState(ctx);
  CGContextSetLineWidth(ctx, 1.0);
  CGContextSetLineCap(ctx, kCGLineCapSquare);
  CGContextSetLineJoin(ctx, kCGLineJoinMiter);
  CGContextSetLineDash(ctx, 0, nullptr, 0);
  CGContextSetInterpolationQuality(ctx, kCGInterpolationDefault);
  CGContextSetRGBFillColor(ctx, 1, 1, 1, 1);
  CGContextSetRGBStrokeColor(ctx, 0, 0, 0, 1);
  CGContextFillRect(ctx, boxRect(g));
}

// Frames the box with a 2-point light grey border, restores the state saved by commonStart,
// flushes, and releases the context from beginSheet. ctx must not be used afterwards.
void commonEnd(CGContextRef ctx, const MyBrightnessGraphLayout& g) {
  CGContextSetLineWidth(ctx, 2.0);
  CGContextSetRGBStrokeColor(ctx, 0.8, 0.8, 0.8, 1);
  CGContextStrokeRect(ctx, boxRect(g));
  CGContextRestoreGState(ctx);
  CGContextSynchronize(ctx);
  CGContextRelease(ctx);
}

void horizontalLine(CGContextRef ctx, const MyBrightnessGraphLayout& g, float y) {
  CGContextBeginPath(ctx);
  CGContextMoveToPoint(ctx, g.minX, y);
  CGContextAddLineToPoint(ctx, g.maxX, y);
  CGContextStrokePath(ctx);
}

// Draws five faint lines at fifths of the box height, raised one point. For example, a height of
// 100 gives lines at minY+1, 21, 41, 61 and 81.
void drawEmpty(CGContextRef ctx, const MyBrightnessGraphLayout& g) {
  const float s = 0.2f * (g.maxY - g.minY);
  CGContextSetRGBStrokeColor(ctx, 0.5, 0.5, 0.5, 0.3);
  for (int k = 0; k <= 4; ++k) horizontalLine(ctx, g, g.minY + 1.0f + float(k) * s);
}

void showText(CGContextRef ctx, float x, float y, const char* text) {
  // The length comes from strlen, so text must be NUL-terminated. Drawing moves the text position,
  // which callers read back to measure widths.
  CGContextShowTextAtPoint(ctx, x, y, text, std::strlen(text));
}

}  // namespace

OSStatus myCameraHistogramCustomControlHandler(EventHandlerCallRef inCall, EventRef inEvent, void* inUserData) {
  return viewHandler(inCall, inEvent, inUserData, ViewKind::histogram);
}

OSStatus myBrighnessGraphCustomControlHandler(EventHandlerCallRef inCall, EventRef inEvent, void* inUserData) {
  return viewHandler(inCall, inEvent, inUserData, ViewKind::brightness);
}

// The box is inset 3 points on each side. Example: frame left 10, top 20, right 210, bottom 120
// with portHeight 300 gives minX 13, minY 183, maxX 207, maxY 277.
MyBrightnessGraphLayout myBrightnessGraphLayout(const Rect& frame, float portHeight, UInt32 count, float lowest,
                                                float highest) {
  MyBrightnessGraphLayout g{};
  g.minX = float(frame.left) + 3.0f;
  g.minY = portHeight - float(frame.bottom) + 3.0f;
  g.maxX = g.minX + float(frame.right - frame.left) - 6.0f;
  g.maxY = g.minY + float(frame.bottom - frame.top) - 6.0f;
  // last is the index of the final sample; a count of 0 also gives 0.
  g.last = count == 0 ? 0 : count - 1;
  const float span = (g.maxX - g.minX) - 2.0f;
  // A box narrower than 3 points has no room for a column.
  g.empty = (g.maxX - g.minX) < 3.0f || span <= 0.0f;
  if (g.empty) {
    g.perColumn = 1;
    g.columns = 0;
  } else {
    // Sizes the groups so the columns fit within span. Example: last 999 and span 192 give
    // trunc(5.2)+1 = 6 samples per column and 999/6 = 166 columns.
    g.perColumn = UInt32(std::trunc(double(g.last) / double(span))) + 1;
    g.columns = g.last / g.perColumn;
  }
  g.scale = 1.0f;
  const float range = std::fabs(highest - lowest);
  // Maps the value range onto the box height minus 2 points. A range of 1 or less keeps a scale of
  // 1, so the scale never divides by a tiny range.
  if (range > 1.0f) g.scale = ((g.maxY - g.minY) - 2.0f) / range;
  return g;
}

void myBrightnessTimeLabel(double tau, char* out, size_t outSize) {
  // The tests are strict. 60 s prints "60s", 3600 s prints "60.0m", and 7200 s prints "2.00h".
  if (tau > 3600.0)
    std::snprintf(out, outSize, "%.2fh", tau / 3600.0);
  else if (tau > 60.0)
    std::snprintf(out, outSize, "%.1fm", tau / 60.0);
  else
    std::snprintf(out, outSize, "%.0fs", tau);
}

float myBrightnessColumnValue(const float* samples, const MyBrightnessGraphLayout& g, UInt32 i, UInt32* start,
                              UInt32 mode) {
  // With fewer than two samples per column, sample i is returned and *start is left untouched.
  if (g.perColumn < 2) return samples[i];
  const UInt32 s = *start;
  // A group holds at most perColumn samples and ends at last at the latest. Example: perColumn 6
  // and *start 0 take samples 0 to 5 and move *start to 6.
  const UInt32 e = std::min(s + g.perColumn, g.last);
  *start = e;
  // Once start has reached last the group is empty, and the sample at min(start, last) stands in.
  if (e <= s) return samples[std::min(s, g.last)];
  if (mode == 2) return *std::min_element(samples + s, samples + e);
  if (mode == 3) return *std::max_element(samples + s, samples + e);
  // The mean is summed in double to limit rounding over large groups.
  double sum = 0.0;
  for (UInt32 k = s; k < e; ++k) sum += samples[k];
  return float(sum / double(e - s));
}

// This is the timer's form of paintView's brightness test. It ignores null user data.
void myUpdateBrighnessGraphBox(EventLoopTimerRef, void* inUserData) {
  if (inUserData == nullptr) return;
  auto* r = static_cast<MyCameraWindowDataStruct*>(inUserData);
  if (r->mBrightnessMonitorOn == 1 &&
      std::atomic_ref<UInt32>(r->mTrackSampleCount).load(std::memory_order_acquire) > 1)
    myDrawBrightnessGraphAreaBox(r);
  else
    myEraseBrightnessGraphAreaBox(r);
}

void myEraseBrightnessGraphAreaBox(MyCameraWindowDataStruct* record) {
  CGContextRef ctx = nullptr;
  float hp = 0;
  if (!beginSheet(record, &ctx, &hp)) return;
  // A count and range of zero give an empty layout, so only the faint grid is drawn.
  const MyBrightnessGraphLayout g = myBrightnessGraphLayout(record->mBrightnessGraphRect, hp, 0, 0, 0);
  commonStart(ctx, g);
  drawEmpty(ctx, g);
  commonEnd(ctx, g);
}

void myDrawBrightnessGraphAreaBox(MyCameraWindowDataStruct* record) {
  CGContextRef ctx = nullptr;
  float hp = 0;
  if (!beginSheet(record, &ctx, &hp)) return;
  // The delivery thread appends behind this count; read it once.
  const UInt32 n = std::atomic_ref<UInt32>(record->mTrackSampleCount).load(std::memory_order_acquire);
  // lo and hi fix the vertical scale and the value labels for this repaint.
  const float lo = std::atomic_ref<float>(record->mBrightnessMin).load(std::memory_order_relaxed);
  const float hi = std::atomic_ref<float>(record->mBrightnessMax).load(std::memory_order_relaxed);
  const MyBrightnessGraphLayout g = myBrightnessGraphLayout(record->mBrightnessGraphRect, hp, n, lo, hi);
  // The values are read from mPleezWaitSum as floats, and the times from mTrackSamples.
  const auto* values = static_cast<const float*>(record->mPleezWaitSum);
  const float* times = record->mTrackSamples;
  commonStart(ctx, g);
  // When the box is too narrow, there are fewer than two samples or a buffer is missing, the
  // repaint falls back to the grid. commonEnd still releases the context.
  if (g.empty || n < 2 || values == nullptr || times == nullptr) {
    drawEmpty(ctx, g);
    commonEnd(ctx, g);
    return;
  }
  const float width = g.maxX - g.minX;
  const float height = g.maxY - g.minY;
  const float s = 0.2f * height;
  CGContextSetRGBStrokeColor(ctx, 0.5, 0.5, 0.5, 0.5);
  for (int k = 1; k <= 4; ++k) horizontalLine(ctx, g, g.minY + float(k) * s);

  CGContextSelectFont(ctx, "Lucida Grande", 9, kCGEncodingMacRoman);
  CGContextSetTextDrawingMode(ctx, kCGTextFillStroke);
  CGContextSetRGBFillColor(ctx, 0.8, 0.8, 0.8, 1);
  CGContextSetRGBStrokeColor(ctx, 0.8, 0.8, 0.8, 1);
  char label[64];
  // The value range is split into fifths, one label per grid line. Example: lo 100 and hi 200 give
  // 100, 120, 140, 160 and 180, with 200 near the top.
  const float d = 0.2f * (hi - lo);
  auto valueLabel = [&](float value, float y) {
    std::snprintf(label, sizeof(label), "%.0f", double(value));
    showText(ctx, g.minX + 4.0f, y, label);
    // The label's width is the distance the text position moved. The right copy therefore ends 9
    // points inside the right edge.
    const float w = float(CGContextGetTextPosition(ctx).x) - (g.minX + 4.0f);
    showText(ctx, g.maxX - w - 9.0f, y, label);
  };
  for (int k = 0; k <= 4; ++k) valueLabel(lo + float(k) * d, g.minY + float(k) * s + 6.0f);
  valueLabel(hi, g.maxY - 12.0f);

  const float t = 0.1f * width;
  CGContextSetRGBStrokeColor(ctx, 0.5, 0.5, 0.5, 0.5);
  for (int k = 1; k <= 9; ++k) {
    CGContextBeginPath(ctx);
    CGContextMoveToPoint(ctx, g.minX + float(k) * t, g.minY);
    CGContextAddLineToPoint(ctx, g.minX + float(k) * t, g.maxY);
    CGContextStrokePath(ctx);
  }
  CGContextSetRGBStrokeColor(ctx, 0.8, 0.8, 0.8, 1);

  // The time labels share the bottom row with the lowest value label's two
  // copies: a time label that would run into one of them, or into the time
  // label before it, is left out rather than printed over it.
  const float T = times[g.last];
  // c is seconds per column, and each column is one point wide. Example: T 600 s over 150 columns
  // gives c 4; a width of 160 gives t 16, so the first label reads 16×4 = 64 s ("64s").
  const float c = g.columns > 1 ? T / float(g.columns) : T;
  const float row = g.minY + 6.0f;
  std::snprintf(label, sizeof(label), "%.0f", double(lo));
  // Invisible mode measures the lowest value label without painting it.
  CGContextSetTextDrawingMode(ctx, kCGTextInvisible);
  showText(ctx, g.minX + 4.0f, row, label);
  const float lowest = float(CGContextGetTextPosition(ctx).x) - (g.minX + 4.0f);
  constexpr float kSpace = 3.0f;
  float taken = g.minX + 4.0f + lowest + kSpace;  // where the row is free from
  const float rightCopy = g.maxX - lowest - 9.0f - kSpace;
  for (int k = 1; k <= 9; ++k) {
    myBrightnessTimeLabel(double(float(k) * t) * double(c), label, sizeof(label));
    const float x = g.minX + float(k) * t + 4.0f;
    // Each time label is first drawn invisibly to learn where it ends. It is painted only when it
    // starts past taken and ends before rightCopy.
    CGContextSetTextDrawingMode(ctx, kCGTextInvisible);
    showText(ctx, x, row, label);
    const float end = float(CGContextGetTextPosition(ctx).x);
    if (x < taken || end > rightCopy) continue;
    CGContextSetTextDrawingMode(ctx, kCGTextFillStroke);
    showText(ctx, x, row, label);
    taken = end + kSpace;
  }
  CGContextSetTextDrawingMode(ctx, kCGTextFillStroke);

  CGContextBeginPath(ctx);
  UInt32 start = 0;
  // One point per column, stepping right one point from minX+1. Example: scale 0.92, v 150 and lo
  // 100 give y = minY+47.
  for (UInt32 i = 0; i < g.columns; ++i) {
    const float v = myBrightnessColumnValue(values, g, i, &start, record->mBrightnessGraphMode);
    const float x = g.minX + 1.0f + float(i);
    const float y = g.scale * (v - lo) + g.minY + 1.0f;
    if (i == 0)
      CGContextMoveToPoint(ctx, x, y);
    else
      CGContextAddLineToPoint(ctx, x, y);
  }
  // The curve is stroked last, in 1-point blue, over the grid and labels.
  CGContextSetRGBStrokeColor(ctx, 0, 0, 1, 1);
  CGContextSetLineWidth(ctx, 1.0);
  CGContextStrokePath(ctx);
  commonEnd(ctx, g);
}
