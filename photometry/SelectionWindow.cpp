/*
 * Builds, runs and takes down the star-selection windows of the photometry commands around the
 * shared head of each command's record. The usual order is: myMakeSelectionDisplayCopy makes a
 * grey 32-bit copy of the 16-bit frame, myBeginSelectionPicture starts a drawing on that copy,
 * myOpenSelectionWindow loads the nib window and installs the scroll view, the image view and
 * their handlers, myShowSelectionWindow runs the app-modal loop, and myCloseSelectionWindow undoes
 * it all. While the loop runs, window events pass first through mySelectionWindowCommonEvent and
 * mySelectionCommonCommand. mySelectionClickPoint turns clicks into frame pixels, and
 * mySelectionClickInFrame checks them against the edges. Modes 1 and 2 are read here as the two
 * placing modes.
 */
#include "photometry/SelectionWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "media/CGImageSave.h"
#include "pixel/Centroids.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "stacking/EnlargedView.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileDialogs.h"
#include "utilities/ImageViews.h"

namespace {

// The nib control whose bounds size the window and frame the scroll view.
constexpr OSType kImageArea = FOUR_CHAR_CODE("SCUM");

// The window handler receives mouse moves, commands and the close box.
const EventTypeSpec kWindowEvents[] = {{kEventClassMouse, kEventMouseMoved},
                                       {kEventClassCommand, kEventCommandProcess},
                                       {kEventClassWindow, kEventWindowClose}};
// The image view's handler receives only clicks.
const EventTypeSpec kViewEvents[] = {{kEventClassControl, kEventControlClick}};

// Grows the image area with the window and moves what sits below it along.
void fitWindowToFrame(MySelectionWindowHead* r, const OSType* below, size_t belowCount) {
  UInt32 width = 0, height = 0, left = 0, top = 0;
  // The window changes only when the size calculation returns 1.
  if (myCalcOptimumWindowSizeforHIView(r->mWindow, kImageArea, 0, r->mWidth, r->mHeight, &width, &height, &left,
                                       &top) != 1)
    return;
  Rect content;
  GetWindowPortBounds(r->mWindow, &content);
  // Growth per axis: a 600 px wide content area that becomes 800 gives dw = 200.
  const SInt32 dw = SInt32(width) - (content.right - content.left);
  const SInt32 dh = SInt32(height) - (content.bottom - content.top);
  ControlRef area = nullptr;
  const ControlID areaID{kImageArea, 0};
  GetControlByID(r->mWindow, &areaID, &area);
  if (area) {
    Rect b;
    GetControlBounds(area, &b);
    b.right = SInt16(b.right + dw);
    b.bottom = SInt16(b.bottom + dh);
    SetControlBounds(area, &b);
  }
  // Everything below the image area keeps its distance to the bottom.
  for (size_t k = 0; k < belowCount; ++k)
    for (SInt32 id = 0; id <= 1; ++id) {
      ControlRef c = nullptr;
      const ControlID cid{below[k], id};
      if (GetControlByID(r->mWindow, &cid, &c) != noErr || !c) continue;
      Rect b;
      GetControlBounds(c, &b);
      // Controls below the image move down by dh only; their horizontal position is kept.
      MoveControl(c, b.left, SInt16(b.top + dh));
    }
  MoveWindow(r->mWindow, SInt16(left), SInt16(top), false);
  SizeWindow(r->mWindow, SInt16(width), SInt16(height), true);
}

}  // namespace

OSStatus myMakeSelectionDisplayCopy(MySelectionWindowHead* r, UInt16* mono16, void* (*allocate)(size_t)) {
  // Four bytes per pixel plus 64 spare bytes.
  const size_t pixels = size_t(r->mWidth) * r->mHeight;
  r->mDisplayImage = static_cast<UInt8*>(allocate(pixels * 4 + 64));
  if (r->mDisplayImage == nullptr) return memFullErr;
  for (size_t i = 0; i < pixels; ++i) {
    // Keeps the high byte of each sample: 0x8A3F becomes 0x8A in all three colour bytes, after an
    // opaque alpha byte.
    const UInt8 grey = UInt8(mono16[i] >> 8);
    UInt8* p = r->mDisplayImage + 4 * i;
    p[0] = 0xFF;
    p[1] = p[2] = p[3] = grey;
  }
  // Only the pointer is kept; the caller owns the 16-bit frame.
  r->mMono16FramePtr = mono16;
  return noErr;
}

