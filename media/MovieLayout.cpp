/*
 * Builds the byte forms of the recorder's movie pieces without writing any file: the grey colour
 * table, the stored format and sample description for a recorder code, the runs of frame
 * durations, the 16-byte file header, the chunk offsets and the whole 'moov' atom.
 * myBuildMovieAtom ties the others together. It derives the duration runs and the movie duration,
 * flattens the description, builds the offset table, and then lays out nested atoms whose sizes
 * all grow by s, the byte count of the sample-table children. Frames sit at 4096 + k x frameBytes,
 * one frame per chunk, so the offsets and sizes follow from the count and the frame size alone.
 */
#include "media/MovieLayout.h"

#include <cmath>
#include <cstring>
#include <new>

#include "platform/coreservices/CoreServices.h"
#include "platform/quicktime/AtomWriter.h"

namespace {

UInt32 saturateU32(double v) {
  // !(v > 0) is true for NaN as well as for zero and negatives, so each of these gives 0.
  if (!(v > 0.0)) return 0;  // NaN and negatives
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return UInt32(v);
}

}  // namespace

// ---------------------------------------------------------------- colour tables

OSErr myCreateMono8Clut(Handle h) {
  if (!h) return paramErr;
  // The table is built in a scratch handle and then appended; the scratch handle is disposed
  // whether or not the append succeeds.
  Handle table = NewHandleClear(kGreyColorTableBytes);
  if (!table) return memFullErr;
  auto* ct = reinterpret_cast<ColorTable*>(*table);
  // Seed 0: readers take the seed for the first palette index.
  ct->ctSeed = 0;
  ct->ctFlags = 0;
  ct->ctSize = 255;
  auto* entries = reinterpret_cast<ColorSpec*>(*table + kColorTableHeaderBytes);
  for (int i = 0; i < 256; ++i) {
    ColorSpec cs;
    cs.value = SInt16(i);
    // Multiplying by 257 spreads 0-255 over the full 16-bit range: 255 x 257 = 65535.
    cs.rgb.red = cs.rgb.green = cs.rgb.blue = UInt16(i * 257);
    std::memcpy(&entries[i], &cs, sizeof cs);
  }
  OSErr err = PtrAndHand(*table, h, kGreyColorTableBytes);
  DisposeHandle(table);
  // Any append failure is reported as -108.
  return err == noErr ? noErr : memFullErr;
}

OSErr myCreateClut(ImageDescriptionHandle desc) {
  if (!desc) return paramErr;
  OSErr err = myCreateMono8Clut(reinterpret_cast<Handle>(desc));
  if (err != noErr) return err;
  (*desc)->idSize = SInt32(GetHandleSize(reinterpret_cast<Handle>(desc)));
  (*desc)->clutID = 0;
  return noErr;
}

// ---------------------------------------------------------------- descriptions

OSStatus myMovieStoredFormat(UInt32 storedCode, UInt32 bits, MovieStoredFormat* out) {
  if (!out) return paramErr;
  // Defaults: codec 'raw ', vendor 'appl', version 1, revision 1, no depth, no grey table, not
  // Bayer.
  MovieStoredFormat f{FOUR_CHAR_CODE("raw "), FOUR_CHAR_CODE("appl"), 1, 1, 0, 0, 0};
  switch (storedCode) {
    case FOUR_CHAR_CODE("RGGB"):
    case FOUR_CHAR_CODE("GRBG"):
    case FOUR_CHAR_CODE("GBRG"):
    case FOUR_CHAR_CODE("BGGR"):
      if (bits == 0) return paramErr;
      // Every raw Bayer movie has codec 'BGGR'; the frame trailer names the mosaic.
      f.codec = FOUR_CHAR_CODE("BGGR");
      f.vendor = FOUR_CHAR_CODE("ORX ");
      // Any bit count above 8 is stored in 16 bits; 12-bit Bayer, for example, gets depth 16.
      f.depth = bits > 8 ? 16 : 8;
      f.bayer = 1;
      break;
    case FOUR_CHAR_CODE("mmRG"):
    case FOUR_CHAR_CODE("mmGB"):
    case FOUR_CHAR_CODE("mmGR"):
    case FOUR_CHAR_CODE("mmBG"):
      // These mosaic-mono codes have a stored form only at 8 or 16 bits.
      if (bits == 8) {
        f.depth = 8;
        f.greyTable = 1;
      } else if (bits == 16) {
        f.codec = FOUR_CHAR_CODE("b16g");
        f.depth = 16;
      } else {
        return paramErr;
      }
      break;
    case FOUR_CHAR_CODE("raw "):
      switch (bits) {
        case 8: f.depth = 8; f.greyTable = 1; break;
        case 16: f.codec = FOUR_CHAR_CODE("b16g"); f.depth = 16; break;
        case 24: f.depth = 24; break;
        case 32: f.depth = 32; break;
        case 48: f.codec = FOUR_CHAR_CODE("b48r"); f.depth = 48; break;
        default: return paramErr;  // 12-bit 'raw ' has no stored form
      }
      break;
    case FOUR_CHAR_CODE("2vuy"):
    case FOUR_CHAR_CODE("Y411"):
      // Both packed YUV codes are stored as 'yuv2' version 2, revision 0, at depth 24.
      f.codec = FOUR_CHAR_CODE("yuv2");
      f.version = 2;
      f.revision = 0;
      f.depth = 24;
      break;
    case FOUR_CHAR_CODE("v308"):
      f.depth = 32;
      break;
    default:
      return paramErr;
  }
  *out = f;
  return noErr;
}

