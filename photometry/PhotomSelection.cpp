// The photometry star-selection window "BatchPhotometry".
#include "photometry/PhotomSelection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numbers>

#include "photometry/PhotometryMemory.h"
#include "photometry/StarMeasure.h"
#include "pixel/Centroids.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"

namespace {

// Control signatures in the window's nib; OK, Delete and Save use the shared constants so that the
// shared code in SelectionWindow.cpp handles them.
constexpr OSType kEnlarged = FOUR_CHAR_CODE("ENLV");
constexpr OSType kMultiplier = FOUR_CHAR_CODE("FWHM");
constexpr OSType kPlaceVariables = FOUR_CHAR_CODE("SVAR");
constexpr OSType kPlaceComparisons = FOUR_CHAR_CODE("SCON");
constexpr OSType kDeleteStars = kMySelectionDeleteStars;
constexpr OSType kSaveLocations = kMySelectionSaveLocations;
constexpr OSType kReport = FOUR_CHAR_CODE("REPT");
constexpr OSType kOK = kMySelectionOK;
// Cancel is handled by the shared OK/Cancel code, which is given no constant from here.
constexpr OSType kCancel = FOUR_CHAR_CODE("not!");
constexpr const char* kClassID = "com.skyloom.batchphotom.enlargedView";

// None and Delete use the shared values that mySelectionCursor and mySelectionCommonCommand test;
// mySelectionClickInFrame tests 1 and 2 directly as the placing modes.
constexpr UInt8 kModeNone = kMySelectionModeNone, kModeVariables = 1, kModeComparisons = 2,
                kModeDelete = kMySelectionModeDelete;
constexpr double kDeleteReach = 16;  // a click this near a star (each axis) picks it

// Everything below the image area keeps its distance to the window's bottom.
const OSType kBelowImage[] = {kEnlarged, kPlaceVariables, kPlaceComparisons, kDeleteStars, kSaveLocations,
                              kMultiplier, kReport, kOK, kCancel};
// Ties the nib window name, the magnifier's class and the three handlers together for
// myOpenSelectionWindow and myShowSelectionWindow.
const MySelectionWindowSpec kSpec = {"BatchPhotometry",
                                     kClassID,
                                     myBatchPhotomEnlargedViewCustomeControlller,
                                     myPhotomImageWindowEventHandler,
                                     myPhotomImageViewEventHandler,
                                     kBelowImage,
                                     std::size(kBelowImage)};

// Both coordinates must be positive, so a slot emptied by setting x alone also counts as free.
bool occupied(const TBPS* r, UInt32 slot) { return r->mStarX[slot] > 0 && r->mStarY[slot] > 0; }

void refreshControls(TBPS* r) {
  WindowRef w = r->mWindow;
  const UInt32 most = r->mStarsPerKind;
  // OK needs at least one star of each kind. Each place button's state follows whether its group
  // still has room and whether its mode is on. Delete follows whether any star is placed and
  // whether delete mode is on.
  myEnableDisableControl(w, kOK, 0, r->mVarCount >= 1 && r->mCompCount >= 1);
  myCheckUncheckControl(w, kPlaceVariables, 0, r->mVarCount < most, r->mVarCount < most && r->mMode == kModeVariables);
  myCheckUncheckControl(w, kPlaceComparisons, 0, r->mCompCount < most,
                        r->mCompCount < most && r->mMode == kModeComparisons);
  myCheckUncheckControl(w, kDeleteStars, 0, r->mVarCount + r->mCompCount > 0, r->mMode == kModeDelete);
}

// Variables sit in slots 0..7 and are named by slot; comparisons sit in slots 8..15 and are
// numbered from 0, so slot 10 is C2.
void labelFor(const TBPS* r, UInt32 slot, char label[8]) {
  if (r->mStarIsVariable[slot])
    snprintf(label, 8, "V%u", unsigned(slot));
  else
    snprintf(label, 8, "C%u", unsigned(slot - r->mStarsPerKind));
}

// Variables fill slots 0..perKind-1 in order and comparisons the next perKind slots; deletion
// keeps each group packed, so the group's count is always its next free slot.
void placeStar(TBPS* r, double x, double y) {
  UInt32 slot = 0;
  if (r->mMode == kModeVariables) {
    // A full group turns placing off rather than overwriting a star.
    if (r->mVarCount >= r->mStarsPerKind) {
      // The group is full: placing ends quietly.
      r->mMode = kModeNone;
      SetThemeCursor(kThemeArrowCursor);
      refreshControls(r);
      return;
    }
    slot = r->mVarCount;
  } else {
    slot = r->mStarsPerKind + r->mCompCount;
    // With 8 per kind the comparison slots end at 15, so a count of 8 gives slot 16 and stops
    // placing.
    if (slot > 2 * r->mStarsPerKind - 1) {
      r->mMode = kModeNone;
      SetThemeCursor(kThemeArrowCursor);
      refreshControls(r);
      return;
    }
  }
  // The centroid is written straight into the slot. A failure leaves the counts unchanged, so the
  // next click reuses the slot.
  const UInt32 background = mySelectionCentroid(r, x, y, &r->mStarX[slot], &r->mStarY[slot]);
  if (r->mStarX[slot] <= 0) {
    SysBeep(1);
    SetThemeCursor(kThemeCrossCursor);
    return;
  }
  double fwhm = 0;
  UInt32 halfMax = 0;
  if (myCalcFWHM16BitMono(r->mStarX[slot], r->mStarY[slot], r->mMono16FramePtr, r->mWidth, r->mHeight,
                          r->mWidth * 2, background, &fwhm, &halfMax) != noErr) {
    // Only x marks the slot empty; every reader asks for both above 0.
    r->mStarX[slot] = -1.0f;
    SysBeep(1);
    return;
  }
  r->mStarFWHM[slot] = Float32(fwhm);
  // The count goes up only after both centroid and width succeed.
  r->mStarIsVariable[slot] = r->mMode == kModeVariables ? 1 : 0;
  if (r->mMode == kModeVariables)
    ++r->mVarCount;
  else
    ++r->mCompCount;
  SetThemeCursor(kThemeCrossCursor);
  refreshControls(r);
  myUpdatePhotomImageHIView(r);
}

// Picks the first occupied slot within 16 px on both axes, searching from slot 0, so a variable
// wins over a nearby comparison.
void deleteStar(TBPS* r, double x, double y) {
  const UInt32 slots = 2 * r->mStarsPerKind;
  UInt32 s = 0;
  while (s < slots && !(occupied(r, s) && std::fabs(r->mStarX[s] - x) <= kDeleteReach &&
                        std::fabs(r->mStarY[s] - y) <= kDeleteReach))
    ++s;
  if (s == slots) {
    SetThemeCursor(kThemeArrowCursor);
    return;
  }
  // Only the star's own group is shifted: deleting variable 1 of 0, 1, 2 moves slot 2 into 1 and
  // empties slot 7.
  UInt32 last = 0;
  if (r->mStarIsVariable[s]) {
    last = r->mStarsPerKind - 1;
    if (r->mVarCount > 0) --r->mVarCount;
  } else {
    last = slots - 1;
    if (r->mCompCount > 0) --r->mCompCount;
  }
  for (UInt32 k = s; k < last; ++k) {
    r->mStarX[k] = r->mStarX[k + 1];
    r->mStarY[k] = r->mStarY[k + 1];
    r->mStarFWHM[k] = r->mStarFWHM[k + 1];
    r->mStarIsVariable[k] = r->mStarIsVariable[k + 1];
  }
  // The group's last slot is emptied with -1 and marked as a comparison.
  r->mStarX[last] = r->mStarY[last] = r->mStarFWHM[last] = -1.0f;
  r->mStarIsVariable[last] = 0;
  SetThemeCursor(kThemePointingHandCursor);
  refreshControls(r);
  myUpdatePhotomImageHIView(r);
}

// Takes down whatever was made, in the reverse order of making.
void closeWindow(TBPS* r) {
  // The arrows lose their action before its UPP is disposed, so the control never holds a disposed
  // proc.
  if (r->mArrowsUPP) {
    ControlRef arrows = nullptr;
    const ControlID id{kMultiplier, 1};
    if (GetControlByID(r->mWindow, &id, &arrows) == noErr && arrows) SetControlAction(arrows, nullptr);
    DisposeControlActionUPP(r->mArrowsUPP);
    r->mArrowsUPP = nullptr;
  }
  // Passes this record's view-handler fields so that the shared teardown removes them.
  myCloseSelectionWindow(r, {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler});
}

// Both buffers come from malloc-style allocation; free accepts the null left when one was never
// made.
void freeRecord(TBPS* r) {
  std::free(r->mDisplayImage);
  std::free(r->mEnlargedBuffer);
  std::free(r);
}

}  // namespace

