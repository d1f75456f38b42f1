// The camera options sheet "PrefOptions".
#include "app/PreferencesDialog.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/CameraPrefs.h"
#include "app/ControlWindowCommands.h"
#include "app/ExposureControls.h"
#include "app/PreviewDrawing.h"
#include "app/RecordAtomics.h"
#include "camera_driver/ORXDCAM.h"
#include "platform/coreservices/CNumericLocale.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/FileDialogs.h"
#include "utilities/WindowPlacement.h"

using record_atomics::st;

// Commit reaches the 50 Hz routines only through this table, so swapping an entry changes what an
// OK with a changed 50 Hz option calls; myResetPrefsRoutines writes the same three live routines
// back.
MyPrefsRoutines gMyPrefsRoutines = {mySetAbsoluteShutter, myAdjustFor50HzFrameRate, myChangeIIDCFrameRateMenuItems};

void myResetPrefsRoutines() {
  gMyPrefsRoutines = {mySetAbsoluteShutter, myAdjustFor50HzFrameRate, myChangeIIDCFrameRateMenuItems};
}

namespace {

// The parameter is a reference to an array of exactly five chars, so only a four-letter literal
// plus its terminator compiles; being constexpr, the result can serve as a case label in
// myPrefsInputEventHandler.
constexpr OSType C(const char (&s)[5]) { return FOUR_CHAR_CODE(s); }

// The choose-folder dialog's preference key.
constexpr UInt32 kFolderChooserKey = 0x11;

// 'FFMT' items 1-7.
constexpr OSType kFileTypes[7] = {C("TIFF"), C("PNGf"), C("BMPf"), C("8BPS"), C("PICT"), C("FITS"), C("JPEG")};

// The item is the type's position in kFileTypes plus one, e.g. 'FITS' at index 5 gives item 6; a
// type not in the table shows as item 1, so an OK then stores 'TIFF' in its place.
UInt32 FileTypeItem(OSType type) {
  for (UInt32 i = 0; i < 7; i++)
    if (kFileTypes[i] == type) return i + 1;
  return 1;
}

// The inverse of FileTypeItem; an item outside 1-7 also falls back to 'TIFF', so the record always
// receives one of the seven types.
OSType FileTypeOfItem(UInt32 item) { return item >= 1 && item <= 7 ? kFileTypes[item - 1] : C("TIFF"); }

// The front window's refcon counts as a camera record only when non-null and tagged with
// kMyCameraWindowDataKind; anything else gives null and myDoPreferences opens no sheet.
MyCameraWindowDataStruct* FrontCameraRecord() {
  WindowRef front = FrontNonFloatingWindow();
  if (front == nullptr) return nullptr;
  auto* r = reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(front));
  if (r == nullptr || r->mKind != kMyCameraWindowDataKind) return nullptr;
  return r;
}

// Fraction dropped, held to the type's range (NaN gives 0).
UInt32 ToU32(double v) {
  // The negated test catches 0, negatives and NaN at once; e.g. 3.9 becomes 3 and 5e9 becomes
  // 0xFFFFFFFF.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return UInt32(v);
}

void SetText(WindowRef w, OSType signature, const char* format, double value) {
  // The formatted value is cut to 63 characters by snprintf; the locale scope lives until return,
  // so both the formatting and the control update run inside it.
  char text[64];
  SkyloomCLocaleScope c;
  std::snprintf(text, sizeof text, format, value);
  myChangeControlTxt(w, signature, 0, text);
}

void SetNumber(WindowRef w, OSType signature, UInt32 value) {
  // Sixteen bytes hold the ten digits of the largest UInt32 and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%u", unsigned(value));
  myChangeControlTxt(w, signature, 0, text);
}

// Unmarks item 1, then marks and selects the item.
void SetPopUp(WindowRef w, OSType signature, UInt32 item) {
  myChangePopMenuControl(w, signature, 1, 0, -1);
  myChangePopMenuControl(w, signature, SInt32(item), 0, 1);
}

// Any non-zero value, such as a stored 2, becomes 0, and 0 becomes 1.
void Toggle(UInt8& b) { b = b == 0 ? 1 : 0; }

