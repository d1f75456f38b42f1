// The please-wait modes: set-up, the modal loop on the please-wait window
// and the end of each mode (see PleezWait.h).
#include "app/PleezWait.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "app/ExposureControls.h"
#include "app/FrameGrabs.h"
#include "app/FramePipeline.h"
#include "app/HistogramViews.h"
#include "app/RecordAtomics.h"
#include "camera_driver/ORXDCAM.h"
#include "guiding/AlignedCapture.h"
#include "guiding/TrackingExports.h"
#include "pixel/BayerPlanes.h"
#include "pixel/FlatField.h"
#include "pixel/FrameSums.h"
#include "live/WhiteBalanceStep.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

// Allocation hook: null means std::malloc. Every block this file allocates is released with
// std::free, so a replacement must hand out memory that std::free accepts.
void* (*volatile gMyPleezWaitAllocate)(size_t bytes) = nullptr;

namespace {

using record_atomics::ld;
using record_atomics::st;
using record_atomics::lowerIfUp;

// The hook is read once into a local, so the null test and the call use the same pointer even if
// the hook changes in between.
void* allocate(size_t bytes) {
  void* (*alloc)(size_t) = gMyPleezWaitAllocate;
  return alloc ? alloc(bytes) : std::malloc(bytes);
}
// Zeroes only a block that was obtained; a failed allocation returns null untouched.
void* allocateZeroed(size_t bytes) {
  void* p = allocate(bytes);
  if (p) std::memset(p, 0, bytes);
  return p;
}

// Window title keys indexed by mode. myDoPleezWait accepts only modes 1 to 11, so entry 0 is never
// read and entry 11 is the last.
constexpr const char* kTitleKeys[12] = {
    "",
    "AVGSHRPNKEY",
    "CRTDKFRAMEKEY",
    "CRTFLATFRAMEKEY",
    "WHITEBALANCEKEY",
    "SPOTWHITEBALANCEKEY",
    "TRKINGRADECMOTKEY",
    "AVGFRAMEWAITKEY",
    "SUMFRAMEWAITKEY",
    "CAPALAVWAITGKEY",
    "CAPALSUMWAITKEY",
    "MONITORBRIGHTNESS",
};
#define kGraphClass CFSTR("com.skyloom.brightness.graph")
// Sample capacity of the brightness monitor: each of its two float arrays takes 10,000,000 × 4 + 4
// bytes, about 40 MB.
constexpr UInt32 kBrightnessCapacity = 10000000;
// Sample capacity of a tracking run; its sample buffer takes 12 bytes per sample, 32768 × 12 + 16
// = 393,232 bytes.
constexpr UInt32 kTrackCapacity = 32768;
constexpr UInt32 kWhiteBalanceFrames = 83;

// Modes with no frame count: they run until the user stops them, so their Stop or close counts as
// a normal end (done) rather than a cancel, and their progress bar is indeterminate.
bool unlimited(UInt32 mode) {
  return mode == kMyPleezWaitTrackingMotion || mode == kMyPleezWaitAlignedAverage || mode == kMyPleezWaitAlignedSum ||
         mode == kMyPleezWaitBrightnessMonitor;
}

// What a run remembers between its set-up and its end.
struct Run {
  UInt32 mode = 0;
  // Histogram stretch before the run; freeRunBuffers puts it back and also chooses the stretch
  // request from it.
  UInt8 savedStretch = 0;
  UInt32 savedRed = 0, savedBlue = 0;  // white balance before the run
  // Save file type before an aligned run's TIFF save; endAligned restores it.
  OSType savedSaveKind = 0;
  // The registered graph view class; null when the mode is not the brightness monitor or
  // registration failed. In both cases no graph view is made and nothing is unregistered.
  HIObjectClassRef graphClass = nullptr;
};

// Sum buffer of a dark, flat, average or sum run: n x 4 + 16 bytes, zeroed.
void* newSumBuffer(const MyCameraWindowDataStruct& r) {
  // Four bytes per pixel for 32-bit sums; the width is widened to size_t before multiplying. A 640
  // × 480 frame gives 307,200 × 4 + 16 = 1,228,816 bytes.
  return allocateZeroed(size_t(r.mWidth) * r.mHeight * 4 + 16);
}

// A dark or flat frame in use by the pipeline is taken out of use first,
// then freed once no frame is inside the calibration steps. A flat's narrow
// copy lives in the flat's block and goes with it.
bool dropCalibrationFrame(MyCameraWindowDataStruct& r, UInt8* use, void** frame, void** narrow = nullptr) {
  // If the pipeline cannot be kept out of the calibration steps, the old frame stays in place and
  // the set-up fails. Both pointers are nulled before the single free, because the narrow copy
  // lives inside the same block.
  if (!myDisableFrameWork(use, &r.mCalibrationBusy)) return false;
  void* old = ld(*frame);
  if (narrow) st(*narrow, static_cast<void*>(nullptr));
  st(*frame, static_cast<void*>(nullptr));
  std::free(old);
  return true;
}

// The white-balance set-up; false when the camera refused a step.
bool setUpWhiteBalance(MyCameraWindowDataStruct& r, Run& run) {
  // Stretch is off while balancing; freeRunBuffers restores the saved value.
  st(r.mHistogramExpand, UInt8(0));
  UInt32 lo = 0, hi = 0;
  UInt8 onePush = 0, readOut = 0, onOff = 0, autoMode = 0, manual = 0;
  MyDCAMCameraStruct* cam = r.mCameraHandle;
  // A refused capability query fails the run before anything on the camera has changed.
  if (ORXDCAMGetPropertyCapability(cam, kMyWhiteBalanceFeature, &lo, &hi, &onePush, &readOut, &onOff, &autoMode,
                                   &manual) != noErr)
    return false;
  // The range is narrowed by one at each end, and the middle is taken as lo + (hi − lo) / 2. For
  // example, 0..1023 becomes 1..1022 with middle 1 + 1021 / 2 = 511.
  lo += 1;
  hi -= 1;
  // The camera's own values are read before the middle is written, so endWhiteBalance can restore
  // any half that never finished.
  if (ORXDCAMGetPropertyValue(cam, kMyWhiteBalanceFeature, kMyWhiteBalanceSelectorVR, &run.savedRed) != noErr ||
      ORXDCAMGetPropertyValue(cam, kMyWhiteBalanceFeature, kMyWhiteBalanceSelectorUB, &run.savedBlue) != noErr)
    return false;
  const UInt32 middle = lo + (hi - lo) / 2;
  r.mRedBalanceLower = r.mBlueBalanceLower = lo;
  r.mRedBalanceUpper = r.mBlueBalanceUpper = hi;
  r.mRedBalanceValue = r.mBlueBalanceValue = middle;
  if (ORXDCAMSetPropertyValue(cam, kMyWhiteBalanceFeature, kMyWhiteBalanceSelectorVR, middle) != noErr ||
      ORXDCAMSetPropertyValue(cam, kMyWhiteBalanceFeature, kMyWhiteBalanceSelectorUB, middle) != noErr)
    return false;
  // Clearing the previous values and the done flags makes each run start its search afresh. The
  // running flag is raised only after the camera holds the middle value.
  r.mRedBalancePrevious = r.mBlueBalancePrevious = kMyWhiteBalanceNoValue;
  r.mRedBalanceDone = r.mBlueBalanceDone = 0;
  r.mWhiteBalanceRunning = 1;
  return true;
}

bool setUpBrightnessMonitor(MyCameraWindowDataStruct& r, Run& run, WindowRef w) {
  r.mTrackSampleCount = 0;
  r.mTrackSampleCapacity = kBrightnessCapacity;
  r.mBrightnessElapsed = 0.0f;
  // The second array is not tried if the first failed. On failure, both are freed (std::free on
  // null does nothing).
  void* times = allocate(size_t(kBrightnessCapacity) * sizeof(float) + 4);
  void* values = times ? allocate(size_t(kBrightnessCapacity) * sizeof(float) + 4) : nullptr;
  if (!times || !values) {
    std::free(times);
    std::free(values);
    return false;
  }
  // Times go to mTrackSamples and values to mPleezWaitSum, so freeRunBuffers releases both like
  // any run's buffers.
  r.mTrackSamples = static_cast<float*>(times);
  r.mPleezWaitSum = values;
  myBrightnessMonitorArea(r.mBrightnessAreaX, r.mBrightnessAreaY, r.mBrightnessAreaWidth, r.mBrightnessAreaHeight,
                          r.mWidth, r.mHeight, r.mTrackingArea);
  if (ControlRef graf = myFindControl(w, FOUR_CHAR_CODE("GRAF"), 0)) GetControlBounds(graf, &r.mBrightnessGraphRect);
  r.mBrightnessGraphTimerUPP = NewEventLoopTimerUPP(myUpdateBrighnessGraphBox);
  // The timer repeats every second and gets the record as its data. Setting the next fire time to
  // 0 draws the graph at once; if the install fails, the set-up goes on without the timer.
  if (InstallEventLoopTimer(GetMainEventLoop(), 0.0, 1.0, r.mBrightnessGraphTimerUPP, &r,
                            &r.mBrightnessGraphTimer) == noErr)
    SetEventLoopTimerNextFireTime(r.mBrightnessGraphTimer, 0.0);
  myChangeControlTxt(w, FOUR_CHAR_CODE("STTX"), 0, "T: 0.0 B:0");
  // The monitor is raised before the view is made. If the view fails, myDoPleezWait calls
  // myRemoveBrighnessGraphBoxTimer, which lowers it and removes the timer.
  st(r.mBrightnessMonitorOn, UInt8(1));
  if (run.graphClass) {
    HIObjectRef view = nullptr;
    HIViewRef graf = nullptr;
    HIRect frame{};
    const HIViewID grafID = {FOUR_CHAR_CODE("GRAF"), 0};
    OSStatus err = HIObjectCreate(kGraphClass, nullptr, &view);
    if (err == noErr) {
      HIViewRef content = nullptr;
      HIViewFindByID(HIViewGetRoot(w), kHIViewWindowContentID, &content);
      // The chain stops at the first failing call, leaving its status in err. The content view is
      // used when found, else the root view.
      if ((err = HIViewAddSubview(content ? content : HIViewGetRoot(w), view)) == noErr &&
          (err = HIViewFindByID(HIViewGetRoot(w), grafID, &graf)) == noErr &&
          (err = HIViewGetFrame(graf, &frame)) == noErr && (err = HIViewSetFrame(view, &frame)) == noErr)
        err = HIViewSetVisible(view, true);
    }
    if (err != noErr) {
      std::fprintf(stderr, "HIObjectCreate(CFSTR (com.skyloom.brightness.graph) err %d%s\n", int(err),
                   myErrorReasonSuffix(err).c_str());
      return false;
    }
  }
  // Graph mode 1 matches the DISP control set next; a later DISP command reads the control back
  // into the record.
  r.mBrightnessGraphMode = 1;
  mySetControlValue(w, FOUR_CHAR_CODE("DISP"), 0, 1);
  return true;
}

// The mode's set-up: its buffers, counts and window texts. false: the run
// cannot start.
bool setUp(MyCameraWindowDataStruct& r, Run& run, WindowRef w) {
  const size_t n = size_t(r.mWidth) * r.mHeight;
  // Modes that set no count leave frames at the UInt32 maximum.
  UInt32 frames = std::numeric_limits<UInt32>::max();
  switch (run.mode) {
    case kMyPleezWaitSharpnessReference:
      // The reference stays unavailable until finishRun divides the sum accumulated here by the
      // frame count.
      r.mSharpnessAvailable = 0;
      // Frames still flow: the selection goes off before its reference.
      st(r.mRejectBySharpness, UInt8(0));
      st(r.mSharpnessReference, 0.0);
      frames = r.mSharpFrameCount;
      break;
    case kMyPleezWaitDarkFrame:
    case kMyPleezWaitFlatFrame: {
      const bool dark = run.mode == kMyPleezWaitDarkFrame;
      // The old dark or flat is dropped before the new sum buffer is made; if it cannot be
      // dropped, the run does not start and the old frame stays.
      if (dark) {
        r.mDarkFrameAvailable = 0;
        if (!dropCalibrationFrame(r, &r.mUseDarkFrame, &r.mDarkFrame)) return false;
      } else {
        r.mFlatFrameAvailable = 0;
        if (!dropCalibrationFrame(r, &r.mUseFlatFrame, &r.mFlatFrame, &r.mFlatFrameNarrow)) return false;
      }
      r.mPleezWaitSum = newSumBuffer(r);  // without it the run ends without a new frame
      frames = dark ? r.mDarkFrameCount : r.mFlatFrameCount;
      break;
    }
    case kMyPleezWaitWhiteBalance:
    case kMyPleezWaitSpotWhiteBalance:
      if (!setUpWhiteBalance(r, run)) return false;
      frames = kWhiteBalanceFrames;
      break;
    case kMyPleezWaitTrackingMotion:
      r.mTrackSampleCapacity = kTrackCapacity;
      r.mTrackLostCount = 0;
      r.mTrackingAnalysisOn = 0;
      r.mTrackSampleCount = 0;
      // Width and height use integer halves: a 1280 × 960 frame gives 640.0 × 480.0.
      r.mTrackingArea[2] = float(r.mWidth / 2);
      r.mTrackingArea[3] = float(r.mHeight / 2);
      // Only deeper-than-8-bit tracking gets a buffer, one byte per pixel plus 16.
      if (r.mBitsPerPixel > 8) {
        r.mPleezWaitSum = allocateZeroed(n + 16);
        if (!r.mPleezWaitSum) return false;
      }
      // Set to 1 when the exposure is below 1000 ms, else 0.
      r.mTrackSlowExposure = r.mExposureMS < 1000.0 ? 1 : 0;
      r.mTrackSamples = static_cast<float*>(allocate(size_t(kTrackCapacity) * 12 + 16));
      if (!r.mTrackSamples) return false;
      myChangeControlTxt(w, FOUR_CHAR_CODE("STTX"), 0, "T: 0.0 X:0.0 Y:0:0");
      break;
    case kMyPleezWaitAverageFrames:
    case kMyPleezWaitSumFrames:
      // A cancel left over from an earlier grab is cleared before this grab starts.
      st(r.mGrabCancel, UInt8(0));
      r.mPleezWaitSum = newSumBuffer(r);
      if (!r.mPleezWaitSum) return false;
      frames = run.mode == kMyPleezWaitAverageFrames ? r.mAverageFrameCount : r.mSumFrameCount;
      break;
    case kMyPleezWaitAlignedAverage:
    case kMyPleezWaitAlignedSum:
      if (myStartAlignedFrameCapture(&r, r.mWidth, r.mHeight) != noErr) return false;
      break;
    case kMyPleezWaitBrightnessMonitor:
      if (!setUpBrightnessMonitor(r, run, w)) return false;
      break;
    default:
      return false;
  }
  // Counts down from here; the value is UInt32 max for the modes that set no count.
  r.mPleezWaitFramesLeft = frames;
  if (unlimited(run.mode)) {
    if (ControlRef bar = myFindControl(w, FOUR_CHAR_CODE("BARR"), 0)) {
      Boolean on = true;
      SetControlData(bar, kControlEntireControl, kControlProgressBarIndeterminateTag, sizeof(on), &on);
    }
    mySetControlTitleByKeyString(w, FOUR_CHAR_CODE("clos"), 0, "STOPKEY");
  }
  // Tracking and the monitor report through their STTX text instead of a bar value.
  if (run.mode != kMyPleezWaitTrackingMotion && run.mode != kMyPleezWaitBrightnessMonitor)
    myUpdatePleezWaitWindow(w, 0);
  return true;
}

void endDarkOrFlat(MyCameraWindowDataStruct& r, bool dark) {
  const auto* sums = static_cast<const UInt32*>(r.mPleezWaitSum);
  // Without a sum buffer the run leaves no frame, and the Available flag stays 0.
  if (!sums) return;
  const UInt32 n = r.mWidth * r.mHeight;
  // Any depth other than 8 bits uses 2 bytes per pixel in the average.
  const bool deep = r.mBitsPerPixel != 8;
  const UInt32 count = dark ? r.mDarkFrameCount : r.mFlatFrameCount;
  void* average = allocate(size_t(n) * (deep ? 2 : 1) + 16);
  if (!average) return;
  // The 32-bit sums and the run's frame count give the average frame, at the frame's depth.
  if (deep)
    my32to16FrameBuff16Bit(sums, static_cast<UInt16*>(average), n * 2, count, 0);
  else
    my32to8FrameBuff8Bit(sums, static_cast<UInt8*>(average), n, count, 0);
  // A dark frame is the average itself, published to the pipeline and kept; it returns before the
  // free at the end of this function.
  if (dark) {
    st(r.mDarkFrame, average);
    r.mDarkFrameAvailable = 1;
    return;
  }
  // 8-bit factors share their block with the narrow copy the pipeline reads.
  const size_t bytes = deep ? size_t(n) * 4 + 16 : myFlatFactorsBlockBytes8Bit(n);
  void* factors = allocate(bytes);
  if (factors) {
    // Read whole on every frame: huge pages spare the walks of thousands of
    // small ones on a large frame.
    SkyloomAdviseHugePages(factors, bytes);
    const UInt32 w = r.mWidth, h = r.mHeight;
    // A colour sensor (1) picks the RGGB or BGGR routine from its Bayer format, along with the
    // format's start-row flag.
    if (r.mColourSensor == 1) {
      const MyBayerRoutineChoice c = myBayerRoutineChoiceFromBayerFormat(r.mBayerFormat);
      const bool rggb = c.family == kMyBayerFamilyRGGB;
      if (deep) {
        auto* f = static_cast<FlattenedFrame16Bit*>(factors);
        const auto* a = static_cast<const UInt16*>(average);
        rggb ? myCreateBayerFlattenedFrameRGGB16Bit(a, f, w, h, c.startRowFlag)
             : myCreateBayerFlattenedFrameBGGR16Bit(a, f, w, h, c.startRowFlag);
      } else {
        auto* f = static_cast<FlattenedFrame8Bit*>(factors);
        const auto* a = static_cast<const UInt8*>(average);
        rggb ? myCreateBayerFlattenedFrameRGGB8Bit(a, f, w, h, c.startRowFlag, r.mHasVectorUnit)
             : myCreateBayerFlattenedFrameBGGR8Bit(a, f, w, h, c.startRowFlag, r.mHasVectorUnit);
      }
    } else if (deep) {
      myCreateFlattenedFrameMono16Bit(static_cast<const UInt16*>(average), static_cast<FlattenedFrame16Bit*>(factors),
                                      w, h);
    } else {
      myCreateFlattenedFrameMono8Bit(static_cast<const UInt8*>(average), static_cast<FlattenedFrame8Bit*>(factors), w,
                                     h, r.mHasVectorUnit);
    }
    // The narrow copy exists only for 8-bit frames; a 16-bit flat publishes null. It is published
    // before the frame, so the pipeline never finds a new frame whose narrow copy is not yet set.
    void* narrow = nullptr;
    if (!deep) {
      narrow = myNarrowFlatFactorsInBlock8Bit(factors, n);
      myCreateNarrowFlatFactors8Bit(static_cast<const FlattenedFrame8Bit*>(factors), n, narrow);
    }
    st(r.mFlatFrameNarrow, narrow);
    st(r.mFlatFrame, factors);
    r.mFlatFrameAvailable = 1;
  }
  // The flat's average is only an input and is freed whether or not the factors were allocated; if
  // they were not, the flat stays unavailable.
  std::free(average);
}

void endWhiteBalance(MyCameraWindowDataStruct& r, const Run& run) {
  myUpdatePleezWaitWindow(r.mPleezWaitWindow, 100);
  struct Half {
    UInt8 done;
    OSType signature;
    SInt32 selector;
    UInt32 saved;
  };
  const Half halves[2] = {{r.mRedBalanceDone, FOUR_CHAR_CODE("VorR"), kMyWhiteBalanceSelectorVR, run.savedRed},
                          {r.mBlueBalanceDone, FOUR_CHAR_CODE("UorB"), kMyWhiteBalanceSelectorUB, run.savedBlue}};
  // A half that converged (done 1) has its controls set up from the camera; any other half gets
  // back the value read before the run.
  for (const Half& h : halves) {
    if (h.done == 1)
      mySetUpDCAMControls(&r, h.signature, kMyWhiteBalanceFeature, h.selector);
    else
      ORXDCAMSetPropertyValue(r.mCameraHandle, kMyWhiteBalanceFeature, h.selector, h.saved);
  }
  r.mWhiteBalanceRunning = 0;
  r.mRedBalanceDone = r.mBlueBalanceDone = 0;
}

void endAligned(MyCameraWindowDataStruct& r, Run& run) {
  const UInt8 sum = run.mode == kMyPleezWaitAlignedSum ? 1 : 0;
  // The save type is forced to TIFF only for this save and restored at the end.
  run.savedSaveKind = r.mSaveFileType;
  r.mSaveFileType = FOUR_CHAR_CODE("TIFF");
  const OSStatus named = myFillInFSSpec(&r);
  bool finished = false;
  // fnfErr is accepted as well as noErr: a file that does not exist yet can still be named and
  // written.
  if (named == noErr || named == fnfErr) {
    // finished records whether the writer ran the finishing step, so the capture is finished
    // exactly once. If the writer never called it, the capture is discarded below with (0, 0).
    const OSStatus saved = myWriteCaptureFile(&r, [&] {
      finished = true;
      return myFinishAlignedFrameCapture(&r, 1, sum);
    });
    if (saved == noErr) {
      myDoFileFinnishUp(&r, run.mode == kMyPleezWaitAlignedAverage ? kMyCaptureAveraged : kMyCaptureSummed,
                        ld(r.mAlignedFrameCount));
    }
  }
  if (!finished) myFinishAlignedFrameCapture(&r, 0, 0);
  r.mSaveFileType = run.savedSaveKind;
}

// What a run that ended normally leaves: its file, its frame or its setting.
void finishRun(MyCameraWindowDataStruct& r, Run& run) {
  switch (run.mode) {
    case kMyPleezWaitSharpnessReference:
      myUpdatePleezWaitWindow(r.mPleezWaitWindow, 100);
      // The accumulated sum becomes a mean, and the tolerance is a percentage of it. A sum of
      // 120.0 over 10 frames gives 12.0; with 5 percent, the tolerance is 0.6. A count of 0 skips
      // the division.
      if (r.mSharpFrameCount != 0) r.mSharpnessReference /= double(r.mSharpFrameCount);
      r.mSharpnessTolerance = r.mSharpnessReference * r.mSkipSharpnessPercent * 0.01;
      r.mSharpnessAvailable = 1;
      break;
    case kMyPleezWaitDarkFrame:
    case kMyPleezWaitFlatFrame:
      myUpdatePleezWaitWindow(r.mPleezWaitWindow, 100);
      endDarkOrFlat(r, run.mode == kMyPleezWaitDarkFrame);
      break;
    case kMyPleezWaitWhiteBalance:
    case kMyPleezWaitSpotWhiteBalance:
      endWhiteBalance(r, run);
      break;
    case kMyPleezWaitTrackingMotion:
      st(r.mTrackingAnalysisOn, UInt8(0));
      // Tracking info is saved only when a sample was taken.
      if (r.mTrackSampleCount != 0) mySaveRA_DEC_TrackingInfo(&r);
      break;
    case kMyPleezWaitAlignedAverage:
    case kMyPleezWaitAlignedSum:
      endAligned(r, run);
      break;
    case kMyPleezWaitBrightnessMonitor:
      // The timer goes before the export, so no graph update runs during it.
      myRemoveBrighnessGraphBoxTimer(&r);
      myExportOutTimeBrightnessValues(&r);
      break;
    default:  // 7, 8: the display timer saves the grab
      break;
  }
}

// What a run stopped by the user or failed undoes.
void abandonRun(MyCameraWindowDataStruct& r, Run& run) {
  switch (run.mode) {
    case kMyPleezWaitTrackingMotion:
      // Tracking is an unlimited mode whose Stop ends it normally, so it reaches this alert only
      // when the run ended with an error or without done.
      myPostAlert("", "myDoPleezWait() error 0x003");
      break;
    case kMyPleezWaitAverageFrames:
    case kMyPleezWaitSumFrames:
      // Grab state is lowered only where raised, so a counter already at zero stays at zero.
      lowerIfUp(r.mGrabPending);
      lowerIfUp(r.mGrabsInFlight);
      // The pipeline's own counter is left alone; a buffer it still writes
      // is freed by the display timer once it is done.
      // The controls the grab request switched come back here: no grab
      // completes for the display timer to restore them.
      if (myFinishGrab(&r))
        myRestoreGrabControls(&r);
      else
        r.mGrabFinishPending = 1;
      break;
    case kMyPleezWaitAlignedAverage:
    case kMyPleezWaitAlignedSum:
      // The aligned capture is discarded without a file.
      myFinishAlignedFrameCapture(&r, 0, 0);
      break;
    case kMyPleezWaitBrightnessMonitor:
      myRemoveBrighnessGraphBoxTimer(&r);
      break;
    default:  // a stopped white balance keeps its last trial values
      break;
  }
}

// The sums and samples freed once no frame is using them.
void freeRunBuffers(MyCameraWindowDataStruct& r, const Run& run) {
  // Lowered again because a failed set-up reaches here without the modal loop.
  st(r.mPleezWaitActive, UInt8(0));
  // Both busy counters must report idle. Otherwise the buffers are neither freed nor unhooked, so
  // a frame still using them keeps valid memory.
  if (!myWaitForFrameWork(&r.mPleezWaitBusy, 5000, 1000) || !myWaitForFrameWork(&r.mTrackBusy, 5000, 1000)) {
    std::fprintf(stderr, "myDoPleezWait() buffers still in use, kept\n");
  } else {
    void* sum = ld(r.mPleezWaitSum);
    float* samples = ld(r.mTrackSamples);
    // Pointers are nulled before the frees, so a reader that loads them afterwards sees null
    // rather than freed memory.
    st(r.mPleezWaitSum, static_cast<void*>(nullptr));
    st(r.mTrackSamples, static_cast<float*>(nullptr));
    std::free(sum);
    std::free(samples);
  }
  st(r.mHistogramExpand, run.savedStretch);
  // A saved stretch of 2 requests stretch 3; any other saved value requests 0.
  st(r.mStretchRequest, UInt8(run.savedStretch == 2 ? 3 : 0));
}

void registerGraphClass(MyCameraWindowDataStruct& r, Run& run) {
  static const EventTypeSpec events[] = {{kEventClassHIObject, kEventHIObjectConstruct},
                                         {kEventClassHIObject, kEventHIObjectInitialize},
                                         {kEventClassHIObject, kEventHIObjectDestruct},
                                         {kEventClassControl, kEventControlInitialize},
                                         {kEventClassControl, kEventControlDraw}};
  // The record is passed as the handler's data for the class's construct, initialise, destruct and
  // draw events.
  const OSStatus err = HIObjectRegisterSubclass(kGraphClass, kHIViewClassID, 0, myBrighnessGraphCustomControlHandler,
                                                UInt32(std::size(events)), events, &r, &run.graphClass);
  // When the class already exists, this run does not own it: graphClass stays null, so no view is
  // made and nothing is unregistered at the end.
  if (err == hiObjectClassExistsErr) {
    std::fprintf(stderr, "com.skyloom.brightness.graph Instal failed %d%s\n", int(err),
                 myErrorReasonSuffix(err).c_str());
    run.graphClass = nullptr;
  } else if (err != noErr) {
    std::fprintf(stderr, "-------------- HIObjectRegisterSubclass Installed %d%s err\n", int(err),
                 myErrorReasonSuffix(err).c_str());
    run.graphClass = nullptr;
  }
}

}  // namespace

