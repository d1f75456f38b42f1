/*
 * Writes a double into an application's preference domain as text and reads it back with checks:
 * the writer rounds to float, formats under a C locale scope and stores a CFString, while the
 * reader copies the stored value, classifies it in a fixed order, releases it, and sets the
 * caller's number only on success.
 */
#include "utilities/PreferenceText.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CNumericLocale.h"
#include "platform/hitoolbox/HIToolbox.h"

OSStatus myWriteOutCFStrForDblApplicationID(CFStringRef applicationID, CFStringRef key, double value) {
  // Widest single-precision value: 39 digits, the point and six decimals.
  char text[64];
  // Rounding to float first makes the text carry only what a float keeps.
  const float rounded = static_cast<float>(value);
  {
    SkyloomCLocaleScope c;
    snprintf(text, sizeof text, "%f", double(rounded));
  }
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, GetApplicationTextEncoding());
  if (s == nullptr) return memFullErr;
  CFPreferencesSetAppValue(key, s, applicationID);
  CFRelease(s);
  return noErr;
}

OSStatus myVerifyCFStrForApplicationID(CFStringRef applicationID, CFStringRef key, SInt32 checkRange, double min,
                                       double max, double* value) {
  // Cleared up front so that every early return leaves 0.0.
  if (value != nullptr) *value = 0.0;
  if (applicationID == nullptr) return kPrefTextMissing;
  CFPropertyListRef stored = CFPreferencesCopyAppValue(key, applicationID);
  if (stored == nullptr) return kPrefTextMissing;

  OSStatus result = noErr;
  char text[256];
  double v = 0.0;
  // A string longer than 255 bytes in the application encoding fails conversion here and counts as
  // memFullErr.
  if (CFGetTypeID(stored) != CFStringGetTypeID() ||
      !CFStringGetCString(static_cast<CFStringRef>(stored), text, sizeof text, GetApplicationTextEncoding())) {
    result = memFullErr;
  } else if (text[0] == '\0') {
    result = kPrefTextEmpty;
  } else {
    v = strtod_l(text, nullptr, SkyloomCNumericLocale());
    // A file edited by hand can say "nan": that is never a number, and a
    // reader must keep what it had rather than take 0 for it.
    if (std::isnan(v)) result = memFullErr;
    else if (std::isinf(v)) result = kPrefTextOverflow;
    else if (checkRange == 1 && (v < min || v > max)) result = kPrefTextOutOfRange;
  }
  CFRelease(stored);
  // NaN is tested before infinity, and both before the range.
  if (result == noErr && value != nullptr) *value = v;
  return result;
}
