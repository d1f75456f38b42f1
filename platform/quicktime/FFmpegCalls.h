// The movie toolbox's way into FFmpeg. Only movies of other programs need
// FFmpeg (AVI and MPEG files, and codecs the toolbox does not decode itself),
// so its libraries are not linked into the programs: they are reached
// through the skyloom_ffmpeg module, loaded the first time such a movie is
// opened or decoded (FFmpegLoader.cpp), whose one exported function hands
// the table below. The module calls nothing of the program that loads it:
// what it needs of a track comes in these plain records, and what it finds
// goes back through them or through the functions passed to it.
//
// Internal to the movie toolbox; both sides are built from this header in
// the same build, and the table's version and size must match.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t { kSkyloomFFmpegCallsVersion = 4 };

// One stream of a file as FFmpeg's index gives it.
struct SkyloomFFStream {
  uint32_t handlerType;     // 'vide', 'soun' or 'data'
  uint32_t mediaTimeScale;  // the units of the packets' media times
  int32_t width, height;
  uint32_t codecTag;        // the container's tag of the codec, as stored; 0 none
  uint64_t listedFrames;    // the frames its header counts; 0 unknown
  int32_t greyBits;         // its frames decode to grey samples of this many bits; 0 colour
};

// One packet of the file, in the order the file holds them.
struct SkyloomFFPacket {
  int32_t stream;
  int32_t hasPts;  // 0: the file gives no presentation time (an AVI file)
  int32_t key;
  int32_t partial;  // the file ends inside it: only its leading bytes are there
  uint32_t size;
  uint64_t offset;     // its place in the file; 0 when unknown
  uint64_t mediaTime;  // when it is shown, from the stream's start, in mediaTimeScale units
};

// What a decoder needs of the track whose samples it decodes (its model,
// built by the toolbox's parser or from the packet index above).
struct SkyloomFFTrack {
  size_t samples;
  const uint64_t* sampleOffset;  // per sample
  const uint32_t* sampleSize;    // per sample
  const uint32_t* shownSample;   // the sample shown rank-th, by rank; null: shown in decode order
  const uint32_t* syncSamples;   // 1-based, ascending; none: every sample is one
  size_t syncCount;
  int32_t shownAsDecoded;  // frames are counted off as the decoder gives them
};

// The current frame after conversion, valid until the decoder's next call:
// 8-bit ARGB (wide 0) or 16-bit RGBA in host order (wide 1).
struct SkyloomFFPicture {
  int32_t width, height;
  int32_t wide;
  int32_t grey;  // the rows hold one 8-bit grey level a pixel, not ARGB
  const uint8_t* rows;
  size_t rowBytes;  // from one row's start to the next
};

typedef void (*SkyloomFFStreamFound)(void* context, const SkyloomFFStream* stream);
typedef void (*SkyloomFFPacketFound)(void* context, const SkyloomFFPacket* packet);

struct SkyloomFFmpegCallTable {
  uint32_t version;  // kSkyloomFFmpegCallsVersion
  uint32_t size;     // sizeof(SkyloomFFmpegCallTable)
  // Reads the file's index: every stream in order, then every packet. 0 when
  // FFmpeg cannot read the file (nothing was reported then).
  int32_t (*readIndex)(const char* path, void* context, SkyloomFFStreamFound stream, SkyloomFFPacketFound packet);
  // A decoder of the stream wantStream of the file (-1: its best video
  // stream). editsOurs: the toolbox's parser made the track's model and has
  // applied the movie's edits, so every sample is handed over as stored.
  // Null when the stream cannot be decoded.
  void* (*openDecoder)(const char* path, int32_t wantStream, const SkyloomFFTrack* track, int32_t editsOurs);
  // Makes the frame shown rank-th the current one; 0 when it cannot be decoded.
  int32_t (*frameShown)(void* decoder, const SkyloomFFTrack* track, size_t rank);
  // Converts the current frame; 0 when there is none or it cannot be converted.
  int32_t (*picture)(void* decoder, SkyloomFFPicture* out);
  void (*closeDecoder)(void* decoder);
};

// The module's one exported function.
typedef const SkyloomFFmpegCallTable* (*SkyloomFFmpegCallsProc)(void);
const SkyloomFFmpegCallTable* SkyloomFFmpegCalls(void);
}