void myBrightnessMonitorArea(float centreX, float centreY, UInt32 areaWidth, UInt32 areaHeight, UInt32 frameWidth,
                             UInt32 frameHeight, float area[4]) {
  // Each side centres the area, then clamps its start to 0..frame−2 and its end to the frame.
  // Centre 100, size 50, frame 640 gives start 75, extent 50. Centre 10 gives start 0 (from −15),
  // extent 50. Centre 630 gives start 605, extent 35.
  auto side = [](float centre, UInt32 size, UInt32 frame, float* start, float* extent) {
    // size / 2 is integer division: a size of 51 offsets by 25.
    float lo = centre - float(size / 2);
    const float highest = frame >= 2 ? float(frame - 2) : 0.0f;
    lo = std::clamp(lo, 0.0f, highest);
    const float hi = std::min(lo + float(size), float(frame));
    *start = lo;
    *extent = hi - lo;
  };
  side(centreX, areaWidth, frameWidth, &area[0], &area[2]);
  side(centreY, areaHeight, frameHeight, &area[1], &area[3]);
}

void myUpdatePleezWaitWindow(WindowRef window, SInt32 value) {
  // A null window, or a window without a BARR bar, is left alone.
  if (window == nullptr) return;
  if (ControlRef bar = myFindControl(window, FOUR_CHAR_CODE("BARR"), 0)) {
    SetControl32BitValue(bar, value);
    Draw1Control(bar);
  }
}

