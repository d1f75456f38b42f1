// The astrometry star-selection window "BatchAstrometry" and its sheet
// "GetRADEC".
#include "photometry/AstromSelection.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numbers>

#include "photometry/PhotometryMemory.h"
#include "photometry/SkyPositionFields.h"
#include "photometry/StarMeasure.h"
#include "pixel/Centroids.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"

namespace {

// Four-char command signatures of the window's controls; the delete, save-locations and OK
// commands reuse the shared selection-window codes, so the shared command handling recognises them
// too.
constexpr OSType kEnlarged = FOUR_CHAR_CODE("ENLV");
constexpr OSType kPlaceMoving = FOUR_CHAR_CODE("SVAR");
constexpr OSType kPlaceReferences = FOUR_CHAR_CODE("SCON");
constexpr OSType kDeleteStars = kMySelectionDeleteStars;
constexpr OSType kSaveLocations = kMySelectionSaveLocations;
constexpr OSType kOK = kMySelectionOK;
constexpr OSType kCancel = FOUR_CHAR_CODE("not!");
constexpr const char* kClassID = "com.skyloom.BatchAstrom.enlargedView";

// Placing modes: a click in the image places a moving star, places a reference star, deletes a
// mark, or (none) only resets the cursor.
constexpr UInt8 kModeNone = kMySelectionModeNone, kModeMoving = 1, kModeReferences = 2,
                kModeDelete = kMySelectionModeDelete;
// Both axis distances must be within reach: a star at (110, 90) is picked by a click at (100,
// 100), one at (117, 100) is not.
constexpr float kFindReach = 16;      // a click this near a star (each axis) picks it
// Radius in pixels of the circle drawn around each marked star.
constexpr double kMarkRadius = 16;
// A third reference star nearer than this to the line through the other two
// leaves the plate fits without a solution.
constexpr double kCollinearPixels = 2.0;

// The seven "GetRADEC" sheet fields (hours, minutes, seconds of RA; then the declination fields)
// that the fill, read and per-key test helpers share.
constexpr MySkyPositionFields kSheetFields = {FOUR_CHAR_CODE("ARAH"), FOUR_CHAR_CODE("ARAM"), FOUR_CHAR_CODE("ARAS"),
                                              FOUR_CHAR_CODE("ADEN"), FOUR_CHAR_CODE("ADED"), FOUR_CHAR_CODE("ADEM"),
                                              FOUR_CHAR_CODE("ADES")};

// Everything below the image area keeps its distance to the window's bottom.
const OSType kBelowImage[] = {kEnlarged, kPlaceMoving, kPlaceReferences, kDeleteStars, kSaveLocations, kOK, kCancel};
// Window spec for the shared selection-window code: nib window name, enlarged-view class ID, its
// controller, the window and view event handlers, and the controls anchored to the bottom edge.
const MySelectionWindowSpec kSpec = {"BatchAstrometry",
                                     kClassID,
                                     myBatchAstromEnlargedViewCustomeControlller,
                                     myAstrometricImageWindowEventHandler,
                                     myAstrometricImageViewEventHandler,
                                     kBelowImage,
                                     std::size(kBelowImage)};

// Bundles the addresses of the record's view-handler fields, so opening and closing the window
// install and remove the same handler.
MySelectionViewHandler viewHandler(MyAstromSelectionStruct* r) {
  return {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler};
}

// A place button is enabled only while its list has a free slot and shows checked only while its
// mode is active; delete is enabled while any star is marked.
void refreshControls(MyAstromSelectionStruct* r) {
  WindowRef w = r->mWindow;
  const bool movingRoom = r->mMovingCount < kAstromMovingSlots, refRoom = r->mRefCount < kAstromRefStars;
  myCheckUncheckControl(w, kPlaceMoving, 0, movingRoom, movingRoom && r->mMode == kModeMoving);
  myCheckUncheckControl(w, kPlaceReferences, 0, refRoom, refRoom && r->mMode == kModeReferences);
  myCheckUncheckControl(w, kDeleteStars, 0, r->mMovingCount + r->mRefCount > 0, r->mMode == kModeDelete);
}

// After a change of the marks: the controls, OK, and the picture rebuilt.
void refreshMarks(MyAstromSelectionStruct* r) {
  refreshControls(r);
  // OK needs at least one moving star and every reference slot filled, since the plate fit needs
  // all reference positions with their RA and Dec.
  myEnableDisableControl(r->mWindow, kOK, 0, r->mMovingCount >= 1 && r->mRefCount == kAstromRefStars);
  myRedrawSelectionPicture(r, myAstrometricImageTranferImage);
}

// The clipped centroid of the box around (x, y) into (*cx, *cy); false, with
// both -1.0, when it finds nothing.
bool centroid(MyAstromSelectionStruct* r, double x, double y, Float32* cx, Float32* cy) {
  // A non-positive x from the shared centroid means no star was found; unmarked slots use -1 so
  // the finder and drawing skip them.
  mySelectionCentroid(r, x, y, cx, cy);
  if (*cx > 0) return true;
  *cx = *cy = -1.0f;
  return false;
}

bool collinearWithReferences(const MyAstromSelectionStruct* r, double x, double y) {
  // Perpendicular distance of (x, y) from the line through references 0 and 1: the cross product
  // divided by their separation. For references (0,0) and (10,0), a star at (5,1) gives |10×1 −
  // 0×5| / 10 = 1, under 2 pixels, so it is rejected.
  const double dx = double(r->mRefX[1]) - r->mRefX[0], dy = double(r->mRefY[1]) - r->mRefY[0];
  const double length = std::hypot(dx, dy);
  // Two coincident references define no line, so any third star counts as collinear.
  if (length <= 0.0) return true;
  const double px = x - r->mRefX[0], py = y - r->mRefY[0];
  return std::fabs(dx * py - dy * px) / length < kCollinearPixels;
}

// Runs "GetRADEC" for the typed position; noErr with *ra and *dec, else the
// sheet's cancel or the failure that kept it from running.
OSStatus runCoordsSheet(MyAstromSelectionStruct* r, Float32* ra, Float32* dec) {
  // The sheet's record carries the typed position and the outcome; mStatus starts as a cancel so
  // only the OK handler can turn it into success.
  auto* rec = static_cast<MyCoordsEntryStruct*>(myPhotometryAlloc(sizeof(MyCoordsEntryStruct)));
  if (rec == nullptr) return memFullErr;
  std::memset(rec, 0, sizeof *rec);
  rec->mRA = *ra;
  rec->mDec = *dec;
  rec->mStatus = userCanceledErr;
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("GetRADEC"), &rec->mSheet);
    DisposeNibReference(nib);
  }
  // Without the sheet window the record is released and the nib or window error is returned;
  // nothing has been shown.
  if (err != noErr) {
    std::free(rec);
    return err;
  }
  WindowRef sheet = rec->mSheet;
  ControlKeyFilterUPP filter = NewControlKeyFilterUPP(myGetCoordsDataKeyProc);
  // Seeds the fields with the caller's RA and Dec and installs the Return/Enter key filter with
  // the record as its reference.
  myFillSkyPositionFields(sheet, kSheetFields, rec->mRA, rec->mDec, filter, SRefCon(rec));
  mySetEditTextSelectionAndFocus(sheet, kSheetFields.hours, 0);
  EventHandlerUPP upp = NewEventHandlerUPP(myGetCoordsValuesProcHandler);
  // Runs the sheet modally over the selection window until the OK or Cancel handler quits the
  // loop; the filter and handler UPPs are disposed only after it returns.
  err = myRunSkyPositionSheet(sheet, r->mWindow, upp, rec, &rec->mStatus);
  DisposeEventHandlerUPP(upp);
  DisposeControlKeyFilterUPP(filter);
  DisposeWindow(sheet);
  // The caller's RA and Dec change only on success; a cancel leaves them as passed.
  if (err == noErr) {
    *ra = rec->mRA;
    *dec = rec->mDec;
  }
  std::free(rec);
  SetThemeCursor(kThemeArrowCursor);
  return err;
}