OSStatus myPhotomImageTranferImage(TBPS* r, CGImageRef* outImage) {
  // outImage is checked first so that it can be cleared before any other return.
  if (outImage == nullptr) return paramErr;
  *outImage = nullptr;
  if (r == nullptr || r->mDisplayImage == nullptr) return paramErr;
  const CGFloat height = r->mHeight;
  void* pixels = nullptr;
  CGContextRef c = myBeginSelectionPicture(r, myPhotometryAlloc, &pixels);
  // Stays memFullErr unless both the context and the image are made.
  OSStatus err = memFullErr;
  if (c) {
    for (UInt32 s = 0; s < kBatchPhotomStarSlots; ++s) {
      // Unused slots hold -1 in x and are skipped.
      if (!(r->mStarX[s] > 0)) continue;
      if (r->mStarIsVariable[s]) {
        // Variables are drawn in red and comparisons in blue.
        CGContextSetRGBStrokeColor(c, 1.0, 0.1, 0.1, 1.0);
        CGContextSetRGBFillColor(c, 1.0, 0.1, 0.1, 1.0);
      } else {
        CGContextSetRGBStrokeColor(c, 0, 0, 1.0, 1.0);
        CGContextSetRGBFillColor(c, 0, 0, 1.0, 1.0);
      }
      // The same radius as the measuring aperture: the multiplier times the stored FWHM.
      const CGFloat radius = CGFloat(r->mFWHMMultiplier * r->mStarFWHM[s]);
      // Core Graphics counts y up from the bottom: a star at y = 100 in a 480 px frame is drawn at
      // 380.
      const CGFloat x = r->mStarX[s], y = height - r->mStarY[s];
      // The circles sit at 1, 1.5 and 2.2 times the aperture radius, the radii the measuring code
      // sums over.
      for (CGFloat scale : {1.0, 1.5, 2.2}) {
        CGContextBeginPath(c);
        CGContextAddArc(c, x, y, scale * radius, 0, 2 * std::numbers::pi, 0);
        CGContextStrokePath(c);
      }
      char label[8];
      labelFor(r, s, label);
      // The label sits 4 px right of the outer circle.
      CGContextShowTextAtPoint(c, x + 2.2 * radius + 4, y - 6, label, strlen(label));
    }
    *outImage = CGBitmapContextCreateImage(c);
    if (*outImage) err = noErr;
    CGContextRelease(c);
  }
  // The image made from the context does not depend on this buffer, so the buffer is freed on both
  // success and failure.
  std::free(pixels);
  return err;
}

