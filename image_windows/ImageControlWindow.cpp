/*
 * Turns the control window's events into changes to the image window's record, followed by a new
 * render. The event handler takes raw key, mouse, close and command events. Tabs and clicks first
 * commit the focused edit field, and commands go to a dispatcher that writes the setting, updates
 * the matching controls and re-renders. The reset commands clear mWindowReady while they drive
 * many controls, so the one render at their end is the only one. Saving writes the rendered
 * picture as TIFF and then disposes of all three windows with their record, as Close and Cancel
 * do.
 */
#include "image_windows/ImageControlWindow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_windows/ImageWindow.h"
#include "image_windows/RenderPipeline.h"
#include "platform/coreservices/FolderPaths.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/FileAlerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileDialogs.h"
#include "utilities/LogFiles.h"

namespace {

// Slider signatures, one per detail level, walked in this order by resetSharpening.
constexpr OSType kSliders[kImageWindowLevelCount] = {
    FOUR_CHAR_CODE("SHR1"), FOUR_CHAR_CODE("SHR2"), FOUR_CHAR_CODE("SHR3"), FOUR_CHAR_CODE("SHR4"),
    FOUR_CHAR_CODE("SHR5"), FOUR_CHAR_CODE("SHR6"), FOUR_CHAR_CODE("SHR7")};
// Keys passed through to the save dialog and to the log file's dialog. kSaveDialogFlags goes to
// the save dialog as its option flags.
constexpr UInt32 kSaveDialogKey = 19;
constexpr UInt32 kLogDialogKey = 20;
constexpr NavDialogOptionFlags kSaveDialogFlags = 5;

// The focused edit field of the control window, validated and applied.
void validateFocusedField(MyImageWindowDataStruct* r) {
  ControlRef focus = nullptr;
  // With no focused control, or no readable ID, there is nothing to commit. The processing call
  // itself returns without change for signatures that are not numeric fields.
  if (GetKeyboardFocus(r->mControlWindow, &focus) != noErr || focus == nullptr) return;
  ControlID id{0, 0};
  if (GetControlID(focus, &id) != noErr) return;
  myImageDataProcessEdTextFields(r, id.signature, id.id);
}

// The render, after which the handler lets the event go on.
OSStatus render(MyImageWindowDataStruct* r) {
  myRenderRGB48ToWindow(r);
  return eventNotHandledErr;
}

// Maps the six offset pop-ups' commands to the record field each one moves. It returns null for
// any other command, which is how command() tells offsets apart from the rest.
SInt32* offsetOf(MyImageWindowDataStruct* r, OSType command) {
  switch (command) {
    case FOUR_CHAR_CODE("RDHZ"): return &r->mRedHorzOffset;
    case FOUR_CHAR_CODE("RDVT"): return &r->mRedVertOffset;
    case FOUR_CHAR_CODE("GRHZ"): return &r->mGreenHorzOffset;
    case FOUR_CHAR_CODE("GRVT"): return &r->mGreenVertOffset;
    case FOUR_CHAR_CODE("BLHZ"): return &r->mBlueHorzOffset;
    case FOUR_CHAR_CODE("BLVT"): return &r->mBlueVertOffset;
  }
  return nullptr;
}

OSStatus resetSharpening(MyImageWindowDataStruct* r) {
  // Cleared so that each slider's proc, which would otherwise render, draws nothing until every
  // slider is reset. The single render comes at the end.
  r->mWindowReady = 0;
  for (OSType signature : kSliders) {
    ControlRef slider = myFindControl(r->mControlWindow, signature, 0);
    if (slider == nullptr) continue;
    // Position 10 gives an amount of 1.0 (10 × 0.1 in mySharpnessSliderAmount). The slider proc
    // counts 1.0 on every level as no sharpening.
    SetControl32BitValue(slider, 10);
    myLiveSharpnessSliderProc(slider, kControlIndicatorPart);
  }
  r->mWindowReady = 1;
  return render(r);
}

OSStatus resetBalance(MyImageWindowDataStruct* r) {
  r->mWindowReady = 0;
  r->mRedBalance = r->mGreenBalance = r->mBlueBalance = 1.0f;
  for (OSType signature : {FOUR_CHAR_CODE("SRED"), FOUR_CHAR_CODE("SGRN"), FOUR_CHAR_CODE("SBLU")}) {
    // A balance of 1.0 shows as "1.000" and sets the arrows to 100, because float fields step in
    // hundredths (value × 100).
    myChangeControlTxt(r->mControlWindow, signature, 0, "1.000");
    mySetControlValue(r->mControlWindow, signature, 1, 100);
  }
  r->mWindowReady = 1;
  return render(r);
}

OSStatus resetLevels(MyImageWindowDataStruct* r) {
  r->mWindowReady = 0;
  r->mMinRed = r->mMinGreen = r->mMinBlue = 0;
  r->mMaxRed = r->mMaxGreen = r->mMaxBlue = 65535;
  const struct {
    OSType signature;
    UInt32 value;
  } kFields[] = {{FOUR_CHAR_CODE("MIRD"), 0},     {FOUR_CHAR_CODE("MIGN"), 0},     {FOUR_CHAR_CODE("MIBL"), 0},
                 {FOUR_CHAR_CODE("MXRD"), 65535}, {FOUR_CHAR_CODE("MXGN"), 65535}, {FOUR_CHAR_CODE("MXBL"), 65535}};
  for (const auto& f : kFields) {
    char text[16];
    snprintf(text, sizeof text, "%d", int(f.value));
    myChangeControlTxt(r->mControlWindow, f.signature, 0, text);
    // Arrow positions use the level fields' step of 100: 65535 / 100 gives 655, the same value
    // arrowValueOf would produce.
    mySetControlValue(r->mControlWindow, f.signature, 1, SInt32(f.value / 100));
  }
  r->mWindowReady = 1;
  return render(r);
}

OSStatus zoom(MyImageWindowDataStruct* r, SInt32 item) {
  const Float32 z = myImageWindowZoomOfItem(item);
  // A zoom that is not positive is treated as 1 so that the ratio is defined.
  const Float32 previous = r->mZoom > 0.0f ? r->mZoom : 1.0f;
  const Float32 scale = z / previous;
  // Scroll offsets are in zoomed pixels, so they scale with the zoom. Going from 1 to 2 turns an
  // offset of 100 into 200, which keeps about the same picture point at the top left.
  r->mScrollV = SInt32(Float32(r->mScrollV) * scale);
  r->mScrollH = SInt32(Float32(r->mScrollH) * scale);
  r->mZoom = z;
  r->mZoomChanged = 1;
  // Rect order is top, left, bottom, right. A picture 1000 wide and 800 high at zoom 0.5 gives an
  // image rectangle 500 wide and 400 high.
  r->mImageRect = {0, 0, SInt32(Float32(r->mHeight) * z), SInt32(Float32(r->mWidth) * z)};
  Rect port;
  GetWindowPortBounds(r->mImageWindow, &port);
  const SInt32 W = port.right - port.left, H = port.bottom - port.top;
  if (r->mImageRect.right < W || r->mImageRect.bottom < H) {
    // Never larger than the window already is: the window only shrinks to
    // the zoomed picture, it does not grow past the screen.
    const SInt32 width = std::max<SInt32>(1, std::min(W, r->mImageRect.right));
    const SInt32 height = std::max<SInt32>(1, std::min(H, r->mImageRect.bottom));
    SizeWindow(r->mImageWindow, short(width), short(height), true);
  }
  // Clamps the scaled scroll offsets into the new image rectangle, and shows or hides the scroll
  // bars to match.
  myReSizeImageWindowControls(r->mImageWindow);
  return render(r);
}

// The name of the image's file as a C string, or false.
bool fileName(const MyImageWindowDataStruct* r, char* out, size_t size) {
  CFStringRef name = myFSRefGetCFStringName(&r->mFileRef);
  if (name == nullptr) return false;
  // Also false when the name does not fit in size bytes in the application's text encoding.
  const bool ok = CFStringGetCString(name, out, CFIndex(size), GetApplicationTextEncoding());
  CFRelease(name);
  return ok;
}

OSStatus togglePhotometry(MyImageWindowDataStruct* r) {
  r->mPhotometryShown = r->mPhotometryShown ? 0 : 1;
  if (r->mPhotometryShown && r->mMeasurePlane == nullptr) {
    // Allocates one 16-bit value per pixel, taken from the interleaved four-sample source at the
    // chosen channel, clamped to 0..3. For example, channel 2 reads samples 2, 6, 10 and so on.
    const size_t pixels = size_t(r->mWidth) * r->mHeight;
    r->mMeasurePlane = static_cast<UInt16*>(myAllocateImagePlane(pixels * 2));
    if (r->mMeasurePlane == nullptr) {
      // Without memory, the check box is set back to off below and an alert is posted instead.
      r->mPhotometryShown = 0;
      myPostAlertByKeyString("OSXER", "NOTENOUGHRAM");
    } else {
      const SInt32 channel = std::clamp<SInt32>(r->mMeasureChannel, 0, 3);
      const UInt16* s = r->mSourceLRGB64 + channel;
      for (size_t i = 0; i < pixels; ++i) r->mMeasurePlane[i] = s[4 * i];
    }
  }
  mySetControlValue(r->mControlWindow, FOUR_CHAR_CODE("ASDW"), 0, r->mPhotometryShown);
  if (!r->mPhotometryShown) {
    if (r->mPhotometryWindow != nullptr) HideWindow(r->mPhotometryWindow);
    // The plane is freed on hide, so the next show copies it again from whichever channel is
    // selected then.
    std::free(r->mMeasurePlane);
    r->mMeasurePlane = nullptr;
  } else {
    // The log opens only once per record, and later shows reuse it. A cancelled or failed creation
    // leaves mLogOpen at 0, so the next show asks again.
    if (!r->mLogOpen) {
      r->mLogFile = myCreateLogFileWriteOnly("Save Photometry-Astrometry Log Data As", "Photom-Astrom Log ",
                                             kLogDialogKey);
      if (r->mLogFile != nullptr) {
        r->mLogOpen = 1;
        char name[256];
        if (fileName(r, name, sizeof name)) {
          // Lines in the log end in a carriage return.
          fprintf(r->mLogFile, "File Name: %s\r", name);
          fflush(r->mLogFile);
        }
      }
    }
    if (r->mPhotometryWindow != nullptr) ShowWindow(r->mPhotometryWindow);
  }
  Rect port;
  GetWindowPortBounds(r->mImageWindow, &port);
  // Invalidated so the next update draws or removes the star overlays, which are drawn only while
  // mPhotometryShown is set.
  InvalWindowRect(r->mImageWindow, &port);
  return noErr;
}

// Writes the picture as TIFF into `file`: 48-bit colour, or the 16-bit grey
// of the render.
OSStatus save(MyImageWindowDataStruct* r) {
  CFStringRef message = myGetLocalizedCFString("SAVEFILEAS");
  CFStringRef current = myFSRefGetCFStringName(&r->mFileRef);
  FSRef folder;
  CFStringRef name = nullptr;
  OSStatus err = myNavServSaveFileLocation(nullptr, message, current, &folder, &name, FOUR_CHAR_CODE("TVOD"),
                                           FOUR_CHAR_CODE("TIFF"), kSaveDialogFlags, kSaveDialogKey);
  if (message != nullptr) CFRelease(message);
  if (current != nullptr) CFRelease(current);
  // Any error from the dialog is treated as a cancel and reported as success.
  if (err != noErr) return noErr;  // cancelled: the window stays as it was
  // A failed write leaves the file that was there (often the picture itself)
  // as it was.
  FSRef saved;
  err = myWriteBesideThenReplace(&folder, name, [r](const FSRef& part) { return OSStatus(myWriteRenderedTIFF(r, part)); }, &saved);
  if (err != noErr) {
    // The file by its whole path, so its folder too, and why.
    std::string where;
    if (SkyloomFSRefPath(&folder, &where) != noErr) where.clear();
    // Room for the longest UTF-8 form of the name plus its terminating zero.
    std::vector<char> leaf(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(name), kCFStringEncodingUTF8)) + 1);
    if (CFStringGetCString(name, leaf.data(), CFIndex(leaf.size()), kCFStringEncodingUTF8))
      where += (where == "/" ? "" : "/") + std::string(leaf.data());
    CFRelease(name);
    myPostAlert("", myNotWrittenWords(where, err).c_str());
    return noErr;
  }
  // The caller owns the name returned by the dialog, so it is released on the error path and here.
  CFRelease(name);
  // The record takes the written file's reference before the windows and record are disposed, so a
  // successful save ends the window just as Close does.
  r->mFileRef = saved;
  myDisposeImageWindow(r);
  return noErr;
}

