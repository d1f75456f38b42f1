/*
 * Keeps one image window, its control window and its measurement window on one heap record, and
 * draws the rendered picture into the image window. myMakeImageWindow fills the record and builds
 * the planes, windows, handlers and controls; only then does it set mWindowReady, so any render
 * before that returns at once. Settings flow from edit fields, little arrows and sliders, through
 * a table of field kinds, into the record, and then to myRenderRGB48ToWindow. That function fills
 * the 48-bit render buffer, reduces it to 8-bit ARGB and draws it zoomed and scrolled with the
 * star overlays. The three windows and all control callbacks find the record through their
 * reference constant, checked by its tag, and myDisposeImageWindow stores the slider positions,
 * calls the prefs routine and frees everything.
 */
#include "image_windows/ImageWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_windows/ImageControlWindow.h"
#include "image_windows/ImageProcessingPrefs.h"
#include "image_windows/RenderPipeline.h"
#include "image_windows/StarClick.h"
#include "media/RGB48Files.h"
#include "photometry/SexagesimalText.h"
#include "pixel/LumaRGB48.h"
#include "pixel/Sharpen16.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/coreservices/CNumericLocale.h"
#include "platform/kernels/LowLevel.h"
#include "platform/kernels/RowBands.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/FileDialogs.h"