// The text fields, validated on OK in this order. A missing max is no upper
// bound (the movie-frame count: any number not below 0).
struct TextField {
  OSType signature;
  double min, max;
  const char* message;
  UInt32 MyPrefOptionsDataStruct::*integer;  // null: the sharpness double
};

// The first invalid entry in this order is the one reported; a count with no real bound still
// clamps to 0xFFFFFFFF through ToU32.
const TextField kTextFields[] = {
    {C("MOFM"), 0, DBL_MAX, " Number of Movie Frames value is invalid.", &MyPrefOptionsDataStruct::mMovieFrames},
    {C("SKVA"), 0.01, 99.99, "Skip frame Sharpness must be in the range of 0.01 to 99.99%.", nullptr},
    {C("SHFM"), 1, 256, " Number of Sharp Frames must be in the range of 1 to 256.",
     &MyPrefOptionsDataStruct::mSharpFrames},
    {C("DKFM"), 1, 256, " Number of Dark Frames must be in the range of 1 to 256.",
     &MyPrefOptionsDataStruct::mDarkFrames},
    {C("BRFM"), 1, 256, " Number of Bright Frames must be in the range of 1 to 256.",
     &MyPrefOptionsDataStruct::mBrightFrames},
    {C("GFAV"), 1, 10000, " Number of Average Frames must be in the range of 1 to 10000.",
     &MyPrefOptionsDataStruct::mAverageFrames},
    {C("GFSM"), 1, 10000, " Number of Sum Frames must be in the range of 1 to 10000.",
     &MyPrefOptionsDataStruct::mSumFrames},
    {C("SHET"), 0, 255, " Pixel Saturation value must be between 0 and 255",
     &MyPrefOptionsDataStruct::mSaturationCutoff},
    {C("BAWI"), 32, 8000, " Brightness width value must be between 32 and 8000",
     &MyPrefOptionsDataStruct::mBrightnessWidth},
    {C("BAHE"), 32, 8000, " Brightness height value must be between 32 and 8000",
     &MyPrefOptionsDataStruct::mBrightnessHeight},
};

// Validates and stores the text fields; the first failure alerts and stops.
// 0 when all passed, -1 for an invalid value, or the lookup's error.
OSStatus ValidateTextFields(MyPrefOptionsDataStruct* s) {
  for (const TextField& f : kTextFields) {
    const ControlID id = {f.signature, 0};
    ControlRef control = nullptr;
    const OSStatus err = GetControlByID(s->mWindow, &id, &control);
    // A lookup can report noErr yet leave the control null; errUnknownControl is returned then so
    // the status is never 0 on a failure.
    if (err != noErr || control == nullptr) {
      myPostAlert("", "GetControlByID failed.");
      return err != noErr ? err : errUnknownControl;
    }
    double value = 0.0;
    // Any result other than 1 counts as a failure; the range is checked against the min and max of
    // this entry.
    if (myIsStringOkay(control, 1, f.min, f.max, &value) != 1) {
      myPostAlert("", f.message);
      return -1;
    }
    // Each value is stored as soon as it passes, so after a later failure the working record
    // already holds the earlier new values; only Commit touches the camera record, so a Cancel
    // still discards them.
    if (f.integer)
      s->*f.integer = ToU32(value);
    else
      s->mSkipSharpness = value;
  }
  return noErr;
}

// The folder of a chooser answer as the record keeps it: its volume and its
// own directory id. An FSSpec without a name already names the folder itself.
bool FolderOfSpec(const FSSpec& place, SInt16* volume, SInt32* dirID) {
  if (place.name[0] == 0) {
    *volume = place.vRefNum;
    *dirID = place.parID;
    return true;
  }
  // A named item is resolved to its catalog node, whose id becomes the directory id; any failure
  // or a node id of 0 gives false, and Commit then leaves the record's folder as it was.
  FSRef ref;
  FSCatalogInfo info;
  if (FSpMakeFSRef(&place, &ref) != noErr ||
      FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr) != noErr ||
      info.nodeID == 0)
    return false;
  *volume = info.volume;
  *dirID = SInt32(info.nodeID);
  return true;
}

