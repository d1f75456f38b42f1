// Recordings an earlier run could not finish (killed, or the power cut),
// finished at this run's start and told: each on standard error, whole, in
// the capture log (after the movie's own entry, when its run never wrote
// it), and all of one look in one alert that lists the first few and counts
// the rest. Nobody at the screen started that work and a script
// may be driving the program (a restart after a crash at the telescope): the
// alert shows as a notice, which holds nothing up, and is answered at once
// where there is no screen.
//
// Main thread.
#pragma once
#include <string>
#include <vector>

#include "records/CameraWindowData.h"

// The program's start, before a camera is looked for, so it works with no
// camera plugged in: the recordings that the notes of the configuration
// directory name, whatever folder they are in (media/RecordingRecovery.h).
// Their capture-log lines wait for the first capture log of the run; their
// alert waits for myTellRecoveredRecordings.
void myRecoverNotedRecordings();
// The program's start, once the first camera is open or none was found:
// one alert for what the notes and that camera's save folder gave back.
// Recoveries after it (a camera opened later) are told at once.
void myTellRecoveredRecordings();

// A camera's opening, once its preferences are read: the recordings left
// without a note in its save folder (an earlier version's). Only a folder
// already known is looked in: nothing is asked. True when the run's
// recoveries left capture-log lines waiting: the opening starts the camera's
// capture log with them then.
bool myRecoverInterruptedRecordings(MyCameraWindowDataStruct* record);

// The capture-log lines (each ending in a carriage return) of the
// recoveries not yet written into a log; taken once.
std::vector<std::string> myTakeRecoveryLogLines();
