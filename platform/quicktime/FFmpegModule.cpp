// The skyloom_ffmpeg module: the movie toolbox's use of libavformat,
// libavcodec and libswscale, behind the table of FFmpegCalls.h. It is loaded
// by the toolbox when a movie first needs FFmpeg and links nothing of the
// project; it exports only SkyloomFFmpegCalls.
#include "platform/quicktime/FFmpegCalls.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

size_t shownSample(const SkyloomFFTrack& t, size_t rank) { return t.shownSample ? t.shownSample[rank] : rank; }

// The rank of the last sync sample shown no later than the frame shown
// rank-th: decoding from there reaches the frame (one shown before the sync
// sample that follows it in decode order needs the one before).
size_t syncRankAtOrBefore(const SkyloomFFTrack& t, size_t rank) {
  while (rank > 0 && !(t.syncCount == 0 || std::binary_search(t.syncSamples, t.syncSamples + t.syncCount,
                                                              uint32_t(shownSample(t, rank) + 1))))
    --rank;
  return rank;
}

// Decodes frames of one stream of a file, keeping its place so that reading
// forward frame by frame stays cheap. Packets go in as the file stores them
// (decode order); frames come out in the order they are shown, whatever the
// codec's reordering delay. Each packet is known by its place in the file as
// one of the track's samples, and each frame that comes out by the sample it
// was decoded from, so the frame shown rank-th is the one the track's model
// shows rank-th; where the file gives no presentation times (shownAsDecoded)
// frames are counted off as the decoder gives them, from a sync sample on.
class Decoder {
 public:
  ~Decoder() { close(); }
  bool open(const char* path, int wantStream, const SkyloomFFTrack& t, bool editsOurs);
  bool frameShown(const SkyloomFFTrack& t, size_t rank);
  bool picture(SkyloomFFPicture* out);

 private:
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* converted_ = nullptr;  // the current frame after conversion
  AVPacket* packet_ = nullptr;
  AVPacket* pending_ = nullptr;  // read by a seek to see where it landed; the next packet to decode
  bool havePending_ = false;
  int stream_ = -1;
  std::string path_;
  int wantStream_ = -1;
  bool editsOurs_ = false;
  std::vector<std::pair<uint64_t, uint32_t>> samplesByOffset_;  // (file offset, sample), sorted
  // Where FFmpeg can seek to: the key entries of the container's index, by
  // the place of the first sample at or after the entry (a container's index
  // may give a chunk's header, 8 bytes before its packet, or the cluster
  // that holds it) and the entry's time, which is what a seek goes by.
  std::vector<std::pair<uint64_t, int64_t>> seekPoints_;  // (sample's file offset, FFmpeg time), sorted
  int indexEntries_ = -1;                                // the index's size when seekPoints_ was built
  std::vector<uint32_t> rankOfSample_;                          // the inverse of shownSample
  long shown_ = -1;     // rank of the frame held in frame_; -1 none
  long nextRank_ = -1;  // counting frames off: the rank of the next one out
  long lastSent_ = -1;  // the last sample given to the decoder; -1 none since the last seek
  bool atStart_ = false;  // nothing read since the file was opened
  bool waitKey_ = true;   // packets before the first key packet after a seek are left out
  bool drained_ = false;  // the decoder was given the end of the stream

  void close();
  bool openFile();
  long sampleAt(int64_t pos) const;
  void findSeekPoints();
  void forgetPlace();
  long readToKey(const SkyloomFFTrack& t);
  bool rewind(const SkyloomFFTrack& t);
  bool seekTo(const SkyloomFFTrack& t, size_t rank);
  int decodeUntil(const SkyloomFFTrack& t, size_t rank);
};

void Decoder::close() {
  if (sws_) sws_freeContext(sws_);
  if (frame_) av_frame_free(&frame_);
  if (converted_) av_frame_free(&converted_);
  if (packet_) av_packet_free(&packet_);
  if (pending_) av_packet_free(&pending_);
  havePending_ = false;
  if (codec_) avcodec_free_context(&codec_);
  if (fmt_) avformat_close_input(&fmt_);
  sws_ = nullptr;
  stream_ = -1;
}

