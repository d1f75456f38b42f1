// Decoding a movie's samples into frames: the sample descriptions between the
// file's byte order and the host's, the codecs the toolbox decodes itself
// (raw, 16-bit RGB, YUV and raw Bayer through the ORX_BAYER decompressor), and
// everything else through FFmpeg, with the packet index of files our own
// parser does not read.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/PixelFormatKernels.h"
#include "platform/quicktime/BigEndian.h"
#include "platform/quicktime/MovieFrames.h"

namespace qt {
namespace {

// Reverses the width bytes of a field at off on a little-endian host: the same
// swap takes a field from the file's order to the host's and back.
void swapField(std::vector<UInt8>& d, size_t off, size_t width) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (off + width <= d.size()) std::reverse(d.begin() + long(off), d.begin() + long(off + width));
#else
  (void)d, (void)off, (void)width;
#endif
}
// A 16-bit field of a description, from the file's order or the host's.
SInt16 field16(const std::vector<UInt8>& d, size_t off, bool bigEndian) {
  if (off + 2 > d.size()) return 0;
  if (bigEndian) return SInt16(be16(&d[off]));
  SInt16 v;
  std::memcpy(&v, &d[off], 2);
  return v;
}

// Where the ARGB32 pixels of a w x h frame go: the caller's picture when it
// takes the frame 1:1, else the frame's own buffer.
UInt8* argbOut(Frame* f, const DirectTarget* t, int w, int h, size_t* rowBytes) {
  if (t && t->base && t->width == w && t->height == h) {
    f->drawn = true;
    *rowBytes = t->rowBytes;
    return t->base;
  }
  f->drawn = false;
  f->argb.resize(size_t(w) * size_t(h) * 4);
  *rowBytes = size_t(w) * 4;
  return f->argb.data();
}

// Raw Bayer frames are decoded by the decompressor registered for 'BGGR'
// (the ORX_BAYER component) through a decompression sequence: a movie keeps
// one for its frames (`cache`); a lone frame (no cache) opens one for itself.
// 8-bit frames come back as ARGB, 16-bit ones through 'b48r', whose
// big-endian samples turn to host order here.
OSErr decodeBayer(const UInt8* data, size_t size, const ImageDescription& d, Frame* f,
                  SkyloomDecompressSequence* cache, const DirectTarget* target) {
  if (!SkyloomCanDecompress(FOUR_CHAR_CODE("BGGR"))) return noCodecErr;
  if (d.depth != 8 && d.depth != 16) return cDepthErr;
  const bool sixteen = d.depth == 16;
  const size_t n = size_t(d.width) * size_t(d.height);
  // The recorder leaves the description's data size 0: the sample's size
  // stands for it. The bytes a sample must agree with the depth.
  ImageDescription desc = d;
  if (desc.dataSize <= 0) desc.dataSize = SInt32(std::min<size_t>(size, 0x7FFFFFFF));
  // The sample must hold the frame before a frame of the description's size
  // is allocated.
  if (size_t(desc.dataSize) / n != (sixteen ? 2u : 1u) || size < n * (sixteen ? 2u : 1u)) return codecBadDataErr;
  SkyloomDecompressSequence own = nullptr;
  SkyloomDecompressSequence& seq = cache ? *cache : own;
  if (!seq) {
    OSErr err = SkyloomOpenDecompressSequence(FOUR_CHAR_CODE("BGGR"), &seq);
    if (err != noErr) return err;
  }
  struct Closer {
    SkyloomDecompressSequence s;
    ~Closer() { SkyloomCloseDecompressSequence(s); }
  } closer{own};
  thread_local std::vector<UInt8> b48r;
  PixMap pm{};
  pm.bounds = Rect{0, 0, d.height, d.width};
  if (sixteen) {
    b48r.resize(n * 6);
    pm.baseAddr = reinterpret_cast<Ptr>(b48r.data());
    pm.rowBytes = SInt32(d.width) * 6;
    pm.pixelFormat = k48RGBPixelFormat;
    pm.pixelSize = 48;
  } else {
    // The decompressor takes its output depth from rowBytes / width: rows
    // padded past that go through the frame buffer.
    const DirectTarget* t = target && target->rowBytes / size_t(d.width) == 4 ? target : nullptr;
    size_t rowBytes = 0;
    pm.baseAddr = reinterpret_cast<Ptr>(argbOut(f, t, d.width, d.height, &rowBytes));
    pm.rowBytes = SInt32(rowBytes);
    pm.pixelFormat = k32ARGBPixelFormat;
    pm.pixelSize = 32;
  }
  ImageDescription* descPtr = &desc;
  OSErr err = SkyloomDecompressFrame(seq, &descPtr, reinterpret_cast<Ptr>(const_cast<UInt8*>(data)),
                                     SInt32(std::min<size_t>(size, 0x7FFFFFFF)), &pm, &pm.bounds);
  if (err != noErr) return err;
  f->wide = sixteen;
  if (sixteen) {
    f->drawn = false;
    f->rgba16.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      const UInt8* px = &b48r[6 * i];
      f->rgba16[4 * i] = be16(px);
      f->rgba16[4 * i + 1] = be16(px + 2);
      f->rgba16[4 * i + 2] = be16(px + 4);
      f->rgba16[4 * i + 3] = 0xFFFF;
    }
  }
  return noErr;
}

}  // namespace

