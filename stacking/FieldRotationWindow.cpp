// The "FRMO" command: the marking window where the user picks the same two
// stars on the first and the last frame, and the run that turns every frame
// back by its share of the measured angle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "media/MovieReading.h"
#include "pixel/Centroids.h"
#include "pixel/MonoConversions.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/CoreServices.h"
#include "stacking/FieldRotation.h"
#include "stacking/ProcessedMovie.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileDialogs.h"
#include "utilities/ImageViews.h"

namespace {

constexpr UInt32 kRecordKind = 0xAF;
constexpr OSType kFirst = FOUR_CHAR_CODE("FIRS"), kLast = FOUR_CHAR_CODE("LAST"), kDelete = FOUR_CHAR_CODE("DELT");
constexpr OSType kOK = FOUR_CHAR_CODE("ok  "), kImageArea = FOUR_CHAR_CODE("SCUM");
constexpr OSType kMovieTypes[] = {FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("MPEG"), FOUR_CHAR_CODE("VfW "),
                                  FOUR_CHAR_CODE("MPG ")};
constexpr float kEdge = 16.0f;

const EventTypeSpec kWindowEvents[] = {{kEventClassCommand, kEventCommandProcess},
                                       {kEventClassWindow, kEventWindowClose}};
const EventTypeSpec kViewEvents[] = {{kEventClassControl, kEventControlClick}};

void postError(OSStatus err) {
  if (err == userCanceledErr) return;
  char text[160];
  snprintf(text, sizeof text, "myFieldRotateMovie - A %d%s error has occured\n", int(err),
           myErrorReasonSuffix(err).c_str());
  myPostAlert("", text);
}

bool shownHasMark(const MyFieldRotationDataStruct* r) { return r->marked[r->shownFrame] > 0; }

void refreshButtons(MyFieldRotationDataStruct* r) {
  myEnableDisableControl(r->window, kOK, 0, r->marked[0] + r->marked[1] > 3 ? 1 : 0);
  myEnableDisableControl(r->window, kDelete, 0, shownHasMark(r) ? 1 : 0);
}

// The grey preview of a luma frame: A 0xFF, R = G = B = the high byte.
UInt8* makePreview(const UInt16* luma, size_t pixels) {
  auto* p = static_cast<UInt8*>(std::malloc(pixels * 4 + 64));
  if (p == nullptr) return nullptr;
  for (size_t i = 0; i < pixels; ++i) {
    p[4 * i] = 0xFF;
    p[4 * i + 1] = p[4 * i + 2] = p[4 * i + 3] = UInt8(luma[i] >> 8);
  }
  return p;
}

// Builds the marking window from the nib, sizes it to the frame, and installs the window handler.
// It then puts a scroll view in the content view and an image view of the shown frame inside it,
// with the click handler on that image view. It returns the first error. Pieces made before a
// failure stay in r, whose fields start zeroed from calloc, so takeDownWindow can undo exactly
// what exists.
OSStatus buildWindow(MyFieldRotationDataStruct* r) {
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("FieldRotationAdjust"), &r->window);
    DisposeNibReference(nib);
  }
  if (err != noErr) return err;
  SetWRefCon(r->window, SRefCon(r));
  UInt32 width = 0, height = 0, left = 0, top = 0;
  // When the helper returns 1, the window is moved and sized to fit the image. Otherwise the
  // window keeps its nib size and place.
  if (myCalcOptimumWindowSizeforHIView(r->window, kImageArea, 0, r->width, r->height, &width, &height, &left, &top) ==
      1) {
    MoveWindow(r->window, SInt16(left), SInt16(top), false);
    SizeWindow(r->window, SInt16(width), SInt16(height), true);
  }
  r->windowTarget = GetWindowEventTarget(r->window);
  r->windowHandlerUPP = NewEventHandlerUPP(myRotationAngleEventHandler);
  err = InstallEventHandler(r->windowTarget, r->windowHandlerUPP, std::size(kWindowEvents), kWindowEvents, r,
                            &r->windowHandler);
  if (err == noErr)
    err = HIScrollViewCreate(kHIScrollViewOptionsVertScroll | kHIScrollViewOptionsHorizScroll, &r->scrollView);
  if (err == noErr) {
    HIScrollViewSetScrollBarAutoHide(r->scrollView, true);
    err = HIViewFindByID(HIViewGetRoot(r->window), kHIViewWindowContentID, &r->contentView);
  }
  if (err == noErr) err = HIViewAddSubview(r->contentView, r->scrollView);
  if (err == noErr) {
    ControlRef area = nullptr;
    const ControlID areaID{kImageArea, 0};
    // The fallback frame, used when no placeholder control has kImageArea, sits at 20,20 and is
    // the image size capped at 760 x 510. With the placeholder, its bounds are used, but never
    // larger than the image.
    HIRect frame = CGRectMake(20, 20, std::min<UInt32>(r->width, 760), std::min<UInt32>(r->height, 510));
    if (GetControlByID(r->window, &areaID, &area) == noErr && area) {
      Rect b;
      GetControlBounds(area, &b);
      frame = CGRectMake(b.left, b.top, std::min<CGFloat>(b.right - b.left, r->width),
                         std::min<CGFloat>(b.bottom - b.top, r->height));
    }
    err = HIViewSetFrame(r->scrollView, &frame);
  }
  CGImageRef picture = nullptr;
  if (err == noErr) err = myRotationAngleTranferImage(r, &picture);
  if (err == noErr) err = HIImageViewCreate(picture, &r->imageView);
  CGImageRelease(picture);
  if (err == noErr) {
    r->viewHandlerUPP = NewEventHandlerUPP(myRotationAngleViewEventHandler);
    r->viewTarget = GetControlEventTarget(r->imageView);
    err = InstallEventHandler(r->viewTarget, r->viewHandlerUPP, std::size(kViewEvents), kViewEvents, r,
                              &r->viewHandler);
  }
  if (err == noErr) {
    HIImageViewSetAlpha(r->imageView, 1.0);
    HIImageViewSetOpaque(r->imageView, false);
    HIViewSetVisible(r->imageView, true);
    HIImageViewSetScaleToFit(r->imageView, false);
    err = HIViewAddSubview(r->scrollView, r->imageView);
  }
  if (err == noErr) HIViewSetVisible(r->scrollView, true);
  return err;
}

