#include "media/RecordingRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "media/MovieLayout.h"
#include "media/MovieRecorder.h"
#include "platform/coreservices/CoreServices.h"

namespace {

// ---- The record of a recording, at the start of its reserve ----
//
// Big-endian, kMarkerBytes long: magic "SKYREC01"; width, height, stored
// code, bits per pixel, spatial quality, frame bytes, time scale (32 bits
// each); the nominal frame duration in ms (a double's 64 bits, -1 for none);
// then the frame times seen: frames counted (32 bits) and the first and last
// counted frame's time (32-bit floats), which the writer keeps up to date;
// last the movie's file name (a length byte and up to 255 bytes).

constexpr size_t kMarkerBytes = 512;
const char kMarkerMagic[8] = {'S', 'K', 'Y', 'R', 'E', 'C', '0', '1'};
constexpr size_t kMarkerTimesAt = 44;
constexpr size_t kMarkerNameAt = 56;

void putTimes(UInt8* p, UInt32 frames, float first, float last) {
  myPutBE32(p, frames);
  myPutBE32(p + 4, std::bit_cast<UInt32>(first));
  myPutBE32(p + 8, std::bit_cast<UInt32>(last));
}

}  // namespace

void myNoteRecordingInProgress(MyMovieRecorderStruct* r, const FSRef& reserve) {
  UInt8 path[1024];
  if (FSRefMakePath(&reserve, path, sizeof path) != noErr) return;
  const int fd = open(reinterpret_cast<const char*>(path), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  UInt8 m[kMarkerBytes] = {};
  std::memcpy(m, kMarkerMagic, 8);
  myPutBE32(m + 8, r->mWidth);
  myPutBE32(m + 12, r->mHeight);
  myPutBE32(m + 16, r->mStoredCode);
  myPutBE32(m + 20, r->mBitsPerPixel);
  myPutBE32(m + 24, r->mQuality);
  myPutBE32(m + 28, UInt32(r->mFrameBytes));
  myPutBE32(m + 32, UInt32(r->mTimeScale));
  myPutBE64(m + 36, std::bit_cast<UInt64>(r->mNominalFrameMs));
  putTimes(m + kMarkerTimesAt, 0, 0.0f, 0.0f);
  // The movie's name as the folder lists it.
  UInt8 moviePath[1024];
  if (FSRefMakePath(&r->mFileRef, moviePath, sizeof moviePath) != noErr) {
    close(fd);
    return;
  }
  const char* leaf = std::strrchr(reinterpret_cast<const char*>(moviePath), '/');
  leaf = leaf ? leaf + 1 : reinterpret_cast<const char*>(moviePath);
  const size_t n = std::min<size_t>(std::strlen(leaf), 255);
  m[kMarkerNameAt] = UInt8(n);
  std::memcpy(m + kMarkerNameAt + 1, leaf, n);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || pwrite(fd, m, sizeof m, 0) != ssize_t(sizeof m) || fdatasync(fd) != 0) {
    std::fprintf(stderr, "ORXDCAMCreateMovie could not write the recording's record: %s\n", std::strerror(errno));
    close(fd);
    return;
  }
  std::string folder(reinterpret_cast<const char*>(path));
  folder.erase(folder.rfind('/') + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  r->mMarkerFd = fd;
}

// Through the page cache: a power cut may leave older times, which only make
// the recovered movie's pace less exact.
void myNoteRecordingPace(MyMovieRecorderStruct* r) {
  if (r->mMarkerFd < 0 || r->mFramesWritten == 0) return;
  UInt8 t[12];
  putTimes(t, r->mFramesWritten, r->mTimeTable[0], r->mTimeTable[r->mFramesWritten - 1]);
  (void)!pwrite(r->mMarkerFd, t, sizeof t, off_t(kMarkerTimesAt));
}

void myMoveRecordingRecordOutOfReserve(MyMovieRecorderStruct* r) {
  if (r->mMarkerFd >= 0 && r->mHasReserve) {
    UInt8 m[kMarkerBytes];
    UInt8 path[1024];
    FSRef ref;
    if (pread(r->mMarkerFd, m, sizeof m, 0) == ssize_t(sizeof m) && FSpMakeFSRef(&r->mReserveSpec, &ref) == noErr &&
        FSRefMakePath(&ref, path, sizeof path) == noErr) {
      std::string folder(reinterpret_cast<const char*>(path));
      folder.erase(folder.rfind('/') + 1);
      const UInt32 ticks = TickCount();
      for (UInt32 i = 1; i < 64; ++i) {
        const std::string name = folder + "temp" + std::to_string(ticks + i);
        const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
          if (errno == EEXIST) continue;
          break;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && pwrite(fd, m, sizeof m, 0) == ssize_t(sizeof m) && fdatasync(fd) == 0) {
          close(r->mMarkerFd);
          r->mMarkerFd = fd;
          r->mRecordPath = name;
        } else {
          unlink(name.c_str());
          close(fd);
        }
        break;
      }
    }
  }
  if (r->mRecordPath.empty()) {  // the record could not move: it goes with the reserve
    if (r->mMarkerFd >= 0) close(r->mMarkerFd);
    r->mMarkerFd = -1;
  }
}

void myForgetRecordingInProgress(MyMovieRecorderStruct* r) {
  // Unlocked only once it is gone: a recovery never takes a live recording's.
  if (!r->mRecordPath.empty()) unlink(r->mRecordPath.c_str());
  r->mRecordPath.clear();
  if (r->mMarkerFd >= 0) close(r->mMarkerFd);
  r->mMarkerFd = -1;
}

