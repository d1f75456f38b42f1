// The preview's texts (styles, one routine that draws a line of text), the
// tracked object's path and the cross it and the guiding marks are drawn with.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/PreviewText.h"
#include "platform/corefoundation/CFString.h"
#include "pixel/SaturatingMath.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::loadRelaxed;
using skyloom_pixel::saturateTrunc;

// Segments of the tracking path drawn at most in one redraw.
constexpr UInt32 kMaxPathSegments = 4096;

}  // namespace

// The caller's handle is cleared before anything is made, so on every failure after the null check
// the caller holds null; the new style stays in the local until all steps succeed.
OSStatus myCreateATSUISTyle(SInt32 size, UInt8 bold, UInt16 red, UInt16 green, UInt16 blue, ATSUStyle* style) {
  if (style == nullptr) return paramErr;
  *style = nullptr;
  ATSUStyle made = nullptr;
  OSStatus err = ATSUCreateStyle(&made);
  if (err != noErr) return err;
  static const char kFontName[] = "Lucida Grande";
  ATSUFontID font = kATSUInvalidFontID;
  // The name's length excludes the terminating zero, because the font is looked up by its full
  // name as a byte count, not as a C string.
  err = ATSUFindFontFromName(kFontName, sizeof kFontName - 1, kFontFullName, kFontNoPlatformCode, kFontNoScriptCode,
                             kFontNoLanguageCode, &font);
  if (err == noErr) {
    Fixed fixedSize = Long2Fix(size);
    RGBColor colour{red, green, blue};
    Boolean isBold = 1;
    const ATSUAttributeTag tags[4] = {kATSUFontTag, kATSUSizeTag, kATSUColorTag, kATSUQDBoldfaceTag};
    const ByteCount sizes[4] = {sizeof font, sizeof fixedSize, sizeof colour, sizeof isBold};
    const ATSUAttributeValuePtr values[4] = {&font, &fixedSize, &colour, &isBold};
    // The boldface entry is last in the three arrays, so bold == 1 passes a count of 4 and sets
    // it, and any other value passes 3 and leaves it out; isBold itself is always 1.
    err = ATSUSetAttributes(made, bold == 1 ? 4 : 3, tags, sizes, values);
  }
  // Both a failed font lookup and a failed attribute set land here, and the half-made style is
  // disposed before the status is returned.
  if (err != noErr) {
    ATSUDisposeStyle(made);
    return err;
  }
  *style = made;
  return noErr;
}

OSStatus myCreatePreviewTextStyles(MyCameraWindowDataStruct* r) {
  struct Style {
    ATSUStyle* field;
    SInt32 size;
    UInt16 red, green, blue;
  };
  // The status style is 18-point light grey; the red, yellow and green styles are 40-point with
  // those single colours.
  const Style styles[4] = {{&r->mStatusTextStyle, 18, 0xBFFF, 0xBFFF, 0xBFFF},
                           {&r->mRedTextStyle, 40, 0xFFFF, 0, 0},
                           {&r->mYellowTextStyle, 40, 0xFFFF, 0xFFFF, 0},
                           {&r->mGreenTextStyle, 40, 0, 0xFFFF, 0}};
  for (const Style& s : styles) {
    const OSStatus err = myCreateATSUISTyle(s.size, 1, s.red, s.green, s.blue, s.field);
    // Stops at the first failure and clears all four fields, including those made earlier in this
    // loop.
    if (err != noErr) {
      myDisposePreviewTextStyles(r);
      return err;
    }
  }
  return noErr;
}

// Each field is set to null after disposal, so a second call disposes nothing.
void myDisposePreviewTextStyles(MyCameraWindowDataStruct* r) {
  for (ATSUStyle* s : {&r->mStatusTextStyle, &r->mRedTextStyle, &r->mYellowTextStyle, &r->mGreenTextStyle}) {
    if (*s) ATSUDisposeStyle(*s);
    *s = nullptr;
  }
}