// Only called in moving mode; each successful click fills the next slot in order.
void placeMoving(MyAstromSelectionStruct* r, double x, double y) {
  if (r->mMovingCount >= kAstromMovingSlots) {
    // All slots taken: placing ends quietly.
    r->mMode = kModeNone;
    SetThemeCursor(kThemeArrowCursor);
    refreshControls(r);
    return;
  }
  const UInt32 slot = r->mMovingCount;
  // The centroid is written straight into the slot; on failure it holds -1 there, so the slot
  // stays empty and the count does not advance.
  if (!centroid(r, x, y, &r->mMovingX[slot], &r->mMovingY[slot])) {
    SysBeep(1);
    return;
  }
  ++r->mMovingCount;
  refreshMarks(r);
}

void placeReference(MyAstromSelectionStruct* r, double x, double y) {
  if (r->mRefCount >= kAstromRefStars) {
    r->mMode = kModeNone;
    SetThemeCursor(kThemeArrowCursor);
    refreshControls(r);
    return;
  }
  const UInt32 slot = r->mRefCount;
  Float32 cx = -1.0f, cy = -1.0f;
  // Only the third reference (slot 2) is tested against the line through the first two; a missed
  // centroid or a collinear star beeps and leaves the slot unused.
  if (!centroid(r, x, y, &cx, &cy) || (slot == 2 && collinearWithReferences(r, cx, cy))) {
    SysBeep(1);
    return;
  }
  r->mRefX[slot] = cx;
  r->mRefY[slot] = cy;
  Float32 ra = 0.0f, dec = 0.0f;
  // RA and Dec are cleared before the sheet, which starts from 0, 0; the reference counts only
  // once its sky position has been entered.
  r->mRefRA[slot] = r->mRefDec[slot] = 0.0f;
  if (runCoordsSheet(r, &ra, &dec) == noErr) {
    r->mRefRA[slot] = ra;
    r->mRefDec[slot] = dec;
    ++r->mRefCount;
    refreshMarks(r);
    return;
  }
  // Unplaced: no mark stays behind, and the next click fills this slot.
  r->mRefX[slot] = r->mRefY[slot] = -1.0f;
  SetThemeCursor(kThemeArrowCursor);
}

