// The exposure pop-up's long items, the exposure arrows, the live action of
// the feature sliders and the automatic-exposure measurement.
#include <atomic>
#include <cmath>
#include <cstdio>

#include "app/ExposureControls.h"
#include "camera_driver/ORXDCAM.h"
#include "pixel/PixelOps.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

namespace {

// Fills the exposure pop-up with the long times a camera can reach, keeps the exposure little
// arrows and the live feature sliders in step with the camera, and measures frame brightness for
// automatic exposure. Control handlers reach their camera record through the control's reference
// and stop when RecordOf rejects it. The arrows hold the absolute shutter in tenths of a
// millisecond, and the exposure slider holds positions 1 to 400 across the shutter range.
// myAnalyzeCCDExposure only measures and flags: it learns a target brightness, then raises
// mAutoExposurePending with the measured value when the shutter should move a step.
constexpr OSType kExpo = FOUR_CHAR_CODE("EXPO");
constexpr UInt32 kShutter = 0x51C;

// Null when the control has no reference, or when the reference is not a record of
// kMyCameraWindowDataKind.
MyCameraWindowDataStruct* RecordOf(ControlRef control) {
  auto* r = reinterpret_cast<MyCameraWindowDataStruct*>(GetControlReference(control));
  if (!r || r->mKind != kMyCameraWindowDataKind) return nullptr;
  return r;
}

// Slider value of the absolute shutter -> ms, as the slider writes it.
double AbsoluteSliderMS(const MyCameraWindowDataStruct* r, UInt32 v) {
  // 0.0025 is one four-hundredth of the range; e.g. min 0.01, max 33.33 and v = 200 give 16.67 ms.
  return double(float(r->mAbsShutterMin + float(r->mAbsShutterMax - r->mAbsShutterMin) * float(v) * 0.0025f));
}

}  // namespace

// ---------------------------------------------------------------- exposure menu

void myAppendMenuTime(MenuRef menu, double value, UInt32 unit) {
  // Units 0 to 3 pick a localized word; any larger unit gets a constant single space.
  static const char* const kUnits[] = {"MILLISECOND", "SECOND", "MINUTE", "HOUR"};
  char number[64];
  // Example: 7.5 with unit 1 becomes "7.50 " followed by the localized seconds string.
  snprintf(number, sizeof number, "%.2f ", double(float(value)));
  CFStringRef head = CFStringCreateWithCString(kCFAllocatorDefault, number, kCFStringEncodingUTF8);
  if (!head) return;
  CFStringRef tail = unit < 4 ? myGetLocalizedCFString(kUnits[unit]) : CFSTR(" ");
  if (!tail) {
    CFRelease(head);
    return;
  }
  CFMutableStringRef text = myCreatCFstrcat(head, tail);
  CFRelease(head);
  // The CFSTR constant is not released; only the string from myGetLocalizedCFString is.
  if (unit < 4) CFRelease(tail);
  if (!text) return;
  AppendMenuItemTextWithCFString(menu, text, 0, 0, nullptr);
  CFRelease(text);
}

void mySetUpIIDC_CCDExpTimeMenu(MenuRef menu, double longest) {
  if (!menu) return;
  // Counting down keeps the remaining indices valid while every item after the seventh is removed.
  for (UInt16 n = CountMenuItems(menu); n > 7; n--) DeleteMenuItem(menu, n);
  // Below 266.66 ms no time items are added, and the menu ends with item 7 followed by "Other...".
  if (longest >= 266.66) {
    // Item 7 is the period of 3.75 frames a second, 266.666... ms: rounded
    // as the layout's own items and the exposure table round it.
    char text[64];
    snprintf(text, sizeof text, "%.2f ", double(266.67f));
    CFStringRef head = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    CFStringRef unit = myGetLocalizedCFString("MILLISECOND");
    if (head && unit) {
      CFMutableStringRef item = myCreatCFstrcat(head, unit);
      if (item) {
        SetMenuItemTextWithCFString(menu, 7, item);
        CFRelease(item);
      }
    }
    if (head) CFRelease(head);
    if (unit) CFRelease(unit);
    EnableMenuItem(menu, 7);

    // Each list ascends, and an item is appended only when the longest exposure reaches it; for
    // example, 5000 ms adds 533.33 and 750 ms, then 1 to 5 seconds, and no minutes.
    for (double ms : {533.33, 750.0})
      if (longest >= ms) myAppendMenuTime(menu, ms, 0);
    const double seconds = longest * 0.001;
    for (double s : {1.0, 2.0, 3.0, 4.0, 5.0, 7.5, 10.0, 15.0, 20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0, 55.0, 60.0,
                     75.0, 90.0, 105.0, 120.0, 150.0})
      if (seconds >= s) myAppendMenuTime(menu, s, 1);
    // Minute items are compared in seconds, so 3 minutes needs a longest time of at least 180,000
    // ms.
    for (double m : {3.0,  4.0,  5.0,  6.0,  7.0,  8.0,  9.0,  10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0,
                     19.0, 20.0, 21.0, 22.0, 23.0, 24.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0, 55.0, 60.0})
      if (seconds >= m * 60.0) myAppendMenuTime(menu, m, 2);
  }
  myAppendMenuCString(menu, "Other...");
  const UInt16 last = CountMenuItems(menu);
  // Items from 9 on are disabled. The extra call covers a menu of only eight items, where the loop
  // does not run and "Other..." at 8 would otherwise stay enabled.
  for (UInt16 i = 9; i <= last; i++) DisableMenuItem(menu, i);
  DisableMenuItem(menu, last);
}

