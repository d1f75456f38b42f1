// Opening windows beside the camera's control window (see WindowPlacement.h).
#include "utilities/WindowPlacement.h"

#include <algorithm>

#include "records/CameraWindowData.h"

namespace {

constexpr SInt16 kGap = 8;

bool Inside(const Rect& area, SInt16 h, SInt16 v) {
  return h >= area.left && h < area.right && v >= area.top && v < area.bottom;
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

void myPlaceWindowBeside(WindowRef window, WindowRef anchor) {
  if (window == nullptr || anchor == nullptr || window == anchor) return;
  Rect area, at, own;
  if (GetAvailableWindowPositioningBounds(GetMainDevice(), &area) != noErr) return;
  if (GetWindowBounds(anchor, kWindowContentRgn, &at) != noErr ||
      GetWindowBounds(window, kWindowContentRgn, &own) != noErr)
    return;
  if (Inside(area, own.left, own.top)) return;
  const SInt16 width = SInt16(own.right - own.left), height = SInt16(own.bottom - own.top);
  SInt16 left;
  if (at.right + kGap + width <= area.right)
    left = SInt16(at.right + kGap);
  else if (at.left - kGap - width >= area.left)
    left = SInt16(at.left - kGap - width);
  else
    return;
  SInt16 top = at.top;
  if (top + height > area.bottom) top = SInt16(area.bottom - height);
  top = std::max(top, area.top);
  MoveWindow(window, left, top, false);
}
