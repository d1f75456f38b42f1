// Automatic star photometry "AMSP": the channel chooser, the threshold
// preview, the star search, the "AutoPhotom" window and the measuring pass.
#include "photometry/AutoPhotometry.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numbers>

#include "media/CGImageSave.h"
#include "media/PictureImport.h"
#include "photometry/StarMeasure.h"
#include "pixel/Centroids.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coreservices/CNumericLocale.h"
#include "stacking/EnlargedView.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/FileDialogs.h"
#include "utilities/LogFiles.h"

namespace {

constexpr OSType kChannelPopUp = FOUR_CHAR_CODE("COLR");
constexpr OSType kEnlarged = FOUR_CHAR_CODE("ENLV");
constexpr OSType kMultiplier = FOUR_CHAR_CODE("FWHM");
constexpr OSType kCutOff = FOUR_CHAR_CODE("CUTO");
constexpr OSType kShowPicture = FOUR_CHAR_CODE("SHOW");
constexpr OSType kPickConstant = FOUR_CHAR_CODE("SCON");
constexpr OSType kFind = FOUR_CHAR_CODE("FIND");
constexpr OSType kOK = FOUR_CHAR_CODE("ok  ");
constexpr OSType kCancel = FOUR_CHAR_CODE("not!");
constexpr const char* kClassID = "com.skyloom.autophotom.enlargedView";

constexpr SInt32 kCentroidBox = 32;    // pixels, centred on the click
constexpr double kPickingMargin = 24;  // pixels from every edge while picking
constexpr double kOtherMargin = 16;
constexpr OSStatus kPictureTooLarge = -666;
constexpr UInt32 kNoConstantIndex = 999999;
constexpr UInt16 kConsumed = 0xFFFF;  // a run already taken by an object
constexpr UInt32 kTablePreferenceKey = 20;

const EventTypeSpec kChooserEvents[] = {{kEventClassCommand, kEventCommandProcess}};

// Test hook: the nth allocation of the command from now on fails (0: none).
int gFailAllocationAt = 0;

void* allocate(size_t size) {
  if (gFailAllocationAt > 0 && --gFailAllocationAt == 0) return nullptr;
  return std::malloc(size);
}

// ---------------------------------------------------------------- chooser

struct ChooserRecord {
  WindowRef mWindow;
  UInt32 mChannel;
};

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
  auto* mask = static_cast<UInt8*>(allocate(size_t(width) + 2));
  const size_t most = width / 2 + 2;  // runs a row can hold, and one spare slot
  auto* starts = static_cast<UInt16*>(allocate(most * sizeof(UInt16)));
  auto* ends = static_cast<UInt16*>(allocate(most * sizeof(UInt16)));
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
    rows[y].runs = static_cast<Run*>(allocate(ne * sizeof(Run)));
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

void searchPlane(MyAutoPhotomDataStruct* r) {
  const UInt32 width = r->mWidth, height = r->mHeight;
  const UInt16* plane = r->mMono16FramePtr;
  auto* rows = static_cast<RowRuns*>(allocate(size_t(height) * sizeof(RowRuns)));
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

// ---------------------------------------------------------------- measuring

struct Plane {
  const UInt16* px;
  UInt32 w, h, rowBytes;
};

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

bool fits(const Plane& p, double cx, double cy, double radius) {
  return 1 < cx - radius && cx + radius < p.w && 1 < cy - radius && cy + radius < p.h;
}

// The whole pixel the apertures are centred on: the one holding the centroid.
UInt32 pixelOf(float v) { return UInt32(std::rint(double(v))); }

// The ring level between 1.5 r and 2.2 r: the mean of what the wider disc
// adds to the narrower one.
UInt32 ringLevel(const Plane& p, UInt32 cx, UInt32 cy, float r) {
  UInt32 p1 = 0, p2 = 0;
  const double i1 = myQUADPIXCaclRadiusIntensity16BitMono(1.5f * r, p.px, cx, cy, p.w, p.h, p.rowBytes, 0, 0, &p1);
  const double i2 = myQUADPIXCaclRadiusIntensity16BitMono(2.2f * r, p.px, cx, cy, p.w, p.h, p.rowBytes, 0, 0, &p2);
  if (p1 == p2) return 0;
  return UInt32(std::fabs(i2 - i1) / std::fabs(double(p2) - double(p1)));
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

// ---------------------------------------------------------------- window

// Handlers get the record as the shared window code hands it: its head.
MyAutoPhotomDataStruct* recordOf(void* userData) {
  auto* head = static_cast<MySelectionWindowHead*>(userData);
  return head && head->mKind == kAutoPhotomTag ? static_cast<MyAutoPhotomDataStruct*>(head) : nullptr;
}

void setCrossOrArrow(bool cross) { SetThemeCursor(cross ? kThemeCrossCursor : kThemeArrowCursor); }

void redrawDisplay(MyAutoPhotomDataStruct* r) {
  myThresholdARGB32(r->mMono16FramePtr, r->mDisplayImage, r->mWidth, r->mHeight, UInt8(r->mCutOff),
                    r->mShowPicture);
}

void myUpdatePhotomImageHIView(MyAutoPhotomDataStruct* r) {
  if (r == nullptr || r->theImageView == nullptr) return;
  CGImageRef image = nullptr;
  myPhotomImageTranferImage(r, &image);
  mySetSelectionPicture(r, image);
  CGImageRelease(image);
}

// After a click: OK follows the search and the constant star.
void refreshAfterClick(MyAutoPhotomDataStruct* r) {
  r->mOkEnabled = r->mObjectsFound && r->mConstantSet;
  myCheckUncheckControl(r->mWindow, kPickConstant, 0, 1, r->mPickConstant);
  myEnableDisableControl(r->mWindow, kOK, 0, r->mOkEnabled);
  myUpdatePhotomImageHIView(r);
}

void pickConstant(MyAutoPhotomDataStruct* r, double x, double y) {
  const Plane p{r->mMono16FramePtr, r->mWidth, r->mHeight, r->mWidth * 2};
  const UInt32 left = UInt32(std::rint(x - kCentroidBox / 2));
  const UInt32 top = UInt32(std::rint(y - kCentroidBox / 2));
  UInt32 background = 0;
  myCalculateImageSubCentroidClipped16Bit(p.px, left, top, kCentroidBox, kCentroidBox, p.rowBytes, &r->mConstX,
                                          &r->mConstY, &background, p.w, p.h);
  if (r->mConstX <= 0) {
    SysBeep(1);
    r->mConstantSet = 0;
    SetThemeCursor(kThemeCrossCursor);
    refreshAfterClick(r);
    return;
  }
  double fwhm = 0;
  UInt32 halfMax = 0, sky = 0;
  if (myCalcFWHMAgainstSky16BitMono(r->mConstX, r->mConstY, p.px, p.w, p.h, p.rowBytes, background, &fwhm, &halfMax,
                                    &sky) != noErr) {
    r->mConstantSet = 0;
    SysBeep(1);
    return;
  }
  r->mConstFWHM = Float32(fwhm);
  if (myGetAUserValue(r->mWindow, " ", "Enter Magnitude:", "(-25 to +50)", &r->mConstMagnitude, -25.0f, 50.0f, 2,
                      1) != noErr) {
    r->mConstantSet = 0;  // picking stays on
  } else {
    SetThemeCursor(kThemeCrossCursor);
    const float radius = r->mFWHMMultiplier * r->mConstFWHM;
    if (!fits(p, r->mConstX, r->mConstY, 2.5 * double(radius))) {
      SysBeep(1);
      r->mConstantSet = 0;
    } else {
      r->mConstantSet = 1;
      const UInt32 px = pixelOf(r->mConstX), py = pixelOf(r->mConstY);
      const UInt32 level = ringLevel(p, px, py, radius);
      UInt32 pixels = 0;
      r->mConstIntensity = Float32(
          myQUADPIXCaclRadiusIntensity16BitMono(radius, p.px, px, py, p.w, p.h, p.rowBytes, level, 0, &pixels));
      r->mPickConstant = 0;
    }
  }
  refreshAfterClick(r);
}

OSStatus myPhotomImageViewEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  MyAutoPhotomDataStruct* r = recordOf(userData);
  if (r == nullptr || GetEventClass(event) != kEventClassControl || GetEventKind(event) != kEventControlClick)
    return eventNotHandledErr;
  double x = 0, y = 0;
  if (!mySelectionClickPoint(r, event, &x, &y)) return eventNotHandledErr;
  const double m = r->mPickConstant ? kPickingMargin : kOtherMargin;
  if (!(m < x && x < double(r->mWidth) - m && m < y && y < double(r->mHeight) - m)) {
    SysBeep(1);
    return eventNotHandledErr;
  }
  if (r->mPickConstant == 0) {
    SetThemeCursor(kThemeArrowCursor);
    refreshAfterClick(r);
  } else {
    pickConstant(r, x, y);
  }
  // The view keeps its own handling of the click.
  return eventNotHandledErr;
}

void myBatchPhotomBlitEnlargedViewIntoImageWell3X(MyAutoPhotomDataStruct* r, UInt32 x, UInt32 y);

void blitHead(MySelectionWindowHead* head, UInt32 x, UInt32 y) {
  myBatchPhotomBlitEnlargedViewIntoImageWell3X(static_cast<MyAutoPhotomDataStruct*>(head), x, y);
}

void myBatchPhotomBlitEnlargedViewIntoImageWell3X(MyAutoPhotomDataStruct* r, UInt32 x, UInt32 y) {
  if (r == nullptr || r->mWindow == nullptr) return;
  r->mViewCenterX = x;
  r->mViewCenterY = y;
  // What the window shows, without marks: the preview or the grey picture.
  const EnlargedViewSource source{r->mDisplayImage, 32, r->mWidth, r->mHeight, r->mWidth * 4};
  myEnlargedViewBlit3X(r->mWindow, &source, r->mShowEnlarged, x, y, &r->mEnlargedBuffer);
}

OSStatus myBatchPhotomEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  return mySelectionEnlargedController(call, event, static_cast<MySelectionWindowHead*>(userData),
                                       [](void* record, UInt32 x, UInt32 y) {
                                         blitHead(static_cast<MySelectionWindowHead*>(record), x, y);
                                       });
}

OSStatus myPhotomImageWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  MyAutoPhotomDataStruct* r = recordOf(userData);
  if (r == nullptr) return eventNotHandledErr;
  setCrossOrArrow(r->mPickConstant == 1);
  OSStatus handled = eventNotHandledErr;
  UInt32 commandID = 0;
  if (mySelectionWindowCommonEvent(r, event, blitHead, &handled, &commandID)) return handled;
  switch (commandID) {
    case kShowPicture:
      r->mShowPicture = r->mShowPicture ? 0 : 1;
      redrawDisplay(r);
      myUpdatePhotomImageHIView(r);
      return noErr;
    case kFind:
      myAutoPhotomFindStars(r);
      return noErr;
    case kPickConstant:
      r->mPickConstant = r->mPickConstant ? 0 : 1;
      setCrossOrArrow(r->mPickConstant == 1);
      r->mOkEnabled = r->mObjectsFound && r->mConstantSet;
      myCheckUncheckControl(r->mWindow, kPickConstant, 0, 1, r->mPickConstant);
      return noErr;
    default:
      return eventNotHandledErr;
  }
}

