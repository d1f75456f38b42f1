// The camera control window's event handler: its size limits, zoom, redraw
// and close, and every command its controls send. Installed on the
// "ControlWindow" of an open camera with the camera control record as user
// data, for {'cmds' 1} and {'wind' 72, 26, 81, 82, 1, 2}.
#pragma once
#include "app/CameraLifecycle.h"
#include "app/CameraPrefs.h"  // myMovieFrameIntervalForItem
#include "app/CameraWindowData.h"
#include "platform/hitoolbox/HIToolbox.h"

// Sizes of the control window's content.
constexpr SInt16 kMyControlWindowWidth = 414;
constexpr SInt16 kMyControlWindowShortHeight = 108;  // histogram only: the zoomed-out state
constexpr SInt16 kMyControlWindowFullHeight = 566;

OSStatus myControlWindowEventHandler(EventHandlerCallRef inHandlerCallRef, EventRef inEvent, void* inUserData);

// A change of what the delivery thread reads to decode a frame (display code,
// colour byte, mosaic): hold, change, release. While the camera runs, the hold
// takes the frame callback away (true: release gives it back); idle, it
// changes nothing and returns false.
bool myHoldFrameCallback(MyCameraWindowDataStruct* record);
void myReleaseFrameCallback(MyCameraWindowDataStruct* record, bool held);
// The display code and colour byte of a 'FORT' item (1-8; others change
// nothing): items 2 and 4 decode the mosaic in colour, item 1 shows it as
// mono (a mono sensor: 'ARGB'), the rest 'ARGB'. Call it inside a hold.
void mySetDisplayFormatForItem(MyCameraWindowDataStruct* record, UInt32 item);

// The live measurement of a 'FHRP' item: 1 none, 2 the star's peak value,
// 3 FWHM and HFD, 4 the frames' sharpness; other items change nothing.
void mySetLiveMeasurement(MyCameraWindowDataStruct* record, SInt32 item);

// How the close box closes the camera: myCloseCameraWindows. Tests that open
// the camera their own way put their own closing here.
extern void (*gMyControlWindowClose)(MyCameraWindowDataStruct* record);