// Callable with no timer installed: each handle is released only if set, then nulled, so a second
// call does nothing more.
void myRemoveBrighnessGraphBoxTimer(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return;
  st(r->mBrightnessMonitorOn, UInt8(0));
  if (r->mBrightnessGraphTimer) {
    // Pushing the next fire time to forever stops further fires before the timer is removed.
    SetEventLoopTimerNextFireTime(r->mBrightnessGraphTimer, kEventDurationForever);
    RemoveEventLoopTimer(r->mBrightnessGraphTimer);
  }
  if (r->mBrightnessGraphTimerUPP) DisposeEventLoopTimerUPP(r->mBrightnessGraphTimerUPP);
  r->mBrightnessGraphTimer = nullptr;
  r->mBrightnessGraphTimerUPP = nullptr;
}

OSStatus myPleezWaitEventHandlerProc(EventHandlerCallRef, EventRef inEvent, void* inUserData) {
  auto* r = static_cast<MyCameraWindowDataStruct*>(inUserData);
  if (r == nullptr) return eventNotHandledErr;
  UInt32 command = 0;
  if (GetEventClass(inEvent) == kEventClassWindow && GetEventKind(inEvent) == kEventWindowClose) {
    command = FOUR_CHAR_CODE("clos");  // the close box stops the run as the Stop button does
  } else if (GetEventClass(inEvent) == kEventClassCommand && GetEventKind(inEvent) == kEventCommandProcess) {
    HICommand cmd{};
    if (GetEventParameter(inEvent, kEventParamDirectObject, typeHICommand, nullptr, sizeof(cmd), nullptr, &cmd) !=
        noErr)
      return eventNotHandledErr;
    command = cmd.commandID;
  }
  if (command == FOUR_CHAR_CODE("DISP")) {
    SetThemeCursor(kThemeArrowCursor);
    r->mBrightnessGraphMode = UInt32(myGetControlValue(r->mPleezWaitWindow, FOUR_CHAR_CODE("DISP"), 0));
  } else if (command == FOUR_CHAR_CODE("clos")) {
    // An unlimited mode ends normally (done); any other mode ends as a user cancel, which
    // myDoPleezWait abandons.
    if (unlimited(r->mPleezWaitMode))
      st(r->mPleezWaitDone, UInt8(1));
    else
      st(r->mPleezWaitError, SInt32(userCanceledErr));
    st(r->mPleezWaitActive, UInt8(0));
    if (r->mPleezWaitWindow) QuitAppModalLoopForWindow(r->mPleezWaitWindow);
    // Returning noErr for the close event keeps the window from being closed by default handling;
    // myDoPleezWait disposes of it after the run.
    if (GetEventClass(inEvent) == kEventClassWindow) return noErr;  // the window stays until the run ends
  }
  return eventNotHandledErr;
}

