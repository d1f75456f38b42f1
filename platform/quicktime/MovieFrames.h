// A movie frame on its way from a sample to the caller's picture, shared by
// the movie calls (Movies.cpp) and the two halves of that way: decoding a
// sample, natively (MovieDecoding.cpp) or through FFmpeg (FFmpegLoader.cpp),
// and drawing the decoded frame into a picture (MovieFrameDrawing.cpp).
// Internal to the movie toolbox.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/quicktime/ImageCodec.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/Movies.h"

namespace qt {

// A decoded frame before it meets the destination picture: either 8-bit
// ARGB (bytes A R G B) or 16-bit RGBA in host order.
struct Frame {
  int width = 0, height = 0;
  bool wide = false;
  bool drawn = false;          // 8-bit pixels went straight into the caller's picture
  std::vector<UInt8> argb;     // width x height x 4
  std::vector<UInt16> rgba16;  // width x height x 4
};

// The caller's 32-bit picture when a frame of exactly width x height is drawn
// 1:1 at its top left corner: 8-bit frames are then decoded into its rows
// with no frame buffer between.
struct DirectTarget {
  UInt8* base = nullptr;
  size_t rowBytes = 0;
  int width = 0, height = 0;
};

// Sample descriptions travel big-endian in files and in host order in
// memory. Swapping the same fields converts either way; fromFile says which
// side the counts (colour table ID, table size) are read from.
void convertDescription(std::vector<UInt8>& d, OSType mediaType, bool fromFile);

// Whether the toolbox decodes the codec itself; the others go through FFmpeg.
Boolean nativeCodec(CodecType c);

// One sample of a codec nativeCodec accepts, decoded into f. Raw Bayer
// follows the description's spatial quality, not the accuracy asked; a movie
// passes its decompression sequence for raw Bayer frames as bayerCache.
// 8-bit frames go into `target` when it takes them 1:1 (f->drawn says so).
OSErr decodeNative(const UInt8* data, size_t size, const ImageDescription& d, const std::vector<UInt8>& descBytes,
                   CodecQ, Frame* f, SkyloomDecompressSequence* bayerCache = nullptr,
                   const DirectTarget* target = nullptr);

// Decodes frames of one stream of a file through FFmpeg (the skyloom_ffmpeg
// module, FFmpegLoader.cpp), keeping its place so that reading forward frame
// by frame stays cheap. Frames come out in the order they are shown: the
// frame shown rank-th is the one the track's model shows rank-th.
class FFDecoder {
 public:
  FFDecoder() = default;
  FFDecoder(const FFDecoder&) = delete;
  FFDecoder& operator=(const FFDecoder&) = delete;
  ~FFDecoder();
  // The stream wantStream of the file (-1: its best video stream), whose
  // samples the track model lists. editsOurs: the model was read by our own
  // parser, which applies the edits, so FFmpeg hands every sample as stored.
  // False also when FFmpeg cannot be loaded.
  bool open(const std::string& path, int wantStream, const MovieTrackModel& t, bool editsOurs);
  // Makes the frame shown rank-th (SkyloomShownSample) the current one;
  // false when it cannot be decoded.
  bool frameShown(const MovieTrackModel& t, size_t rank);
  // Converts the current frame to the decoder's frame form; 8-bit frames go
  // straight into the caller's picture when it takes them 1:1.
  bool toFrame(Frame* f, const DirectTarget* target = nullptr);

 private:
  void* decoder_ = nullptr;  // the module's own
};

// Builds the model of a non-QuickTime file from FFmpeg's packet index; false
// when FFmpeg cannot read the file or cannot be loaded.
bool modelFromFFmpeg(const std::string& path, MovieModel* m);

// The source rectangle of the frame onto the destination rectangle of the
// picture; bilinear where the sizes differ.
OSErr drawFrame(const Frame& f, const Rect& src, const Rect& dstRect, const PixMap& p);

}  // namespace qt