void CopyIn(const MyCameraWindowDataStruct* r, MyPrefOptionsDataStruct* s) {
  // The folder is copied as volume plus directory with an empty name, so an unchanged folder takes
  // FolderOfSpec's first branch on OK; mBayerFormat starts at 0 and only SetUpControls fills it
  // when the pop-up can be used.
  s->mStatus = noErr;
  s->mFolderPicked = r->mDefaultFolderValid;
  s->mDefaultFolder.vRefNum = r->mDefaultFolderVRefNum;
  s->mDefaultFolder.parID = r->mDefaultFolderDirID;
  s->mDefaultFolder.name[0] = 0;
  s->mHIBY = r->mHighQualityBayer;
  s->mUTCO = r->mShowTimeCode;
  s->mFileNaming = r->mFileNaming;
  s->mFileFormat = FileTypeItem(r->mSaveFileType);
  s->mMovieFrames = r->mRecordFrameLimit;
  s->mSkipSharpness = r->mSkipSharpnessPercent;
  s->mSharpFrames = r->mSharpFrameCount;
  s->mDarkFrames = r->mDarkFrameCount;
  s->mBrightFrames = r->mFlatFrameCount;
  s->mLONO = r->mAddNoteOn;
  s->mHotPixels = r->mHotPixelFlag;
  s->mLiveHotPixels = r->mLiveHotPixelFlag;
  s->mHotPixelCrop = r->mHotPixelThreshold;
  s->mHelpTags = r->mHelpOption;
  s->mOPFD = r->mOpenFrameAfterSave;
  s->mOPMO = r->mOpenMovieAfterSave;
  s->mAverageFrames = r->mAverageFrameCount;
  s->mSumFrames = r->mSumFrameCount;
  s->mSaturationCutoff = r->mSaturationCutoff;
  s->mBrightnessWidth = r->mBrightnessAreaWidth;
  s->mBrightnessHeight = r->mBrightnessAreaHeight;
  s->mPGRL = r->mPGRLongExposure;
  s->mBayerFormat = 0;
  s->m50Hz = r->m50HzScale;
  s->mEndianSwap = r->mPixel16EndianSwap;
  s->mSixteenBitShift = r->mPixel16Shift;
  s->mColourize = r->mColourizeOn;
  s->mColourizeColour = r->mColourizeColour;
}

bool BayerChoosable(const MyCameraWindowDataStruct* r) {
  // All three must hold exactly: a stored pattern, the selectable flag equal to 1 and a colour
  // sensor flag equal to 1; a flag of 2 counts as not choosable.
  return r->mUserBayerCode != 0 && r->mBayerSelectable == 1 && r->mColourSensor == 1;
}

void SetUpControls(const MyCameraWindowDataStruct* r, MyPrefOptionsDataStruct* s) {
  WindowRef w = s->mWindow;
  const struct {
    OSType signature;
    UInt8 value;
  } boxes[] = {{C("CLMP"), s->mColourize}, {C("ESWP"), s->mEndianSwap},  {C("LONO"), s->mLONO},
               {C("HTPL"), s->mHotPixels}, {C("HTPR"), s->mLiveHotPixels}, {C("UTCO"), s->mUTCO},
               {C("HELP"), s->mHelpTags},  {C("OPFD"), s->mOPFD},        {C("OPMO"), s->mOPMO}};
  // The nine plain boxes pass 1 where the three below pass a camera capability, and show their
  // working value as 0 or 1 whatever non-zero value was stored.
  for (const auto& b : boxes) myCheckUncheckControl(w, b.signature, 0, 1, b.value != 0 ? 1 : 0);
  myCheckUncheckControl(w, C("50HZ"), 0, r->m50HzCapable == 1 ? 1 : 0, s->m50Hz != 0 ? 1 : 0);
  // The box appears checked only on a Point Grey camera, and HIBY only on a colour sensor, while
  // the working flags keep the stored values.
  myCheckUncheckControl(w, C("PGRL"), 0, r->mTriggerMode1Available == 1 ? 1 : 0,
                        s->mPGRL != 0 && r->mIsPointGrey != 0 ? 1 : 0);
  myCheckUncheckControl(w, C("HIBY"), 0, r->mColourSensor == 1 ? 1 : 0,
                        s->mHIBY != 0 && r->mColourSensor != 0 ? 1 : 0);

  if (BayerChoosable(r)) {
    s->mBayerFormat = r->mUserBayerCode;
    SetPopUp(w, C("BAYR"), s->mBayerFormat);
  } else {
    myEnableDisableControl(w, C("BAYR"), 0, 0);
  }
  // The pop-up's items start at 1 for a shift of 0, e.g. a shift of 4 selects item 5; the 'SBIT'
  // command subtracts the 1 again.
  SetPopUp(w, C("SBIT"), s->mSixteenBitShift + 1);
  SetPopUp(w, C("RHCP"), s->mHotPixelCrop);
  SetPopUp(w, C("FFMT"), s->mFileFormat);
  SetPopUp(w, C("FINM"), s->mFileNaming);

  // Unsigned counts as unsigned text: a stored count above 2^31 must read
  // back as itself when OK is pressed.
  SetNumber(w, C("MOFM"), s->mMovieFrames);
  // Shown with two decimals; since OK re-reads every text field, the stored percentage becomes
  // this two-decimal value even when the user never edits it.
  SetText(w, C("SKVA"), "%3.2f", double(float(s->mSkipSharpness)));
  SetNumber(w, C("SHFM"), s->mSharpFrames);
  SetNumber(w, C("DKFM"), s->mDarkFrames);
  SetNumber(w, C("BRFM"), s->mBrightFrames);
  SetNumber(w, C("GFAV"), s->mAverageFrames);
  SetNumber(w, C("GFSM"), s->mSumFrames);
  SetNumber(w, C("SHET"), s->mSaturationCutoff);
  SetNumber(w, C("BAWI"), s->mBrightnessWidth);
  SetNumber(w, C("BAHE"), s->mBrightnessHeight);
}