void myDoPleezWait(MyCameraWindowDataStruct* record, UInt32 mode) {
  // Modes outside 1..11 are rejected, which also keeps kTitleKeys in range.
  if (record == nullptr || mode < 1 || mode > 11) return;
  MyCameraWindowDataStruct& r = *record;
  Run run;
  run.mode = mode;

  // The mode's window.
  IBNibRef nib = nullptr;
  if (CreateNibReference(CFSTR("ORX_DCAM"), &nib) != noErr) return;
  // The class is registered before the window exists, so the monitor's set-up can create its graph
  // view.
  if (mode == kMyPleezWaitBrightnessMonitor) registerGraphClass(r, run);
  WindowRef w = nullptr;
  const CFStringRef nibWindow = mode == kMyPleezWaitBrightnessMonitor ? CFSTR("PleezWaitTwo") : CFSTR("PleezWait");
  const OSStatus made = CreateWindowFromNib(nib, nibWindow, &w);
  DisposeNibReference(nib);
  if (made != noErr || w == nullptr) {
    if (run.graphClass) HIObjectUnregisterClass(run.graphClass);
    return;
  }
  // The window's reference constant is set to 0.
  SetWRefCon(w, 0);
  mySetCWindowTitleByKeyString(w, kTitleKeys[mode]);
  r.mPleezWaitWindow = w;

  // Its handler.
  const EventTypeSpec events[] = {{kEventClassCommand, kEventCommandProcess}, {kEventClassWindow, kEventWindowClose}};
  EventHandlerUPP upp = NewEventHandlerUPP(myPleezWaitEventHandlerProc);
  EventHandlerRef handler = nullptr;
  // If the handler cannot be installed, no run starts; the window and the class are still released
  // below.
  if (InstallWindowEventHandler(w, upp, UInt32(std::size(events)), events, &r, &handler) != noErr) {
    myPostAlert("", "myDoPleezWait() error 0x001");
  } else {
    // The progress and the run's buffers start empty.
    st(r.mPleezWaitProgress, SInt32(0));
    // The buffer pointers are nulled without freeing, so freeRunBuffers frees only what this run's
    // set-up allocates.
    r.mTrackSamples = nullptr;
    r.mPleezWaitSum = nullptr;
    run.savedStretch = ld(r.mHistogramExpand);

    // The mode's set-up.
    if (!setUp(r, run, w)) {
      myPostAlert("", "myDoPleezWait() error 0x002");
      // A failed monitor set-up may already have raised the monitor and installed its timer; both
      // are removed here.
      if (mode == kMyPleezWaitBrightnessMonitor) myRemoveBrighnessGraphBoxTimer(&r);
    } else {
      // The run: the mode's fields are set before the pipeline sees it active.
      r.mPleezWaitMode = mode;
      st(r.mPleezWaitDone, UInt8(0));
      st(r.mPleezWaitError, SInt32(0));
      ShowWindow(w);
      st(r.mPleezWaitActive, UInt8(1));
      // An average or sum run starts its grab with argument 0 once the run is active.
      if (mode == kMyPleezWaitAverageFrames || mode == kMyPleezWaitSumFrames) mySaveAFrameToDisk(&r, 0);
      // Returns when the handler calls QuitAppModalLoopForWindow.
      RunAppModalLoopForWindow(w);
      st(r.mPleezWaitActive, UInt8(0));
      // No frame works on the run from here on; then it is finished or undone.
      myWaitForFrameWork(&r.mPleezWaitBusy, 5000, 1000);
      myWaitForFrameWork(&r.mTrackBusy, 5000, 1000);
      // Only a run marked done with no error is finished; any other end, including a cancel, is
      // abandoned.
      if (ld(r.mPleezWaitDone) == 1 && ld(r.mPleezWaitError) == 0)
        finishRun(r, run);
      else
        abandonRun(r, run);
      HideWindow(w);
    }
    // The run's buffers and the handler go.
    freeRunBuffers(r, run);
    RemoveEventHandler(handler);
  }
  // The window and what it registered go.
  DisposeEventHandlerUPP(upp);
  // The record stops pointing at the window before the window is disposed.
  r.mPleezWaitWindow = nullptr;
  DisposeWindow(w);
  if (run.graphClass) {
    const OSStatus err = HIObjectUnregisterClass(run.graphClass);
    if (err != noErr)
      std::fprintf(stderr, "HIObjectUnregisterClass for brightnessGraphObjectRef failed %d%s\n", int(err),
                   myErrorReasonSuffix(err).c_str());
  }
}
