// The files a stacking run writes into its output folder: the names and
// creation of the stacked images and of the sharpest-frames reference movie
// ("REF_" + the movie's name), and that movie itself, made of the frames that
// pass the cut-off, sharpest first.
#pragma once
#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/quicktime/Movies.h"
#include "stacking/SharpnessList.h"
#include "stacking/StackAlignJob.h"

// The name of stacked image `index` of the job's current movie: the movie's
// name, "_<PERCENTFRAME>L" (lunar-solar) or "P", the sharpening code, the
// index ("", "-007", "-012", "-250") and ".tif". False when the movie's name
// cannot be had.
bool myStackedImageName(const StackAlignJob* job, UInt32 index, char* name, size_t size);

// Holds the name of stacked image `index` in mOutputFolder and leaves its
// file in mOutputFile: a new empty file (mOutputFileMade 1), or an earlier
// stack of the name, kept until the new stack is written over it (0). Returns
// -43 when the name is held: callers take -43 as success. Any other value is
// a failure, reported by an alert.
OSStatus myGenerateExportFileFSRef(StackAlignJob* job, UInt32 index);
// Makes the empty file "REF_" + the movie's name in the folder (replacing one
// of that name) into out: 0, else the failing status after an alert.
OSStatus myGenerateNewFSRefMovieName(const FSRef* movie, const FSRef* folder, FSRef* out);
// Writes the reference movie into file: the source's frames whose sharpness is
// at or above the cut-off, in the list's (sorted) order, each lasting its time
// in the source less 2 units. Samples that stand alone (the program's own
// movies) are copied as stored; the frames of other movies (H.264, files read
// through FFmpeg) are decoded as the movie reader shows them and stored
// uncompressed. The number of frames put into it and, in *status when given,
// 0 or the failing status; after a failure a line goes to standard error and
// the file is removed (the count is of the frames put in before it).
UInt32 myCreateSharpnessRefMovie(Movie source, const FSRef* file, SharpnessList list, float cutOff,
                                 OSErr* status = nullptr);