// ---------------------------------------------------------------- descriptions

void convertDescription(std::vector<UInt8>& d, OSType mediaType, bool fromFile) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  (void)d, (void)mediaType, (void)fromFile;
  return;
#else
  if (mediaType == VideoMediaType && d.size() >= 86) {
    const SInt16 clutID = field16(d, 84, fromFile);
    static const UInt8 widths[] = {4, 4, 4, 2, 2, 2, 2, 4, 4, 4, 2, 2, 4, 4, 4, 2};
    size_t off = 0;
    for (UInt8 w : widths) {
      swapField(d, off, w);
      off += w;
    }
    swapField(d, 82, 2);
    swapField(d, 84, 2);
    if (clutID == 0 && d.size() >= 86 + 8) {
      const SInt16 ctSize = field16(d, 86 + 6, fromFile);
      swapField(d, 86, 4);
      swapField(d, 90, 2);
      swapField(d, 92, 2);
      for (long i = 0; i <= ctSize && 94 + size_t(i) * 8 + 8 <= d.size(); ++i)
        for (int k = 0; k < 4; ++k) swapField(d, 94 + size_t(i) * 8 + 2 * size_t(k), 2);
    }
    return;
  }
  if (d.size() >= 16) {
    swapField(d, 0, 4);
    swapField(d, 4, 4);
    swapField(d, 8, 4);
    swapField(d, 12, 2);
    swapField(d, 14, 2);
  }
  if (mediaType == TimeCodeMediaType && d.size() >= 32) {
    swapField(d, 16, 4);  // reserved
    swapField(d, 20, 4);  // flags
    swapField(d, 24, 4);  // time scale
    swapField(d, 28, 4);  // frame duration
  }
#endif
}

// ---------------------------------------------------------------- native decoding

Boolean nativeCodec(CodecType c) {
  switch (c) {
    case FOUR_CHAR_CODE("raw "): case FOUR_CHAR_CODE("b16g"): case FOUR_CHAR_CODE("b32a"):
    case FOUR_CHAR_CODE("b48r"): case FOUR_CHAR_CODE("b64a"): case FOUR_CHAR_CODE("yuv2"):
    case FOUR_CHAR_CODE("2vuy"): case FOUR_CHAR_CODE("v308"): case FOUR_CHAR_CODE("BGGR"):
      return 1;
    default:
      return 0;
  }
}

