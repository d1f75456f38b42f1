// Recordings cut off by a kill or a power cut, finished at a later start.
//
// While a movie is recorded two things on the disk tell of it:
// - the record at the start of its reserve file (`temp` and a number, beside
//   the movie): the movie's name, its frame layout and the pace of the
//   frames written so far. It moves to a small file of its own when close
//   gives the reserve's room back, and goes once the movie is finished.
// - a note in the configuration directory ("recordings" under
//   $XDG_CONFIG_HOME/skyloom), one file a recording, named "<pid>-<n>.note",
//   naming the movie's absolute path, its reserve file and the volume it is
//   on, and what makes the movie this recording's own: the movie file's
//   device and inode, and the frame size and first frame's offset its record
//   gives. The program always looks there, whatever folder it saves into and
//   whether or not the preferences naming that folder were ever written.
// Both are on the disk (synced) before the writer writes its first frame;
// each is held locked by the recorder while it runs, so a recovery never
// takes a live recording of another process. Before the first frame is
// written the note also gets the recording's start (for its time code).
//
// A closed movie is not done yet: its time-code track is added and its
// capture-log entry written after close. The record goes once the movie's
// header is on the disk; the note stays, locked by whoever finishes the
// movie, and says each step as it is done (the time code added, where in
// which capture log the entry goes, the entry written). It goes last, so a
// kill or a power cut at any step leaves a note by which the next start
// finishes what is missing, and only that.
//
// Finishing a movie indexes every whole frame it holds (a frame cut short is
// removed), gives them the pace the record kept and writes the header, as
// close would have; the reserve file is deleted. Nothing is written into a
// file that is not the recording's: before any write the file under the
// movie's name must be the one recorded (its device and inode, as the note
// and the record keep them) and hold what the record describes (the zeros
// before the first frame, each raw Bayer frame's pattern code). Anything else
// under that name (another file, a link, a named pipe, a device, a folder) is
// never opened for writing, nor opened at all unless it is a plain file, and
// no look at what a note names waits.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"

struct MyMovieRecorderStruct;

enum : OSStatus {
  // An interrupted movie whose record is gone (its reserve file deleted):
  // nothing tells its frames apart, it cannot be indexed.
  kMovieRecordLostErr = -2049,
  // What stands under an interrupted movie's name is not its recording
  // (MyRecoveredMovie::standing says what it is): it is left as it is.
  kMovieNotTheRecordingErr = -2050,
  // A recovered movie's start was not kept (a recording of an earlier
  // version): it gets no time code.
  kMovieNoStartErr = -2051,
};

// What stands under an interrupted recording's name, when it is not the
// recording.
enum MyMovieStanding : UInt8 {
  kMovieStandsAsRecorded = 0,
  kMovieStandsAnotherFile,   // a file, not the one recorded (another device or inode)
  kMovieStandsOtherBytes,    // the file's bytes are not those its record describes
  kMovieStandsLink,          // a symbolic link, which is not followed
  kMovieStandsPipe,          // a named pipe
  kMovieStandsDevice,        // a device
  kMovieStandsFolder,        // a folder
  kMovieStandsSocket,        // a socket
};

// An interrupted recording found, and what became of it.
struct MyRecoveredMovie {
  std::string name;     // the movie's file name
  std::string path;     // its absolute path
  UInt32 frames = 0;    // whole frames indexed
  UInt64 cutBytes = 0;  // bytes of a frame cut short, removed
  // noErr: finished. kMovieNoFramesErr: not one whole frame, the file is
  // deleted. fnfErr: the movie no longer exists, what was left of its
  // recording is removed. nsvErr: the movie's volume is not there now (a
  // disk not plugged in): its note stays for a later start.
  // kMovieRecordLostErr: it cannot be indexed, its note is dropped.
  // kMovieNotTheRecordingErr: something else stands under its name and is left
  // as it is; its note and reserve are dropped, except for a link (the
  // movie may come back in its place): its note waits, said once. Anything
  // else: it could not be finished now; it is tried again at the next start.
  OSErr err = noErr;
  MyMovieStanding standing = kMovieStandsAsRecorded;  // kMovieNotTheRecordingErr: what stands there
  bool toldBefore = false;  // nsvErr, or a link: an earlier start said so already
  // The note that should have gone and could not be removed (its folder
  // cannot be written), and why; noErr: none.
  OSErr noteErr = noErr;
  std::string notePath;
  // A finished movie (err noErr): noErr when it has its time-code track
  // (added now, or before), kMovieNoStartErr when its start was not kept,
  // else why the track could not be added.
  OSErr timeCodeErr = noErr;
  // A finished movie whose capture-log entry was never written: the next
  // capture log gets it.
  bool logEntryMissing = false;
};

// Finishes every recording of the folder that a program stopped in the middle
// of (one whose reserve file is not held by a running recorder). Appends one
// entry a recording to *found. 0, or the error of reading the folder.
OSErr ORXDCAMRecoverMovies(const char* folderPath, std::vector<MyRecoveredMovie>* found);

// Finishes every recording the notes of the configuration directory name,
// whatever folder it is in, and the other interrupted recordings of those
// folders. A note of a movie that no longer exists is dropped; one of a
// movie whose volume is not there now is kept (and marked as told). Notes
// held by a running recorder are left alone, and so is every file of the
// notes' folder not named as a note. A movie is finished also when its note
// cannot be changed (a read-only configuration directory). A note beside a
// movie finished already (its finishing, or an earlier start's recovery, was
// cut off) gets what is missing: the time-code track when the movie has
// none, and the capture-log entry when the note does not show it written
// (MyRecoveredMovie::logEntryMissing); the movie is given as finished now,
// with its frames, and the note goes. A note whose every step was done goes
// without a word. Appends one entry a recording to *found; 0, or the error
// of reading the notes' folder.
OSErr ORXDCAMRecoverNotedMovies(std::vector<MyRecoveredMovie>* found);