void myAdjustFWHMValue(ControlRef control, ControlPartCode part) {
  MyAutoPhotomDataStruct* r = recordOf(reinterpret_cast<void*>(GetControlReference(control)));
  if (r == nullptr) return;
  if (mySelectionMultiplierStep(control, part, r->mWindow, kMultiplier, &r->mFWHMMultiplier))
    myUpdatePhotomImageHIView(r);
}

// ---------------------------------------------------------------- pictures

void savePictures(MyAutoPhotomDataStruct* r) {
  r->mShowPicture = 1;
  redrawDisplay(r);
  const struct {
    const char* name;
    UInt8 labelNumbers;
  } pictures[] = {{"AutoPhotometryStarNumber.png", 1}, {"AutoPhotometryStarMags.png", 0}};
  for (const auto& picture : pictures) {
    CFStringRef message = myGetLocalizedCFString("SAVEFILEAS");
    CFStringRef name = CFStringCreateWithCString(nullptr, picture.name, kCFStringEncodingUTF8);
    FSRef file;
    const OSStatus err = myNavServSaveFileFSRef(nullptr, message, name, &file, FOUR_CHAR_CODE("ttxt"),
                                                FOUR_CHAR_CODE("PNGf"), kNavDefaultNavDlogOptions,
                                                kTablePreferenceKey);
    if (message) CFRelease(message);
    if (name) CFRelease(name);
    if (err != noErr) continue;
    r->mLabelNumbers = picture.labelNumbers;
    CGImageRef image = nullptr;
    myPhotomImageTranferImage(r, &image);
    if (image == nullptr) {
      myPostAlert("", "mySaveCGImageRefToFileFSRef failed");
      continue;
    }
    if (mySaveCGImageRefToFileFSRef(file, FOUR_CHAR_CODE("PNGf"), image) != noErr)
      myPostAlert("", "mySaveCGImageRefToFileFSRef Saving png file of selectiosn points failed");
    CGImageRelease(image);
  }
}