OSErr decodeNative(const UInt8* data, size_t size, const ImageDescription& d, const std::vector<UInt8>& descBytes,
                   CodecQ, Frame* f, SkyloomDecompressSequence* bayerCache, const DirectTarget* target) {
  const int w = d.width, h = d.height;
  if (w <= 0 || h <= 0) return badImageDescription;
  const size_t n = size_t(w) * size_t(h);
  f->width = w;
  f->height = h;
  f->drawn = false;
  size_t rb = 0;
  auto need = [&](size_t bytes) { return size >= bytes; };
  switch (d.cType) {
    case FOUR_CHAR_CODE("raw "): {
      // The sample must hold the frame before a frame of the description's
      // size is allocated: a damaged description may claim any size.
      const size_t bytesPerPixel = d.depth == 8 || d.depth == 40 ? 1 : d.depth == 24 ? 3 : d.depth == 32 ? 4 : 0;
      if (bytesPerPixel == 0) return noCodecErr;
      const size_t dense = size_t(w) * bytesPerPixel;
      if (!need(n * bytesPerPixel)) return codecBadDataErr;
      // Rows as the file lays them out: a sample that is a whole number of
      // longer rows pads each (writers round an odd row up to even bytes).
      const size_t stride = size % size_t(h) == 0 ? size / size_t(h) : dense;
      f->wide = false;
      UInt8* o = argbOut(f, target, w, h, &rb);
      if (bytesPerPixel == 1) {
        // The grey table the description gives: its own when it carries one,
        // else its depth's default: 8 bits grey as stored, 40 (grey of 8
        // bits) with index 0 white.
        UInt8 lut[256][3];
        for (int i = 0; i < 256; ++i) lut[i][0] = lut[i][1] = lut[i][2] = UInt8(d.depth == 40 ? 255 - i : i);
        if (d.clutID == 0 && descBytes.size() >= 86 + 8) {
          SInt16 ctSize;
          std::memcpy(&ctSize, &descBytes[92], 2);
          for (int i = 0; i <= ctSize && i < 256 && 94 + size_t(i) * 8 + 8 <= descBytes.size(); ++i) {
            ColorSpec cs;
            std::memcpy(&cs, &descBytes[94 + size_t(i) * 8], 8);
            int index = (cs.value >= 0 && cs.value < 256) ? cs.value : i;
            lut[index][0] = UInt8(cs.rgb.red >> 8);
            lut[index][1] = UInt8(cs.rgb.green >> 8);
            lut[index][2] = UInt8(cs.rgb.blue >> 8);
          }
        }
        bool grey = true;
        for (int i = 0; i < 256 && grey; ++i) grey = lut[i][0] == i && lut[i][1] == i && lut[i][2] == i;
        if (grey && stride == dense) {
          // A grey palette is the identity: the Mono8 kernel's bytes.
          Mono8ToARGB32(data, o, UInt32(n), UInt32(w), UInt32(rb), 0, 0);
        } else if (grey) {
          for (int y = 0; y < h; ++y)
            Mono8ToARGB32(data + size_t(y) * stride, o + size_t(y) * rb, UInt32(w), UInt32(w), UInt32(rb), 0, 0);
        } else {
          for (int y = 0; y < h; ++y) {
            const UInt8* s = data + size_t(y) * stride;
            UInt8* row = o + size_t(y) * rb;
            for (int x = 0; x < w; ++x) {
              row[4 * x] = 0xFF;
              row[4 * x + 1] = lut[s[x]][0];
              row[4 * x + 2] = lut[s[x]][1];
              row[4 * x + 3] = lut[s[x]][2];
            }
          }
        }
      } else if (bytesPerPixel == 3) {
        if (stride == dense) {
          RGB24ToARGB32(data, o, UInt32(n * 3), UInt32(w), UInt32(rb), 0, 0);
        } else {
          for (int y = 0; y < h; ++y)
            RGB24ToARGB32(data + size_t(y) * stride, o + size_t(y) * rb, UInt32(dense), UInt32(w), UInt32(rb), 0, 0);
        }
      } else {
        for (int y = 0; y < h; ++y) std::memcpy(o + size_t(y) * rb, data + size_t(y) * stride, dense);
      }
      return noErr;
    }
    case FOUR_CHAR_CODE("2vuy"):
    case FOUR_CHAR_CODE("yuv2"): {
      if (w % 2 || !need(n * 2)) return codecBadDataErr;
      f->wide = false;
      thread_local std::vector<UInt8> uyvy;
      uyvy.resize(n * 2);
      if (d.cType == FOUR_CHAR_CODE("yuv2")) {
        for (size_t i = 0; i + 3 < n * 2; i += 4) {  // Y0 U Y1 V, chroma signed
          uyvy[i] = UInt8(data[i + 1] ^ 0x80);
          uyvy[i + 1] = data[i];
          uyvy[i + 2] = UInt8(data[i + 3] ^ 0x80);
          uyvy[i + 3] = data[i + 2];
        }
      } else {
        std::memcpy(uyvy.data(), data, n * 2);
      }
      UInt8* o = argbOut(f, target, w, h, &rb);
      YUV422ToARGB32(uyvy.data(), o, UInt32(n * 2), UInt32(w), UInt32(rb), 0, 0);
      return noErr;
    }
    case FOUR_CHAR_CODE("v308"): {
      if (!need(n * 3)) return codecBadDataErr;
      f->wide = false;
      UInt8* o = argbOut(f, target, w, h, &rb);
      YUV444ToARGB32(data, o, UInt32(n * 3), UInt32(w), UInt32(rb), 0, 0);
      return noErr;
    }
    case FOUR_CHAR_CODE("b16g"):
    case FOUR_CHAR_CODE("b32a"):
    case FOUR_CHAR_CODE("b48r"):
    case FOUR_CHAR_CODE("b64a"): {
      const size_t per = d.cType == FOUR_CHAR_CODE("b16g") ? 1 : d.cType == FOUR_CHAR_CODE("b32a") ? 2
                         : d.cType == FOUR_CHAR_CODE("b48r") ? 3 : 4;
      if (!need(n * per * 2)) return codecBadDataErr;
      f->wide = true;
      f->rgba16.resize(n * 4);
      UInt16* o = f->rgba16.data();
      for (size_t i = 0; i < n; ++i) {
        const UInt8* p = data + i * per * 2;
        UInt16 r, g, b, a = 0xFFFF;
        if (per == 1) {
          r = g = b = be16(p);
        } else if (per == 2) {
          a = be16(p);
          r = g = b = be16(p + 2);
        } else if (per == 3) {
          r = be16(p);
          g = be16(p + 2);
          b = be16(p + 4);
        } else {
          a = be16(p);
          r = be16(p + 2);
          g = be16(p + 4);
          b = be16(p + 6);
        }
        o[4 * i] = r;
        o[4 * i + 1] = g;
        o[4 * i + 2] = b;
        o[4 * i + 3] = a;
      }
      return noErr;
    }
    case FOUR_CHAR_CODE("BGGR"):
      return decodeBayer(data, size, d, f, bayerCache, target);
    default:
      return noCodecErr;
  }
}

