// Sky coordinates as text: a value in seconds (of time for right ascension,
// of arc for declination) split into whole units, minutes and seconds. The
// seconds are rounded to hundredths before the split and carry into the
// minutes and units, so a text never shows "60.00" seconds. Also the position
// text of an image window's pixel, which the window's status line and the star
// click's log both show.
#pragma once
#include "platform/coreservices/MacTypes.h"
#include "records/ImageWindowData.h"

struct MySexagesimal {
  SInt32 units;    // hours or degrees
  SInt32 minutes;  // 0 .. 59
  double seconds;  // 0 .. 59.99, a whole number of hundredths
};

// |value| split; the sign is the caller's.
MySexagesimal mySplitSexagesimal(double seconds);

// 'S' when the declination (arc seconds) is below 0 once rounded to the
// hundredths the text shows, else 'N': a value that prints as 00:00:00.00
// is on the equator, whichever side it came from.
char myDeclinationHemisphere(double arcSeconds);

// Right ascension in arc seconds brought into one turn, [0, 1296000).
double myNormalizeRightAscension(double arcSeconds);

// The position text of image pixel (x, y): RA and Dec once three known stars
// give a fit, else X and Y; labelled ("X:", "RA:", ...) or bare. Spaces of the
// fixed-width fields are written as '0'; numbers keep the point whatever the
// user's locale. out holds at least 128 bytes.
void myConvertPixelXYtoCoordsString(const MyImageWindowDataStruct* record, float x, float y, Boolean labelled,
                                    char* out);
