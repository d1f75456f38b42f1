// The movie recorder: frames of a live camera stream go straight into a movie
// file of our own layout (MovieLayout.h); one writer thread per recording
// moves them from a ring of page-aligned slots to disk.
//
// Calling order: create once; add frames from one thread (the camera's
// delivery thread); close once, from any thread, after the caller has stopped
// adding frames. Close frees the record, also on error.
//
// Time: every frame carries its time in milliseconds. Without a nominal frame
// duration the first frame passed is only the time origin and is not stored
// (whatever its time, 0 included). Frames still queued when close is called
// are written before the movie is finished.
// Sample durations are the intervals between the stored frames; a frame the
// ring had no room for is dropped without an error, and its time shows in the
// duration of the frame before it.
//
// A recorder takes frames as soon as it is created: what the movie needs
// before its first frame is written (the reserve below, the recording's
// note) is made by the writer thread while the first frames wait in the
// ring (myCreateMovieInBackground), so a recording holds the frames from its
// start on.
//
// A volume without room for ten frames refuses the recording with -34. A
// recording that ends before its first frame is written leaves no file: close
// deletes it and says so with kMovieNoFramesErr.
//
// An interrupted recording (the program killed, the power cut) can be
// finished later: media/RecordingRecovery.h.
//
// A full volume (-34, also ENOSPC and EDQUOT from the disk) or a full frame-time
// table ends a recording normally: close finishes the movie with the frames
// counted, cutting off anything written after them. Another write error ends
// the recording with that status, and close deletes the movie.
#pragma once
#include <pthread.h>

#include <functional>
#include <string>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/quicktime/ImageCompression.h"

struct MyDCAMCameraStruct;
struct MyFinishingRecording;

// The ring of frame slots: at least kMovieSlotRingBytes (about 20 MB, at most
// 30 slots), grown to hold one second of frames at the nominal rate (or at
// kMovieRingDefaultRate when the caller gives none) so a delivery or writer
// thread kept off the CPU by a loaded machine loses no frames; never more
// than kMovieRingBudgetBytes, never fewer than 2 slots.
constexpr UInt32 kMovieMaxSlots = 1024;
constexpr UInt32 kMovieNoSlot = 0xFFFFFFFF;
constexpr UInt32 kMovieSlotRingBytes = 20971520;  // about 20 MB of frame slots
constexpr UInt32 kMovieSmallRingSlots = 30;
constexpr UInt64 kMovieRingBudgetBytes = UInt64(256) << 20;
constexpr double kMovieRingDefaultRate = 240.0;   // frames a second
// The reserve file holds back, beside the movie, the room of what is written
// after the last frame: the movie atom twice (the one close writes, and the
// copy that adding the time-code track writes after it) and a slack for the
// time-code track itself. It starts with the room the frames the volume can
// take need (at most kMovieReserveBlocks blocks) and grows a block at a time
// while the recording outgrows it; when it can't grow the recording ends as
// on a full volume. So a recording fills the volume to its last frame and
// the movie's index still fits.
constexpr UInt32 kMovieReserveBlockBytes = 32768;
constexpr UInt32 kMovieReserveBlocks = 161;       // 5,275,648 bytes at most at the start
constexpr UInt32 kMovieReserveSlackBytes = 16384;

enum : OSStatus {
  kMovieFrameTimeErr = -2015,   // a frame time that does not advance
  kMovieAddFrameBusyErr = -9074,  // another add-frame call is running on this recorder
  kMovieNoFramesErr = -2048,    // the recording ended before its first frame: no movie was kept
};

