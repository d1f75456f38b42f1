// Where the windows the program opens over its camera go: beside the camera's
// control window where the screen has room, so that they do not cover it.
#pragma once
#include "platform/hitoolbox/HIToolbox.h"

// The control window of the open camera whose window is frontmost (else of
// any open camera); null when no camera is open.
WindowRef myCameraControlWindow();

// Moves `window`, not yet shown, beside `anchor`: level with its top (held
// inside the work area), to its right where the work area has room for the
// whole window, else to its left. A window that the program has already put
// in the work area (a remembered place) is left where it is, and so is one
// that fits on neither side; a null anchor changes nothing.
void myPlaceWindowBeside(WindowRef window, WindowRef anchor);