// Takes down whatever the window made, in the reverse order of making.
void closeWindow(MyAutoPhotomDataStruct* r) {
  const struct {
    OSType signature;
    ControlActionUPP* upp;
  } arrows[] = {{kMultiplier, &r->mArrowsUPP}, {kCutOff, &r->mCutOffArrowsUPP}};
  for (const auto& a : arrows) {
    if (*a.upp == nullptr) continue;
    ControlRef control = nullptr;
    const ControlID id{a.signature, 1};
    if (GetControlByID(r->mWindow, &id, &control) == noErr && control) SetControlAction(control, nullptr);
    DisposeControlActionUPP(*a.upp);
    *a.upp = nullptr;
  }
  myCloseSelectionWindow(r, {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler});
}

void freeRecord(MyAutoPhotomDataStruct* r) {
  std::free(r->mMono16FramePtr);
  std::free(r->mDisplayImage);
  std::free(r->mEnlargedBuffer);
  std::free(r);
}

// Builds and runs the window; 0 after it closed, else the failing status.
const OSType kBelowImage[] = {kEnlarged, kShowPicture, kPickConstant, kFind, kMultiplier, kCutOff, kOK, kCancel};
const MySelectionWindowSpec kSpec = {"AutoPhotom",
                                     kClassID,
                                     myBatchPhotomEnlargedViewCustomeControlller,
                                     myPhotomImageWindowEventHandler,
                                     myPhotomImageViewEventHandler,
                                     kBelowImage,
                                     std::size(kBelowImage)};

