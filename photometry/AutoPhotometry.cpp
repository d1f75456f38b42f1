// Automatic star photometry "AMSP": the channel chooser, the threshold
// preview and the "AutoPhotom" window; the star search and the measuring pass
// they run are in AutoPhotometryStars.cpp.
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
#include "photometry/AutoPhotometryStars.h"
#include "photometry/PhotometryMemory.h"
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
// The cut-off arrows are looked up under this signature with ID 1, and the cut-off text under the
// same signature with ID 0.
constexpr OSType kCutOff = FOUR_CHAR_CODE("CUTO");
constexpr OSType kShowPicture = FOUR_CHAR_CODE("SHOW");
constexpr OSType kPickConstant = FOUR_CHAR_CODE("SCON");
constexpr OSType kFind = FOUR_CHAR_CODE("FIND");
constexpr OSType kOK = FOUR_CHAR_CODE("ok  ");
constexpr OSType kCancel = FOUR_CHAR_CODE("not!");
constexpr const char* kClassID = "com.skyloom.autophotom.enlargedView";

// Worked example: a click at (100.4, 50.6) gives left = rint(84.4) = 84 and top = rint(34.6) = 35.
// The 32 x 32 box then covers columns 84 to 115 and rows 35 to 66.
constexpr SInt32 kCentroidBox = 32;    // pixels, centred on the click
// With 24 pixels of margin, the 32-pixel box around a picking click starts more than 8 pixels
// inside every edge.
constexpr double kPickingMargin = 24;  // pixels from every edge while picking
constexpr double kOtherMargin = 16;
// Returned by the command when either side of the imported picture is above kAutoPhotomMaxSize.
constexpr OSStatus kPictureTooLarge = -666;
// The same key is given to both PNG save dialogs and to the table's save dialog.
constexpr UInt32 kTablePreferenceKey = 20;

using autophotom::fits;
using autophotom::pixelOf;
using autophotom::Plane;
using autophotom::ringLevel;
using autophotom::searchPlane;

// The chooser's handler is installed for command events only.
const EventTypeSpec kChooserEvents[] = {{kEventClassCommand, kEventCommandProcess}};



// ---------------------------------------------------------------- chooser

struct ChooserRecord {
  WindowRef mWindow;
  // Holds 1 until the OK command copies the pop-up's value into it, so every early return gives
  // luminance.
  UInt32 mChannel;
};

// ---------------------------------------------------------------- window

// Handlers get the record as the shared window code hands it: its head.
MyAutoPhotomDataStruct* recordOf(void* userData) {
  // A null userData, or a head whose mKind isn't kAutoPhotomTag, gives null, and every handler
  // then answers eventNotHandledErr.
  auto* head = static_cast<MySelectionWindowHead*>(userData);
  return head && head->mKind == kAutoPhotomTag ? static_cast<MyAutoPhotomDataStruct*>(head) : nullptr;
}

void setCrossOrArrow(bool cross) { SetThemeCursor(cross ? kThemeCrossCursor : kThemeArrowCursor); }

void redrawDisplay(MyAutoPhotomDataStruct* r) {
  // Rewrites all of mDisplayImage from the mono plane: the threshold preview when mShowPicture is
  // 0, the grey picture otherwise.
  myThresholdARGB32(r->mMono16FramePtr, r->mDisplayImage, r->mWidth, r->mHeight, UInt8(r->mCutOff),
                    r->mShowPicture);
}

void myUpdatePhotomImageHIView(MyAutoPhotomDataStruct* r) { myRedrawSelectionPicture(r, myPhotomImageTranferImage); }

// After a click: OK follows the search and the constant star.
void refreshAfterClick(MyAutoPhotomDataStruct* r) {
  // OK needs both a search since the last cut-off change and a calibrated constant star.
  r->mOkEnabled = r->mObjectsFound && r->mConstantSet;
  myCheckUncheckControl(r->mWindow, kPickConstant, 0, 1, r->mPickConstant);
  myEnableDisableControl(r->mWindow, kOK, 0, r->mOkEnabled);
  myUpdatePhotomImageHIView(r);
}

