// Reading a recorded movie frame by frame as RGB48 and writing each processed
// frame into a new movie of the source's kind and timing: the reading loop,
// the output layout and the finish shared by the calibrated and the
// de-rotated movies.
#pragma once
#include <functional>

#include "media/TimeCode.h"
#include "platform/corefoundation/CFBase.h"
#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/Movies.h"

struct MyProcessedMovieSource {
  Handle dataRef = nullptr;
  Movie movie = nullptr;
  UInt32 width = 0, height = 0;  // the movie box
  bool haveTimeCode = false;
  TimeCodeDef tcDef{};
  TimeCodeRecord tcRecord{};
  char tcText[255] = {};
  // Set by myPrepareProcessedMovieSource.
  UInt8 mono = 0;
  Media media16 = nullptr;  // null for an 8-bit source
  Handle sampleH = nullptr;
  ImageDescriptionHandle descH = nullptr;
  GWorldPtr gworld = nullptr;
  TimeValue duration = 0;
  TimeScale timeScale = 0;
  TimeValue firstFrame = 0;  // where the movie shows its first frame (its edits may start it late)
  UInt16* rgb48 = nullptr;  // the working frame, width x height x 3 samples (host order)
};

// Opens the movie of `file` and reads its box and time code; a damaged movie
// is told and gives the frames it still holds. Non-zero when it cannot be
// opened or no frame of it can be read (the source is closed again).
OSErr myOpenProcessedMovieSource(const FSRef& file, MyProcessedMovieSource* src);
// Mono and 16-bit tests, the sample description, the GWorld the movie draws
// into (raw Bayer at the best demosaic), duration, scales, working frame.
// -2 when the sample description cannot be read, -108 for memory; other
// failures as their codes. On failure the caller still closes the source.
OSErr myPrepareProcessedMovieSource(MyProcessedMovieSource* src);
// Reads the frame starting at movie time t (drawn at t + 1) into src->rgb48.
OSErr myReadProcessedMovieFrame(MyProcessedMovieSource* src, TimeValue movieTime);
// The next frame's start after t, or the movie's duration after the last.
TimeValue myNextProcessedMovieFrame(MyProcessedMovieSource* src, TimeValue t);
// Frames of the movie, counted by the same rule as the loop walks them: from
// its first frame, the frames its edits show.
UInt32 myCountProcessedMovieFrames(MyProcessedMovieSource* src);
void myCloseProcessedMovieSource(MyProcessedMovieSource* src);

// Called on each frame in place (host-order RGB48) before it is written;
// frame counts from 0. A non-zero result ends the loop with that error.
using MyProcessedFrameRoutine = std::function<OSStatus(UInt16* rgb48, UInt32 frame)>;

// Writes every frame of the source, processed, into the new movie `output`:
// 'raw ' 32 for 8-bit colour, 'raw ' 8 with a grey table for 8-bit mono,
// 'b48r' for 16-bit colour, 'b16g' (luma) for 16-bit mono; each frame keeps
// its source duration. The output, once created, is finished and kept even
// after an error, which is returned. The source's time code is copied when
// it had one and frames were written; a failed copy leaves the output without
// it and its code in *timeCodeErr. *framesWritten counts the samples added.
OSStatus myWriteProcessedMovie(MyProcessedMovieSource* src, const FSRef& output,
                               const MyProcessedFrameRoutine& process, OSErr* timeCodeErr,
                               UInt32* framesWritten);

// The output name: prefix followed by the file's name (released by the caller).
CFStringRef myProcessedMovieName(const char* prefix, const FSRef& file);

// Test seams: adding sample number `addFailsAt` (counted from 1) returns
// addErr; the time-code copy returns tcErr when it is non-zero. 0 disarms.
void mySetProcessedMovieFailures(UInt32 addFailsAt, OSErr addErr, OSErr tcErr);