// Each step is guarded by a non-null test, so this is correct after a buildWindow that failed
// partway. Handlers and their UPPs go before the window they are attached to.
void takeDownWindow(MyFieldRotationDataStruct* r) {
  if (r->window) HideWindow(r->window);
  if (r->viewHandler) RemoveEventHandler(r->viewHandler);
  if (r->viewHandlerUPP) DisposeEventHandlerUPP(r->viewHandlerUPP);
  if (r->windowHandler) RemoveEventHandler(r->windowHandler);
  if (r->windowHandlerUPP) DisposeEventHandlerUPP(r->windowHandlerUPP);
  // Views not yet placed in the window are not disposed with it.
  if (r->imageView && GetControlOwner(r->imageView) == nullptr) DisposeControl(r->imageView);
  if (r->scrollView && GetControlOwner(r->scrollView) == nullptr) DisposeControl(r->scrollView);
  if (r->window) DisposeWindow(r->window);
}

// The marking window over the two luma frames; noErr with the four marks in
// x and y once the user accepts, userCanceledErr when cancelled.
OSStatus markStars(UInt16* firstLuma, UInt16* lastLuma, UInt32 width, UInt32 height, float x[4], float y[4]) {
  auto* r = static_cast<MyFieldRotationDataStruct*>(std::calloc(1, sizeof(MyFieldRotationDataStruct)));
  if (r == nullptr) return memFullErr;
  r->kind = kRecordKind;
  r->width = width;
  r->height = height;
  for (int i = 0; i < 4; ++i) {
    r->x[i] = r->y[i] = -1.0f;
    r->radius[i] = 8.0f;
  }
  r->firstLuma = firstLuma;
  r->lastLuma = lastLuma;
  const size_t pixels = size_t(width) * height;
  r->firstImage = makePreview(firstLuma, pixels);
  r->lastImage = makePreview(lastLuma, pixels);
  // If either preview could not be allocated, the result is memFullErr and no window is built.
  // takeDownWindow still runs on the zeroed record.
  OSStatus err = r->firstImage && r->lastImage ? buildWindow(r) : memFullErr;
  if (err == noErr) {
    r->accepted = 0;
    refreshButtons(r);
    // The radio values are set to match the first frame, which is shown because shownFrame is 0.
    mySetControlValue(r->window, kFirst, 0, 1);
    mySetControlValue(r->window, kLast, 0, 0);
    ShowWindow(r->window);
    SetThemeCursor(kThemeCrossCursor);
    RunAppModalLoopForWindow(r->window);
    SetThemeCursor(kThemeArrowCursor);
    // accepted is set by myEndModalOnOKCancel while the modal loop runs. Only the value 1 copies
    // the four marks out; any other value returns userCanceledErr, which the caller treats as
    // silent.
    if (r->accepted == 1) {
      std::copy(r->x, r->x + 4, x);
      std::copy(r->y, r->y + 4, y);
    } else {
      err = userCanceledErr;
    }
  }
  takeDownWindow(r);
  std::free(r->firstImage);
  std::free(r->lastImage);
  std::free(r);
  return err;
}