void pickConstant(MyAutoPhotomDataStruct* r, double x, double y) {
  // The plane's rows are packed, two bytes a sample, so rowBytes is twice the width.
  const Plane p{r->mMono16FramePtr, r->mWidth, r->mHeight, r->mWidth * 2};
  const UInt32 left = UInt32(std::rint(x - kCentroidBox / 2));
  const UInt32 top = UInt32(std::rint(y - kCentroidBox / 2));
  UInt32 background = 0;
  myCalculateImageSubCentroidClipped16Bit(p.px, left, top, kCentroidBox, kCentroidBox, p.rowBytes, &r->mConstX,
                                          &r->mConstY, &background, p.w, p.h);
  // A non-positive centroid means no star was found in the box: the click beeps and picking stays
  // on for another try.
  if (r->mConstX <= 0) {
    SysBeep(1);
    r->mConstantSet = 0;
    SetThemeCursor(kThemeCrossCursor);
    refreshAfterClick(r);
    return;
  }
  // If the width can't be measured against the sky, the constant is cleared and the call returns
  // with picking still on.
  double fwhm = 0;
  UInt32 halfMax = 0, sky = 0;
  if (myCalcFWHMAgainstSky16BitMono(r->mConstX, r->mConstY, p.px, p.w, p.h, p.rowBytes, background, &fwhm, &halfMax,
                                    &sky) != noErr) {
    r->mConstantSet = 0;
    SysBeep(1);
    return;
  }
  r->mConstFWHM = Float32(fwhm);
  // The magnitude is asked only after a star was centred and measured; the dialog keeps it between
  // -25 and +50.
  if (myGetAUserValue(r->mWindow, " ", "Enter Magnitude:", "(-25 to +50)", &r->mConstMagnitude, -25.0f, 50.0f, 2,
                      1) != noErr) {
    r->mConstantSet = 0;  // picking stays on
  } else {
    SetThemeCursor(kThemeCrossCursor);
    // Worked example: multiplier 1.5 and FWHM 4 give radius 6. The outer ring is then 15 pixels,
    // so cx must lie strictly between 16 and width - 15.
    const float radius = r->mFWHMMultiplier * r->mConstFWHM;
    if (!fits(p, r->mConstX, r->mConstY, 2.5 * double(radius))) {
      SysBeep(1);
      r->mConstantSet = 0;
    } else {
      r->mConstantSet = 1;
      const UInt32 px = pixelOf(r->mConstX), py = pixelOf(r->mConstY);
      // ringLevel takes the per-pixel level of the ring between 1.5 and 2.2 radii. It is handed to
      // the intensity routine as its level.
      const UInt32 level = ringLevel(p, px, py, radius);
      UInt32 pixels = 0;
      r->mConstIntensity = Float32(
          myQUADPIXCaclRadiusIntensity16BitMono(radius, p.px, px, py, p.w, p.h, p.rowBytes, level, 0, &pixels));
      // Picking mode ends only after a star is accepted with room for its rings.
      r->mPickConstant = 0;
    }
  }
  refreshAfterClick(r);
}

// Acts only on control clicks that the shared code maps to a picture point. The view's own
// handling always runs afterwards.
OSStatus myPhotomImageViewEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  MyAutoPhotomDataStruct* r = recordOf(userData);
  if (r == nullptr || GetEventClass(event) != kEventClassControl || GetEventKind(event) != kEventControlClick)
    return eventNotHandledErr;
  double x = 0, y = 0;
  if (!mySelectionClickPoint(r, event, &x, &y)) return eventNotHandledErr;
  const double m = r->mPickConstant ? kPickingMargin : kOtherMargin;
  // Worked example: in a 640-pixel-wide picture while picking, x must lie strictly between 24 and
  // 616. Clicks outside that band only beep.
  if (!(m < x && x < double(r->mWidth) - m && m < y && y < double(r->mHeight) - m)) {
    SysBeep(1);
    return eventNotHandledErr;
  }
  if (r->mPickConstant == 0) {
    // Outside picking mode, a click only restores the arrow cursor and refreshes the controls and
    // the picture.
    SetThemeCursor(kThemeArrowCursor);
    refreshAfterClick(r);
  } else {
    pickConstant(r, x, y);
  }
  // The view keeps its own handling of the click.
  return eventNotHandledErr;
}

