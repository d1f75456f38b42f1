// Scroll views and the scrollable-view protocol that their content answers.
#include <algorithm>
#include <cmath>

#include "platform/hitoolbox/ModelInternal.h"

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

namespace {

CGFloat viewWidth(ControlRef v) { return CGFloat(v->bounds.right - v->bounds.left); }
CGFloat viewHeight(ControlRef v) { return CGFloat(v->bounds.bottom - v->bounds.top); }

// The origin held so that the view never shows past the image's far edges.
CGPoint heldOrigin(ControlRef v, CGPoint want) {
  // Clamps to the range from zero to the image size less the view size; when the image is narrower
  // than the view that range is just zero. For example, image 500 x 300, view 200 x 100 and want
  // (350.7, -5) give maxX 300, maxY 200, floored (350, -5), held (300, 0).
  const CGFloat maxX = std::max<CGFloat>(0, CGFloat(v->imageWidth) - viewWidth(v));
  const CGFloat maxY = std::max<CGFloat>(0, CGFloat(v->imageHeight) - viewHeight(v));
  return CGPointMake(std::clamp<CGFloat>(std::floor(want.x), 0, maxX), std::clamp<CGFloat>(std::floor(want.y), 0, maxY));
}

// userData is the content view the handler was installed on. The liveness check keeps a handler
// outliving its view from touching freed state.
OSStatus scrollableHandler(EventHandlerCallRef, EventRef e, void* userData) {
  ControlRef v = static_cast<ControlRef>(userData);
  if (!isLiveControl(v)) return eventNotHandledErr;
  switch (GetEventKind(e)) {
    case kEventScrollableGetInfo: {
      HISize image = CGSizeMake(v->imageWidth, v->imageHeight);
      HISize view = CGSizeMake(viewWidth(v), viewHeight(v));
      // Line size is one pixel each way; readScrollBars never reads it back.
      HISize line = CGSizeMake(1, 1);
      HIPoint origin = v->scrollOrigin;
      SetEventParameter(e, kEventParamImageSize, typeHISize, sizeof image, &image);
      SetEventParameter(e, kEventParamViewSize, typeHISize, sizeof view, &view);
      SetEventParameter(e, kEventParamLineSize, typeHISize, sizeof line, &line);
      SetEventParameter(e, kEventParamOrigin, typeHIPoint, sizeof origin, &origin);
      return noErr;
    }
    // A ScrollTo event without an origin parameter returns GetEventParameter's status and leaves
    // the origin as it was.
    case kEventScrollableScrollTo: {
      HIPoint want;
      if (OSStatus s = GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof want, nullptr, &want))
        return s;
      // The wanted origin is floored and held inside the image before it is stored, so the origin
      // the next GetInfo reports can differ from the one asked for.
      v->scrollOrigin = heldOrigin(v, want);
      notify(Change::ControlChanged, v->window, v);
      return noErr;
    }
    default:
      return eventNotHandledErr;
  }
}

// A scroll view hears its content announce a change (the event climbs from
// the content to it) and reads the content's info again.
OSStatus scrollViewHandler(EventHandlerCallRef, EventRef e, void* userData) {
  ControlRef v = static_cast<ControlRef>(userData);
  // Only InfoChanged is claimed, so other scrollable events still climb past the scroll view.
  if (!isLiveControl(v) || GetEventKind(e) != kEventScrollableInfoChanged) return eventNotHandledErr;
  readScrollBars(v);
  return noErr;
}

}  // namespace

