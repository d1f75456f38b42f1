// The movie toolbox's movies: opening them from files and data references,
// their tracks and media, reading samples, drawing the frame at the movie's
// time, moving a movie between threads, matrices, and the time code media
// handler. Decoding a sample is in MovieDecoding.cpp, drawing a decoded frame
// in MovieFrameDrawing.cpp, editing and writing back in MovieEditing.cpp.
#include "platform/quicktime/Movies.h"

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
#include "platform/kernels/PixelFormatKernels.h"
#include "platform/quicktime/AtomWriter.h"
#include "platform/quicktime/BigEndian.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/ImageCodec.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/MovieFrames.h"
#include "platform/quicktime/MovieRecords.h"

namespace {

// Each thread keeps its own status, set through setError and read by GetMoviesError, so a failure
// on one thread never shows in another thread's GetMoviesError.
thread_local OSErr tMoviesError = noErr;

using qt::be16;
using qt::be32;
using qt::convertDescription;
using qt::decodeNative;
using qt::DirectTarget;
using qt::drawFrame;
using qt::extraOf;
using qt::FFDecoder;
using qt::Frame;
using qt::modelFromFFmpeg;
using qt::nativeCodec;
using qt::setError;

}  // namespace

// Records e as this thread's status and hands it back, so a caller can record and return a status
// in one step.
OSErr qt::setError(OSErr e) { return tMoviesError = e; }

std::atomic<long> qt::gPendingSamples{0};

// The samples still pending on each track are taken back from the shared total before the file is
// closed, so the total keeps counting only the movies that remain.
MovieRecord::~MovieRecord() {
  long pending = 0;
  for (const auto& x : extras) pending += long(x.pendingSamples.size());
  qt::gPendingSamples.fetch_sub(pending);
  // fd stays -1 when the open failed or never ran, so only a descriptor that was really opened
  // gets closed.
  if (fd >= 0) ::close(fd);
  SkyloomCloseDecompressSequence(bayer);
}

namespace {

// Guards gOpenFiles and gNextRef, which OpenMovieFile, CloseMovieFile and NewMovieFromFile share
// across threads.
std::mutex gRefLock;
// Maps a reference number to a path. Opening a movie file only stores the path; the file is read
// when NewMovieFromFile opens the movie.
std::map<short, std::string> gOpenFiles;
// The next reference number to hand out. It starts at 1 and is reset to 1 when it stops being
// positive, so no reference given out is zero or negative.
short gNextRef = 1;

// Points at this track's entry in the movie's model, found by the index set in openMovie. The
// pointer stays valid only while the model's track vector is not resized.
MovieTrackModel* modelOf(Track t) { return t ? &t->movie->model.tracks[t->index] : nullptr; }

// Parses the file with the toolbox's own reader first and falls back to FFmpeg's index. On success
// *out owns a new MovieRecord, which DisposeMovie deletes.
OSErr openMovie(const std::string& path, Movie* out) {
  if (!out) return setError(paramErr);
  *out = nullptr;
  // The unique_ptr frees the record on every early return; it is released to *out only at the end.
  auto movie = std::make_unique<MovieRecord>();
  movie->path = path;
  OSErr err = SkyloomReadMovieFile(path, &movie->model);
  // These three statuses are returned as they are, with no FFmpeg attempt. Any other reader
  // failure tries FFmpeg.
  if (err == OSErr(fnfErr) || err == -54 || err == OSErr(ioErr)) return setError(err);
  if (err != noErr) {
    // When FFmpeg fails as well, the reader's -2048 is reported as invalidMovie and any other
    // status is passed on unchanged.
    if (!modelFromFFmpeg(path, &movie->model)) return setError(err == -2048 ? OSErr(invalidMovie) : err);
    // decodeShownFrame and SkyloomMovieDecodable check this flag before using a native codec.
    movie->viaFFmpeg = true;
  }
  // The descriptor is opened after parsing and kept for pread of samples. A failed open reports
  // fnfErr even though parsing succeeded.
  movie->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (movie->fd < 0) return setError(fnfErr);
  // Each model track gets one TrackRecord, one list of host descriptions and one TrackExtra, all
  // at the same index. This is what lets modelOf, extraOf and hostDescriptions all look up by
  // TrackRecord::index.
  for (size_t i = 0; i < movie->model.tracks.size(); ++i) {
    auto t = std::make_unique<TrackRecord>();
    t->movie = movie.get();
    t->index = i;
    // The media is embedded in its track and points back to it, so GetTrackMedia and GetMediaTrack
    // undo each other without any allocation.
    t->media.track = t.get();
    movie->tracks.push_back(std::move(t));
    std::vector<std::vector<UInt8>> hosts;
    for (const auto& d : movie->model.tracks[i].descriptions) {
      hosts.push_back(d);
      // Each file description is copied and converted to the host layout (true).
      // SetMediaSampleDescription converts in the other direction (false).
      convertDescription(hosts.back(), movie->model.tracks[i].handlerType, true);
    }
    movie->hostDescriptions.push_back(std::move(hosts));
    movie->extras.emplace_back();
  }
  // The movie box: the first video track's size.
  for (const auto& t : movie->model.tracks) {
    // Tracks with a zero or negative size are skipped, so a movie with no sized video track keeps
    // the empty box.
    if (t.handlerType == VideoMediaType && t.width > 0 && t.height > 0) {
      // Rect fields run top, left, bottom, right. A 640 by 480 track gives {0,0,480,640}, with its
      // Fixed sizes truncated to whole pixels.
      movie->box = Rect{0, 0, SInt16(Fix2Long(t.height)), SInt16(Fix2Long(t.width))};
      break;
    }
  }
  *out = movie.release();
  return setError(noErr);
}

// The frame a track shows rank-th, decoded.
OSErr decodeShownFrame(Movie m, size_t trackIndex, size_t rank, CodecQ accuracyOverride, Frame* f,
                       const DirectTarget* target = nullptr) {
  const MovieTrackModel& t = m->model.tracks[trackIndex];
  // rank counts frames in display order. A rank past the sample count gives invalidTime without
  // reading the file.
  if (rank >= t.sampleSize.size()) return invalidTime;
  // Turns the display rank into a stored sample index; the two differ when frames are stored out
  // of display order.
  const size_t s = SkyloomShownSample(t, rank);
  // Sample description numbers are 1-based, hence the -1.
  const std::vector<UInt8>& host = m->hostDescriptions[trackIndex][t.sampleDescription[s] - 1];
  ImageDescription d;
  // Only the fixed-size header is copied out; the full host description is still passed on as
  // host.
  std::memcpy(&d, host.data(), std::min(host.size(), sizeof d));
  // Native codecs read the sample bytes directly. FFmpeg-indexed movies and other codecs go
  // through the track's FFDecoder.
  if (!m->viaFFmpeg && nativeCodec(d.cType)) {
    // m->sample is reused from frame to frame, so it only reallocates when a sample is larger than
    // any read before.
    std::vector<UInt8>& data = m->sample;
    data.resize(t.sampleSize[s]);
    // A zero-size sample skips the read. A short read is reported as ioErr.
    if (!data.empty() && pread(m->fd, data.data(), data.size(), off_t(t.sampleOffset[s])) != ssize_t(data.size()))
      return ioErr;
    // An override of 0 means the description's own spatial quality is used. bayer is passed by
    // address so the sequence opened at the first Bayer frame is kept for later frames.
    return decodeNative(data.data(), data.size(), d, host, accuracyOverride ? accuracyOverride : d.spatialQuality, f,
                        &m->bayer, target);
  }
  // operator[] creates an empty slot on first use. Each track's decoder is opened once and then
  // kept.
  auto& dec = m->decoders[trackIndex];
  if (!dec) {
    dec = std::make_unique<FFDecoder>();
    // On failure the slot is cleared, so the next call tries to open the decoder again.
    if (!dec->open(m->path, int(trackIndex), t, !m->viaFFmpeg)) {
      dec.reset();
      return noCodecErr;
    }
  }
  // frameShown seeks to the rank and toFrame fills f or the direct target. Either step failing
  // gives codecErr.
  if (!dec->frameShown(t, rank) || !dec->toFrame(f, target)) return codecErr;
  return noErr;
}

// The frame a track shows at a media time, decoded.
OSErr decodeTrackFrame(Movie m, size_t trackIndex, SInt64 mediaTime, CodecQ accuracyOverride, Frame* f,
                       const DirectTarget* target = nullptr) {
  // Negative media times are clamped to 0. A negative rank means no frame is shown at that time.
  const long rank = SkyloomShownAtMediaTime(m->model.tracks[trackIndex], UInt64(std::max<SInt64>(0, mediaTime)));
  if (rank < 0) return invalidTime;
  return decodeShownFrame(m, trackIndex, size_t(rank), accuracyOverride, f, target);
}

}  // namespace

