#include "media/MovieReading.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pixel/MonoConversions.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/quicktime/BigEndian.h"
#include "platform/quicktime/DataReferences.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileAlerts.h"

namespace {

// Description 1 of a track in a scratch handle; false when it has none.
struct Description {
  Handle h = NewHandle(0);
  ~Description() {
    if (h) DisposeHandle(h);
  }
  bool read(Media media) {
    if (!h) return false;
    GetMediaSampleDescription(media, 1, h);
    return GetMoviesError() == noErr && GetHandleSize(h) >= Size(sizeof(ImageDescription));
  }
  const ImageDescription& d() const { return *reinterpret_cast<const ImageDescription*>(*h); }
};

bool isVideo(Media media) {
  OSType type = 0;
  GetMediaHandlerDescription(media, &type, nullptr, nullptr);
  return type == VideoMediaType;
}

bool isBayer(const ImageDescription& d) {
  return d.cType == FOUR_CHAR_CODE("BGGR") && OSType(d.vendor) == FOUR_CHAR_CODE("ORX ");
}

bool isSixteenBitFormat(CodecType c) {
  return c == FOUR_CHAR_CODE("b16g") || c == FOUR_CHAR_CODE("b32a") || c == FOUR_CHAR_CODE("b48r") ||
         c == FOUR_CHAR_CODE("b64a");
}

// The first enabled video track that passes wins; any later enabled video
// track undoes the match.
template <typename Test>
Media searchVideo(Movie movie, Test test) {
  Media result = nullptr;
  bool matched = false;
  for (long i = 1, n = GetMovieTrackCount(movie); i <= n; ++i) {
    Track track = GetMovieIndTrack(movie, i);
    if (!track || !GetTrackEnabled(track)) continue;
    Media media = GetTrackMedia(track);
    if (!media || !isVideo(media)) continue;
    Description desc;
    if (!desc.read(media)) continue;
    if (matched) return nullptr;
    if (test(desc.d())) {
      result = media;
      matched = true;
    }
  }
  return result;
}

using qt::be16;

}  // namespace

UInt8 myThisMovieHasThisTrackType(Movie movie, OSType mediaType) {
  for (long i = 1, n = GetMovieTrackCount(movie); i <= n; ++i) {
    Track track = GetMovieIndTrack(movie, i);
    if (!track || !GetTrackEnabled(track)) continue;
    OSType type = 0;
    GetMediaHandlerDescription(GetTrackMedia(track), &type, nullptr, nullptr);
    if (type == mediaType) return 1;
  }
  return 0;
}

Media myGetMovie16BitVideoMedia(Movie movie, UInt8 rawBayerOnly) {
  return searchVideo(movie, [&](const ImageDescription& d) {
    if (!(d.depth > 15 || d.depth < 0)) return false;
    return (!rawBayerOnly && isSixteenBitFormat(d.cType)) || isBayer(d);
  });
}

Media myGetMovieBayer8BitVideoMedia(Movie movie) {
  return searchVideo(movie, [](const ImageDescription& d) { return isBayer(d) && d.depth == 8; });
}

UInt8 myIsMovieMono(Movie movie) {
  return searchVideo(movie, [](const ImageDescription& d) {
           if (d.depth > 15 && (d.cType == FOUR_CHAR_CODE("b16g") || d.cType == FOUR_CHAR_CODE("b32a"))) return true;
           if (d.depth > 15 && d.depth == 40) return true;
           return d.depth <= 15 && d.cType == FOUR_CHAR_CODE("raw ") && d.clutID == 0;
         }) != nullptr
             ? 1
             : 0;
}

namespace {

// ---- 'b16g' rows: each big-endian grey sample becomes an RGB48 pixel of
// three equal host-order samples, and (when asked) a Mono8 byte, its high
// byte: every channel code gives that, luma too, since its weights add up to
// 1024.

void greyRowPlain(const UInt8* s, UInt16* rgb, UInt8* mono, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const UInt16 v = be16(s + 2 * i);
    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = v;
  }
  if (mono)
    for (size_t i = 0; i < count; ++i) mono[i] = s[2 * i];
}