void myDrawATSUIText(CGContextRef context, ATSUStyle style, float x, float y, const char* text) {
  if (text == nullptr || *text == 0) return;
  ATSUTextLayout layout = nullptr;
  if (ATSUCreateTextLayout(&layout) != noErr) return;
  // If the text cannot be converted as ASCII the string is null and nothing is drawn, but the
  // layout is still disposed below.
  CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
  UniChar* buffer = nullptr;
  if (string != nullptr) {
    const CFIndex length = CFStringGetLength(string);
    // Room for one UniChar more than the length; the text is not empty here because of the early
    // return.
    buffer = static_cast<UniChar*>(malloc(size_t(length) * sizeof(UniChar) + sizeof(UniChar)));
    if (buffer != nullptr) {
      CFStringGetCharacters(string, CFRangeMake(0, length), buffer);
      const UniCharCount count = UniCharCount(length);
      const ATSUAttributeTag tags[1] = {kATSUCGContextTag};
      const ByteCount sizes[1] = {sizeof context};
      const ATSUAttributeValuePtr values[1] = {&context};
      // Tagging the layout with the CG context makes ATSUI draw into that context; each step must
      // succeed before drawing, and the float position is passed as Fixed.
      if (ATSUSetTextPointerLocation(layout, buffer, 0, count, count) == noErr &&
          ATSUSetRunStyle(layout, style, 0, count) == noErr &&
          ATSUSetLayoutControls(layout, 1, tags, sizes, values) == noErr)
        ATSUDrawText(layout, kATSUFromTextBeginning, kATSUToTextEnd, X2Fix(x), X2Fix(y));
    }
  }
  // Cleanup runs on every path once the layout exists; freeing a null buffer does nothing.
  free(buffer);
  if (string != nullptr) CFRelease(string);
  ATSUDisposeTextLayout(layout);
}

void myDrawPreviewWindowText(MyCameraWindowDataStruct* r, CGContextRef context, CGRect rect) {
  const UInt8 recording = loadRelaxed(r->mRecording);
  // Nothing is drawn unless a recording is running or the sharpness line is on.
  if (recording != 1 && r->mShowSharpness != 1) return;
  const double minX = CGRectGetMinX(rect), minY = CGRectGetMinY(rect), height = CGRectGetHeight(rect);
  char text[64];
  if (recording == 1) {
    const UInt32 counter = loadRelaxed(r->mRecordFrameCounter);
    // The counter's label ends in "Left" whenever a frame limit is set.
    snprintf(text, sizeof text, r->mRecordFrameLimit != 0 ? "Rec: #%u Left" : "Rec: #%u", counter);
    // In user space y grows upward, so this line sits 40 points above the context's bottom, 12
    // points right of the image's left edge.
    myDrawATSUIText(context, r->mStatusTextStyle, float(minX + 12.0), 40.0f, text);
  }
  if (r->mShowSharpness == 1) {
    const double sharpness = loadRelaxed(r->mSharpness);
    const double average = loadRelaxed(r->mSharpnessAverage);
    // Rejected when the difference reaches the tolerance: reference 100, tolerance 10, sharpness
    // 110 gives a difference of 10, which is not below 10, so REJECTED; a NaN sharpness also fails
    // the comparison and shows REJECTED.
    const bool rejected =
        r->mRejectBySharpness == 1 && !(std::fabs(r->mSharpnessReference - sharpness) < r->mSharpnessTolerance);
    snprintf(text, sizeof text, rejected ? "S:%u %u REJECTED" : "S:%u %u", saturateTrunc<UInt32>(sharpness),
             saturateTrunc<UInt32>(average));
    // The sharpness line goes 40 points below the top of the drawn image rect.
    myDrawATSUIText(context, r->mStatusTextStyle, float(minX + 12.0), float(minY + height - 40.0), text);
  }
}