bool Decoder::openFile() {
  close();
  av_log_set_level(AV_LOG_QUIET);
  AVDictionary* options = nullptr;
  // Our parser has applied the movie's edits already: FFmpeg is to hand over
  // every sample of the table, as stored.
  if (editsOurs_) av_dict_set(&options, "ignore_editlist", "1", 0);
  const int opened = avformat_open_input(&fmt_, path_.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return false;
  if (avformat_find_stream_info(fmt_, nullptr) < 0) return false;
  stream_ = wantStream_ >= 0 ? wantStream_ : av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_ < 0 || stream_ >= int(fmt_->nb_streams)) return false;
  const AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) return false;
  codec_ = avcodec_alloc_context3(dec);
  if (!codec_ || avcodec_parameters_to_context(codec_, par) < 0) return false;
  codec_->thread_count = 1;
  if (avcodec_open2(codec_, dec, nullptr) < 0) return false;
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  pending_ = av_packet_alloc();
  if (!frame_ || !packet_ || !pending_) return false;
  indexEntries_ = -1;
  // From the start every packet counts, key or not, and the first frame out
  // is the first shown.
  shown_ = lastSent_ = -1;
  nextRank_ = 0;
  atStart_ = true;
  waitKey_ = false;
  drained_ = false;
  return true;
}

bool Decoder::open(const char* path, int wantStream, const SkyloomFFTrack& t, bool editsOurs) {
  path_ = path;
  wantStream_ = wantStream;
  editsOurs_ = editsOurs;
  const size_t n = t.samples;
  samplesByOffset_.clear();
  samplesByOffset_.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (t.sampleSize[i] > 0) samplesByOffset_.emplace_back(t.sampleOffset[i], uint32_t(i));
  // Samples of one place (none, in a sound file) are left unknown.
  std::sort(samplesByOffset_.begin(), samplesByOffset_.end());
  rankOfSample_.assign(n, 0);
  for (size_t r = 0; r < n; ++r) rankOfSample_[shownSample(t, r)] = uint32_t(r);
  return openFile();
}

void Decoder::findSeekPoints() {
  AVStream* st = fmt_->streams[stream_];
  const int n = avformat_index_get_entries_count(st);
  // Some demuxers add to their index as they read.
  if (n == indexEntries_) return;
  indexEntries_ = n;
  seekPoints_.clear();
  for (int i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!e || !(e->flags & AVINDEX_KEYFRAME) || e->pos < 0) continue;
    auto it = std::lower_bound(samplesByOffset_.begin(), samplesByOffset_.end(),
                               std::make_pair(uint64_t(e->pos), uint32_t(0)));
    if (it != samplesByOffset_.end()) seekPoints_.emplace_back(it->first, e->timestamp);
  }
  std::sort(seekPoints_.begin(), seekPoints_.end());
}

// After a seek nothing read is known of: the decoder starts afresh at the
// next key packet.
void Decoder::forgetPlace() {
  avcodec_flush_buffers(codec_);
  av_frame_unref(frame_);
  av_packet_unref(pending_);
  havePending_ = false;
  shown_ = nextRank_ = lastSent_ = -1;
  atStart_ = false;
  waitKey_ = true;
  drained_ = false;
}

// Reads on to the stream's next key packet and keeps it for the decoder; the
// file offset of its sample, or -1 when there is none or it is no sample of
// the track.
long Decoder::readToKey(const SkyloomFFTrack& t) {
  av_packet_unref(pending_);
  havePending_ = false;
  while (av_read_frame(fmt_, pending_) >= 0) {
    if (pending_->stream_index == stream_ && (pending_->flags & AV_PKT_FLAG_KEY)) {
      havePending_ = true;
      const long s = sampleAt(pending_->pos);
      return s >= 0 ? long(t.sampleOffset[s]) : -1;
    }
    av_packet_unref(pending_);
  }
  return -1;
}