// ---------------------------------------------------------------- FFmpeg

FFDecoder::~FFDecoder() { close(); }

void FFDecoder::close() {
  if (sws) sws_freeContext(sws);
  if (frame) av_frame_free(&frame);
  if (converted) av_frame_free(&converted);
  if (packet) av_packet_free(&packet);
  if (codec) avcodec_free_context(&codec);
  if (fmt) avformat_close_input(&fmt);
  sws = nullptr;
  stream = -1;
}

bool FFDecoder::openFile() {
  close();
  av_log_set_level(AV_LOG_QUIET);
  AVDictionary* options = nullptr;
  // Our parser has applied the movie's edits already: FFmpeg is to hand over
  // every sample of the table, as stored.
  if (editsOurs_) av_dict_set(&options, "ignore_editlist", "1", 0);
  const int opened = avformat_open_input(&fmt, path_.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return false;
  if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
  stream = wantStream_ >= 0 ? wantStream_ : av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0 || stream >= int(fmt->nb_streams)) return false;
  const AVCodecParameters* par = fmt->streams[stream]->codecpar;
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) return false;
  codec = avcodec_alloc_context3(dec);
  if (!codec || avcodec_parameters_to_context(codec, par) < 0) return false;
  codec->thread_count = 1;
  if (avcodec_open2(codec, dec, nullptr) < 0) return false;
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!frame || !packet) return false;
  // Where FFmpeg can seek to: its index's key packets, by their place in the file.
  seekPoints_.clear();
  AVStream* st = fmt->streams[stream];
  for (int i = 0, n = avformat_index_get_entries_count(st); i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e && (e->flags & AVINDEX_KEYFRAME) && e->pos >= 0) seekPoints_.emplace_back(UInt64(e->pos), e->timestamp);
  }
  std::sort(seekPoints_.begin(), seekPoints_.end());
  // From the start every packet counts, key or not, and the first frame out
  // is the first shown.
  shown_ = lastSent_ = -1;
  nextRank_ = 0;
  atStart_ = true;
  waitKey_ = false;
  drained_ = false;
  return true;
}

