// The sensor temperature: reading it, holding a set point, the set-point
// dialog and the once-a-second display in the control window's histogram
// slot. Kelvin in single precision throughout; the user sees C or F.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/HistogramViews.h"
#include "camera_driver/ORXDCAM.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/ErrorReasons.h"

namespace {

// Selectors used with kMyTemperatureFeature: kTargetSelector writes the set point,
// kCurrentSelector gives the current reading, and writing 0 or 1 with kAutoSelector stops or
// starts holding the set point.
constexpr UInt32 kTargetSelector = 6;
constexpr UInt32 kCurrentSelector = 7;
constexpr UInt32 kAutoSelector = 1;
constexpr OSType kUnitSignature = FOUR_CHAR_CODE("METR");
constexpr OSType kRangeSignature = FOUR_CHAR_CODE("MIMX");
constexpr OSType kValueSignature = FOUR_CHAR_CODE("VALU");

// State of the set-point dialog: one zeroed heap block while the dialog is up, and the user data
// of its command handler.
struct TemperatureDialog {
  WindowRef window;
  float value;  // Celsius on entry, kelvin after OK
  // minimum and maximum are both Celsius, taken from the camera's kelvin range.
  float minimum;
  float maximum;  // Celsius
  // 1 while the dialog shows Celsius and 0 for Fahrenheit; only the range text and the reading of
  // the field follow it.
  UInt8 celsius;
  OSStatus result;
};

// Item 2 is Maintain Temperature and item 3 the temperature display; nothing happens when the menu
// is absent.
void checkTemperatureItem(MenuItemIndex item, Boolean on) {
  MenuRef menu = GetMenuRef(kMyTemperatureMenuID);
  if (menu != nullptr) CheckMenuItem(menu, item, on);
}

float toFahrenheit(float c) { return c * 1.8f + 32.0f; }

// The limits are stored in Celsius and converted only for the text: 0 to 40 C shows as 32 to 104
// F.
void writeRange(TemperatureDialog* d) {
  char text[128];
  if (d->celsius)
    std::snprintf(text, sizeof(text), "(Min:%.3f C Max:%.3f C)", double(d->minimum), double(d->maximum));
  else
    std::snprintf(text, sizeof(text), "(Min:%.3f F Max:%.3f F)", double(toFahrenheit(d->minimum)),
                  double(toFahrenheit(d->maximum)));
  myChangeControlTxt(d->window, kRangeSignature, 0, text);
}

// Mode 1 reports the range as integers in tenths of a kelvin (2531 becomes 253.1 K), and mode 2
// reports kelvin as floats; any other mode returns -2201 without asking the camera.
OSStatus temperatureRange(MyDCAMCameraStruct* handle, UInt32 mode, float* lowK, float* highK) {
  if (mode == 1) {
    UInt32 lo = 0, hi = 0;
    UInt8 onePush, readOut, onOff, autoMode, manual;
    const OSStatus err = ORXDCAMGetPropertyCapability(handle, SInt32(kMyTemperatureFeature), &lo, &hi, &onePush,
                                                      &readOut, &onOff, &autoMode, &manual);
    if (err != noErr) {
      std::fprintf(stderr, "Skyloom :  myGetMinMaxTemperatures : ORXDCAMGetPropertyCapability failed err 0x%X%s\n",
                   unsigned(err), myErrorReasonSuffix(err).c_str());
      return err;
    }
    *lowK = float(lo) * 0.1f;
    *highK = float(hi) * 0.1f;
    return noErr;
  }
  if (mode == 2) {
    UInt8 readOut, manual;
    const OSStatus err =
        ORXDCAMGetABSPropertyCapability(handle, kMyTemperatureFeature, lowK, highK, &readOut, &manual);
    if (err != noErr)
      std::fprintf(stderr, "Skyloom :  myGetMinMaxTemperatures : ORXDCAMGetABSPropertyCapability failed err 0x%X%s\n",
                   unsigned(err), myErrorReasonSuffix(err).c_str());
    return err;
  }
  return -2201;
}

}  // namespace

