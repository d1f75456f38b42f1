/*
 * Moves a sky position between arc seconds and the seven text fields of a coordinate sheet.
 * Filling splits the value by truncation and gives each field its key filter. The per-key test and
 * the final read both use the range-checking edit-text helpers, and the read adds checks on the
 * whole position. The sheet runner returns whatever verdict the handler stored.
 */
#include "photometry/SkyPositionFields.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "utilities/Controls.h"
#include "utilities/EditText.h"

namespace {

// Whole seconds print without decimals; a fraction above 0.01 as "%.2f".
void secondsText(double seconds, char* out, size_t size) {
  // The test truncates: 12.005 prints as "12", while 12.5 goes to the two-decimal formatter.
  if (seconds - std::trunc(seconds) > 0.01)
    myFormatEditTextValue(seconds, 2, out, size);
  else
    snprintf(out, size, "%d", int(seconds));
}

void fillSexagesimal(WindowRef w, OSType units, OSType minutes, OSType seconds, double value,
                     ControlKeyFilterUPP filter, SRefCon refCon) {
  // Truncation, not rounding: 45296.5 gives 12 with 2096.5 left, then 34 minutes and 56.5 seconds,
  // shown as "56.50".
  const double whole = std::trunc(value / 3600.0);
  double rest = value - whole * 3600.0;
  const double mins = std::trunc(rest / 60.0);
  rest -= mins * 60.0;
  char text[32];
  snprintf(text, sizeof text, "%d", int(whole));
  mySetUpKeyFilterEditTextField(w, units, 0, text, filter, refCon);
  snprintf(text, sizeof text, "%d", int(mins));
  mySetUpKeyFilterEditTextField(w, minutes, 0, text, filter, refCon);
  secondsText(rest, text, sizeof text);
  mySetUpKeyFilterEditTextField(w, seconds, 0, text, filter, refCon);
}

}  // namespace

void myFillSkyPositionFields(WindowRef w, const MySkyPositionFields& f, float ra, float dec,
                             ControlKeyFilterUPP filter, SRefCon refCon) {
  // 0.06666667 is 1/15, so arc seconds of RA become seconds of time: 648000 becomes 43200, which
  // is 12 hours.
  fillSexagesimal(w, f.hours, f.minutes, f.seconds, double(ra * 0.06666667f), filter, refCon);
  // A dec of -0.0f is not below zero, so it fills "N"; the degree fields take the magnitude.
  mySetUpKeyFilterEditTextField(w, f.hemisphere, 0, dec < 0.0f ? "S" : "N", filter, refCon);
  fillSexagesimal(w, f.degrees, f.arcMinutes, f.arcSeconds, std::fabs(double(dec)), filter, refCon);
}

bool myTestSkyPositionFieldOnKey(WindowRef w, const MySkyPositionFields& f, OSType signature, SInt32 id) {
  float value = 0.0f;
  SInt32 whole = 0;
  // Hours are tested as an integer up to 23, the minute and second fields as floats just under 60,
  // and degrees up to 90.
  if (signature == f.hours) {
    myTestS32EditTxt(w, signature, id, 1, 0, 23, &whole);
  } else if (signature == f.minutes || signature == f.seconds || signature == f.arcMinutes ||
             signature == f.arcSeconds) {
    myTestFloatEditTxt(w, signature, id, 3, 1, 0.0f, 59.99999f, &value);
  } else if (signature == f.degrees) {
    myTestFloatEditTxt(w, signature, id, 3, 1, 0.0f, 90.0f, &value);
  } else if (signature == f.hemisphere) {
    char letter[255] = "";
    myGetControlTextCString(w, signature, id, letter);
    // Only a single N, n, S or s passes; empty or longer text is replaced.
    if (std::strlen(letter) != 1 || std::strchr("NnSs", letter[0]) == nullptr) {
      SysBeep(1);
      myChangeControlTxt(w, signature, id, "N");
    }
  } else {
    return false;
  }
  return true;
}

OSStatus myReadSkyPositionFields(WindowRef w, const MySkyPositionFields& f, float* ra, float* dec) {
  SInt32 hours = 0;
  float minutes = 0.0f, seconds = 0.0f, degrees = 0.0f, arcMinutes = 0.0f, arcSeconds = 0.0f;
  // Right ascension is read and checked first, so a refusal there leaves the declination fields
  // unread.
  if (myTestS32EditTxt(w, f.hours, 0, 1, 0, 23, &hours) != noErr ||
      myTestFloatEditTxt(w, f.minutes, 0, 3, 1, 0.0f, 59.9999f, &minutes) != noErr ||
      myTestFloatEditTxt(w, f.seconds, 0, 3, 1, 0.0f, 59.9999f, &seconds) != noErr)
    return paramErr;
  // Example: 23h 59m 59.9999s is 86399.9999 s, times 15 about 1295999.998, which lies inside one
  // turn.
  const float raValue = (float(hours) * 3600.0f + minutes * 60.0f + seconds) * 15.0f;
  if (std::fabs(raValue) > 1296000.0f) return paramErr;
  if (myTestFloatEditTxt(w, f.degrees, 0, 3, 1, 0.0f, 90.0f, &degrees) != noErr ||
      myTestFloatEditTxt(w, f.arcMinutes, 0, 3, 1, 0.0f, 59.999f, &arcMinutes) != noErr ||
      myTestFloatEditTxt(w, f.arcSeconds, 0, 3, 1, 0.0f, 59.999f, &arcSeconds) != noErr)
    return paramErr;
  float decValue = degrees * 3600.0f + arcMinutes * 60.0f + arcSeconds;
  char letter[255] = "";
  myGetControlTextCString(w, f.hemisphere, 0, letter);
  // Any text other than S or s counts as north.
  if (std::strcmp(letter, "S") == 0 || std::strcmp(letter, "s") == 0) decValue = -decValue;
  // The per-field ranges still allow 90 degrees 59 minutes 59.999 seconds, which is 327599.999;
  // this pole check refuses it.
  if (std::fabs(decValue) > 324000.0f) return paramErr;
  // The outputs are written only after every check passes, each only when its pointer is non-null.
  if (ra) *ra = raValue;
  if (dec) *dec = decValue;
  return noErr;
}

OSStatus myRunSkyPositionSheet(WindowRef sheet, WindowRef parent, EventHandlerUPP handler, void* userData,
                               const OSStatus* result) {
  const EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
  EventHandlerRef installed = nullptr;
  OSStatus err = InstallWindowEventHandler(sheet, handler, 1, &commandEvent, userData, &installed);
  if (err != noErr) return err;
  // ShowWindow returns no status, so without a parent err stays at the install's noErr.
  if (parent != nullptr)
    err = ShowSheetWindow(sheet, parent);
  else
    ShowWindow(sheet);
  if (err == noErr) {
    RunAppModalLoopForWindow(sheet);
    if (parent != nullptr)
      HideSheetWindow(sheet);
    else
      HideWindow(sheet);
    // *result is read only after the loop ends, so it picks up whatever the handler stored.
    err = *result;
  }
  // The handler is removed on every path after a successful install, including a failed
  // ShowSheetWindow.
  RemoveEventHandler(installed);
  return err;
}