void myUpdatePhotomImageHIView(TBPS* r) { myRedrawSelectionPicture(r, myPhotomImageTranferImage); }

void myAdjustFWHMValue(ControlRef control, ControlPartCode part) {
  auto* r = reinterpret_cast<TBPS*>(GetControlReference(control));
  // The arrows' reference is the record set when they were wired up; the kind tag rejects any
  // other record.
  if (r == nullptr || r->mKind != kBatchPhotomSelectionTag) return;
  myStepSelectionApertures(control, part, r, kMultiplier, myPhotomImageTranferImage);
}

OSStatus myPhotomImageViewEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<TBPS*>(userData);
  double x = 0, y = 0;
  // mySelectionClickInFrame has already beeped at clicks too near an edge.
  if (r == nullptr || !mySelectionClickInFrame(r, event, &x, &y)) return eventNotHandledErr;
  const bool placing = r->mMode == kModeVariables || r->mMode == kModeComparisons;
  if (r->mMode == kModeNone)
    SetThemeCursor(kThemeArrowCursor);
  else if (placing)
    placeStar(r, x, y);
  else if (r->mMode == kModeDelete)
    deleteStar(r, x, y);
  // The view keeps its own handling of the click.
  return eventNotHandledErr;
}

OSStatus myPhotomImageWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<TBPS*>(userData);
  if (r == nullptr || r->mKind != kBatchPhotomSelectionTag) return eventNotHandledErr;
  // The cursor is set from the mode on every window event, mouse moves included.
  SetThemeCursor(mySelectionCursor(r->mMode));
  OSStatus handled = eventNotHandledErr;
  UInt32 commandID = 0;
  // Mouse moves, the close box and OK/Cancel end here; the shared commands are tried next, then
  // this window's own.
  if (mySelectionWindowCommonEvent(r, event, mySelectionBlitEnlarged3X, &handled, &commandID)) return handled;
  const auto refresh = [](MySelectionWindowHead* h) { refreshControls(static_cast<TBPS*>(h)); };
  if (mySelectionCommonCommand(r, commandID, refresh)) return noErr;
  switch (commandID) {
    case kPlaceVariables:
    case kPlaceComparisons: {
      const UInt8 own = commandID == kPlaceVariables ? kModeVariables : kModeComparisons;
      const UInt32 count = own == kModeVariables ? r->mVarCount : r->mCompCount;
      // Pressing the button of the mode already on turns it off; otherwise its mode starts, unless
      // that group is already full.
      if (r->mMode == own)
        r->mMode = kModeNone;
      else
        r->mMode = count >= r->mStarsPerKind ? kModeNone : own;
      refreshControls(r);
      SetThemeCursor(r->mMode != kModeNone ? kThemeCrossCursor : kThemeArrowCursor);
      return noErr;
    }
    case kReport:
      // The popup items 1..3 map to output modes 0..2.
      r->mOutputMode = UInt32(myGetControlValue(r->mWindow, kReport, 0) - 1);
      return noErr;
    default:
      return eventNotHandledErr;
  }
}