ImageDescriptionHandle myCreateMovieImageDescription(UInt32 storedCode, UInt32 bits,
                                                     UInt32 spatialQuality, UInt32 width,
                                                     UInt32 height, OSErr* err) {
  // A local target lets callers pass a null err.
  OSErr dummy;
  if (!err) err = &dummy;
  MovieStoredFormat f;
  if (myMovieStoredFormat(storedCode, bits, &f) != noErr) {
    *err = paramErr;
    return nullptr;
  }
  auto h = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(kImageDescriptionBytes));
  if (!h) {
    *err = memFullErr;
    return nullptr;
  }
  ImageDescription& d = **h;
  d.idSize = kImageDescriptionBytes;
  d.cType = f.codec;
  d.dataRefIndex = 0;
  d.version = f.version;
  d.revisionLevel = f.revision;
  d.vendor = SInt32(f.vendor);
  d.temporalQuality = 0;
  // Only Bayer descriptions keep the caller's quality; every other format is marked lossless.
  d.spatialQuality = f.bayer ? spatialQuality : codecLosslessQuality;
  d.width = SInt16(width);
  d.height = SInt16(height);
  d.hRes = d.vRes = Long2Fix(72);
  d.dataSize = 0;
  d.frameCount = 1;
  d.depth = f.depth;
  // -1 means no colour table; myCreateClut changes it to 0 when it appends the grey table.
  d.clutID = -1;
  if (f.greyTable) {
    OSErr e = myCreateClut(h);
    if (e != noErr) {
      // The handle is released before returning, so a failure hands back nothing to free.
      DisposeHandle(reinterpret_cast<Handle>(h));
      *err = e;
      return nullptr;
    }
  }
  *err = noErr;
  return h;
}

void myFillLosslessImageDescription(ImageDescription* d, CodecType codec, SInt16 depth, UInt32 width,
                                    UInt32 height) {
  std::memset(d, 0, sizeof *d);
  d->idSize = sizeof(ImageDescription);
  d->cType = codec;
  d->version = 1;
  d->revisionLevel = 1;
  d->vendor = SInt32(FOUR_CHAR_CODE("appl"));
  d->temporalQuality = 0;
  d->spatialQuality = codecLosslessQuality;
  d->width = SInt16(width);
  d->height = SInt16(height);
  // 72 << 16 is 72 in 16.16 fixed point, the same as Long2Fix(72).
  d->hRes = d->vRes = 72 << 16;
  d->frameCount = 1;
  d->depth = depth;
  d->clutID = -1;
}