namespace {

constexpr OSType kHorzBar = FOUR_CHAR_CODE("CPHZ");
constexpr OSType kVertBar = FOUR_CHAR_CODE("CPVT");
constexpr OSType kSliders[kImageWindowLevelCount] = {
    FOUR_CHAR_CODE("SHR1"), FOUR_CHAR_CODE("SHR2"), FOUR_CHAR_CODE("SHR3"), FOUR_CHAR_CODE("SHR4"),
    FOUR_CHAR_CODE("SHR5"), FOUR_CHAR_CODE("SHR6"), FOUR_CHAR_CODE("SHR7")};
// Order is red, blue, green, each horizontal then vertical. setUpControls lists the offsets in the
// same order.
constexpr OSType kOffsetPopUps[6] = {FOUR_CHAR_CODE("RDHZ"), FOUR_CHAR_CODE("RDVT"), FOUR_CHAR_CODE("BLHZ"),
                                     FOUR_CHAR_CODE("BLVT"), FOUR_CHAR_CODE("GRHZ"), FOUR_CHAR_CODE("GRVT")};
// The measurement window's text control: item 7 holds the cursor position and item 8 the pixel
// values.
constexpr OSType kPhotometryText = FOUR_CHAR_CODE("TXSP");
constexpr SInt16 kWindowTop = 40, kWindowLeft = 370;
// Pixels moved per scroll-arrow click. A page click moves by the window's full width or height.
constexpr SInt32 kScrollStep = 5;
constexpr SInt32 kMenuBarGap = 32;  // room kept above the window for its title bar

// The numeric edit fields of the control window.
enum class Kind { kFloat, kUnsigned, kThreshold };
// kind decides how the setting is stored: Float32 for kFloat, UInt32 for kUnsigned, and SInt32 for
// kThreshold (read as at least 0). decimals is used only by float fields, for formatting and for
// validating typed text.
struct EditField {
  OSType signature;
  Kind kind;
  UInt32 decimals;
  float min, max;  // floats; the whole-number fields use 0 .. 65535 and the cross-limits
  UInt32 arrowStep;  // setting units per arrow step of a whole-number field
};
// Each signature must also appear in settingOf with a field of the type its kind implies. The edit
// and arrow procs ignore any control that has no entry here.
constexpr EditField kFields[] = {
    {FOUR_CHAR_CODE("CURV"), Kind::kFloat, 2, 0.01f, 5.0f, 0},
    {FOUR_CHAR_CODE("CURC"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("SRED"), Kind::kFloat, 3, 0.01f, 10.0f, 0},
    {FOUR_CHAR_CODE("SGRN"), Kind::kFloat, 3, 0.01f, 10.0f, 0},
    {FOUR_CHAR_CODE("SBLU"), Kind::kFloat, 3, 0.01f, 10.0f, 0},
    {FOUR_CHAR_CODE("SATR"), Kind::kFloat, 2, -1.0f, 7.0f, 0},
    {FOUR_CHAR_CODE("MIRD"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("MXRD"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("MIGN"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("MXGN"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("MIBL"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("MXBL"), Kind::kUnsigned, 0, 0, 65535, 100},
    {FOUR_CHAR_CODE("STHR"), Kind::kThreshold, 0, 0, 65535, 10},
    {FOUR_CHAR_CODE("STHX"), Kind::kThreshold, 0, 0, 65535, 10},
};

// Linear search of the table; returns null for signatures that are not numeric edit fields.
const EditField* findField(OSType signature) {
  for (const EditField& f : kFields)
    if (f.signature == signature) return &f;
  return nullptr;
}

// The record's field behind an edit field.
void* settingOf(MyImageWindowDataStruct* r, OSType signature) {
  // Returns null for any signature not listed, so the procs check findField before calling it.
  switch (signature) {
    case FOUR_CHAR_CODE("CURV"): return &r->mCurve;
    case FOUR_CHAR_CODE("CURC"): return &r->mCurveCutoff;
    case FOUR_CHAR_CODE("SRED"): return &r->mRedBalance;
    case FOUR_CHAR_CODE("SGRN"): return &r->mGreenBalance;
    case FOUR_CHAR_CODE("SBLU"): return &r->mBlueBalance;
    case FOUR_CHAR_CODE("SATR"): return &r->mSaturation;
    case FOUR_CHAR_CODE("MIRD"): return &r->mMinRed;
    case FOUR_CHAR_CODE("MXRD"): return &r->mMaxRed;
    case FOUR_CHAR_CODE("MIGN"): return &r->mMinGreen;
    case FOUR_CHAR_CODE("MXGN"): return &r->mMaxGreen;
    case FOUR_CHAR_CODE("MIBL"): return &r->mMinBlue;
    case FOUR_CHAR_CODE("MXBL"): return &r->mMaxBlue;
    case FOUR_CHAR_CODE("STHR"): return &r->mMinSharpenThreshold;
    case FOUR_CHAR_CODE("STHX"): return &r->mMaxSharpenThreshold;
  }
  return nullptr;
}

// A channel's minimum and maximum limit each other.
void crossLimits(const MyImageWindowDataStruct* r, OSType signature, UInt32* min, UInt32* max) {
  *min = 0;
  *max = 65535;
  // Example: with mMaxRed at 40000, the red minimum field accepts only 0 to 40000, and the red
  // maximum field's range is set from mMinRed in the same way.
  switch (signature) {
    case FOUR_CHAR_CODE("MIRD"): *max = r->mMaxRed; break;
    case FOUR_CHAR_CODE("MXRD"): *min = r->mMinRed; break;
    case FOUR_CHAR_CODE("MIGN"): *max = r->mMaxGreen; break;
    case FOUR_CHAR_CODE("MXGN"): *min = r->mMinGreen; break;
    case FOUR_CHAR_CODE("MIBL"): *max = r->mMaxBlue; break;
    case FOUR_CHAR_CODE("MXBL"): *min = r->mMinBlue; break;
  }
}

UInt32 wholeSetting(const EditField& f, void* p) {
  // A negative threshold reads as 0, so it shows, steps and compares as 0.
  return f.kind == Kind::kUnsigned ? *static_cast<UInt32*>(p) : UInt32(std::max(0, *static_cast<SInt32*>(p)));
}

SInt32 arrowValueOf(const EditField& f, void* p) {
  // Float fields step in hundredths, truncated: 1.234 gives 123. Whole fields divide by arrowStep:
  // a threshold of 255 with step 10 gives 25.
  if (f.kind == Kind::kFloat) return SInt32(*static_cast<Float32*>(p) * 100.0f);
  return SInt32(wholeSetting(f, p) / f.arrowStep);
}

void fieldText(const EditField& f, void* p, char* out, size_t size) {
  if (f.kind == Kind::kFloat)
    myFormatEditTextValue(*static_cast<Float32*>(p), f.decimals, out, size);
  else
    snprintf(out, size, "%u", unsigned(wholeSetting(f, p)));
}

MyImageWindowDataStruct* recordOfWindow(WindowRef w) {
  if (w == nullptr) return nullptr;
  // The reference constant is trusted only when it carries the record tag; otherwise the result is
  // null.
  auto* r = reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(w));
  return r != nullptr && r->mRecordTag == kImageWindowRecordTag ? r : nullptr;
}

MyImageWindowDataStruct* recordOfControl(ControlRef c) {
  if (c == nullptr) return nullptr;
  auto* r = reinterpret_cast<MyImageWindowDataStruct*>(GetControlReference(c));
  return r != nullptr && r->mRecordTag == kImageWindowRecordTag ? r : nullptr;
}

void redraw(MyImageWindowDataStruct* r) {
  Rect port;
  GetWindowPortBounds(r->mImageWindow, &port);
  InvalWindowRect(r->mImageWindow, &port);
  // The whole port is invalidated and then drawn between BeginUpdate and EndUpdate. This draws the
  // picture at once during live scrolling and clears the pending update it would otherwise leave.
  BeginUpdate(r->mImageWindow);
  myDrawImageWindow(r);
  EndUpdate(r->mImageWindow);
}

void removeHandler(EventHandlerRef* ref, EventHandlerUPP* upp) {
  // A null UPP means the handler was never installed or was already removed. Both fields are
  // nulled afterwards, so a second call does nothing.
  if (*upp == nullptr) return;
  if (*ref != nullptr) RemoveEventHandler(*ref);
  DisposeEventHandlerUPP(*upp);
  *ref = nullptr;
  *upp = nullptr;
}

// Everything creation or disposal takes down, in the order disposal does it;
// the caller's buffers are freed only when freeSources is set.
void takeDown(MyImageWindowDataStruct* r, bool freeSources) {
  removeHandler(&r->mPhotometryWindowHandlerRef, &r->mPhotometryWindowHandlerUPP);
  removeHandler(&r->mControlWindowHandlerRef, &r->mControlWindowHandlerUPP);
  removeHandler(&r->mImageWindowHandlerRef, &r->mImageWindowHandlerUPP);
  DisposeControlActionUPP(r->mSliderActionUPP);
  DisposeControlActionUPP(r->mArrowActionUPP);
  DisposeControlActionUPP(r->mScrollActionUPP);
  DisposeControlKeyFilterUPP(r->mKeyFilterUPP);
  r->mSliderActionUPP = r->mArrowActionUPP = r->mScrollActionUPP = nullptr;
  r->mKeyFilterUPP = nullptr;
  // When creation fails, the caller still owns the source planes. Nulling them keeps
  // mydumpAllocatedBuffers away from them, and only the record's own planes go.
  if (!freeSources) r->mSourceRGB48 = r->mSourceLRGB64 = r->mSourceLuma16 = nullptr;
  mydumpAllocatedBuffers(r);
  if (r->mWindowGroup != nullptr) ReleaseWindowGroup(r->mWindowGroup);
  r->mWindowGroup = nullptr;
  for (WindowRef* w : {&r->mPhotometryWindow, &r->mControlWindow, &r->mImageWindow}) {
    if (*w == nullptr) continue;
    HideWindow(*w);
    DisposeWindow(*w);
    *w = nullptr;
  }
  // The tag is cleared so nothing that checks it will accept this record while it is taken down.
  r->mRecordTag = 0;
  SetThemeCursor(kThemeArrowCursor);
  std::free(r);
}

void setUpPopUp(WindowRef w, OSType signature, SInt32 item) {
  myChangePopMenuControl(w, signature, 1, 0, -1);
  myChangePopMenuControl(w, signature, item, 0, 1);
}

// The controls of the control window from the record's settings.
void setUpControls(MyImageWindowDataStruct* r) {
  WindowRef w = r->mControlWindow;
  for (int k = 0; k < kImageWindowLevelCount; ++k) {
    ControlRef slider = myFindControl(w, kSliders[k], 0);
    if (slider == nullptr) continue;
    // mSharpAmount is read here as slider positions, the form in which disposal stores them. The
    // proc call below turns each position into its amount, for example position 61 into 11.0.
    mySetUpControlSlider(slider, 1, 211, SInt32(r->mSharpAmount[k]), SRefCon(r), r->mSliderActionUPP);
    // mWindowReady is still 0 at this point, so the proc stores the amount and label without
    // rendering.
    myLiveSharpnessSliderProc(slider, 0);
  }
  for (const EditField& f : kFields) {
    void* p = settingOf(r, f.signature);
    char text[64];
    fieldText(f, p, text, sizeof text);
    // The record goes in as each control's reference so that the key filter and arrow procs can
    // find it through recordOfControl.
    mySetUpKeyFilterEditTextField(w, f.signature, 0, text, r->mKeyFilterUPP, SRefCon(r));
    mySetUpLiveArrowControl(w, f.signature, 1, arrowValueOf(f, p), r->mArrowActionUPP, SRefCon(r));
  }
  myCheckUncheckControl(w, FOUR_CHAR_CODE("CRGB"), 0, 1, r->mLRGBMode == 0);
  myCheckUncheckControl(w, FOUR_CHAR_CODE("CLUM"), 0, 1, r->mLRGBMode == 1);
  setUpPopUp(w, FOUR_CHAR_CODE("NOIS"), SInt32(r->mNoiseReduction));
  // When green is locked, its offsets are forced to 0 and its pop-ups are disabled, leaving only
  // red and blue to move relative to it.
  if (r->mGreenOffsetsLocked) r->mGreenHorzOffset = r->mGreenVertOffset = 0;
  const SInt32 offsets[6] = {r->mRedHorzOffset,  r->mRedVertOffset,   r->mBlueHorzOffset,
                             r->mBlueVertOffset, r->mGreenHorzOffset, r->mGreenVertOffset};
  // Item = 9 − offset, so offset 0 selects item 9; command() applies the inverse.
  for (int i = 0; i < 6; ++i) setUpPopUp(w, kOffsetPopUps[i], 9 - offsets[i]);
  if (r->mGreenOffsetsLocked) {
    myEnableDisableControl(w, FOUR_CHAR_CODE("GRHZ"), 0, 0);
    myEnableDisableControl(w, FOUR_CHAR_CODE("GRVT"), 0, 0);
  }
  myCheckUncheckControl(w, FOUR_CHAR_CODE("SBCG"), 0, 1, r->mSharpenSmooth);
  myCheckUncheckControl(w, FOUR_CHAR_CODE("PREV"), 0, 1, r->mPreview);
  myCheckUncheckControl(w, FOUR_CHAR_CODE("M16T"), 0, 1, r->mSave16Bit);
}

// Size and place the image window on the main screen's available area.
void placeImageWindow(MyImageWindowDataStruct* r) {
  Rect b;
  SInt32 left = r->mWindowLeft, top = r->mWindowTop;
  // Sizes are capped at 32767 because SizeWindow takes them as short.
  SInt32 width = SInt32(std::min<UInt32>(r->mWidth, 32767));
  SInt32 height = SInt32(std::min<UInt32>(r->mHeight, 32767));
  if (GetAvailableWindowPositioningBounds(GetMainDevice(), &b) == noErr) {
    // A left edge off the screen moves to the screen's left. A top edge off the screen moves below
    // the title-bar gap, or to the very top if the screen is not taller than the gap.
    if (left < b.left || left > b.right) left = b.left;
    if (top < b.top + kMenuBarGap || top > b.bottom)
      top = b.top + kMenuBarGap < b.bottom ? b.top + kMenuBarGap : b.top;
    // Width shrinks to fit the right edge. Example: available right edge 1440, left 370 and a
    // picture 2000 wide give a width of 1070.
    if (left + width > b.right) width = b.right - left;
    // Height shrinks so that the window fits between its top and the bottom of the available area,
    // less the gap.
    if (height > b.bottom - top - kMenuBarGap) height = b.bottom - top - kMenuBarGap;
    width = std::max<SInt32>(width, 1);
    height = std::max<SInt32>(height, 1);
  }
  // The fitted position is kept in the record so later placement starts from it.
  r->mWindowLeft = SInt16(left);
  r->mWindowTop = SInt16(top);
  SizeWindow(r->mImageWindow, short(width), short(height), true);
  myReSizeImageWindowControls(r->mImageWindow);
  MoveWindow(r->mImageWindow, short(left), short(top), true);
}

OSStatus createWindows(MyImageWindowDataStruct* r) {
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  // Returns at the first window that fails. Windows already made stay in the record for takeDown,
  // and the nib is released once it has been opened.
  if (err != noErr) return err;
  err = CreateWindowFromNib(nib, CFSTR("ImageWindow"), &r->mImageWindow);
  if (err == noErr) err = CreateWindowFromNib(nib, CFSTR("ImageControls"), &r->mControlWindow);
  if (err == noErr) err = CreateWindowFromNib(nib, CFSTR("PhotometryWindow"), &r->mPhotometryWindow);
  DisposeNibReference(nib);
  return err;
}

OSStatus installImageWindowHandler(MyImageWindowDataStruct* r) {
  // Update, drawing, resizing and size limits, mouse movement for the measurement readout, close,
  // and content clicks.
  static const EventTypeSpec kEvents[] = {
      {kEventClassWindow, kEventWindowUpdate},          {kEventClassWindow, kEventWindowDrawContent},
      {kEventClassWindow, kEventWindowBoundsChanged},   {kEventClassWindow, kEventWindowBoundsChanging},
      {kEventClassWindow, kEventWindowGetMinimumSize},  {kEventClassWindow, kEventWindowGetMaximumSize},
      {kEventClassMouse, kEventMouseMoved},             {kEventClassWindow, kEventWindowClose},
      {kEventClassWindow, kEventWindowHandleContentClick}};
  r->mImageWindowTarget = GetWindowEventTarget(r->mImageWindow);
  r->mImageWindowHandlerUPP = NewEventHandlerUPP(myImageWindowEventHandler);
  return InstallEventHandler(r->mImageWindowTarget, r->mImageWindowHandlerUPP,
                             sizeof kEvents / sizeof kEvents[0], kEvents, r, &r->mImageWindowHandlerRef);
}

OSStatus makeWindow(MyImageWindowDataStruct* r) {
  OSStatus err = myAllocateImageWindowPlanes(r);
  // Every failure returns to myMakeImageWindow, which takes down whatever has been made so far.
  if (err != noErr) return err;
  myBuildBlurCascade(r);
  r->mKeyFilterUPP = NewControlKeyFilterUPP(myImageDataKeyProc);
  mySetImageWindowDefaultSettings(r);
  // Defaults are set first, then the prefs call is made with 1. Disposal makes the same call with
  // 0 after storing the slider positions.
  myReadWriteImageProcessingPrefs(r, 1);
  if ((err = createWindows(r)) != noErr) return err;
  // All three windows carry the record, so recordOfWindow works for any of them.
  SetWRefCon(r->mImageWindow, SRefCon(r));
  SetWRefCon(r->mControlWindow, SRefCon(r));
  SetWRefCon(r->mPhotometryWindow, SRefCon(r));

  if ((err = installImageWindowHandler(r)) != noErr) return err;
  // The starting position is fixed here, after the prefs call, and placeImageWindow then fits it
  // to the screen.
  r->mWindowTop = kWindowTop;
  r->mWindowLeft = kWindowLeft;
  r->mScrollV = r->mScrollH = 0;
  r->mHorzBarShown = r->mVertBarShown = 0;
  r->mVertScrollBar = myFindControl(r->mImageWindow, kVertBar, 0);
  if (r->mVertScrollBar) HideControl(r->mVertScrollBar);
  r->mHorzScrollBar = myFindControl(r->mImageWindow, kHorzBar, 0);
  if (r->mHorzScrollBar) {
    Rect bar;
    GetControlBounds(r->mHorzScrollBar, &bar);
    // The horizontal bar's height serves as the thickness of both bars. Without that bar, the
    // thickness stays 0 from calloc.
    r->mScrollBarSize = SInt16(bar.bottom - bar.top);
    HideControl(r->mHorzScrollBar);
  }
  r->mScrollActionUPP = NewControlActionUPP(liveImageWindowScrollImageUPPProc);
  if (r->mHorzScrollBar) SetControlAction(r->mHorzScrollBar, r->mScrollActionUPP);
  if (r->mVertScrollBar) SetControlAction(r->mVertScrollBar, r->mScrollActionUPP);
  // The picture's own size, as at zoom 1; zoom() rescales it later.
  r->mImageRect = {0, 0, SInt32(r->mHeight), SInt32(r->mWidth)};
  placeImageWindow(r);

  static const EventTypeSpec kControlEvents[] = {{kEventClassCommand, kEventCommandProcess},
                                                 {kEventClassWindow, kEventWindowClose},
                                                 {kEventClassMouse, kEventMouseDown},
                                                 {kEventClassKeyboard, kEventRawKeyDown}};
  r->mControlWindowTarget = GetWindowEventTarget(r->mControlWindow);
  r->mControlWindowHandlerUPP = NewEventHandlerUPP(myImageControlWindowEventHandler);
  if ((err = InstallEventHandler(r->mControlWindowTarget, r->mControlWindowHandlerUPP,
                                 sizeof kControlEvents / sizeof kControlEvents[0], kControlEvents, r,
                                 &r->mControlWindowHandlerRef)) != noErr)
    return err;
  // The measurement window's close box goes to the same handler, which hides
  // the window instead of letting the system dispose of it under the record.
  static const EventTypeSpec kCloseEvent[] = {{kEventClassWindow, kEventWindowClose}};
  if ((err = InstallEventHandler(GetWindowEventTarget(r->mPhotometryWindow), r->mControlWindowHandlerUPP, 1,
                                 kCloseEvent, r, nullptr)) != noErr)
    return err;
  static const EventTypeSpec kPhotometryEvents[] = {{kEventClassWindow, kEventWindowBoundsChanging},
                                                    {kEventClassWindow, kEventWindowGetMaximumSize},
                                                    {kEventClassCommand, kEventCommandProcess}};
  r->mPhotometryWindowHandlerUPP = NewEventHandlerUPP(myImagePhotoAstroMetricsWindowEventHandler);
  if ((err = InstallEventHandler(GetWindowEventTarget(r->mPhotometryWindow), r->mPhotometryWindowHandlerUPP,
                                 sizeof kPhotometryEvents / sizeof kPhotometryEvents[0], kPhotometryEvents, r,
                                 &r->mPhotometryWindowHandlerRef)) != noErr)
    return err;
  // Created before setUpControls, which hands them to the sliders and arrows.
  r->mSliderActionUPP = NewControlActionUPP(myLiveSharpnessSliderProc);
  r->mArrowActionUPP = NewControlActionUPP(myDoLiveArrowChangeProc);
  setUpControls(r);
  // Built after the controls are set up, so the detail levels use the thresholds and switch state
  // just loaded into the record.
  myBuildDetailLevels(r);
  if (r->mPhotometryWindow != nullptr)
    setUpPopUp(r->mPhotometryWindow, FOUR_CHAR_CODE("CHAN"), r->mMeasureChannel + 1);

  if (CFStringRef name = myFSRefGetCFStringName(&r->mFileRef)) {
    SetWindowTitleWithCFString(r->mImageWindow, name);
    CFRelease(name);
  }
  // 0xd: selected as a layer, layered together, activated together.
  const WindowGroupAttributes attributes =
      kWindowGroupAttrSelectAsLayer | kWindowGroupAttrLayerTogether | kWindowGroupAttrSharedActivation;
  if ((err = CreateWindowGroup(attributes, &r->mWindowGroup)) != noErr) return err;
  SetWindowGroupParent(r->mWindowGroup, GetWindowGroupOfClass(kDocumentWindowClass));
  SetWindowGroup(r->mImageWindow, r->mWindowGroup);
  SetWindowGroup(r->mControlWindow, r->mWindowGroup);
  SetWindowGroup(r->mPhotometryWindow, r->mWindowGroup);
  ShowWindow(r->mImageWindow);
  ShowWindow(r->mControlWindow);
  if (r->mPhotometryShown) ShowWindow(r->mPhotometryWindow);
  SetThemeCursor(kThemeArrowCursor);
  // Renders are allowed only from here on. This first render fills the display buffer that drawing
  // reads.
  r->mWindowReady = 1;
  myRenderRGB48ToWindow(r);
  return noErr;
}

}  // namespace

OSStatus myMakeImageWindow(FSRef fileRef, UInt16* luma, UInt16* rgb, UInt16* lrgb, UInt32 width,
                           UInt32 height, Boolean greenOffsetsLocked) {
  // calloc zeroes every field, so pointers, flags and handler references not set below start as
  // null or 0.
  auto* r = static_cast<MyImageWindowDataStruct*>(std::calloc(1, sizeof(MyImageWindowDataStruct)));
  if (r == nullptr) return memFullErr;
  r->mRecordTag = kImageWindowRecordTag;
  r->mNoiseReduction = 1;
  r->mZoom = 1.0f;
  mySkyloomCheckForSIMD(&r->mAltivecFlag, &r->mPrefetchFlag);
  r->mSourceLuma16 = luma;
  r->mSourceRGB48 = rgb;
  r->mSourceLRGB64 = lrgb;
  r->mFileRef = fileRef;
  r->mWidth = width;
  r->mHeight = height;
  // Three 16-bit samples per pixel.
  r->mRowBytes = width * 6;
  r->mGreenOffsetsLocked = greenOffsetsLocked ? 1 : 0;
  const OSStatus err = makeWindow(r);
  // On failure, takeDown with false frees the record and what makeWindow built, but leaves the
  // caller's buffers with the caller. On success they belong to the record and are freed at
  // disposal.
  if (err != noErr) takeDown(r, false);
  return err;
}

OSStatus myReSizeImageWindowControls(WindowRef window) {
  MyImageWindowDataStruct* r = recordOfWindow(window);
  if (r == nullptr) return paramErr;
  Rect port;
  GetWindowPortBounds(window, &port);
  InvalWindowRect(window, &port);
  const SInt32 W = port.right - port.left, H = port.bottom - port.top;
  const SInt32 w = SInt32(r->mImageRect.right), h = SInt32(r->mImageRect.bottom);
  const SInt32 bar = r->mScrollBarSize;
  // Scroll offsets are clamped so the view does not run past the image's end. Example: image 1000
  // wide, window 600 and offset 500 give 1000 ≤ 1100, so the offset becomes 400. A window wider
  // than the image sets the offset to 0.
  if (w <= r->mScrollH + W) r->mScrollH = std::max(0, w - W);
  if (h <= r->mScrollV + H) r->mScrollV = std::max(0, h - H);
  if (ControlRef c = r->mHorzScrollBar) {
    // A bar is shown only when the image is bigger than the port in that direction. The horizontal
    // bar lies along the bottom and stops short of the corner where the vertical bar ends.
    r->mHorzBarShown = w - W > 0;
    if (r->mHorzBarShown) {
      const Rect b{short(H - bar), 0, short(H), short(W - bar + 1)};
      SetControlBounds(c, &b);
      SetControl32BitMinimum(c, 0);
      // The range runs from 0 to w − W, with view size W, so the thumb shows the visible share of
      // the image.
      SetControl32BitMaximum(c, w - W);
      SetControlViewSize(c, W);
      SetControl32BitValue(c, r->mScrollH);
      ShowControl(c);
    } else {
      HideControl(c);
    }
  }
  if (ControlRef c = r->mVertScrollBar) {
    r->mVertBarShown = h - H > 0;
    if (r->mVertBarShown) {
      const Rect b{0, short(W - bar), short(H - bar + 1), short(W)};
      SetControlBounds(c, &b);
      SetControl32BitMinimum(c, 0);
      SetControl32BitMaximum(c, h - H);
      SetControlViewSize(c, H);
      SetControl32BitValue(c, r->mScrollV);
      ShowControl(c);
    } else {
      HideControl(c);
    }
  }
  return noErr;
}

OSStatus myDisposeImageWindow(MyImageWindowDataStruct* r) {
  // Anything that does not carry the tag is refused with userCanceledErr and left untouched.
  if (r == nullptr || r->mRecordTag != kImageWindowRecordTag) return userCanceledErr;
  // Handlers and callbacks first, so nothing reaches the record while it goes.
  removeHandler(&r->mPhotometryWindowHandlerRef, &r->mPhotometryWindowHandlerUPP);
  removeHandler(&r->mControlWindowHandlerRef, &r->mControlWindowHandlerUPP);
  removeHandler(&r->mImageWindowHandlerRef, &r->mImageWindowHandlerUPP);
  // The slider positions are the stored form of the amounts.
  for (int k = 0; k < kImageWindowLevelCount; ++k)
    if (ControlRef slider = myFindControl(r->mControlWindow, kSliders[k], 0))
      r->mSharpAmount[k] = Float32(GetControl32BitValue(slider));
  // Called after the slider positions are written into mSharpAmount, so they are the values handed
  // on.
  myReadWriteImageProcessingPrefs(r, 0);
  // The log is flushed and closed only if togglePhotometry opened it.
  if (r->mLogOpen && r->mLogFile != nullptr) {
    fflush(r->mLogFile);
    fclose(r->mLogFile);
  }
  r->mLogFile = nullptr;
  r->mLogOpen = 0;
  takeDown(r, true);
  return noErr;
}

void myRGB48ToARGB32(const UInt16* rgb48, UInt8* argb32, UInt32 width, UInt32 height) {
  if (rgb48 == nullptr || argb32 == nullptr) return;
  // Rows are handed out in bands from begin to end, and each band reads and writes only its own
  // rows of both buffers.
  myRunRowBands(height, UInt64(width) * 4, [&](UInt32 begin, UInt32 end) {
    const size_t first = size_t(begin) * width, count = size_t(end - begin) * width;
    const UInt16* __restrict s = rgb48 + first * 3;
    UInt8* __restrict d = argb32 + first * 4;
    for (size_t i = 0; i < count; ++i) {
      d[4 * i] = 255;
      // Only the high byte of each sample is kept, so 0x1234 becomes 0x12. The first byte of each
      // pixel is a fixed 255 alpha.
      d[4 * i + 1] = UInt8(s[3 * i] >> 8);
      d[4 * i + 2] = UInt8(s[3 * i + 1] >> 8);
      d[4 * i + 3] = UInt8(s[3 * i + 2] >> 8);
    }
  });
}

void myRenderRGB48ToWindow(MyImageWindowDataStruct* r) {
  if (r == nullptr || !r->mWindowReady) return;
  // With preview on, the settings are rendered. With it off, the source is copied unchanged, so
  // the window shows the picture as loaded.
  if (r->mPreview)
    myRenderSettingsToRGB48(r);
  else if (r->mRenderRGB48 != nullptr && r->mSourceRGB48 != nullptr)
    std::memcpy(r->mRenderRGB48, r->mSourceRGB48, size_t(r->mRowBytes) * r->mHeight);
  myRGB48ToARGB32(r->mRenderRGB48, r->mDisplayARGB32, r->mWidth, r->mHeight);
  myDrawImageWindow(r);
}

void myDrawStarFWHM(float x, float y, float radius, float value, CGContextRef c) {
  // Draws three rings at 1.58, 2.37 and 3.476 times the radius; radius 2 gives 3.16, 4.74 and
  // 6.952. The value is printed with three decimals just right of the outer ring.
  const float r1 = 1.58f * radius;
  for (const float r : {r1, 1.5f * r1, 2.2f * r1}) {
    CGContextBeginPath(c);
    CGContextAddArc(c, x, y, r, 0.0, 2.0 * M_PI, 0);
    CGContextStrokePath(c);
  }
  char text[32];
  snprintf(text, sizeof text, "%5.3f", double(value));
  CGContextShowTextAtPoint(c, x + 2.2f * r1 + 4.0f, y, text, strlen(text));
}

void myDrawStarLocation(float x, float y, float radius, CGContextRef c) {
  CGContextBeginPath(c);
  CGContextAddArc(c, x, y, 1.58f * radius, 0.0, 2.0 * M_PI, 0);
  CGContextStrokePath(c);
}

namespace {

// The measured and known stars, while the measurement window is shown.
void drawOverlays(const MyImageWindowDataStruct* r, CGContextRef c, float drawnH) {
  const float zoom = r->mZoom;
  const float scrollH = float(r->mScrollH), scrollV = float(r->mScrollV);
  // Converts image coordinates to view coordinates. x is scaled by the zoom and shifted by the
  // scroll; y is also flipped, because user space grows upward from the bottom of the drawn
  // picture. Example: zoom 2, scrollH 100 and x 75 give 50.
  auto sx = [&](float x) { return x * zoom - scrollH; };
  auto sy = [&](float y) { return drawnH - zoom * y + scrollV; };
  // Only one of three modes is drawn: calibrated magnitudes with values, three stars with RA/Dec
  // as plain circles, or up to three bare known-star marks.
  if (r->mMagCalibrated == 1) {
    CGContextSetRGBStrokeColor(c, 1, 0, 0, 1);
    CGContextSetRGBFillColor(c, 1, 0, 0, 1);
    // Only stars whose magnitude is above −999 get rings and a value.
    for (int k = 0; k < 3; ++k)
      if (r->mKnownStarMag[k] > -999.0f)
        myDrawStarFWHM(sx(r->mKnownStarX[k]), sy(r->mKnownStarY[k]), zoom * r->mKnownStarFWHM[k],
                       r->mKnownStarMag[k], c);
    if (r->mClickMarkShown) {
      CGContextSetRGBStrokeColor(c, 0, 0, 1, 1);
      CGContextSetRGBFillColor(c, 0, 0, 1, 1);
      myDrawStarFWHM(sx(r->mClickMarkX), sy(r->mClickMarkY), zoom * r->mClickMarkFWHM, r->mClickMarkMagnitude, c);
    }
  } else if (r->mRADecStarCount == 3) {
    CGContextSetRGBStrokeColor(c, 1, 0, 0, 1);
    for (int k = 0; k < 3; ++k)
      myDrawStarLocation(sx(r->mKnownStarX[k]), sy(r->mKnownStarY[k]), zoom * r->mKnownStarFWHM[k], c);
    if (r->mClickMarkShown) {
      CGContextSetRGBStrokeColor(c, 0, 0, 1, 1);
      myDrawStarLocation(sx(r->mClickMarkX), sy(r->mClickMarkY), zoom * r->mClickMarkFWHM, c);
    }
  } else if (r->mKnownStarMarks != 0) {
    CGContextSetRGBStrokeColor(c, 0, 1, 0, 1);
    // Draws at most three marks, and none if the count is negative.
    const SInt32 marks = std::min<SInt32>(std::max<SInt32>(r->mKnownStarMarks, 0), 3);
    for (SInt32 k = 0; k < marks; ++k)
      myDrawStarLocation(sx(r->mKnownStarX[k]), sy(r->mKnownStarY[k]), zoom * r->mKnownStarFWHM[k], c);
  }
}

}  // namespace

void myDrawImageWindow(MyImageWindowDataStruct* r) {
  if (r == nullptr || r->mImageWindow == nullptr || r->mDisplayARGB32 == nullptr) return;
  CGrafPtr port = GetWindowPort(r->mImageWindow);
  Rect bounds;
  GetPortBounds(port, &bounds);
  const SInt32 portW = bounds.right - bounds.left, portH = bounds.bottom - bounds.top;
  const float zoom = r->mZoom > 0.0f ? r->mZoom : 1.0f;
  // The top-left picture pixel in view: the scroll offset divided by the zoom, held inside the
  // picture.
  SInt64 x0 = SInt64(float(r->mScrollH) / zoom), y0 = SInt64(float(r->mScrollV) / zoom);
  x0 = std::clamp<SInt64>(x0, 0, SInt64(r->mWidth) - 1);
  y0 = std::clamp<SInt64>(y0, 0, SInt64(r->mHeight) - 1);
  // The visible image, never past the picture: a window wider than the zoomed
  // image would otherwise read beyond the display buffer.
  const SInt64 W = std::min<SInt64>(SInt64(float(portW) / zoom), SInt64(r->mWidth) - x0);
  const SInt64 H = std::min<SInt64>(SInt64(float(portH) / zoom), SInt64(r->mHeight) - y0);
  if (W <= 0 || H <= 0) return;
  CGContextRef c = nullptr;
  if (CreateCGContextForPort(port, &c) != noErr) return;
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  const size_t rowBytes = size_t(r->mWidth) * 4;
  const UInt8* first = r->mDisplayARGB32 + (size_t(y0) * r->mWidth + size_t(x0)) * 4;
  // The provider spans from the first visible pixel to the last byte needed, and the full row
  // length is kept as the stride, so the visible part is read in place without a copy. Example:
  // width 1000, W 300 and H 200 give 199 × 4000 + 1200 bytes.
  CGDataProviderRef provider =
      CGDataProviderCreateWithData(nullptr, first, size_t(H - 1) * rowBytes + size_t(W) * 4, nullptr);
  // Skip-first alpha matches the ARGB layout, whose first byte is ignored.
  CGImageRef image = CGImageCreate(size_t(W), size_t(H), 8, 32, rowBytes, space, kCGImageAlphaNoneSkipFirst,
                                   provider, nullptr, false, kCGRenderingIntentDefault);
  CGContextSaveGState(c);
  CGContextSelectFont(c, "Lucida Grande", 14, kCGEncodingMacRoman);
  CGContextSetTextDrawingMode(c, kCGTextFillStroke);
  CGContextSetLineWidth(c, 1);
  CGContextSetLineCap(c, kCGLineCapSquare);
  CGContextSetLineJoin(c, kCGLineJoinMiter);
  CGContextSetLineDash(c, 0, nullptr, 0);
  CGContextSetInterpolationQuality(c, kCGInterpolationDefault);
  CGContextSetRGBFillColor(c, 1, 1, 1, 1);
  CGContextSetRGBStrokeColor(c, 0, 0, 0, 1);
  // User space starts at the port's bottom left; the picture is drawn from
  // there, and the strip under a shown horizontal bar is clipped away.
  const SInt32 bar = r->mScrollBarSize;
  const SInt32 clipW = portW - (r->mVertBarShown ? bar : 0);
  const SInt32 clipH = portH - (r->mHorzBarShown ? bar : 0);
  CGContextClipToRect(c, CGRectMake(0, r->mHorzBarShown ? bar : 0, clipW, clipH));
  const float drawnH = float(H) * zoom;
  // The picture is drawn scaled by the zoom. A picture shorter than the port sits at the bottom,
  // since the rectangle starts at y 0.
  if (image != nullptr) CGContextDrawImage(c, CGRectMake(0, 0, double(float(W) * zoom), drawnH), image);
  if (r->mPhotometryShown) drawOverlays(r, c, drawnH);
  CGContextRestoreGState(c);
  CGImageRelease(image);
  CGColorSpaceRelease(space);
  CGDataProviderRelease(provider);
  // Flushes the drawing to the window before the context is released.
  CGContextSynchronize(c);
  CGContextRelease(c);
}

OSStatus myImageWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyImageWindowDataStruct*>(userData);
  if (r == nullptr || r->mRecordTag != kImageWindowRecordTag) return eventNotHandledErr;
  if (GetEventClass(event) == kEventClassMouse) {
    // Mouse movement updates the readout only while the measurement window is shown; every other
    // mouse event goes on unhandled.
    if (GetEventKind(event) != kEventMouseMoved || !r->mPhotometryShown) return eventNotHandledErr;
    Point where;
    if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr, &where))
      return eventNotHandledErr;
    SkyloomGlobalToLocal(r->mImageWindow, &where);
    Rect port;
    GetWindowPortBounds(r->mImageWindow, &port);
    if (r->mHorzBarShown) port.bottom = short(port.bottom - r->mScrollBarSize);
    if (r->mVertBarShown) port.right = short(port.right - r->mScrollBarSize);
    // Points over a scroll bar or outside the port count as handled and leave the readout as it
    // was.
    if (where.h < port.left || where.h >= port.right || where.v < port.top || where.v >= port.bottom) return noErr;
    // Converts view coordinates to picture coordinates: where.h 50, scrollH 100 and zoom 2 give x
    // 75.
    const float x = (float(where.h) + float(r->mScrollH)) / r->mZoom;
    const float y = (float(where.v) + float(r->mScrollV)) / r->mZoom;
    char position[128] = "", text[160];
    // The position text is filled in only past the first pixel row and column; otherwise the CUR
    // line shows no position.
    if (x > 1.0f && y > 1.0f) myConvertPixelXYtoCoordsString(r, x, y, true, position);
    snprintf(text, sizeof text, "CUR: %s", position);
    myChangeControlTxt(r->mPhotometryWindow, kPhotometryText, 7, text);
    char pixel[96] = "";
    if (r->mMeasurePlane != nullptr && r->mWidth >= 3 && r->mHeight >= 3) {
      // Uses the C locale so the average prints with a decimal point.
      SkyloomCLocaleScope cLocale;
      // The 3 x 3 block under the cursor, held inside the plane at its edges.
      auto corner = [](float v, UInt32 size) {
        if (v < 1.1f) return UInt32(0);
        return std::min(UInt32(v - 1.0f), size - 3);
      };
      const UInt32 ix = corner(x, r->mWidth), iy = corner(y, r->mHeight);
      // Nine 16-bit values sum to at most 9 × 65535, which fits in 32 bits.
      UInt32 sum = 0;
      for (UInt32 j = 0; j < 3; ++j)
        for (UInt32 i = 0; i < 3; ++i) sum += r->mMeasurePlane[size_t(iy + j) * r->mWidth + ix + i];
      // SPOT is the centre value of the block, and AVG is the mean of all nine.
      snprintf(pixel, sizeof pixel, "SPOT %d AVG %.1f", int(r->mMeasurePlane[size_t(iy + 1) * r->mWidth + ix + 1]),
               double(float(sum) * (1.0f / 9.0f)));
    }
    snprintf(text, sizeof text, "PIXEL: %s", pixel);
    myChangeControlTxt(r->mPhotometryWindow, kPhotometryText, 8, text);
    return noErr;
  }
  if (GetEventClass(event) != kEventClassWindow) return eventNotHandledErr;
  if (GetEventKind(event) == kEventWindowHandleContentClick) {
    Point where;
    if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr, &where))
      return eventNotHandledErr;
    SkyloomGlobalToLocal(r->mImageWindow, &where);
    // The click is passed on in window-local coordinates.
    return myDoMouseClickInImageWindow(where, r);
  }
  WindowRef window = nullptr;
  if (GetEventParameter(event, kEventParamDirectObject, typeWindowRef, nullptr, sizeof window, nullptr, &window) ||
      window == nullptr)
    return eventNotHandledErr;
  UInt32 attributes = 0;
  const UInt32 sizeChange = kWindowBoundsChangeSizeChanged | kWindowBoundsChangeUserResize | kWindowBoundsChangeZoom;
  switch (GetEventKind(event)) {
    case kEventWindowUpdate:
      BeginUpdate(window);
      myDrawImageWindow(r);
      EndUpdate(window);
      return noErr;
    case kEventWindowDrawContent:
      myDrawImageWindow(r);
      return noErr;
    case kEventWindowBoundsChanging: {
      GetEventParameter(event, kEventParamAttributes, typeUInt32, nullptr, sizeof attributes, nullptr, &attributes);
      // Only size changes are limited; moves pass through unhandled.
      if (!(attributes & sizeChange)) return eventNotHandledErr;
      Rect b;
      OSStatus err = GetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, nullptr, sizeof b, nullptr, &b);
      if (err != noErr) return err;
      // The new width and height are capped at the picture's pixel size (and at 32767), whatever
      // the zoom.
      if (b.right - b.left > SInt32(r->mWidth)) b.right = short(b.left + SInt32(std::min<UInt32>(r->mWidth, 32767)));
      if (b.bottom - b.top > SInt32(r->mHeight)) b.bottom = short(b.top + SInt32(std::min<UInt32>(r->mHeight, 32767)));
      return SetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, sizeof b, &b);
    }
    case kEventWindowBoundsChanged: {
      GetEventParameter(event, kEventParamAttributes, typeUInt32, nullptr, sizeof attributes, nullptr, &attributes);
      if (!(attributes & sizeChange)) return eventNotHandledErr;
      Rect b;
      if (GetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, nullptr, sizeof b, nullptr, &b) == noErr)
        myReSizeImageWindowControls(window);
      return noErr;
    }
    case kEventWindowGetMinimumSize: {
      // Point holds the vertical value first: a picture 3000 wide and 2000 high gives a minimum
      // 200 high and 300 wide.
      const Point size{short(std::min<UInt32>(r->mHeight / 10, 32767)), short(std::min<UInt32>(r->mWidth / 10, 32767))};
      return SetEventParameter(event, kEventParamDimensions, typeQDPoint, sizeof size, &size);
    }
    case kEventWindowGetMaximumSize: {
      Rect b;
      if (GetAvailableWindowPositioningBounds(GetMainDevice(), &b) != noErr) return eventNotHandledErr;
      // The picture's size, capped by the available area's bottom and right coordinates.
      const Point size{short(std::min<SInt64>(r->mHeight, b.bottom)), short(std::min<SInt64>(r->mWidth, b.right))};
      return SetEventParameter(event, kEventParamDimensions, typeQDPoint, sizeof size, &size);
    }
    case kEventWindowClose:
      // The close box closes all three windows with the record, as the
      // control window's Close does.
      myDisposeImageWindow(r);
      return noErr;
  }
  return eventNotHandledErr;
}

