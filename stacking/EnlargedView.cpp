/*
 * Implements the magnifier behaviour declared in the header: one controller shared by every
 * owner's view subclass, registering, creating and unregistering that subclass, the 3× blit into
 * the owner's window, and turning a mouse event into an image point. The controller reaches an
 * owner only through its EnlargedViewOwner. The owner's record is handed back as instance data at
 * construction, and its blit is called on draw. The blit keeps its pixel buffer in storage the
 * owner supplies, so the buffer lasts as long as the owner holds it.
 */
#include "stacking/EnlargedView.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/ImageViews.h"
#include "utilities/Controls.h"

// Order and count match kEnlargedViewEventCount; myRegisterEnlargedViewClass passes the whole
// table.
const EventTypeSpec kEnlargedViewEvents[kEnlargedViewEventCount] = {
    {kEventClassHIObject, kEventHIObjectConstruct}, {kEventClassHIObject, kEventHIObjectInitialize},
    {kEventClassHIObject, kEventHIObjectDestruct},  {kEventClassControl, kEventControlInitialize},
    {kEventClassControl, kEventControlDraw},        {kEventClassControl, kEventControlActivate},
    {kEventClassControl, kEventControlDeactivate},
};

OSStatus myEnlargedViewController(EventHandlerCallRef call, EventRef event, const EnlargedViewOwner* owner) {
  if (owner == nullptr || owner->record == nullptr || event == nullptr) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  if (cls == kEventClassHIObject) {
    switch (kind) {
      // Construct swaps the instance parameter for the owner's record as typeVoidPtr, which the
      // HIObject model keeps as the new object's instance data.
      case kEventHIObjectConstruct: {
        HIObjectRef instance = nullptr;
        GetEventParameter(event, kEventParamHIObjectInstance, typeHIObjectRef, nullptr, sizeof instance, nullptr,
                          &instance);
        if (owner->instance) *owner->instance = instance;
        void* record = owner->record;
        return SetEventParameter(event, kEventParamHIObjectInstance, typeVoidPtr, sizeof record, &record);
      }
      case kEventHIObjectInitialize:
        // Initialize is left to the base view class; without a call reference there is nothing to
        // pass it on to.
        return call != nullptr ? CallNextEventHandler(call, event) : OSStatus(eventNotHandledErr);
      case kEventHIObjectDestruct:
        return noErr;
      default:
        return eventNotHandledErr;
    }
  }
  if (cls == kEventClassControl) {
    switch (kind) {
      case kEventControlInitialize: {
        // The base class initializes first; its status is dropped and the features call's status
        // is returned.
        if (call != nullptr) CallNextEventHandler(call, event);
        return myAddControlFeatures(event, kControlSupportsEmbedding);
      }
      case kEventControlDraw:
      case kEventControlActivate:
      case kEventControlDeactivate:
        // A missing show flag or blit skips drawing; a missing centre pointer draws at 0.
        if (owner->showFlag && *owner->showFlag != 0 && owner->blit)
          owner->blit(owner->record, owner->centreX ? *owner->centreX : 0, owner->centreY ? *owner->centreY : 0);
        // Returns noErr whether or not the blit ran, so these events count as handled here.
        return noErr;
      default:
        return eventNotHandledErr;
    }
  }
  return eventNotHandledErr;
}

OSStatus myRegisterEnlargedViewClass(CFStringRef classID, EventHandlerUPP controller, void* record,
                                     HIObjectClassRef* outClass) {
  return HIObjectRegisterSubclass(classID, kHIViewClassID, 0, controller, kEnlargedViewEventCount,
                                  kEnlargedViewEvents, record, outClass);
}

