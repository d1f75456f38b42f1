// Opening and closing a camera, and the control window's set-up.
//
// myFindAndOpenCamera takes a camera from the driver's list (the browser
// asks when more than one is attached), builds its camera control record,
// the "VideoWindow" and "ControlWindow" windows with their handlers and the
// histogram view, identifies the camera family, probes trigger, temperature
// and automatic shutter, sets the control window up and shows it.
// myCloseCameraWindows undoes all of it, from whatever state a failed
// opening left, and writes the camera's preferences. At most one camera is
// open: item 1 of menu 2 is disabled while one is.
//
// Everything here runs on the main thread.
#pragma once
#include "app/CameraWindowData.h"
#include "platform/hitoolbox/HIToolbox.h"

// The long-exposure cameras' EEPROM write-enable code, written to 0xF00
// before their iris registers (0x524, 0x824) are rewritten and cleared after.
// The simulated camera accepts this code; the value real cameras expect has
// not been confirmed, so nothing writes their EEPROM outside the simulation.
constexpr UInt32 kMyEEPROMWriteEnableCode = 0x5EE9A00Du;

// The iris values the closing leaves in the EEPROM of a long-exposure camera.
constexpr UInt32 kMyFrostlensIrisInquiry = 0x89001004u, kMyFrostlensIrisControl = 0x82001004u;
constexpr UInt32 kMyOtherIrisInquiry = 0x09004004u, kMyOtherIrisControl = 0x90000004u;
constexpr UInt32 kMyIrisReadFailed = 0xDEADBEEFu;

// automatic != 0 (start-up, scripting): every failure is silent. Otherwise
// a failure shows one alert.
void myFindAndOpenCamera(UInt32 automatic);

// The opening's identification of a camera just opened, its capability
// block copied: the control window's title, the UBT and long-exposure kinds,
// and for other cameras the mode check, the family flags and the trigger,
// temperature and automatic-shutter probes. 0, or the status that fails the
// opening (a failed capability copy on long-exposure cameras, no usable
// mode). The probes may leave the trigger on; the control window's set-up
// switches it off.
OSStatus myIdentifyCamera(MyCameraWindowDataStruct* record, OSStatus propertiesErr);

// The family flags by the camera's vendor word: the Point Grey check (and its
// Bayer board), shutters by absolute value, vendor 0x0050A6's register
// 0xF08 := 0, Bayer selectable for the rest.
void myIdentifyCameraVendor(MyCameraWindowDataStruct* record);

// The record's lookup tables, made by the opening and freed by the closing:
// the gamma table the 'GAMA' slider builds (mLUT16, published as mGammaLUT,
// with the two spares it is rebuilt in) and the percentile stretch's table
// (mLUT16b, as mStretchLUT). -108 when memory is short (what was made stays
// for the free). Not while frames flow.
OSStatus myAllocateLookUpTables(MyCameraWindowDataStruct* record);
void myFreeLookUpTables(MyCameraWindowDataStruct* record);

// The control window on the screen with its histogram slot, the last step of
// an opening: from here the histogram view and the temperature read-out paint
// into the slot (mControlWindowShown and mHistogramShown), until the closing
// takes the window down.
void myShowControlWindow(MyCameraWindowDataStruct* record);

// Closes the camera of the record, its windows and the record; null only
// resets the camera menu. Safe on a record that an opening left half built.
// A long-exposure thread that its stop could not see leave still uses the
// camera and the record: the close then takes the windows down but leaves
// the camera open and the record allocated (mCloseDeferred), and a later
// close of the same record, once the thread has left, closes the camera and
// frees the record.
void myCloseCameraWindows(MyCameraWindowDataStruct* record);

// The control window's set-up for a freshly opened camera: registers, the
// video-size list, preferences, trigger and temperature menus. 0, or the
// status of a missing 'VISZ' pop-up or of a failing size selection.
OSStatus myInitControlWindow(MyCameraWindowDataStruct* record);

// The handlers the opening installs (the preview window's events, its
// scroll bars, the control window's events and commands) and the video stop
// the closing runs.
OSStatus myPreviewWindowEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
void livePreviewWindowScrollImageUPPProc(ControlRef control, ControlPartCode part);
OSStatus myControlWindowEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
OSStatus myStopCamera(MyCameraWindowDataStruct* record);