OSStatus myOpenSelectionWindow(MySelectionWindowHead* r, const MySelectionWindowSpec& layout, CGImageRef picture,
                               const MySelectionViewHandler& view) {
  // The first failing step skips the rest; the record keeps everything already made, so
  // myCloseSelectionWindow can dispose of it.
  CFStringRef classID = CFStringCreateWithCString(nullptr, layout.classID, kCFStringEncodingUTF8);
  r->mEnlargedUPP = NewEventHandlerUPP(layout.enlargedController);
  OSStatus err = myRegisterEnlargedViewClass(classID, r->mEnlargedUPP, r, &r->mEnlargedClass);
  CFRelease(classID);
  IBNibRef nib = nullptr;
  if (err == noErr) err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    CFStringRef name = CFStringCreateWithCString(nullptr, layout.windowName, kCFStringEncodingUTF8);
    err = CreateWindowFromNib(nib, name, &r->mWindow);
    CFRelease(name);
    DisposeNibReference(nib);
  }
  if (err == noErr) {
    // The window's reference constant is the record.
    SetWRefCon(r->mWindow, SRefCon(r));
    r->mWindowTarget = GetWindowEventTarget(r->mWindow);
    fitWindowToFrame(r, layout.below, layout.belowCount);
    r->mWindowHandlerUPP = NewEventHandlerUPP(layout.windowHandler);
    err = InstallEventHandler(r->mWindowTarget, r->mWindowHandlerUPP, std::size(kWindowEvents), kWindowEvents, r,
                              &r->mWindowHandler);
  }
  if (err == noErr)
    err = HIScrollViewCreate(kHIScrollViewOptionsVertScroll | kHIScrollViewOptionsHorizScroll, &r->mScrollView);
  if (err == noErr) {
    HIScrollViewSetScrollBarAutoHide(r->mScrollView, true);
    err = HIViewFindByID(HIViewGetRoot(r->mWindow), kHIViewWindowContentID, &r->mContentView);
  }
  if (err == noErr) err = HIViewAddSubview(r->mContentView, r->mScrollView);
  if (err == noErr) {
    ControlRef area = nullptr;
    const ControlID areaID{kImageArea, 0};
    // Without an image-area control the view sits at (20, 20) and is capped at 760 by 510; with
    // one, the area's bounds are used, capped at the frame size.
    HIRect frame = CGRectMake(20, 20, std::min<UInt32>(r->mWidth, 760), std::min<UInt32>(r->mHeight, 510));
    if (GetControlByID(r->mWindow, &areaID, &area) == noErr && area) {
      Rect b;
      GetControlBounds(area, &b);
      frame = CGRectMake(b.left, b.top, std::min<CGFloat>(b.right - b.left, r->mWidth),
                         std::min<CGFloat>(b.bottom - b.top, r->mHeight));
    }
    err = HIViewSetFrame(r->mScrollView, &frame);
  }
  if (err == noErr) err = HIImageViewCreate(picture, &r->theImageView);
  if (err == noErr) {
    HIImageViewSetAlpha(r->theImageView, 1.0);
    HIImageViewSetOpaque(r->theImageView, false);
    HIImageViewSetScaleToFit(r->theImageView, false);
    *view.upp = NewEventHandlerUPP(layout.viewHandler);
    *view.target = GetControlEventTarget(r->theImageView);
    // The view handler goes into fields the caller names, so each record type keeps its own.
    err = InstallEventHandler(*view.target, *view.upp, std::size(kViewEvents), kViewEvents, r, view.handler);
  }
  if (err == noErr) err = HIViewAddSubview(r->mScrollView, r->theImageView);
  if (err == noErr) {
    HIViewSetVisible(r->theImageView, true);
    HIViewSetVisible(r->mScrollView, true);
  }
  return err;
}

