/*
 * Shows a modal histogram of frame counts per bin and lets the user pick, with a 0 to 100 percent
 * slider, a cut-off value above which frames are kept. myGetUsersCIPrefs builds the window record,
 * installs the event handler and the slider action (both receive that record) and runs the modal
 * loop. Each slider move stores the percent and redraws through myDrawCIHistoGram, which maps the
 * percent to a value with convertPercentToCI and counts the frames in bins at or above it. The
 * caller's counts array is borrowed for the whole call, and the job changes only when the dialog
 * ends with noErr.
 */
#include "stacking/CutOffWindow.h"

#include <cstdio>
#include <cstdlib>

#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"

namespace {

// Control signatures in the window loaded from the nib. The slider's signature also carries its
// two labels: id 1 shows the percent and id 2 the kept frames.
constexpr OSType kHistogramPane = FOUR_CHAR_CODE("HIST");
constexpr OSType kPercentSlider = FOUR_CHAR_CODE("CIAM");
constexpr OSType kUseForAll = FOUR_CHAR_CODE("ALL_");

// The nearest doubles to 1/18 and 0.96/27.
constexpr double kOneEighteenth = 0.05555555555555555;
constexpr double kStepAboveOneDeviation = 0.035555555555555556;

// Puts one formatted number into a control's text; snprintf cuts output longer than 63 characters.
void setText(WindowRef window, OSType signature, SInt32 id, const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  myChangeControlTxt(window, signature, id, text);
}

}  // namespace

// Maps a slider percent to a value, piecewise linearly. 50 gives the mean, 68 and 32 one deviation
// either side, 95 and 5 give 1.96 deviations, and the ends go on at 0.124 deviations per percent;
// the pieces meet at these joints. Example with m 10 and s 2: 50 gives 10, 68 gives 12, 95 gives
// 13.92, and 100 gives 13.92 + 5 × 0.248 = 15.16.
double convertPercentToCI(UInt32 percent, double m, double s) {
  const double p = double(percent);
  const double d = p - 50.0;
  if (d >= -18.0 && d <= 18.0) return m + d * s * kOneEighteenth;
  if (d > 18.0 && d <= 45.0) return m + s + (p - 68.0) * s * kStepAboveOneDeviation;
  if (d < -18.0 && d >= -45.0) return m - s + (p - 32.0) * s * kStepAboveOneDeviation;
  if (d > 45.0) return m + 1.96 * s + (p - 95.0) * s * 0.124;
  // Below 5 percent, the only case left; a percent of 0 gives m − 2.58 s.
  return m - 1.96 * s + (p - 5.0) * s * 0.124;
}

void myDrawCIHistoGram(CIWindowRecord* r) {
  // Without a window nothing is drawn and the kept label keeps its old text.
  if (r == nullptr || r->mWindow == nullptr) return;
  // Sum of the counts of the bins drawn red. It stays 0 when no context can be made, and the label
  // then reads 0 Frames.
  UInt32 kept = 0;
  CGContextRef context = nullptr;
  CGrafPtr port = GetWindowPort(r->mWindow);
  if (CreateCGContextForPort(port, &context) == noErr && context != nullptr) {
    CGContextSaveGState(context);
    Rect bounds;
    GetPortBounds(port, &bounds);
    const Rect& b = r->mHistBounds;
    // CG's origin is the port's bottom left, so the pane's QuickDraw bounds are flipped vertically
    // using the port height.
    const CGRect frame = CGRectMake(b.left + 2, (bounds.bottom - bounds.top) - b.bottom - 2, b.right - b.left - 2,
                                    b.bottom - b.top - 2);
    CGContextSetLineWidth(context, 4);
    CGContextSetRGBStrokeColor(context, 0, 0, 0, 1);
    CGContextStrokeRect(context, frame);
    CGContextSetRGBFillColor(context, 1, 1, 1, 1);
    CGContextFillRect(context, frame);
    CGContextSetLineWidth(context, 1);

    const float cutOff = float(convertPercentToCI(r->mPercent, r->mMean, r->mSTD));
    const float w = float(CGRectGetWidth(frame)), h = float(CGRectGetHeight(frame));
    const float x0 = float(CGRectGetMinX(frame)), y0 = float(CGRectGetMinY(frame));
    // 0.00390625 is 1/256: the 256 bins share the width, less a 5-pixel margin on each side.
    const float step = (w - 10.0f) * 0.00390625f;
    // mScale is set one above the largest count, so the tallest bar stays under h − 10. The
    // fallback of 1 keeps a zero scale from dividing.
    const float unit = (h - 10.0f) / float(r->mScale ? r->mScale : 1);
    // Bin k starts at mMin + k × mBinWidth, summed up in float one step at a time.
    float binValue = float(r->mMin);
    const float binWidth = float(r->mBinWidth);
    for (UInt32 k = 0; k < 256; ++k) {
      const float x = step * float(k) + (x0 + 5.0f);
      const float top = unit * float(r->mCounts[k]) + y0;
      // Bins whose lower edge is at or above the cut-off are the kept frames, so they are drawn
      // red and counted.
      if (binValue >= cutOff) {
        CGContextSetRGBStrokeColor(context, 1, 0, 0, 1);
        kept += r->mCounts[k];
      } else {
        CGContextSetRGBStrokeColor(context, 0, 0, 0, 1);
      }
      CGContextBeginPath(context);
      CGContextMoveToPoint(context, x, y0);
      CGContextAddLineToPoint(context, x, top);
      CGContextStrokePath(context);
      binValue += binWidth;
    }
    CGContextRestoreGState(context);
    CGContextFlush(context);
    CGContextRelease(context);
  }
  // The kept-frames label is written even when drawing failed.
  char text[32];
  snprintf(text, sizeof text, "%u Frames", unsigned(kept));
  myChangeControlTxt(r->mWindow, kPercentSlider, 2, text);
}

