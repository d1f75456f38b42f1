/*
 * Measures every selected star on one 16-bit mono frame of a batch run, averages the found
 * comparison stars' intensities into a reference, and writes relative magnitudes to the simple
 * table, the detailed table or both. myGetFWHMMagMultiPositions is called once per frame with k
 * counting from 0. Frame 0 also writes the column headers and clears every slot's stored FWHM.
 * MeasureSlot re-centres each star from its stored position, checks its width against the sky,
 * sums its aperture and writes the results into the record's per-slot arrays, which WriteRows then
 * prints. The positions written back are where the next frame's search starts, and the first
 * successful width fixes the slot's aperture for the rest of the run.
 */
#include "photometry/MultiStarPhotometry.h"

#include <cmath>
#include <cstdio>

#include "photometry/MovieRealTime.h"
#include "photometry/PhotomSelection.h"
#include "photometry/StarMeasure.h"
#include "pixel/Centroids.h"
#include "platform/coreservices/CNumericLocale.h"

namespace {

// A star's previous position must lie more than this many pixels inside every edge for the star to
// be looked for at all.
constexpr double kMargin = 16.0;

// Aperture sums still to pass before the forced one; 0 means none is armed.
int gFailApertureIn = 0;
double gFailApertureResult = 0.0;

// The star's aperture sum above `level`, or the failure a test asked for.
double ApertureSum(float r, const UInt16* px, UInt32 cx, UInt32 cy, UInt32 w, UInt32 h, UInt32 rowBytes, UInt32 level,
                   UInt32* pixels) {
  // Counts down only while armed, so the nth call after arming returns the chosen result with zero
  // pixels, and later calls measure normally again.
  if (gFailApertureIn > 0 && --gFailApertureIn == 0) {
    *pixels = 0;
    return gFailApertureResult;
  }
  return myQUADPIXCaclRadiusIntensity16BitMono(r, px, cx, cy, w, h, rowBytes, level, 0, pixels);
}

// One frame's samples and geometry, passed together to every measuring step; rowBytes is two bytes
// per sample.
struct FrameView {
  const UInt16* px;
  UInt32 w, h, rowBytes;
};

// The clipped centroid over a square box centred on (x, y). False (with the
// message) when it finds no star: a box that does not fit gives -1.0.
bool Recentre(const FrameView& f, UInt32 box, float* x, float* y, UInt32* bg) {
  // The box's top-left corner, rounded: x = 100.3 with an 8 px box gives left = rint(96.3) = 96.
  const double left = std::rint(double(*x) - box / 2.0), top = std::rint(double(*y) - box / 2.0);
  float cx = -1.0f, cy = -1.0f;
  UInt32 level = 0;
  // Only the corner is checked against the frame; the centroid call is given the frame size as
  // well.
  if (left >= 0.0 && top >= 0.0 && left < f.w && top < f.h)
    myCalculateImageSubCentroidClipped16Bit(f.px, UInt32(left), UInt32(top), box, box, f.rowBytes, &cx, &cy, &level,
                                            f.w, f.h);
  // Any centroid x at or below 15 counts as no star, including the -1.0 left when the box was
  // never tried.
  if (cx <= 15.0f) {
    std::fprintf(stderr, "myCalculateImageSubCentroidClipped16Bit xClick %f No Star found\n", double(cx));
    return false;
  }
  *x = cx;
  *y = cy;
  *bg = level;
  return true;
}

// Measures slot s; true when the star was found and its fields stored.
bool MeasureSlot(MyBatchPhotomDataStruct* d, const FrameView& f, UInt32 s, bool useStoredFWHM) {
  // Starts from the slot's stored position: the user's pick on the first frame, afterwards the
  // centroid of the last frame that found the star.
  float x = d->mStarX[s], y = d->mStarY[s];
  // A slot that is empty (-1) or was last seen within 16 px of an edge is skipped and stays not
  // found.
  if (!(x > kMargin && x < double(f.w) - kMargin && y > kMargin && y < double(f.h) - kMargin)) return false;

  UInt32 bg = 0;
  // Tries an 8 px box, then 16, then 32, each starting from the previous centroid, and stops at
  // the first one that myIsStarAtCentroid accepts; a 32 px centroid is kept without that check.
  if (!Recentre(f, 8, &x, &y, &bg)) return false;
  if (!myIsStarAtCentroid(x, y, f.px, f.w, f.h, f.rowBytes, bg)) {
    if (!Recentre(f, 16, &x, &y, &bg)) return false;
    if (!myIsStarAtCentroid(x, y, f.px, f.w, f.h, f.rowBytes, bg) && !Recentre(f, 32, &x, &y, &bg)) return false;
  }

  // The re-centring box is mostly star: the width and the half-flux diameter
  // are measured against the sky around the star instead.
  double fwhm = 0.0;
  UInt32 halfMax = 0, sky = bg;
  // sky starts as the centroid's level bg and is the sky level handed on to the HFD measurement
  // below.
  const OSErr fwhmErr = myCalcFWHMAgainstSky16BitMono(x, y, f.px, f.w, f.h, f.rowBytes, bg, &fwhm, &halfMax, &sky);
  if (fwhmErr != noErr) {
    std::fprintf(stderr, "myCalcFWHM16BitMono failed Err %d which means it could not locate a good star\n",
                 int(fwhmErr));
    return false;
  }
  // After the first frame the slot keeps its stored width, so the aperture radius stays the same
  // from frame to frame; the width just measured then only confirms that a star is there.
  if (useStoredFWHM) fwhm = d->mStarFWHM[s];

  const double cxD = std::rint(double(x)), cyD = std::rint(double(y));
  // Aperture radius: a multiplier of 2.0 and an FWHM of 3.5 give r = 7.
  const float r = d->mFWHMMultiplier * float(fwhm);
  // The aperture must fit inside the frame with more than one pixel to spare on the left and top:
  // cx = 5 with r = 7 gives -2 and the slot is dropped.
  if (!(cxD - r > 1.0 && cxD + r < f.w && cyD - r > 1.0 && cyD + r < f.h)) {
    std::fprintf(stderr,
                 "if (leftX - apertureRadius) >1.00  failed  - to Close to Image Edges for HFD caclulation\n");
    return false;
  }
  const UInt32 cx = UInt32(cxD), cy = UInt32(cyD);
  UInt32 peak = 0;
  const float hfd = myCalculateHFD16BitMono(r, f.px, cx, cy, f.rowBytes, sky, &peak);

  double intensity = 0.0;
  UInt32 pixels = 0, background = 0;
  float snr = 0.0f;
  // Outer radius of the sky disc: with r = 7 it is 17.5 px, and the disc must fit inside the frame
  // in the same way.
  const double ring = 2.5 * double(r);
  if (cxD - ring <= 1.0 || cxD + ring >= f.w || cyD - ring <= 1.0 || cyD + ring >= f.h) {
    // No room for the sky ring: the centroid's level stands in for the sky.
    intensity = ApertureSum(r, f.px, cx, cy, f.w, f.h, f.rowBytes, bg, &pixels);
    // With no measured sky, the sky term is bg per pixel over the aperture's own pixel count.
    snr = myCalculateStarSNR(float(intensity), pixels, float(pixels) * float(bg), pixels);
    std::fprintf(stderr, "too tight\n");
    background = bg;
  } else {
    UInt32 ca = 0, cb = 0;
    // Sums with no level subtracted at 1.5r and 2.2r; their difference covers only the ring
    // between the two radii.
    const double Ia = myQUADPIXCaclRadiusIntensity16BitMono(1.5f * r, f.px, cx, cy, f.w, f.h, f.rowBytes, 0, 0, &ca);
    const double Ib = myQUADPIXCaclRadiusIntensity16BitMono(2.2f * r, f.px, cx, cy, f.w, f.h, f.rowBytes, 0, 0, &cb);
    // The ring's mean pixel value: a difference of 12000 over 100 pixels gives 120. Equal pixel
    // counts give 0.
    const UInt32 level =
        cb == ca ? 0u : UInt32(std::fabs(Ib - Ia) / std::fabs(double(cb) - double(ca)));
    UInt32 nB = 0;
    const double B = myQUADPIXCaclBackgroundRadiusIntensity16BitMono(float(ring), f.px, cx, cy, f.w, f.h, f.rowBytes,
                                                                     level, 1, &nB);
    // A sky disc with no pixel at or below the ring level gives no sky.
    if (B < 0.0 || nB == 0) return false;
    // Mean sky per pixel: B = 24000 over nB = 200 pixels gives 120, and that level is subtracted
    // in the aperture sum.
    background = UInt32(B / nB);
    intensity = ApertureSum(r, f.px, cx, cy, f.w, f.h, f.rowBytes, background, &pixels);
    // A negative sum leaves snr at 0, and the test below rejects the slot.
    if (intensity >= 0.0) snr = myCalculateStarSNR(float(intensity), pixels, float(B), nB);
  }
  // An aperture that failed (-1.0, -2.0), or found nothing above the sky, has
  // no intensity to compare and no magnitude.
  if (!(intensity > 0.0)) return false;

  // Fields are written only on success, so a slot that is not found keeps its previous position
  // for the next frame.
  d->mStarFound[s] = 1;
  d->mStarX[s] = x;
  d->mStarY[s] = y;
  if (!useStoredFWHM) d->mStarFWHM[s] = float(fwhm);
  d->mStarHFD[s] = hfd;
  d->mStarIntensity[s] = float(intensity);
  // snr = 50 gives an error of 0.02175; a zero snr gives 0 rather than dividing by it.
  d->mStarMagError[s] = snr > 0.0f ? 1.0875f / snr : 0.0f;
  d->mStarSNR[s] = snr;
  // Filled in by the caller once the comparison stars' reference is known.
  d->mStarRelMag[s] = 0.0f;
  d->mStarPixelCount[s] = pixels;
  d->mStarBackground[s] = background;
  d->mStarHMVal[s] = halfMax;
  d->mStarMaxValue[s] = SInt32(peak);
  return true;
}

// The number of slot s among the slots of its kind (C0, C1, ... and V0, ...).
int KindNumber(const MyBatchPhotomDataStruct* d, UInt32 s) {
  int n = 0;
  // Counts the earlier slots of the same kind: with kinds V V C C V, slot 4 gets 2 and is labelled
  // V2.
  for (UInt32 i = 0; i < s; ++i) n += (d->mStarIsVariable[i] != 0) == (d->mStarIsVariable[s] != 0);
  return n;
}

void WriteHeaders(MyBatchPhotomDataStruct* d, UInt32 count, int dateMode) {
  // dateMode 1 gives three date columns, any other value one elapsed-time column; the text goes to
  // whichever tables the output mode selects.
  myOutputStringToPhotomFiles(d, dateMode == 1 ? "DateUTC\tTimeUTC\tJulian Day Number\t" : "ElapsedTime\t");
  // Output mode 0 writes the simple table only, 1 the detailed table only, 2 both.
  if ((d->mOutputMode == 0 || d->mOutputMode == 2) && d->mSimpleFile) {
    // All Rel Mag columns come first and then all ±Mag columns, in the same order as the values in
    // each row.
    for (UInt32 s = 0; s < count; ++s)
      if (d->mStarX[s] > 0.0f)
        std::fprintf(d->mSimpleFile, "%c%d Rel Mag\t", d->mStarIsVariable[s] ? 'V' : 'C', KindNumber(d, s));
    for (UInt32 s = 0; s < count; ++s)
      if (d->mStarX[s] > 0.0f)
        std::fprintf(d->mSimpleFile, "%c%d \xB1Mag\t", d->mStarIsVariable[s] ? 'V' : 'C', KindNumber(d, s));
    // Table lines end with a carriage return alone.
    std::fputs("\r", d->mSimpleFile);
  }
  if ((d->mOutputMode == 1 || d->mOutputMode == 2) && d->mDetailedFile)
    std::fprintf(d->mDetailedFile,
                 "StarID\tXLoc\tYLoc\tRel Mag\t\xB1Mag\tIntensity\t FWHM (Mult %4.2f) \tHFD\tHMVal\tPixel Count\t"
                 "Background\tSNR\tMaxValue\r",
                 double(d->mFWHMMultiplier));
}

void WriteRows(MyBatchPhotomDataStruct* d, UInt32 count, double t, int dateMode, int k) {
  char stamp[kTableTimeStampSize];
  myMakeTableTimeStamp(t, dateMode, stamp);
  if ((d->mOutputMode == 0 || d->mOutputMode == 2) && d->mSimpleFile) {
    FILE* out = d->mSimpleFile;
    std::fprintf(out, "%s\t", stamp);
    for (UInt32 s = 0; s < count; ++s)
      d->mStarFound[s] ? std::fprintf(out, "%5.4f\t", double(d->mStarRelMag[s])) : std::fputs("---\t", out);
    for (UInt32 s = 0; s < count; ++s)
      d->mStarFound[s] ? std::fprintf(out, "%5.4f\t", double(d->mStarMagError[s])) : std::fputs("---\t", out);
    std::fputs("\r", out);
  }
  if ((d->mOutputMode == 1 || d->mOutputMode == 2) && d->mDetailedFile) {
    FILE* out = d->mDetailedFile;
    for (UInt32 s = 0; s < count; ++s) {
      const char* kind = d->mStarIsVariable[s] ? "Var Star#" : "Const Star#";
      if (!d->mStarFound[s]) {
        // Frames are numbered from 1 in the tables.
        std::fprintf(out, "%s%d could not be calculated or identified for frame %d\r", kind, KindNumber(d, s), k + 1);
        continue;
      }
      std::fprintf(out, "%s\t%s%d\t", stamp, kind, KindNumber(d, s));
      std::fprintf(out, "%6.1f\t%6.1f\t", double(d->mStarX[s]), double(d->mStarY[s]));
      std::fprintf(out, "%5.4f\t%5.4f\t%8.1f\t", double(d->mStarRelMag[s]), double(d->mStarMagError[s]),
                   double(d->mStarIntensity[s]));
      std::fprintf(out, "%6.2f\t%6.2f\t%u\t", double(d->mStarFWHM[s]), double(d->mStarHFD[s]),
                   unsigned(d->mStarHMVal[s]));
      std::fprintf(out, "%u\t%u\t%6.2f\t%d\r", unsigned(d->mStarPixelCount[s]), unsigned(d->mStarBackground[s]),
                   double(d->mStarSNR[s]), int(d->mStarMaxValue[s]));
    }
  }
}

}  // namespace