HIObjectRef myCreateEnlargedView(WindowRef window, CFStringRef classID) {
  if (window == nullptr) return nullptr;
  HIObjectRef view = nullptr;
  if (HIObjectCreate(classID, nullptr, &view) != noErr || view == nullptr) return nullptr;
  HIViewRef content = nullptr;
  HIViewRef place = nullptr;
  HIRect frame;
  const HIViewID placeID = {FOUR_CHAR_CODE("ENLV"), 0};
  // The steps run in order and stop at the first failure: add to the content view, take the frame
  // of the {'ENLV', 0} placeholder, then show.
  if (HIViewFindByID(HIViewGetRoot(window), kHIViewWindowContentID, &content) != noErr ||
      HIViewAddSubview(content, view) != noErr ||
      HIViewFindByID(HIViewGetRoot(window), placeID, &place) != noErr || HIViewGetFrame(place, &frame) != noErr ||
      HIViewSetFrame(view, &frame) != noErr || HIViewSetVisible(view, true) != noErr) {
    DisposeControl(view);
    return nullptr;
  }
  return view;
}

void myUnregisterEnlargedViewClass(HIObjectClassRef* classRef) {
  if (classRef == nullptr || *classRef == nullptr) return;
  // A failed unregister leaves the reference set, so the caller can try again.
  if (HIObjectUnregisterClass(*classRef) == noErr) *classRef = nullptr;
}

void myEnlargedViewBlit3X(WindowRef window, const EnlargedViewSource* source, UInt32 show, UInt32 x, UInt32 y,
                          UInt8** buffer) {
  if (window == nullptr || buffer == nullptr) return;
  CGContextRef context = nullptr;
  if (CreateCGContextForPort(GetWindowPort(window), &context) != noErr || context == nullptr) return;
  CGContextSaveGState(context);
  Rect port;
  GetPortBounds(GetWindowPort(window), &port);
  // Used to flip coordinates: CG's origin is the port's bottom left, so the box's QuickDraw bottom
  // becomes portHeight − bottom.
  const SInt32 portHeight = port.bottom - port.top;
  ControlRef place = nullptr;
  const ControlID placeID = {FOUR_CHAR_CODE("ENLV"), 0};
  if (GetControlByID(window, &placeID, &place) == noErr && place != nullptr) {
    Rect b;
    GetControlBounds(place, &b);
    const SInt32 left = b.left + 2, top = b.top + 2, right = b.right - 2, bottom = b.bottom - 2;
    const SInt32 w = right - left, h = bottom - top;
    if (w > 0 && h > 0) {
      if (*buffer == nullptr) {
        // Columns and rows past the last whole 3x3 cell are never filled by
        // the enlargement: they show white, as the background does.
        const size_t size = size_t(h) * (4 * size_t(w) + 16) + 64;
        *buffer = static_cast<UInt8*>(std::malloc(size));
        // 0xFF in every byte is opaque white, matching the filled background.
        if (*buffer != nullptr) std::memset(*buffer, 0xFF, size);
      }
      const CGRect where = CGRectMake(left, portHeight - bottom, w, h);
      CGContextSetRGBFillColor(context, 1.0, 1.0, 1.0, 1.0);
      // Filled even when nothing is drawn over it, so a hidden magnifier shows blank white.
      CGContextFillRect(context, where);
      if (*buffer != nullptr && show != 0) {
        // With no source the buffer keeps the last enlargement, which is drawn again.
        if (source != nullptr && source->base != nullptr)
          myExtractARGB32BlockFromImageAndScale3X(source->base, source->bitsPerPixel, source->width, source->height,
                                                  source->rowBytes, SInt32(x), SInt32(y), *buffer, UInt32(w),
                                                  UInt32(h), UInt32(w) * 4);
        // No release callback, so the provider does not free the buffer; it stays owned through
        // *buffer.
        CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, *buffer, size_t(h) * size_t(w) * 4, nullptr);
        CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
        CGImageRef image = nullptr;
        if (provider && space)
          image = CGImageCreate(size_t(w), size_t(h), 8, 32, size_t(w) * 4, space, kCGImageAlphaNoneSkipFirst,
                                provider, nullptr, false, kCGRenderingIntentDefault);
        if (image) CGContextDrawImage(context, where, image);
        CGImageRelease(image);
        CGColorSpaceRelease(space);
        CGDataProviderRelease(provider);
      }
    }
  }
  CGContextRestoreGState(context);
  // Pushes the drawing to the window once the saved state is restored.
  CGContextSynchronize(context);
  CGContextRelease(context);
}