// ---------------------------------------------------------------- public calls

namespace {
// Counts calls to ExitMovies, which SkyloomExitMoviesCount reports.
std::atomic<long> gExitMoviesCalls{0};
}  // namespace

// There is nothing to set up here; the call only clears this thread's status.
OSErr EnterMovies() { return setError(noErr); }
void ExitMovies() { ++gExitMoviesCalls; }
long SkyloomExitMoviesCount() { return gExitMoviesCalls.load(); }
OSErr GetMoviesError() { return tMoviesError; }

// The permission argument is ignored. FSpMakeFSRef checks the spec before its path is taken.
OSErr OpenMovieFile(const FSSpec* fileLocation, short* resRefNum, SInt8) {
  if (!fileLocation || !resRefNum) return setError(paramErr);
  FSRef ref;
  OSErr err = FSpMakeFSRef(fileLocation, &ref);
  if (err != noErr) return setError(err);
  std::string path = SkyloomFSSpecPath(fileLocation);
  if (path.empty()) return setError(fnfErr);
  std::lock_guard<std::mutex> lock(gRefLock);
  // The number is taken under the lock. When the short increment wraps past 32767 to a
  // non-positive value, numbering restarts at 1.
  short n = gNextRef++;
  if (gNextRef <= 0) gNextRef = 1;
  // After a wrap, a number still in use has its stored path replaced.
  gOpenFiles[n] = path;
  *resRefNum = n;
  return setError(noErr);
}

OSErr CloseMovieFile(short resRefNum) {
  std::lock_guard<std::mutex> lock(gRefLock);
  // Closing an unknown or already closed reference gives -51. erase returns the count of entries
  // it removed.
  return setError(gOpenFiles.erase(resRefNum) ? OSErr(noErr) : OSErr(-51));
}

// changed and resId are set to 0, and the name and flags are ignored.
OSErr NewMovieFromFile(Movie* theMovie, short resRefNum, short* resId, StringPtr, short, Boolean* changed) {
  if (changed) *changed = 0;
  if (resId) *resId = 0;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(gRefLock);
    auto it = gOpenFiles.find(resRefNum);
    if (it == gOpenFiles.end()) return setError(OSErr(-51));
    path = it->second;
  }
  return openMovie(path, theMovie);
}

// Any data reference that resolves to a path is opened the same way as a movie file.
OSErr NewMovieFromDataRef(Movie* m, short, short* id, Handle dataRef, OSType dataRefType) {
  if (id) *id = 0;
  std::string path = SkyloomDataReferencePath(dataRef, dataRefType);
  if (path.empty()) return setError(couldNotResolveDataRef);
  return openMovie(path, m);
}

// The MovieRecord destructor closes the file and the decompression sequence. Deleting null does
// nothing.
void DisposeMovie(Movie m) { delete m; }
const char* SkyloomMoviePath(Movie m) { return m ? m->path.c_str() : ""; }

