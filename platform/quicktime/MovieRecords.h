// The records behind Movie, Track and Media, shared by the movie calls that
// open, read and draw movies (Movies.cpp) and those that edit them and write
// them back (MovieEditing.cpp). Internal to the movie toolbox.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/quicktime/MovieFrames.h"
#include "platform/quicktime/Movies.h"

namespace qt {
// Sets the status GetMoviesError gives on this thread; returns it.
OSErr setError(OSErr e);
// Samples added in memory and not yet written, over every movie.
extern std::atomic<long> gPendingSamples;
}  // namespace qt

struct MediaRecord {
  TrackRecord* track = nullptr;
};

struct TrackRecord {
  MovieRecord* movie = nullptr;
  size_t index = 0;
  MediaRecord media;
};

// What a track gains in memory before the movie is written back.
struct TrackExtra {
  std::vector<std::vector<UInt8>> pendingSamples;  // appended at the next write
  MatrixRecord matrix{};
  bool matrixSet = false;
  SInt32 tcFlags = 0;
  TCTextOptions text{};
  bool created = false;  // made in memory: its atom is built, not copied
};

struct MovieRecord {
  std::string path;
  // Reused from frame to frame: the sample read from the file and the frame
  // decoded from it.
  std::vector<UInt8> sample;
  qt::Frame frame;
  std::vector<TrackExtra> extras;
  int fd = -1;
  MovieModel model;
  bool viaFFmpeg = false;  // tracks and samples from FFmpeg's index, not our parser
  std::vector<std::unique_ptr<TrackRecord>> tracks;
  std::vector<std::vector<std::vector<UInt8>>> hostDescriptions;  // per track, per description
  TimeValue time = 0;
  GWorldPtr gworld = nullptr;
  Rect box{0, 0, 0, 0};
  std::map<size_t, std::unique_ptr<qt::FFDecoder>> decoders;  // per track index
  SkyloomDecompressSequence bayer = nullptr;  // opened at the first raw Bayer frame
  // A movie made in a new file: samples are written at storageEnd as they
  // come, inside a data atom left open-ended (mdatOpen) until the movie atom
  // is written.
  bool storage = false;
  bool mdatOpen = false;
  UInt64 storageEnd = 0;
  UInt64 flushedTo = 0;  // written samples up to here have left the page cache
  Boolean active = false;
  MovieProgressUPP progressProc = nullptr;
  long progressRefCon = 0;
  ~MovieRecord();  // closes the file and the decompression sequence
};

struct UserDataRecord {
  std::vector<std::pair<OSType, std::vector<UInt8>>> items;
};

struct DataHandlerRecord {
  std::string path;
};

namespace qt {
// The frame the track shows rank-th (in the order its frames are shown),
// decoded as the movie draws it, and its rectangle r drawn 1:1 into p.
OSErr drawShownFrame(Track t, size_t rank, const Rect& r, const PixMap& p);
// The in-memory additions of a track; null for a null track.
inline TrackExtra* extraOf(Track t) { return t ? &t->movie->extras[t->index] : nullptr; }
}  // namespace qt