void liveImageWindowScrollImageUPPProc(ControlRef control, ControlPartCode part) {
  // Part 0 means the mouse is outside the control, so nothing moves.
  if (part == 0 || control == nullptr) return;
  MyImageWindowDataStruct* r = recordOfWindow(GetControlOwner(control));
  if (r == nullptr) return;
  const bool horizontal = control == r->mHorzScrollBar;
  Rect port;
  GetWindowPortBounds(r->mImageWindow, &port);
  // A page is the window's full width or height, including any bar.
  const SInt32 page = horizontal ? port.right - port.left : port.bottom - port.top;
  const SInt32 min = GetControl32BitMinimum(control), max = GetControl32BitMaximum(control);
  SInt32 value = GetControl32BitValue(control);
  switch (part) {
    case kControlUpButtonPart: value = std::max(min, value - kScrollStep); break;
    case kControlDownButtonPart: value = std::min(max, value + kScrollStep); break;
    case kControlPageUpPart: value = std::max(min, value - page); break;
    case kControlPageDownPart: value = std::min(max, value + page); break;
    // The drag has already moved the indicator, so its value is taken as it is.
    case kControlIndicatorPart: break;
    default: return;
  }
  SetControl32BitValue(control, value);
  (horizontal ? r->mScrollH : r->mScrollV) = value - min;
  // Drawn at once so that each step shows while the mouse is still down.
  redraw(r);
}