#if defined(__x86_64__)
// 16 pixels a step; returns the pixels done.
__attribute__((target("avx2"))) size_t greyRowAVX2(const UInt8* s, UInt16* rgb, UInt8* mono, size_t count) {
  // Pixels 0-7 of a 16-byte load, as three vectors of RGB48: each sample's
  // two bytes swapped and repeated three times.
  const __m128i m0 = _mm_setr_epi8(1, 0, 1, 0, 1, 0, 3, 2, 3, 2, 3, 2, 5, 4, 5, 4);
  const __m128i m1 = _mm_setr_epi8(5, 4, 7, 6, 7, 6, 7, 6, 9, 8, 9, 8, 9, 8, 11, 10);
  const __m128i m2 = _mm_setr_epi8(11, 10, 11, 10, 13, 12, 13, 12, 13, 12, 15, 14, 15, 14, 15, 14);
  const __m128i low = _mm_set1_epi16(0x00FF);
  auto* out = reinterpret_cast<__m128i*>(rgb);
  size_t i = 0;
  for (; i + 16 <= count; i += 16, out += 6) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16));
    _mm_storeu_si128(out, _mm_shuffle_epi8(a, m0));
    _mm_storeu_si128(out + 1, _mm_shuffle_epi8(a, m1));
    _mm_storeu_si128(out + 2, _mm_shuffle_epi8(a, m2));
    _mm_storeu_si128(out + 3, _mm_shuffle_epi8(b, m0));
    _mm_storeu_si128(out + 4, _mm_shuffle_epi8(b, m1));
    _mm_storeu_si128(out + 5, _mm_shuffle_epi8(b, m2));
    // The high byte of a big-endian sample is its first.
    if (mono)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mono + i),
                       _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
  return i;
}
#endif

// The Mono8 bytes alone of a 'b16g' row: the samples' high bytes.
void greyMonoRow(const UInt8* s, UInt8* mono, size_t count) {
  size_t i = 0;
#if defined(__x86_64__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  const size_t vectors = myCpuPath() >= kMyCpuPathSSE2 ? count & ~size_t(15) : 0;
  for (; i < vectors; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mono + i), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
#endif
  for (; i < count; ++i) mono[i] = s[2 * i];
}

void greyRow(const UInt8* s, UInt16* rgb, UInt8* mono, size_t count) {
  size_t i = 0;
#if defined(__x86_64__)
  if (myCpuPath() >= kMyCpuPathAVX2) i = greyRowAVX2(s, rgb, mono, count);
#endif
  greyRowPlain(s + 2 * i, rgb + 3 * i, mono ? mono + i : nullptr, count - i);
}