std::vector<UInt8> myFlattenImageDescription(ImageDescriptionHandle desc) {
  if (!desc) return {};
  const ImageDescription& d = **desc;
  QTAtomWriter w;
  // The handle size, not idSize, decides whether a colour table really follows.
  Size total = GetHandleSize(reinterpret_cast<Handle>(desc));
  w.u32(UInt32(d.idSize));
  w.u32(d.cType);
  w.u32(UInt32(d.resvd1));
  w.u16(UInt16(d.resvd2));
  w.u16(UInt16(d.dataRefIndex));
  w.u16(UInt16(d.version));
  w.u16(UInt16(d.revisionLevel));
  w.u32(UInt32(d.vendor));
  w.u32(d.temporalQuality);
  w.u32(d.spatialQuality);
  w.u16(UInt16(d.width));
  w.u16(UInt16(d.height));
  w.u32(UInt32(d.hRes));
  w.u32(UInt32(d.vRes));
  w.u32(UInt32(d.dataSize));
  w.u16(UInt16(d.frameCount));
  w.bytes(d.name, 32);
  w.u16(UInt16(d.depth));
  w.u16(UInt16(d.clutID));
  // A colour table that follows is swapped field by field.
  if (d.clutID == 0 && total >= kImageDescriptionBytes + kGreyColorTableBytes) {
    const char* base = reinterpret_cast<const char*>(*desc) + kImageDescriptionBytes;
    ColorTable ct;
    std::memcpy(&ct, base, kColorTableHeaderBytes);
    w.u32(UInt32(ct.ctSeed));
    w.u16(UInt16(ct.ctFlags));
    w.u16(UInt16(ct.ctSize));
    int entries = ct.ctSize + 1;
    if (entries < 0) entries = 0;
    long room = (total - kImageDescriptionBytes - kColorTableHeaderBytes) / long(sizeof(ColorSpec));
    // The entry count is clamped to what the handle holds, so a large ctSize never reads past it.
    if (entries > room) entries = int(room);
    for (int i = 0; i < entries; ++i) {
      ColorSpec cs;
      std::memcpy(&cs, base + kColorTableHeaderBytes + i * sizeof(ColorSpec), sizeof cs);
      w.u16(UInt16(cs.value));
      w.u16(cs.rgb.red);
      w.u16(cs.rgb.green);
      w.u16(cs.rgb.blue);
    }
  }
  // Keep the size field and the bytes in step.
  myPutBE32(w.b.data(), UInt32(w.b.size()));
  return std::move(w.b);
}

// ---------------------------------------------------------------- durations

std::vector<MovieTimeToSample> myBuildSampleDurations(const float* times, UInt32 n,
                                                      SInt32 timeScale, double nominalFrameMs,
                                                      UInt32* mediaDuration) {
  std::vector<MovieTimeToSample> runs;
  UInt64 total = 0;
  // k is media units per millisecond; with a time scale of 600, k = 0.6.
  const double k = double(timeScale) * 0.001;
  if (n == 1) {
    // One frame takes the nominal length, truncated: 33.4 ms x 0.6 = 20.04 gives 20.
    UInt32 d = saturateU32(std::trunc(nominalFrameMs * k));
    runs.push_back({1, d});
    total = d;
  } else if (n >= 2 && times) {
    for (UInt32 i = 0; i + 1 < n; ++i) {
      float diff = times[i + 1] - times[i];  // the interval in single precision
      // Times of 0, 33.3, 66.7 and 100 ms at scale 600 give intervals of 20, 20 and 20, which
      // merge into one run (3, 20).
      UInt32 d = saturateU32(std::rint(k * double(diff)));
      if (!runs.empty() && runs.back().duration == d) {
        runs.back().count++;
      } else {
        runs.push_back({1, d});
      }
    }
    // The last frame lasts as long as the last interval.
    runs.back().count++;
    for (const auto& r : runs) total += UInt64(r.count) * r.duration;
  }
  if (mediaDuration) *mediaDuration = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : UInt32(total);
  return runs;
}

UInt32 myMovieDurationFromMedia(UInt32 mediaDuration, SInt32 timeScale) {
  if (timeScale == 0) return 0;
  // The media duration is rescaled to the movie's 600 units; for example, 3000 units at scale 1000
  // give 1800.
  return saturateU32(std::rint(double(mediaDuration) / double(timeScale) * 600.0));
}

// ---------------------------------------------------------------- header and offsets

UInt64 myMovieDataEnd(UInt32 n, UInt32 frameBytes) {
  // Double precision avoids wrapping in N x F; the result is exact below 2^53.
  double t = double(kMovieFirstFrameOffset) + double(n) * double(frameBytes);
  return UInt64(t);
}