ControlKeyFilterResult myImageDataKeyProc(ControlRef control, SInt16*, SInt16* charCode, EventModifiers*) {
  MyImageWindowDataStruct* r = recordOfControl(control);
  // Only Enter (3) and Return (13) commit a field. They are blocked so they never reach the text;
  // every other key passes through.
  if (r == nullptr || charCode == nullptr || (*charCode != 3 && *charCode != 13)) return kControlKeyFilterPassKey;
  ControlID id{0, 0};
  GetControlID(control, &id);
  myImageDataProcessEdTextFields(r, id.signature, id.id);
  SetThemeCursor(kThemeArrowCursor);
  return kControlKeyFilterBlockKey;
}

OSStatus myImageDataProcessEdTextFields(MyImageWindowDataStruct* r, OSType signature, SInt32 id) {
  const EditField* f = findField(signature);
  if (r == nullptr || f == nullptr) return eventNotHandledErr;
  void* p = settingOf(r, signature);
  WindowRef w = r->mControlWindow;
  if (f->kind == Kind::kFloat) {
    float value = *static_cast<Float32*>(p);
    myTestFloatEditTxt(w, signature, id, f->decimals, 1, f->min, f->max, &value);
    // An unchanged value returns without a render.
    if (value == *static_cast<Float32*>(p)) return noErr;
    *static_cast<Float32*>(p) = value;
  } else {
    UInt32 min, max;
    // Whole-number fields take the cross limits rather than the table's min and max.
    crossLimits(r, signature, &min, &max);
    UInt32 value = wholeSetting(*f, p);
    myTestU32EditTxt(w, signature, id, 1, min, max, &value);
    if (value == wholeSetting(*f, p)) return noErr;
    if (f->kind == Kind::kUnsigned)
      *static_cast<UInt32*>(p) = value;
    else
      *static_cast<SInt32*>(p) = SInt32(value);
  }
  // The arrows are moved to match the typed value.
  mySetControlValue(w, signature, 1, arrowValueOf(*f, p));
  // A threshold change needs the detail levels rebuilt before rendering.
  if (f->kind == Kind::kThreshold) myBuildDetailLevels(r);
  myRenderRGB48ToWindow(r);
  return noErr;
}