// Only the first enabled video track is looked at. readable is its sample count, and listed is the
// larger of that count and listedSamples. With no such track both stay 0 and the status is noErr.
OSErr SkyloomMovieFrameCounts(Movie m, long* readable, long* listed) {
  if (readable) *readable = 0;
  if (listed) *listed = 0;
  if (!m) return setError(invalidMovie);
  for (const MovieTrackModel& t : m->model.tracks) {
    if (!t.enabled || t.handlerType != VideoMediaType) continue;
    const long whole = long(t.sampleSize.size());
    if (readable) *readable = whole;
    if (listed) *listed = std::max(whole, long(t.listedSamples));
    break;
  }
  return setError(noErr);
}

// Tests a movie by decoding the first shown frame of its first enabled video track; *codec gets
// that track's codec type.
OSErr SkyloomMovieDecodable(Movie m, OSType* codec) {
  if (codec) *codec = 0;
  if (!m) return setError(invalidMovie);
  for (const auto& tr : m->tracks) {
    const MovieTrackModel& t = m->model.tracks[tr->index];
    if (!t.enabled || t.handlerType != VideoMediaType) continue;
    // A picture of no size or no frame has nothing to decode: the callers tell that themselves.
    if (t.sampleSize.empty() || t.width <= 0 || t.height <= 0) break;
    const std::vector<UInt8>& host = m->hostDescriptions[tr->index][t.sampleDescription[SkyloomShownSample(t, 0)] - 1];
    ImageDescription d;
    std::memcpy(&d, host.data(), std::min(host.size(), sizeof d));
    if (codec) *codec = d.cType;
    // The toolbox's own codecs read every frame a file holds whole; only
    // another program's codec may be one that FFmpeg lacks.
    if (!m->viaFFmpeg && nativeCodec(d.cType)) break;
    // This decodes into the movie's shared frame, overwriting whatever the last draw decoded.
    return setError(decodeShownFrame(m, tr->index, 0, 0, &m->frame));
  }
  return setError(noErr);
}

void SetMovieActive(Movie m, Boolean active) {
  if (m) m->active = active ? 1 : 0;
  setError(m ? OSErr(noErr) : OSErr(invalidMovie));
}
Boolean GetMovieActive(Movie m) { return m ? m->active : 0; }
void SetMovieProgressProc(Movie m, MovieProgressUPP p, long refcon) {
  if (!m) {
    setError(invalidMovie);
    return;
  }
  m->progressProc = p;
  m->progressRefCon = refcon;
  setError(noErr);
}
// A null movie gives a null procedure and a refcon of 0.
MovieProgressUPP SkyloomGetMovieProgressProc(Movie m, long* refcon) {
  if (refcon) *refcon = m ? m->progressRefCon : 0;
  return m ? m->progressProc : nullptr;
}

TimeScale GetMovieTimeScale(Movie m) { return m ? TimeScale(m->model.timeScale) : 0; }
// Durations above 0x7FFFFFFF are clamped to the largest TimeValue rather than wrapping.
TimeValue GetMovieDuration(Movie m) { return m ? TimeValue(std::min<UInt64>(m->model.duration, 0x7FFFFFFF)) : 0; }
void GetMovieBox(Movie m, Rect* r) {
  if (m && r) *r = m->box;
}
// Drawing scales frames into this box, and drawMovieFrame compares the box with the picture when
// choosing direct decoding.
void SetMovieBox(Movie m, const Rect* r) {
  if (m && r) m->box = *r;
}
long GetMovieTrackCount(Movie m) { return m ? long(m->tracks.size()) : 0; }
// index is 1-based, so 1 gives tracks[0].
Track GetMovieIndTrack(Movie m, long index) {
  if (!m || index < 1 || size_t(index) > m->tracks.size()) {
    setError(invalidTrack);
    return nullptr;
  }
  setError(noErr);
  return m->tracks[size_t(index - 1)].get();
}
// index counts only tracks of the given type: the second video track is 2 even when a sound track
// lies between. Null is returned without setting the status.
Track GetMovieIndTrackType(Movie m, long index, OSType type, long) {
  if (!m) return nullptr;
  long seen = 0;
  for (auto& t : m->tracks)
    if (m->model.tracks[t->index].handlerType == type && ++seen == index) return t.get();
  return nullptr;
}
// enabled lives in the model, so drawing and the interesting-time searches both see a change.
Boolean GetTrackEnabled(Track t) { return t ? modelOf(t)->enabled : 0; }
void SetTrackEnabled(Track t, Boolean e) {
  if (t) modelOf(t)->enabled = e ? 1 : 0;
}
Media GetTrackMedia(Track t) { return t ? &t->media : nullptr; }
Track GetMediaTrack(Media m) { return m ? m->track : nullptr; }
Movie GetTrackMovie(Track t) { return t ? t->movie : nullptr; }
long GetTrackID(Track t) { return t ? long(modelOf(t)->trackID) : 0; }
TimeValue GetTrackDuration(Track t) { return t ? TimeValue(std::min<UInt64>(modelOf(t)->trackDuration, 0x7FFFFFFF)) : 0; }

// creatorName comes back empty and the manufacturer is always 'appl'.
void GetMediaHandlerDescription(Media media, OSType* mediaType, Str255 creatorName, OSType* creatorManufacturer) {
  if (mediaType) *mediaType = media ? modelOf(media->track)->handlerType : 0;
  if (creatorName) creatorName[0] = 0;
  if (creatorManufacturer) *creatorManufacturer = FOUR_CHAR_CODE("appl");
}
TimeScale GetMediaTimeScale(Media media) { return media ? TimeScale(modelOf(media->track)->mediaTimeScale) : 0; }
TimeValue GetMediaDuration(Media media) {
  return media ? TimeValue(std::min<UInt64>(modelOf(media->track)->mediaDuration, 0x7FFFFFFF)) : 0;
}
// Only samples in the file's table are counted.
long GetMediaSampleCount(Media media) { return media ? long(modelOf(media->track)->sampleSize.size()) : 0; }
long GetMediaSampleDescriptionCount(Media media) {
  return media ? long(modelOf(media->track)->descriptions.size()) : 0;
}