// The moving list is searched first, so a click within reach of both a moving and a reference mark
// deletes the moving one.
void deleteStar(MyAstromSelectionStruct* r, double x, double y) {
  if (r->mMovingCount + r->mRefCount == 0) {
    SetThemeCursor(kThemeArrowCursor);
    return;
  }
  SInt32 s = myFindClickInAstrometricImage(float(x), float(y), r, 0);
  if (s >= 0) {
    if (r->mMovingCount > 0) --r->mMovingCount;
    // Later slots shift down one to close the gap, keeping filled slots contiguous for the next
    // placement at index count; the last slot is then marked empty.
    for (UInt32 k = UInt32(s); k + 1 < kAstromMovingSlots; ++k) {
      r->mMovingX[k] = r->mMovingX[k + 1];
      r->mMovingY[k] = r->mMovingY[k + 1];
    }
    r->mMovingX[kAstromMovingSlots - 1] = r->mMovingY[kAstromMovingSlots - 1] = -1.0f;
  } else if ((s = myFindClickInAstrometricImage(float(x), float(y), r, 1)) >= 0) {
    if (r->mRefCount > 0) --r->mRefCount;
    // Reference positions move with their RA and Dec so each pair stays together; the freed last
    // slot gets -1 pixels and 0 sky coordinates.
    for (UInt32 k = UInt32(s); k + 1 < kAstromRefStars; ++k) {
      r->mRefX[k] = r->mRefX[k + 1];
      r->mRefY[k] = r->mRefY[k + 1];
      r->mRefRA[k] = r->mRefRA[k + 1];
      r->mRefDec[k] = r->mRefDec[k + 1];
    }
    const UInt32 last = kAstromRefStars - 1;
    r->mRefX[last] = r->mRefY[last] = -1.0f;
    r->mRefRA[last] = r->mRefDec[last] = 0.0f;
  } else {
    SetThemeCursor(kThemeArrowCursor);
    return;
  }
  SetThemeCursor(kThemePointingHandCursor);
  refreshMarks(r);
}