// The record's side of OK.
void Commit(MyCameraWindowDataStruct* r, const MyPrefOptionsDataStruct* s, bool bayerChoosable) {
  // The record's folder changes only when a folder is marked picked and resolves; otherwise its
  // volume, directory and valid flag stay as they were.
  if (s->mFolderPicked == 1) {
    SInt16 volume = 0;
    SInt32 dirID = 0;
    if (FolderOfSpec(s->mDefaultFolder, &volume, &dirID)) {
      r->mDefaultFolderVRefNum = volume;
      r->mDefaultFolderDirID = dirID;
      r->mDefaultFolderValid = 1;
    }
  }

  // What the delivery thread reads to treat and show a frame (hot pixels,
  // colourize, the mosaic and its display code) changes with the frame
  // callback taken away while the camera runs.
  const bool held = myHoldFrameCallback(r);
  r->mFileNaming = s->mFileNaming;
  r->mSaveFileType = FileTypeOfItem(s->mFileFormat);
  r->mRecordFrameLimit = s->mMovieFrames;
  r->mSkipSharpnessPercent = s->mSkipSharpness;
  r->mSharpFrameCount = s->mSharpFrames;
  r->mDarkFrameCount = s->mDarkFrames;
  r->mFlatFrameCount = s->mBrightFrames;
  st(r->mSaturationCutoff, s->mSaturationCutoff);
  r->mBrightnessAreaWidth = s->mBrightnessWidth;
  r->mBrightnessAreaHeight = s->mBrightnessHeight;
  r->mHighQualityBayer = s->mHIBY;
  r->mShowTimeCode = s->mUTCO;
  r->mAddNoteOn = s->mLONO;
  r->mOpenFrameAfterSave = s->mOPFD;
  r->mOpenMovieAfterSave = s->mOPMO;
  r->mAverageFrameCount = s->mAverageFrames;
  r->mSumFrameCount = s->mSumFrames;
  st(r->mHotPixelFlag, s->mHotPixels);
  st(r->mLiveHotPixelFlag, s->mLiveHotPixels);
  st(r->mHotPixelThreshold, s->mHotPixelCrop);
  r->mPGRLongExposure = s->mPGRL;
  r->mColourizeColour = s->mColourizeColour;
  // The colour table is rebuilt from the new colour before mColourizeOn is stored, so a frame
  // treated after colourize turns on finds a table that already matches the colour.
  myFillInCourizedARGB32Table(r->mColourizeTable, r->mColourizeColour);
  st(r->mColourizeOn, s->mColourize);
  // Uses the choice made at set-up, so a camera whose pop-up was disabled keeps its pattern and
  // display code untouched.
  if (bayerChoosable) {
    r->mUserBayerCode = s->mBayerFormat;
    st(r->mBayerFormat, s->mBayerFormat);
    // The display code follows the display item as the 'FORT' pop-up sets
    // it: a mosaic shown as mono stays mono under the new pattern.
    mySetDisplayFormatForItem(r, r->mDisplayFormatItem);
  }
  myReleaseFrameCallback(r, held);

  r->mHelpOption = s->mHelpTags;
  // Help tags switch at once for the whole application, not only for this camera.
  HMSetHelpTagsDisplayed(s->mHelpTags != 0);

  r->mPixel16Shift = s->mSixteenBitShift;
  // The driver receives the new shift and endian swap after the frame callback is released,
  // straight after the record fields.
  ORXDCAMSixteenBitUpShiftAmount(r->mCameraHandle, s->mSixteenBitShift);
  r->mPixel16EndianSwap = s->mEndianSwap;
  ORXDCAMSixteenBitEndianSwap(r->mCameraHandle, s->mEndianSwap);

  // Runs only on a real change; in long-exposure mode the shutter and frame rate are left alone,
  // but the frame-rate menu items are always rebuilt for the new scale.
  if (s->m50Hz != r->m50HzScale) {
    r->m50HzScale = s->m50Hz;
    if (r->mLongExposure != 1) {
      // A camera with an absolute shutter is put on absolute control before the frame rate is
      // adjusted.
      if (r->mProperties.mAbsoluteCapable[kDCAMShutter]) gMyPrefsRoutines.setAbsoluteShutter(r, 1);
      gMyPrefsRoutines.adjustFor50HzFrameRate(r);
    }
    gMyPrefsRoutines.changeIIDCFrameRateMenuItems(r);
  }
}

}  // namespace