void myBuildMovieFileHeader(UInt32 n, UInt32 frameBytes, UInt8 header[16]) {
  UInt64 t = myMovieDataEnd(n, frameBytes);
  if ((t >> 32) == 0) {
    // A 32-bit end gets an 8-byte 'wide' atom and then an 'mdat' atom of t - 8 bytes starting at
    // offset 8.
    myPutBE32(header, 8);
    myPutBE32(header + 4, FOUR_CHAR_CODE("wide"));
    myPutBE32(header + 8, UInt32(t - 8));
    myPutBE32(header + 12, FOUR_CHAR_CODE("mdat"));
  } else {
    // Size 1 means a 64-bit size follows, so the 'mdat' atom starts at 0 and spans all t bytes.
    myPutBE32(header, 1);
    myPutBE32(header + 4, FOUR_CHAR_CODE("mdat"));
    myPutBE64(header + 8, t);
  }
}

bool myMovieNeeds64BitOffsets(UInt32 n, UInt32 frameBytes) {
  // The test includes the boundary, so an end of exactly 4,294,967,295 already uses 64-bit
  // offsets.
  return double(kMovieFirstFrameOffset) + double(n) * double(frameBytes) >= 4294967295.0;
}

std::vector<UInt8> myCreateChunkOffsetTable(UInt32 n, UInt32 frameBytes) {
  QTAtomWriter w;
  if (myMovieNeeds64BitOffsets(n, frameBytes)) {
    w.b.reserve(16 + size_t(n) * 8);
    w.header(UInt32(16 + UInt64(n) * 8), "co64");
    w.u32(0);
    w.u32(n);
    UInt64 offset = kMovieFirstFrameOffset;
    // Offsets run 4096, 4096 + F, 4096 + 2F and so on.
    for (UInt32 k = 0; k < n; ++k, offset += frameBytes) w.u64(offset);
  } else {
    w.b.reserve(16 + size_t(n) * 4);
    w.header(16 + n * 4, "stco");
    w.u32(0);
    w.u32(n);
    UInt32 offset = kMovieFirstFrameOffset;
    for (UInt32 k = 0; k < n; ++k, offset += frameBytes) w.u32(offset);
  }
  return std::move(w.b);
}

// ---------------------------------------------------------------- movie atom

UInt64 myMovieAtomBytesAtMost(UInt32 frameCount, UInt32 descriptionBytes) {
  // The worst case is every frame with its own duration entry and 8-byte chunk offsets; stsc (28)
  // and stsz (20) have fixed sizes.
  const UInt64 stsd = 16 + UInt64(descriptionBytes);
  const UInt64 stts = 16 + 8 * UInt64(frameCount);
  const UInt64 co64 = 16 + 8 * UInt64(frameCount);
  return kMovieAtomFixedBytes + stsd + stts + 28 + 20 + co64;
}