// Back to the first packet of the stream: by a seek where the index leads
// there, else by opening the file again.
bool Decoder::rewind(const SkyloomFFTrack& t) {
  if (atStart_) return true;
  findSeekPoints();
  if (!samplesByOffset_.empty() && !seekPoints_.empty() &&
      seekPoints_.front().first == samplesByOffset_.front().first &&
      av_seek_frame(fmt_, stream_, seekPoints_.front().second, AVSEEK_FLAG_BACKWARD) >= 0) {
    forgetPlace();
    if (readToKey(t) == long(samplesByOffset_.front().first)) {
      // As just opened: every packet counts, and the first frame out is the first shown.
      nextRank_ = 0;
      atStart_ = true;
      waitKey_ = false;
      return true;
    }
  }
  return openFile();
}

long Decoder::sampleAt(int64_t pos) const {
  if (pos < 0) return -1;
  auto it = std::lower_bound(samplesByOffset_.begin(), samplesByOffset_.end(),
                             std::make_pair(uint64_t(pos), uint32_t(0)));
  if (it == samplesByOffset_.end() || it->first != uint64_t(pos)) return -1;
  if (it + 1 != samplesByOffset_.end() && (it + 1)->first == uint64_t(pos)) return -1;
  return long(it->second);
}

// Goes to the sync sample from which the frame shown rank-th decodes, or to
// a key packet before it. The seek goes by the time of the last point of the
// container's index at or before that sample; where the packet it lands on
// is past the sample (an index that names a cluster of several), the point
// before is tried, and at the last the start.
bool Decoder::seekTo(const SkyloomFFTrack& t, size_t rank) {
  const size_t r = syncRankAtOrBefore(t, rank);
  if (r == 0) return rewind(t);
  const uint64_t need = t.sampleOffset[shownSample(t, r)];
  findSeekPoints();
  auto point = std::upper_bound(seekPoints_.begin(), seekPoints_.end(),
                                std::make_pair(need, std::numeric_limits<int64_t>::max()));
  for (int tries = 0; point != seekPoints_.begin() && tries < 4; ++tries) {
    --point;
    if (av_seek_frame(fmt_, stream_, point->second, AVSEEK_FLAG_BACKWARD) < 0) break;
    forgetPlace();
    const long landed = readToKey(t);
    if (landed >= 0 && uint64_t(landed) <= need) return true;
  }
  return rewind(t);
}

// 1 when the frame shown rank-th came out; 0 when it did not (the decoder
// passed it, or the stream ended first).
int Decoder::decodeUntil(const SkyloomFFTrack& t, size_t rank) {
  for (;;) {
    const int got = avcodec_receive_frame(codec_, frame_);
    if (got == 0) {
      long r = -1;
      if (t.shownAsDecoded) {
        r = nextRank_ >= 0 ? nextRank_++ : -1;
      } else if (frame_->pts >= 0 && uint64_t(frame_->pts) < rankOfSample_.size()) {
        r = long(rankOfSample_[size_t(frame_->pts)]);
      }
      if (r == long(rank)) {
        shown_ = r;
        return 1;
      }
      av_frame_unref(frame_);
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
      if (havePending_) {
        av_packet_move_ref(packet_, pending_);
        havePending_ = false;
      } else if (av_read_frame(fmt_, packet_) < 0) {
        avcodec_send_packet(codec_, nullptr);
        drained_ = true;
        break;
      }
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_);
        continue;
      }
      const long s = sampleAt(packet_->pos);
      // The file ends inside this packet (a copy cut short): it is no
      // sample, and the stream ends before it, with the frames the decoder
      // still holds for reordering given out.
      if (s < 0 && (packet_->flags & AV_PKT_FLAG_CORRUPT)) {
        av_packet_unref(packet_);
        avcodec_send_packet(codec_, nullptr);
        drained_ = true;
        break;
      }
      if (waitKey_) {
        if (!(packet_->flags & AV_PKT_FLAG_KEY)) {
          av_packet_unref(packet_);
          continue;
        }
        waitKey_ = false;
        // Counting off: the first frame out is the sync sample's own.
        if (t.shownAsDecoded) nextRank_ = s;
      }
      // The packet's presentation time becomes its sample, which the frame
      // decoded from it carries out, in whatever order the frames leave.
      packet_->pts = s >= 0 ? s : AV_NOPTS_VALUE;
      packet_->dts = AV_NOPTS_VALUE;
      packet_->flags &= ~AV_PKT_FLAG_DISCARD;
      if (s > lastSent_) lastSent_ = s;
      const int sent = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (sent < 0 && sent != AVERROR_INVALIDDATA) {
        // No more goes in; what the decoder holds still comes out.
        avcodec_send_packet(codec_, nullptr);
        drained_ = true;
      }
      break;
    }
  }
}