OSStatus runWindow(MyAutoPhotomDataStruct* r, const FSRef& file) {
  CGImageRef picture = nullptr;
  OSStatus err = myPhotomImageTranferImage(r, &picture);
  if (err == noErr) err = myOpenSelectionWindow(r, kSpec, picture, {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler});
  CGImageRelease(picture);
  if (err != noErr) {
    closeWindow(r);
    return err;
  }
  if (CFStringRef name = myFSRefGetCFStringName(&file)) {
    CFMutableStringRef title = CFStringCreateMutableCopy(nullptr, 0, CFSTR("Automatic Star Photometry for : "));
    if (title) {
      CFStringAppend(title, name);
      SetWindowTitleWithCFString(r->mWindow, title);
      CFRelease(title);
    }
    CFRelease(name);
  }

  WindowRef w = r->mWindow;
  char text[32];
  ControlRef arrows = nullptr;
  const ControlID multiplierID{kMultiplier, 1};
  if (GetControlByID(w, &multiplierID, &arrows) == noErr && arrows) {
    SetControl32BitValue(arrows, SInt32(r->mFWHMMultiplier * 10.0f));
    SetControlReference(arrows, SRefCon(r));
    r->mArrowsUPP = NewControlActionUPP(myAdjustFWHMValue);
    SetControlAction(arrows, r->mArrowsUPP);
  }
  myFormatEditTextValue(double(r->mFWHMMultiplier), 2, text, sizeof text);
  myChangeControlTxt(w, kMultiplier, 0, text);
  const ControlID cutOffID{kCutOff, 1};
  if (GetControlByID(w, &cutOffID, &arrows) == noErr && arrows) {
    SetControl32BitValue(arrows, SInt32(r->mCutOff));
    SetControlReference(arrows, SRefCon(r));
    r->mCutOffArrowsUPP = NewControlActionUPP(myAdjustCutOffValue);
    SetControlAction(arrows, r->mCutOffArrowsUPP);
  }
  snprintf(text, sizeof text, "%d", int(r->mCutOff));
  myChangeControlTxt(w, kCutOff, 0, text);
  myCheckUncheckControl(w, kShowPicture, 0, 1, 0);
  myCheckUncheckControl(w, kPickConstant, 0, 1, 0);
  myEnableDisableControl(w, kOK, 0, 0);

  myShowSelectionWindow(r, kSpec, blitHead);

  if (r->mAccepted == 1) {
    if (FILE* table = myCreateLogFileWriteOnly("Save photometric data as:", "AutoPhotometryData_",
                                               kTablePreferenceKey)) {
      const OSStatus pass = myFindAllStarObjects(r, table);
      fclose(table);
      if (pass == noErr) savePictures(r);
    }
  }
  closeWindow(r);
  return noErr;
}

}  // namespace

