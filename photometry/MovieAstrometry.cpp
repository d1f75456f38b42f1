#include "photometry/MovieAstrometry.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "photometry/AstromSelection.h"
#include "photometry/MovieFrameWalk.h"
#include "photometry/MovieRealTime.h"
#include "photometry/SexagesimalText.h"
#include "photometry/StarMeasure.h"
#include "pixel/Centroids.h"
#include "platform/coreservices/CNumericLocale.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileDialogs.h"
#include "utilities/LogFiles.h"

namespace {

constexpr SInt32 kSearchBox = 32;  // pixels, centred on the last position
constexpr float kMargin = 16;      // a star nearer an edge is not searched
constexpr float kFoundX = 15.0f;   // a centroid x above this is a star


void postRunError(SInt32 status) {
  char text[192];
  std::snprintf(text, sizeof text, "An err of  %d / 0x%x%s has Occured. Processing cannot continue.\n", int(status),
                unsigned(status), myErrorReasonSuffix(status).c_str());
  myPostAlert("", text);
}

void put(MyBatchAstromDataStruct* d, const char* text) {
  if (d->mTableFile) std::fputs(text, d->mTableFile);
}

// Searches the star last seen at (*x, *y); found, its position moves to the
// new centroid.
bool recentre(const MyBatchAstromDataStruct* d, Float32* x, Float32* y) {
  if (!(kMargin < *x && *x < float(d->mWidth) - kMargin && kMargin < *y && *y < float(d->mHeight) - kMargin))
    return false;
  const UInt32 left = UInt32(std::rint(*x - kSearchBox / 2));
  const UInt32 top = UInt32(std::rint(*y - kSearchBox / 2));
  Float32 cx = -1.0f, cy = -1.0f;
  UInt32 background = 0;
  myCalculateImageSubCentroidClipped16Bit(d->mMono16FramePtr, left, top, kSearchBox, kSearchBox, d->mWidth * 2, &cx,
                                          &cy, &background, d->mWidth, d->mHeight);
  if (!(cx > kFoundX)) return false;
  *x = cx;
  *y = cy;
  return true;
}

// Everything a run holds, released when the run ends, whichever way.
struct Run {
  MyBatchAstromDataStruct* d = nullptr;
  MyMovieFrameWalk walk{};

  ~Run() {
    if (d != nullptr) {
      if (d->mTableFile != nullptr) {
        std::fflush(d->mTableFile);
        std::fclose(d->mTableFile);
      }
      std::free(d->mMono16FramePtr);
    }
    myCloseMovieFrameWalk(&walk);
    std::free(d);
  }
};

}  // namespace


void myConvertAstrometricPixelXYtoCoordsString(const MyBatchAstromDataStruct* d, float x, float y, char* out) {
  const float raFit = d->mRAFit[0] * x + (d->mRAFit[1] * y + d->mRAFit[2]);
  const float decFit = d->mDecFit[0] * x + (d->mDecFit[1] * y + d->mDecFit[2]);
  // An RA extrapolated below 0h or past a full turn still names an hour of the day.
  MySexagesimal ra = mySplitSexagesimal(myNormalizeRightAscension(double(raFit)) / 15.0);
  if (ra.units >= 24) ra.units -= 24;
  MySexagesimal dec = mySplitSexagesimal(std::fabs(double(decFit)));
  if (dec.units > 90) dec.units = 90;
  const char letter = myDeclinationHemisphere(double(decFit));
  SkyloomCLocaleScope cLocale;
  const int n = std::snprintf(out, kAstromCoordsTextSize, "\t%2d:%2d:%5.2f\t%2d:%2d:%5.2f %c", int(ra.units),
                              int(ra.minutes), ra.seconds, int(dec.units), int(dec.minutes), dec.seconds, letter);
  // Blanks become zeros, all but the one before the hemisphere letter.
  for (int i = 0; i < n - 2; ++i)
    if (out[i] == ' ') out[i] = '0';
}