// ---------------------------------------------------------------- recovery

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool readAll(int fd, void* to, size_t n, off_t at) {
  auto* p = static_cast<UInt8*>(to);
  while (n > 0) {
    const ssize_t got = pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
    at += got;
  }
  return true;
}

bool writeAll(int fd, const void* from, size_t n, off_t at) {
  auto* p = static_cast<const UInt8*>(from);
  while (n > 0) {
    const ssize_t put = pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
    at += put;
  }
  return true;
}

// The movie's index and header after its whole frames, as close writes them.
OSErr finishMovie(int fd, const UInt8* m, UInt64 fileBytes, MyRecoveredMovie* out) {
  const UInt32 width = myGetBE32(m + 8), height = myGetBE32(m + 12), code = myGetBE32(m + 16);
  const UInt32 bits = myGetBE32(m + 20), quality = myGetBE32(m + 24), F = myGetBE32(m + 28);
  const SInt32 timeScale = SInt32(myGetBE32(m + 32));
  double nominal = std::bit_cast<double>(myGetBE64(m + 36));
  const UInt32 timed = myGetBE32(m + kMarkerTimesAt);
  const float first = std::bit_cast<float>(myGetBE32(m + kMarkerTimesAt + 4));
  const float last = std::bit_cast<float>(myGetBE32(m + kMarkerTimesAt + 8));
  if (F == 0 || timeScale <= 0 || width == 0 || height == 0) return paramErr;
  const UInt64 data = fileBytes > kMovieFirstFrameOffset ? fileBytes - kMovieFirstFrameOffset : 0;
  const UInt64 frames = std::min<UInt64>(data / F, 0xFFFFFFFEu);
  out->frames = UInt32(frames);
  out->cutBytes = data - frames * F;
  if (frames == 0) return kMovieNoFramesErr;
  // The pace seen while recording; a recording stopped before its second
  // frame was timed takes its nominal duration, or a second.
  double interval = timed >= 2 && last > first ? double(last - first) / double(timed - 1) : nominal;
  if (!(interval > 0) || !std::isfinite(interval)) interval = 1000.0;
  if (!(nominal > 0)) nominal = interval;
  std::vector<float> times;
  try {
    times.resize(size_t(frames));
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  for (UInt64 k = 0; k < frames; ++k) times[size_t(k)] = float(double(k) * interval);
  OSErr e = noErr;
  ImageDescriptionHandle desc = myCreateMovieImageDescription(code, bits, quality, width, height, &e);
  if (!desc) return e != noErr ? e : OSErr(memFullErr);
  UInt32 now = 0;
  GetDateTime(&now);
  MovieAtomParams p{width, height, timeScale, times.data(), UInt32(frames), F, nominal, desc, now};
  std::vector<UInt8> atom;
  e = OSErr(myBuildMovieAtom(p, &atom));
  DisposeHandle(reinterpret_cast<Handle>(desc));
  if (e != noErr) return e;
  const UInt64 end = myMovieDataEnd(UInt32(frames), F);
  UInt8 header[kMovieHeaderBytes];
  myBuildMovieFileHeader(UInt32(frames), F, header);
  if (ftruncate(fd, off_t(end)) != 0 || !writeAll(fd, atom.data(), atom.size(), off_t(end)) ||
      fdatasync(fd) != 0 || !writeAll(fd, header, sizeof header, 0) || fdatasync(fd) != 0)
    return ioErr;
  return noErr;
}

}  // namespace

OSErr ORXDCAMRecoverMovies(const char* folderPath, std::vector<MyRecoveredMovie>* found) {
  if (!folderPath || !found) return paramErr;
  DIR* dir = opendir(folderPath);
  if (!dir) return fnfErr;
  std::vector<std::string> reserves;
  while (dirent* e = readdir(dir))
    if (std::strncmp(e->d_name, "temp", 4) == 0) reserves.push_back(e->d_name);
  closedir(dir);
  std::sort(reserves.begin(), reserves.end());
  const std::string folder = std::string(folderPath) + "/";
  for (const std::string& reserve : reserves) {
    const std::string reservePath = folder + reserve;
    Fd marker{open(reservePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    UInt8 m[kMarkerBytes];
    struct stat st;
    if (marker.fd < 0 || fstat(marker.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !readAll(marker.fd, m, sizeof m, 0) || std::memcmp(m, kMarkerMagic, sizeof kMarkerMagic) != 0)
      continue;  // not a recording's
    if (flock(marker.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a recorder is writing it
    const UInt8 n = m[kMarkerNameAt];
    const std::string name(reinterpret_cast<const char*>(m + kMarkerNameAt + 1), n);
    if (n == 0 || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    const std::string moviePath = folder + name;
    MyRecoveredMovie out;
    out.name = name;
    Fd movie{open(moviePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    UInt8 head[kMovieHeaderBytes] = {};
    if (movie.fd < 0 || fstat(movie.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      out.err = fnfErr;  // the movie is gone: only its record is left
    } else if (UInt64(st.st_size) >= kMovieHeaderBytes && readAll(movie.fd, head, sizeof head, 0) &&
               std::any_of(head, head + sizeof head, [](UInt8 b) { return b != 0; })) {
      unlink(reservePath.c_str());  // finished: close had only its record still to delete
      continue;
    } else {
      out.err = finishMovie(movie.fd, m, UInt64(st.st_size), &out);
      if (out.err == kMovieNoFramesErr) unlink(moviePath.c_str());
    }
    if (out.err == noErr || out.err == kMovieNoFramesErr || out.err == fnfErr) unlink(reservePath.c_str());
    found->push_back(out);
  }
  return noErr;
}

// ---------------------------------------------------------------- tests