// Example with origin 100 and size 40: 90 gives 0, 120 gives 20, 150 gives 40.
UInt32 myEnlargedViewClampAxis(SInt32 coordinate, SInt32 origin, SInt32 size) {
  if (coordinate <= origin) return 0;
  // Widened to 64 bits so origin + size cannot overflow; a negative size clamps to 0.
  if (SInt64(coordinate) >= SInt64(origin) + size) return size < 0 ? 0 : UInt32(size);
  return UInt32(coordinate - origin);
}

OSStatus myEnlargedViewImagePoint(EventRef event, WindowRef window, const Rect& frame, double originX,
                                  double originY, double zoom, UInt32* x, UInt32* y) {
  Point where{0, 0};
  // The window-local location is tried first. The global one is the fallback and is converted to
  // the window.
  if (GetEventParameter(event, kEventParamWindowMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr, &where) !=
      noErr) {
    if (GetEventParameter(event, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof where, nullptr, &where) !=
        noErr)
      return eventParameterNotFoundErr;
    SkyloomGlobalToLocal(window, &where);
  }
  const UInt32 h = myEnlargedViewClampAxis(where.h, frame.left, frame.right - frame.left);
  const UInt32 v = myEnlargedViewClampAxis(where.v, frame.top, frame.bottom - frame.top);
  // A zero, negative or NaN zoom counts as 1, so there is no division by zero.
  if (!(zoom > 0)) zoom = 1.0;
  // Saturating float-to-integer conversions: a negative origin gives 0.
  auto whole = [](double value) -> UInt32 {
    // NaN fails this test as well and gives 0.
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return UInt32(value);
  };
  // Example: clamped h 20, originX 100 and zoom 2 give 60.
  if (x) *x = whole((double(h) + originX) / zoom);
  if (y) *y = whole((double(v) + originY) / zoom);
  return noErr;
}

bool myEnlargedViewScrollOrigin(HIViewRef imageView, const char* sendFailure, HIPoint* origin) {
  EventRef e = nullptr;
  // A user event built only to query the view; it is released on every path after creation.
  if (CreateEvent(nullptr, kEventClassScrollable, kEventScrollableGetInfo, GetCurrentEventTime(),
                  kEventAttributeUserEvent, &e) != noErr) {
    std::fprintf(stderr, "CreateEvent( NULL, kEventClassScrollable, kEventScrollableGetInfo failed\n");
    return false;
  }
  bool ok = false;
  if (SendEventToControl(e, imageView) != noErr) {
    // sendFailure is written as given, with no newline added.
    std::fputs(sendFailure, stderr);
  } else if (OSStatus err = GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof *origin, nullptr,
                                              origin)) {
    std::fprintf(stderr, "GetEventParameter( tempEvent, kEventParamOrigin, typeHIPoint err %d%s\n", int(err),
                 myErrorReasonSuffix(err).c_str());
  } else {
    ok = true;
  }
  ReleaseEvent(e);
  return ok;
}

bool myEnlargedViewMousePoint(EventRef event, WindowRef window, HIViewRef scrollView, HIViewRef imageView,
                              const char* sendFailure, UInt32* x, UInt32* y) {
  HIPoint origin;
  if (imageView == nullptr || scrollView == nullptr || !myEnlargedViewScrollOrigin(imageView, sendFailure, &origin))
    return false;
  Rect frame;
  GetControlBounds(scrollView, &frame);
  // Zoom 1 adds the scroll origin without scaling. Outputs are written only on success, so a
  // failure leaves them as they were.
  return myEnlargedViewImagePoint(event, window, frame, origin.x, origin.y, 1.0, x, y) == noErr;
}
