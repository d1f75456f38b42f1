// The star search and the measuring pass of automatic photometry, apart from
// its windows: runs of samples above the cut-off row by row, joined down the
// rows into objects, and every object measured against the constant star.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "photometry/AutoPhotometryStars.h"
#include "photometry/PhotometryMemory.h"
#include "photometry/StarMeasure.h"
#include "pixel/Centroids.h"
#include "platform/coreservices/CNumericLocale.h"
#include "utilities/ErrorReasons.h"

namespace {

using autophotom::fits;
using autophotom::pixelOf;
using autophotom::Plane;
using autophotom::ringLevel;

constexpr UInt32 kNoConstantIndex = 999999;
constexpr UInt16 kConsumed = 0xFFFF;  // a run already taken by an object

// ---------------------------------------------------------------- search

struct Run {
  UInt16 first;
  UInt16 last;  // kConsumed once an object took the run
};

struct RowRuns {
  Run* runs;
  UInt32 count;
};

// The run of the row that holds column c, or null. Runs are disjoint and in
// column order, so only the last run starting at or before c can hold it.
// An object going down meets its runs at about the same place in every row,
// so the search gallops out from *hint (the index it found in the row above)
// and leaves the index found there.
Run* runCovering(const RowRuns& row, UInt32 c, UInt32* hint) {
  if (row.count == 0) return nullptr;
  // f: the first run starting after c, somewhere in [lo, hi].
  const UInt32 i = *hint < row.count ? *hint : row.count - 1;
  UInt32 lo = 0, hi = row.count;
  if (row.runs[i].first <= c) {
    lo = i + 1;
    for (UInt32 step = 1;; step *= 2) {
      const UInt32 probe = i + step;
      if (probe >= row.count) break;
      if (row.runs[probe].first > c) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = i;
    for (UInt32 step = 1;; step *= 2) {
      if (step > i) break;
      const UInt32 probe = i - step;
      if (row.runs[probe].first <= c) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  while (lo < hi) {
    const UInt32 mid = (lo + hi) / 2;
    if (row.runs[mid].first <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return nullptr;
  *hint = lo - 1;
  Run* run = &row.runs[lo - 1];
  return run->last != kConsumed && c <= run->last ? run : nullptr;
}

// Mask and runs of every row; false (nothing to search) when memory runs out.
// The mask is made a row at a time, while the row is in cache, with a zero
// byte on either side, so a run's start and end are found without tests at
// the row's ends.
bool buildRuns(const UInt16* plane, UInt32 width, UInt32 height, UInt32 cutOff, RowRuns* rows) {
  auto* mask = static_cast<UInt8*>(myPhotometryAlloc(size_t(width) + 2));
  const size_t most = width / 2 + 2;  // runs a row can hold, and one spare slot
  auto* starts = static_cast<UInt16*>(myPhotometryAlloc(most * sizeof(UInt16)));
  auto* ends = static_cast<UInt16*>(myPhotometryAlloc(most * sizeof(UInt16)));
  bool ok = mask && starts && ends;
  UInt8* m = mask + 1;  // m[-1] and m[width] stay zero
  if (ok) mask[0] = mask[width + 1] = 0;
  for (UInt32 y = 0; ok && y < height; ++y) {
    const UInt16* src = plane + size_t(y) * width;
    for (UInt32 x = 0; x < width; ++x) m[x] = (UInt32(src[x]) >> 8) > cutOff ? 0xFF : 0;
    UInt32 ns = 0, ne = 0;
    for (UInt32 x = 0; x < width; ++x) {
      const UInt8 here = m[x];
      starts[ns] = UInt16(x);
      ns += (here & ~m[SInt32(x) - 1]) & 1;
      ends[ne] = UInt16(x);
      ne += (here & ~m[x + 1]) & 1;
    }
    // A run reaching the last column is left out.
    if (ne > 0 && ends[ne - 1] == width - 1) --ne;
    rows[y] = {nullptr, 0};
    if (ne == 0) continue;
    rows[y].runs = static_cast<Run*>(myPhotometryAlloc(ne * sizeof(Run)));
    if (rows[y].runs == nullptr) {
      ok = false;
      break;
    }
    for (UInt32 k = 0; k < ne; ++k) rows[y].runs[k] = {starts[k], ends[k]};
    rows[y].count = ne;
  }
  std::free(mask);
  std::free(starts);
  std::free(ends);
  return ok;
}

// ---------------------------------------------------------------- measuring

// The clipped centroid over the 2h x 2h box around (trunc x, trunc y), h =
// trunc(fwhm + 1); false when it finds no star (a box off the picture, with
// its corner wrapped as the 16-bit centre gives it, finds none).
bool recentre(const Plane& p, float x, float y, float fwhm, float* cx, float* cy, UInt32* background) {
  const SInt32 h = SInt32(fwhm + 1.0f);
  *cx = *cy = -1.0f;
  *background = 0;
  if (h <= 0) return false;
  const UInt16 left = UInt16(UInt16(SInt32(x)) - h), top = UInt16(UInt16(SInt32(y)) - h);
  myCalculateImageSubCentroidClipped16Bit(p.px, left, top, UInt32(2 * h), UInt32(2 * h), p.rowBytes, cx, cy,
                                          background, p.w, p.h);
  return *cx > 0;
}

// The reference intensity of the constant star: 0 with *intensity set, or -1
// (or the FWHM routine's status) when the star can't be measured.
OSStatus measureConstant(const MyAutoPhotomDataStruct* r, const Plane& p, float x, float y, float fwhm,
                         double* intensity) {
  *intensity = 0.0;
  float cx = 0, cy = 0;
  UInt32 background = 0;
  if (!recentre(p, x, y, fwhm, &cx, &cy, &background)) return -1;
  double measured = 0;
  UInt32 halfMax = 0, sky = 0;
  if (OSErr err = myCalcFWHMAgainstSky16BitMono(cx, cy, p.px, p.w, p.h, p.rowBytes, background, &measured, &halfMax,
                                                &sky))
    return err;
  const float radius = r->mFWHMMultiplier * float(measured);
  // A multiplier raised after the pick can leave no room for the apertures.
  if (!fits(p, cx, cy, radius) || !fits(p, cx, cy, 2.5 * double(radius))) return -1;
  const UInt32 px = pixelOf(cx), py = pixelOf(cy);
  const UInt32 level = ringLevel(p, px, py, radius);
  UInt32 pixels = 0;
  *intensity = myQUADPIXCaclRadiusIntensity16BitMono(radius, p.px, px, py, p.w, p.h, p.rowBytes, level, 0, &pixels);
  return noErr;
}

// One object's row; false (entry marked failed) when it can't be measured.
bool measureObject(MyAutoPhotomDataStruct* r, const Plane& p, UInt32 i, double reference, FILE* table) {
  MyAutoPhotomObject& o = r->mObjects[i];
  float cx = 0, cy = 0;
  UInt32 background = 0;
  double fwhm = 0;
  UInt32 halfMax = 0, skyLevel = 0;
  // The re-centring box is about as wide as the star: its width and half-flux
  // diameter are measured against the sky around it.
  if (!recentre(p, o.x, o.y, o.fwhm, &cx, &cy, &background) ||
      myCalcFWHMAgainstSky16BitMono(cx, cy, p.px, p.w, p.h, p.rowBytes, background, &fwhm, &halfMax, &skyLevel) !=
          noErr)
    return false;
  const float radius = r->mFWHMMultiplier * float(fwhm);
  if (!fits(p, cx, cy, radius)) return false;
  const UInt32 px = pixelOf(cx), py = pixelOf(cy);
  UInt32 peak = 0;
  const float hfd = myCalculateHFD16BitMono(radius, p.px, px, py, p.rowBytes, skyLevel, &peak);
  const float sky = 2.5f * radius;
  if (!fits(p, cx, cy, double(sky))) return false;
  const UInt32 level = ringLevel(p, px, py, radius);
  UInt32 nB = 0, nS = 0;
  // A picture may hold thousands of objects: no alerts on the way.
  const double B = myQUADPIXCaclBackgroundRadiusIntensity16BitMono(sky, p.px, px, py, p.w, p.h, p.rowBytes, level,
                                                                   0, &nB);
  const double S = myQUADPIXCaclRadiusIntensity16BitMono(radius, p.px, px, py, p.w, p.h, p.rowBytes, level, 0, &nS);
  const SInt32 perPixel = nB == 0 ? 0 : SInt32(B / double(nB));
  const float snr = myCalculateStarSNR(float(S), nS, float(B), nB);
  const float magError = snr > 0 ? 1.0875f / snr : snr;
  const float magnitude = myCalculateMagnitude(r->mConstMagnitude, reference, S);
  fprintf(table, "%d \t  %5.2f \t %5.2f \t %d \t %5.2f \t %d \t %5.2f \t %9.2f \t %8.4f \t %8.5f \t %d \t %d\r",
          int(i + 1), double(cx), double(cy), int(perPixel), fwhm, int(halfMax), double(hfd), S, double(magnitude),
          double(magError), int(nS), int(peak));
  fflush(table);
  o.magnitude = magnitude;
  return true;
}

}  // namespace

void autophotom::searchPlane(MyAutoPhotomDataStruct* r) {
  const UInt32 width = r->mWidth, height = r->mHeight;
  const UInt16* plane = r->mMono16FramePtr;
  auto* rows = static_cast<RowRuns*>(myPhotometryAlloc(size_t(height) * sizeof(RowRuns)));
  if (rows == nullptr) return;
  std::memset(rows, 0, size_t(height) * sizeof(RowRuns));
  if (buildRuns(plane, width, height, r->mCutOff, rows)) {
    for (UInt32 y = 0; y + 1 < height; ++y) {
      for (UInt32 j = 0; j < rows[y].count; ++j) {
        Run& start = rows[y].runs[j];
        if (start.last == kConsumed) continue;
        SInt32 L = SInt32(start.last) - SInt32(start.first);
        UInt32 X = (UInt32(start.first) + start.last) >> 1, Y = y;
        SInt32 n = 1;
        UInt32 c = X;
        start.last = kConsumed;
        bool touchesBottom = false;
        UInt32 hint = j;
        for (UInt32 row = y + 1;;) {
          Run* next = runCovering(rows[row], c, &hint);
          if (next == nullptr) break;
          const SInt32 l = SInt32(next->last) - SInt32(next->first);
          const UInt32 centre = (UInt32(next->first) + next->last) >> 1;
          next->last = kConsumed;
          ++n;
          if (l >= L) {  // ties go to the later row
            L = l;
            X = centre;
            Y = row;
          }
          c = centre;
          if (++row >= height - 1) {
            touchesBottom = true;
            break;
          }
        }
        if (touchesBottom) continue;
        if (L - n < -3 || L - n > 3) continue;
        if (!(SInt64(L) < SInt64(X) && SInt64(X) + L < SInt64(width))) continue;
        if (!(SInt64(n) < SInt64(Y) && SInt64(Y) + n < SInt64(height))) continue;
        const UInt32 left = UInt32(double(X) - 0.5 * L), top = UInt32(double(Y) - 0.5 * n);
        float cx = -1.0f, cy = -1.0f;
        UInt32 background = 0;
        myCalculateImageSubCentroidClipped16Bit(plane, left, top, UInt32(L), UInt32(n), width * 2, &cx, &cy,
                                                &background, width, height);
        if (!(cx > 0)) continue;
        // The box is the star's own above the cut-off: its width is taken
        // against the sky around it.
        double fwhm = 0;
        UInt32 halfMax = 0, sky = 0;
        if (myCalcFWHMAgainstSky16BitMono(cx, cy, plane, width, height, width * 2, background, &fwhm, &halfMax,
                                          &sky) != noErr)
          continue;
        if (r->mObjectCount < kAutoPhotomMaxObjects)
          r->mObjects[r->mObjectCount++] = {cx, cy, Float32(fwhm), 0.0f};
      }
    }
  }
  for (UInt32 y = 0; y < height; ++y) std::free(rows[y].runs);
  std::free(rows);
}

bool autophotom::fits(const Plane& p, double cx, double cy, double radius) {
  return 1 < cx - radius && cx + radius < p.w && 1 < cy - radius && cy + radius < p.h;
}

UInt32 autophotom::pixelOf(float v) { return UInt32(std::rint(double(v))); }

UInt32 autophotom::ringLevel(const Plane& p, UInt32 cx, UInt32 cy, float r) {
  UInt32 p1 = 0, p2 = 0;
  const double i1 = myQUADPIXCaclRadiusIntensity16BitMono(1.5f * r, p.px, cx, cy, p.w, p.h, p.rowBytes, 0, 0, &p1);
  const double i2 = myQUADPIXCaclRadiusIntensity16BitMono(2.2f * r, p.px, cx, cy, p.w, p.h, p.rowBytes, 0, 0, &p2);
  if (p1 == p2) return 0;
  return UInt32(std::fabs(i2 - i1) / std::fabs(double(p2) - double(p1)));
}

// ---------------------------------------------------------------- search

UInt32 myAutoPhotomInitialCutOff(const UInt16* plane, UInt32 width, UInt32 height, UInt32* meanHigh) {
  const size_t count = size_t(width) * height;
  UInt64 sum = 0, below = 0;
  for (size_t i = 0; i < count; ++i) {
    const UInt32 v = plane[i];
    const bool counted = v < 65535;
    sum += counted ? v : 0;
    below += counted;
  }
  const UInt16 mean = below == 0 ? UInt16(65535) : UInt16(float(sum) / float(below));
  const UInt32 m = UInt32(mean) >> 8;
  const UInt32 t = UInt32(double(m) * 1.4);
  if (meanHigh) *meanHigh = m;
  return t < 255 ? t : m;
}

// ---------------------------------------------------------------- measuring

OSStatus myFindAllStarObjects(MyAutoPhotomDataStruct* r, FILE* table) {
  if (r == nullptr || table == nullptr || r->mMono16FramePtr == nullptr) return paramErr;
  SkyloomCLocaleScope cLocale;
  const Plane p{r->mMono16FramePtr, r->mWidth, r->mHeight, r->mWidth * 2};
  fputs("Object# \t CentroidX \t CentroidY \t BackGround \t FWHM \t HMVal \t HFD \t SumOfPixels \t Magnitude \t "
        "MagSNR \t PixelCount \t MaxStarValue\r",
        table);
  fflush(table);
  const UInt32 count = r->mObjectCount < kAutoPhotomMaxObjects ? r->mObjectCount : kAutoPhotomMaxObjects;

  UInt32 constant = kNoConstantIndex;
  for (UInt32 i = 0; i < count && constant == kNoConstantIndex; ++i)
    if (std::fabs(r->mObjects[i].x - r->mConstX) < 1 && std::fabs(r->mObjects[i].y - r->mConstY) < 1) constant = i;
  const MyAutoPhotomObject from = constant == kNoConstantIndex
                                      ? MyAutoPhotomObject{r->mConstX, r->mConstY, r->mConstFWHM, 0.0f}
                                      : r->mObjects[constant];
  double reference = 0.0;
  const OSStatus status = measureConstant(r, p, from.x, from.y, from.fwhm, &reference);
  if (status == noErr)
    for (UInt32 i = 0; i < count; ++i)
      if (!measureObject(r, p, i, reference, table)) r->mObjects[i].x = kAutoPhotomFailedX;

  fprintf(table, "CutOff Used:\t %d \r", int(r->mCutOff));
  fprintf(table, "Aperture Multiplier:\t  %f \r", double(r->mFWHMMultiplier));
  fprintf(table, "Objects found:\t%d\r", int(count));
  fprintf(table, "Constant Star X:\t%5.2f \t  Y:\t %5.2f \t is # \t%d\r", double(r->mConstX), double(r->mConstY),
          int(constant + 1));
  fprintf(table, "Constant Star Intensity:\t%9.2f \t  User Magnitude:\t %8.4f \t FWHM \t %5.2f\r", reference,
          double(r->mConstMagnitude), double(r->mConstFWHM));
  fflush(table);
  if (status != noErr) {
    SysBeep(1);
    fprintf(stderr, "myFindAllStarObjects failed err %d 0x%X%s \n", int(status), unsigned(status),
            myErrorReasonSuffix(status).c_str());
  }
  return status;
}