// The display copy and enlarged-view buffer are released before the record that points to them.
void freeRecord(MyAstromSelectionStruct* r) {
  std::free(r->mDisplayImage);
  std::free(r->mEnlargedBuffer);
  std::free(r);
}

}  // namespace

// list 0 searches the moving stars, any other value the references; the first filled slot within
// reach on both axes wins, or -1 when none is.
SInt32 myFindClickInAstrometricImage(float x, float y, const MyAstromSelectionStruct* r, SInt32 list) {
  if (r == nullptr) return -1;
  const Float32* xs = list == 0 ? r->mMovingX : r->mRefX;
  const Float32* ys = list == 0 ? r->mMovingY : r->mRefY;
  const UInt32 slots = list == 0 ? kAstromMovingSlots : kAstromRefStars;
  for (UInt32 s = 0; s < slots; ++s)
    if (xs[s] > 0 && ys[s] > 0 && std::fabs(xs[s] - x) <= kFindReach && std::fabs(ys[s] - y) <= kFindReach)
      return SInt32(s);
  return -1;
}

// Draws the display image with a circle and label over every filled slot and returns it as a new
// CGImage the caller must release; the bitmap's pixels are freed here once the image exists.
OSStatus myAstrometricImageTranferImage(MyAstromSelectionStruct* r, CGImageRef* outImage) {
  if (outImage == nullptr) return paramErr;
  *outImage = nullptr;
  if (r == nullptr || r->mDisplayImage == nullptr) return paramErr;
  void* pixels = nullptr;
  CGContextRef c = myBeginSelectionPicture(r, myPhotometryAlloc, &pixels);
  if (c == nullptr) return memFullErr;
  const CGFloat height = r->mHeight;
  auto mark = [c, height](Float32 x, Float32 y, const char* label) {
    CGContextBeginPath(c);
    // Core Graphics puts y = 0 at the bottom, so image rows are flipped with height − y; the label
    // sits 20 pixels right and 6 below the mark's centre.
    CGContextAddArc(c, x, height - y, kMarkRadius, 0, 2 * std::numbers::pi, 0);
    CGContextStrokePath(c);
    CGContextShowTextAtPoint(c, x + 20, height - y - 6, label, strlen(label));
  };
  char label[8];
  // References are drawn in blue as C0, C1, …; moving stars follow in red as M0, M1, … and so lie
  // on top where marks overlap.
  CGContextSetRGBStrokeColor(c, 0, 0, 1.0, 1.0);
  CGContextSetRGBFillColor(c, 0, 0, 1.0, 1.0);
  for (UInt32 s = 0; s < kAstromRefStars; ++s) {
    if (!(r->mRefX[s] > 0)) continue;
    snprintf(label, sizeof label, "C%u", unsigned(s));
    mark(r->mRefX[s], r->mRefY[s], label);
  }
  CGContextSetRGBStrokeColor(c, 1.0, 0.1, 0.1, 1.0);
  CGContextSetRGBFillColor(c, 1.0, 0.1, 0.1, 1.0);
  for (UInt32 s = 0; s < kAstromMovingSlots; ++s) {
    if (!(r->mMovingX[s] > 0)) continue;
    snprintf(label, sizeof label, "M%u", unsigned(s));
    mark(r->mMovingX[s], r->mMovingY[s], label);
  }
  *outImage = CGBitmapContextCreateImage(c);
  CGContextRelease(c);
  std::free(pixels);
  return *outImage ? noErr : memFullErr;
}