bool FFDecoder::open(const std::string& path, int wantStream, const MovieTrackModel& t, bool editsOurs) {
  path_ = path;
  wantStream_ = wantStream;
  editsOurs_ = editsOurs;
  const size_t n = t.sampleOffset.size();
  samplesByOffset_.clear();
  samplesByOffset_.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (t.sampleSize[i] > 0) samplesByOffset_.emplace_back(t.sampleOffset[i], UInt32(i));
  // Samples of one place (none, in a sound file) are left unknown.
  std::sort(samplesByOffset_.begin(), samplesByOffset_.end());
  rankOfSample_.assign(n, 0);
  for (size_t r = 0; r < n; ++r) rankOfSample_[SkyloomShownSample(t, r)] = UInt32(r);
  return openFile();
}

long FFDecoder::sampleAt(SInt64 pos) const {
  if (pos < 0) return -1;
  auto it = std::lower_bound(samplesByOffset_.begin(), samplesByOffset_.end(),
                             std::make_pair(UInt64(pos), UInt32(0)));
  if (it == samplesByOffset_.end() || it->first != UInt64(pos)) return -1;
  if (it + 1 != samplesByOffset_.end() && (it + 1)->first == UInt64(pos)) return -1;
  return long(it->second);
}

namespace {

// The rank of the last sync sample shown no later than the frame shown
// rank-th: decoding from there reaches the frame (one shown before the sync
// sample that follows it in decode order needs the one before).
size_t syncRankAtOrBefore(const MovieTrackModel& t, size_t rank) {
  while (rank > 0 && !(t.syncSamples.empty() ||
                       std::binary_search(t.syncSamples.begin(), t.syncSamples.end(),
                                          UInt32(SkyloomShownSample(t, rank) + 1))))
    --rank;
  return rank;
}

}  // namespace

// Goes to the sync sample from which the frame shown rank-th decodes, or,
// when FFmpeg cannot seek there, to the start.
bool FFDecoder::seekTo(const MovieTrackModel& t, size_t rank) {
  const size_t r = syncRankAtOrBefore(t, rank);
  const size_t s = SkyloomShownSample(t, r);
  auto point = std::lower_bound(seekPoints_.begin(), seekPoints_.end(),
                                std::make_pair(t.sampleOffset[s], std::numeric_limits<SInt64>::min()));
  if (r == 0 || point == seekPoints_.end() || point->first != t.sampleOffset[s]) {
    if (atStart_) return true;
    return openFile();
  }
  if (av_seek_frame(fmt, stream, point->second, AVSEEK_FLAG_BACKWARD) < 0) return openFile();
  avcodec_flush_buffers(codec);
  av_frame_unref(frame);
  shown_ = nextRank_ = lastSent_ = -1;
  atStart_ = false;
  waitKey_ = true;
  drained_ = false;
  return true;
}

// 1 when the frame shown rank-th came out; 0 when it did not (the decoder
// passed it, or the stream ended first).
int FFDecoder::decodeUntil(const MovieTrackModel& t, size_t rank) {
  for (;;) {
    const int got = avcodec_receive_frame(codec, frame);
    if (got == 0) {
      long r = -1;
      if (t.shownAsDecoded) {
        r = nextRank_ >= 0 ? nextRank_++ : -1;
      } else if (frame->pts >= 0 && UInt64(frame->pts) < rankOfSample_.size()) {
        r = long(rankOfSample_[size_t(frame->pts)]);
      }
      if (r == long(rank)) {
        shown_ = r;
        return 1;
      }
      av_frame_unref(frame);
      if (r > long(rank)) return 0;
      continue;
    }
    if (got != AVERROR(EAGAIN) || drained_) {
      drained_ = true;
      return 0;
    }
    // The decoder wants the next packet of the stream.
    for (;;) {
      atStart_ = false;
      if (av_read_frame(fmt, packet) < 0) {
        avcodec_send_packet(codec, nullptr);
        drained_ = true;
        break;
      }
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      const long s = sampleAt(packet->pos);
      if (waitKey_) {
        if (!(packet->flags & AV_PKT_FLAG_KEY)) {
          av_packet_unref(packet);
          continue;
        }
        waitKey_ = false;
        // Counting off: the first frame out is the sync sample's own.
        if (t.shownAsDecoded) nextRank_ = s;
      }
      // The packet's presentation time becomes its sample, which the frame
      // decoded from it carries out, in whatever order the frames leave.
      packet->pts = s >= 0 ? s : AV_NOPTS_VALUE;
      packet->dts = AV_NOPTS_VALUE;
      packet->flags &= ~AV_PKT_FLAG_DISCARD;
      if (s > lastSent_) lastSent_ = s;
      const int sent = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA) {
        drained_ = true;
        return 0;
      }
      break;
    }
  }
}