// Called by the control while it tracks and once directly before the modal loop, so the percent
// label and the histogram follow the slider value.
void myCIPercentSliderProc(ControlRef control, ControlPartCode) {
  auto* r = reinterpret_cast<CIWindowRecord*>(GetControlReference(control));
  if (r == nullptr) return;
  r->mPercent = UInt32(GetControl32BitValue(control));
  char text[16];
  snprintf(text, sizeof text, "%u", unsigned(r->mPercent));
  myChangeControlTxt(r->mWindow, kPercentSlider, 1, text);
  myDrawCIHistoGram(r);
}

// userData is the window record given at installation.
OSStatus myHandleCIEventsProc(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<CIWindowRecord*>(userData);
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  if (cls == kEventClassCommand && kind == kEventCommandProcess) {
    HICommand command;
    const OSStatus err =
        GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command);
    // A command without a readable HICommand returns the parameter error, before the record is
    // checked.
    if (err != noErr) return err;
    if (r == nullptr) return noErr;
    // Commands this call claims (it returns true) need nothing more here. It gets mResult's
    // address, and mResult at the end of the loop decides whether the job changes.
    if (myEndModalOnOKCancel(r->mWindow, command.commandID, &r->mResult)) return noErr;
    switch (command.commandID) {
      case kUseForAll: {
        ControlRef box = nullptr;
        const ControlID id{kUseForAll, 0};
        r->mResult = GetControlByID(r->mWindow, &id, &box);
        if (r->mResult != noErr || box == nullptr) {
          myPostAlert("", "GetControlByID failed");
          return noErr;
        }
        // Only a value of exactly 1 counts as ticked; mUseForAll is read after the loop.
        r->mUseForAll = GetControl32BitValue(box) == 1 ? 1 : 0;
        return noErr;
      }
      default:
        return eventNotHandledErr;
    }
  }
  if (cls == kEventClassWindow) {
    WindowRef window = nullptr;
    const OSStatus err =
        GetEventParameter(event, kEventParamDirectObject, typeWindowRef, nullptr, sizeof window, nullptr, &window);
    if (err != noErr) return err;
    if (r == nullptr) return noErr;
    // An update is bracketed by BeginUpdate/EndUpdate so the window's update region is cleared
    // once drawn.
    if (kind == kEventWindowUpdate) {
      BeginUpdate(r->mWindow);
      myDrawCIHistoGram(r);
      EndUpdate(r->mWindow);
      return noErr;
    }
    if (kind == kEventWindowDrawContent) {
      myDrawCIHistoGram(r);
      return eventNotHandledErr;  // the standard drawing runs as well
    }
  }
  return eventNotHandledErr;
}