OSStatus command(MyImageWindowDataStruct* r, const HICommand& cmd) {
  WindowRef w = r->mControlWindow;
  const UInt32 id = cmd.commandID;
  if (SInt32* offset = offsetOf(r, id)) {
    // The pop-up item maps to an offset as 9 − item: item 9 gives 0, item 1 gives +8 and item 17
    // gives −8. setUpControls applies the inverse.
    const SInt32 value = 9 - myGetControlValue(w, id, 0);
    // Choosing the same item again skips the render.
    if (value == *offset) return noErr;
    *offset = value;
    r->mOffsetsActive = 1;
    return render(r);
  }
  switch (id) {
    case FOUR_CHAR_CODE("PREV"):
      r->mPreview = r->mPreview ? 0 : 1;
      return render(r);
    case FOUR_CHAR_CODE("CRGB"):
    case FOUR_CHAR_CODE("CLUM"):
      r->mLRGBMode = id == FOUR_CHAR_CODE("CLUM") ? 1 : 0;
      // CRGB and CLUM act as a radio pair: the two boxes are always set opposite to each other
      // from mLRGBMode.
      mySetControlValue(w, FOUR_CHAR_CODE("CRGB"), 0, r->mLRGBMode == 0);
      mySetControlValue(w, FOUR_CHAR_CODE("CLUM"), 0, r->mLRGBMode == 1);
      return render(r);
    case FOUR_CHAR_CODE("NOIS"):
      // Held at 1 or more whatever the pop-up reports.
      r->mNoiseReduction = UInt32(std::max<SInt32>(1, myGetControlValue(w, id, 0)));
      return render(r);
    case FOUR_CHAR_CODE("SBCG"):
      r->mSharpenSmooth = r->mSharpenSmooth ? 0 : 1;
      // The detail levels are rebuilt before rendering so that this render already uses the new
      // switch state.
      myBuildDetailLevels(r);
      return render(r);
    case FOUR_CHAR_CODE("RESH"): return resetSharpening(r);
    case FOUR_CHAR_CODE("REGN"): return resetBalance(r);
    case FOUR_CHAR_CODE("RELV"): return resetLevels(r);
    case FOUR_CHAR_CODE("ZOOM"): return zoom(r, myGetControlValue(w, id, 0));
    case FOUR_CHAR_CODE("M16T"):
      // Only the next save reads this flag (in myWriteRenderedTIFF), so no render is needed.
      r->mSave16Bit = r->mSave16Bit ? 0 : 1;
      return noErr;
    case FOUR_CHAR_CODE("ASDW"): return togglePhotometry(r);
    case kHICommandOK: return save(r);
    case kHICommandClose:
    case kHICommandCancel:
      myDisposeImageWindow(r);
      return noErr;
  }
  // Other commands go on to the standard handlers.
  return eventNotHandledErr;
}

}  // namespace