bool FFDecoder::frameShown(const MovieTrackModel& t, size_t rank) {
  if (!fmt || rank >= rankOfSample_.size()) return false;
  if (shown_ == long(rank)) return true;
  // Forward from where the decoder is, unless a sync sample it has not
  // reached yet comes before the frame: a seek there is cheaper.
  const size_t start = syncRankAtOrBefore(t, rank);
  const bool onward = !drained_ && (atStart_ || lastSent_ >= 0) && long(rank) > shown_ &&
                      long(SkyloomShownSample(t, start)) <= lastSent_;
  const bool seek = !onward && !(atStart_ && start == 0);
  if (seek && !seekTo(t, rank)) return false;
  const bool fromStart = atStart_;
  av_frame_unref(frame);
  shown_ = -1;
  if (decodeUntil(t, rank)) return true;
  // The decoder passed the frame by (a frame it could not decode from there)
  // or ended first: once more from the start of the file.
  if (fromStart || !seekTo(t, 0)) return false;
  av_frame_unref(frame);
  return decodeUntil(t, rank) == 1;
}

bool FFDecoder::toFrame(Frame* f) {
  if (shown_ < 0) return false;
  const bool wide = av_pix_fmt_desc_get(AVPixelFormat(frame->format)) &&
                    av_pix_fmt_desc_get(AVPixelFormat(frame->format))->comp[0].depth > 8;
  const AVPixelFormat out = wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB;
  sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                             frame->height, out, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return false;
  // The conversion writes into a picture FFmpeg allocates, with the padding
  // its converters may write into (some write past a row's last pixel);
  // the rows are then copied into the frame.
  if (!converted || converted->width != frame->width || converted->height != frame->height ||
      converted->format != out) {
    av_frame_free(&converted);
    converted = av_frame_alloc();
    if (!converted) return false;
    converted->width = frame->width;
    converted->height = frame->height;
    converted->format = out;
    if (av_frame_get_buffer(converted, 0) < 0) {
      av_frame_free(&converted);
      return false;
    }
  }
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, converted->data, converted->linesize);
  f->width = frame->width;
  f->height = frame->height;
  f->wide = wide;
  f->drawn = false;
  const size_t rowBytes = size_t(frame->width) * (wide ? 8 : 4);
  UInt8* to;
  if (wide) {
    f->rgba16.resize(size_t(frame->width) * frame->height * 4);
    to = reinterpret_cast<UInt8*>(f->rgba16.data());
  } else {
    f->argb.resize(size_t(frame->width) * frame->height * 4);
    to = f->argb.data();
  }
  for (int y = 0; y < frame->height; ++y)
    std::memcpy(to + size_t(y) * rowBytes, converted->data[0] + size_t(y) * size_t(converted->linesize[0]), rowBytes);
  return true;
}