// Copies the host-layout description at a 1-based index into descH, sizing the handle to fit. An
// out-of-range index empties the handle.
void GetMediaSampleDescription(Media media, long index, SampleDescriptionHandle descH) {
  if (!media || !descH) {
    setError(paramErr);
    return;
  }
  const auto& descs = media->track->movie->hostDescriptions[media->track->index];
  if (index < 1 || size_t(index) > descs.size()) {
    SetHandleSize(descH, 0);
    setError(badImageDescription);
    return;
  }
  const auto& d = descs[size_t(index - 1)];
  SetHandleSize(descH, Size(d.size()));
  // SetHandleSize reports failure through MemError, and the copy needs the grown handle.
  if (MemError() != noErr) {
    setError(memFullErr);
    return;
  }
  std::memcpy(*descH, d.data(), d.size());
  setError(noErr);
}

namespace {
// Counts every call that gets past the null checks, including those later refused for index or
// size.
std::atomic<long> gDescriptionWrites{0};
}
long SkyloomSampleDescriptionWrites() { return gDescriptionWrites.load(); }

// Replaces a description in both layouts: the handle's bytes become the host copy, and a converted
// copy replaces the model's file description.
OSErr SetMediaSampleDescription(Media media, long index, SampleDescriptionHandle descH) {
  if (!media || !descH) return setError(paramErr);
  ++gDescriptionWrites;
  auto& hosts = media->track->movie->hostDescriptions[media->track->index];
  auto& files = modelOf(media->track)->descriptions;
  if (index < 1 || size_t(index) > hosts.size()) return setError(badImageDescription);
  Size n = GetHandleSize(descH);
  if (n < 16) return setError(paramErr);
  std::vector<UInt8> host(reinterpret_cast<UInt8*>(*descH), reinterpret_cast<UInt8*>(*descH) + n);
  std::vector<UInt8> file = host;
  convertDescription(file, modelOf(media->track)->handlerType, false);
  hosts[size_t(index - 1)] = std::move(host);
  files[size_t(index - 1)] = std::move(file);
  return setError(noErr);
}

// Finds the one sample covering the media time and reports its timing, description and sync flag.
// With dataOut it also reads the sample's bytes.
OSErr GetMediaSample(Media media, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle descH,
                     long* descIndex, long, long* numberOfSamples, short* sampleFlags) {
  if (size) *size = 0;
  if (numberOfSamples) *numberOfSamples = 0;
  if (!media) return setError(invalidMedia);
  Movie m = media->track->movie;
  const MovieTrackModel& t = *modelOf(media->track);
  if (time < 0) return setError(invalidTime);
  long s = SkyloomSampleAtMediaTime(t, UInt64(time));
  // Samples added in memory have no bytes to read until the movie is written.
  if (s < 0 || size_t(s) >= t.sampleSize.size()) return setError(invalidTime);
  const size_t i = size_t(s);
  const UInt32 bytes = t.sampleSize[i];
  if (sampleTime) *sampleTime = TimeValue(t.sampleTime[i]);
  if (durationPerSample) {
    // The last sample has no successor, so its duration comes from the last time-to-sample entry.
    // With times {0,100,200} and a last entry of 100, sample 2 lasts 100.
    UInt64 next = i + 1 < t.sampleTime.size() ? t.sampleTime[i + 1] : t.sampleTime[i] + (t.timeToSample.empty() ? 0 : t.timeToSample.back().duration);
    *durationPerSample = TimeValue(next - t.sampleTime[i]);
  }
  if (descIndex) *descIndex = long(t.sampleDescription[i]);
  if (sampleFlags) {
    // syncSamples holds sorted 1-based numbers; an empty table makes every sample a sync sample.
    bool sync = t.syncSamples.empty() ||
                std::binary_search(t.syncSamples.begin(), t.syncSamples.end(), UInt32(i + 1));
    *sampleFlags = sync ? short(0) : short(mediaSampleNotSync);
  }
  if (numberOfSamples) *numberOfSamples = 1;
  if (descH) GetMediaSampleDescription(media, long(t.sampleDescription[i]), descH);
  if (dataOut) {
    // Read what fits: a limit smaller than the sample gives the leading
    // bytes and end-of-file, as a short read does.
    UInt32 want = bytes;
    OSErr status = noErr;
    // A limit of 0 or below means no limit. A 1000-byte sample read with a limit of 256 gives 256
    // bytes and eofErr.
    if (maxSizeToGrow > 0 && UInt32(maxSizeToGrow) < bytes) {
      want = UInt32(maxSizeToGrow);
      status = OSErr(eofErr);
    }
    SetHandleSize(dataOut, Size(want));
    if (MemError() != noErr) return setError(memFullErr);
    // pread leaves the file offset alone, so a read does not depend on earlier reads.
    if (want && pread(m->fd, *dataOut, want, off_t(t.sampleOffset[i])) != ssize_t(want)) return setError(ioErr);
    if (size) *size = long(want);
    return setError(status);
  }
  // Without dataOut only the size is reported.
  if (size) *size = long(bytes);
  return setError(noErr);
}

// Returns -1 for a null track, a negative time, or a time the track's edits do not map. Large
// media times clamp to 0x7FFFFFFF.
TimeValue TrackTimeToMediaTime(TimeValue value, Track t) {
  if (!t || value < 0) return -1;
  SInt64 mt = SkyloomMediaTimeForMovieTime(t->movie->model, *modelOf(t), UInt64(value));
  return mt < 0 ? -1 : TimeValue(std::min<SInt64>(mt, 0x7FFFFFFF));
}

