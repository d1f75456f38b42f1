// Opening windows beside the camera's control window (see WindowPlacement.h).
#include "utilities/WindowPlacement.h"

#include <algorithm>
#include <vector>

#include "records/CameraWindowData.h"

namespace {

constexpr SInt16 kGap = 8;

bool Inside(const Rect& area, SInt16 h, SInt16 v) {
  return h >= area.left && h < area.right && v >= area.top && v < area.bottom;
}

bool Overlap(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

WindowRef myCameraControlWindow() {
  WindowRef any = nullptr;
  for (WindowRef w = FrontWindow(); w != nullptr; w = GetNextWindow(w)) {
    const auto* r = reinterpret_cast<const MyCameraWindowDataStruct*>(GetWRefCon(w));
    if (r == nullptr || r->mKind != kMyCameraWindowDataKind || r->mControlWindow == nullptr) continue;
    if (IsWindowVisible(w)) return r->mControlWindow;
    if (any == nullptr) any = r->mControlWindow;
  }
  return any;
}

void myPlaceWindowBeside(WindowRef window, WindowRef anchor, std::initializer_list<WindowRef> alsoClear) {
  if (window == nullptr || anchor == nullptr || window == anchor) return;
  Rect area, at, own;
  if (GetAvailableWindowPositioningBounds(GetMainDevice(), &area) != noErr) return;
  if (GetWindowBounds(anchor, kWindowContentRgn, &at) != noErr ||
      GetWindowBounds(window, kWindowContentRgn, &own) != noErr)
    return;
  // Only a window whose top-left corner still lies outside the work area gets placed; one already
  // inside keeps its place.
  if (Inside(area, own.left, own.top)) return;
  const SInt16 width = SInt16(own.right - own.left), height = SInt16(own.bottom - own.top);
  // Level with a window's top, held inside the work area.
  auto levelWith = [&](const Rect& beside) {
    SInt16 top = beside.top;
    // Pulls the top up so the bottom stays in the work area, e.g. bottom 800, height 300,
    // beside.top 600 gives 500; the max then keeps a very tall window from rising above area.top.
    if (top + height > area.bottom) top = SInt16(area.bottom - height);
    return std::max(top, area.top);
  };
  // The anchor comes first, so places beside it are tried before places beside any other window.
  std::vector<Rect> clear{at};
  for (WindowRef w : alsoClear) {
    Rect b;
    if (w != nullptr && w != window && w != anchor && IsWindowVisible(w) &&
        GetWindowBounds(w, kWindowContentRgn, &b) == noErr)
      clear.push_back(b);
  }
  // With only the anchor to keep clear, the fallback below makes the same right-then-left choice.
  if (clear.size() > 1) {
    auto fits = [&](SInt16 left, SInt16 top) {
      const Rect place{top, left, SInt16(top + height), SInt16(left + width)};
      if (place.left < area.left || place.right > area.right || place.top < area.top || place.bottom > area.bottom)
        return false;
      // Overlap uses strict comparisons, so a place that only touches a window's edge still fits.
      return std::none_of(clear.begin(), clear.end(), [&](const Rect& c) { return Overlap(place, c); });
    };
    for (const Rect& beside : clear) {
      const SInt16 top = levelWith(beside);
      // Right side first, then left, e.g. beside.right 500 gives left 508.
      for (SInt16 left : {SInt16(beside.right + kGap), SInt16(beside.left - kGap - width)}) {
        if (fits(left, top)) {
          MoveWindow(window, left, top, false);
          return;
        }
      }
    }
  }
  // Fallback: checks only horizontal room beside the anchor, so it may cover windows named in
  // alsoClear.
  SInt16 left;
  if (at.right + kGap + width <= area.right)
    left = SInt16(at.right + kGap);
  else if (at.left - kGap - width >= area.left)
    left = SInt16(at.left - kGap - width);
  else
    return;
  MoveWindow(window, left, levelWith(at), false);
}
