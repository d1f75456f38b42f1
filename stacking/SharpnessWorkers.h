// The sharpness pass on several processors: whole frames are spread over
// worker threads, each with its own movie opened from the same file, its own
// sample buffer, picture and Mono8 image, so that nothing is shared while a
// frame is read, decoded and measured. Each frame's figure is filed under
// its place in the movie, so the list comes out exactly as the one-thread
// pass (the frame-reader ring) makes it, whatever order the frames finish in.
#pragma once
#include "platform/coreservices/MacTypes.h"
#include "stacking/ReaderRecord.h"
#include "stacking/SharpnessList.h"
#include "stacking/StackAlignJob.h"

// Workers for the pass: one for each processor the run may use
// (Gestalt('cpus') and the cores the process may run on), at most 16; 0 when
// fewer than two processors can be used, or when the movie toolbox can't
// read movies on other threads (Gestalt('qtim') 6.3 or older): the ring then
// reads the movie alone. The pass takes no more workers than frames.
UInt32 mySharpnessPassWorkers();

// The frame times of the reader record's movie, as the ring reads them:
// 0, then each next step of the video until the duration. Null (and 0) when
// memory ran out.
UInt32 mySharpnessFrameTimes(const MAMF* reader, SInt32** times);

// Measures every frame of the record's movie (mKind 0 a 16-bit movie, 2 an
// 8-bit one; its geometry, channel, blur and quality as the ring reader uses
// them) on `workers` threads, the calling thread one of them, and appends
// {frame time, figure} in time order.
// *ran false: the workers could not be set up (the movie has no file, memory
// or a thread could not be had), nothing was measured, and the caller reads
// the movie with the ring instead. Otherwise 0; the error of the earliest
// frame that could not be read (the frames up to it are filed, none after
// it, as the ring leaves the list); or 0 with mCancel set when the user cancelled, seen
// between frames. *counter gets 1 + the frames filed. The calling thread
// (the run) shows the count in the progress window and yields to the main
// thread between its frames and while it waits for the others;
// `meanwhile(arg)` (may be null) runs on it once the others have started,
// before it measures; false from it stops the pass there, and nothing is
// filed.
OSStatus myMeasureMovieSharpnessOnWorkers(StackAlignJob* job, MAMF* reader, const UInt32 region[4], UInt32 sampling,
                                          UInt8 altivec, UInt8 prefetch, UInt8 eightBit, UInt32 workers,
                                          SharpnessList* list, UInt32* counter, bool* ran,
                                          bool (*meanwhile)(void*) = nullptr, void* arg = nullptr);