SInt32 myGetRA_DEC_MultiPositions(MyBatchAstromDataStruct* d, double t, int hasRealTime, int k) {
  if (d == nullptr || d->mMono16FramePtr == nullptr) return memFullErr;
  char text[kAstromCoordsTextSize];
  if (k == 0) {
    put(d, hasRealTime == 1 ? "DateUTC\tTimeUTC\tJulian Day Number\t" : "ElapsedTime\t");
    put(d, "C0 RA HH:MM:SS\tC0 Dec DEG:MM:SS\tC1 RA HH:MM:SS\tC1 Dec DEG:MM:SS\tC2 RA HH:MM:SS\tC2 Dec DEG:MM:SS");
    int n = 0;
    for (UInt32 s = 0; s < d->mMovingCount && s < kAstromMovingSlots; ++s) {
      if (!(d->mMovingX[s] > 0)) continue;
      std::snprintf(text, sizeof text, "\tM%d RA HH:MM:SS\tM%d Dec DEG:MM:SS", n, n);
      put(d, text);
      ++n;
    }
    put(d, "\r");
  }
  char stamp[kTableTimeStampSize];
  myMakeTableTimeStamp(t, hasRealTime == 1 ? 1 : 0, stamp);
  put(d, stamp);

  bool allFound = true;
  for (UInt32 i = 0; i < kAstromRefStars; ++i)
    if (!recentre(d, &d->mRefX[i], &d->mRefY[i])) allFound = false;
  if (!allFound) {
    put(d, "\tFailed to find Constant Stars for RA Dec Calculation\r");
    return noErr;
  }
  mySolveLineEquations(d->mRefX, d->mRefY, d->mRefRA, &d->mRAFit[0], &d->mRAFit[1], &d->mRAFit[2], &d->mRAFit[3]);
  mySolveLineEquations(d->mRefX, d->mRefY, d->mRefDec, &d->mDecFit[0], &d->mDecFit[1], &d->mDecFit[2],
                       &d->mDecFit[3]);
  for (UInt32 i = 0; i < kAstromRefStars; ++i) {
    myConvertAstrometricPixelXYtoCoordsString(d, d->mRefX[i], d->mRefY[i], text);
    put(d, text);
  }
  // Every moving object fills its two columns, found or not, so the columns
  // stay under their headings.
  bool anyFound = false;
  for (UInt32 s = 0; s < d->mMovingCount && s < kAstromMovingSlots; ++s) {
    if (!(d->mMovingX[s] > 0)) continue;
    if (recentre(d, &d->mMovingX[s], &d->mMovingY[s])) {
      myConvertAstrometricPixelXYtoCoordsString(d, d->mMovingX[s], d->mMovingY[s], text);
      put(d, text);
      anyFound = true;
    } else {
      put(d, "\tNF\tNF");
    }
  }
  if (!anyFound) {
    std::snprintf(text, sizeof text, "\tError - No Moving Stars Identified - Skipping frame # %d\r", k + 1);
    put(d, text);
    return noErr;
  }
  put(d, "\r");
  return noErr;
}

void myDoMovieAstrometricProcessing() {
  Run run;
  const bool fail = SkyloomAllocationShouldFail();
  run.d = fail ? nullptr : static_cast<MyBatchAstromDataStruct*>(std::calloc(1, sizeof(MyBatchAstromDataStruct)));
  MyBatchAstromDataStruct* d = run.d;
  if (d == nullptr) {
    myPostAlert("", "pMyBatchAstromDataStructPtr malloc failed");
    return;
  }
  d->mSaveLocations = 1;
  d->mTableFile = nullptr;

  static const OSType kMovieTypes[] = {FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("MPEG"), FOUR_CHAR_CODE("VfW "),
                                       FOUR_CHAR_CODE("MPG ")};
  FSRef file;
  if (myGetFSRefForReading(nullptr, CFSTR("Select Movie to perform Astrometric Analysis on:"), &file,
                           FOUR_CHAR_CODE("****"), 4, kMovieTypes, 0, 0) != noErr)
    return;
  // Opening posts its own alerts: for a movie that cannot be opened (named,
  // with the reason), without a picture, or whose description can't be read.
  if (myOpenMovieFrameWalk(&file, &run.walk) != noErr) return;
  MyMovieFrameWalk& walk = run.walk;

  const double start = myExtractRealTimeFromMovieTimeCodeData(walk.mMovie);
  const int hasRealTime = start > 0.0 ? 1 : 0;
  d->mWidth = walk.mWidth;
  d->mHeight = walk.mHeight;
  d->mMono16FramePtr = static_cast<UInt16*>(std::malloc(size_t(walk.mWidth) * walk.mHeight * 2 + 64));
  if (d->mMono16FramePtr == nullptr) return;
  for (UInt32 s = 0; s < kAstromMovingSlots; ++s) d->mMovingX[s] = d->mMovingY[s] = -1.0f;
  for (UInt32 s = 0; s < kAstromRefStars; ++s) d->mRefX[s] = d->mRefY[s] = -1.0f;

  // The first frame, for the selection window.
  if (myReadMovieFrameWalk(&walk, walk.mFirstFrame + 1, d->mMono16FramePtr) != noErr) return;
  if (myAstrometricBatchImageSelectionGUI(d) != noErr) return;
  d->mTableFile = myCreateLogFileWriteOnly("Save Astrometric data as:", "Astrometric_", 20);
  if (d->mTableFile == nullptr) return;

  // Each frame is stamped with the moment its successor begins, formed from
  // the movie time so that no rounding accumulates over a long movie.
  const double scale = walk.mTimeScale > 0 ? double(walk.mTimeScale) : 1.0;
  TimeValue previous = walk.mFirstFrame;
  for (int k = 0; previous < walk.mDuration; ++k) {
    const OSErr err = myReadMovieFrameWalk(&walk, previous + 1, d->mMono16FramePtr);
    if (err != noErr) {
      postRunError(err);
      break;
    }
    TimeValue next = myNextMovieFrameWalkTime(&walk, previous + 1);
    if (next <= previous) next = walk.mDuration;
    const SInt32 r = myGetRA_DEC_MultiPositions(d, start + double(next) / scale, hasRealTime, k);
    if (r != noErr) {
      postRunError(r);
      break;
    }
    previous = next;
  }
}