void myShowSelectionWindow(MySelectionWindowHead* r, const MySelectionWindowSpec& layout,
                           void (*blit)(MySelectionWindowHead*, UInt32, UInt32)) {
  CFStringRef classID = CFStringCreateWithCString(nullptr, layout.classID, kCFStringEncodingUTF8);
  // The magnifier is created only now, when the window is shown.
  r->mEnlargedView = myCreateEnlargedView(r->mWindow, classID);
  CFRelease(classID);
  r->mShowEnlarged = 1;
  ShowWindow(r->mWindow);
  SetThemeCursor(kThemeArrowCursor);
  // Fills the magnifier once, at the frame's corner, before the loop starts.
  blit(r, 0, 0);
  // Returns only after QuitAppModalLoopForWindow ends the loop.
  RunAppModalLoopForWindow(r->mWindow);
  SetThemeCursor(kThemeArrowCursor);
}

void myCloseSelectionWindow(MySelectionWindowHead* r, const MySelectionViewHandler& view) {
  if (r->mWindow) HideWindow(r->mWindow);
  r->mShowEnlarged = 0;
  // Each step checks for null and clears its field, so a window opened only in part can still be
  // closed, and closing twice does nothing more.
  if (*view.handler) RemoveEventHandler(*view.handler);
  *view.handler = nullptr;
  if (*view.upp) DisposeEventHandlerUPP(*view.upp);
  *view.upp = nullptr;
  *view.target = nullptr;
  if (r->mEnlargedView) DisposeControl(r->mEnlargedView);
  r->mEnlargedView = nullptr;
  r->mEnlargedInstance = nullptr;
  if (r->mWindowHandler) RemoveEventHandler(r->mWindowHandler);
  r->mWindowHandler = nullptr;
  if (r->mWindowHandlerUPP) DisposeEventHandlerUPP(r->mWindowHandlerUPP);
  r->mWindowHandlerUPP = nullptr;
  // Views not yet placed in the window are not disposed with it.
  if (r->theImageView && GetControlOwner(r->theImageView) == nullptr) DisposeControl(r->theImageView);
  if (r->mScrollView && GetControlOwner(r->mScrollView) == nullptr) DisposeControl(r->mScrollView);
  r->theImageView = r->mScrollView = r->mContentView = nullptr;
  if (r->mWindow) DisposeWindow(r->mWindow);
  r->mWindow = nullptr;
  r->mWindowTarget = nullptr;
  // The magnifier's class is unregistered only after the window and its enlarged view are gone.
  myUnregisterEnlargedViewClass(&r->mEnlargedClass);
  if (r->mEnlargedUPP) DisposeEventHandlerUPP(r->mEnlargedUPP);
  r->mEnlargedUPP = nullptr;
}

bool mySelectionImageViewOrigin(MySelectionWindowHead* r, HIPoint* origin) {
  EventRef e = nullptr;
  // Asks the image view for its scroll origin by sending it a scrollable-info event; the event is
  // released on every path.
  if (CreateEvent(nullptr, kEventClassScrollable, kEventScrollableGetInfo, GetCurrentEventTime(),
                  kEventAttributeUserEvent, &e) != noErr) {
    fprintf(stderr, "CreateEvent( NULL, kEventClassScrollable, kEventScrollableGetInfo failed\n");
    return false;
  }
  bool ok = false;
  if (SendEventToControl(e, r->theImageView) != noErr) {
    fprintf(stderr, "SendEventToControl( tempEvent, pTBPSPtr->theImageView failed\n");
  } else if (OSStatus err = GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof *origin, nullptr,
                                              origin)) {
    fprintf(stderr, "GetEventParameter( tempEvent, kEventParamOrigin, typeHIPoint err %d%s\n", int(err),
            myErrorReasonSuffix(err).c_str());
  } else {
    ok = true;
  }
  ReleaseEvent(e);
  return ok;
}