// Returns true only when mResult is noErr after the modal loop; the job's PERCENTFRAME then takes
// the slider's percent.
Boolean myGetUsersCIPrefs(StackAlignJob* job, UInt32 counts[256], UInt32 frameCount, double minimum, double maximum,
                          double binWidth, double standardDeviation, double mean, double median) {
  if (job == nullptr || counts == nullptr) return false;
  // calloc zeroes the record, so fields not set below start as 0 or null.
  auto* r = static_cast<CIWindowRecord*>(std::calloc(1, sizeof(CIWindowRecord)));
  if (r == nullptr) return false;
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("Histogram"), &r->mWindow);
    DisposeNibReference(nib);
  }
  // Each early exit frees only what exists so far: here the record, later also the window, and
  // after installation the handler.
  if (err != noErr || r->mWindow == nullptr) {
    std::free(r);
    return false;
  }
  SetWRefCon(r->mWindow, 0);
  r->mFrameCount = frameCount;
  r->mBinWidth = binWidth;
  r->mMean = mean;
  r->mSTD = standardDeviation;
  r->mMin = minimum;
  {
    ControlRef pane = nullptr;
    const ControlID id{kHistogramPane, 0};
    if (GetControlByID(r->mWindow, &id, &pane) == noErr && pane != nullptr) GetControlBounds(pane, &r->mHistBounds);
  }
  r->mUseForAll = 0;
  r->mCounts = counts;
  r->mPercent = job->PERCENTFRAME;
  // Starts as userCanceledErr, so the job is left unchanged unless noErr is written before the
  // loop ends.
  r->mResult = userCanceledErr;

  static const EventTypeSpec events[] = {{kEventClassCommand, kEventCommandProcess},
                                         {kEventClassWindow, kEventWindowUpdate},
                                         {kEventClassWindow, kEventWindowDrawContent}};
  EventHandlerRef handler = nullptr;
  err = InstallWindowEventHandler(r->mWindow, NewEventHandlerUPP(myHandleCIEventsProc),
                                  sizeof events / sizeof events[0], events, r, &handler);
  if (err != noErr) {
    DisposeWindow(r->mWindow);
    std::free(r);
    return false;
  }

  // mScale is the largest bin count plus one. It is shown in the scale label and sizes the bars;
  // all-zero counts give 1.
  UInt32 largest = 0;
  for (int k = 0; k < 256; ++k)
    if (counts[k] > largest) largest = counts[k];
  r->mScale = largest + 1;
  char text[64];
  snprintf(text, sizeof text, "%u", unsigned(r->mScale));
  myChangeControlTxt(r->mWindow, FOUR_CHAR_CODE("NUMS"), 0, text);
  setText(r->mWindow, FOUR_CHAR_CODE("MINV"), 0, "Min: %.3f", float(minimum));
  setText(r->mWindow, FOUR_CHAR_CODE("MAXV"), 0, "Max: %.3f", float(maximum));
  setText(r->mWindow, FOUR_CHAR_CODE("MEAN"), 0, "Mean: %.3f", float(mean));
  setText(r->mWindow, FOUR_CHAR_CODE("MEDI"), 0, "Median: %.3f", float(median));
  setText(r->mWindow, FOUR_CHAR_CODE("ST68"), 0, "STD68: %.5f", float(standardDeviation));
  setText(r->mWindow, FOUR_CHAR_CODE("ST96"), 0, "STD96: %.5f", float(1.96 * standardDeviation));
  snprintf(text, sizeof text, "#Frames: %u", unsigned(frameCount));
  myChangeControlTxt(r->mWindow, FOUR_CHAR_CODE("ST99"), 0, text);

  SetThemeCursor(kThemeArrowCursor);
  ControlRef slider = nullptr;
  const ControlID sliderID{kPercentSlider, 0};
  if (GetControlByID(r->mWindow, &sliderID, &slider) != noErr || slider == nullptr) {
    RemoveEventHandler(handler);
    DisposeWindow(r->mWindow);
    std::free(r);
    return false;
  }
  SetControl32BitMinimum(slider, 0);
  SetControl32BitMaximum(slider, 100);
  SetControl32BitValue(slider, SInt32(r->mPercent));
  // The record is stored as the slider's reference so the action procedure can reach it.
  SetControlReference(slider, SRefCon(r));
  SetControlAction(slider, NewControlActionUPP(myCIPercentSliderProc));

  bool asSheet = false;
  // Opens as a sheet on the progress window when there is one and the sheet opens; otherwise as a
  // free window, hidden the matching way below.
  if (job->mProgressWindow != nullptr) asSheet = ShowSheetWindow(r->mWindow, job->mProgressWindow) == noErr;
  if (!asSheet) ShowWindow(r->mWindow);
  // This first call fills the labels and draws the histogram before the user moves anything.
  myCIPercentSliderProc(slider, 0);
  RunAppModalLoopForWindow(r->mWindow);
  if (asSheet)
    HideSheetWindow(r->mWindow);
  else
    HideWindow(r->mWindow);
  // The handler is removed before the window is disposed and the record freed.
  RemoveEventHandler(handler);

  const bool ok = r->mResult == noErr;
  if (ok) {
    // A ticked box clears the job's PROMPTCI.
    if (r->mUseForAll == 1) job->PROMPTCI = 0;
    job->PERCENTFRAME = r->mPercent;
  }
  DisposeWindow(r->mWindow);
  std::free(r);
  return ok;
}
