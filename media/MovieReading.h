// Reading movies back: tests on a movie's tracks, the video media of a 16-bit
// or raw Bayer movie, one frame as RGB48 or ARGB32 (or as raw samples), and
// the demosaic quality of raw Bayer media. Samples come back in host order;
// a raw Bayer frame keeps its 4-byte pattern trailer as characters.
#pragma once
#include <functional>
#include <string>

#include "platform/coreservices/Files.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/Movies.h"

UInt8 myThisMovieHasThisTrackType(Movie theMovie, OSType mediaType);
// The media of the one enabled video track with a 16-bit description (or,
// with rawBayerOnly 1, only raw Bayer); 0 when none, or when another enabled
// video track follows the match.
Media myGetMovie16BitVideoMedia(Movie theMovie, UInt8 rawBayerOnly);
Media myGetMovieBayer8BitVideoMedia(Movie theMovie);
UInt8 myIsMovieMono(Movie theMovie);

// One frame at a media time as dense RGB48 (width x 6 bytes a row). With
// rawFlag 1 the sample is copied (host order), raw Bayer gaining 'BGGR' when
// it has no trailer. -1 for an empty sample, -2 for a codec with no 16-bit form.
OSErr myGet16BitMediaSampleInRGB48Buff(Media theMedia, Handle sampleH, UInt16* rgb48, UInt32 width, UInt32 height,
                                       TimeValue mediaTime, GWorldPtr gworld48, ImageDescriptionHandle desc,
                                       CodecQ accuracy, UInt8 rawFlag);
// The same frame (raw flag 0) and, in the same pass, its Mono8 image through
// `channel` with rows monoRowBytes apart, as myRGB48PtrToMonoRGB8 makes it
// from the RGB48 frame. The Mono8 image is made whatever the result: a frame
// that could not be decoded gives the Mono8 image of the RGB48 frame as it
// stands. Without a Mono8 buffer only the RGB48 frame is made. With monoOnly
// the RGB48 frame is left unmade where the Mono8 image can be had straight
// from the sample (a whole 'b16g' frame through a colour or luma channel).

OSErr myGet16BitMediaSampleInRGB48AndMono8(Media theMedia, Handle sampleH, UInt16* rgb48, UInt32 width,
                                           UInt32 height, TimeValue mediaTime, GWorldPtr gworld48,
                                           ImageDescriptionHandle desc, CodecQ accuracy, UInt8* mono8,
                                           UInt32 monoRowBytes, UInt32 channel, bool monoOnly = false);
// One frame at a movie time as dense ARGB32, drawn by the movie into the
// 32-bit picture; with rawFlag 1 the raw 8-bit sample.
OSErr myGet8BitMediaSampleInARGB32Buffer(Movie theMovie, Media theMedia, Handle sampleH, UInt8* argb,
                                         UInt32 width, UInt32 height, TimeValue movieTime, GWorldPtr gworld32,
                                         UInt8 rawFlag);
// The movie times at which the movie starts showing its first and its last
// frame, through its edits: the first is 0 unless the edits start the movie
// later (an empty edit first, as a delayed start is written). The movie
// readers walk the frames from the first, each read one unit past its start
// and the next found by the next time step of the visual media; 0 for a
// movie without frames.
TimeValue myGetMovieFirstFrameTime(Movie theMovie);
TimeValue myGetMovieLastFrameTime(Movie theMovie);
// Sets the demosaic quality of every enabled raw Bayer track that differs.
void mySetBayerMediaQuality(Movie theMovie, CodecQ quality);

// A movie whose file was cut short (a copy that stopped half-way) lists
// frames it no longer holds, and reads as what remains: every frame that can
// be read, and no further. The sentence that tells it, naming the file and
// how many of its frames can be read; empty for a whole movie.
std::string myMovieDamageText(Movie theMovie, const FSRef& file);
// A movie whose frames are stored in a form no decoder here reads (another
// program's codec that FFmpeg lacks): the sentence that refuses it, naming
// the file and, when it has one, the codec's four characters; empty for a
// movie whose first frame decodes.
std::string myMovieUndecodedText(Movie theMovie, const FSRef& file);
// Tells what is wrong with a movie before anything is done with it: one that
// cannot be decoded in the alert "The file could not be opened", a damaged
// one in the alert "The movie is damaged" (the sentence in *told when asked
// for). False when it cannot be decoded or none of its frames can be read:
// nothing is left to work on, and nothing is to be asked for or written.
bool myTellMovieDamage(Movie theMovie, const FSRef& file, std::string* told = nullptr);
// Opens the movie the user chose from a data reference to it. One that
// cannot be opened is named and what is wrong with it told in words; a
// damaged one is told and opened with the frames it still holds. -1 (with
// *dataRef and *movie null) when it cannot be opened or none of its frames
// can be read; the caller disposes of both otherwise.
OSErr myOpenChosenMovie(const FSRef& file, Handle* dataRef, Movie* movie);