void GetMediaNextInterestingTime(Media media, short flags, TimeValue time, Fixed rate, TimeValue* interestingTime,
                                 TimeValue* interestingDuration) {
  if (interestingTime) *interestingTime = -1;
  if (interestingDuration) *interestingDuration = 0;
  if (!media) {
    setError(invalidMedia);
    return;
  }
  setError(noErr);
  // Without nextTimeMediaSample, or at rate 0, the outputs stay -1 and 0 and the status is noErr.
  if (!(flags & nextTimeMediaSample) || rate == 0) return;
  const MovieTrackModel& t = *modelOf(media->track);
  // Samples by the time they are shown.
  const auto& times = t.shownTime.empty() ? t.sampleTime : t.shownTime;
  const UInt64 at = UInt64(std::max<TimeValue>(time, 0));
  const bool edgeOK = flags & nextTimeEdgeOK;
  long i = -1;
  if (rate > 0) {
    // The first sample starting after the time (or at it, with the edge).
    auto it = edgeOK ? std::lower_bound(times.begin(), times.end(), at) : std::upper_bound(times.begin(), times.end(), at);
    // A negative time moving forward starts at the first sample whatever the edge flag says.
    if (time < 0) it = times.begin();
    if (it != times.end()) i = long(it - times.begin());
  } else if (time >= 0) {
    // The last sample starting before the time (or at it, with the edge).
    auto it = edgeOK ? std::upper_bound(times.begin(), times.end(), at) : std::lower_bound(times.begin(), times.end(), at);
    if (it != times.begin()) i = long(it - times.begin()) - 1;
  }
  if (i < 0) return;
  // The duration runs to the next time in the list. For the last sample it runs to the media's
  // end, or to the shown end when display times exist.
  const UInt64 next = size_t(i) + 1 < times.size() ? times[size_t(i) + 1]
                     : t.shownTime.empty() ? t.mediaDuration : SkyloomShownEnd(t);
  if (interestingTime) *interestingTime = TimeValue(std::min<UInt64>(times[size_t(i)], 0x7FFFFFFF));
  if (interestingDuration)
    *interestingDuration = TimeValue(std::min<UInt64>(next > times[size_t(i)] ? next - times[size_t(i)] : 0, 0x7FFFFFFF));
}

// The device handle is ignored; MoviesTask draws into the port's pixmap.
void SetMovieGWorld(Movie m, GWorldPtr port, GDHandle) {
  if (m) m->gworld = port;
}
void GetMovieGWorld(Movie m, GWorldPtr* port, GDHandle* gdh) {
  if (port) *port = m ? m->gworld : nullptr;
  if (gdh) *gdh = nullptr;
}
void SetMovieTimeValue(Movie m, TimeValue t) {
  if (m) m->time = t < 0 ? 0 : t;
}
TimeValue GetMovieTime(Movie m, void*) { return m ? m->time : 0; }
// Nothing is drawn here; drawing happens in MoviesTask.
OSErr UpdateMovie(Movie m) { return setError(m ? OSErr(noErr) : OSErr(invalidMovie)); }

namespace {

// MoviesTask's drawing into the picture `p`: true when a track's frame was
// drawn (the movies error says how the last try went).
bool drawMovieFrame(Movie m, const PixMap& p) {
  // A picture with no pixel memory draws nothing and leaves the status as it was.
  if (!p.baseAddr) return false;
  for (auto& tr : m->tracks) {
    const MovieTrackModel& t = m->model.tracks[tr->index];
    if (!t.enabled || t.handlerType != VideoMediaType) continue;
    // Tracks whose edits show nothing at the movie's time are skipped.
    SInt64 mediaTime = SkyloomMediaTimeForMovieTime(m->model, t, UInt64(m->time));
    if (mediaTime < 0) continue;
    Frame& f = m->frame;
    // A movie box at the picture's origin that the picture holds whole takes
    // a frame of the box's size 1:1: 8-bit frames are decoded into its rows.
    const Rect box = m->box;
    DirectTarget direct;
    // The target is filled only for a 32-bit ARGB picture at origin 0 that holds the whole box,
    // with enough bytes per row. Otherwise it stays default and the decoder fills f instead.
    if (p.pixelFormat == k32ARGBPixelFormat && p.bounds.left == 0 && p.bounds.top == 0 && box.left == 0 &&
        box.top == 0 && box.right > 0 && box.bottom > 0 && box.right <= p.bounds.right &&
        box.bottom <= p.bounds.bottom && p.rowBytes >= SInt32(box.right) * 4) {
      direct = DirectTarget{reinterpret_cast<UInt8*>(p.baseAddr), size_t(p.rowBytes), box.right, box.bottom};
    }
    OSErr err = decodeTrackFrame(m, tr->index, mediaTime, 0, &f, &direct);
    // A failing track records its error and the next enabled video track is tried, so the status
    // left is that of the last attempt.
    if (err != noErr) {
      setError(err);
      continue;
    }
    // drawn means the decoder already wrote the pixels through the direct target, so no scaling
    // pass is needed.
    if (f.drawn) {
      setError(noErr);
      return true;
    }
    Rect src{0, 0, SInt16(f.height), SInt16(f.width)};
    Rect dst = m->box;
    // An empty box draws the frame at its own size.
    if (dst.right <= dst.left || dst.bottom <= dst.top) dst = src;
    err = drawFrame(f, src, dst, p);
    setError(err);
    return err == noErr;  // the first enabled video track is the picture
  }
  return false;
}

}  // namespace

// Decodes into the movie's shared frame, then draws rectangle r of the frame onto the same
// rectangle of the picture.
OSErr qt::drawShownFrame(Track t, size_t rank, const Rect& r, const PixMap& p) {
  if (!t) return invalidTrack;
  Movie m = t->movie;
  Frame& f = m->frame;
  const OSErr err = decodeShownFrame(m, t->index, rank, 0, &f);
  return err != noErr ? err : drawFrame(f, r, r, p);
}

// Does nothing for a null movie, a movie with no port, or a port with no pixmap.
void MoviesTask(Movie m, long) {
  if (!m || !m->gworld) return;
  PixMapHandle pm = GetGWorldPixMap(m->gworld);
  if (!pm || !*pm) return;
  drawMovieFrame(m, **pm);
}

