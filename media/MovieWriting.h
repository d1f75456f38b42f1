// Writing movies of our own pictures: the file, its movie and one video track
// with its media, made in one step. Main thread only.
#pragma once
#include "platform/coreservices/CoreServices.h"
#include "platform/quicktime/Movies.h"

struct MyNewVideoMovie {
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  DataHandler storage = nullptr;
  Movie movie = nullptr;
  Track track = nullptr;
  Media media = nullptr;
};

// Creates file (replacing one that is there) with flags, a movie in it and a
// video track of width x height whose media counts time at scale. What could
// be made is in *out, for the caller to finish or dispose of; the status of
// the first step that failed, or noErr.
OSStatus myCreateVideoMovie(const FSRef& file, OSType creator, long flags, SInt32 width, SInt32 height,
                            TimeScale scale, MyNewVideoMovie* out);