namespace skyloom::ui::internal {

// Sends GetInfo to the scroll view's content and copies its answer into the bar fields that
// ScrollViewBars reports.
void readScrollBars(ControlRef scrollView) {
  if (!isLiveControl(scrollView) || !scrollView->window) return;
  ControlRef content = nullptr;
  // The content is the first control in the window's list whose parent is the scroll view. Any
  // later children are not asked.
  for (auto& c : scrollView->window->controls)
    if (c->parent == scrollView) {
      content = c.get();
      break;
    }
  // Without content, or if the event cannot be made, the bars keep their last reading and barsRead
  // is unchanged.
  if (!content) return;
  EventRef e = nullptr;
  if (CreateEvent(nullptr, kEventClassScrollable, kEventScrollableGetInfo, GetCurrentEventTime(), 0, &e) != noErr)
    return;
  HISize image{0, 0}, view{0, 0};
  HIPoint origin{0, 0};
  // The image size, view size and origin must all come back. If any is missing, none of the three
  // is stored.
  const bool answered =
      SendEventToEventTarget(e, &content->target) == noErr &&
      GetEventParameter(e, kEventParamImageSize, typeHISize, nullptr, sizeof image, nullptr, &image) == noErr &&
      GetEventParameter(e, kEventParamViewSize, typeHISize, nullptr, sizeof view, nullptr, &view) == noErr &&
      GetEventParameter(e, kEventParamOrigin, typeHIPoint, nullptr, sizeof origin, nullptr, &origin) == noErr;
  ReleaseEvent(e);
  // The content may have gone while it answered.
  if (!answered || !isLiveControl(scrollView)) return;
  // From here on ScrollViewBars returns true for this view.
  scrollView->barsRead = true;
  scrollView->barImage = image;
  scrollView->barView = view;
  scrollView->barOrigin = origin;
  notify(Change::ControlChanged, scrollView->window, scrollView);
}

// Gives every child of the scroll view the scroll view's bounds. The child's origin is then held
// again, because a larger view lowers the largest allowed origin.
void fitScrollContent(ControlRef scrollView) {
  if (!scrollView->window) return;
  for (auto& c : scrollView->window->controls)
    if (c->parent == scrollView) {
      c->bounds = scrollView->bounds;
      c->scrollOrigin = heldOrigin(c.get(), c->scrollOrigin);
      notify(Change::ControlChanged, c->window, c.get());
    }
}

// Makes a view that belongs to no window. The model's looseViews list owns it, and adding it to
// liveControls lets isLiveControl accept it.
ControlRef newLooseView(OSType kind) {
  auto v = std::make_unique<OpaqueControlRef>();
  v->target.owner = v.get();
  v->kind = kind;
  ControlRef view = v.get();
  model().liveControls.insert(view);
  model().looseViews.push_back(std::move(v));
  return view;
}

// Built in, like the system's own view classes: not an installation the
// model can be told to fail, and the oldest handler of the view, so that
// handlers the application adds hear the events first.
template <size_t N>
void installBuiltInHandler(ControlRef view, EventHandlerProcPtr proc, const EventTypeSpec (&types)[N]) {
  auto h = std::make_shared<OpaqueEventHandlerRef>();
  h->target = &view->target;
  h->proc = proc;
  h->types.assign(std::begin(types), std::end(types));
  h->userData = view;
  // Putting it at the front of the list makes it the oldest handler, because each handler added
  // later comes after it.
  view->target.handlers.insert(view->target.handlers.begin(), h);
  model().liveHandlers.insert(h.get());
}

void installScrollableHandler(ControlRef view) {
  static const EventTypeSpec kTypes[] = {{kEventClassScrollable, kEventScrollableGetInfo},
                                         {kEventClassScrollable, kEventScrollableScrollTo}};
  installBuiltInHandler(view, scrollableHandler, kTypes);
}

}  // namespace skyloom::ui::internal

OSStatus HIScrollViewCreate(OptionBits options, HIViewRef* outView) {
  if (!outView) return paramErr;
  *outView = nullptr;
  if (OSStatus s = takeFailure("HIScrollViewCreate")) return s;
  ControlRef v = newLooseView(kControlKindHIScrollView);
  v->scrollOptions = options;
  // The scroll view supports embedding, so content views can have it as their parent.
  v->features = kControlSupportsEmbedding;
  // Built in, as the content's scrollable handler is.
  static const EventTypeSpec kTypes[] = {{kEventClassScrollable, kEventScrollableInfoChanged}};
  installBuiltInHandler(v, scrollViewHandler, kTypes);
  *outView = v;
  return noErr;
}

namespace skyloom::ui {

bool ScrollViewBars(ControlRef scrollView, ScrollBars* out) {
  // Returns false for a null out pointer, a dead or non-scroll view, and a scroll view whose bars
  // have not yet been read.
  if (!out || !isLiveControl(scrollView) || scrollView->kind != kControlKindHIScrollView || !scrollView->barsRead)
    return false;
  *out = ScrollBars{scrollView->barImage, scrollView->barView, scrollView->barOrigin};
  return true;
}

}  // namespace skyloom::ui

OSStatus HIScrollViewSetScrollBarAutoHide(HIViewRef v, Boolean autoHide) {
  if (!isLiveControl(v) || v->kind != kControlKindHIScrollView) return errUnknownControl;
  // Only records the flag. It is read back by the getter below.
  v->autoHide = autoHide != 0;
  return noErr;
}

Boolean HIScrollViewGetScrollBarAutoHide(HIViewRef v) {
  // Returns false for a dead view or a view of another kind, as well as for a scroll view whose
  // flag is off.
  return isLiveControl(v) && v->kind == kControlKindHIScrollView && v->autoHide;
}

OSStatus SendEventToControl(EventRef e, ControlRef c) {
  // A dead control gets errUnknownControl before any event target is looked up.
  if (!isLiveControl(c)) return errUnknownControl;
  return SendEventToEventTarget(e, GetControlEventTarget(c));
}
