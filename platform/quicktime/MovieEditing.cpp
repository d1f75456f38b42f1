// Editing movies and writing them back: new tracks and media, samples added
// in memory or straight to a new file's storage, track references, matrices
// and dimensions, the movie atom rebuilt and written over the old one,
// segments inserted from another movie, and user data.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/WholeTransfers.h"
#include "platform/quicktime/AtomWriter.h"
#include "platform/quicktime/BigEndian.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/MovieRecords.h"

namespace {

using qt::be16;
using qt::be32;
using qt::convertDescription;
using qt::extraOf;
using qt::gPendingSamples;
using qt::setError;

}  // namespace

namespace {

MatrixRecord identity() {
  MatrixRecord m;
  SetIdentityMatrix(&m);
  return m;
}

// The track's 'tref' atom, one child a reference type; nothing without references.
void writeTrackReferences(QTAtomWriter& o, const MovieTrackModel& t) {
  if (t.references.empty()) return;
  size_t tref = o.open(FOUR_CHAR_CODE("tref"));
  for (const auto& r : t.references) {
    size_t a = o.open(r.first);
    for (UInt32 id : r.second) o.u32(id);
    o.close(a);
  }
  o.close(tref);
}

// A track made in memory, as a whole 'trak' body.
std::vector<UInt8> buildTrak(const MovieModel& mv, const MovieTrackModel& t, const TrackExtra& x) {
  QTAtomWriter o;
  const UInt32 ctime = mv.creationTime, mtime = mv.modificationTime;
  size_t tkhd = o.open(FOUR_CHAR_CODE("tkhd"));
  o.u32((t.tkhdFlags & ~1u) | (t.enabled ? 1u : 0u));
  o.u32(ctime);
  o.u32(mtime);
  o.u32(t.trackID);
  o.u32(0);
  o.u32(UInt32(t.trackDuration));
  o.zeros(8);
  o.u16(0);  // layer
  o.u16(0);  // alternate group
  o.u16(0);  // volume
  o.u16(0);
  o.matrix((x.matrixSet ? x.matrix : identity()).matrix);
  o.u32(UInt32(t.width));
  o.u32(UInt32(t.height));
  o.close(tkhd);
  writeTrackReferences(o, t);
  if (!t.edits.empty()) {
    size_t edts = o.open(FOUR_CHAR_CODE("edts"));
    size_t elst = o.open(FOUR_CHAR_CODE("elst"));
    o.u32(0);
    o.u32(UInt32(t.edits.size()));
    for (const MovieEdit& e : t.edits) {
      o.u32(UInt32(e.trackDuration));
      o.u32(UInt32(SInt32(e.mediaTime)));
      o.u32(UInt32(e.rate));
    }
    o.close(elst);
    o.close(edts);
  }
  size_t mdia = o.open(FOUR_CHAR_CODE("mdia"));
  size_t mdhd = o.open(FOUR_CHAR_CODE("mdhd"));
  o.u32(0);
  o.u32(ctime);
  o.u32(mtime);
  o.u32(t.mediaTimeScale);
  o.u32(UInt32(t.mediaDuration));
  o.u16(t.language);
  o.u16(0);
  o.close(mdhd);
  size_t hdlr = o.open(FOUR_CHAR_CODE("hdlr"));
  o.u32(0);
  o.u32(FOUR_CHAR_CODE("mhlr"));
  o.u32(t.handlerType);
  o.u32(FOUR_CHAR_CODE("appl"));
  o.u32(0);
  o.u32(0);
  o.pascal(t.handlerType == TimeCodeMediaType ? "Time Code Media Handler" : "Media Handler");
  o.close(hdlr);
  size_t minf = o.open(FOUR_CHAR_CODE("minf"));
  if (t.handlerType == VideoMediaType) {
    size_t vmhd = o.open(FOUR_CHAR_CODE("vmhd"));
    o.u32(1);
    o.u16(0x40);
    o.u16(0x8000);
    o.u16(0x8000);
    o.u16(0x8000);
    o.close(vmhd);
  } else {
    size_t gmhd = o.open(FOUR_CHAR_CODE("gmhd"));
    size_t gmin = o.open(FOUR_CHAR_CODE("gmin"));
    o.u32(0);
    o.u16(0x40);
    o.u16(0x8000);
    o.u16(0x8000);
    o.u16(0x8000);
    o.u16(0);
    o.u16(0);
    o.close(gmin);
    if (t.handlerType == TimeCodeMediaType) {
      size_t tmcd = o.open(FOUR_CHAR_CODE("tmcd"));
      size_t tcmi = o.open(FOUR_CHAR_CODE("tcmi"));
      o.u32(0);
      o.u16(UInt32(x.text.txFont));
      o.u16(UInt32(x.text.txFace));
      o.u16(UInt32(x.text.txSize));
      o.u16(0);
      o.u16(x.text.foreColor.red);
      o.u16(x.text.foreColor.green);
      o.u16(x.text.foreColor.blue);
      o.u16(x.text.backColor.red);
      o.u16(x.text.backColor.green);
      o.u16(x.text.backColor.blue);
      o.u8(0);  // font name: empty Pascal string
      o.close(tcmi);
      o.close(tmcd);
    }
    o.close(gmhd);
  }
  size_t dhlr = o.open(FOUR_CHAR_CODE("hdlr"));
  o.u32(0);
  o.u32(FOUR_CHAR_CODE("dhlr"));
  o.u32(FOUR_CHAR_CODE("alis"));
  o.u32(FOUR_CHAR_CODE("appl"));
  o.u32(0x10000001);
  o.u32(0x00010163);
  o.pascal("Apple Alias Data Handler");
  o.close(dhlr);
  size_t dinf = o.open(FOUR_CHAR_CODE("dinf"));
  size_t dref = o.open(FOUR_CHAR_CODE("dref"));
  o.u32(0);
  o.u32(1);
  size_t alis = o.open(FOUR_CHAR_CODE("alis"));
  o.u32(1);
  o.close(alis);
  o.close(dref);
  o.close(dinf);
  size_t stbl = o.open(FOUR_CHAR_CODE("stbl"));
  size_t stsd = o.open(FOUR_CHAR_CODE("stsd"));
  o.u32(0);
  o.u32(UInt32(t.descriptions.size()));
  for (const auto& d : t.descriptions) o.bytes(d);
  o.close(stsd);
  size_t stts = o.open(FOUR_CHAR_CODE("stts"));
  o.u32(0);
  o.u32(UInt32(t.timeToSample.size()));
  for (const auto& r : t.timeToSample) {
    o.u32(r.count);
    o.u32(r.duration);
  }
  o.close(stts);
  size_t stsc = o.open(FOUR_CHAR_CODE("stsc"));
  o.u32(0);
  o.u32(t.sampleSize.empty() ? 0 : 1);
  if (!t.sampleSize.empty()) {
    o.u32(1);
    o.u32(1);
    o.u32(t.sampleDescription.empty() ? 1 : t.sampleDescription[0]);
  }
  o.close(stsc);
  size_t stsz = o.open(FOUR_CHAR_CODE("stsz"));
  o.u32(0);
  o.u32(0);
  o.u32(UInt32(t.sampleSize.size()));
  for (UInt32 sz : t.sampleSize) o.u32(sz);
  o.close(stsz);
  bool wide = false;
  for (UInt64 off : t.sampleOffset) wide |= off > 0xFFFFFFFFull;
  size_t co = o.open(wide ? FOUR_CHAR_CODE("co64") : FOUR_CHAR_CODE("stco"));
  o.u32(0);
  o.u32(UInt32(t.sampleOffset.size()));
  for (UInt64 off : t.sampleOffset) {
    if (wide) o.u64(off);
    else o.u32(UInt32(off));
  }
  o.close(co);
  o.close(stbl);
  o.close(minf);
  o.close(mdia);
  return o.b;
}

// A track read from the file, copied with its enabled flag and references
// brought up to date.
std::vector<UInt8> rewriteTrak(const MovieTrackModel& t) {
  QTAtomWriter o;
  const std::vector<UInt8>& raw = t.rawTrak;
  size_t pos = 0;
  bool wroteRefs = false;
  auto writeRefs = [&] {
    if (wroteRefs) return;
    writeTrackReferences(o, t);
    wroteRefs = true;
  };
  while (pos + 8 <= raw.size()) {
    UInt64 size = be32(&raw[pos]);
    const OSType type = be32(&raw[pos + 4]);
    if (size == 1 && pos + 16 <= raw.size()) size = (UInt64(be32(&raw[pos + 8])) << 32) | be32(&raw[pos + 12]);
    if (size == 0) size = raw.size() - pos;
    if (size < 8 || size > raw.size() - pos) break;
    if (type == FOUR_CHAR_CODE("tref")) {
      writeRefs();
    } else {
      const size_t start = o.b.size();
      o.b.insert(o.b.end(), raw.begin() + long(pos), raw.begin() + long(pos + size));
      if (type == FOUR_CHAR_CODE("tkhd") && size >= 12) {
        // Flags live in the low bits of the version-and-flags word.
        o.b[start + 11] = UInt8((o.b[start + 11] & ~1u) | (t.enabled ? 1u : 0u));
        writeRefs();  // references follow the header
      }
    }
    pos += size_t(size);
  }
  writeRefs();
  return o.b;
}

std::vector<UInt8> buildMoov(const MovieModel& m, const std::vector<TrackExtra>& extras) {
  QTAtomWriter o;
  size_t moov = o.open(FOUR_CHAR_CODE("moov"));
  size_t mvhd = o.open(FOUR_CHAR_CODE("mvhd"));
  std::vector<UInt8> body = m.rawMvhd;
  UInt32 maxID = 0;
  for (const auto& t : m.tracks) maxID = std::max(maxID, t.trackID);
  const bool v1 = !body.empty() && body[0] == 1;
  // The movie lasts as long as its longest track.
  if (!v1 && body.size() >= 20) qt::putBE32(&body[16], UInt32(std::min<UInt64>(m.duration, 0xFFFFFFFFu)));
  if (v1 && body.size() >= 32) qt::putBE64(&body[24], m.duration);
  const size_t nextAt = v1 ? 108 : 96;
  if (body.size() >= nextAt + 4) {
    UInt32 next = std::max(be32(&body[nextAt]), maxID + 1);
    for (int k = 0; k < 4; ++k) body[nextAt + size_t(k)] = UInt8(next >> (24 - 8 * k));
  }
  o.bytes(body);
  o.close(mvhd);
  for (size_t i = 0; i < m.tracks.size(); ++i) {
    size_t trak = o.open(FOUR_CHAR_CODE("trak"));
    const MovieTrackModel& t = m.tracks[i];
    o.bytes(extras[i].created ? buildTrak(m, t, extras[i]) : rewriteTrak(t));
    o.close(trak);
  }
  for (const auto& a : m.otherAtoms) o.bytes(a);
  o.close(moov);
  return o.b;
}

// Where the file's top-level atom of size 0 ("to the end of the file")
// starts, or -1 when it has none. false when the atoms do not tile the file
// up to its end, so that anything appended would be read as part of the
// broken atom or not at all.
// wideAt is where an 8-byte 'wide' atom right before it starts, else -1.
bool findOpenEndedAtom(int fd, UInt64 end, SInt64* openAt, SInt64* wideAt) {
  *openAt = -1;
  *wideAt = -1;
  SInt64 lastWide = -1;
  UInt64 pos = 0;
  while (pos < end) {
    if (end - pos < 8) return false;
    UInt8 h[16];
    if (pread(fd, h, 8, off_t(pos)) != 8) return false;
    UInt64 size = be32(h);
    UInt64 header = 8;
    if (size == 1) {
      if (end - pos < 16 || pread(fd, h + 8, 8, off_t(pos + 8)) != 8) return false;
      size = qt::be64(h + 8);
      header = 16;
    } else if (size == 0) {
      *openAt = SInt64(pos);
      *wideAt = lastWide;
      return true;
    }
    if (size < header || size > end - pos) return false;
    lastWide = size == 8 && be32(h + 4) == FOUR_CHAR_CODE("wide") ? SInt64(pos) : -1;
    pos += size;
  }
  return true;
}

OSErr writeMovieBack(Movie m, const std::string& path) {
  // Appending a movie atom keeps only a QuickTime file a movie: an AVI or
  // MPEG file would get bytes that no reader of it looks at.
  if (m->viaFFmpeg) return wrPermErr;
  // A file cut short keeps its damage as it is: what is appended would lie
  // where its index still places frames it lost.
  for (const MovieTrackModel& t : m->model.tracks)
    if (t.listedSamples > t.sampleSize.size()) return wrPermErr;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? OSErr(fnfErr) : errno == EACCES ? OSErr(permErr) : OSErr(ioErr);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return ioErr;
  SInt64 openAt = -1, wideAt = -1;
  if (!findOpenEndedAtom(fd, UInt64(end), &openAt, &wideAt)) return wrPermErr;
  if (openAt >= 0) {
    // The last atom runs to the end of the file: it gets its real size, or
    // what follows would lie inside it. A size beyond 32 bits needs a 16-byte
    // header, which only the 'wide' atom right before it makes room for.
    const UInt64 size = UInt64(end) - UInt64(openAt);
    if (size <= 0xFFFFFFFFu) {
      UInt8 field[4];
      qt::putBE32(field, UInt32(size));
      if (pwrite(fd, field, 4, off_t(openAt)) != 4) return ioErr;
    } else {
      if (wideAt < 0) return wrPermErr;
      UInt8 h[16];
      if (pread(fd, h + 4, 4, off_t(openAt + 4)) != 4) return ioErr;
      qt::putBE32(h, 1);
      qt::putBE64(h + 8, UInt64(end) - UInt64(wideAt));
      if (pwrite(fd, h, 16, off_t(wideAt)) != 16) return ioErr;
    }
  }
  // Place the new samples in an 'mdat' at the end of the file.
  MovieModel model = m->model;
  UInt64 pending = 0;
  for (const auto& x : m->extras)
    for (const auto& s : x.pendingSamples) pending += s.size();
  std::vector<UInt8> mdat;
  if (pending) {
    QTAtomWriter o;
    o.u32(UInt32(8 + pending));
    o.u32(FOUR_CHAR_CODE("mdat"));
    UInt64 offset = UInt64(end) + 8;
    for (size_t i = 0; i < model.tracks.size(); ++i) {
      for (const auto& s : m->extras[i].pendingSamples) {
        model.tracks[i].sampleOffset.push_back(offset);
        model.tracks[i].sampleSize.push_back(UInt32(s.size()));
        o.bytes(s);
        offset += s.size();
      }
    }
    mdat = std::move(o.b);
  }
  const std::vector<UInt8> moov = buildMoov(model, m->extras);
  // New data and movie atom first; only then does the old atom stop counting.
  std::vector<UInt8> tail = mdat;
  tail.insert(tail.end(), moov.begin(), moov.end());
  if (pwrite(fd, tail.data(), tail.size(), end) != ssize_t(tail.size())) {
    if (ftruncate(fd, end) != 0) {
    }
    return errno == ENOSPC || errno == EDQUOT ? OSErr(dskFulErr) : OSErr(ioErr);
  }
  if (fsync(fd) != 0) return ioErr;
  if (m->model.moovSize) {
    static const char kFree[4] = {'f', 'r', 'e', 'e'};
    if (pwrite(fd, kFree, 4, off_t(m->model.moovOffset + 4)) != 4) return ioErr;
    fsync(fd);
  }
  // The movie in memory now matches the file.
  model.moovOffset = UInt64(end) + mdat.size();
  model.moovSize = moov.size();
  model.fileSize = UInt64(end) + tail.size();
  for (size_t i = 0; i < model.tracks.size(); ++i) {
    if (m->extras[i].created) model.tracks[i].rawTrak = buildTrak(model, model.tracks[i], m->extras[i]);
    else model.tracks[i].rawTrak = rewriteTrak(model.tracks[i]);
    gPendingSamples.fetch_sub(long(m->extras[i].pendingSamples.size()));
    m->extras[i].pendingSamples.clear();
    // A movie made in its own file keeps adding samples to its tracks: they
    // are built from the model at every write.
    if (!m->storage) m->extras[i].created = false;
  }
  m->model = std::move(model);
  m->mdatOpen = false;
  m->storageEnd = m->model.fileSize;
  return noErr;
}

// One sample of a movie made in a new file, written at the file's end: a new
// data atom ('wide' then an open-ended 'mdat') starts first when none is open.
// A failed write leaves the file as it was before the sample.
OSErr appendToStorage(Movie m, const UInt8* data, size_t size, UInt64* offset) {
  const UInt64 before = m->storageEnd;
  UInt64 at = before;
  if (!m->mdatOpen) {
    static const UInt8 kHeaders[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    if (!SkyloomWriteAllAt(m->fd, kHeaders, sizeof kHeaders, off_t(at))) {
      const int e = errno;
      if (ftruncate(m->fd, off_t(before)) != 0) {
      }
      return e == ENOSPC || e == EDQUOT ? OSErr(dskFulErr) : OSErr(ioErr);
    }
    at += sizeof kHeaders;
  }
  if (!SkyloomWriteAllAt(m->fd, data, size, off_t(at))) {
    const int e = errno;
    if (ftruncate(m->fd, off_t(before)) != 0) {
    }
    return e == ENOSPC || e == EDQUOT ? OSErr(dskFulErr) : OSErr(ioErr);
  }
  // Large samples stream to the disk: the writeback of this one starts now,
  // and the ones before it leave the page cache once they are on the disk,
  // so a long movie neither fills memory with dirty pages nor stalls on all
  // of them at once.
  if (size >= (size_t(1) << 20)) {
    sync_file_range(m->fd, off_t(at), off_t(size), SYNC_FILE_RANGE_WRITE);
    if (m->flushedTo < before) {
      const off_t from = off_t(m->flushedTo), length = off_t(before - m->flushedTo);
      sync_file_range(m->fd, from, length,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      posix_fadvise(m->fd, from, length, POSIX_FADV_DONTNEED);
    }
    m->flushedTo = before;
  }
  m->mdatOpen = true;
  *offset = at;
  m->storageEnd = at + size;
  m->model.fileSize = m->storageEnd;
  return noErr;
}

MovieTrackModel* trackModel(Track t) { return t ? &t->movie->model.tracks[t->index] : nullptr; }

}  // namespace

Track NewMovieTrack(Movie m, Fixed width, Fixed height, short) {
  if (!m) {
    setError(invalidMovie);
    return nullptr;
  }
  MovieTrackModel t;
  UInt32 maxID = 0;
  for (const auto& e : m->model.tracks) maxID = std::max(maxID, e.trackID);
  t.trackID = maxID + 1;
  t.enabled = 1;
  t.tkhdFlags = 0xF;
  t.width = width;
  t.height = height;
  m->model.tracks.push_back(t);
  m->hostDescriptions.emplace_back();
  m->extras.emplace_back();
  m->extras.back().created = true;
  auto tr = std::make_unique<TrackRecord>();
  tr->movie = m;
  tr->index = m->model.tracks.size() - 1;
  tr->media.track = tr.get();
  m->tracks.push_back(std::move(tr));
  setError(noErr);
  return m->tracks.back().get();
}

Media NewTrackMedia(Track t, OSType mediaType, TimeScale timeScale, Handle, OSType) {
  MovieTrackModel* tm = trackModel(t);
  if (!tm || timeScale <= 0) {
    setError(tm ? OSErr(paramErr) : OSErr(invalidTrack));
    return nullptr;
  }
  tm->handlerType = mediaType;
  tm->mediaTimeScale = UInt32(timeScale);
  setError(noErr);
  return &t->media;
}

OSErr BeginMediaEdits(Media media) { return setError(media ? OSErr(noErr) : OSErr(invalidMedia)); }
OSErr EndMediaEdits(Media media) { return setError(media ? OSErr(noErr) : OSErr(invalidMedia)); }

OSErr AddMediaSample(Media media, Handle dataIn, long inOffset, unsigned long size, TimeValue duration,
                     SampleDescriptionHandle descH, long numberOfSamples, short, TimeValue* sampleTime) {
  if (!media || !dataIn || numberOfSamples != 1 || duration <= 0 || inOffset < 0) return setError(paramErr);
  if (Size(inOffset) + Size(size) > GetHandleSize(dataIn)) return setError(paramErr);
  Track t = media->track;
  MovieTrackModel& tm = *trackModel(t);
  Movie m = t->movie;
  // A description that differs from the last one is added.
  if (descH) {
    std::vector<UInt8> host(reinterpret_cast<UInt8*>(*descH), reinterpret_cast<UInt8*>(*descH) + GetHandleSize(descH));
    auto& hosts = m->hostDescriptions[t->index];
    if (hosts.empty() || hosts.back() != host) {
      std::vector<UInt8> file = host;
      convertDescription(file, tm.handlerType, false);
      hosts.push_back(host);
      tm.descriptions.push_back(file);
    }
  }
  if (tm.descriptions.empty()) return setError(badImageDescription);
  const UInt8* bytes = reinterpret_cast<const UInt8*>(*dataIn) + inOffset;
  if (m->storage) {
    UInt64 offset = 0;
    if (OSErr err = appendToStorage(m, bytes, size, &offset); err != noErr) return setError(err);
    tm.sampleOffset.push_back(offset);
    tm.sampleSize.push_back(UInt32(size));
  } else {
    m->extras[t->index].pendingSamples.emplace_back(bytes, bytes + size);
    gPendingSamples.fetch_add(1);
  }
  const UInt64 start = tm.sampleTime.empty() ? 0 : tm.sampleTime.back() + tm.timeToSample.back().duration;
  tm.sampleTime.push_back(start);
  tm.sampleDescription.push_back(UInt32(tm.descriptions.size()));
  if (!tm.timeToSample.empty() && tm.timeToSample.back().duration == UInt32(duration)) tm.timeToSample.back().count++;
  else tm.timeToSample.push_back({1, UInt32(duration)});
  tm.mediaDuration = start + UInt64(duration);
  if (!tm.compositionOffset.empty()) {
    // A sample added to frames the file reorders is shown when it is decoded.
    tm.compositionOffset.push_back(0);
    SkyloomOrderShownSamples(&tm);
  }
  if (sampleTime) *sampleTime = TimeValue(start);
  return setError(noErr);
}

OSErr InsertMediaIntoTrack(Track t, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed rate) {
  MovieTrackModel* tm = trackModel(t);
  if (!tm || trackStart < 0 || mediaDuration <= 0 || tm->mediaTimeScale == 0) return setError(paramErr);
  Movie m = t->movie;
  const UInt64 movieDuration =
      UInt64(std::llround(double(mediaDuration) * m->model.timeScale / double(tm->mediaTimeScale)));
  if (trackStart > 0) tm->edits.push_back({UInt64(trackStart), -1, fixed1});
  tm->edits.push_back({movieDuration, mediaTime, rate});
  tm->trackDuration = UInt64(trackStart) + movieDuration;
  m->model.duration = std::max(m->model.duration, tm->trackDuration);
  return setError(noErr);
}

OSErr AddTrackReference(Track t, Track refTrack, OSType refType, long* addedIndex) {
  MovieTrackModel* tm = trackModel(t);
  MovieTrackModel* rm = trackModel(refTrack);
  if (!tm || !rm || t->movie != refTrack->movie) return setError(invalidTrack);
  for (auto& r : tm->references) {
    if (r.first == refType) {
      r.second.push_back(rm->trackID);
      if (addedIndex) *addedIndex = long(r.second.size());
      return setError(noErr);
    }
  }
  tm->references.push_back({refType, {rm->trackID}});
  if (addedIndex) *addedIndex = 1;
  return setError(noErr);
}

void SetTrackMatrix(Track t, const MatrixRecord* matrix) {
  if (TrackExtra* x = extraOf(t); x && matrix) {
    x->matrix = *matrix;
    x->matrixSet = true;
  }
}
void GetTrackMatrix(Track t, MatrixRecord* matrix) {
  if (!matrix) return;
  TrackExtra* x = extraOf(t);
  *matrix = x && x->matrixSet ? x->matrix : identity();
}
void SetTrackDimensions(Track t, Fixed w, Fixed h) {
  if (MovieTrackModel* tm = trackModel(t)) {
    tm->width = w;
    tm->height = h;
  }
}
void GetTrackDimensions(Track t, Fixed* w, Fixed* h) {
  MovieTrackModel* tm = trackModel(t);
  if (w) *w = tm ? tm->width : 0;
  if (h) *h = tm ? tm->height : 0;
}

OSErr UpdateMovieResource(Movie m, short, short, ConstStr255Param) {
  if (!m) return setError(invalidMovie);
  return setError(writeMovieBack(m, m->path));
}

OSErr OpenMovieStorage(Handle dataRef, OSType dataRefType, long, DataHandler* out) {
  if (!out) return setError(paramErr);
  *out = nullptr;
  std::string path = SkyloomDataReferencePath(dataRef, dataRefType);
  if (path.empty()) return setError(couldNotResolveDataRef);
  if (access(path.c_str(), W_OK) != 0) return setError(errno == ENOENT ? OSErr(fnfErr) : OSErr(permErr));
  *out = new DataHandlerRecord{path};
  return setError(noErr);
}
OSErr UpdateMovieInStorage(Movie m, DataHandler dh) {
  if (!m || !dh) return setError(paramErr);
  return setError(writeMovieBack(m, dh->path));
}
OSErr CloseMovieStorage(DataHandler dh) {
  delete dh;
  return setError(noErr);
}

namespace {
// The 'mvhd' body of a new movie: version 0, time scale 600, rate and volume
// 1.0, the identity matrix, next track ID 1. The duration is set as it is
// written.
std::vector<UInt8> newMovieHeader() {
  QTAtomWriter o;
  const UInt32 now = UInt32(UInt64(time(nullptr)) + 2082844800u);  // seconds since 1904
  o.u32(0);
  o.u32(now);
  o.u32(now);
  o.u32(600);
  o.u32(0);
  o.u32(0x00010000);
  o.u16(0x0100);
  o.zeros(10);
  o.matrix();
  o.zeros(24);  // preview, poster, selection and current times
  o.u32(1);
  return o.b;
}
}  // namespace

OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType, ScriptCode, long flags, DataHandler* outDataHandler,
                         Movie* newMovie) {
  if (outDataHandler) *outDataHandler = nullptr;
  if (newMovie) *newMovie = nullptr;
  if (!outDataHandler || (!newMovie && !(flags & createMovieFileDontCreateMovie))) return setError(paramErr);
  const std::string path = SkyloomDataReferencePath(dataRef, dataRefType);
  if (path.empty()) return setError(couldNotResolveDataRef);
  int openFlags = O_RDWR | O_CREAT | O_CLOEXEC;
  openFlags |= (flags & createMovieFileDeleteCurFile) ? O_TRUNC : O_EXCL;
  const int fd = ::open(path.c_str(), openFlags, 0644);
  if (fd < 0) {
    const int e = errno;
    return setError(e == EEXIST ? OSErr(dupFNErr)
                    : e == ENOENT ? OSErr(dirNFErr)
                    : e == EACCES || e == EPERM ? OSErr(permErr)
                    : e == ENOSPC ? OSErr(dskFulErr)
                                  : OSErr(ioErr));
  }
  auto* dh = new (std::nothrow) DataHandlerRecord{path};
  std::unique_ptr<MovieRecord> movie;
  if (dh && !(flags & createMovieFileDontCreateMovie)) {
    movie.reset(new (std::nothrow) MovieRecord);
    if (movie) {
      movie->path = path;
      movie->storage = true;
      movie->model.timeScale = 600;
      movie->model.rawMvhd = newMovieHeader();
      movie->fd = fd;
    }
  }
  if (!dh || (!movie && !(flags & createMovieFileDontCreateMovie))) {
    delete dh;
    if (!movie) ::close(fd);
    return setError(memFullErr);
  }
  if (!movie) ::close(fd);
  *outDataHandler = dh;
  if (newMovie) *newMovie = movie.release();
  return setError(noErr);
}

OSErr AddMovieToStorage(Movie m, DataHandler dh) {
  if (!m || !dh) return setError(paramErr);
  return setError(writeMovieBack(m, dh->path));
}

long SkyloomPendingMediaSamples() { return gPendingSamples.load(); }

// ---------------------------------------------------------------- segments

namespace {
std::atomic<int> gSegmentFailureIn{0};
std::atomic<OSErr> gSegmentFailureStatus{noErr};

// Whether this insertion is the one a test asked to fail.
bool segmentFailsNow() {
  int n = gSegmentFailureIn.load();
  while (n > 0 && !gSegmentFailureIn.compare_exchange_weak(n, n - 1)) {
  }
  return n == 1;
}

// The first enabled video track holding samples, or -1.
long firstVideoTrack(const MovieModel& model) {
  for (size_t i = 0; i < model.tracks.size(); ++i) {
    const MovieTrackModel& t = model.tracks[i];
    if (t.enabled && t.handlerType == VideoMediaType && !t.sampleTime.empty() && t.mediaTimeScale) return long(i);
  }
  return -1;
}

UInt64 scaleTime(UInt64 value, UInt32 to, UInt32 from) {
  return from ? UInt64((unsigned __int128)value * to / from) : 0;
}

// Whether every sample of the track is a whole picture by itself, shown in
// the order it is stored: codecs decoded here (uncompressed, raw Bayer),
// every sample a sync sample, no reordering. Such samples mean the same in
// any other movie; the others (H.264 and its kind) need the samples around
// them.
bool samplesStandAlone(const MovieRecord& m, size_t track) {
  const MovieTrackModel& t = m.model.tracks[track];
  if (!t.compositionOffset.empty() || !t.shownSample.empty() || t.shownAsDecoded) return false;
  if (!t.syncSamples.empty() && t.syncSamples.size() < t.sampleSize.size()) return false;
  if (track >= m.hostDescriptions.size()) return false;
  for (const auto& host : m.hostDescriptions[track]) {
    ImageDescription d;
    if (host.size() < offsetof(ImageDescription, cType) + sizeof d.cType) return false;
    std::memcpy(&d, host.data(), std::min(host.size(), sizeof d));
    if (!qt::nativeCodec(d.cType)) return false;
  }
  return true;
}
}  // namespace

Boolean SkyloomMovieSamplesStandAlone(Movie m) {
  if (!m || m->viaFFmpeg || m->fd < 0) return 0;
  const long i = firstVideoTrack(m->model);
  return i >= 0 && samplesStandAlone(*m, size_t(i)) ? 1 : 0;
}

void SkyloomFailMovieSegmentInsertion(int nth, OSErr status) {
  gSegmentFailureStatus.store(status);
  gSegmentFailureIn.store(nth < 0 ? 0 : nth);
}

OSErr InsertMovieSegment(Movie src, Movie dst, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) {
  if (!src || !dst) return setError(invalidMovie);
  if (srcIn < 0 || srcDuration <= 0 || dstIn < 0) return setError(paramErr);
  if (segmentFailsNow()) return setError(gSegmentFailureStatus.load());
  if (src->viaFFmpeg || src->fd < 0) return setError(cantOpenHandler);
  const long si = firstVideoTrack(src->model);
  if (si < 0) return setError(invalidTrack);
  // A sample that needs others to be decoded would be shown wrongly, or not
  // at all, without them.
  if (!samplesStandAlone(*src, size_t(si))) return setError(cantOpenHandler);
  const MovieTrackModel& st = src->model.tracks[size_t(si)];
  const UInt32 srcScale = src->model.timeScale;
  const UInt64 end = UInt64(srcIn) + UInt64(srcDuration);
  if (srcScale == 0 || UInt64(srcIn) >= std::max<UInt64>(src->model.duration, 1)) return setError(invalidTime);

  // The pieces: one a source sample the segment covers, in source movie time.
  struct Piece {
    size_t sample;
    UInt64 movieDuration;
  };
  std::vector<Piece> pieces;
  for (UInt64 t = UInt64(srcIn); t < end;) {
    const SInt64 mediaAt = SkyloomMediaTimeForMovieTime(src->model, st, t);
    const long s = mediaAt < 0 ? -1 : SkyloomSampleAtMediaTime(st, UInt64(mediaAt));
    if (s < 0 || size_t(s) >= st.sampleSize.size()) break;  // past the source's end
    const UInt64 sampleEnd = size_t(s) + 1 < st.sampleTime.size() ? st.sampleTime[size_t(s) + 1] : st.mediaDuration;
    UInt64 movieEnd = t + std::max<UInt64>(1, scaleTime(sampleEnd - UInt64(mediaAt), srcScale, st.mediaTimeScale));
    movieEnd = std::min(movieEnd, end);
    pieces.push_back({size_t(s), movieEnd - t});
    t = movieEnd;
  }
  if (pieces.empty()) return setError(invalidTime);

  // The destination's video track, made on first use.
  long di = firstVideoTrack(dst->model);
  if (di < 0) {
    for (size_t i = 0; i < dst->model.tracks.size(); ++i)
      if (dst->model.tracks[i].handlerType == VideoMediaType) di = long(i);
  }
  const UInt32 dstScale = dst->model.timeScale;
  if (di >= 0 && dst->model.tracks[size_t(di)].trackDuration > UInt64(dstIn)) return setError(paramErr);
  if (di < 0) {
    Track nt = NewMovieTrack(dst, st.width, st.height, 0);
    if (!nt || !NewTrackMedia(nt, VideoMediaType, TimeScale(st.mediaTimeScale), nullptr, 0))
      return setError(GetMoviesError());
    di = long(nt->index);
  }
  Track track = dst->tracks[size_t(di)].get();
  Media media = &track->media;
  MovieTrackModel* dt = &dst->model.tracks[size_t(di)];
  if (dt->mediaTimeScale == 0) return setError(invalidMedia);

  const UInt64 mediaStart = dt->mediaDuration;
  Handle data = NewHandle(0);
  Handle desc = NewHandle(0);
  if (!data || !desc) {
    if (data) DisposeHandle(data);
    if (desc) DisposeHandle(desc);
    return setError(memFullErr);
  }
  OSErr err = noErr;
  UInt64 inserted = 0;
  for (const Piece& p : pieces) {
    const UInt32 size = st.sampleSize[p.sample];
    SetHandleSize(data, Size(size));
    if (MemError() != noErr) {
      err = memFullErr;
      break;
    }
    if (size && pread(src->fd, *data, size, off_t(st.sampleOffset[p.sample])) != ssize_t(size)) {
      err = ioErr;
      break;
    }
    const auto& host = src->hostDescriptions[size_t(si)][st.sampleDescription[p.sample] - 1];
    SetHandleSize(desc, Size(host.size()));
    if (MemError() != noErr) {
      err = memFullErr;
      break;
    }
    std::memcpy(*desc, host.data(), host.size());
    const UInt64 mediaDuration = std::max<UInt64>(1, scaleTime(p.movieDuration, dt->mediaTimeScale, srcScale));
    err = AddMediaSample(media, data, 0, size, TimeValue(mediaDuration), desc, 1, 0, nullptr);
    dt = &dst->model.tracks[size_t(di)];
    if (err != noErr) break;
    inserted += p.movieDuration;
  }
  DisposeHandle(data);
  DisposeHandle(desc);
  if (err != noErr) return setError(err);

  // One edit for the segment, joined to the one before when the media runs on.
  const UInt64 movieDuration = scaleTime(inserted, dstScale, srcScale);
  if (UInt64(dstIn) > dt->trackDuration) dt->edits.push_back({UInt64(dstIn) - dt->trackDuration, -1, fixed1});
  bool joined = false;
  if (!dt->edits.empty() && UInt64(dstIn) == dt->trackDuration) {
    MovieEdit& last = dt->edits.back();
    if (last.mediaTime >= 0 && last.rate == fixed1 &&
        UInt64(last.mediaTime) + scaleTime(last.trackDuration, dt->mediaTimeScale, dstScale) == mediaStart) {
      last.trackDuration += movieDuration;
      joined = true;
    }
  }
  if (!joined) dt->edits.push_back({movieDuration, SInt64(mediaStart), fixed1});
  dt->trackDuration = UInt64(dstIn) + movieDuration;
  dst->model.duration = std::max(dst->model.duration, dt->trackDuration);
  return setError(noErr);
}

// ---------------------------------------------------------------- user data

OSErr NewUserData(UserData* ud) {
  if (!ud) return paramErr;
  *ud = new (std::nothrow) UserDataRecord;
  return *ud ? noErr : memFullErr;
}
OSErr DisposeUserData(UserData ud) {
  delete ud;
  return noErr;
}
OSErr AddUserDataText(UserData ud, Handle data, OSType type, long index, short region) {
  if (!ud || !data || index < 1) return paramErr;
  const Size n = GetHandleSize(data);
  if (n > 0xFFFF) return paramErr;
  std::vector<UInt8> item;
  item.push_back(UInt8(n >> 8));
  item.push_back(UInt8(n));
  item.push_back(UInt8(UInt16(region) >> 8));
  item.push_back(UInt8(region));
  item.insert(item.end(), *data, *data + n);
  long seen = 0;
  for (auto& it : ud->items)
    if (it.first == type && ++seen == index) {
      it.second = item;
      return noErr;
    }
  ud->items.emplace_back(type, std::move(item));
  return noErr;
}
OSErr GetUserDataItem(UserData ud, Handle data, OSType type, long index) {
  if (!ud || !data) return paramErr;
  long seen = 0;
  for (const auto& it : ud->items)
    if (it.first == type && ++seen == index) {
      SetHandleSize(data, Size(it.second.size()));
      if (MemError() != noErr) return memFullErr;
      if (!it.second.empty()) std::memcpy(*data, it.second.data(), it.second.size());
      return noErr;
    }
  return -2026;  // userDataItemNotFound
}