// 16-bit big-endian samples to host order, `bytes` even.
void swapSamples(const UInt8* s, UInt8* out, size_t bytes) {
  size_t i = 0;
#if defined(__x86_64__)
  if (myCpuPath() >= kMyCpuPathSSE2) {
    for (; i + 16 <= bytes; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
  }
#endif
  for (; i < bytes; i += 2) {
    const UInt16 v = be16(s + i);
    std::memcpy(out + i, &v, 2);
  }
}

bool monoChannel(UInt32 channel) { return channel >= kMyChannelLuma && channel <= kMyChannelBlue; }

// Pixels [from, to) of a frame of the non-raw 16-bit codecs decoded into dense
// RGB48; those whose bytes the sample lacks are left as they are. With `mono`
// (the Mono8 bytes of pixel `from`) and a 'b16g' sample the Mono8 bytes of
// the decoded pixels are written too, and true is returned.
bool decodePixels(CodecType codec, const UInt8* s, size_t bytes, UInt16* dst, size_t from, size_t to, UInt8* mono) {
  auto upTo = [&](size_t available) { return std::max(from, std::min(to, available)); };
  switch (codec) {
    case FOUR_CHAR_CODE("b16g"): {
      const size_t end = upTo(bytes / 2);
      greyRow(s + 2 * from, dst + 3 * from, mono, end - from);
      return mono != nullptr && end == to;
    }
    case FOUR_CHAR_CODE("b32a"):
      for (size_t i = from, end = upTo(bytes / 4); i < end; ++i)
        dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = be16(s + 4 * i + 2);
      return false;
    case FOUR_CHAR_CODE("b48r"): {
      // Whole samples only: a last odd byte is left out.
      const size_t have = bytes & ~size_t(1);
      const size_t a = std::min(from * 6, have), b = std::min(to * 6, have);
      swapSamples(s + a, reinterpret_cast<UInt8*>(dst) + a, b - a);
      return false;
    }
    case FOUR_CHAR_CODE("b64a"):
      for (size_t i = from, end = upTo(bytes / 8); i < end; ++i)
        for (int c = 0; c < 3; ++c) dst[3 * i + c] = be16(s + 8 * i + 2 + 2 * c);
      return false;
    default:
      return false;
  }
}

// The frame at a media time into dense RGB48 (the raw samples with rawFlag
// 1), and with `mono` its Mono8 image as myRGB48PtrToMonoRGB8 makes it from
// the RGB48 frame, row by row while the row is fresh. The Mono8 image is
// made whatever the decoding gives: a frame that fails leaves the RGB48
// frame as it was, and the Mono8 image follows it.
OSErr get16BitSample(Media media, Handle sampleH, UInt16* dst, UInt32 width, UInt32 height, TimeValue mediaTime,
                     GWorldPtr gworld48, ImageDescriptionHandle desc, CodecQ accuracy, UInt8 rawFlag, UInt8* mono,
                     UInt32 monoRowBytes, UInt32 channel, bool monoOnly) {
  const size_t n = size_t(width) * height;
  bool monoDone = false;
  auto finishMono = [&](OSErr result) {
    if (mono && !monoDone) myRGB48PtrToMonoRGB8(dst, mono, width, height, monoRowBytes, channel);
    return result;
  };
  if (!media || !sampleH || !dst || !desc || !*desc) return finishMono(paramErr);
  long size = 0;
  OSErr err = GetMediaSample(media, sampleH, long(n * 8), &size, mediaTime, nullptr, nullptr, nullptr, nullptr, 0,
                             nullptr, nullptr);
  if (err != noErr && err != eofErr) return finishMono(err);
  if (size <= 0) return finishMono(-1);
  HLock(sampleH);
  const UInt8* s = reinterpret_cast<const UInt8*>(*sampleH);
  const size_t bytes = size_t(size);
  // The destination holds width x height RGB48 pixels; nothing is written past it.
  const size_t room = n * 6;
  UInt8* out = reinterpret_cast<UInt8*>(dst);
  auto copySwapped = [&](size_t count) {  // 16-bit samples to host order
    count = std::min(count, room) & ~size_t(1);
    swapSamples(s, out, count);
    return count;
  };
  const CodecType codec = (*desc)->cType;
  err = noErr;
  switch (codec) {
    case FOUR_CHAR_CODE("b16g"):
    case FOUR_CHAR_CODE("b32a"):
    case FOUR_CHAR_CODE("b48r"):
    case FOUR_CHAR_CODE("b64a"):
      if (rawFlag && codec != FOUR_CHAR_CODE("b48r")) {
        copySwapped(bytes);
      } else if (mono && monoOnly && codec == FOUR_CHAR_CODE("b16g") && monoChannel(channel) && bytes >= n * 2) {
        for (UInt32 y = 0; y < height; ++y)
          greyMonoRow(s + size_t(y) * width * 2, mono + size_t(y) * monoRowBytes, width);
        monoDone = true;
      } else if (!mono) {
        decodePixels(codec, s, bytes, dst, 0, n, nullptr);
      } else {
        // Row by row: each row's Mono8 bytes are made while its RGB48 row
        // is still in the cache ('b16g' makes both from the sample).
        const bool direct = monoChannel(channel);
        auto decodeRows = [&](UInt32 begin, UInt32 end) {
          for (UInt32 y = begin; y < end; ++y) {
            const size_t from = size_t(y) * width;
            UInt8* monoRow = mono + size_t(y) * monoRowBytes;
            if (!decodePixels(codec, s, bytes, dst, from, from + width, direct ? monoRow : nullptr))
              myRGB48PtrToMonoRGB8(dst + 3 * from, monoRow, width, 1, monoRowBytes, channel);
          }
        };
        decodeRows(0, height);
        monoDone = true;
      }
      break;
    case FOUR_CHAR_CODE("BGGR"):
      if (rawFlag) {
        // Samples to host order; a trailer that follows them stays as characters.
        const size_t samples = std::min(bytes, n * 2);
        copySwapped(samples);
        if (bytes > samples) std::memcpy(out + samples, s + samples, std::min(bytes - samples, room - samples));
        if (bytes == n * 2 && room >= n * 2 + 4) std::memcpy(out + n * 2, "BGGR", 4);
      } else {
        (*desc)->spatialQuality = accuracy;
        PixMapHandle pm = GetGWorldPixMap(gworld48);
        if (!pm || !*pm) {
          err = paramErr;
          break;
        }
        MatrixRecord matrix;
        Rect from{0, 0, (*desc)->height, (*desc)->width};
        Rect to{0, 0, SInt16(height), SInt16(width)};
        if (UInt32((*desc)->width) == width && UInt32((*desc)->height) == height) SetIdentityMatrix(&matrix);
        else RectMatrix(&matrix, &from, &to);
        err = FDecompressImage(*sampleH, desc, pm, &from, &matrix, srcCopy, nullptr, nullptr, nullptr, accuracy,
                               nullptr, size, nullptr, nullptr);
        if (err == noErr) {
          LockPixels(pm);
          const UInt8* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
          const SInt32 rb = GetPixRowBytes(pm);
          for (UInt32 y = 0; y < height; ++y) {
            UInt8* row = out + size_t(y) * width * 6;
            std::memcpy(row, base + size_t(y) * rb, size_t(width) * 6);
            if (mono)
              myRGB48PtrToMonoRGB8(reinterpret_cast<const UInt16*>(row), mono + size_t(y) * monoRowBytes, width, 1,
                                   monoRowBytes, channel);
          }
          monoDone = true;
          UnlockPixels(pm);
        }
      }
      break;
    default:
      err = -2;
      break;
  }
  HUnlock(sampleH);
  return finishMono(err);
}

}  // namespace