struct MyMovieRecorderStruct {
  MyDCAMCameraStruct* mCamera;
  FSRef mFileRef;
  FSIORefNum mForkRef;            // 0: not open
  UInt32 mTimeCapacity;           // most frames the time table may count
  float* mTimeTable;              // frame times in ms of the frames counted
  void* mSlotBlock;
  UInt8* mSlots[kMovieMaxSlots];
  float mSlotTimes[kMovieMaxSlots];
  SInt32 mTimeScale;
  SInt32 mFrameBytes;
  UInt32 mFramesWritten;
  ImageDescriptionHandle mImageDesc;
  FSSpec mFileSpec;
  Rect mBounds;
  UInt32 mStoredCode;
  double mNominalFrameMs;         // -1.0 when the caller gave none
  double mLastFrameTime;
  UInt32 mBitsPerPixel;           // after normalisation (12-bit Bayer and 'Y411' 16, 'v308' 32)
  UInt32 mSlotCount;
  UInt32 mSrcRowBytes;
  UInt32 mDstRowBytes;
  UInt32 mHeight;
  UInt32 mWidth;
  pthread_t mThread;
  pthread_mutex_t mMutex;
  pthread_cond_t mCond;
  pthread_attr_t mThreadAttr;
  SInt32 mRunning;
  SInt32 mAlive;
  UInt32 mWritingSlot;
  UInt32 mNextToWrite;
  UInt32 mLastFilled;
  UInt32 mFillIndex;
  UInt8 mWaitOnCond;
  SInt32 mStatus;
  FSSpec mReserveSpec;
  UInt8 mHasReserve;
  SInt32 mCallsInProgress;        // add-frame calls running (atomic)

  // Beyond the first fields: bookkeeping of this implementation.
  SInt32 mAddFrameBusy;           // re-entry guard of add-frame (compare-and-swap)
  SInt32 mClosing;                // set by close before it waits for add-frame calls
  UInt32 mInputBits;              // bits per pixel as the caller passed them
  UInt8 mHasTimeOrigin;           // a first frame has been accepted
  UInt8 mHasThread;
  UInt8 mSyncReady;               // mutex, condition variables and attributes exist
  UInt8 mPrepared;                // the writer has prepared the movie (or failed to), under mMutex
  SInt32 mPrepareStatus;          // what preparing it gave
  pthread_cond_t mPreparedCond;   // broadcast once mPrepared is set
  UInt8 mFileCreated;             // this recorder created the movie file
  UInt8 mStartRowFlag;            // 'mm..' codes: row 0 holds the red samples
  UInt32 mTimeAllocated;          // entries allocated in mTimeTable
  UInt8* mScratch;                // 'mm..' codes: packed source and 8-bit grey work area
  UInt64 mFramesQueued;           // counters under mMutex (statistics)
  UInt64 mFramesDropped;
  UInt64 mFramesOutOfTime;        // frames left out: their time did not advance by a unit
  FSIORefNum mReserveFork;        // the reserve's fork, open until close; 0: none
  UInt32 mReserveBlocks;          // blocks in the reserve
  UInt32 mReserveFrames;          // frames whose movie atom the reserve has room for
  UInt32 mQuality;                // spatial quality of the sample description
  int mMarkerFd;                  // the file holding the record, locked while recording; -1: none
  std::string mRecordPath;        // the small file the record moves to at close; empty: none
  int mNoteFd;                    // the recording's note, locked while recording; -1: none
  std::string mNotePath;          // the note in the configuration directory; empty: none
  UTCDateTime mStartUTC;          // the recording's start, once given (under mMutex)
  UInt8 mStartGiven;              // myNoteRecordingStart was called (under mMutex)
  UInt8 mShowTimeCode;            // its time code is to show (under mMutex)
  UInt8 mStartNoted;              // the writer put the start into the note
};

// camera: the open camera (only its vector-unit and PowerPC 970 flags are
// read). nominalFrameMs: 0 or less when the caller gives none. srcRowBytes 0
// means width x bits / 8. The file must not exist yet. Returns the recorder,
// or null with the error in *err: -50 for bad arguments or an unsupported code
// and bit count, -108 for memory, else the File Manager or POSIX status.
MyMovieRecorderStruct* ORXDCAMCreateMovie(MyDCAMCameraStruct* camera, double nominalFrameMs,
                                          SInt32 timeScale, UInt32 width, UInt32 height,
                                          UInt32 pixelFormatCode, UInt32 bitsPerPixel,
                                          UInt32 srcRowBytes, FSSpec fileLocation, OSErr* err);
// As ORXDCAMCreateMovie, but returns as soon as the recorder takes frames:
// the movie's file exists and its header area is written, while the rest of
// what the movie needs before its first frame is written (the reserve file
// with the recording's record and note, the slots' pages) is made by the
// writer thread. Frames added meanwhile wait in the ring (a full ring drops
// them as always). Failures found before it returns are its result as with
// ORXDCAMCreateMovie; a failure of the writer's part is told by
// myMovieRecorderPrepared and myWaitForMoviePreparation, makes add-frame
// return it, and close deletes the movie and its reserve and returns it.
MyMovieRecorderStruct* myCreateMovieInBackground(MyDCAMCameraStruct* camera, double nominalFrameMs,
                                                 SInt32 timeScale, UInt32 width, UInt32 height,
                                                 UInt32 pixelFormatCode, UInt32 bitsPerPixel,
                                                 UInt32 srcRowBytes, FSSpec fileLocation, OSErr* err);
