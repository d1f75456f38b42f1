/*
 * Turns sky positions into text. mySplitSexagesimal rounds to hundredths before it splits, so any
 * carry lands in the minutes and units. The pixel text uses it twice: once for right ascension,
 * from the wrapped fit, and once for the magnitude of declination, which gets a hemisphere letter.
 */
#include "photometry/SexagesimalText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/coreservices/CNumericLocale.h"

MySexagesimal mySplitSexagesimal(double seconds) {
  // Example: 3599.996 s becomes 360000 hundredths, which gives units 1, minutes 0 and seconds 0.00
  // rather than 0:59:60.00.
  const double hundredths = std::nearbyint(std::fabs(seconds) * 100.0);
  if (!(hundredths < 9.0e15)) return {0, 0, 0.0};  // NaN or beyond any sky coordinate
  const SInt64 total = SInt64(hundredths);
  MySexagesimal out;
  out.units = SInt32(total / 360000);
  out.minutes = SInt32(total / 6000 % 60);
  out.seconds = double(total % 6000) / 100.0;
  return out;
}

// -0.004 rounds to -0.0, which is not below 0.0, so it reads 'N'.
char myDeclinationHemisphere(double arcSeconds) { return std::nearbyint(arcSeconds * 100.0) < 0.0 ? 'S' : 'N'; }

double myNormalizeRightAscension(double arcSeconds) {
  constexpr double kTurn = 1296000.0;
  double ra = std::fmod(arcSeconds, kTurn);
  if (ra < 0.0) ra += kTurn;
  // A tiny negative input plus a turn can round to exactly 1296000, and the last test maps that to
  // 0.
  return ra >= kTurn ? 0.0 : ra;
}

void myConvertPixelXYtoCoordsString(const MyImageWindowDataStruct* r, float x, float y, Boolean labelled,
                                    char* out) {
  const size_t size = 128;
  SkyloomCLocaleScope cLocale;
  // Any star count other than three falls back to pixel coordinates.
  if (r == nullptr || r->mRADecStarCount != 3) {
    snprintf(out, size, labelled ? "X:%6.1f\tY:%6.1f" : "%6.1f\t%6.1f", double(x), double(y));
  } else {
    const float raFit = r->mRAFit[0] * x + r->mRAFit[1] * y + r->mRAFit[2];
    const float decFit = r->mDecFit[0] * x + r->mDecFit[1] * y + r->mDecFit[2];
    // An extrapolated RA below 0 or past a full turn still names an hour of the day.
    const double time = myNormalizeRightAscension(raFit) * double(1.0f / 15.0f);
    MySexagesimal ra = mySplitSexagesimal(time);
    // 1295999.99 arc seconds is 86399.9993 s, which rounds to 24:00:00.00 and so wraps to 0.
    if (ra.units >= 24) ra.units -= 24;
    const char letter = myDeclinationHemisphere(double(decFit));
    MySexagesimal dec = mySplitSexagesimal(std::fabs(double(decFit)));
    dec.units = std::min<SInt32>(dec.units, 90);
    char raResidual[32] = "", decResidual[32] = "";
    if (!(r->mRAFit[3] <= 0.01f && r->mDecFit[3] <= 0.01f)) {
      snprintf(raResidual, sizeof raResidual, labelled ? " \xB1%4.3f" : "  \xB1%4.3f", double(r->mRAFit[3]));
      snprintf(decResidual, sizeof decResidual, "\xB1%4.3f", double(r->mDecFit[3]));
    }
    snprintf(out, size, labelled ? "RA:%2d:%2d:%5.2f%s\tDEC:%2d:%2d:%5.2f%c%s\t" : "%2d:%2d:%5.2f%s\t%2d:%2d:%5.2f%c%s\t",
             int(ra.units), int(ra.minutes), ra.seconds, raResidual, int(dec.units), int(dec.minutes), dec.seconds,
             letter, decResidual);
  }
  // The padding of the %2d and %5.2f fields becomes zeros: 5 prints as " 5" and ends as "05".
  for (char* p = out; *p; ++p)
    if (*p == ' ') *p = '0';
}