OSErr myGet16BitMediaSampleInRGB48Buff(Media media, Handle sampleH, UInt16* dst, UInt32 width, UInt32 height,
                                       TimeValue mediaTime, GWorldPtr gworld48, ImageDescriptionHandle desc,
                                       CodecQ accuracy, UInt8 rawFlag) {
  return get16BitSample(media, sampleH, dst, width, height, mediaTime, gworld48, desc, accuracy, rawFlag, nullptr, 0,
                        0, false);
}

OSErr myGet16BitMediaSampleInRGB48AndMono8(Media media, Handle sampleH, UInt16* rgb48, UInt32 width, UInt32 height,
                                           TimeValue mediaTime, GWorldPtr gworld48, ImageDescriptionHandle desc,
                                           CodecQ accuracy, UInt8* mono8, UInt32 monoRowBytes, UInt32 channel,
                                           bool monoOnly) {
  return get16BitSample(media, sampleH, rgb48, width, height, mediaTime, gworld48, desc, accuracy, 0, mono8,
                        monoRowBytes, channel, monoOnly);
}

OSErr myGet8BitMediaSampleInARGB32Buffer(Movie movie, Media media, Handle sampleH, UInt8* dst, UInt32 width,
                                         UInt32 height, TimeValue movieTime, GWorldPtr gworld32, UInt8 rawFlag) {
  if (!movie || !dst) return paramErr;
  const size_t n = size_t(width) * height;
  if (rawFlag) {
    if (!media || !sampleH) return paramErr;
    // The sample at the movie time, found through the track's edits.
    TimeValue mediaTime = TrackTimeToMediaTime(movieTime, GetMediaTrack(media));
    if (mediaTime < 0) return invalidTime;
    long size = 0;
    OSErr err = GetMediaSample(media, sampleH, long(n * 4), &size, mediaTime, nullptr, nullptr, nullptr, nullptr, 0,
                               nullptr, nullptr);
    if (err != noErr && err != eofErr) return err;
    const size_t bytes = std::min(size_t(std::max(size, 0L)), n * 4);
    std::memcpy(dst, *sampleH, bytes);
    if (bytes == n && n * 4 >= n + 4) std::memcpy(dst + n, "BGGR", 4);
    return noErr;
  }
  PixMapHandle pm = GetGWorldPixMap(gworld32);
  SetMovieTimeValue(movie, movieTime);
  UpdateMovie(movie);
  // A 32-bit picture at the origin that holds the frame would take it 1:1
  // and give its rows back unchanged: the frame is then drawn straight into
  // the destination instead, with no copy between. The picture is left as it
  // was. Anything else (or a frame that can't be drawn so) goes through the
  // picture.
  if (pm && *pm && (*pm)->pixelFormat == k32ARGBPixelFormat && (*pm)->bounds.left == 0 && (*pm)->bounds.top == 0 &&
      (*pm)->bounds.right >= SInt32(width) && (*pm)->bounds.bottom >= SInt32(height) && LockPixels(pm)) {
    const Boolean drawn = SkyloomDrawMovieFrameInto(movie, dst, width, height);
    UnlockPixels(pm);
    if (drawn) return noErr;
  }
  GWorldPtr savedPort = nullptr;
  GetMovieGWorld(movie, &savedPort, nullptr);
  SetMovieGWorld(movie, gworld32, nullptr);
  MoviesTask(movie, 0);
  if (pm && LockPixels(pm)) {
    const UInt8* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
    const SInt32 rb = GetPixRowBytes(pm);
    if (UInt32(rb) == width * 4) {
      std::memcpy(dst, base, n * 4);
    } else {
      for (UInt32 y = 0; y < height; ++y) std::memcpy(dst + size_t(y) * width * 4, base + size_t(y) * rb, size_t(width) * 4);
    }
    UnlockPixels(pm);
  }
  SetMovieGWorld(movie, savedPort, nullptr);
  return noErr;
}