bool mySelectionClickPoint(MySelectionWindowHead* r, EventRef event, double* x, double* y) {
  Point local;
  if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof local, nullptr, &local) != noErr)
    return false;
  HIPoint origin;
  if (!mySelectionImageViewOrigin(r, &origin)) return false;
  *x = local.h + origin.x;
  *y = local.v + origin.y;
  return true;
}

bool mySelectionWindowCommonEvent(MySelectionWindowHead* r, EventRef event,
                                  void (*blit)(MySelectionWindowHead*, UInt32, UInt32), OSStatus* result,
                                  UInt32* commandID) {
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  *result = eventNotHandledErr;
  // A mouse move is consumed but reported as not handled, so the system still handles it as well.
  if (cls == kEventClassMouse && kind == kEventMouseMoved) {
    mySelectionMouseMoved(r, event, blit);
    return true;
  }
  // The close box counts as Cancel.
  if (cls == kEventClassWindow && kind == kEventWindowClose) {
    r->mAccepted = 0;
    QuitAppModalLoopForWindow(r->mWindow);
    *result = noErr;
    return true;
  }
  // Anything that is not a readable command returns true, with the result left as not handled.
  if (cls != kEventClassCommand || kind != kEventCommandProcess) return true;
  HICommand command;
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
      noErr)
    return true;
  // OK and Cancel set mAccepted and end the modal loop here.
  if (myEndModalOnOKCancel(r->mWindow, command.commandID, &r->mAccepted)) {
    *result = noErr;
    return true;
  }
  *commandID = command.commandID;
  // False hands the command ID on to the window's own handling.
  return false;
}

void mySelectionMouseMoved(MySelectionWindowHead* r, EventRef event,
                           void (*blit)(MySelectionWindowHead*, UInt32, UInt32)) {
  HIPoint origin;
  if (!mySelectionImageViewOrigin(r, &origin)) return;
  Rect frame;
  GetControlBounds(r->mScrollView, &frame);
  UInt32 x = 0, y = 0;
  // The magnifier follows the pointer only when the pointer maps to a point in the image.
  if (myEnlargedViewImagePoint(event, r->mWindow, frame, origin.x, origin.y, 1.0, &x, &y) == noErr) blit(r, x, y);
}

void mySelectionBlitEnlarged3X(MySelectionWindowHead* r, UInt32 x, UInt32 y) {
  if (r == nullptr || r->mWindow == nullptr) return;
  // The centre is kept so that the magnifier's controller can redraw the same spot.
  r->mViewCenterX = x;
  r->mViewCenterY = y;
  // The unmarked frame: the 16-bit samples when there are any.
  const EnlargedViewSource source =
      r->mMono16FramePtr ? EnlargedViewSource{r->mMono16FramePtr, 16, r->mWidth, r->mHeight, r->mWidth * 2}
                         : EnlargedViewSource{r->mDisplayImage, 32, r->mWidth, r->mHeight, r->mWidth * 4};
  myEnlargedViewBlit3X(r->mWindow, &source, r->mShowEnlarged, x, y, &r->mEnlargedBuffer);
}

OSStatus mySelectionEnlargedController(EventHandlerCallRef call, EventRef event, MySelectionWindowHead* r,
                                       void (*blit)(void*, UInt32, UInt32)) {
  // With no record, the controller runs without an owner.
  if (r == nullptr) return myEnlargedViewController(call, event, nullptr);
  const EnlargedViewOwner owner{r, &r->mEnlargedInstance, &r->mShowEnlarged, &r->mViewCenterX, &r->mViewCenterY,
                                blit};
  return myEnlargedViewController(call, event, &owner);
}

