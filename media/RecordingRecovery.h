// Recordings cut off by a kill or a power cut, finished at a later start.
//
// While a movie is recorded, the record at the start of its reserve file
// (`temp` and a number, beside the movie) tells of it: the movie's name, its
// frame layout and the pace of the frames written so far. It is on the disk
// (synced) before the recorder takes its first frame and held locked while
// the recorder runs, so a recovery never takes a live recording. It moves to
// a small file of its own when close gives the reserve's room back, and goes
// once the movie is finished.
//
// Finishing a movie indexes every whole frame it holds (a frame cut short is
// removed), gives them the pace the record kept and writes the header, as
// close would have; the reserve file is deleted.
#pragma once
#include <string>
#include <vector>

#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"

struct MyMovieRecorderStruct;

// An unfinished recording found in a folder, and what became of it.
struct MyRecoveredMovie {
  std::string name;     // the movie's file name
  UInt32 frames = 0;    // whole frames indexed
  UInt64 cutBytes = 0;  // bytes of a frame cut short, removed
  OSErr err = noErr;    // kMovieNoFramesErr: not one whole frame, the file is deleted
};
// Finishes every recording of the folder that a program stopped in the middle
// of (one whose reserve file is not held by a running recorder): the whole
// frames written get their index and the file header, as close would have
// given them, with the mean frame interval seen; the reserve file is deleted.
// Appends one entry a recording to *found. 0, or the error of reading the folder.
OSErr ORXDCAMRecoverMovies(const char* folderPath, std::vector<MyRecoveredMovie>* found);

// ---- The recorder's side (media/MovieRecorder.cpp)

// Writes the record into the reserve (whose blocks are written) and locks the
// reserve for as long as the recording runs; the record and both names are on
// the disk before any frame is. Without it the recording goes on, only it
// could not be recovered.
void myNoteRecordingInProgress(MyMovieRecorderStruct* recorder, const FSRef& reserve);
// The writer, holding the recorder's mutex, after a frame is counted: the
// pace seen goes to the record.
void myNoteRecordingPace(MyMovieRecorderStruct* recorder);
// Close, before the reserve is deleted: the record moves to a small file of
// its own beside the movie, so that one is on the disk until the movie is
// finished.
void myMoveRecordingRecordOutOfReserve(MyMovieRecorderStruct* recorder);
// The movie is finished or abandoned: the moved record goes.
void myForgetRecordingInProgress(MyMovieRecorderStruct* recorder);