void myDoPreferences() {
  MyCameraWindowDataStruct* r = FrontCameraRecord();
  if (r == nullptr) return;
  // The same front window FrontCameraRecord just accepted, so the sheet hangs on the camera's own
  // window.
  WindowRef parent = FrontNonFloatingWindow();
  // calloc zeroes every field that CopyIn does not set before the controls are filled.
  auto* s = static_cast<MyPrefOptionsDataStruct*>(std::calloc(1, sizeof(MyPrefOptionsDataStruct)));
  if (s == nullptr) return;
  IBNibRef nib = nullptr;
  if (CreateNibReference(CFSTR("ORX_DCAM"), &nib) != noErr) {
    std::free(s);
    return;
  }
  OSStatus err = CreateWindowFromNib(nib, CFSTR("PrefOptions"), &s->mWindow);
  DisposeNibReference(nib);
  if (err != noErr || s->mWindow == nullptr) {
    std::free(s);
    return;
  }
  // A refcon of 0 makes FrontCameraRecord reject this window should it come to the front.
  SetWRefCon(s->mWindow, 0);

  CopyIn(r, s);
  SetUpControls(r, s);
  // Decided at set-up: a disabled pop-up leaves the record's pattern alone.
  const bool bayerChoosable = BayerChoosable(r);

  const EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
  EventHandlerUPP upp = NewEventHandlerUPP(myPrefsInputEventHandler);
  EventHandlerRef handler = nullptr;
  // Starts as cancelled so a failed handler install commits nothing; once installed the status
  // becomes 0 and from then on only the handler's OK and Cancel set it.
  s->mStatus = userCanceledErr;
  err = InstallWindowEventHandler(s->mWindow, upp, 1, &commandEvent, s, &handler);
  if (err == noErr) {
    s->mStatus = noErr;
    SetThemeCursor(kThemeArrowCursor);
    myPlaceWindowBeside(s->mWindow, r->mControlWindow);
    err = ShowSheetWindow(s->mWindow, parent);
    if (err == noErr) {
      // Blocks until the handler calls QuitAppModalLoopForWindow on OK with valid fields or on
      // Cancel.
      RunAppModalLoopForWindow(s->mWindow);
      SetThemeCursor(kThemeArrowCursor);
      HideSheetWindow(s->mWindow);
    } else {
      s->mStatus = err;
    }
    RemoveEventHandler(handler);
  }
  DisposeEventHandlerUPP(upp);

  // Only a status of 0, left by a valid OK, reaches Commit; Cancel, an invalid field or a failed
  // sheet leave the record unchanged.
  if (s->mStatus == noErr) {
    Commit(r, s, bayerChoosable);
    // What the user confirmed is stored at once, the whole set as closing
    // the camera stores it: a start after a crash carries on with the
    // folder and the choices made here.
    if (r->mPreferencesRead) myReadWriteCameraPrefs(r, 0);
  }
  DisposeWindow(s->mWindow);
  std::free(s);
}