// Declared ahead of its definition so that blitHead can call it.
void myBatchPhotomBlitEnlargedViewIntoImageWell3X(MyAutoPhotomDataStruct* r, UInt32 x, UInt32 y);

// Adapts the head-taking callback shape that the shared window code uses to this record.
void blitHead(MySelectionWindowHead* head, UInt32 x, UInt32 y) {
  myBatchPhotomBlitEnlargedViewIntoImageWell3X(static_cast<MyAutoPhotomDataStruct*>(head), x, y);
}

void myBatchPhotomBlitEnlargedViewIntoImageWell3X(MyAutoPhotomDataStruct* r, UInt32 x, UInt32 y) {
  if (r == nullptr || r->mWindow == nullptr) return;
  // The centre of the 3x view is kept in the record.
  r->mViewCenterX = x;
  r->mViewCenterY = y;
  // What the window shows, without marks: the preview or the grey picture.
  const EnlargedViewSource source{r->mDisplayImage, 32, r->mWidth, r->mHeight, r->mWidth * 4};
  myEnlargedViewBlit3X(r->mWindow, &source, r->mShowEnlarged, x, y, &r->mEnlargedBuffer);
}

// The lambda captures nothing and hands the record back through blitHead.
OSStatus myBatchPhotomEnlargedViewCustomeControlller(EventHandlerCallRef call, EventRef event, void* userData) {
  return mySelectionEnlargedController(call, event, static_cast<MySelectionWindowHead*>(userData),
                                       [](void* record, UInt32 x, UInt32 y) {
                                         blitHead(static_cast<MySelectionWindowHead*>(record), x, y);
                                       });
}

OSStatus myPhotomImageWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  MyAutoPhotomDataStruct* r = recordOf(userData);
  if (r == nullptr) return eventNotHandledErr;
  // On every event the window gets, the cursor is set first to match the picking mode.
  setCrossOrArrow(r->mPickConstant == 1);
  OSStatus handled = eventNotHandledErr;
  UInt32 commandID = 0;
  // The shared code consumes mouse moves, the close box and its own commands; anything else comes
  // back in commandID.
  if (mySelectionWindowCommonEvent(r, event, blitHead, &handled, &commandID)) return handled;
  switch (commandID) {
    case kShowPicture:
      r->mShowPicture = r->mShowPicture ? 0 : 1;
      // The display image is redrawn before the picture is rebuilt, because the marked picture is
      // drawn from mDisplayImage.
      redrawDisplay(r);
      myUpdatePhotomImageHIView(r);
      return noErr;
    case kFind:
      // The search resets the object list, sets mObjectsFound, and updates OK and the picture
      // itself.
      myAutoPhotomFindStars(r);
      return noErr;
    case kPickConstant:
      r->mPickConstant = r->mPickConstant ? 0 : 1;
      setCrossOrArrow(r->mPickConstant == 1);
      // Toggling picking recomputes mOkEnabled but leaves the OK control's state as it was.
      r->mOkEnabled = r->mObjectsFound && r->mConstantSet;
      myCheckUncheckControl(r->mWindow, kPickConstant, 0, 1, r->mPickConstant);
      return noErr;
    default:
      return eventNotHandledErr;
  }
}

// The aperture arrows' action.
void adjustMultiplier(ControlRef control, ControlPartCode part) {
  // The control's reference is the record passed to mySelectionSetUpMultiplierArrows. Each step
  // rebuilds the picture with the new aperture radius.
  myStepSelectionApertures(control, part, recordOf(reinterpret_cast<void*>(GetControlReference(control))), kMultiplier,
                           myPhotomImageTranferImage);
}