void myDrawTrackingAnalysis(MyCameraWindowDataStruct* r, CGContextRef c, CGRect rect) {
  if (loadRelaxed(r->mTrackingAnalysisOn) != 1) return;
  // The delivery thread appends samples meanwhile: those below the count
  // read now are complete.
  const UInt32 n = std::atomic_ref<UInt32>(r->mTrackSampleCount).load(std::memory_order_acquire);
  const double minX = CGRectGetMinX(rect), minY = CGRectGetMinY(rect), height = CGRectGetHeight(rect);
  // With no samples only the lost-track message is drawn, without either cross.
  if (n == 0) {
    myDrawATSUIText(c, r->mRedTextStyle, float(minX + 12.0), float(minY + height - 40.0),
                    "Lost Track of  Star, trying to re-acquire..");
    return;
  }
  const double z = r->mZoomScale, sh = r->mScrollOffset.h, sv = r->mScrollOffset.v;
  // The header's frame-to-window mapping, with the image rect's height as the drawn height.
  auto view = [&](double x, double y) { return CGPoint{x * z - sh, height - y * z + sv}; };
  // Entries 0 and 1 of the tracking area give the start, drawn as a green cross; entries 2 and 3
  // give the current position, drawn as a red cross after the path.
  const CGPoint first = view(loadRelaxed(r->mTrackingArea[0]), loadRelaxed(r->mTrackingArea[1]));
  CGContextSetLineWidth(c, 3.0);
  CGContextBeginPath(c);
  myDrawCross(c, float(first.x), float(first.y), 16.0f, 1);
  CGContextSetRGBStrokeColor(c, 0.0, 1.0, 0.0, 1.0);
  CGContextStrokePath(c);
  // Each sample takes three floats, with x at 3i and y at 3i + 1.
  const float* samples = r->mTrackSamples;
  // At least three samples are needed for one segment, since segments = n - 2.
  if (n > 2 && samples != nullptr) {
    CGContextSetLineWidth(c, 2.0);
    const double last = double(n - 1);
    // Segment k joins sample k (the first point for k = 0) to sample k + 1
    // and goes from green towards red by k / (n - 1); sample n - 1 is not
    // joined. The analysis keeps up to 32,768 samples and this runs on every
    // redraw, so a long path is drawn through every stride-th sample (at
    // most kMaxPathSegments segments, always ending at sample n - 2), and
    // neighbouring segments whose colours are the same on the 8-bit display
    // are stroked as one line.
    const UInt32 segments = n - 2;
    // Rounds up so the loop never exceeds kMaxPathSegments: n = 32,768 gives 32,766 segments,
    // stride (32,766 + 4,095) / 4,096 = 8, and k = 0, 8, .., 32,760 makes 4,096 segments, the last
    // clipped to end at sample 32,766.
    const UInt32 stride = segments > kMaxPathSegments ? (segments + kMaxPathSegments - 1) / kMaxPathSegments : 1;
    // -1 matches no real colour, so the first pass always sets a colour and begins a path.
    long shownRed = -1, shownGreen = -1;
    CGPoint from = first;
    for (UInt32 k = 0; k < segments; k += stride) {
      const size_t end = std::min<size_t>(size_t(k) + stride, segments);
      const CGPoint to = view(samples[3 * end], samples[3 * end + 1]);
      // k stays at most n - 3, so f never reaches 1: with n = 5, f is 0, 0.25 and 0.5, giving
      // 8-bit reds of 0, 64 and 128.
      const double f = double(k) / last;
      const long red = std::lround(f * 255.0), green = std::lround((1.0 - f) * 255.0);
      if (red != shownRed || green != shownGreen) {
        // A colour change strokes the run so far and starts a new path at the previous end point,
        // so runs still join.
        if (shownRed >= 0) CGContextStrokePath(c);
        CGContextSetRGBStrokeColor(c, f, 1.0 - f, 0.0, 1.0);
        CGContextBeginPath(c);
        CGContextMoveToPoint(c, from.x, from.y);
        shownRed = red;
        shownGreen = green;
      }
      CGContextAddLineToPoint(c, to.x, to.y);
      from = to;
    }
    // Strokes the last run and restores the 3-point width for the current-position cross.
    CGContextStrokePath(c);
    CGContextSetLineWidth(c, 3.0);
  }
  const CGPoint current = view(loadRelaxed(r->mTrackingArea[2]), loadRelaxed(r->mTrackingArea[3]));
  CGContextBeginPath(c);
  myDrawCross(c, float(current.x), float(current.y), 16.0f, 1);
  CGContextSetRGBStrokeColor(c, 1.0, 0.0, 0.0, 1.0);
  CGContextStrokePath(c);
  // Leaves the context stroking white at 1 point for whatever is drawn next.
  CGContextSetRGBStrokeColor(c, 1.0, 1.0, 1.0, 1.0);
  CGContextSetLineWidth(c, 1.0);
}

// Only adds subpaths; the caller sets the colour and strokes. With style 1 and a halfSize of 16,
// each arm runs from 6 to 16 points out.
void myDrawCross(CGContextRef c, float x, float y, float halfSize, SInt32 style) {
  if (style == 1) {
    CGContextMoveToPoint(c, x - halfSize, y);
    CGContextAddLineToPoint(c, x - 6.0f, y);
    CGContextMoveToPoint(c, x + 6.0f, y);
    CGContextAddLineToPoint(c, x + halfSize, y);
    CGContextMoveToPoint(c, x, y - halfSize);
    CGContextAddLineToPoint(c, x, y - 6.0f);
    CGContextMoveToPoint(c, x, y + 6.0f);
    CGContextAddLineToPoint(c, x, y + halfSize);
  } else {
    CGContextMoveToPoint(c, x - halfSize, y);
    CGContextAddLineToPoint(c, x + halfSize, y);
    CGContextMoveToPoint(c, x, y - halfSize);
    CGContextAddLineToPoint(c, x, y + halfSize);
  }
}