float myCelsiusToKelvin(float celsius) { return celsius + 273.15f; }
// 0.5555556 is 5/9 in single precision: 212 F gives 100 C, which is 373.15 K.
float myFahrenheitToKelvin(float fahrenheit) { return (fahrenheit - 32.0f) * 0.5555556f + 273.15f; }

// Uses the same units as the range: mode 1 reads tenths of a kelvin and mode 2 kelvin, while other
// modes return -2201. *kelvin is left untouched on every failure.
OSStatus myGetCurrentTemperature(MyDCAMCameraStruct* handle, UInt32 mode, float* kelvin) {
  if (mode == 1) {
    UInt32 v = 0;
    const OSStatus err = ORXDCAMGetPropertyValue(handle, SInt32(kMyTemperatureFeature), kCurrentSelector, &v);
    if (err != noErr) {
      std::fprintf(stderr, "Skyloom :  myGetCurrentTemperature : ORXDCAMGetPropertyValue failed err 0x%X%s\n",
                   unsigned(err), myErrorReasonSuffix(err).c_str());
      return err;
    }
    *kelvin = float(v) * 0.1f;
    return noErr;
  }
  if (mode == 2) {
    float v = 0;
    const OSStatus err = ORXDCAMGetABSPropertyValue(handle, kMyTemperatureFeature, 0, &v);
    if (err != noErr) {
      std::fprintf(stderr, "Skyloom :  myGetCurrentTemperature : ORXDCAMGetABSPropertyValue failed err 0x%X%s\n",
                   unsigned(err), myErrorReasonSuffix(err).c_str());
      return err;
    }
    *kelvin = v;
    return noErr;
  }
  return -2201;
}