// Reads the frame at drawnAt - 1 and converts its RGB48 pixels to 16-bit luma of width times
// height. Passing a time plus one therefore reads the frame at that time.
OSStatus readLuma(MyProcessedMovieSource* src, TimeValue drawnAt, UInt16* luma) {
  const OSErr err = myReadProcessedMovieFrame(src, drawnAt - 1);
  if (err == noErr) myRGB48PtrToMonoRGB16(src->rgb48, luma, src->width, src->height, 1);
  return err;
}

}  // namespace

// Wraps the grey preview of the shown frame in a CGImage without copying it, draws that into a new
// bitmap context, and overlays a circle and a label for each filled slot of that frame. The result
// belongs to the caller. If the context cannot be made, the unmarked image is handed back together
// with memFullErr.
OSStatus myRotationAngleTranferImage(MyFieldRotationDataStruct* r, CGImageRef* out) {
  *out = nullptr;
  const size_t width = r->width, height = r->height, rowBytes = 4 * width;
  UInt8* grey = r->shownFrame == 0 ? r->firstImage : r->lastImage;
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  if (space == nullptr) return memFullErr;
  CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, grey, rowBytes * height, nullptr);
  CGImageRef plain = provider ? CGImageCreate(width, height, 8, 32, rowBytes, space, kCGImageAlphaPremultipliedFirst,
                                              provider, nullptr, false, kCGRenderingIntentDefault)
                              : nullptr;
  CGDataProviderRelease(provider);
  void* pixels = plain ? std::malloc(rowBytes * height) : nullptr;
  CGContextRef c =
      pixels ? CGBitmapContextCreate(pixels, width, height, 8, rowBytes, space, kCGImageAlphaPremultipliedFirst)
             : nullptr;
  CGColorSpaceRelease(space);
  if (c == nullptr) {
    std::free(pixels);
    *out = plain;
    return memFullErr;
  }
  CGContextSetInterpolationQuality(c, kCGInterpolationNone);
  CGContextDrawImage(c, CGRectMake(0, 0, CGFloat(width), CGFloat(height)), plain);
  CGImageRelease(plain);
  CGContextSelectFont(c, "Lucida Grande", 12, kCGEncodingMacRoman);
  CGContextSetTextDrawingMode(c, kCGTextFillStroke);
  CGContextSetRGBStrokeColor(c, 1.0, 0.1, 0.1, 1.0);
  CGContextSetRGBFillColor(c, 1.0, 0.1, 0.1, 1.0);
  for (int slot = 0; slot < 2; ++slot) {
    const int i = int(r->shownFrame) * 2 + slot;
    // Empty slots hold -1 and are skipped. The negated test also skips a NaN coordinate.
    if (!(r->x[i] > 0.0f)) continue;
    // Marks are in image rows counted from the top, while the context counts from the bottom. A
    // mark at y 100 in a 480-high frame is drawn at 380.
    const CGFloat cx = r->x[i], cy = CGFloat(height) - r->y[i], radius = r->radius[i];
    CGContextBeginPath(c);
    CGContextAddArc(c, cx, cy, radius, 0.0, 2.0 * M_PI, 0);
    CGContextStrokePath(c);
    char label[16];
    // The label gives the slot number and F or L for the first or last frame, for example " #2L"
    // for the second star on the last frame.
    snprintf(label, sizeof label, r->shownFrame == 0 ? " #%dF" : " #%dL", slot + 1);
    CGContextShowTextAtPoint(c, cx + radius + 2.0, cy - 6.0, label, std::strlen(label));
  }
  *out = CGBitmapContextCreateImage(c);
  CGContextRelease(c);
  std::free(pixels);
  return *out ? noErr : memFullErr;
}

// Hides the image view, hands it a freshly drawn picture and shows it again. The local reference
// is released once the view holds the image. The status of the redraw is not checked.
void myRotationAngleHIView(MyFieldRotationDataStruct* r) {
  HIViewSetVisible(r->imageView, false);
  CGImageRef picture = nullptr;
  myRotationAngleTranferImage(r, &picture);
  HIImageViewSetImage(r->imageView, picture);
  CGImageRelease(picture);
  HIViewSetVisible(r->imageView, true);
  HIViewSetNeedsDisplay(r->imageView, true);
}