OSStatus myAstrometricImageViewEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyAstromSelectionStruct*>(userData);
  double x = 0, y = 0;
  // Clicks outside the image frame are left alone; (x, y) are in image pixels when inside.
  if (r == nullptr || !mySelectionClickInFrame(r, event, &x, &y)) return eventNotHandledErr;
  switch (r->mMode) {
    case kModeMoving:
      placeMoving(r, x, y);
      break;
    case kModeReferences:
      placeReference(r, x, y);
      break;
    case kModeDelete:
      deleteStar(r, x, y);
      break;
    default:
      SetThemeCursor(kThemeArrowCursor);
      break;
  }
  // The view keeps its own handling of the click.
  return eventNotHandledErr;
}

// Handles window events of this record kind only: shared events and commands first, then the two
// place buttons.
OSStatus myAstrometricImageWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyAstromSelectionStruct*>(userData);
  if (r == nullptr || r->mKind != kAstromSelectionTag) return eventNotHandledErr;
  SetThemeCursor(mySelectionCursor(r->mMode));
  OSStatus handled = eventNotHandledErr;
  UInt32 commandID = 0;
  // The shared handler may consume the event, e.g. for the enlarged view, in which case its result
  // is returned directly.
  if (mySelectionWindowCommonEvent(r, event, mySelectionBlitEnlarged3X, &handled, &commandID)) return handled;
  const auto refresh = [](MySelectionWindowHead* h) { refreshControls(static_cast<MyAstromSelectionStruct*>(h)); };
  if (mySelectionCommonCommand(r, commandID, refresh)) return noErr;
  switch (commandID) {
    case kPlaceMoving:
    case kPlaceReferences: {
      const bool moving = commandID == kPlaceMoving;
      const UInt8 own = moving ? kModeMoving : kModeReferences;
      const bool full = moving ? r->mMovingCount >= kAstromMovingSlots : r->mRefCount >= kAstromRefStars;
      // A place button toggles: pressing the active mode's button again, or one whose list is
      // full, returns to no mode; otherwise it switches to that mode, leaving any other.
      r->mMode = (r->mMode == own || full) ? kModeNone : own;
      refreshControls(r);
      SetThemeCursor(r->mMode != kModeNone ? kThemeCrossCursor : kThemeArrowCursor);
      return noErr;
    }
    default:
      return eventNotHandledErr;
  }
}

void myBatchAstromBlitEnlargedViewIntoImageWell3X(MyAstromSelectionStruct* r, UInt32 x, UInt32 y) {
  mySelectionBlitEnlarged3X(r, x, y);
}

OSStatus myBatchAstromEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  return mySelectionEnlargedController(call, event, static_cast<MyAstromSelectionStruct*>(userData),
                                       [](void* record, UInt32 x, UInt32 y) {
                                         myBatchAstromBlitEnlargedViewIntoImageWell3X(
                                             static_cast<MyAstromSelectionStruct*>(record), x, y);
                                       });
}

// The sheet's OK and Cancel: out-of-range fields raise an alert and keep the sheet open; otherwise
// the status is set and the modal loop ends.
OSStatus myGetCoordsValuesProcHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* rec = static_cast<MyCoordsEntryStruct*>(userData);
  HICommand command;
  if (rec == nullptr || GetEventClass(event) != kEventClassCommand ||
      GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command))
    return eventNotHandledErr;
  switch (command.commandID) {
    case kOK: {
      Float32 ra = 0.0f, dec = 0.0f;
      if (myReadSkyPositionFields(rec->mSheet, kSheetFields, &ra, &dec) != noErr) {
        myPostAlertByKeyString("USRER", "OUTOFRANGEERR");
        return noErr;
      }
      rec->mRA = ra;
      rec->mDec = dec;
      rec->mStatus = noErr;
      QuitAppModalLoopForWindow(rec->mSheet);
      return noErr;
    }
    case kCancel:
      rec->mStatus = userCanceledErr;
      QuitAppModalLoopForWindow(rec->mSheet);
      return noErr;
    default:
      return eventNotHandledErr;
  }
}