OSStatus mySetMaintainTemperature(MyDCAMCameraStruct* handle, UInt32 mode, double targetKelvin, UInt8 on) {
  bool took = false;  // the camera holds the new set point
  // Holding is switched off before the new target is written; a failure here is only logged, since
  // err is overwritten by the next step.
  OSStatus err = ORXDCAMSetPropertyValue(handle, kMyTemperatureFeature, kAutoSelector, 0);
  if (err != noErr)
    std::fprintf(
        stderr,
        "mySetMaintainTemperature ORXDCAMSetPropertyValue ORX_TEMPERATURE_REG using AUTO_CNTL 0 failed %d 0x%X%s\n",
        int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
  // When the camera reports no manual control, no target is written and took stays false. err may
  // still be noErr, and holding is then switched back on below.
  if (mode == 1) {
    UInt32 lo = 0, hi = 0;
    UInt8 onePush = 0, readOut = 0, onOff = 0, autoMode = 0, manual = 0;
    err = ORXDCAMGetPropertyCapability(handle, SInt32(kMyTemperatureFeature), &lo, &hi, &onePush, &readOut, &onOff,
                                       &autoMode, &manual);
    if (err != noErr) {
      std::fprintf(stderr,
                   "mySetMaintainTemperature ORXDCAMGetPropertyCapability ORX_TEMPERATURE_REG failed %d 0x%X%s\n",
                   int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    } else if (manual) {
      // A negative or huge target is held to the range before the cast.
      const double tenths = targetKelvin * 10.0;
      // Example: 253.15 K gives 2531.5 tenths, cut to 2531 and then held to the camera's [lo, hi].
      // NaN or a target of 0 or less gives 0, which the lower bound then raises to lo.
      UInt32 v = tenths <= 0.0 || std::isnan(tenths) ? 0 : tenths >= 4294967295.0 ? 0xFFFFFFFFu : UInt32(tenths);
      if (v < lo) v = lo;
      if (v > hi) v = hi;
      err = ORXDCAMSetPropertyValue(handle, kMyTemperatureFeature, kTargetSelector, v);
      took = err == noErr;
      if (err != noErr)
        std::fprintf(
            stderr,
            "mySetMaintainTemperature ORXDCAMSetPropertyValue ORX_TEMPERATURE_REG TARGET_TEMP_CNTL failed %d 0x%X%s\n",
            int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    }
  } else if (mode == 2) {
    float lo = 0, hi = 0;
    UInt8 readOut = 0, manual = 0;
    err = ORXDCAMGetABSPropertyCapability(handle, kMyTemperatureFeature, &lo, &hi, &readOut, &manual);
    if (err != noErr) {
      std::fprintf(stderr,
                   "mySetMaintainTemperature ORXDCAMGetABSPropertyCapability ORX_TEMPERATURE_REG failed %d 0x%X%s\n",
                   int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    } else if (manual) {
      // Mode 2 writes the kelvin value as given, with no clamping to lo and hi here.
      err = ORXDCAMSetABSPropertyValue(handle, kMyTemperatureFeature, 0, targetKelvin);
      took = err == noErr;
    }
  } else {
    // Other modes write nothing, and holding stays off.
    err = -2201;
  }
  // Holding is switched on only when it is asked for and the last step succeeded.
  if (on && err == noErr) {
    err = ORXDCAMSetPropertyValue(handle, kMyTemperatureFeature, kAutoSelector, 1);
    if (err != noErr)
      std::fprintf(
          stderr,
          "mySetMaintainTemperature ORXDCAMSetPropertyValue ORX_TEMPERATURE_REG using AUTO_CNTL 1 failed %d 0x%X%s\n",
          int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
  }
  // "Maintain Temperature" is checked only while the camera holds a set point.
  checkTemperatureItem(2, on != 0 && took && err == noErr);
  return err;
}

// Starts the once-a-second display: the timer fires at once and then every second on the main
// event loop, with the record as its user data. Its reference and UPP stay in the record until
// myRemoveTemperatureTimer.
OSStatus myInstallTemperatureTimer(MyCameraWindowDataStruct* record) {
  if (record == nullptr) return -1;
  checkTemperatureItem(3, true);
  if (record->mTemperatureTimer != nullptr) {
    // Already shown: a second timer would outlive its record; fire the one there now.
    record->mShowTemperature = 1;
    // With the shown and last readings at 0, the next fire takes any real reading as new, since it
    // differs from 0 by more than 0.1 K.
    record->mShownTemperatureK = 0;
    record->mLastTemperatureK = 0;
    return SetEventLoopTimerNextFireTime(record->mTemperatureTimer, 0.0);
  }
  record->mTemperatureTimer = nullptr;
  record->mTemperatureTimerUPP = NewEventLoopTimerUPP(myPostTemperatureTimer);
  // -108 is memFullErr; no timer is installed.
  if (record->mTemperatureTimerUPP == nullptr) return -108;
  EventLoopTimerRef timer = nullptr;
  const OSStatus err = InstallEventLoopTimer(GetMainEventLoop(), 0.0, 1.0, record->mTemperatureTimerUPP, record, &timer);
  // On failure the UPP is released at once, but the display fields below are set on both paths.
  if (err != noErr) {
    DisposeEventLoopTimerUPP(record->mTemperatureTimerUPP);
    record->mTemperatureTimerUPP = nullptr;
  } else {
    record->mTemperatureTimer = timer;
  }
  record->mShowTemperature = 1;
  record->mShownTemperatureK = 0;
  record->mLastTemperatureK = 0;
  return err;
}

void myPostTemperatureTimer(EventLoopTimerRef, void* inUserData) {
  auto* r = static_cast<MyCameraWindowDataStruct*>(inUserData);
  if (r == nullptr) return;
  // A reading is taken only while a temperature mode is known and the display is on.
  if (r->mTemperatureMode != 0 && r->mShowTemperature == 1) {
    // The shown value moves only when a reading differs from it by more than 0.1 K: 263.15 after
    // 263.10 keeps 263.10. A failed read keeps it too.
    const OSStatus err = myGetCurrentTemperature(r->mCameraHandle, r->mTemperatureMode, &r->mLastTemperatureK);
    if (err != noErr)
      std::fprintf(stderr, "Skyloom : myPostTemperatureTimer: myGetCurrentTemperature failed %d 0x%X%s\n", int(err),
                   unsigned(err), myErrorReasonSuffix(err).c_str());
    else if (std::fabs(r->mLastTemperatureK - r->mShownTemperatureK) > 0.1f)
      r->mShownTemperatureK = r->mLastTemperatureK;
  }
  // The slot is redrawn on every fire, whether or not a new reading came in.
  myDrawTemperatureInHistogramSlot(r);
}

void myRemoveTemperatureTimer(MyCameraWindowDataStruct* record) {
  if (record == nullptr) return;
  record->mShowTemperature = 0;
  checkTemperatureItem(3, false);
  if (record->mTemperatureTimer != nullptr) {
    // The timer is set never to fire again before it is removed.
    SetEventLoopTimerNextFireTime(record->mTemperatureTimer, kEventDurationForever);
    RemoveEventLoopTimer(record->mTemperatureTimer);
    record->mTemperatureTimer = nullptr;
  }
  if (record->mTemperatureTimerUPP != nullptr) {
    DisposeEventLoopTimerUPP(record->mTemperatureTimerUPP);
    record->mTemperatureTimerUPP = nullptr;
  }
  // With mShowTemperature now 0, the redraw only blanks the slot.
  myDrawTemperatureInHistogramSlot(record);
}

void myDrawTemperatureInHistogramSlot(MyCameraWindowDataStruct* record) {
  // Draws only while the control window is open and shows its histogram with option 0, the slot
  // this display borrows.
  if (record == nullptr || record->mControlWindow == nullptr || record->mHistogramShown == 0 ||
      record->mHistogramOption != 0)
    return;
  CGrafPtr port = GetWindowPort(record->mControlWindow);
  CGContextRef ctx = nullptr;
  if (port == nullptr || CreateCGContextForPort(port, &ctx) != noErr || ctx == nullptr) return;
  Rect bounds{};
  GetPortBounds(port, &bounds);
  const Rect& s = record->mHistogramRect;
  // Quartz puts y = 0 at the bottom, so the slot's top-down rect is flipped against the port
  // height and inset 3 pixels on each side: a port 400 high and a slot bottom of 380 give y = 23.
  const CGFloat hp = bounds.bottom - bounds.top;
  const CGRect inset = CGRectMake(CGFloat(s.left) + 3, hp - CGFloat(s.bottom) + 3, CGFloat(s.right - s.left) - 6,
                                  CGFloat(s.bottom - s.top) - 6);
  CGContextSetRGBFillColor(ctx, 1, 1, 1, 1);
  CGContextFillRect(ctx, inset);
  if (record->mShowTemperature) {
    // Example: 263.15 K shows as -10.0 C / 14.0 F.
    const double c = double(record->mShownTemperatureK) - 273.15;
    char text[96];
    std::snprintf(text, sizeof(text), "Camera Temp: %.1f C / %.1f F ", c, c * 1.8 + 32.0);
    CGContextSelectFont(ctx, "Lucida Grande", 12, kCGEncodingMacRoman);
    CGContextSetTextDrawingMode(ctx, kCGTextFillStroke);
    CGContextSetRGBFillColor(ctx, 0.8, 0.2, 0.2, 1);
    CGContextSetRGBStrokeColor(ctx, 0.8, 0.2, 0.2, 1);
    CGContextShowTextAtPoint(ctx, inset.origin.x + 20, inset.origin.y + 30, text, std::strlen(text));
  }
  // Flushes the drawing to the window before the context is released.
  CGContextSynchronize(ctx);
  CGContextRelease(ctx);
}

OSStatus myGetMaintainTemperatureProcHandler(EventHandlerCallRef, EventRef inEvent, void* inUserData) {
  auto* d = static_cast<TemperatureDialog*>(inUserData);
  if (d == nullptr || GetEventClass(inEvent) != kEventClassCommand) return eventNotHandledErr;
  HICommand command{};
  if (GetEventParameter(inEvent, kEventParamDirectObject, typeHICommand, nullptr, sizeof(command), nullptr,
                        &command) != noErr)
    return eventNotHandledErr;
  // Cancel and OK end the modal loop. The unit control only toggles celsius and rewrites the range
  // text, leaving the typed number as it is.
  switch (command.commandID) {
    case kHICommandCancel:
      d->result = userCanceledErr;
      QuitAppModalLoopForWindow(d->window);
      return noErr;
    case kUnitSignature:
      d->celsius = d->celsius ? 0 : 1;
      writeRange(d);
      return noErr;
    case kHICommandOK: {
      const float lo = d->celsius ? d->minimum : toFahrenheit(d->minimum);
      const float hi = d->celsius ? d->maximum : toFahrenheit(d->maximum);
      float value = 0;
      // The typed value is checked against the range in the unit shown now.
      const OSStatus err = myTestFloatEditTxt(d->window, kValueSignature, 0, 3, 1, lo, hi, &value);
      // A rejected value leaves the dialog open with an alert; result holds the error until OK or
      // Cancel replaces it.
      if (err != noErr) {
        d->result = err;
        myPostAlertByKeyString("USRER", "BADTEMP");
        return noErr;
      }
      // The value is converted back to kelvin, the unit mySetMaintainTemperature takes.
      d->value = d->celsius ? myCelsiusToKelvin(value) : myFahrenheitToKelvin(value);
      d->result = noErr;
      QuitAppModalLoopForWindow(d->window);
      return noErr;
    }
    default:
      return eventNotHandledErr;
  }
}

OSStatus myGetMaintainTemperatureGUI(MyCameraWindowDataStruct* record) {
  if (record == nullptr) return paramErr;
  auto* d = static_cast<TemperatureDialog*>(std::calloc(1, sizeof(TemperatureDialog)));
  if (d == nullptr) return memFullErr;
  // The current temperature and the range are read before any window is made; if either fails, its
  // error is returned and nothing is shown.
  OSStatus err = myGetCurrentTemperature(record->mCameraHandle, record->mTemperatureMode, &d->value);
  float lowK = 0, highK = 0;
  if (err == noErr) err = temperatureRange(record->mCameraHandle, record->mTemperatureMode, &lowK, &highK);
  if (err != noErr) {
    std::free(d);
    return err;
  }
  // The dialog works in Celsius: 263.15 K opens as -10.000.
  d->value -= 273.15f;
  d->minimum = lowK - 273.15f;
  d->maximum = highK - 273.15f;
  d->celsius = 1;
  // Preset to Cancel, which stays the result unless OK succeeds.
  d->result = userCanceledErr;
  SetThemeCursor(kThemeArrowCursor);

  IBNibRef nib = nullptr;
  err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("EnterTemperature"), &d->window);
    DisposeNibReference(nib);
  }
  if (err == noErr) {
    EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
    EventHandlerUPP upp = NewEventHandlerUPP(myGetMaintainTemperatureProcHandler);
    EventHandlerRef handler = nullptr;
    err = InstallWindowEventHandler(d->window, upp, 1, &commandEvent, d, &handler);
    if (err == noErr) {
      mySetControlValue(d->window, kUnitSignature, 0, d->celsius);
      writeRange(d);
      char text[64];
      std::snprintf(text, sizeof(text), "%.3f", double(d->value));
      myChangeControlTxt(d->window, kValueSignature, 0, text);
      mySetEditTextSelectionAndFocus(d->window, kValueSignature, 0);
      ShowWindow(d->window);
      RunAppModalLoopForWindow(d->window);
      if (d->result == noErr) {
        // The target is stored even when the camera refuses it; mMaintainTemperature records
        // whether holding started.
        record->mTargetTemperature = d->value;
        const OSStatus setErr =
            mySetMaintainTemperature(record->mCameraHandle, record->mTemperatureMode, d->value, 1);
        record->mMaintainTemperature = setErr == noErr ? 1 : 0;
        if (setErr != noErr) {
          SysBeep(1);
          std::fprintf(stderr, "mySetMaintainTemperature failed err: 0x%X %d%s\n", unsigned(setErr), int(setErr),
                       myErrorReasonSuffix(setErr).c_str());
        }
      }
      // The dialog's result is returned, not the camera's; a refused set point shows only as the
      // beep and the log line.
      err = d->result;
      HideWindow(d->window);
      RemoveEventHandler(handler);
    }
    // The UPP and the window are released whether or not the handler was installed.
    DisposeEventHandlerUPP(upp);
    DisposeWindow(d->window);
  }
  std::free(d);
  SetThemeCursor(kThemeArrowCursor);
  return err;
}
