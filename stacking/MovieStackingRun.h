// The body of an align-and-stack run: every chosen movie in turn is opened,
// its frames ranked by sharpness on the frame-reader thread, the ranking cut
// off, and the frames above the cut-off handed to the align workers and
// stacked area by area. 8-bit movies go to the 8-bit run.
//
// The run is the job's cooperative thread (installed with
// mySetMovieStackingRunEntry); it owns the "Progress" window and the
// movie-stack log while it lives, and clears mRunning when it ends.
#pragma once
#include "platform/coreservices/MacTypes.h"
#include "platform/quicktime/Movies.h"
#include "stacking/PixelAreaList.h"
#include "stacking/ReaderRecord.h"
#include "stacking/SharpnessList.h"
#include "stacking/StackAlignJob.h"

// The run's thread entry; the parameter is the StackAlignJob.
void* myProcessMovies(void* job);

// What the area stacking of one movie is handed.
struct MyMovieStackContext {
  StackAlignJob* job;
  MAMF* reader;          // mKind 1 (3 for an 8-bit movie) for the stacking passes; its workers are made
  Movie movie;
  UInt32 width, height, rowBytes16;
  UInt32 scaledWidth, scaledHeight, scaledRowBytes16;
  UInt8 mono, altivec, prefetch;
  UInt32* sum;           // RGB96 sum, 12 x scaledRowBytes16 x scaledHeight + 64 bytes, zeroed
  UInt16* composite;     // RGB48 composite (CTAVIMAGE), or null
  UInt8 compositeOnly;   // CTAVONLYSAVE
  UInt32 compositeMargins[4];
  UInt32 minFramesPerArea;
  UInt32 above;          // entries at or above the cut-off
  UInt32 areaCount;      // pixel areas chosen (0: the whole frame once)
  const PixelAreaEntry* pixelAreas;  // the chosen areas (kMyPixelAreaListSize entries), or null
  double cutOff;
  // 1: an 8-bit movie. The workers hand back ARGB32 frames, samples up to
  // 255, and each pass makes its 16-bit image in a buffer of its own.
  UInt8 eightBit;
};

// The stages of a movie: stacking the areas of a ranked movie (16-bit or
// 8-bit) and the whole run of an 8-bit movie. Null restores the default:
// myStackMovieAreas for the areas, myMultiThreadedProcessMovie8Bit for 8-bit
// movies. Tests put their own in.
using MyStackAreasProc = OSStatus (*)(MyMovieStackContext* context);
using MyProcessMovie8BitProc = OSStatus (*)(StackAlignJob* job, Movie movie, UInt8 altivec, UInt8 prefetch);
void mySetMovieStackingStages(MyStackAreasProc areas, MyProcessMovie8BitProc movie8Bit);
// The area stage in use.
OSStatus myRunStackAreasStage(MyMovieStackContext* context);

// One movie whose video is not 16 bits a channel: 8-bit movies the movie
// toolbox draws as ARGB32, and raw 8-bit Bayer movies whose samples the
// workers demosaic. The same road as a 16-bit movie (sharpness pass on a
// kind 2 reader, ranking, cut-off, sheets, workers, one kind 3 pass per
// area), with 16-bit results. 0, or the code that ended the movie; the movie
// stays open for the caller.
OSStatus myMultiThreadedProcessMovie8Bit(StackAlignJob* job, Movie movie, UInt8 altivecFlag, UInt8 prefetchFlag);

// The consumer side of the sharpness pass: measures every slot the running
// reader (kind 0) fills, in time order, and appends {slot time, figure} to
// the list, until the reader has read the whole movie (0), it failed (its
// error) or the user cancelled (0 with mCancel set). The noise region is
// {x0, y0, x1, y1} of the unscaled frame; `scratch` is the noise routine's.
// *counter gets 1 + the frames measured. Shows the count in the progress
// window every fifth frame and yields to the main thread.
// With eightBit 1 (the 8-bit run, kind 2 reader) the idle run yields every
// eighth round instead of every sixth, and the level follows the 8-bit rule.
OSStatus myMeasureMovieSharpness(StackAlignJob* job, MAMF* reader, const UInt32 region[4], UInt32 sampling,
                                 UInt8* scratch, UInt8 altivec, UInt8 prefetch, SharpnessList* list,
                                 UInt32* counter, UInt8 eightBit = 0);
// The level the noise measurement of a frame is handed, from the 30 % level
// of its Mono8 histogram: capped at 200 for a 16-bit movie; for an 8-bit one
// a level above 200 becomes 10.
UInt32 mySharpnessNoiseLevel(UInt32 level30, UInt8 eightBit);

// Workers for a movie of `frames` frames: Gestalt('cpus') p (0 when Gestalt
// fails); 1 when p < 3 or frames < 5, else min(p - 1, 16) and at most
// frames / 2.
UInt32 myStackingWorkerCount(UInt32 frames);
// The cut-off of a ranked movie: PERCENTFRAME 0 keeps every frame; else the
// percent's confidence level, falling back to the linear rule when that
// reaches the maximum.
double myStackingCutOff(UInt32 percent, double minimum, double maximum, double mean, double standardDeviation);

// The noise region {x0, y0, x1, y1} (x1 and y1 exclusive) the sharpness pass
// measures on a width x height frame for WHICHQUADRANT `which`: the whole
// frame for 0 (and any value above 5), the top-left, top-centre, left-centre
// or centre quarter-size window for 1 to 4, the centred three-quarter window
// for 5.
void myStackingNoiseRegion(UInt32 which, UInt32 width, UInt32 height, UInt32 region[4]);

// ---- Test only ----
// Called on the run's thread with the result each opened movie ended with
// (0, or the code that stops the run). Null: none.
using MyMovieResultHook = void (*)(OSStatus result);
void mySetMovieResultHook(MyMovieResultHook hook);