void mySetBayerMediaQuality(Movie movie, CodecQ quality) {
  for (long i = 1, n = GetMovieTrackCount(movie); i <= n; ++i) {
    Track track = GetMovieIndTrack(movie, i);
    if (!track || !GetTrackEnabled(track)) continue;
    Media media = GetTrackMedia(track);
    if (!media || !isVideo(media)) continue;
    Description desc;
    if (!desc.read(media) || !isBayer(desc.d()) || desc.d().spatialQuality == quality) continue;
    reinterpret_cast<ImageDescription*>(*desc.h)->spatialQuality = quality;
    OSErr err = SetMediaSampleDescription(media, 1, desc.h);
    if (err != noErr) {
      std::fprintf(stderr, "SetMediaSampleDescription accuracy failed %d 0x%X%s \n", err, unsigned(err),
                   myErrorReasonSuffix(err).c_str());
      return;
    }
  }
}

namespace {

std::string nameOf(const FSRef& file) {
  std::string path;
  SkyloomFSRefPath(&file, &path);
  return path.substr(path.rfind('/') + 1);
}

// A codec type as its four characters, when they are printable.
std::string codecName(OSType codec) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((codec >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) return {};
    s += c;
  }
  return s;
}

}  // namespace

std::string myMovieDamageText(Movie movie, const FSRef& file) {
  long readable = 0, listed = 0;
  if (SkyloomMovieFrameCounts(movie, &readable, &listed) != noErr || readable >= listed) return {};
  if (readable == 0) return myLocalizedWithFileName("MOVIENOFRAMEREAD", nameOf(file));
  return myLocalizedWithFileNameF("MOVIEPARTREAD", nameOf(file), readable, listed);
}

std::string myMovieUndecodedText(Movie movie, const FSRef& file) {
  OSType codec = 0;
  if (SkyloomMovieDecodable(movie, &codec) == noErr) return {};
  const std::string kind = codecName(codec);
  // FFmpeg names a file's codec by its own word when the container gives no tag.
  if (kind.empty() || codec == FOUR_CHAR_CODE("ffmp")) return myLocalizedWithFileName("MOVIEUNDECODEDKIND", nameOf(file));
  return myLocalizedWithFileNameF("MOVIEUNDECODED", nameOf(file), kind.c_str());
}

bool myTellMovieDamage(Movie movie, const FSRef& file, std::string* told) {
  const std::string undecoded = myMovieUndecodedText(movie, file);
  if (!undecoded.empty()) {
    if (told != nullptr) *told = undecoded;
    myPostTitledAlert("CANTOPENFILE", undecoded.c_str());
    return false;
  }
  const std::string text = myMovieDamageText(movie, file);
  if (told != nullptr) *told = text;
  if (text.empty()) return true;
  myPostTitledAlert("MOVIEDAMAGED", text.c_str());
  long readable = 0;
  SkyloomMovieFrameCounts(movie, &readable, nullptr);
  return readable > 0;
}

TimeValue myGetMovieFirstFrameTime(Movie movie) {
  const OSType visual = VisualMediaCharacteristic;
  TimeValue first = -1;
  GetMovieNextInterestingTime(movie, nextTimeStep | nextTimeEdgeOK, 1, &visual, 0, fixed1, &first, nullptr);
  return first > 0 ? first : 0;
}

TimeValue myGetMovieLastFrameTime(Movie movie) {
  const OSType visual = VisualMediaCharacteristic;
  TimeValue last = -1;
  GetMovieNextInterestingTime(movie, nextTimeStep, 1, &visual, GetMovieDuration(movie), -fixed1, &last, nullptr);
  return last > 0 ? last : 0;
}

OSErr myOpenChosenMovie(const FSRef& file, Handle* dataRef, Movie* movie) {
  *dataRef = nullptr;
  *movie = nullptr;
  OSType dataRefType = 0;
  OSErr err = QTNewDataReferenceFromFSRef(&file, 0, dataRef, &dataRefType);
  if (err == noErr) err = NewMovieFromDataRef(movie, 0, nullptr, *dataRef, dataRefType);
  if (err == noErr && *movie == nullptr) err = memFullErr;
  if (err != noErr)
    myPostOpenFailureAlert(file, err, MyFileKind::kMovie);
  else if (myTellMovieDamage(*movie, file))
    return noErr;
  if (*movie != nullptr) DisposeMovie(*movie);
  if (*dataRef != nullptr) DisposeHandle(*dataRef);
  *dataRef = nullptr;
  *movie = nullptr;
  return -1;
}