void myBatchPhotomBlitEnlargedViewIntoImageWell3X(TBPS* r, UInt32 x, UInt32 y) { mySelectionBlitEnlarged3X(r, x, y); }

OSStatus myBatchPhotomEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  return mySelectionEnlargedController(call, event, static_cast<TBPS*>(userData), [](void* record, UInt32 x, UInt32 y) {
    myBatchPhotomBlitEnlargedViewIntoImageWell3X(static_cast<TBPS*>(record), x, y);
  });
}

void myOutputStringToPhotomFiles(MyBatchPhotomDataStruct* d, const char* text) {
  if (d == nullptr || text == nullptr) return;
  const size_t n = strlen(text);
  // Mode 1 skips the simple table and mode 0 skips the detailed one, so any other mode writes to
  // both.
  if (d->mOutputMode != 1 && d->mSimpleFile) fwrite(text, 1, n, d->mSimpleFile);
  if (d->mOutputMode != 0 && d->mDetailedFile) fwrite(text, 1, n, d->mDetailedFile);
}

OSStatus myPhotomBatchImageSelectionGUI(MyBatchPhotomDataStruct* d) {
  if (d == nullptr) return paramErr;
  // The caller's stars are cleared before the checks, so an error or a Cancel hands back none.
  d->mStarCount = 0;
  for (UInt32 s = 0; s < kBatchPhotomStarSlots; ++s) d->mStarX[s] = -1.0f;
  if (d->mMono16FramePtr == nullptr || d->mWidth <= 0 || d->mHeight <= 0) return paramErr;

  auto* r = static_cast<TBPS*>(myPhotometryAlloc(sizeof(TBPS)));
  if (r == nullptr) return memFullErr;
  std::memset(r, 0, sizeof *r);
  r->mKind = kBatchPhotomSelectionTag;
  r->mStarsPerKind = kBatchPhotomStarsPerKind;
  // Every slot starts empty.
  for (UInt32 s = 0; s < kBatchPhotomStarSlots; ++s) r->mStarX[s] = r->mStarY[s] = r->mStarFWHM[s] = -1.0f;
  r->mSaveLocations = d->mSaveLocations;
  r->mWidth = UInt32(d->mWidth);
  r->mHeight = UInt32(d->mHeight);
  r->mOutputMode = UInt32(d->mOutputMode);
  r->mFWHMMultiplier = d->mFWHMMultiplier;

  CGImageRef picture = nullptr;
  // Each step runs only if the steps before it succeeded.
  OSStatus err = myMakeSelectionDisplayCopy(r, d->mMono16FramePtr, myPhotometryAlloc);
  if (err == noErr) err = myPhotomImageTranferImage(r, &picture);
  if (err == noErr)
    err = myOpenSelectionWindow(r, kSpec, picture, {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler});
  CGImageRelease(picture);
  if (err != noErr) {
    // The teardown checks each part for null, so a half-built window can be taken down here.
    closeWindow(r);
    freeRecord(r);
    return err;
  }

  WindowRef w = r->mWindow;
  mySelectionSetUpMultiplierArrows(w, kMultiplier, r->mFWHMMultiplier, r, myAdjustFWHMValue, &r->mArrowsUPP);
  mySelectionInitialControls(w, kPlaceVariables, kPlaceComparisons, r->mSaveLocations);
  ControlRef report = nullptr;
  const ControlID reportID{kReport, 0};
  if (GetControlByID(w, &reportID, &report) == noErr && report) {
    MenuRef menu = GetControlPopupMenuHandle(report);
    // Ticks the menu item of the current mode (mode + 1).
    for (UInt32 item = 1; menu && item <= 3; ++item) CheckMenuItem(menu, MenuItemIndex(item), item == r->mOutputMode + 1);
    SetControl32BitValue(report, SInt32(r->mOutputMode + 1));
  }

  // Blocks until OK, Cancel or the close box ends the modal loop.
  myShowSelectionWindow(r, kSpec, mySelectionBlitEnlarged3X);

  OSStatus result = userCanceledErr;
  // mAccepted is 1 only after OK.
  if (r->mAccepted == 1) {
    d->mFWHMMultiplier = r->mFWHMMultiplier;
    d->mOutputMode = SInt32(r->mOutputMode);
    d->mStarCount = 0;
    // Copies the occupied slots packed from 0; variable slots come first, so the variables lead.
    for (UInt32 s = 0; s < kBatchPhotomStarSlots; ++s) {
      if (!occupied(r, s)) continue;
      d->mStarX[d->mStarCount] = r->mStarX[s];
      d->mStarY[d->mStarCount] = r->mStarY[s];
      d->mStarIsVariable[d->mStarCount] = r->mStarIsVariable[s];
      ++d->mStarCount;
    }
    // The marked picture is saved while the view still exists.
    if (r->mSaveLocations == 1) mySaveSelectionPicture(r, CFSTR("Photom Picked Stars.tiff"));
    result = noErr;
  }
  closeWindow(r);
  freeRecord(r);
  return result;
}
