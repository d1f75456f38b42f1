// Movies of other programs through FFmpeg: the skyloom_ffmpeg module, loaded
// once, on the first movie that needs it (FFmpegCalls.h), the decoder of a
// track over it, and the model of a file that only FFmpeg reads, built from
// its packet index.
//
// The module is looked for, in order:
//  - at the path in SKYLOOM_FFMPEG_MODULE when that is set (then nowhere else);
//  - in <prefix>/lib/skyloom/, the executable being <prefix>/bin/<program>
//    (the install tree);
//  - where the program's build put it (SKYLOOM_FFMPEG_MODULE of
//    cmake/BuildPaths.h, handed to every program that reads movies).
// The first of these that exists is loaded. When it cannot be, one line on
// standard error says why, and every file that only FFmpeg reads is refused
// as unreadable; the toolbox's own movies never need it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/PixelFormatKernels.h"
#include "platform/quicktime/FFmpegCalls.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/MovieFrames.h"

// Defined by the programs whose build hands them the module's place; absent
// from the others, which look in the install tree only.
extern "C" __attribute__((weak)) const char skyloom_ffmpeg_module[];

namespace qt {
namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::vector<std::string> modulePlaces() {
  const char* chosen = std::getenv("SKYLOOM_FFMPEG_MODULE");
  if (chosen && *chosen) return {chosen};
  std::vector<std::string> places;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    const std::string prefix = parentOf(parentOf(exe));
    places.push_back((prefix == "/" ? std::string() : prefix) + "/lib/skyloom/skyloom_ffmpeg.so");
  }
  if (skyloom_ffmpeg_module) places.push_back(skyloom_ffmpeg_module);
  return places;
}

const SkyloomFFmpegCallTable* loadModule() {
  const std::vector<std::string> places = modulePlaces();
  std::string path = places.empty() ? std::string("skyloom_ffmpeg.so") : places.back();
  for (const std::string& p : places) {
    if (access(p.c_str(), F_OK) == 0) {
      path = p;
      break;
    }
  }
  std::string why;
  const SkyloomFFmpegCallTable* calls = nullptr;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    why = dlerror();
  } else if (auto proc = reinterpret_cast<SkyloomFFmpegCallsProc>(dlsym(module, "SkyloomFFmpegCalls")); !proc) {
    why = dlerror();
  } else {
    calls = proc();
    if (!calls || calls->version != kSkyloomFFmpegCallsVersion || calls->size != sizeof(SkyloomFFmpegCallTable)) {
      why = "its calls are of another version than the program's";
      calls = nullptr;
    }
  }
  if (!calls) {
    std::fprintf(stderr, "Movies of other programs cannot be read: the FFmpeg module %s did not load: %s\n",
                 path.c_str(), why.c_str());
    if (module) dlclose(module);
    return nullptr;
  }
  // Loaded for the life of the process: its decoders may live as long.
  return calls;
}

// The module's calls; null when it cannot be loaded. Loaded once, by the
// first thread to ask.
const SkyloomFFmpegCallTable* ffmpeg() {
  static const SkyloomFFmpegCallTable* const calls = loadModule();
  return calls;
}

SkyloomFFTrack trackOf(const MovieTrackModel& t) {
  SkyloomFFTrack out{};
  out.samples = std::min(t.sampleOffset.size(), t.sampleSize.size());
  out.sampleOffset = t.sampleOffset.data();
  out.sampleSize = t.sampleSize.data();
  out.shownSample = t.shownSample.empty() ? nullptr : t.shownSample.data();
  out.syncSamples = t.syncSamples.data();
  out.syncCount = t.syncSamples.size();
  out.shownAsDecoded = t.shownAsDecoded;
  return out;
}

}  // namespace

FFDecoder::~FFDecoder() {
  if (decoder_) ffmpeg()->closeDecoder(decoder_);
}

bool FFDecoder::open(const std::string& path, int wantStream, const MovieTrackModel& t, bool editsOurs) {
  const SkyloomFFmpegCallTable* calls = ffmpeg();
  if (!calls) return false;
  if (decoder_) calls->closeDecoder(decoder_);
  const SkyloomFFTrack track = trackOf(t);
  decoder_ = calls->openDecoder(path.c_str(), wantStream, &track, editsOurs);
  return decoder_ != nullptr;
}

bool FFDecoder::frameShown(const MovieTrackModel& t, size_t rank) {
  if (!decoder_) return false;
  const SkyloomFFTrack track = trackOf(t);
  return ffmpeg()->frameShown(decoder_, &track, rank) != 0;
}

bool FFDecoder::toFrame(Frame* f, const DirectTarget* target) {
  SkyloomFFPicture p{};
  if (!decoder_ || !ffmpeg()->picture(decoder_, &p)) return false;
  f->width = p.width;
  f->height = p.height;
  f->wide = p.wide != 0;
  // 8-bit frames go straight into the caller's picture when it takes them 1:1.
  f->drawn = !f->wide && target && target->base && target->width == p.width && target->height == p.height;
  size_t rowBytes = size_t(p.width) * (f->wide ? 8 : 4);
  UInt8* to;
  if (f->drawn) {
    to = target->base;
    rowBytes = target->rowBytes;
  } else if (f->wide) {
    f->rgba16.resize(size_t(p.width) * size_t(p.height) * 4);
    to = reinterpret_cast<UInt8*>(f->rgba16.data());
  } else {
    f->argb.resize(size_t(p.width) * size_t(p.height) * 4);
    to = f->argb.data();
  }
  const size_t rowUsed = size_t(p.width) * (f->wide ? 8 : 4);
  for (int y = 0; y < p.height; ++y) {
    const UInt8* from = p.rows + size_t(y) * p.rowBytes;
    if (p.grey)
      Mono8ToARGB32(from, to + size_t(y) * rowBytes, UInt32(p.width), UInt32(p.width), UInt32(rowBytes), 0, 0);
    else
      std::memcpy(to + size_t(y) * rowBytes, from, rowUsed);
  }
  return true;
}