Boolean SkyloomDrawMovieFrameInto(Movie m, UInt8* argb, UInt32 width, UInt32 height) {
  // The 0x7FFF limit keeps width and height representable in a Rect's SInt16 fields.
  if (!m || !argb || width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF) return 0;
  const Rect box = m->box;
  // The buffer must match the box exactly; such a buffer also passes drawMovieFrame's
  // direct-decode test.
  if (box.left != 0 || box.top != 0 || box.right != SInt16(width) || box.bottom != SInt16(height)) return 0;
  PixMap p{};
  p.baseAddr = reinterpret_cast<Ptr>(argb);
  // Rows are packed at 4 bytes per ARGB pixel, with no padding.
  p.rowBytes = SInt32(width * 4);
  p.bounds = box;
  p.pixelFormat = k32ARGBPixelFormat;
  p.pixelSize = 32;
  return drawMovieFrame(m, p) ? 1 : 0;
}

// Each enabled track of a requested type yields its nearest frame through its edits. The earliest
// movie time (forward) or the latest (backward) is kept, with that frame's duration in movie time.
void GetMovieNextInterestingTime(Movie m, short flags, short numMediaTypes, const OSType* types, TimeValue time,
                                 Fixed rate, TimeValue* interestingTime, TimeValue* interestingDuration) {
  if (interestingTime) *interestingTime = -1;
  if (interestingDuration) *interestingDuration = 0;
  if (!m) return;
  const bool backward = rate < 0;
  SInt64 best = -1;
  SInt64 bestDuration = 0;
  for (const MovieTrackModel& t : m->model.tracks) {
    if (!t.enabled) continue;
    // A track passes when its handler is listed, or when it is video and the visual characteristic
    // is listed. With no types given, every track passes.
    if (numMediaTypes > 0 && types &&
        std::find(types, types + numMediaTypes, t.handlerType) == types + numMediaTypes &&
        !(t.handlerType == VideoMediaType &&
          std::find(types, types + numMediaTypes, OSType(VisualMediaCharacteristic)) != types + numMediaTypes))
      continue;
    // The frames as the movie shows them, through the track's edits: what
    // the edits hide is no frame, and an empty edit shows none.
    // Before the movie's start: forward finds the first frame, backward none.
    if (backward && time < 0) continue;
    // A negative time moving forward is searched from 0 with the edge allowed, so a frame starting
    // at 0 counts.
    const bool edgeOK = (flags & nextTimeEdgeOK) != 0 || time < 0;
    SkyloomEditedFrame f;
    if (!SkyloomFrameThroughEditsNear(m->model, t, UInt64(std::max<TimeValue>(time, 0)), backward, edgeOK,
                                      (flags & nextTimeSyncSample) != 0, &f))
      continue;
    const SInt64 movieT = SInt64(std::min<UInt64>(f.movieTime, 0x7FFFFFFF));
    // On equal times the earlier track is kept.
    if (best < 0 || (backward ? movieT > best : movieT < best)) {
      best = movieT;
      // The duration is rescaled from media to movie time through a 128-bit product. For example,
      // 3003 units at scale 30000 in a movie of scale 600 gives 60.
      bestDuration = SInt64((unsigned __int128)(f.mediaEnd - f.mediaStart) * m->model.timeScale / t.mediaTimeScale);
    }
  }
  if (best >= 0) {
    if (interestingTime) *interestingTime = TimeValue(best);
    if (interestingDuration) *interestingDuration = TimeValue(std::min<SInt64>(bestDuration, 0x7FFFFFFF));
  }
  // The status is noErr even when nothing was found; the outputs then stay -1 and 0.
  setError(noErr);
}

namespace {
// A test's scripted failure for each thread hand-over call (0 none).
std::atomic<OSErr> gMovieThreadFailure[4] = {};

// exchange reads the slot and clears it in one step, so each scripted failure is reported by
// exactly one call.
OSErr takeMovieThreadFailure(SkyloomMovieThreadCall call) { return gMovieThreadFailure[call].exchange(0); }
}  // namespace

// The next matching call consumes this status, and storing 0 cancels it.
void SkyloomFailNextMovieThreadCall(SkyloomMovieThreadCall call, OSErr status) {
  gMovieThreadFailure[call].store(status);
}

// With no scripted failure these return noErr and leave the thread's status alone.
OSErr EnterMoviesOnThread(UInt32) { return takeMovieThreadFailure(kSkyloomEnterMoviesOnThread); }
OSErr ExitMoviesOnThread() { return takeMovieThreadFailure(kSkyloomExitMoviesOnThread); }

// A scripted failure is reported even for a null movie.
OSErr DetachMovieFromCurrentThread(Movie m) {
  if (OSErr failure = takeMovieThreadFailure(kSkyloomDetachMovieFromThread)) return setError(failure);
  return setError(m ? OSErr(noErr) : OSErr(invalidMovie));
}
OSErr AttachMovieToCurrentThread(Movie m) {
  if (OSErr failure = takeMovieThreadFailure(kSkyloomAttachMovieToThread)) return setError(failure);
  return setError(m ? OSErr(noErr) : OSErr(invalidMovie));
}

// Every entry is zeroed, so translation and perspective are 0. The diagonal then gets 1.0 in each
// entry's own fixed format.
void SetIdentityMatrix(MatrixRecord* matrix) {
  if (!matrix) return;
  std::memset(matrix, 0, sizeof *matrix);
  matrix->matrix[0][0] = fixed1;
  matrix->matrix[1][1] = fixed1;
  matrix->matrix[2][2] = 0x40000000;  // 1.0 in 2.30
}