bool modelFromFFmpeg(const std::string& path, MovieModel* m) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> holder(fmt, [](AVFormatContext* f) {
    avformat_close_input(&f);
  });
  if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
  *m = MovieModel{};
  m->timeScale = 600;
  for (unsigned s = 0; s < fmt->nb_streams; ++s) {
    const AVStream* st = fmt->streams[s];
    MovieTrackModel t;
    t.trackID = s + 1;
    t.enabled = 1;
    t.handlerType = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO   ? VideoMediaType
                    : st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? SoundMediaType
                                                                     : FOUR_CHAR_CODE("data");
    t.mediaTimeScale = st->time_base.num == 1 ? UInt32(st->time_base.den) : 90000;
    t.width = Long2Fix(st->codecpar->width);
    t.height = Long2Fix(st->codecpar->height);
    // A video description: the codec's four-character tag, size and depth 24.
    std::vector<UInt8> d(86, 0);
    auto put32 = [&](size_t o, UInt32 v) { for (int k = 0; k < 4; ++k) d[o + k] = UInt8(v >> (24 - 8 * k)); };
    auto put16 = [&](size_t o, UInt16 v) { d[o] = UInt8(v >> 8); d[o + 1] = UInt8(v); };
    put32(0, 86);
    UInt32 tag = st->codecpar->codec_tag;
    UInt32 fourcc = tag ? ((tag & 0xFF) << 24) | ((tag >> 8 & 0xFF) << 16) | ((tag >> 16 & 0xFF) << 8) | (tag >> 24)
                        : FOUR_CHAR_CODE("ffmp");
    put32(4, fourcc);
    put16(16, 1);
    put32(20, FOUR_CHAR_CODE("appl"));
    put32(28, codecNormalQuality);
    put16(32, UInt16(st->codecpar->width));
    put16(34, UInt16(st->codecpar->height));
    put32(36, 0x00480000);
    put32(40, 0x00480000);
    put16(48, 1);
    put16(82, 24);
    put16(84, 0xFFFF);
    t.descriptions.push_back(d);
    m->tracks.push_back(std::move(t));
  }
  // The packet index: where each sample of each stream lies and when it starts.
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return false;
  while (av_read_frame(fmt, pkt) >= 0) {
    MovieTrackModel& t = m->tracks[size_t(pkt->stream_index)];
    const AVStream* st = fmt->streams[pkt->stream_index];
    // Without presentation times (an AVI file) frames are shown as their
    // decoder gives them, in the packets' time slots.
    if (pkt->pts == AV_NOPTS_VALUE) t.shownAsDecoded = true;
    SInt64 pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pts == AV_NOPTS_VALUE) pts = t.sampleTime.empty() ? 0 : SInt64(t.sampleTime.back()) + 1;
    SInt64 start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    UInt64 mediaTime = UInt64(std::max<SInt64>(0, av_rescale_q(pts - start, st->time_base, AVRational{1, SInt32(t.mediaTimeScale)})));
    t.sampleOffset.push_back(pkt->pos >= 0 ? UInt64(pkt->pos) : 0);
    t.sampleSize.push_back(UInt32(pkt->size));
    t.sampleTime.push_back(mediaTime);
    t.sampleDescription.push_back(1);
    // Sync flags ride in syncSamples as 0/1 per packet until the samples are put in order.
    t.syncSamples.push_back((pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  for (MovieTrackModel& t : m->tracks) {
    // Presentation order, durations from the gaps.
    std::vector<size_t> order(t.sampleTime.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.sampleTime[a] < t.sampleTime[b]; });
    auto permute = [&](auto& v) {
      auto copy = v;
      for (size_t i = 0; i < order.size(); ++i) v[i] = copy[order[i]];
    };
    permute(t.sampleOffset);
    permute(t.sampleSize);
    permute(t.sampleTime);
    permute(t.sampleDescription);
    permute(t.syncSamples);
    std::vector<UInt32> sync;
    for (size_t i = 0; i < t.syncSamples.size(); ++i)
      if (t.syncSamples[i]) sync.push_back(UInt32(i + 1));
    t.syncSamples = sync.size() == t.sampleTime.size() ? std::vector<UInt32>() : sync;
    UInt32 last = 1;
    for (size_t i = 0; i < t.sampleTime.size(); ++i) {
      UInt32 dur = i + 1 < t.sampleTime.size() ? UInt32(t.sampleTime[i + 1] - t.sampleTime[i]) : last;
      if (dur == 0) dur = 1;
      last = dur;
      if (!t.timeToSample.empty() && t.timeToSample.back().duration == dur) t.timeToSample.back().count++;
      else t.timeToSample.push_back({1, dur});
    }
    if (!t.sampleTime.empty()) t.mediaDuration = t.sampleTime.back() + t.timeToSample.back().duration;
    t.trackDuration = t.mediaTimeScale ? UInt64(double(t.mediaDuration) * 600.0 / t.mediaTimeScale + 0.5) : 0;
    m->duration = std::max(m->duration, t.trackDuration);
  }
  return true;
}

}  // namespace qt