OSStatus myBuildMovieAtom(const MovieAtomParams& p, std::vector<UInt8>* out) {
  // More than one frame needs times, because without them no duration runs are made.
  if (!out || p.frameCount == 0 || !p.desc || p.timeScale == 0 || (p.frameCount > 1 && !p.times))
    return paramErr;
  // Vector growth can throw; bad_alloc is turned into -108.
  try {
    UInt32 mediaDuration = 0;
    auto runs = myBuildSampleDurations(p.times, p.frameCount, p.timeScale, p.nominalFrameMs,
                                       &mediaDuration);
    const UInt32 movieDuration = myMovieDurationFromMedia(mediaDuration, p.timeScale);
    const std::vector<UInt8> desc = myFlattenImageDescription(p.desc);
    const std::vector<UInt8> offsets = myCreateChunkOffsetTable(p.frameCount, p.frameBytes);

    const UInt64 stsd = 16 + desc.size();
    const UInt64 stts = 16 + 8 * UInt64(runs.size());
    // S sums the stbl children. For example, a 2142-byte description, one run and 100 frames with
    // 'stco' give 2158 + 24 + 28 + 20 + 416 = 2646.
    const UInt64 S = stsd + stts + 28 + 20 + offsets.size();
    // The moov size field is 32 bits, so the whole atom must fit in it.
    if (kMovieAtomFixedBytes + S > 0xFFFFFFFFull) return memFullErr;
    const UInt32 s = UInt32(S);

    QTAtomWriter w;
    w.b.reserve(kMovieAtomFixedBytes + S);
    const UInt32 t = p.creationTime;

    // Each container is its header plus its children: moov is 8 + 108 + (368 + s), trak 8 + 92 +
    // 36 + (232 + s), mdia 8 + 32 + 60 + (132 + s), and minf 8 + 20 + 60 + 36 + (8 + s).
    w.header(484 + s, "moov");
    w.header(108, "mvhd");
    w.u32(0);
    w.u32(t);
    w.u32(t);
    // The movie header uses the 600 scale while mdhd uses the media scale, which is why the two
    // durations differ.
    w.u32(kMovieTimeScale);
    w.u32(movieDuration);
    w.u32(0x00010000);
    w.u16(0x00FF);
    w.zeros(10);
    w.matrix();
    w.zeros(24);
    // The next free track ID, since the only track is number 1.
    w.u32(2);

    w.header(368 + s, "trak");
    w.header(92, "tkhd");
    w.u32(0x0000000F);
    w.u32(t);
    w.u32(t);
    w.u32(1);
    w.u32(0);
    w.u32(movieDuration);
    w.zeros(8);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.matrix();
    // Track dimensions are 16.16 fixed point.
    w.u32(UInt32(Long2Fix(SInt32(p.width))));
    w.u32(UInt32(Long2Fix(SInt32(p.height))));

    w.header(36, "edts");
    w.header(28, "elst");
    w.u32(0);
    w.u32(1);
    // One edit covers the whole movie from media time 0 at rate 1.0 (0x00010000).
    w.u32(movieDuration);
    w.u32(0);
    w.u32(0x00010000);

    w.header(232 + s, "mdia");
    w.header(32, "mdhd");
    w.u32(0);
    w.u32(t);
    w.u32(t);
    w.u32(UInt32(p.timeScale));
    w.u32(mediaDuration);
    w.u16(0);
    w.u16(0);

    w.header(60, "hdlr");
    w.u32(0);
    w.u32(FOUR_CHAR_CODE("mhlr"));
    w.u32(FOUR_CHAR_CODE("vide"));
    w.u32(FOUR_CHAR_CODE("appl"));
    w.u32(0x10000000);
    w.u32(0x0001014F);
    w.pascal("Apple Video Media Handler", 2);

    w.header(132 + s, "minf");
    w.header(20, "vmhd");
    w.u32(0x00000001);
    w.u16(0x0040);
    w.u16(0x8000);
    w.u16(0x8000);
    w.u16(0x8000);

    w.header(60, "hdlr");
    w.u32(0);
    w.u32(FOUR_CHAR_CODE("dhlr"));
    w.u32(FOUR_CHAR_CODE("alis"));
    w.u32(FOUR_CHAR_CODE("appl"));
    w.u32(0x10000001);
    w.u32(0x00010163);
    w.pascal("Apple Alias Data Handler", 3);

    w.header(36, "dinf");
    w.header(28, "dref");
    w.u32(0);
    w.u32(1);
    w.header(12, "alis");
    w.u32(0x00000001);

    w.header(8 + s, "stbl");
    w.header(UInt32(stsd), "stsd");
    w.u32(0);
    w.u32(1);
    w.bytes(desc);

    w.header(UInt32(stts), "stts");
    w.u32(0);
    // One (count, duration) pair follows for each run of equal frame durations.
    w.u32(UInt32(runs.size()));
    for (const auto& r : runs) {
      w.u32(r.count);
      w.u32(r.duration);
    }

    w.header(28, "stsc");
    w.u32(0);
    // A single entry: every chunk from the first holds 1 sample with description 1.
    w.u32(1);
    w.u32(1);
    w.u32(1);
    w.u32(1);

    w.header(20, "stsz");
    w.u32(0);
    // One size stands for all frameCount samples, so every frame has the same byte count.
    w.u32(p.frameBytes);
    w.u32(p.frameCount);

    // The offset table already carries its own atom header.
    w.bytes(offsets);
    *out = std::move(w.b);
    return noErr;
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
}