namespace {

// The packet index as FFmpeg reads it, before the samples are put in order.
struct IndexRead {
  MovieModel model;
  std::vector<UInt64> listed;  // per stream: the frames its header counts (0 unknown)
  std::vector<bool> cut;       // per stream: its last packet is partial (the file ends inside it)
};

void streamFound(void* context, const SkyloomFFStream* st) {
  IndexRead& read = *static_cast<IndexRead*>(context);
  read.listed.push_back(st->listedFrames);
  read.cut.push_back(false);
  MovieModel& m = read.model;
  MovieTrackModel t;
  t.trackID = UInt32(m.tracks.size() + 1);
  t.enabled = 1;
  t.handlerType = st->handlerType;
  t.mediaTimeScale = st->mediaTimeScale;
  t.width = Long2Fix(st->width);
  t.height = Long2Fix(st->height);
  // A video description: the codec's four-character tag, size and depth:
  // 40 where the frames are 8-bit grey (what says grey to the commands, which
  // then keep such a movie grey), else 24. Deeper grey stays at 24: only the
  // codec type 'b16g' says 16-bit grey, and the tag is the file's own.
  std::vector<UInt8> d(86, 0);
  auto put32 = [&](size_t o, UInt32 v) {
    for (int k = 0; k < 4; ++k) d[o + k] = UInt8(v >> (24 - 8 * k));
  };
  auto put16 = [&](size_t o, UInt16 v) {
    d[o] = UInt8(v >> 8);
    d[o + 1] = UInt8(v);
  };
  put32(0, 86);
  const UInt32 tag = st->codecTag;
  const UInt32 fourcc = tag ? ((tag & 0xFF) << 24) | ((tag >> 8 & 0xFF) << 16) | ((tag >> 16 & 0xFF) << 8) | (tag >> 24)
                            : FOUR_CHAR_CODE("ffmp");
  put32(4, fourcc);
  put16(16, 1);
  put32(20, FOUR_CHAR_CODE("appl"));
  put32(28, codecNormalQuality);
  put16(32, UInt16(st->width));
  put16(34, UInt16(st->height));
  put32(36, 0x00480000);
  put32(40, 0x00480000);
  put16(48, 1);
  put16(82, st->greyBits == 8 ? 40 : 24);
  put16(84, 0xFFFF);
  t.descriptions.push_back(d);
  m.tracks.push_back(std::move(t));
}

void packetFound(void* context, const SkyloomFFPacket* p) {
  IndexRead& read = *static_cast<IndexRead*>(context);
  MovieTrackModel& t = read.model.tracks[size_t(p->stream)];
  // Whether the file ends inside this packet is known once no other follows.
  read.cut[size_t(p->stream)] = p->partial != 0;
  // Without presentation times (an AVI file) frames are shown as their
  // decoder gives them, in the packets' time slots.
  if (!p->hasPts) t.shownAsDecoded = true;
  t.sampleOffset.push_back(p->offset);
  t.sampleSize.push_back(p->size);
  t.sampleTime.push_back(p->mediaTime);
  t.sampleDescription.push_back(1);
  // Sync flags ride in syncSamples as 0/1 per packet until the samples are put in order.
  t.syncSamples.push_back(p->key ? 1 : 0);
}

}  // namespace

bool modelFromFFmpeg(const std::string& path, MovieModel* out) {
  const SkyloomFFmpegCallTable* calls = ffmpeg();
  if (!calls) return false;
  IndexRead read;
  MovieModel& m = read.model;
  m.timeScale = 600;
  if (!calls->readIndex(path.c_str(), &read, streamFound, packetFound)) return false;
  for (size_t i = 0; i < m.tracks.size(); ++i) {
    MovieTrackModel& t = m.tracks[i];
    // The packet a copy cut short ends inside is no frame: the track ends
    // before it, as our own parser ends a track cut short, and lists the
    // frames its header counts, or at least that one. A whole file lists
    // what it holds.
    if (read.cut[i] && !t.sampleTime.empty()) {
      for (auto* v : {&t.sampleSize, &t.sampleDescription, &t.syncSamples}) v->pop_back();
      t.sampleOffset.pop_back();
      t.sampleTime.pop_back();
    }
    t.listedSamples = UInt32(t.sampleTime.size());
    if (read.cut[i])
      t.listedSamples = UInt32(std::min<UInt64>(std::max<UInt64>(read.listed[i], t.sampleTime.size() + 1), 0xFFFFFFFF));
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
    m.duration = std::max(m.duration, t.trackDuration);
  }
  *out = std::move(m);
  return true;
}

}  // namespace qt