void RectMatrix(MatrixRecord* matrix, const Rect* s, const Rect* d) {
  SetIdentityMatrix(matrix);
  // Missing or zero-size rectangles leave the identity matrix.
  if (!matrix || !s || !d || s->right == s->left || s->bottom == s->top) return;
  // The scale is destination size over source size. Mapping {0,0,100,200} to {10,20,210,420}
  // scales by 2.0 on both axes.
  matrix->matrix[0][0] = FixRatio(short(d->right - d->left), short(s->right - s->left));
  matrix->matrix[1][1] = FixRatio(short(d->bottom - d->top), short(s->bottom - s->top));
  // The translation maps the source origin onto the destination origin, d.left minus s.left times
  // the scale. In the example above that is 20 for x and 10 for y.
  matrix->matrix[2][0] = Long2Fix(d->left) - FixMul(Long2Fix(s->left), matrix->matrix[0][0]);
  matrix->matrix[2][1] = Long2Fix(d->top) - FixMul(Long2Fix(s->top), matrix->matrix[1][1]);
}

// Any codec other than BGGR is decodable exactly when a native codec exists for it.
Boolean SkyloomCanDecompress(CodecType codec) {
  if (codec != FOUR_CHAR_CODE("BGGR")) return nativeCodec(codec);
  // Raw Bayer is decoded only by a registered decompressor.
  ComponentDescription cd{decompressorComponentType, codec, 0, 0, 0};
  return CountComponents(&cd) > 0 ? 1 : 0;
}

// Decodes with native codecs only, then draws the source rectangle where the matrix sends it. Only
// the scale and translation entries are used.
OSErr FDecompressImage(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                       const MatrixRecord* matrix, short, void*, PixMapHandle, const Rect*, CodecQ accuracy, void*,
                       long dataSize, void*, void*) {
  if (!data || !desc || !*desc || !dst || !*dst) return paramErr;
  const ImageDescription& d = **desc;
  // The whole description, header and extensions, is passed to decodeNative.
  std::vector<UInt8> host(reinterpret_cast<UInt8*>(*desc),
                          reinterpret_cast<UInt8*>(*desc) + GetHandleSize(reinterpret_cast<Handle>(desc)));
  if (!nativeCodec(d.cType)) return noCodecErr;
  Frame f;
  // A dataSize of 0 or below falls back to the description's dataSize. When neither is positive
  // the call fails with paramErr.
  const size_t size = dataSize > 0 ? size_t(dataSize) : size_t(d.dataSize > 0 ? d.dataSize : 0);
  if (size == 0) return paramErr;
  OSErr err = decodeNative(reinterpret_cast<const UInt8*>(data), size, d, host, accuracy, &f);
  if (err != noErr) return err;
  Rect src = srcRect ? *srcRect : Rect{0, 0, SInt16(f.height), SInt16(f.width)};
  // The matrix scales and offsets the source rectangle onto the picture.
  Rect to = src;
  if (matrix) {
    const double sx = Fix2X(matrix->matrix[0][0]), sy = Fix2X(matrix->matrix[1][1]);
    const double tx = Fix2X(matrix->matrix[2][0]), ty = Fix2X(matrix->matrix[2][1]);
    // With scale 2 and translation 10, a source left edge of 5 lands at 20.
    to.left = SInt16(std::lround(src.left * sx + tx));
    to.right = SInt16(std::lround(src.right * sx + tx));
    to.top = SInt16(std::lround(src.top * sy + ty));
    to.bottom = SInt16(std::lround(src.bottom * sy + ty));
  }
  return drawFrame(f, src, to, **dst);
}

// The matrix is built from the two rectangles, but srcRect is passed on as given, so a null
// srcRect still means the whole frame.
OSErr DecompressImage(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                      const Rect* dstRect, short mode, void* mask) {
  MatrixRecord m;
  // Without srcRect the source is the description's full height and width.
  Rect s = srcRect ? *srcRect : Rect{0, 0, desc && *desc ? (*desc)->height : SInt16(0), desc && *desc ? (*desc)->width : SInt16(0)};
  RectMatrix(&m, &s, dstRect ? dstRect : &s);
  return FDecompressImage(data, desc, dst, srcRect, &m, mode, mask, nullptr, nullptr, codecNormalQuality, nullptr, 0,
                          nullptr, nullptr);
}

// ---------------------------------------------------------------- time code

MediaHandler GetMediaHandler(Media media) {
  if (!media) {
    setError(invalidMedia);
    return nullptr;
  }
  setError(noErr);
  // The handler is the media pointer itself, so mediaOf converts it back without any table.
  return reinterpret_cast<MediaHandler>(media);
}

namespace {
Media mediaOf(MediaHandler mh) { return reinterpret_cast<Media>(mh); }
}  // namespace

// The font number is ignored. Size 12 gives ascent 12 and descent 3; size 10 gives 10 and 3.
void SkyloomFontMetrics(SInt16, SInt16 size, SInt16* ascent, SInt16* descent) {
  // A fixed model: the 12-point system font, or the size asked for.
  const SInt16 s = size > 0 ? size : 12;
  if (ascent) *ascent = s;
  if (descent) *descent = SInt16((s + 3) / 4);
}

ComponentResult TCSetDisplayOptions(MediaHandler mh, const TCTextOptions* o) {
  if (!mh || !o) return paramErr;
  // Display options are stored per track in its TrackExtra.
  extraOf(mediaOf(mh)->track)->text = *o;
  return noErr;
}
ComponentResult TCGetDisplayOptions(MediaHandler mh, TCTextOptions* o) {
  if (!mh || !o) return paramErr;
  *o = extraOf(mediaOf(mh)->track)->text;
  return noErr;
}

ComponentResult TCTimeCodeToString(MediaHandler, const TimeCodeDef* d, const TimeCodeRecord* r, StringPtr s) {
  if (!d || !r || !s) return paramErr;
  char buf[32];
  // Drop-frame codes put ';' before the frames and others ':', so 1 h 2 m 3 s 4 f dropped prints
  // 01:02:03;04.
  int n = std::snprintf(buf, sizeof buf, "%02u:%02u:%02u%c%02u", r->t.hours, r->t.minutes, r->t.seconds,
                        (d->flags & tcDropFrame) ? ';' : ':', r->t.frames);
  // The result is a Pascal string: a length byte, then the characters.
  s[0] = UInt8(n);
  std::memcpy(s + 1, buf, size_t(n));
  return noErr;
}