bool Decoder::frameShown(const SkyloomFFTrack& t, size_t rank) {
  if (!fmt_ || rank >= rankOfSample_.size()) return false;
  if (shown_ == long(rank)) return true;
  // Forward from where the decoder is, unless a sync sample beyond the next
  // packet comes before the frame: a seek there is cheaper. Reading frame
  // after frame, even where each is a sync sample, never seeks.
  const size_t start = syncRankAtOrBefore(t, rank);
  const bool onward = !drained_ && (atStart_ || lastSent_ >= 0) && long(rank) > shown_ &&
                      long(shownSample(t, start)) <= lastSent_ + 1;
  const bool seek = !onward && !(atStart_ && start == 0);
  if (seek && !seekTo(t, rank)) return false;
  const bool fromStart = atStart_;
  av_frame_unref(frame_);
  shown_ = -1;
  if (decodeUntil(t, rank)) return true;
  // The decoder passed the frame by (a frame it could not decode from there)
  // or ended first: once more from the start of the file.
  if (fromStart || !rewind(t)) return false;
  av_frame_unref(frame_);
  return decodeUntil(t, rank) == 1;
}

bool Decoder::picture(SkyloomFFPicture* out) {
  if (shown_ < 0) return false;
  out->width = frame_->width;
  out->height = frame_->height;
  // Grey frames, the planetary cameras' own, go out as they are: the host
  // spreads each level into ARGB with its own grey converter (libswscale
  // would go through a colour table, at several times the cost).
  if (frame_->format == AV_PIX_FMT_GRAY8) {
    out->wide = 0;
    out->grey = 1;
    out->rows = frame_->data[0];
    out->rowBytes = size_t(frame_->linesize[0]);
    return true;
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame_->format));
  const bool wide = desc && desc->comp[0].depth > 8;
  const AVPixelFormat to = wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB;
  sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, AVPixelFormat(frame_->format), frame_->width,
                              frame_->height, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  // The conversion writes into a picture FFmpeg allocates, with the padding
  // its converters may write into (some write past a row's last pixel).
  if (!converted_ || converted_->width != frame_->width || converted_->height != frame_->height ||
      converted_->format != to) {
    av_frame_free(&converted_);
    converted_ = av_frame_alloc();
    if (!converted_) return false;
    converted_->width = frame_->width;
    converted_->height = frame_->height;
    converted_->format = to;
    if (av_frame_get_buffer(converted_, 0) < 0) {
      av_frame_free(&converted_);
      return false;
    }
  }
  sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, converted_->data, converted_->linesize);
  out->wide = wide;
  out->grey = 0;
  out->rows = converted_->data[0];
  out->rowBytes = size_t(converted_->linesize[0]);
  return true;
}