void myDoLiveArrowChangeProc(ControlRef control, ControlPartCode part) {
  // A false result from myStepLittleArrows means the arrows did not move, so nothing changes.
  if (control == nullptr || !myStepLittleArrows(control, part)) return;
  const SInt32 value = GetControl32BitValue(control);
  MyImageWindowDataStruct* r = recordOfControl(control);
  if (r == nullptr) return;
  ControlID id{0, 0};
  GetControlID(control, &id);
  const EditField* f = findField(id.signature);
  if (f == nullptr) return;
  void* p = settingOf(r, id.signature);
  if (f->kind == Kind::kFloat) {
    // Works in hundredths: an arrow value of 123 gives 1.23.
    const Float32 setting = Float32(value) * 0.01f;
    if (setting == *static_cast<Float32*>(p)) return;
    *static_cast<Float32*>(p) = setting;
  } else {
    // The arrow value times the step, held to 0..65535: 655 with step 100 gives 65500.
    const UInt32 setting = UInt32(std::min<SInt64>(65535, std::max<SInt64>(0, SInt64(value) * f->arrowStep)));
    if (setting == wholeSetting(*f, p)) return;
    if (f->kind == Kind::kUnsigned)
      *static_cast<UInt32*>(p) = setting;
    else
      *static_cast<SInt32*>(p) = SInt32(setting);
  }
  char text[64];
  fieldText(*f, p, text, sizeof text);
  myChangeControlTxt(r->mControlWindow, id.signature, 0, text);
  if (f->kind == Kind::kThreshold) myBuildDetailLevels(r);
  myRenderRGB48ToWindow(r);
}

