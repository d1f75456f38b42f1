// Frame grabs to disk, movie recording and the capture log.
//
// A grab names its file, arms the pipeline's grab buffer and turns the
// control window's grab button into a cancel button; the display timer saves
// the filled buffer and calls myDoFileFinnishUp. A recording names its movie,
// creates the recorder with the current mode's geometry and code and lets the
// pipeline hand frames to it until myStopRecordMovie, which detaches the
// recorder from the delivery thread before it closes the movie, stamps the
// time-code track and finishes the file; the recording's note covers the
// movie until its capture-log entry is on the disk (media/RecordingRecovery.h)
// and a second quit request waits for that. Finishing a capture: the rename
// sheet (naming mode 4), the capture-log entry with the camera settings and
// an optional note, and opening the file afterwards.
//
// Everything here runs on the main thread.
#pragma once
#include <functional>
#include <string>

#include "records/CameraWindowData.h"
#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/hitoolbox/HIToolbox.h"

// The last note typed into the note sheet (at most 1023 characters); the
// sheet starts with it.
extern char gNoteString[1024];

// Capture kinds of myDoFileFinnishUp.
enum : UInt32 {
  kMyCaptureMovie = 0,
  kMyCaptureFrame = 1,
  kMyCaptureAveraged = 2,
  kMyCaptureSummed = 3,
};

// The save folder: the one the user chose, kept until the user chooses
// another. When it cannot be found now (its disk not mounted yet, or away
// for a moment), a person at the screen is asked for a folder, told which
// one is missing; with nobody to answer (a script's capture, no screen) the
// capture is refused with the File Manager's status for the missing folder
// (-120), and the chosen folder is looked for again at the next capture.
// Not finding it never forgets it: the preferences keep it as chosen.
// -1 for a null record, -128 when the user cancelled the folder dialog.
OSStatus myFindDefaultSaveFileLocation(MyCameraWindowDataStruct* record, SInt16* vRefNum, SInt32* dirID);

// The words that say the chosen save folder cannot be found, naming it by
// where it was ("The chosen folder “/media/night/Captures” cannot be
// found."); "" when no folder was chosen or it is there. The failures of a
// capture refused for it carry them on a line of their own.
std::string myMissingSaveFolderWords(const MyCameraWindowDataStruct* record);

// The next single-frame file name into mFrameFileSpec: "<stamp>_L",
// "<stamp>_U" (with hundredths) or "<ten digits>_S", and the picture kind's
// extension. A name is never one of a file already in the folder: a taken
// stamped name gets a counter ("..._L-2.tiff"), and a numbered name takes the
// next number no capture in the folder carries (mFileCounter goes on after
// it), so the numbers go on across sessions. -43 (no such file) is the usual
// result. -50 (nothing named) for a picture kind or naming mode outside the
// tables.
OSStatus myFillInFSSpec(MyCameraWindowDataStruct* record);

// Writes a capture into mFrameFileSpec without replacing any file: the name is
// taken first by making the file (which fails when the name exists), and when
// another program or capture has taken it since it was made, the next free
// name goes into mFrameFileSpec. write() then writes the file there (it may
// read mFrameFileSpec); when it writes nothing, the name is given back. The
// result is write()'s, or why no name could be taken.
OSStatus myWriteCaptureFile(MyCameraWindowDataStruct* record, const std::function<OSStatus()>& write);

// Arms a single-frame grab: names the file, allocates the grab buffer, sets
// the hand-off fields and switches the controls. 0, the naming status (with
// an alert), -108 (with an alert) or -9074 while the old buffer is busy.
OSStatus mySaveAFrameToDisk(MyCameraWindowDataStruct* record, UInt8 timeoutOn);

// Finishes a saved capture of `kind` holding `frameCount` frames: rename
// sheet, capture log and note, open afterwards. The file is mMovieFileSpec
// for kind 0, else mFrameFileSpec.
OSStatus myDoFileFinnishUp(MyCameraWindowDataStruct* record, UInt32 kind, UInt32 frameCount);

// A grabbed frame that could not be saved: the alert "ORXDCAMSaveRAWFrametoDisk
// Failed with Err = ... - Frame not saved (reason)", the same in the capture
// log with the frame's name, and the status kept for the script that asks
// (mLastGrabStatus).
void myReportGrabNotSaved(MyCameraWindowDataStruct* record, OSStatus err);

// A grab whose frame did not arrive in time: the alert of keys "HWERR" and
// "GRABTIMEOUT", the same words in the capture log with the frame's name and
// the status (-1712), and the status kept for the script that asks.
void myReportGrabTimedOut(MyCameraWindowDataStruct* record);

// Command handlers of the rename and note sheets.
OSStatus myReNameFileProcHandler(EventHandlerCallRef next, EventRef event, void* userData);
OSStatus myAddANoteEventHandlerProc(EventHandlerCallRef next, EventRef event, void* userData);

// Starts a recording: 0 while recording, else the failing status (with an
// alert and the controls left as they were). Frames are recorded from the
// moment it returns; the recorder's writer finishes preparing the movie
// meanwhile, and should that fail the recording ends as a start that failed
// (the same alert, no movie kept): at the next display-timer tick, or at the
// stop.
OSStatus mySetUpRecordMovie(MyCameraWindowDataStruct* record);
// Waits until the recording just started has its movie prepared: 0, or the
// failure, already told and the recording ended (for a script, whose reply
// says whether the recording started).
OSStatus myWaitForRecordingPrepared(MyCameraWindowDataStruct* record);
// The recorder could not prepare its movie: the display timer ends the
// recording.
bool myRecordingFailedToStart(MyCameraWindowDataStruct* record);
// Stops a recording (and restores the controls; only that when idle). 0, or
// why the recording left no movie: kMovieNoFramesErr when it ended before
// its first frame (said on standard error and in the capture log), else the
// recorder's status.
OSStatus myStopRecordMovie(MyCameraWindowDataStruct* record);

// A capture-log entry's first line: "=================== File:<name> #frames
// <count>" (or "# averaged frames", "# summed frames" by kind), the name cut
// so that the line ends in its count, and a carriage return.
std::string myCaptureLogEntryLine(UInt32 kind, const char* name, UInt32 count);

// Tests: the steps of finishing a recording, at each of which the pause
// point installed is called (nullptr: none). Main thread.
enum MyRecordingFinishStep : int {
  kMyRecordingClosed = 1,     // the movie whole on the disk, without its time code
  kMyRecordingTimeCodeAdded,  // its time code added, its capture-log entry not yet written
  kMyRecordingLogWritten,     // its entry written and on the disk, its note not yet told so
  kMyRecordingLogged,         // all done and said in the note, which has not gone yet
};
void SkyloomSetRecordingFinishPausePoint(void (*pause)(int step));

// Writes the text into the capture log when the log is on; the log is opened
// (in the save folder, which must be known: nothing is asked here) when it
// is not yet, the lines of this run's recoveries going in first.
void myWriteCaptureLog(MyCameraWindowDataStruct* record, const char* text);
// Closes the capture log: the camera stopped. The next logged capture opens
// the next one.
void myCloseCaptureLog(MyCameraWindowDataStruct* record);

// The recorder's pixel-format code and time scale for the record's current
// mode, as a recording would be created with.
UInt32 myRecordPixelFormatCode(const MyCameraWindowDataStruct* record);
SInt32 myRecordTimeScale(const MyCameraWindowDataStruct* record);

// Enables and disables the control window's grab and recording controls and
// menu 2's items for the recording state.
void mySetRecordingControls(MyCameraWindowDataStruct* record, bool recording);