void SkyloomAutoPhotomFailAllocation(int nth) { gFailAllocationAt = nth; }

// ---------------------------------------------------------------- chooser

OSStatus myGetColorChannelFromUserProcHandler(EventHandlerCallRef, EventRef event, void* userData) {
  if (GetEventClass(event) != kEventClassCommand || GetEventKind(event) != kEventCommandProcess)
    return eventNotHandledErr;
  HICommand command;
  if (OSStatus err =
          GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command))
    return err;
  auto* chooser = static_cast<ChooserRecord*>(userData);
  if (chooser == nullptr) return noErr;
  if (command.commandID != kOK) return eventNotHandledErr;
  chooser->mChannel = UInt32(myGetControlValue(chooser->mWindow, kChannelPopUp, 0));
  QuitAppModalLoopForWindow(chooser->mWindow);
  return noErr;
}

UInt32 myGetColorChannelFromUser() {
  auto* chooser = static_cast<ChooserRecord*>(allocate(sizeof(ChooserRecord)));
  if (chooser == nullptr) return 1;
  chooser->mWindow = nullptr;
  chooser->mChannel = 1;
  SetThemeCursor(kThemeArrowCursor);
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("SelectColorChannel"), &chooser->mWindow);
    DisposeNibReference(nib);
  }
  if (err != noErr || chooser->mWindow == nullptr) {
    std::free(chooser);
    return 1;
  }
  WindowRef w = chooser->mWindow;
  SetWRefCon(w, 0);
  EventHandlerUPP upp = NewEventHandlerUPP(myGetColorChannelFromUserProcHandler);
  EventHandlerRef handler = nullptr;
  // Without its handler nothing could end the window: luminance, unasked.
  if (InstallEventHandler(GetWindowEventTarget(w), upp, std::size(kChooserEvents), kChooserEvents, chooser,
                          &handler) != noErr) {
    DisposeEventHandlerUPP(upp);
    DisposeWindow(w);
    std::free(chooser);
    return 1;
  }
  ControlRef popUp = nullptr;
  const ControlID popUpID{kChannelPopUp, 0};
  if (GetControlByID(w, &popUpID, &popUp) == noErr && popUp) {
    if (MenuRef menu = GetControlPopupMenuHandle(popUp)) {
      CheckMenuItem(menu, 1, false);
      CheckMenuItem(menu, MenuItemIndex(chooser->mChannel), true);
    }
    SetControl32BitValue(popUp, SInt32(chooser->mChannel));
  }
  ShowWindow(w);
  RunAppModalLoopForWindow(w);
  const UInt32 channel = chooser->mChannel;
  HideWindow(w);
  RemoveEventHandler(handler);
  DisposeEventHandlerUPP(upp);
  DisposeWindow(w);
  std::free(chooser);
  SetThemeCursor(kThemeArrowCursor);
  return channel;
}

// ---------------------------------------------------------------- preview