Float32 mySharpnessSliderAmount(SInt32 p) {
  // Three stretches: 0.1 per step up to 20 (10 gives 1.0, 20 gives 2.0); 0.2 per step from 2.2 at
  // 21 to 10.0 at 60; then 1 per step from 11 at 61.
  if (p <= 20) return Float32(p) * 0.1f;
  if (p <= 60) return Float32(p - 21) * 0.2f + 2.2f;
  return Float32(p - 61) + 11.0f;
}

void myLiveSharpnessSliderProc(ControlRef control, ControlPartCode) {
  SetThemeCursor(kThemeArrowCursor);
  MyImageWindowDataStruct* r = recordOfControl(control);
  if (r == nullptr) return;
  const Float32 amount = mySharpnessSliderAmount(GetControl32BitValue(control));
  ControlID id{0, 0};
  GetControlID(control, &id);
  // Only the slider whose signature matches stores its amount and resharpens its level, with
  // levels numbered from 1.
  for (UInt32 k = 0; k < kImageWindowLevelCount; ++k) {
    if (id.signature != kSliders[k]) continue;
    r->mSharpAmount[k] = amount;
    mySharpenFilterThresholdSingle16Bit(r, k + 1);
  }
  char text[32];
  {
    // Uses the C locale so the label prints with a decimal point.
    SkyloomCLocaleScope cLocale;
    snprintf(text, sizeof text, "%5.1f", double(amount));
  }
  myChangeControlTxt(r->mControlWindow, id.signature, 1, text);
  r->mSharpenActive = 0;
  // Sharpening counts as active when any level's amount differs from 1.0.
  for (Float32 a : r->mSharpAmount)
    if (a != 1.0f) r->mSharpenActive = 1;
  // Does nothing while mWindowReady is 0, as during setup and resetSharpening.
  myRenderRGB48ToWindow(r);
}