// ---- The recorder's side (media/MovieRecorder.cpp)

// Writes the record into the reserve (whose blocks are written) and the note,
// and keeps both locked. Without them the recording goes on; it only could
// not be recovered.
void myNoteRecordingInProgress(MyMovieRecorderStruct* recorder, const FSRef& reserve);
// The writer, holding the recorder's mutex, after a frame is counted: the
// pace seen goes to the record.
void myNoteRecordingPace(MyMovieRecorderStruct* recorder);
// The writer, before it writes a frame, once the start is given
// (myNoteRecordingStart): the start goes into the note, synced.
void myNoteRecordingStartOnDisk(MyMovieRecorderStruct* recorder);
// Close, before the reserve is deleted: the record moves to a small file of
// its own beside the movie, so that one is on the disk until the movie is
// finished.
void myMoveRecordingRecordOutOfReserve(MyMovieRecorderStruct* recorder);
// The movie is finished or abandoned: the moved record and the note go.
void myForgetRecordingInProgress(MyMovieRecorderStruct* recorder);

// ---- Finishing a closed movie (its time code, its capture-log entry)

// A closed movie's note, still locked, while its time code is added and its
// capture-log entry written (myCloseMovieKeepingNote). Empty (-1) when the
// recording had no note: the steps below then do nothing.
struct MyFinishingRecording {
  int noteFd = -1;
  std::string notePath;
  // The writer's failure for which close deleted the movie (close gives 0
  // then, and keeps no note); noErr: none.
  OSErr writerErr = noErr;
};
// Close, once the movie's header is on the disk: the record goes and the
// note passes to *finishing.
void myHandOverRecordingNote(MyMovieRecorderStruct* recorder, MyFinishingRecording* finishing);
// Each step, said in the note and synced once it is done (or, for the
// capture log, before the entry is written: where it goes).
void myNoteTimeCodeAdded(MyFinishingRecording* finishing);
void myNoteMovieRenamed(MyFinishingRecording* finishing, const char* moviePath);
void myNoteCaptureLogEntryAt(MyFinishingRecording* finishing, int logFd);
void myNoteCaptureLogged(MyFinishingRecording* finishing);
// The movie is done: its note goes.
void myForgetFinishedRecording(MyFinishingRecording* finishing);

// Tests: called on the recorder's thread once a note's file exists, before
// it is locked and named (nullptr: none).
void SkyloomSetRecordingNotePausePoint(void (*pause)());
// Tests: called by a recovery once it has finished a movie, before its
// record and note go and before anything is told (nullptr: none).
void SkyloomSetRecoveryFinishedPausePoint(void (*pause)());

// ---- The note's text, for the recovery and its fuzz target

struct MyRecordingNote {
  std::string movie;    // absolute path of the movie
  std::string reserve;  // absolute path of its reserve file
  std::string volume;   // the mount point of the movie's volume when it was recorded
  // The movie file as recorded: its device and inode, the frame size and the
  // offset of the first frame (0 each: the note does not say).
  UInt64 device = 0, inode = 0;
  UInt32 frameBytes = 0, framesAt = 0;
  bool told = false;    // a start has said that the movie cannot be reached or finished now
  // The recording's start (seconds since 1904 in UTC and the 1/65536
  // fraction) and whether its time code is to show; hasStart false: not kept.
  bool hasStart = false;
  UInt64 startSeconds = 0;
  UInt16 startFraction = 0;
  bool showTimeCode = false;
  // Finishing the closed movie: its time code added; the capture log its
  // entry goes into (the file's device and inode, and where in it the entry
  // starts; logPath empty: not said); the entry written.
  bool timeCodeAdded = false;
  std::string logPath;
  UInt64 logDevice = 0, logInode = 0, logAt = 0;
  bool logged = false;
};
// The text of a note. Every line ends in a newline; the steps later said
// are lines appended to it, and a key given again (the movie's path after a
// rename) holds from there on.
std::string myRecordingNoteText(const MyRecordingNote& note);
// false for text that is no note (the movie's path missing or not absolute).
// A last line without its newline (an append cut off) is not read.
bool myParseRecordingNote(const char* text, size_t size, MyRecordingNote* note);
// The record at the start of a reserve, as the recovery reads it.
struct MyRecordingRecord {
  UInt32 width = 0, height = 0, storedCode = 0, bitsPerPixel = 0, quality = 0, frameBytes = 0;
  SInt32 timeScale = 0;
  double nominalFrameMs = -1.0;
  UInt32 framesTimed = 0;      // frames whose times the record holds
  float firstTime = 0, lastTime = 0;
  std::string movieName;
  // The movie file as recorded (framesAt 0: a record that does not say).
  UInt64 device = 0, inode = 0;
  UInt32 framesAt = 0;
  // The recording's start, as the note keeps it (hasStart false: not given).
  bool hasStart = false;
  UInt64 startSeconds = 0;
  UInt16 startFraction = 0;
  bool showTimeCode = false;
};
constexpr size_t kRecordingRecordBytes = 512;
// false for bytes that are no record (not ours, or a name that is no plain
// file name).
bool myParseRecordingRecord(const UInt8* bytes, size_t size, MyRecordingRecord* record);
