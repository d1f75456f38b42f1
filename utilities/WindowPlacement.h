// Where the windows the program opens over its camera go: beside the camera's
// control window where the screen has room, so that they do not cover it.
#pragma once
#include <initializer_list>

#include "platform/hitoolbox/HIToolbox.h"

// The control window of the open camera whose window is frontmost (else of
// any open camera); null when no camera is open.
WindowRef myCameraControlWindow();

// Moves `window`, not yet shown, beside `anchor`: level with its top (held
// inside the work area), to its right where the work area has room for the
// whole window, else to its left. A window that the program has already put
// in the work area (a remembered place) is left where it is, and so is one
// that fits on neither side; a null anchor changes nothing.
//
// `alsoClear` names windows that it should not cover either where the
// screen has room, such as the live preview (those not shown do not count):
// the first place that covers none of them is taken, beside the anchor,
// else beside each of them in turn (right, then left, level with its top);
// with room for none, beside the anchor as above.
void myPlaceWindowBeside(WindowRef window, WindowRef anchor, std::initializer_list<WindowRef> alsoClear = {});