// Test hook: nth = 1 fails the next aperture sum, nth = 0 disarms the hook.
void SkyloomFailStarApertureSum(int nth, double result) {
  gFailApertureIn = nth;
  gFailApertureResult = result;
}

// Returns -108 when the record, the frame or its size is missing, -1 when no variable star is
// found, and 0 otherwise, including a frame skipped for lack of comparison stars.
SInt32 myGetFWHMMagMultiPositions(MyBatchPhotomDataStruct* d, double t, int dateMode, int k) {
  if (d == nullptr || d->mMono16FramePtr == nullptr) return -108;
  if (d->mWidth <= 0 || d->mHeight <= 0) return -108;
  SkyloomCLocaleScope cLocale;
  // The star count is capped at the number of slots.
  const UInt32 count = d->mStarCount < kBatchPhotomStarSlots ? d->mStarCount : kBatchPhotomStarSlots;
  const FrameView f{d->mMono16FramePtr, UInt32(d->mWidth), UInt32(d->mHeight), UInt32(d->mWidth) * 2};

  if (k == 0) {
    WriteHeaders(d, count, dateMode);
    // No slot has an aperture size yet: each takes it from the first frame it is measured in.
    for (UInt32 s = 0; s < kBatchPhotomStarSlots; ++s) d->mStarFWHM[s] = 0.0f;
  }

  bool variableFound = false;
  for (UInt32 s = 0; s < count; ++s) {
    d->mStarFound[s] = 0;
    // The stored width is used only after frame 0, and only once a width has been stored for the
    // slot.
    MeasureSlot(d, f, s, k > 0 && d->mStarFWHM[s] > 0.0f);
    variableFound |= d->mStarFound[s] && d->mStarIsVariable[s];
  }

  char line[128];
  // With no variable star the frame gets a message line in place of a row.
  if (!variableFound) {
    std::snprintf(line, sizeof line, "Error - No Variable Stars Identified skipping frame %d\r", k + 1);
    myOutputStringToPhotomFiles(d, line);
    return -1;
  }
  float sum = 0.0f;
  UInt32 comparisons = 0;
  for (UInt32 s = 0; s < count; ++s)
    if (d->mStarFound[s] && !d->mStarIsVariable[s]) {
      sum += d->mStarIntensity[s];
      ++comparisons;
    }
  if (comparisons == 0) {
    std::snprintf(line, sizeof line, "Error - No Constant Stars Identified Skipping Frame %d\r", k + 1);
    myOutputStringToPhotomFiles(d, line);
    return 0;
  }
  // Mean comparison intensity: comparisons of 20000 and 30000 give 25000.
  const float reference = sum / float(comparisons);
  for (UInt32 s = 0; s < count; ++s)
    if (d->mStarFound[s]) d->mStarRelMag[s] = myCalculateMagnitude(0.0, reference, d->mStarIntensity[s]);

  WriteRows(d, count, t, dateMode, k);
  return 0;
}
