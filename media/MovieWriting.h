// Writing movies of our own pictures: the file, its movie and one video track
// with its media, made in one step. Main thread only.
#pragma once
#include <functional>

#include "platform/coreservices/CoreServices.h"
#include "platform/quicktime/ImageCompression.h"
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

// Writes a movie of our own frames into file, replacing one that is there
// (creator 'TVOD'): a video track of width x height whose media counts time at
// scale. describe makes the frames' sample description (null: out of memory),
// then a sample handle of sampleBytes is made and addFrames adds the frames
// inside one media edit, stopping at its first error. The file, once made, is
// finished and kept with the frames added before an error: the media goes into
// the track and the movie is stored and closed. amend, when given, is asked
// once the movie is stored without error; when it answers true it changed the
// movie, which is stored again. Returns the first error of making or adding,
// else of finishing.
using MyVideoMovieDescriber = std::function<ImageDescriptionHandle()>;
using MyVideoMovieFrames = std::function<OSStatus(Media media, Handle sample, ImageDescriptionHandle desc)>;
using MyVideoMovieAmend = std::function<bool(Movie movie, Track track)>;
OSStatus myWriteVideoMovie(const FSRef& file, SInt32 width, SInt32 height, TimeScale scale,
                           const MyVideoMovieDescriber& describe, Size sampleBytes,
                           const MyVideoMovieFrames& addFrames, const MyVideoMovieAmend& amend = nullptr);
