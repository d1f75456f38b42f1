// A movie frame on its way from a sample to the caller's picture, shared by
// the movie calls (Movies.cpp) and the two halves of that way: decoding a
// sample, natively or through FFmpeg (MovieDecoding.cpp), and drawing the
// decoded frame into a picture (MovieFrameDrawing.cpp). Internal to the movie
// toolbox.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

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

// Decodes frames of one stream of a file through libavformat/libavcodec,
// keeping its place so that reading forward frame by frame stays cheap.
struct FFDecoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int stream = -1;
  SInt64 lastPts = INT64_MIN;  // of the frame in `frame`
  bool haveFrame = false;

  ~FFDecoder();
  // The stream wantStream of the file (-1: its best video stream).
  bool open(const std::string& path, int wantStream);
  // Decodes the next frame in order; false at the end.
  bool next();
  // The frame shown at pts (stream time base): the last frame starting at or before it.
  bool frameAt(SInt64 pts);
  SInt64 frameDuration() const;
  // Converts the current frame to the decoder's frame form.
  bool toFrame(Frame* f);
};

// Builds the model of a non-QuickTime file from FFmpeg's packet index.
bool modelFromFFmpeg(const std::string& path, MovieModel* m);

// The source rectangle of the frame onto the destination rectangle of the
// picture; bilinear where the sizes differ.
OSErr drawFrame(const Frame& f, const Rect& src, const Rect& dstRect, const PixMap& p);

}  // namespace qt