// Item 10 is 1×. Lower items step by 0.1, down to 0.1 for item 1 or below (item 5 gives 0.5).
// Higher items step by 0.25 (item 14 gives 2.0).
Float32 myImageWindowZoomOfItem(SInt32 item) {
  if (item == 10) return 1.0f;
  if (item < 10) return 0.1f * Float32(std::max<SInt32>(item, 1));
  return 1.0f + 0.25f * Float32(item - 10);
}

OSStatus myImageControlWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyImageWindowDataStruct*>(userData);
  // The tag check turns away any user data that is not a live image-window record.
  if (r == nullptr || r->mRecordTag != kImageWindowRecordTag) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  // Tab commits the focused field before focus leaves it. The event is returned as not handled, so
  // the tab still moves the focus.
  if (cls == kEventClassKeyboard && kind == kEventRawKeyDown) {
    char c = 0;
    if (GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof c, nullptr, &c) == noErr &&
        c == '\t')
      validateFocusedField(r);
    return eventNotHandledErr;
  }
  if (cls == kEventClassMouse && kind == kEventMouseDown) {
    // A click anywhere in the control window first commits the field being edited, then goes on to
    // its usual handling.
    validateFocusedField(r);
    return eventNotHandledErr;
  }
  if (cls == kEventClassWindow && kind == kEventWindowClose) {
    WindowRef window = nullptr;
    GetEventParameter(event, kEventParamDirectObject, typeWindowRef, nullptr, sizeof window, nullptr, &window);
    if (window != nullptr && window == r->mPhotometryWindow) {
      // The measurement window's close box hides it, as the check box does;
      // the window itself lives as long as the image window.
      if (r->mPhotometryShown) togglePhotometry(r);
      return noErr;
    }
    // Closing the control window disposes of all three windows and the record.
    myDisposeImageWindow(r);
    return noErr;
  }
  if (cls == kEventClassCommand && kind == kEventCommandProcess) {
    HICommand cmd{};
    if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd) != noErr)
      return eventNotHandledErr;
    return command(r, cmd);
  }
  return eventNotHandledErr;
}