void mySaveSelectionPicture(MySelectionWindowHead* r, CFStringRef defaultName) {
  // The user picks the file; Cancel or any navigation error returns quietly.
  CFStringRef message = myGetLocalizedCFString("SAVEFILEAS");
  FSRef file;
  OSStatus err = myNavServSaveFileFSRef(nullptr, message, defaultName, &file, FOUR_CHAR_CODE("ttxt"),
                                        FOUR_CHAR_CODE("TIFF"), kNavDefaultNavDlogOptions, 0);
  if (message) CFRelease(message);
  if (err != noErr) return;
  // Saves the view's current image, marks and labels included.
  CGImageRef image = HIImageViewCopyImage(r->theImageView);
  if (image == nullptr) {
    myPostAlert("", "HIImageViewCopyImage failed - Apple broke this in leopard");
    return;
  }
  if (mySaveCGImageRefToFileFSRef(file, FOUR_CHAR_CODE("TIFF"), image) != noErr)
    myPostAlert("", "mySaveCGImageRefToFileFSRef Saving tiff file of selectiosn points failed");
  CGImageRelease(image);
}

void mySetSelectionPicture(MySelectionWindowHead* r, CGImageRef picture) {
  // The image is swapped while the view is hidden, then the view is shown and marked for redraw.
  HIViewSetVisible(r->theImageView, false);
  HIImageViewSetImage(r->theImageView, picture);
  HIViewSetVisible(r->theImageView, true);
  HIViewSetNeedsDisplay(r->theImageView, true);
}

CGContextRef myBeginSelectionPicture(MySelectionWindowHead* r, void* (*allocate)(size_t), void** pixels) {
  *pixels = nullptr;
  const size_t width = r->mWidth, height = r->mHeight, rowBytes = 4 * width;
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  if (space == nullptr) return nullptr;
  // The provider wraps the display copy without copying it, so the copy must outlive the grey
  // image.
  CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, r->mDisplayImage, rowBytes * height, nullptr);
  CGImageRef grey = provider ? CGImageCreate(width, height, 8, 32, rowBytes, space, kCGImageAlphaPremultipliedFirst,
                                             provider, nullptr, false, kCGRenderingIntentDefault)
                             : nullptr;
  CGDataProviderRelease(provider);
  *pixels = grey ? allocate(rowBytes * height) : nullptr;
  CGContextRef c = *pixels ? CGBitmapContextCreate(*pixels, width, height, 8, rowBytes, space,
                                                   kCGImageAlphaPremultipliedFirst)
                           : nullptr;
  if (c) {
    CGContextSetInterpolationQuality(c, kCGInterpolationNone);
    // Font and text mode for the star labels drawn later.
    CGContextSelectFont(c, "Lucida Grande", 12, kCGEncodingMacRoman);
    CGContextSetTextDrawingMode(c, kCGTextFillStroke);
    CGContextDrawImage(c, CGRectMake(0, 0, CGFloat(width), CGFloat(height)), grey);
  } else {
    std::free(*pixels);
    *pixels = nullptr;
  }
  CGImageRelease(grey);
  CGColorSpaceRelease(space);
  return c;
}

void mySelectionSetUpMultiplierArrows(WindowRef window, OSType text, Float32 multiplier, MySelectionWindowHead* record,
                                      ControlActionProcPtr action, ControlActionUPP* upp) {
  ControlRef arrows = nullptr;
  const ControlID arrowsID{text, 1};
  if (GetControlByID(window, &arrowsID, &arrows) == noErr && arrows) {
    // The arrows hold ten times the multiplier: 2.5 becomes 25.
    SetControl32BitValue(arrows, SInt32(multiplier * 10.0f));
    SetControlReference(arrows, SRefCon(record));
    *upp = NewControlActionUPP(action);
    SetControlAction(arrows, *upp);
  }
  char shown[32];
  // The text field shows the multiplier with two decimals.
  myFormatEditTextValue(double(multiplier), 2, shown, sizeof shown);
  myChangeControlTxt(window, text, 0, shown);
}