// ---------------------------------------------------------------- arrows

OSStatus mySetExposureArrowControllerMinMaxValue(MyCameraWindowDataStruct* r) {
  // Without an absolute shutter, or during any long exposure, the arrows are only disabled and the
  // call succeeds.
  if (!r->mAbsoluteShutter || std::atomic_ref<UInt32>(r->mLongExposure).load() != 0) {
    if (r->mControlWindow) myEnableDisableControl(r->mControlWindow, kExpo, 2, 0);
    return noErr;
  }
  ControlID id = {kExpo, 2};
  ControlRef arrows = nullptr;
  OSStatus err = r->mControlWindow ? GetControlByID(r->mControlWindow, &id, &arrows) : errInvalidWindowRef;
  if (err != noErr) {
    fprintf(stderr, "mySetExposureArrowControllerMinMaxValue failed err %d%s\n", int(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  // Values are in tenths of a millisecond and truncated, e.g. 0.01 to 33.33 ms becomes 0 to 333.
  SetControl32BitMinimum(arrows, SInt32(r->mAbsShutterMin * 10.0f));
  SetControl32BitMaximum(arrows, SInt32(r->mAbsShutterMax * 10.0f));
  SetControl32BitValue(arrows, SInt32(r->mAbsShutterValue * 10.0f));
  EnableControl(arrows);
  Draw1Control(arrows);
  return noErr;
}

void myDoExposureArrowChangeProc(ControlRef control, ControlPartCode part) {
  // Returns when myStepLittleArrows reports no step.
  if (!myStepLittleArrows(control, part)) return;
  const SInt32 value = GetControl32BitValue(control);
  MyCameraWindowDataStruct* r = RecordOf(control);
  if (!r) return;
  const double ms = value * 0.1;
  // Tenths of a millisecond times 0.0001 gives seconds, e.g. 167 is 16.7 ms and 0.0167 s.
  if (r->mAbsoluteShutter) ORXDCAMSetABSPropertyValue(r->mCameraHandle, kShutter, 0, float(value * 0.0001));
  r->mAbsShutterValue = float(ms);
  SInt32 position = 1;
  const double span = double(r->mAbsShutterMax) - double(r->mAbsShutterMin);
  if (span > 0.0) {
    // Maps the time onto slider positions 1 to 400, clamping outside the range; e.g. min 0, max 40
    // and 20 ms give 199.5, so position 200. An empty span leaves position 1.
    const double p = (ms - r->mAbsShutterMin) / span * 399.0;
    position = p < 0.0 ? 1 : p > 399.0 ? 400 : SInt32(p) + 1;
  }
  if (r->mControlWindow) {
    mySetControlValue(r->mControlWindow, kExpo, 0, position);
    char text[64];
    snprintf(text, sizeof text, "%5.2f ms", double(r->mAbsShutterValue));
    myChangeControlTxt(r->mControlWindow, kExpo, 1, text);
  }
}

// ---------------------------------------------------------------- live sliders

void myLiveDCamControlProc(ControlRef control, ControlPartCode) {
  MyCameraWindowDataStruct* r = RecordOf(control);
  if (!r) return;
  ControlID id = {0, 0};
  GetControlID(control, &id);
  const SInt32 value = GetControl32BitValue(control);
  char text[64];
  UInt32 feature;
  SInt32 selector = 0;
  // Gamma and exposure set their own labels and return. The other known signatures pick a feature
  // and a selector for one shared write, and unknown signatures are ignored.
  switch (id.signature) {
    case FOUR_CHAR_CODE("GAMA"): {
      // The slider holds hundredths, so 220 means gamma 2.20; the table built depends on 8 or 16
      // bits per pixel.
      const double gamma = value * 0.01;
      if (r->mBitsPerPixel == 8)
        myCalculateGamma8Bit(r, gamma);
      else
        myCalculateGamma16Bit(r, gamma);
      snprintf(text, sizeof text, "%.2f", gamma);
      myChangeControlTxt(r->mControlWindow, id.signature, 1, text);
      return;
    }
    case FOUR_CHAR_CODE("EXPO"):
      mySetCCDExposTime(r, UInt32(value));
      // Keeps the arrows at the new shutter time in tenths of a millisecond, but only while they
      // are in use.
      if (r->mAbsoluteShutter && std::atomic_ref<UInt32>(r->mLongExposure).load() == 0)
        mySetControlValue(r->mControlWindow, kExpo, 2, SInt32(r->mAbsShutterValue * 10.0f));
      return;
    case FOUR_CHAR_CODE("GAIN"): feature = 0x520; break;
    case FOUR_CHAR_CODE("BRIT"): feature = 0x500; break;
    // Both colour sliders write the same feature and are told apart by selectors 4 and 5.
    case FOUR_CHAR_CODE("UorB"): feature = 0x50C; selector = 4; break;
    case FOUR_CHAR_CODE("VorR"): feature = 0x50C; selector = 5; break;
    case FOUR_CHAR_CODE("SAT_"):
      // The long-exposure kind uses 0x508; other cameras use kMySaturationFeature.
      feature = r->mIsLongExposureCamera ? 0x508 : kMySaturationFeature;
      break;
    default: return;
  }
  const OSStatus err = ORXDCAMSetPropertyValue(r->mCameraHandle, feature, selector, UInt32(value));
  // The label shows the value written, or the error in hex and decimal.
  if (err == noErr)
    snprintf(text, sizeof text, "%d", int(value));
  else
    snprintf(text, sizeof text, "Err = 0x%X %d", unsigned(err), int(err));
  myChangeControlTxt(r->mControlWindow, id.signature, 1, text);
}

// ---------------------------------------------------------------- automatic exposure

void myAnalyzeCCDExposure(MyCameraWindowDataStruct* r, const void* frame) {
  std::atomic_ref<UInt8> ready(r->mAutoExposureReady);
  std::atomic_ref<UInt8> pending(r->mAutoExposurePending);
  std::atomic_ref<UInt32> count(r->mAutoExposureFrameCount);
  std::atomic_ref<float> target(r->mAutoExposureTarget);
  std::atomic_ref<float> measured(r->mAutoExposureMeasured);
  auto measure = [&] {
    float p = 0.0f;
    if (r->mBitsPerPixel == 8)
      myGet8BitPercentage(static_cast<const UInt8*>(frame), r->mWidth, r->mHeight, &p);
    else
      myGet16BitPercentage(static_cast<const UInt16*>(frame), r->mWidth, r->mHeight, &p);
    return p;
  };

  // Learning phase: frames with counts 0 to 3 add their percentage to the target. The next frame
  // turns the sum into the four-frame mean, at least 0.01, and marks the analysis ready. For
  // example, 40, 42, 38 and 40 give a target of 40.
  if (ready.load() == 0) {
    pending.store(0);
    const float p = measure();
    const UInt32 n = count.load();
    if (n <= 3) {
      target.store(target.load() + p);
      count.store(n + 1);
    } else {
      float t = target.load() * 0.25f;
      if (t < 0.01f) t = 0.01f;
      target.store(t);
      measured.store(0.0f);
      ready.store(1);
    }
    return;
  }

  const UInt32 n = count.load();
  // After a reset, the count skips three frames before measuring again; after learning it stays at
  // 4, so measuring starts at once.
  if (n <= 2) {
    count.store(n + 1);
    return;
  }
  const float p = measure();
  // A nearly black frame restarts that three-frame skip instead of steering.
  if (p <= 0.01f) {
    count.store(0);
    return;
  }
  const float t = target.load();
  // Dead band: with a target above 3, a reading within 2 of it needs no change, e.g. target 40 and
  // reading 41.5.
  if (t > 3.0f && std::fabs(p - t) < 2.0f) return;
  // The ratio scales the current exposure to the time that would reach the target. A request is
  // due only when that time reaches the time of the next slider step down or up.
  const double ratio = double(t) / double(p);
  const UInt32 s = r->mShutterValue;
  bool due = false;
  if (r->mIsLongExposureCamera) {
    const UInt32 code = r->mExposureRateItem;
    // Example with code 4 and slider 100: the current time is 1.628 ms. At ratio 2 the wanted
    // 3.256 ms passes step 101's 1.641 ms, so a change is due. Slider 0 cannot step down, and 512
    // cannot step up.
    const double wanted = ratio * myCalcTSLV1501SliderValToExposTimeMS(s, code);
    const UInt32 lo = s == 0 ? 0 : s - 1;
    const UInt32 hi = s > 511 ? 512 : s + 1;
    due = (wanted <= myCalcTSLV1501SliderValToExposTimeMS(lo, code) && s != 0) ||
          (wanted >= myCalcTSLV1501SliderValToExposTimeMS(hi, code) && s <= 511);
  } else if (r->mAbsoluteShutter) {
    // Absolute shutter positions run from 1 to 400, so 1 cannot step down and 400 cannot step up.
    // Cameras of neither kind never raise a request.
    const double wanted = ratio * r->mAbsShutterValue;
    const UInt32 lo = s <= 1 ? 1 : s - 1;
    const UInt32 hi = s > 399 ? 400 : s + 1;
    due = (wanted <= AbsoluteSliderMS(r, lo) && s > 1) || (wanted >= AbsoluteSliderMS(r, hi) && s <= 399);
  }
  if (due) {
    // Only the reading and the flag are published; this function changes no shutter itself.
    measured.store(p);
    pending.store(1);
  }
}