void myThresholdARGB32(const UInt16* source, UInt8* destination, UInt32 width, UInt32 height, UInt8 cutOff,
                       SInt32 mode) {
  const size_t count = size_t(width) * height;
  if (source == nullptr || destination == nullptr || count == 0) return;
  // The four bytes A, R, G, B as one word in memory order.
  constexpr bool little = std::endian::native == std::endian::little;
  auto grey = [](UInt32 g) -> UInt32 {
    return little ? 0xFFu | g << 8 | g << 16 | g << 24 : 0xFF000000u | g << 16 | g << 8 | g;
  };
  const UInt32 white = 0xFFFFFFFFu, black = grey(0);
  auto put = [&](size_t i, UInt32 word) { std::memcpy(destination + 4 * i, &word, 4); };
  // The remainder first, then four pixels a step.
  const size_t head = count % 4;
  if (mode == 0) {
    const UInt32 cut = cutOff;
    auto pixel = [&](size_t i) { put(i, (UInt32(source[i]) >> 8) > cut ? white : black); };
    for (size_t i = 0; i < head; ++i) pixel(i);
    for (size_t i = head; i < count; i += 4) {
      pixel(i);
      pixel(i + 1);
      pixel(i + 2);
      pixel(i + 3);
    }
  } else {
    auto pixel = [&](size_t i) { put(i, grey(UInt32(source[i]) >> 8)); };
    for (size_t i = 0; i < head; ++i) pixel(i);
    for (size_t i = head; i < count; i += 4) {
      pixel(i);
      pixel(i + 1);
      pixel(i + 2);
      pixel(i + 3);
    }
  }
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

void myAutoPhotomFindStars(MyAutoPhotomDataStruct* r) {
  if (r == nullptr) return;
  r->mObjectsFound = 1;
  r->mOkEnabled = r->mConstantSet;
  r->mObjectCount = 0;
  if (r->mMono16FramePtr && r->mWidth > 0 && r->mHeight > 0 && r->mWidth <= kAutoPhotomMaxSize &&
      r->mHeight <= kAutoPhotomMaxSize)
    searchPlane(r);
  if (r->mWindow == nullptr) return;
  myEnableDisableControl(r->mWindow, kOK, 0, r->mOkEnabled);
  myUpdatePhotomImageHIView(r);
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
    fprintf(stderr, "myFindAllStarObjects failed err %d 0x%X \n", int(status), unsigned(status));
  }
  return status;
}

// ---------------------------------------------------------------- picture

OSStatus myPhotomImageTranferImage(MyAutoPhotomDataStruct* r, CGImageRef* outImage) {
  if (outImage == nullptr) return paramErr;
  *outImage = nullptr;
  if (r == nullptr || r->mDisplayImage == nullptr) return paramErr;
  void* pixels = nullptr;
  CGContextRef c = myBeginSelectionPicture(r, allocate, &pixels);
  if (c == nullptr) return memFullErr;
  const double height = r->mHeight;
  auto colour = [&](bool red) {
    const double R = red ? 1.0 : 0.1, G = red ? 0.1 : 1.0;
    CGContextSetRGBStrokeColor(c, R, G, 0.1, 1.0);
    CGContextSetRGBFillColor(c, R, G, 0.1, 1.0);
  };
  auto circle = [&](double x, double y, double radius) {
    CGContextBeginPath(c);
    CGContextAddArc(c, x, y, radius, 0, 2 * std::numbers::pi, 0);
    CGContextStrokePath(c);
  };
  colour(false);
  if (r->mObjectsFound == 0 || r->mObjectCount == 0) {
    if (r->mConstantSet) {
      colour(true);
      circle(r->mConstX, height - r->mConstY, double(r->mFWHMMultiplier * r->mConstFWHM));
    }
  } else {
    const UInt32 count = r->mObjectCount < kAutoPhotomMaxObjects ? r->mObjectCount : kAutoPhotomMaxObjects;
    for (UInt32 i = 0; i < count; ++i) {
      const MyAutoPhotomObject& o = r->mObjects[i];
      if (!(o.x > 0)) continue;
      colour(r->mConstantSet && std::fabs(o.x - r->mConstX) <= 1 && std::fabs(o.y - r->mConstY) <= 1);
      const double radius = double(o.fwhm * r->mFWHMMultiplier);
      circle(o.x, height - o.y, radius);
      char label[32];
      SkyloomCLocaleScope cLocale;
      if (r->mLabelNumbers == 1)
        snprintf(label, sizeof label, "%d", int(i + 1));
      else
        snprintf(label, sizeof label, "%5.2f", double(o.magnitude));
      CGContextShowTextAtPoint(c, o.x + 1.2 * radius, height - o.y - 4, label, strlen(label));
    }
  }
  *outImage = CGBitmapContextCreateImage(c);
  CGContextRelease(c);
  std::free(pixels);
  return *outImage ? noErr : memFullErr;
}