// Acts only on command-process events; the window-close event it also receives returns
// eventNotHandledErr. The First and Last radios switch the shown frame, Delete empties the shown
// frame's marks, and any other command goes to myEndModalOnOKCancel, which records the outcome in
// r->accepted.
OSStatus myRotationAngleEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyFieldRotationDataStruct*>(userData);
  HICommand command;
  if (r == nullptr || GetEventClass(event) != kEventClassCommand || GetEventKind(event) != kEventCommandProcess ||
      GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command))
    return eventNotHandledErr;
  switch (command.commandID) {
    case kFirst:
    case kLast: {
      const UInt32 shown = command.commandID == kFirst ? 0 : 1;
      // Picking the frame already shown changes nothing and skips the redraw.
      if (r->shownFrame == shown) return noErr;
      r->shownFrame = shown;
      mySetControlValue(r->window, kFirst, 0, shown == 0 ? 1 : 0);
      mySetControlValue(r->window, kLast, 0, shown == 1 ? 1 : 0);
      myEnableDisableControl(r->window, kDelete, 0, shownHasMark(r) ? 1 : 0);
      myRotationAngleHIView(r);
      return noErr;
    }
    case kDelete:
      // Both slots of the shown frame are emptied together, and its count is reset. The next click
      // therefore refills slot 0, keeping slot and count in step. OK is disabled because this
      // frame no longer has two marks.
      for (int slot = 0; slot < 2; ++slot) r->x[r->shownFrame * 2 + slot] = r->y[r->shownFrame * 2 + slot] = -1.0f;
      r->marked[r->shownFrame] = 0;
      myEnableDisableControl(r->window, kOK, 0, 0);
      myEnableDisableControl(r->window, kDelete, 0, 0);
      SetThemeCursor(kThemeCrossCursor);
      myRotationAngleHIView(r);
      return noErr;
    default:
      return myEndModalOnOKCancel(r->window, command.commandID, &r->accepted) ? noErr : eventNotHandledErr;
  }
}

// Turns a click into an image pixel by adding the scroll origin, then refuses clicks within kEdge
// of any edge. Otherwise it fills the next free slot of the shown frame, shownFrame * 2 + marked,
// with the centroid found in a 32 x 32 box around the click. It returns eventNotHandledErr in
// every case, so the click also reaches later handlers.
OSStatus myRotationAngleViewEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyFieldRotationDataStruct*>(userData);
  if (r == nullptr || GetEventClass(event) != kEventClassControl || GetEventKind(event) != kEventControlClick)
    return eventNotHandledErr;
  Point local;
  if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof local, nullptr, &local) != noErr)
    return eventNotHandledErr;
  HIPoint origin{0, 0};
  EventRef ask = nullptr;
  // Asks the image view for its scroll origin. If the event cannot be made or answered, the origin
  // stays 0,0 and the click location is used as it is.
  if (CreateEvent(nullptr, kEventClassScrollable, kEventScrollableGetInfo, GetCurrentEventTime(),
                  kEventAttributeUserEvent, &ask) == noErr) {
    if (SendEventToControl(ask, r->imageView) == noErr)
      GetEventParameter(ask, kEventParamOrigin, typeHIPoint, nullptr, sizeof origin, nullptr, &origin);
    ReleaseEvent(ask);
  }
  // For example, a click at (100, 50) in a view scrolled to origin (200, 300) gives image point
  // (300, 350).
  const float x = float(local.h + origin.x), y = float(local.v + origin.y);
  if (!(kEdge < x && x < float(r->width) - kEdge && kEdge < y && y < float(r->height) - kEdge)) {
    SysBeep(1);
    return eventNotHandledErr;
  }
  UInt32& marked = r->marked[r->shownFrame];
  if (marked < 2) {
    const int i = int(r->shownFrame) * 2 + int(marked);
    const UInt16* luma = r->shownFrame == 0 ? r->firstLuma : r->lastLuma;
    UInt32 background = 0;
    // The box starts kEdge left of and above the click, so the click is its centre. Row bytes are
    // width * 2 because the luma is 16 bits. A click at x 100.4 gives a box starting at column 84.
    myCalculateImageSubCentroidClipped16Bit(luma, UInt32(std::rint(x - kEdge)), UInt32(std::rint(y - kEdge)), 32, 32,
                                            r->width * 2, &r->x[i], &r->y[i], &background, r->width, r->height);
    // A centroid at or below 0 means no star was found. The slot is emptied again and the count is
    // unchanged, so the next click retries the same slot.
    if (r->x[i] <= 0.0f) {
      r->x[i] = r->y[i] = -1.0f;
      SysBeep(1);
    } else {
      ++marked;
      myEnableDisableControl(r->window, kOK, 0, r->marked[0] == 2 && r->marked[1] == 2 ? 1 : 0);
      myEnableDisableControl(r->window, kDelete, 0, 1);
      myRotationAngleHIView(r);
    }
  }
  // Once the shown frame has both marks, further clicks only set the arrow cursor until Delete
  // empties it.
  SetThemeCursor(marked < 2 ? kThemeCrossCursor : kThemeArrowCursor);
  return eventNotHandledErr;
}

