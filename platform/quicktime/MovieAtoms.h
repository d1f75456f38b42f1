// Reading QuickTime movie files: the atom tree (32- and 64-bit atoms, 'wide',
// 'free', 'skip', version 0 and 1 headers) into a plain model of tracks,
// edit lists, time scales, sample descriptions and sample tables, with every
// sample's file offset and size resolved. Files are untrusted: every count,
// size and offset is checked, and a damaged movie is refused, never read past;
// a movie whose samples run past the end of its file (a copy cut short) is
// read as far as it holds whole samples, and the movie ends with the last.
#pragma once
#include <string>
#include <vector>

#include "platform/coreservices/MacTypes.h"

struct MovieEdit {
  UInt64 trackDuration;  // in the movie's time scale
  SInt64 mediaTime;      // -1: an empty edit
  Fixed rate;
};

struct MovieSampleRun {  // 'stts': count samples of one duration
  UInt32 count;
  UInt32 duration;
};

struct MovieTrackModel {
  UInt32 trackID = 0;
  Boolean enabled = 0;
  UInt32 tkhdFlags = 0;
  UInt64 trackDuration = 0;  // movie time scale
  Fixed width = 0;
  Fixed height = 0;
  std::vector<MovieEdit> edits;
  // Media.
  UInt32 mediaTimeScale = 0;
  UInt64 mediaDuration = 0;
  UInt16 language = 0;
  OSType handlerType = 0;     // 'vide', 'soun', 'tmcd', ...
  // Sample descriptions as stored (big-endian), each with its size field.
  std::vector<std::vector<UInt8>> descriptions;
  std::vector<MovieSampleRun> timeToSample;
  // Every sample that the file holds whole: file offset, size, media start
  // time, description index (1-based). A file cut short lists more samples
  // than it holds; the track ends before the first it lost (its media, track
  // and edits last no longer), and listedSamples counts what its table lists.
  UInt32 listedSamples = 0;
  std::vector<UInt64> sampleOffset;
  std::vector<UInt32> sampleSize;
  std::vector<UInt64> sampleTime;
  std::vector<UInt32> sampleDescription;
  // Sync samples (1-based, from 'stss'); empty when every sample is one.
  std::vector<UInt32> syncSamples;
  // Where a codec reorders frames (B-frames), samples are stored in decode
  // order and each is shown at its decode time plus its composition offset
  // ('ctts'): one offset a sample, empty when each is shown at its decode
  // time. shownSample and shownTime give the samples in the order they are
  // shown and when each starts (SkyloomOrderShownSamples makes them from the
  // offsets); both are empty when that order is the decode order.
  std::vector<SInt32> compositionOffset;
  std::vector<UInt32> shownSample;
  std::vector<UInt64> shownTime;
  // Whether the file gives no presentation times and a reordering codec's
  // frames are shown in the order its decoder gives them, each at the next
  // sample time (as an AVI file of B-frames holds them).
  bool shownAsDecoded = false;
  // The 'tref' entries.
  std::vector<std::pair<OSType, std::vector<UInt32>>> references;
  // The 'trak' atom's body as the file holds it, so that a movie written back
  // keeps the track byte for byte (empty for a track made in memory).
  std::vector<UInt8> rawTrak;
};

struct MovieModel {
  UInt32 timeScale = 0;
  UInt64 duration = 0;
  UInt32 creationTime = 0;
  UInt32 modificationTime = 0;
  UInt32 nextTrackID = 0;
  std::vector<MovieTrackModel> tracks;
  UInt64 fileSize = 0;
  UInt64 moovOffset = 0;  // where the movie atom starts in the file
  UInt64 moovSize = 0;
  // Whole atoms of the movie atom other than 'mvhd' and 'trak' (user data...),
  // kept as they are for writing the movie back.
  std::vector<std::vector<UInt8>> otherAtoms;
  std::vector<UInt8> rawMvhd;  // the 'mvhd' body
};

// Parses a 'moov' atom's contents (the bytes after its 8- or 16-byte header).
// fileSize bounds the samples kept. 0, or codecBadDataErr (-8969) for a
// damaged atom tree.
OSErr SkyloomParseMovieAtom(const UInt8* moovBody, size_t size, UInt64 fileSize, MovieModel* out);
// Finds the movie atom of the file (by its top-level atoms) and parses it.
// fnfErr when there is no file; -2048 (invalidMovie) when it is not a movie.
OSErr SkyloomReadMovieFile(const std::string& path, MovieModel* out);
// The sample (0-based) that holds the media time; -1 when none does.
long SkyloomSampleAtMediaTime(const MovieTrackModel& t, UInt64 mediaTime);
// Orders the samples by the time they are shown (their decode time plus
// their composition offset), for the shown-sample calls below.
void SkyloomOrderShownSamples(MovieTrackModel* t);
// The samples in the order they are shown: the one shown rank-th (0-based),
// and when it starts in media time.
inline size_t SkyloomShownSample(const MovieTrackModel& t, size_t rank) {
  return t.shownSample.empty() ? rank : t.shownSample[rank];
}
inline UInt64 SkyloomShownTime(const MovieTrackModel& t, size_t rank) {
  return t.shownTime.empty() ? t.sampleTime[rank] : t.shownTime[rank];
}
// When the last sample shown ends.
UInt64 SkyloomShownEnd(const MovieTrackModel& t);
// The rank of the sample shown at the media time; -1 when none is.
long SkyloomShownAtMediaTime(const MovieTrackModel& t, UInt64 mediaTime);
// The media time that movie time t maps to through the track's edits; -1 in
// an empty edit or past the end.
SInt64 SkyloomMediaTimeForMovieTime(const MovieModel& m, const MovieTrackModel& t, UInt64 movieTime);

// A frame as the movie shows it through the track's edits: each edit shows
// the frame its media holds where the edit starts, then every later frame
// that starts within it; an empty edit shows none. Without edits the media
// is shown from movie time 0 to its end.
struct SkyloomEditedFrame {
  size_t rank;         // the frame shown rank-th in the media (SkyloomShownSample)
  UInt64 movieTime;    // when the movie starts showing it, in the movie's time scale
  UInt64 mediaStart;   // the part of its media time the edit shows: [mediaStart, mediaEnd)
  UInt64 mediaEnd;
};
// Every frame the track shows, in the order the movie shows them: the stored
// samples the edits hide are none of them.
std::vector<SkyloomEditedFrame> SkyloomFramesThroughEdits(const MovieModel& m, const MovieTrackModel& t);
// The first frame the track shows after movie time `time` (at it too with
// edgeOK; a sync sample only with syncOnly), or with backward the last one
// before it; false when there is none.
bool SkyloomFrameThroughEditsNear(const MovieModel& m, const MovieTrackModel& t, UInt64 time, bool backward,
                                  bool edgeOK, bool syncOnly, SkyloomEditedFrame* out);