OSStatus myPrefsInputEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  HICommand command{};
  const OSStatus got =
      GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command);
  // An event without an HICommand returns the parameter error, so the event passes on unhandled.
  if (got != noErr) return got;
  auto* s = static_cast<MyPrefOptionsDataStruct*>(userData);
  if (s == nullptr) return noErr;
  WindowRef w = s->mWindow;
  const OSType id = command.commandID;
  switch (id) {
    // The check boxes. 'HELP' is the sheet's switch: it is consumed here and
    // never reaches the application's help command of the same code.
    case C("HTPL"): Toggle(s->mHotPixels); return noErr;
    case C("HTPR"): Toggle(s->mLiveHotPixels); return noErr;
    case C("50HZ"): Toggle(s->m50Hz); return noErr;
    case C("CLMP"): Toggle(s->mColourize); return noErr;
    case C("ESWP"): Toggle(s->mEndianSwap); return noErr;
    case C("HELP"): Toggle(s->mHelpTags); return noErr;
    case C("HIBY"): Toggle(s->mHIBY); return noErr;
    case C("PGRL"): Toggle(s->mPGRL); return noErr;
    case C("LONO"): Toggle(s->mLONO); return noErr;
    case C("OPFD"): Toggle(s->mOPFD); return noErr;
    case C("OPMO"): Toggle(s->mOPMO); return noErr;
    case C("UTCO"): Toggle(s->mUTCO); return noErr;

    // Pop-ups store the control's current item as soon as they change; nothing reaches the camera
    // record until OK.
    case C("BAYR"): s->mBayerFormat = UInt32(myGetControlValue(w, id, 0)); return noErr;
    case C("FINM"): s->mFileNaming = UInt32(myGetControlValue(w, id, 0)); return noErr;
    case C("FFMT"): s->mFileFormat = UInt32(myGetControlValue(w, id, 0)); return noErr;
    case C("RHCP"): s->mHotPixelCrop = UInt32(myGetControlValue(w, id, 0)); return noErr;
    case C("SBIT"): {
      const SInt32 item = myGetControlValue(w, id, 0);
      // An item below 1 leaves the stored shift as it was.
      if (item >= 1) s->mSixteenBitShift = UInt32(item - 1);
      return noErr;
    }

    case C("DFFL"): {
      FSSpec folder = s->mDefaultFolder;
      // The chooser opens on the working folder; on a cancel or an error the working folder stays
      // unchanged and that status is returned.
      const OSStatus err = myUseNavServSelectLocationFSSpec(&folder, kFolderChooserKey,
                                                            CFSTR("Select the Folder for Saved Frames and Movies:"));
      if (err != noErr) return err;
      s->mDefaultFolder = folder;
      s->mFolderPicked = 1;
      return noErr;
    }
    case C("CLPB"): {
      // A Pascal string: the first byte, 0x19 = 25, is the length of the prompt that follows.
      static const unsigned char prompt[] = "\x19" "Select a Colourize Color:";
      RGBColor chosen = s->mColourizeColour;
      // The colour changes only when GetColor returns true; otherwise the working colour stays as
      // it was.
      if (GetColor(Point{-1, -1}, prompt, &s->mColourizeColour, &chosen)) s->mColourizeColour = chosen;
      return noErr;
    }

    case kHICommandCancel:
      s->mStatus = userCanceledErr;
      QuitAppModalLoopForWindow(w);
      return noErr;
    case kHICommandOK:
      // An invalid field leaves the sheet open with -1 in the status; a later valid OK or Cancel
      // overwrites it.
      s->mStatus = ValidateTextFields(s);
      if (s->mStatus == noErr) QuitAppModalLoopForWindow(w);
      return noErr;
    default:
      // Commands the sheet does not know are passed on to the next handler.
      return eventNotHandledErr;
  }
}