int32_t readIndex(const char* path, void* context, SkyloomFFStreamFound streamFound,
                  SkyloomFFPacketFound packetFound) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) return 0;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> holder(fmt, [](AVFormatContext* f) {
    avformat_close_input(&f);
  });
  if (avformat_find_stream_info(fmt, nullptr) < 0) return 0;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!pkt) return 0;
  std::vector<uint32_t> timeScales;
  for (unsigned s = 0; s < fmt->nb_streams; ++s) {
    const AVStream* st = fmt->streams[s];
    SkyloomFFStream out{};
    out.handlerType = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO   ? fourCC("vide")
                      : st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? fourCC("soun")
                                                                       : fourCC("data");
    out.mediaTimeScale = st->time_base.num == 1 ? uint32_t(st->time_base.den) : 90000;
    out.width = st->codecpar->width;
    out.height = st->codecpar->height;
    out.codecTag = st->codecpar->codec_tag;
    out.listedFrames = st->nb_frames > 0 ? uint64_t(st->nb_frames) : 0;
    // The pixel format the decoder gave while the streams were probed (a
    // sound stream's format is a sample format).
    const AVPixFmtDescriptor* desc = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                                         ? av_pix_fmt_desc_get(AVPixelFormat(st->codecpar->format))
                                         : nullptr;
    if (desc && desc->nb_components == 1 &&
        !(desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT)))
      out.greyBits = desc->comp[0].depth;
    timeScales.push_back(out.mediaTimeScale);
    streamFound(context, &out);
  }
  // The packet index: where each packet of each stream lies and when it starts.
  std::vector<std::pair<bool, uint64_t>> lastTime(fmt->nb_streams, {false, 0});
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    const size_t s = size_t(pkt->stream_index);
    // A stream that turns up only while the packets are read (in MPEG
    // streams) was not reported: its packets are left out.
    if (pkt->stream_index < 0 || s >= timeScales.size()) {
      av_packet_unref(pkt.get());
      continue;
    }
    // Packets an edit list hides (FFmpeg applies a QuickTime file's edits
    // here, and keeps what the first frame shown needs) are not frames; the
    // decoder still reads them.
    if (pkt->flags & AV_PKT_FLAG_DISCARD) {
      av_packet_unref(pkt.get());
      continue;
    }
    const AVStream* st = fmt->streams[s];
    SkyloomFFPacket out{};
    out.stream = pkt->stream_index;
    out.hasPts = pkt->pts != AV_NOPTS_VALUE;
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pts == AV_NOPTS_VALUE) pts = lastTime[s].first ? int64_t(lastTime[s].second) + 1 : 0;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    out.mediaTime = uint64_t(
        std::max<int64_t>(0, av_rescale_q(pts - start, st->time_base, AVRational{1, int(timeScales[s])})));
    out.offset = pkt->pos >= 0 ? uint64_t(pkt->pos) : 0;
    out.size = uint32_t(pkt->size);
    out.key = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    out.partial = (pkt->flags & AV_PKT_FLAG_CORRUPT) ? 1 : 0;
    lastTime[s] = {true, out.mediaTime};
    av_packet_unref(pkt.get());
    packetFound(context, &out);
  }
  return 1;
}

void* openDecoder(const char* path, int32_t wantStream, const SkyloomFFTrack* track, int32_t editsOurs) {
  auto* d = new (std::nothrow) Decoder;
  if (d && !d->open(path, wantStream, *track, editsOurs != 0)) {
    delete d;
    d = nullptr;
  }
  return d;
}

int32_t frameShown(void* decoder, const SkyloomFFTrack* track, size_t rank) {
  return static_cast<Decoder*>(decoder)->frameShown(*track, rank);
}

int32_t picture(void* decoder, SkyloomFFPicture* out) { return static_cast<Decoder*>(decoder)->picture(out); }

void closeDecoder(void* decoder) { delete static_cast<Decoder*>(decoder); }

const SkyloomFFmpegCallTable kCalls = {
    kSkyloomFFmpegCallsVersion, sizeof(SkyloomFFmpegCallTable), readIndex, openDecoder, frameShown, picture,
    closeDecoder,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SkyloomFFmpegCallTable* SkyloomFFmpegCalls(void) {
  return &kCalls;
}