ControlKeyFilterResult myGetCoordsDataKeyProc(ControlRef control, SInt16*, SInt16* charCode, EventModifiers*) {
  // Only Return (13) and Enter (3) are intercepted; every other key reaches the field untouched.
  if (control == nullptr || charCode == nullptr || (*charCode != 13 && *charCode != 3))
    return kControlKeyFilterPassKey;
  ControlID id{0, 0};
  GetControlID(control, &id);
  // The owning window and the field's ID let the helper check the field just left; the key itself
  // is blocked.
  myTestSkyPositionFieldOnKey(GetControlOwner(control), kSheetFields, id.signature, id.id);
  SetThemeCursor(kThemeArrowCursor);
  return kControlKeyFilterBlockKey;
}

OSStatus myAstrometricBatchImageSelectionGUI(MyBatchAstromDataStruct* d) {
  if (d == nullptr) return paramErr;
  // The moving count is cleared first so every failure or cancel reports no moving stars to the
  // caller.
  d->mMovingCount = 0;
  if (d->mMono16FramePtr == nullptr || d->mWidth == 0 || d->mHeight == 0) return paramErr;

  auto* r = static_cast<MyAstromSelectionStruct*>(myPhotometryAlloc(sizeof(MyAstromSelectionStruct)));
  if (r == nullptr) return memFullErr;
  std::memset(r, 0, sizeof *r);
  r->mKind = kAstromSelectionTag;
  for (UInt32 s = 0; s < kAstromMovingSlots; ++s) r->mMovingX[s] = r->mMovingY[s] = -1.0f;
  // Reference RA and Dec start at -1 too, and unplaced slots keep these values when copied out.
  for (UInt32 s = 0; s < kAstromRefStars; ++s) r->mRefX[s] = r->mRefY[s] = r->mRefRA[s] = r->mRefDec[s] = -1.0f;
  r->mSaveLocations = d->mSaveLocations;
  r->mWidth = d->mWidth;
  r->mHeight = d->mHeight;

  CGImageRef picture = nullptr;
  OSStatus err = myMakeSelectionDisplayCopy(r, d->mMono16FramePtr, myPhotometryAlloc);
  if (err == noErr) err = myAstrometricImageTranferImage(r, &picture);
  // The first picture is drawn before the window opens, so a drawing failure closes and frees
  // everything just as an opening failure does.
  if (err == noErr) err = myOpenSelectionWindow(r, kSpec, picture, viewHandler(r));
  CGImageRelease(picture);
  if (err != noErr) {
    myCloseSelectionWindow(r, viewHandler(r));
    freeRecord(r);
    return err;
  }

  mySelectionInitialControls(r->mWindow, kPlaceMoving, kPlaceReferences, r->mSaveLocations);

  // Presumably blocks until the window is dismissed; only acceptance (mAccepted 1) copies results
  // back, anything else returns a cancel.
  myShowSelectionWindow(r, kSpec, mySelectionBlitEnlarged3X);

  OSStatus result = userCanceledErr;
  if (r->mAccepted == 1) {
    for (UInt32 s = 0; s < kAstromRefStars; ++s) {
      d->mRefX[s] = r->mRefX[s];
      d->mRefY[s] = r->mRefY[s];
      d->mRefRA[s] = r->mRefRA[s];
      d->mRefDec[s] = r->mRefDec[s];
    }
    // All reference slots are copied, then the RA values are adjusted together.
    myAdjustRAArcSeconds(d->mRefRA, kAstromRefStars);
    d->mMovingCount = 0;
    for (UInt32 s = 0; s < kAstromMovingSlots; ++s) {
      // Moving stars are compacted into the caller's arrays, skipping any slot without a position,
      // so mMovingCount gives the number of valid entries.
      if (!(r->mMovingX[s] > 0 && r->mMovingY[s] > 0)) continue;
      d->mMovingX[d->mMovingCount] = r->mMovingX[s];
      d->mMovingY[d->mMovingCount] = r->mMovingY[s];
      ++d->mMovingCount;
    }
    if (r->mSaveLocations == 1) mySaveSelectionPicture(r, CFSTR("Astrometric Picked Stars.tiff"));
    result = noErr;
  }
  // Closing removes the view handler recorded by viewHandler before the record and its buffers are
  // freed.
  myCloseSelectionWindow(r, viewHandler(r));
  freeRecord(r);
  return result;
}