bool mySelectionMultiplierStep(ControlRef arrows, ControlPartCode part, WindowRef window, OSType text,
                               Float32* multiplier) {
  // False when the arrows did not change, and the multiplier is left untouched.
  if (!myStepLittleArrows(arrows, part)) return false;
  *multiplier = Float32(GetControl32BitValue(arrows)) * 0.1f;
  char shown[32];
  myFormatEditTextValue(double(*multiplier), 2, shown, sizeof shown);
  myChangeControlTxt(window, text, 0, shown);
  return true;
}

namespace {

constexpr SInt32 kCentroidBox = 32;    // pixels, centred on the click
constexpr double kPlacingMargin = 24;  // pixels from every edge while placing
// Clicks need this margin in the modes that do not place stars.
constexpr double kOtherMargin = 16;

}  // namespace

ThemeCursor mySelectionCursor(UInt8 mode) {
  // Delete gives the pointing hand, None the arrow, and every other mode the cross.
  if (mode == kMySelectionModeDelete) return kThemePointingHandCursor;
  return mode == kMySelectionModeNone ? kThemeArrowCursor : kThemeCrossCursor;
}

void mySelectionInitialControls(WindowRef w, OSType placeFirst, OSType placeSecond, UInt8 saveLocations) {
  myCheckUncheckControl(w, placeFirst, 0, 1, 0);
  myCheckUncheckControl(w, placeSecond, 0, 1, 0);
  myCheckUncheckControl(w, kMySelectionDeleteStars, 0, 0, 0);
  myEnableDisableControl(w, kMySelectionOK, 0, 0);
  // The save checkbox starts checked only when saveLocations is 1.
  myCheckUncheckControl(w, kMySelectionSaveLocations, 0, 1, saveLocations == 1);
}

bool mySelectionClickInFrame(MySelectionWindowHead* r, EventRef event, double* x, double* y) {
  if (GetEventClass(event) != kEventClassControl || GetEventKind(event) != kEventControlClick) return false;
  if (!mySelectionClickPoint(r, event, x, y)) return false;
  const bool placing = r->mMode == 1 || r->mMode == 2;
  const double m = placing ? kPlacingMargin : kOtherMargin;
  // With a 640 px wide frame, a click while placing must land strictly between 24 and 616.
  if (!(m < *x && *x < double(r->mWidth) - m && m < *y && *y < double(r->mHeight) - m)) {
    SysBeep(1);
    return false;
  }
  return true;
}

bool mySelectionCommonCommand(MySelectionWindowHead* r, UInt32 commandID, void (*refresh)(MySelectionWindowHead*)) {
  switch (commandID) {
    case kMySelectionDeleteStars:
      r->mMode = r->mMode == kMySelectionModeDelete ? kMySelectionModeNone : kMySelectionModeDelete;
      refresh(r);
      // The pointing hand is set even when delete mode is turned off; the next window event resets
      // the cursor from the mode.
      SetThemeCursor(kThemePointingHandCursor);
      return true;
    case kMySelectionSaveLocations:
      // Any non-zero value turns the option off; zero turns it on as 1.
      r->mSaveLocations = r->mSaveLocations ? 0 : 1;
      return true;
    default:
      return false;
  }
}

UInt32 mySelectionCentroid(const MySelectionWindowHead* r, double x, double y, Float32* cx, Float32* cy) {
  // Box corner: a click at (120.4, 80) gives left 104 and top 64. Placing clicks lie more than 24
  // px inside every edge, so the corner is never negative.
  const UInt32 left = UInt32(std::rint(x - kCentroidBox / 2));
  const UInt32 top = UInt32(std::rint(y - kCentroidBox / 2));
  UInt32 background = 0;
  myCalculateImageSubCentroidClipped16Bit(r->mMono16FramePtr, left, top, kCentroidBox, kCentroidBox, r->mWidth * 2,
                                          cx, cy, &background, r->mWidth, r->mHeight);
  // Returns the level the centroid reported, which placeStar passes on to the width measurement.
  return background;
}