void myAdjustCutOffValue(ControlRef control, ControlPartCode part) {
  MyAutoPhotomDataStruct* r = recordOf(reinterpret_cast<void*>(GetControlReference(control)));
  if (r == nullptr) return;
  if (!myStepLittleArrows(control, part)) return;
  const SInt32 value = GetControl32BitValue(control);
  r->mCutOff = UInt32(value);
  char text[16];
  snprintf(text, sizeof text, "%d", int(value));
  myChangeControlTxt(r->mWindow, kCutOff, 0, text);
  r->mObjectsFound = 0;
  r->mOkEnabled = 0;
  myEnableDisableControl(r->mWindow, kOK, 0, 0);
  redrawDisplay(r);
  myUpdatePhotomImageHIView(r);
}

// ---------------------------------------------------------------- command

OSStatus myAutoPhotomImageSelectionGUI() {
  static const OSType kTypes[] = {FOUR_CHAR_CODE("PICT"), FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("GIFf"),
                                  FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("8BPS"), FOUR_CHAR_CODE("qtif"),
                                  FOUR_CHAR_CODE("TPIC"), FOUR_CHAR_CODE("BMPf"), FOUR_CHAR_CODE("TIFF")};
  FSRef file;
  OSStatus err = myGetFSRefForReading(nullptr, CFSTR("Select Image To Auto Analyze:"), &file, FOUR_CHAR_CODE("****"),
                                      SInt32(std::size(kTypes)), kTypes, 0, 0);
  if (err != noErr) return err;

  auto* r = static_cast<MyAutoPhotomDataStruct*>(allocate(sizeof(MyAutoPhotomDataStruct)));
  if (r == nullptr) return memFullErr;
  std::memset(r, 0, sizeof *r);
  UInt32 width = 0, height = 0, rowBytes = 0;
  Ptr picture = nullptr;
  err = ImportFileIntoRGB48Ptr(file, &width, &height, &rowBytes, &picture);
  if (err == noErr && (width > kAutoPhotomMaxSize || height > kAutoPhotomMaxSize)) err = kPictureTooLarge;
  const size_t pixels = size_t(width) * height;
  if (err == noErr) {
    r->mMono16FramePtr = static_cast<UInt16*>(allocate(pixels * 2 + 64));
    if (r->mMono16FramePtr == nullptr) err = memFullErr;
  }
  if (err != noErr) {
    std::free(picture);
    freeRecord(r);
    return err;
  }
  r->mWidth = width;
  r->mHeight = height;

  const UInt32 channel = myGetColorChannelFromUser();
  for (UInt32 y = 0; y < height; ++y) {
    const auto* rgb = reinterpret_cast<const UInt16*>(reinterpret_cast<const UInt8*>(picture) + size_t(y) * rowBytes);
    UInt16* out = r->mMono16FramePtr + size_t(y) * width;
    for (UInt32 x = 0; x < width; ++x) {
      const UInt32 R = rgb[3 * x], G = rgb[3 * x + 1], B = rgb[3 * x + 2];
      switch (channel) {
        case 2: out[x] = UInt16(R); break;
        case 3: out[x] = UInt16(G); break;
        case 4: out[x] = UInt16(B); break;
        default: out[x] = UInt16((306 * R + 601 * G + 117 * B) >> 10); break;
      }
    }
  }
  std::free(picture);

  r->mDisplayImage = static_cast<UInt8*>(allocate(pixels * 4 + 64));
  if (r->mDisplayImage == nullptr) {
    freeRecord(r);
    return memFullErr;
  }
  r->mKind = kAutoPhotomTag;
  r->mLabelNumbers = 1;
  r->mFWHMMultiplier = 1.5f;
  r->mConstMagnitude = 0.0f;
  r->mCutOff = myAutoPhotomInitialCutOff(r->mMono16FramePtr, width, height, nullptr);
  redrawDisplay(r);

  err = runWindow(r, file);
  const OSStatus result = err != noErr ? err : r->mAccepted == 1 ? noErr : userCanceledErr;
  freeRecord(r);
  return result;
}