// Asks for a movie, opens and checks it, and reads the luma of its first and last frames. The user
// then marks the same two stars on both frames. After the save dialog, the movie is written with
// each frame turned by the measured angle divided by frames - 1. Cancelling a dialog or the
// marking window ends the command without an alert.
void myFieldRotateMovie() {
  FSRef movieFile{};
  if (myGetFSRefForReading(nullptr, CFSTR("Select Movie to Field Rotate"), &movieFile, FOUR_CHAR_CODE("****"),
                           SInt32(std::size(kMovieTypes)), kMovieTypes, 0xC47, 22) != noErr)
    return;
  MyProcessedMovieSource src;
  // A movie that cannot be opened or read has been told already, in words.
  if (myOpenProcessedMovieSource(movieFile, &src) != noErr) return;
  OSStatus err = noErr;
  // Each side must be at least 64 pixels; a frame of 63 or fewer pixels on either side is refused.
  if (src.width <= 63 || src.height <= 63) {
    myPostAlert("", "myFieldRotateMovie - Movie has no usable frames");
    myCloseProcessedMovieSource(&src);
    return;
  }
  err = myPrepareProcessedMovieSource(&src);
  const UInt32 frames = err == noErr ? myCountProcessedMovieFrames(&src) : 0;
  // At least 3 frames are required. The count also divides the angle later: an angle of 2.0 over 5
  // frames gives a step of 0.5.
  if (err == noErr && frames < 3) {
    myPostAlert("", "Movie has less than 3 frames, no point in doing this.");
    myCloseProcessedMovieSource(&src);
    return;
  }
  const size_t lumaBytes = size_t(src.width) * src.height * 2 + 64;
  // If preparing the source failed, no buffers are allocated and err carries through to postError
  // at the end.
  auto* firstLuma = static_cast<UInt16*>(err == noErr ? std::malloc(lumaBytes) : nullptr);
  auto* lastLuma = static_cast<UInt16*>(err == noErr ? std::malloc(lumaBytes) : nullptr);
  if (err == noErr && (firstLuma == nullptr || lastLuma == nullptr)) err = memFullErr;
  // The first and the last frame the movie's edits show, each read one unit past its start.
  if (err == noErr) err = readLuma(&src, src.firstFrame + 1, firstLuma);
  if (err == noErr) err = readLuma(&src, myGetMovieLastFrameTime(src.movie) + 1, lastLuma);
  float x[4], y[4];
  // x and y are filled only when markStars returns noErr; everything after depends on that.
  if (err == noErr) err = markStars(firstLuma, lastLuma, src.width, src.height, x, y);
  std::free(firstLuma);
  std::free(lastLuma);

  FSRef output{};
  if (err == noErr) {
    CFStringRef name = myProcessedMovieName("FIELDROT_", movieFile);
    err = myNavServSaveFileFSRef(nullptr, CFSTR("Save Field Rotated movie as:"), name, &output, 0,
                                 FOUR_CHAR_CODE("MooV"), 5, 21);
    if (name != nullptr) CFRelease(name);
  }
  OSErr timeCodeErr = noErr;
  if (err == noErr) {
    // The per-frame step is the whole angle measured between the marked pairs, divided by frames -
    // 1.
    const float step = myFieldRotationAngle(x, y) / float(frames - 1);
    UInt32 written = 0;
    err = myWriteFieldRotatedMovie(&src, output, step, &timeCodeErr, &written);
  }
  myCloseProcessedMovieSource(&src);
  // A time code error is reported in its own alert, even when the write itself returns noErr.
  if (timeCodeErr != noErr) {
    char text[160];
    snprintf(text, sizeof text, "myCopyTCToMovie of  %d / 0x%x%s has Occured.", int(timeCodeErr),
             unsigned(timeCodeErr), myErrorReasonSuffix(timeCodeErr).c_str());
    myPostAlert("", text);
  }
  if (err != noErr) postError(err);
}