// ---------------------------------------------------------------- pictures

void savePictures(MyAutoPhotomDataStruct* r) {
  // The grey picture is forced before saving, so the PNGs show the image rather than the threshold
  // preview.
  r->mShowPicture = 1;
  redrawDisplay(r);
  const struct {
    const char* name;
    UInt8 labelNumbers;
  } pictures[] = {{"AutoPhotometryStarNumber.png", 1}, {"AutoPhotometryStarMags.png", 0}};
  // Each picture gets its own save dialog; cancelling one skips only that picture. mLabelNumbers
  // keeps the value of the last picture saved.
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
  // Each arrow action is detached from its control before its UPP is disposed. Nulling the UPP
  // makes a second call skip it.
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
  // The shared close then takes down the view handler and the window.
  myCloseSelectionWindow(r, {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler});
}

// The record was zeroed right after allocation, so this also works on a partly built record:
// std::free ignores null pointers.
void freeRecord(MyAutoPhotomDataStruct* r) {
  std::free(r->mMono16FramePtr);
  std::free(r->mDisplayImage);
  std::free(r->mEnlargedBuffer);
  std::free(r);
}

// Builds and runs the window; 0 after it closed, else the failing status.
const OSType kBelowImage[] = {kEnlarged, kShowPicture, kPickConstant, kFind, kMultiplier, kCutOff, kOK, kCancel};
// The shared window is built from the nib window "AutoPhotom" with the enlarged-view class, the
// three handlers, and the kBelowImage signatures with their count.
const MySelectionWindowSpec kSpec = {"AutoPhotom",
                                     kClassID,
                                     myBatchPhotomEnlargedViewCustomeControlller,
                                     myPhotomImageWindowEventHandler,
                                     myPhotomImageViewEventHandler,
                                     kBelowImage,
                                     std::size(kBelowImage)};

OSStatus runWindow(MyAutoPhotomDataStruct* r, const FSRef& file) {
  CGImageRef picture = nullptr;
  // The marked picture is made first, because the window opens on it; it is released whether or
  // not the opening succeeded.
  OSStatus err = myPhotomImageTranferImage(r, &picture);
  if (err == noErr) err = myOpenSelectionWindow(r, kSpec, picture, {&r->mViewHandlerUPP, &r->mViewTarget, &r->mViewHandler});
  CGImageRelease(picture);
  if (err != noErr) {
    // A failed opening still goes through closeWindow, which takes down whatever part was made.
    closeWindow(r);
    return err;
  }
  // The title is set only when the file's name can be had; otherwise the nib's title stays.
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
  mySelectionSetUpMultiplierArrows(w, kMultiplier, r->mFWHMMultiplier, r, adjustMultiplier, &r->mArrowsUPP);
  ControlRef arrows = nullptr;
  const ControlID cutOffID{kCutOff, 1};
  // The cut-off arrows start at mCutOff and carry the record, so myAdjustCutOffValue can find it
  // through recordOf.
  if (GetControlByID(w, &cutOffID, &arrows) == noErr && arrows) {
    SetControl32BitValue(arrows, SInt32(r->mCutOff));
    SetControlReference(arrows, SRefCon(r));
    r->mCutOffArrowsUPP = NewControlActionUPP(myAdjustCutOffValue);
    SetControlAction(arrows, r->mCutOffArrowsUPP);
  }
  snprintf(text, sizeof text, "%d", int(r->mCutOff));
  myChangeControlTxt(w, kCutOff, 0, text);
  // This initial state matches the zeroed record: threshold preview, not picking, OK disabled.
  myCheckUncheckControl(w, kShowPicture, 0, 1, 0);
  myCheckUncheckControl(w, kPickConstant, 0, 1, 0);
  myEnableDisableControl(w, kOK, 0, 0);

  // Returns when the window's modal loop ends; mAccepted then tells OK from Cancel.
  myShowSelectionWindow(r, kSpec, blitHead);

  if (r->mAccepted == 1) {
    // Only after OK: a cancelled table dialog gives a null FILE and skips both the measuring and
    // the pictures.
    if (FILE* table = myCreateLogFileWriteOnly("Save photometric data as:", "AutoPhotometryData_",
                                               kTablePreferenceKey)) {
      const OSStatus pass = myFindAllStarObjects(r, table);
      fclose(table);
      // The pictures are offered only when the measuring pass could calibrate on the constant
      // star.
      if (pass == noErr) savePictures(r);
    }
  }
  closeWindow(r);
  // Returns 0 after Cancel too; the caller tells the outcomes apart through mAccepted.
  return noErr;
}

}  // namespace