// False while the writer still prepares the movie; else true with 0 or the
// failure in *status. Any thread.
bool myMovieRecorderPrepared(MyMovieRecorderStruct* recorder, OSErr* status);
// Waits until the writer has prepared the movie: 0 or the failure.
OSErr myWaitForMoviePreparation(MyMovieRecorderStruct* recorder);
// 0 (queued, or dropped because the ring was full), -50, -2015, -9074, or the
// writer's status once it has ended. A frame refused with -2015 (its time does
// not advance by a time-scale unit) is left out and counted; the recording
// goes on with the next frame.
OSErr ORXDCAMAddMovieFrame(MyMovieRecorderStruct* recorder, const void* frame, double frameTimeMs);
// Whether the recording's time code is to show (the caller's preference when
// the recording starts; not shown unless given), and its start (the UTC time
// of its first frame, which the caller stamps): the writer notes them beside
// the movie before it writes the first frame after the start is given, so
// that the next start can give a recording cut off before its time code was
// added the track it would have had. Any thread; the start before the frame
// it stamps is added.
void myNoteRecordingTimeCodeShown(MyMovieRecorderStruct* recorder, UInt8 showTimeCode);
void myNoteRecordingStart(MyMovieRecorderStruct* recorder, const UTCDateTime& start);
// Stops the writer, finishes the movie and frees the recorder. 0, the error of
// writing the movie atom (the file is kept) or of writing the header (the file
// is deleted), or the failure to prepare the movie (no file is kept). A null
// recorder gives 0. The movie's header is on the disk before it returns 0.
OSErr ORXDCAMCloseMovie(MyMovieRecorderStruct* recorder);
// As ORXDCAMCloseMovie, but when it gives 0 the recording's note stays,
// locked, in *finishing: the movie is covered until its caller has added its
// time code and written its capture-log entry, saying each step in the note
// (media/RecordingRecovery.h), and ends with myForgetFinishedRecording.
// After any other result *finishing holds no note.
OSErr myCloseMovieKeepingNote(MyMovieRecorderStruct* recorder, MyFinishingRecording* finishing);

// The writer thread.
void* mySaveFrameThread(void* recorder);
// Row copy: one block copy when the row byte counts are equal.
void myCopyMovieBuffer(const void* src, void* dst, UInt32 rows, UInt32 srcRowBytes,
                       UInt32 dstRowBytes);

// ---- Tests and benchmarks ----
struct MyMovieRecorderStats {
  UInt64 framesQueued;
  UInt64 framesDropped;   // ring full
  UInt64 framesOutOfTime; // left out with -2015
  UInt32 framesWritten;   // written and counted
  UInt32 reserveBlocks;   // blocks of the reserve file
  UInt32 slotCount;
  SInt32 status;
};
void myMovieRecorderGetStats(MyMovieRecorderStruct* recorder, MyMovieRecorderStats* stats);

// Pause points and the close waits. Install before create, remove after close.
struct MyMovieRecorderTestHooks {
  UInt32 pollIntervalUs = 1000;  // close polls every interval ...
  UInt32 pollCount = 10000;      // ... this many times before it says so and waits on
  UInt32 reserveBlocksAtMost = kMovieReserveBlocks;  // the reserve's blocks at the start
  std::function<void()> preparing;  // writer, running, before it prepares the movie
  std::function<void(UInt32 frameIndex)> beforeWrite;  // writer, before each frame write
  std::function<void()> beforeTakingSlot;  // writer, handed a slot, before it takes it (mutex released)
  std::function<void()> insideAddFrame;    // add-frame, holding its re-entry guard
  std::function<void()> closeWaitingForCalls;  // close, add-frame calls still running
  std::function<void()> closeJoiningWriter;    // close, the writer outlived the poll
};
// Null restores the defaults.
void myMovieRecorderSetTestHooks(const MyMovieRecorderTestHooks* hooks);