void myLocalOffsetControl(WindowRef window, OSType signature, SInt32 id, SInt32 dx, SInt32 dy) {
  ControlRef c = myFindControl(window, signature, id);
  // A missing control is ignored; otherwise its bounds shift by dx and dy.
  if (c == nullptr) return;
  Rect b;
  GetControlBounds(c, &b);
  if (dx != 0) b.left = short(b.left + dx), b.right = short(b.right + dx);
  if (dy != 0) b.top = short(b.top + dy), b.bottom = short(b.bottom + dy);
  SetControlBounds(c, &b);
}

OSErr myWriteRenderedTIFF(MyImageWindowDataStruct* r, const FSRef& file) {
  // Writes the render buffer, so the saved picture is what the window shows: the preview
  // rendering, or the plain source when preview is off. Colour is written as is, with 1 as the
  // last argument; grey uses a luma plane derived from it, written with 0.
  if (r->mSave16Bit == 0)
    return myRGB48ToFileFSRef(file, FOUR_CHAR_CODE("TIFF"), r->mRenderRGB48, r->mWidth, r->mHeight, 1);
  auto* luma = static_cast<UInt16*>(myAllocateImagePlane(size_t(r->mWidth) * r->mHeight * 2));
  // Without memory for the grey plane, nothing is written and memFullErr is returned.
  if (luma == nullptr) return memFullErr;
  myRGB48PtrtoLumaPtr(r->mRenderRGB48, luma, r->mWidth, r->mHeight);
  const OSErr err = myRGB48ToFileFSRef(file, FOUR_CHAR_CODE("TIFF"), luma, r->mWidth, r->mHeight, 0);
  std::free(luma);
  return err;
}