ComponentResult TCTimeCodeToFrameNumber(MediaHandler, const TimeCodeDef* d, const TimeCodeRecord* r, SInt32* frameNumber) {
  if (!d || !r || !frameNumber || d->numFrames == 0) return paramErr;
  // Every second counts numFrames frames, with no drop-frame adjustment: 00:01:00, frame 5 at 30
  // fps is 1805.
  const SInt64 seconds = SInt64(r->t.hours) * 3600 + SInt64(r->t.minutes) * 60 + r->t.seconds;
  *frameNumber = SInt32(seconds * d->numFrames + r->t.frames);
  return noErr;
}

ComponentResult TCFrameNumberToTimeCode(MediaHandler, SInt32 frameNumber, const TimeCodeDef* d, TimeCodeRecord* r) {
  if (!d || !r || d->numFrames == 0 || frameNumber < 0) return paramErr;
  const SInt32 fps = d->numFrames;
  // This undoes TCTimeCodeToFrameNumber: 1805 at 30 fps gives 1 minute, 0 seconds, 5 frames. Hours
  // wrap at 24 under tc24HourMax and at 256 otherwise.
  SInt32 seconds = frameNumber / fps;
  r->t.frames = UInt8(frameNumber % fps);
  r->t.seconds = UInt8(seconds % 60);
  r->t.minutes = UInt8(seconds / 60 % 60);
  r->t.hours = UInt8(seconds / 3600 % ((d->flags & tc24HourMax) ? 24 : 256));
  return noErr;
}

ComponentResult TCSetTimeCodeFlags(MediaHandler mh, SInt32 flags, SInt32 mask) {
  if (!mh) return paramErr;
  SInt32& f = extraOf(mediaOf(mh)->track)->tcFlags;
  // Only bits set in mask change: flags 01 with mask 11 turns 10 into 01.
  f = (f & ~mask) | (flags & mask);
  return noErr;
}
ComponentResult TCGetTimeCodeFlags(MediaHandler mh, SInt32* flags) {
  if (!mh || !flags) return paramErr;
  *flags = extraOf(mediaOf(mh)->track)->tcFlags;
  return noErr;
}

// The description handle is resized so the flattened atoms sit right after its fixed part, and
// descSize covers both.
ComponentResult TCSetSourceRef(MediaHandler, TimeCodeDescriptionHandle tcdH, UserData sref) {
  if (!tcdH || !*tcdH || !sref) return paramErr;
  // The source reference follows the definition as flattened user data atoms.
  std::vector<UInt8> flat;
  for (const auto& it : sref->items) {
    // Each atom is a 4-byte big-endian size that includes the 8-byte header, then a 4-byte type,
    // then the data.
    const UInt32 size = UInt32(8 + it.second.size());
    for (int k = 0; k < 4; ++k) flat.push_back(UInt8(size >> (24 - 8 * k)));
    for (int k = 0; k < 4; ++k) flat.push_back(UInt8(it.first >> (24 - 8 * k)));
    flat.insert(flat.end(), it.second.begin(), it.second.end());
  }
  const Size base = offsetof(TimeCodeDescription, srcRef);
  SetHandleSize(reinterpret_cast<Handle>(tcdH), base + Size(flat.size()));
  if (MemError() != noErr) return memFullErr;
  std::memcpy(reinterpret_cast<char*>(*tcdH) + base, flat.data(), flat.size());
  (*tcdH)->descSize = SInt32(base + Size(flat.size()));
  return noErr;
}

// The sample's first 4 bytes are a big-endian frame number, which is turned into a record using
// the description's definition. srcRef gets the atoms that follow the description's fixed part.
ComponentResult TCGetTimeCodeAtTime(MediaHandler mh, TimeValue mediaTime, SInt32* frameNum, TimeCodeDef* def,
                                    TimeCodeRecord* rec, UserData* srcRef) {
  if (srcRef) *srcRef = nullptr;
  if (!mh) return paramErr;
  Media media = mediaOf(mh);
  Handle sample = NewHandle(0), desc = NewHandle(0);
  long size = 0;
  // A limit of 0 reads the whole sample.
  OSErr err = GetMediaSample(media, sample, 0, &size, mediaTime, nullptr, nullptr, desc, nullptr, 1, nullptr, nullptr);
  // A sample under 4 bytes, or a description shorter than its fixed part, gives invalidMedia.
  if (err == noErr && (size < 4 || GetHandleSize(desc) < Size(offsetof(TimeCodeDescription, srcRef)))) err = invalidMedia;
  if (err == noErr) {
    const auto* d = reinterpret_cast<const TimeCodeDescription*>(*desc);
    const SInt32 frame = SInt32(be32(reinterpret_cast<const UInt8*>(*sample)));
    if (frameNum) *frameNum = frame;
    if (def) *def = d->timeCodeDef;
    if (rec) err = OSErr(TCFrameNumberToTimeCode(mh, frame, &d->timeCodeDef, rec));
    if (err == noErr && srcRef) {
      UserData ud = nullptr;
      NewUserData(&ud);
      const UInt8* p = reinterpret_cast<const UInt8*>(*desc) + offsetof(TimeCodeDescription, srcRef);
      const UInt8* end = reinterpret_cast<const UInt8*>(*desc) + GetHandleSize(desc);
      // Parsing stops at a size under 8 or one that runs past the end; the atoms already parsed
      // are kept.
      while (ud && end - p >= 8) {
        const UInt32 n = be32(p);
        if (n < 8 || n > UInt32(end - p)) break;
        ud->items.emplace_back(be32(p + 4), std::vector<UInt8>(p + 8, p + n));
        p += n;
      }
      *srcRef = ud;
    }
  }
  // Both handles are freed on every path. The user data in *srcRef is left for the caller.
  DisposeHandle(sample);
  DisposeHandle(desc);
  return err;
}
