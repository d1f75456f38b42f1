// Dragging with the button held (TrackMouseLocation fed by the user's drag),
// view frames and the window's content view.
#include <cmath>

#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/hitoolbox/ModelInternal.h"

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

// The model's mouse tracking hands out points from a feed that UserDragPath fills before sending
// the mouse-down, so a tracking loop run by the window sees the drag. Points it leaves unread are
// sent as drag events, then a mouse-up at the path's end. Frames are derived from bounds kept in
// window content coordinates, relative to the parent's top-left.
const HIViewID kHIViewWindowContentID = {FOUR_CHAR_CODE("wind"), 1};

// Says dragged only while points remain after the one taken: feed [a,b] gives a dragged, then b
// released; an empty feed gives lastMouse, released.
OSStatus TrackMouseLocation(struct OpaqueGrafPtr*, Point* outPt, MouseTrackingResult* outResult) {
  Model& m = model();
  MouseTrackingResult result = kMouseTrackingMouseReleased;
  if (!m.trackFeed.empty()) {
    m.lastMouse = m.trackFeed.front();
    m.trackFeed.pop_front();
    if (!m.trackFeed.empty()) result = kMouseTrackingMouseDragged;
  }
  if (outPt) *outPt = m.lastMouse;
  if (outResult) *outResult = result;
  return noErr;
}

// Unlike TrackMouseLocation, every point taken reports dragged, so release comes one call later,
// on an empty feed; modifiers are always 0.
OSStatus TrackMouseLocationWithOptions(struct OpaqueGrafPtr*, OptionBits, EventTimeout, Point* outPt,
                                       UInt32* outModifiers, MouseTrackingResult* outResult) {
  Model& m = model();
  MouseTrackingResult result = kMouseTrackingMouseReleased;
  if (!m.trackFeed.empty()) {
    m.lastMouse = m.trackFeed.front();
    m.trackFeed.pop_front();
    result = kMouseTrackingMouseDragged;
  }
  if (outPt) *outPt = m.lastMouse;
  if (outModifiers) *outModifiers = 0;
  if (outResult) *outResult = result;
  return noErr;
}

OSStatus HIViewGetFrame(HIViewRef view, HIRect* out) {
  if (!out) return paramErr;
  if (!isLiveControl(view)) return errUnknownControl;
  if (view->isRoot) return HIViewGetBounds(view, out);
  Rect b = view->bounds;
  // Example: parent top-left (10,20), view left 30, top 25, so the frame origin is (20,5).
  const SInt16 top = view->parent ? view->parent->bounds.top : 0;
  const SInt16 left = view->parent ? view->parent->bounds.left : 0;
  *out = CGRectMake(CGFloat(b.left - left), CGFloat(b.top - top), CGFloat(b.right - b.left),
                    CGFloat(b.bottom - b.top));
  return noErr;
}

OSStatus HIViewSetFrame(HIViewRef view, const HIRect* frame) {
  if (!frame) return paramErr;
  if (!isLiveControl(view) || view->isRoot) return errUnknownControl;
  const SInt16 top = view->parent ? view->parent->bounds.top : 0;
  const SInt16 left = view->parent ? view->parent->bounds.left : 0;
  Rect b;
  // Whole pixels, as the controls' bounds are kept.
  b.left = SInt16(left + std::lround(frame->origin.x));
  b.top = SInt16(top + std::lround(frame->origin.y));
  b.right = SInt16(b.left + std::lround(frame->size.width));
  b.bottom = SInt16(b.top + std::lround(frame->size.height));
  SetControlBounds(view, &b);
  if (view->kind == kControlKindHIScrollView) fitScrollContent(view);
  return noErr;
}

namespace skyloom::ui {

OSStatus UserDragPath(WindowRef w, Point from, const std::vector<Point>& path, ControlRef over) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  Model& m = model();
  // Set before the mouse-down so tracking started while it is handled reads the path.
  m.trackFeed.assign(path.begin(), path.end());
  OSStatus s = UserMouseInWindow(w, kEventMouseDown, from, 0, 1, over);
  // Whatever the window did not track goes to it as plain drag events.
  std::deque<Point> rest;
  // Swapping empties the feed, so later tracking calls report release.
  rest.swap(m.trackFeed);
  if (s != noErr) return s;
  Point last = path.empty() ? from : path.back();
  // Liveness is checked each step because a handler may dispose the window or the control.
  while (!rest.empty() && isLiveWindow(w)) {
    Point p = rest.front();
    rest.pop_front();
    // The final point is skipped here; it goes as the mouse-up below.
    if (rest.empty()) break;
    UserMouseInWindow(w, kEventMouseDragged, p, 0, 1, over && isLiveControl(over) ? over : nullptr);
  }
  if (isLiveWindow(w)) UserMouseInWindow(w, kEventMouseUp, last, 0, 1, over && isLiveControl(over) ? over : nullptr);
  return noErr;
}

}  // namespace skyloom::ui

OSStatus HIViewConvertPoint(HIPoint* point, HIViewRef from, HIViewRef to) {
  if (!point) return paramErr;
  if ((from && !isLiveControl(from)) || (to && !isLiveControl(to))) return errUnknownControl;
  // Views of different windows share no coordinates.
  if (from && to && from->window != to->window) return errUnknownControl;
  // Every view's bounds are kept in its window's content coordinates.
  auto topLeft = [](HIViewRef v) {
    // A null or root view stands at the content origin.
    return (v == nullptr || v->isRoot) ? CGPointMake(0, 0) : CGPointMake(v->bounds.left, v->bounds.top);
  };
  const CGPoint a = topLeft(from), b = topLeft(to);
  point->x += a.x - b.x;
  point->y += a.y - b.y;
  return noErr;
}
