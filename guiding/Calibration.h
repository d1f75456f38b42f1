// Calibration of the mount on the sensor, and the two small pieces of the
// guiding window that go with it: the declination entry and the Dec tracking
// pop-up.
//
// Calibration is a state machine stepped by a 1 s event-loop timer on the
// main thread. Each step starts a guide pulse and then waits until the
// centroid step on the delivery thread has averaged a new position
// (mTrackingPhase -1, position in mStartX/mStartY); from those positions it
// derives the rates, directions and the RA line the correction step uses.
#pragma once
#include "platform/coreservices/MacTypes.h"
#include "platform/hitoolbox/HIToolbox.h"

struct MyCameraWindowDataStruct;

// Failure code of a calibration that saw no motion.
constexpr SInt32 kCalibrationNoMotion = -6969;
// The stages of a calibration, as kept in the block's mCalibrationStage (the
// negative of the stage after a failure there) and shown in its messages.
enum MyCalibrationStage : SInt32 {
  kCalibrationStart = 0,           // the run's figures cleared, then a pause
  kCalibrationFirstPosition = 1,   // the start position, then the first west move
  kCalibrationGrowWest = 2,        // west moves grown until they move the object far enough
  kCalibrationGrowEast = 3,        // east moves likewise
  kCalibrationMeasureWest1 = 4,    // three measured moves each way, alternating
  kCalibrationMeasureEast1 = 5,
  kCalibrationMeasureWest2 = 6,
  kCalibrationMeasureEast2 = 7,
  kCalibrationMeasureWest3 = 8,
  kCalibrationMeasureEast3 = 9,
  kCalibrationRAResult = 10,       // the RA rates and orientation; Dec follows if asked for
  kCalibrationDecSlack = 20,       // the first half-move taking up the Dec slack
  kCalibrationDecSlackAgain = 21,  // a second one when the first moved too little
  kCalibrationDecFirstMove = 22,   // the first full Dec move, up or (down only) down
  kCalibrationDecUp = 23,          // the up move measured, grown until it shows
  kCalibrationDecDownSlack = 24,   // the down slack taken up
  kCalibrationDecDown = 25,        // the down move measured, grown until it shows
  kCalibrationCompleted = 50,
};

// The timer procedure: one step per tick; the user data is the camera record.
void myCalibrateCameraTimedProc(EventLoopTimerRef timer, void* record);
// Stops calibration (stop-all, pulse cancelled, timer removed), lowers the
// calibrating counter and restores the guiding window's controls.
void myRemoveCalibrationTimedProc(MyCameraWindowDataStruct* record);

// Asks for a declination in degrees in "EnterDeclination" (a sheet on parent,
// else a window of its own). 0 with *value the accepted number; -108 without
// memory; otherwise the failing toolbox status with *value unchanged.
OSStatus myGetDecSettings(WindowRef parent, float* value);
// The command handler of the entry window; the user data is its record.
OSStatus myGetDecUPPProc(EventHandlerCallRef handlerCall, EventRef event, void* entry);
// Rebuilds the 'TKDE' pop-up of the window from the last calibration.
void myChangeDecSelectionMenu(WindowRef window, MyCameraWindowDataStruct* record);
