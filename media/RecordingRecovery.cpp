#include "media/RecordingRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "media/MovieLayout.h"
#include "media/MovieRecorder.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/WholeTransfers.h"
#include "utilities/ErrorReasons.h"

namespace {

// ---- The record at the start of a reserve
//
// Big-endian, kRecordingRecordBytes long: magic "SKYREC01"; width, height,
// stored code, bits per pixel, spatial quality, frame bytes, time scale (32
// bits each); the nominal frame duration in ms (a double's 64 bits, -1 for
// none); then the frame times seen: frames counted (32 bits) and the first
// and last counted frame's time (32-bit floats), which the writer keeps up
// to date; last the movie's file name (a length byte and up to 255 bytes).

const char kRecordMagic[8] = {'S', 'K', 'Y', 'R', 'E', 'C', '0', '1'};
constexpr size_t kRecordTimesAt = 44;
constexpr size_t kRecordNameAt = 56;

// The notes' folder in the configuration directory, and the first line of a note.
constexpr const char* kNotesFolder = "/recordings";
constexpr const char* kNoteHeading = "skyloom recording in progress";
constexpr size_t kNoteBytesAtMost = 16384;

void putTimes(UInt8* p, UInt32 frames, float first, float last) {
  myPutBE32(p, frames);
  myPutBE32(p + 4, std::bit_cast<UInt32>(first));
  myPutBE32(p + 8, std::bit_cast<UInt32>(last));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string pathOf(const FSRef& ref) {
  UInt8 path[1024];
  return FSRefMakePath(&ref, path, sizeof path) == noErr ? std::string(reinterpret_cast<const char*>(path)) : "";
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A folder's entries reach the disk with it.
void syncFolder(const std::string& folder) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// The mount point of the volume holding the folder: the last folder upwards
// on the same device.
std::string volumeOf(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return "/";
  std::string at = folder;
  while (at != "/") {
    const std::string up = folderOf(at);
    struct stat above;
    if (stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
    at = up;
  }
  return at;
}

// A volume is there when its mount point is one: on another device than the
// folder above it. The root always is.
bool volumeMounted(const std::string& volume) {
  if (volume.empty() || volume == "/") return true;
  struct stat at, above;
  return stat(volume.c_str(), &at) == 0 && stat(folderOf(volume).c_str(), &above) == 0 && at.st_dev != above.st_dev;
}

std::atomic<void (*)()> gNotePause{nullptr};

// Gives the file at `from` the name `to` unless `to` is taken: 0, EEXIST, or
// why it could not. A volume without hard links takes a rename, safe since
// the names are this process's own.
int giveName(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  if (access(to.c_str(), F_OK) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Writes the note of a recording and keeps it locked; -1 when it could not
// be written.
int writeNote(const MyRecordingNote& note, std::string* notePath) {
  const std::string text = myRecordingNoteText(note);
  MyRecordingNote check;
  if (!myParseRecordingNote(text.data(), text.size(), &check) || check.movie != note.movie) return -1;
  const std::string config = SkyloomConfigurationDirectory();
  const std::string folder = config + kNotesFolder;
  struct stat st;
  const bool made = stat(folder.c_str(), &st) != 0;
  if (!SkyloomMakeDirectories(folder)) return -1;
  if (made) syncFolder(config);
  // Written and locked under a hidden name, which a start passes over, and
  // only then given its own: a start that looked between the create and the
  // lock would otherwise find the live note empty and remove it as damaged.
  static std::atomic<UInt32> hiddenNotes;
  const std::string hidden = folder + "/." + std::to_string(getpid()) + "-" + std::to_string(hiddenNotes++) + ".note";
  const int fd = open(hidden.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (auto pause = gNotePause.load()) pause();
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !SkyloomWriteAllAt(fd, text.data(), text.size(), 0) ||
      fdatasync(fd) != 0) {
    unlink(hidden.c_str());
    close(fd);
    return -1;
  }
  int err = EEXIST;
  for (UInt32 i = 0; i < 1000 && err == EEXIST; ++i) {
    const std::string path = folder + "/" + std::to_string(getpid()) + "-" + std::to_string(TickCount() + i) + ".note";
    err = giveName(hidden, path);
    if (err == 0) {
      syncFolder(folder);
      *notePath = path;
      return fd;
    }
  }
  unlink(hidden.c_str());
  close(fd);
  errno = err;
  return -1;
}

// ---- Finishing one movie

// The movie's index and header after its whole frames, as close writes them.
OSErr finishMovie(int fd, const MyRecordingRecord& m, UInt64 fileBytes, MyRecoveredMovie* out) {
  const UInt32 F = m.frameBytes;
  if (F == 0 || m.timeScale <= 0 || m.width == 0 || m.height == 0) return paramErr;
  const UInt64 data = fileBytes > kMovieFirstFrameOffset ? fileBytes - kMovieFirstFrameOffset : 0;
  const UInt64 frames = std::min<UInt64>(data / F, 0xFFFFFFFEu);
  out->frames = UInt32(frames);
  out->cutBytes = data - frames * F;
  if (frames == 0) return kMovieNoFramesErr;
  // The pace seen while recording; a recording stopped before its second
  // frame was timed takes its nominal duration, or a second.
  double nominal = m.nominalFrameMs;
  double interval = m.framesTimed >= 2 && m.lastTime > m.firstTime
                        ? double(m.lastTime - m.firstTime) / double(m.framesTimed - 1)
                        : nominal;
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
  ImageDescriptionHandle desc =
      myCreateMovieImageDescription(m.storedCode, m.bitsPerPixel, m.quality, m.width, m.height, &e);
  if (!desc) return e != noErr ? e : OSErr(memFullErr);
  UInt32 now = 0;
  GetDateTime(&now);
  MovieAtomParams p{m.width, m.height, m.timeScale, times.data(), UInt32(frames), F, nominal, desc, now};
  std::vector<UInt8> atom;
  e = OSErr(myBuildMovieAtom(p, &atom));
  DisposeHandle(reinterpret_cast<Handle>(desc));
  if (e != noErr) return e;
  const UInt64 end = myMovieDataEnd(UInt32(frames), F);
  UInt8 header[kMovieHeaderBytes];
  myBuildMovieFileHeader(UInt32(frames), F, header);
  if (ftruncate(fd, off_t(end)) != 0 || !SkyloomWriteAllAt(fd, atom.data(), atom.size(), off_t(end)) ||
      fdatasync(fd) != 0 || !SkyloomWriteAllAt(fd, header, sizeof header, 0) || fdatasync(fd) != 0)
    return ioErr;
  return noErr;
}

// Whether the movie at the path has its header: close writes it last.
bool movieFinished(const std::string& path) {
  Fd movie(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  UInt8 head[kMovieHeaderBytes] = {};
  return movie.fd >= 0 && SkyloomReadAllAt(movie.fd, head, sizeof head, 0) &&
         std::any_of(head, head + sizeof head, [](UInt8 b) { return b != 0; });
}

// ---- Notes

struct OpenNote {
  std::string path;
  Fd fd;  // locked
  MyRecordingNote note;
};

// The notes no running recorder holds, locked for this recovery. Unreadable
// ones are removed.
std::vector<OpenNote> takeNotes(const std::string& folder) {
  std::vector<OpenNote> notes;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return notes;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    OpenNote n;
    n.path = folder + "/" + name;
    n.fd = Fd(open(n.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (n.fd.fd < 0 || fstat(n.fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (flock(n.fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a recorder is writing that movie
    std::vector<char> text(size_t(std::min<off_t>(st.st_size, kNoteBytesAtMost)));
    if (!SkyloomReadAllAt(n.fd.fd, text.data(), text.size(), 0) ||
        !myParseRecordingNote(text.data(), text.size(), &n.note)) {
      std::fprintf(stderr, "Skyloom: the damaged note %s of an interrupted recording was removed\n", n.path.c_str());
      unlink(n.path.c_str());
      continue;
    }
    notes.push_back(std::move(n));
  }
  return notes;
}

// A start has said that the note's volume is not there: later ones say it no
// more. Appended, so that a write cut short leaves the note as it was.
void markTold(OpenNote& n) {
  n.note.told = true;
  struct stat st;
  if (fstat(n.fd.fd, &st) == 0 && SkyloomWriteAllAt(n.fd.fd, "told\n", 5, st.st_size)) fdatasync(n.fd.fd);
}

}  // namespace

void SkyloomSetRecordingNotePausePoint(void (*pause)()) { gNotePause.store(pause); }

// ---------------------------------------------------------------- texts

std::string myRecordingNoteText(const MyRecordingNote& note) {
  std::string text = std::string(kNoteHeading) + "\nmovie=" + note.movie + "\n";
  if (!note.reserve.empty()) text += "reserve=" + note.reserve + "\n";
  if (!note.volume.empty()) text += "volume=" + note.volume + "\n";
  if (note.told) text += "told\n";
  return text;
}

bool myParseRecordingNote(const char* text, size_t size, MyRecordingNote* note) {
  if (!text || !note) return false;
  *note = MyRecordingNote{};
  const std::string all(text, size);
  if (all.find('\0') != std::string::npos) return false;
  size_t at = 0;
  bool first = true;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kNoteHeading) return false;
      first = false;
      continue;
    }
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "movie")
      note->movie = value;
    else if (key == "reserve")
      note->reserve = value;
    else if (key == "volume")
      note->volume = value;
    else if (line == "told")
      note->told = true;
  }
  auto absolute = [](const std::string& p) { return p.size() > 1 && p[0] == '/' && p.back() != '/'; };
  if (!absolute(note->movie)) return false;
  if (!note->volume.empty() && note->volume[0] != '/') note->volume.clear();
  return true;
}

bool myParseRecordingRecord(const UInt8* m, size_t size, MyRecordingRecord* r) {
  if (!m || !r || size < kRecordingRecordBytes || std::memcmp(m, kRecordMagic, sizeof kRecordMagic) != 0)
    return false;
  r->width = myGetBE32(m + 8);
  r->height = myGetBE32(m + 12);
  r->storedCode = myGetBE32(m + 16);
  r->bitsPerPixel = myGetBE32(m + 20);
  r->quality = myGetBE32(m + 24);
  r->frameBytes = myGetBE32(m + 28);
  r->timeScale = SInt32(myGetBE32(m + 32));
  r->nominalFrameMs = std::bit_cast<double>(myGetBE64(m + 36));
  r->framesTimed = myGetBE32(m + kRecordTimesAt);
  r->firstTime = std::bit_cast<float>(myGetBE32(m + kRecordTimesAt + 4));
  r->lastTime = std::bit_cast<float>(myGetBE32(m + kRecordTimesAt + 8));
  const UInt8 n = m[kRecordNameAt];
  r->movieName.assign(reinterpret_cast<const char*>(m + kRecordNameAt + 1), n);
  const std::string& name = r->movieName;
  return n != 0 && name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
         name != "..";
}

// ---------------------------------------------------------------- the recorder's side

void myNoteRecordingInProgress(MyMovieRecorderStruct* r, const FSRef& reserve) {
  const std::string reservePath = pathOf(reserve);
  const std::string moviePath = pathOf(r->mFileRef);
  if (reservePath.empty() || moviePath.empty()) return;
  const int fd = open(reservePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  UInt8 m[kRecordingRecordBytes] = {};
  std::memcpy(m, kRecordMagic, 8);
  myPutBE32(m + 8, r->mWidth);
  myPutBE32(m + 12, r->mHeight);
  myPutBE32(m + 16, r->mStoredCode);
  myPutBE32(m + 20, r->mBitsPerPixel);
  myPutBE32(m + 24, r->mQuality);
  myPutBE32(m + 28, UInt32(r->mFrameBytes));
  myPutBE32(m + 32, UInt32(r->mTimeScale));
  myPutBE64(m + 36, std::bit_cast<UInt64>(r->mNominalFrameMs));
  putTimes(m + kRecordTimesAt, 0, 0.0f, 0.0f);
  // The movie's name as the folder lists it.
  const std::string leaf = leafOf(moviePath);
  const size_t n = std::min<size_t>(leaf.size(), 255);
  m[kRecordNameAt] = UInt8(n);
  std::memcpy(m + kRecordNameAt + 1, leaf.data(), n);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || pwrite(fd, m, sizeof m, 0) != ssize_t(sizeof m) || fdatasync(fd) != 0) {
    std::fprintf(stderr, "ORXDCAMCreateMovie could not write the recording's record: %s\n", std::strerror(errno));
    close(fd);
    return;
  }
  syncFolder(folderOf(reservePath));
  r->mMarkerFd = fd;
  // The note, where every start looks.
  MyRecordingNote note;
  note.movie = moviePath;
  note.reserve = reservePath;
  note.volume = volumeOf(folderOf(moviePath));
  r->mNoteFd = writeNote(note, &r->mNotePath);
  if (r->mNoteFd < 0) {
    const OSErr err = SkyloomOSErrFromErrno(errno);
    r->mNotePath.clear();
    char line[1536];
    std::snprintf(line, sizeof line, "ORXDCAMCreateMovie could not note the recording in %s%s, Err = %d",
                  SkyloomConfigurationDirectory().c_str(), kNotesFolder, int(err));
    myAppendErrorReason(line, sizeof line, err);
    // Without its note only a start that looks in its folder can finish it.
    std::fprintf(stderr, "%s; it records all the same\n", line);
  }
}

// Through the page cache: a power cut may leave older times, which only make
// the recovered movie's pace less exact.
void myNoteRecordingPace(MyMovieRecorderStruct* r) {
  if (r->mMarkerFd < 0 || r->mFramesWritten == 0) return;
  UInt8 t[12];
  putTimes(t, r->mFramesWritten, r->mTimeTable[0], r->mTimeTable[r->mFramesWritten - 1]);
  (void)!pwrite(r->mMarkerFd, t, sizeof t, off_t(kRecordTimesAt));
}

void myMoveRecordingRecordOutOfReserve(MyMovieRecorderStruct* r) {
  if (r->mMarkerFd >= 0 && r->mHasReserve) {
    UInt8 m[kRecordingRecordBytes];
    FSRef ref;
    if (pread(r->mMarkerFd, m, sizeof m, 0) == ssize_t(sizeof m) && FSpMakeFSRef(&r->mReserveSpec, &ref) == noErr) {
      const std::string folder = folderOf(pathOf(ref)) + "/";
      const UInt32 ticks = TickCount();
      for (UInt32 i = 1; i < 64 && folder.size() > 1; ++i) {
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
  // Unlocked only once they are gone: a recovery never takes a live recording's.
  if (!r->mRecordPath.empty()) unlink(r->mRecordPath.c_str());
  r->mRecordPath.clear();
  if (r->mMarkerFd >= 0) close(r->mMarkerFd);
  r->mMarkerFd = -1;
  if (!r->mNotePath.empty()) unlink(r->mNotePath.c_str());
  r->mNotePath.clear();
  if (r->mNoteFd >= 0) close(r->mNoteFd);
  r->mNoteFd = -1;
}

// ---------------------------------------------------------------- recovery

OSErr ORXDCAMRecoverMovies(const char* folderPath, std::vector<MyRecoveredMovie>* found) {
  if (!folderPath || !found) return paramErr;
  DIR* dir = opendir(folderPath);
  if (!dir) return SkyloomOSErrFromErrno(errno);
  std::vector<std::string> reserves;
  while (dirent* e = readdir(dir))
    if (std::strncmp(e->d_name, "temp", 4) == 0) reserves.push_back(e->d_name);
  closedir(dir);
  std::sort(reserves.begin(), reserves.end());
  const std::string folder = std::string(folderPath) == "/" ? "/" : std::string(folderPath) + "/";
  for (const std::string& reserve : reserves) {
    const std::string reservePath = folder + reserve;
    Fd marker(open(reservePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    UInt8 m[kRecordingRecordBytes];
    MyRecordingRecord record;
    struct stat st;
    if (marker.fd < 0 || fstat(marker.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !SkyloomReadAllAt(marker.fd, m, sizeof m, 0) || !myParseRecordingRecord(m, sizeof m, &record))
      continue;  // not a recording's
    if (flock(marker.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a recorder is writing it
    const std::string moviePath = folder + record.movieName;
    MyRecoveredMovie out;
    out.name = record.movieName;
    out.path = moviePath;
    Fd movie(open(moviePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (movie.fd < 0 || fstat(movie.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      out.err = fnfErr;  // the movie is gone: only its record is left
    } else if (movieFinished(moviePath)) {
      unlink(reservePath.c_str());  // finished: close had only its record still to delete
      continue;
    } else {
      out.err = finishMovie(movie.fd, record, UInt64(st.st_size), &out);
      if (out.err == kMovieNoFramesErr) unlink(moviePath.c_str());
    }
    if (out.err == noErr || out.err == kMovieNoFramesErr || out.err == fnfErr) unlink(reservePath.c_str());
    found->push_back(out);
  }
  return noErr;
}

OSErr ORXDCAMRecoverNotedMovies(std::vector<MyRecoveredMovie>* found) {
  if (!found) return paramErr;
  const std::string folder = SkyloomConfigurationDirectory() + kNotesFolder;
  std::vector<OpenNote> notes = takeNotes(folder);
  // Each folder holding a noted movie is looked through once.
  struct Scan {
    OSErr err = noErr;
    std::vector<MyRecoveredMovie> results;
  };
  std::map<std::string, Scan> scanned;
  auto scan = [&](const std::string& movieFolder) -> Scan& {
    auto it = scanned.find(movieFolder);
    if (it != scanned.end()) return it->second;
    Scan& s = scanned[movieFolder];
    s.err = ORXDCAMRecoverMovies(movieFolder.c_str(), &s.results);
    return s;
  };
  for (OpenNote& n : notes) {
    const std::string& moviePath = n.note.movie;
    MyRecoveredMovie out;
    out.name = leafOf(moviePath);
    out.path = moviePath;
    struct stat st;
    const bool present = stat(moviePath.c_str(), &st) == 0;
    const int why = present ? 0 : errno;
    if (!present && !((why == ENOENT || why == ENOTDIR) && volumeMounted(n.note.volume))) {
      // A disk not plugged in (or a folder that cannot be reached now): the
      // note waits for a later start.
      out.err = nsvErr;
      out.toldBefore = n.note.told;
      if (!n.note.told) markTold(n);
      found->push_back(out);
      continue;
    }
    const std::string movieFolder = folderOf(moviePath);
    struct stat folderSt;
    Scan* folderScan = stat(movieFolder.c_str(), &folderSt) == 0 ? &scan(movieFolder) : nullptr;
    std::vector<MyRecoveredMovie>* results = folderScan ? &folderScan->results : nullptr;
    auto mine = [&] {
      return std::find_if(results->begin(), results->end(), [&](const MyRecoveredMovie& m) { return m.name == out.name; });
    };
    bool settled = true;
    if (folderScan && folderScan->err != noErr) {
      out.err = folderScan->err;  // the folder cannot be looked through now
      settled = false;
      found->push_back(out);
    } else if (results && mine() != results->end()) {
      out = *mine();
      results->erase(mine());
      settled = out.err == noErr || out.err == kMovieNoFramesErr || out.err == fnfErr;
      found->push_back(out);
    } else if (!present) {
      out.err = fnfErr;  // deleted, with what was left of its recording
      found->push_back(out);
    } else if (!movieFinished(moviePath)) {
      out.err = kMovieRecordLostErr;  // said once: nothing more can be done
      found->push_back(out);
    }
    // else: finished before the note could go.
    if (settled) unlink(n.path.c_str());
  }
  // Other interrupted recordings of those folders.
  for (auto& [movieFolder, s] : scanned) found->insert(found->end(), s.results.begin(), s.results.end());
  return noErr;
}