// ---------------------------------------------------------------- chooser

OSStatus myGetColorChannelFromUserProcHandler(EventHandlerCallRef, EventRef event, void* userData) {
  if (GetEventClass(event) != kEventClassCommand || GetEventKind(event) != kEventCommandProcess)
    return eventNotHandledErr;
  HICommand command;
  if (OSStatus err =
          GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command))
    return err;
  auto* chooser = static_cast<ChooserRecord*>(userData);
  // With no chooser record the command is swallowed and the loop keeps running.
  if (chooser == nullptr) return noErr;
  if (command.commandID != kOK) return eventNotHandledErr;
  // The pop-up's value is the channel number, 1 to 4.
  chooser->mChannel = UInt32(myGetControlValue(chooser->mWindow, kChannelPopUp, 0));
  // This ends the RunAppModalLoopForWindow below, the only way the chooser's loop ends in this
  // code.
  QuitAppModalLoopForWindow(chooser->mWindow);
  return noErr;
}

// Every failure before the loop runs returns 1, luminance, without showing anything.
UInt32 myGetColorChannelFromUser() {
  auto* chooser = static_cast<ChooserRecord*>(myPhotometryAlloc(sizeof(ChooserRecord)));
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
      // The first item is unchecked before the current channel is checked; both are 1 here.
      CheckMenuItem(menu, 1, false);
      CheckMenuItem(menu, MenuItemIndex(chooser->mChannel), true);
    }
    SetControl32BitValue(popUp, SInt32(chooser->mChannel));
  }
  ShowWindow(w);
  RunAppModalLoopForWindow(w);
  // The channel is read before the record is freed.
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
  // An empty plane, or a missing buffer, leaves the destination untouched.
  if (source == nullptr || destination == nullptr || count == 0) return;
  // The four bytes A, R, G, B as one word in memory order.
  constexpr bool little = std::endian::native == std::endian::little;
  auto grey = [](UInt32 g) -> UInt32 {
    // Worked example: on a little-endian machine grey(0) is 0x000000FF, stored as the bytes FF 00
    // 00 00, which is A = 0xFF with R, G and B at 0.
    return little ? 0xFFu | g << 8 | g << 16 | g << 24 : 0xFF000000u | g << 16 | g << 8 | g;
  };
  const UInt32 white = 0xFFFFFFFFu, black = grey(0);
  auto put = [&](size_t i, UInt32 word) { std::memcpy(destination + 4 * i, &word, 4); };
  // The remainder first, then four pixels a step.
  const size_t head = count % 4;
  if (mode == 0) {
    const UInt32 cut = cutOff;
    // The test is strict: sample 0x8A00 shifts to 138, which is white for cut-off 137 and black
    // for 138.
    auto pixel = [&](size_t i) { put(i, (UInt32(source[i]) >> 8) > cut ? white : black); };
    for (size_t i = 0; i < head; ++i) pixel(i);
    for (size_t i = head; i < count; i += 4) {
      pixel(i);
      pixel(i + 1);
      pixel(i + 2);
      pixel(i + 3);
    }
  } else {
    // Worked example: sample 0x4000 becomes grey 64 in R, G and B.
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

void myAutoPhotomFindStars(MyAutoPhotomDataStruct* r) {
  if (r == nullptr) return;
  // The flags are set and the list is emptied even when the plane is missing or too large; those
  // cases end with zero objects.
  r->mObjectsFound = 1;
  r->mOkEnabled = r->mConstantSet;
  r->mObjectCount = 0;
  if (r->mMono16FramePtr && r->mWidth > 0 && r->mHeight > 0 && r->mWidth <= kAutoPhotomMaxSize &&
      r->mHeight <= kAutoPhotomMaxSize)
    searchPlane(r);
  // Without a window, only the record changes.
  if (r->mWindow == nullptr) return;
  myEnableDisableControl(r->mWindow, kOK, 0, r->mOkEnabled);
  myUpdatePhotomImageHIView(r);
}

// ---------------------------------------------------------------- picture

OSStatus myPhotomImageTranferImage(MyAutoPhotomDataStruct* r, CGImageRef* outImage) {
  if (outImage == nullptr) return paramErr;
  *outImage = nullptr;
  if (r == nullptr || r->mDisplayImage == nullptr) return paramErr;
  void* pixels = nullptr;
  CGContextRef c = myBeginSelectionPicture(r, myPhotometryAlloc, &pixels);
  if (c == nullptr) return memFullErr;
  // Quartz's origin is at the bottom left, so picture rows are flipped: y goes to height - y.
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
  // Before a search, or when it found nothing, only the constant star is drawn, and only once it
  // is set.
  if (r->mObjectsFound == 0 || r->mObjectCount == 0) {
    if (r->mConstantSet) {
      colour(true);
      circle(r->mConstX, height - r->mConstY, double(r->mFWHMMultiplier * r->mConstFWHM));
    }
  } else {
    const UInt32 count = r->mObjectCount < kAutoPhotomMaxObjects ? r->mObjectCount : kAutoPhotomMaxObjects;
    for (UInt32 i = 0; i < count; ++i) {
      const MyAutoPhotomObject& o = r->mObjects[i];
      // Skips entries at kAutoPhotomFailedX and any non-positive x; the negated test also skips
      // NaN.
      if (!(o.x > 0)) continue;
      // An object within one pixel of the constant star in both axes is drawn red; every other
      // object is green.
      colour(r->mConstantSet && std::fabs(o.x - r->mConstX) <= 1 && std::fabs(o.y - r->mConstY) <= 1);
      const double radius = double(o.fwhm * r->mFWHMMultiplier);
      circle(o.x, height - o.y, radius);
      char label[32];
      SkyloomCLocaleScope cLocale;
      if (r->mLabelNumbers == 1)
        snprintf(label, sizeof label, "%d", int(i + 1));
      else
        snprintf(label, sizeof label, "%5.2f", double(o.magnitude));
      // Worked example: with radius 6, the label starts 7.2 pixels right of the centre and 4
      // pixels below it.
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
  // When the arrows make no step, nothing changes.
  if (!myStepLittleArrows(control, part)) return;
  const SInt32 value = GetControl32BitValue(control);
  r->mCutOff = UInt32(value);
  char text[16];
  snprintf(text, sizeof text, "%d", int(value));
  myChangeControlTxt(r->mWindow, kCutOff, 0, text);
  // A new cut-off invalidates the search: the old objects stay in the list, but with mObjectsFound
  // at 0 only the constant star is drawn.
  r->mObjectsFound = 0;
  r->mOkEnabled = 0;
  myEnableDisableControl(r->mWindow, kOK, 0, 0);
  redrawDisplay(r);
  myUpdatePhotomImageHIView(r);
}

// ---------------------------------------------------------------- command

OSStatus myAutoPhotomImageSelectionGUI() {
  // The picture types offered by the open dialog; their count is passed with them.
  static const OSType kTypes[] = {FOUR_CHAR_CODE("PICT"), FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("GIFf"),
                                  FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("8BPS"), FOUR_CHAR_CODE("qtif"),
                                  FOUR_CHAR_CODE("TPIC"), FOUR_CHAR_CODE("BMPf"), FOUR_CHAR_CODE("TIFF")};
  FSRef file;
  OSStatus err = myGetFSRefForReading(nullptr, CFSTR("Select Image To Auto Analyze:"), &file, FOUR_CHAR_CODE("****"),
                                      SInt32(std::size(kTypes)), kTypes, 0, 0);
  if (err != noErr) return err;

  auto* r = static_cast<MyAutoPhotomDataStruct*>(myPhotometryAlloc(sizeof(MyAutoPhotomDataStruct)));
  if (r == nullptr) return memFullErr;
  // Zeroing makes every pointer, UPP and flag start at null or 0, which freeRecord and the
  // window's initial state rely on.
  std::memset(r, 0, sizeof *r);
  UInt32 width = 0, height = 0, rowBytes = 0;
  Ptr picture = nullptr;
  err = ImportFileIntoRGB48Ptr(file, &width, &height, &rowBytes, &picture);
  // The size check comes before the plane is allocated.
  if (err == noErr && (width > kAutoPhotomMaxSize || height > kAutoPhotomMaxSize)) err = kPictureTooLarge;
  const size_t pixels = size_t(width) * height;
  if (err == noErr) {
    // Two bytes a sample, plus 64 spare bytes.
    r->mMono16FramePtr = static_cast<UInt16*>(myPhotometryAlloc(pixels * 2 + 64));
    if (r->mMono16FramePtr == nullptr) err = memFullErr;
  }
  if (err != noErr) {
    std::free(picture);
    freeRecord(r);
    return err;
  }
  r->mWidth = width;
  r->mHeight = height;

  // The channel is asked only once the picture has been imported and its plane allocated.
  const UInt32 channel = myGetColorChannelFromUser();
  for (UInt32 y = 0; y < height; ++y) {
    // Each imported pixel is three 16-bit samples, R, G, B, and rows lie rowBytes apart.
    const auto* rgb = reinterpret_cast<const UInt16*>(reinterpret_cast<const UInt8*>(picture) + size_t(y) * rowBytes);
    UInt16* out = r->mMono16FramePtr + size_t(y) * width;
    for (UInt32 x = 0; x < width; ++x) {
      const UInt32 R = rgb[3 * x], G = rgb[3 * x + 1], B = rgb[3 * x + 2];
      switch (channel) {
        case 2: out[x] = UInt16(R); break;
        case 3: out[x] = UInt16(G); break;
        case 4: out[x] = UInt16(B); break;
        // The weights sum to 1024, so equal samples keep their value: R = G = B = 1000 gives (1024
        // x 1000) >> 10 = 1000.
        default: out[x] = UInt16((306 * R + 601 * G + 117 * B) >> 10); break;
      }
    }
  }
  std::free(picture);

  // The display image takes four bytes a pixel, plus 64 spare.
  r->mDisplayImage = static_cast<UInt8*>(myPhotometryAlloc(pixels * 4 + 64));
  if (r->mDisplayImage == nullptr) {
    freeRecord(r);
    return memFullErr;
  }
  // The tag is set only now, before the window opens; recordOf accepts the record from here on.
  r->mKind = kAutoPhotomTag;
  r->mLabelNumbers = 1;
  r->mFWHMMultiplier = 1.5f;
  r->mConstMagnitude = 0.0f;
  // Worked example: a mean of 20000 gives m = 78, and 1.4 x 78 = 109.2, so the cut-off starts at
  // 109.
  r->mCutOff = myAutoPhotomInitialCutOff(r->mMono16FramePtr, width, height, nullptr);
  redrawDisplay(r);

  err = runWindow(r, file);
  // A window failure wins; otherwise OK gives 0 and anything else userCanceledErr.
  const OSStatus result = err != noErr ? err : r->mAccepted == 1 ? noErr : userCanceledErr;
  freeRecord(r);
  return result;
}
