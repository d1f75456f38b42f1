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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "media/MovieLayout.h"
#include "media/MovieRecorder.h"
#include "media/TimeCode.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"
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
// to date; the movie's file name (a length byte and up to 255 bytes); then
// the movie file as recorded: its device and inode (64 bits each) and the
// offset of its first frame (32 bits; 0 in records that do not say); then
// the recording's start, as its note keeps it too: seconds since 1904 (64
// bits), the fraction (16 bits), whether its time code shows and whether
// the start is given at all (a byte each; 0 in records that do not say).

const char kRecordMagic[8] = {'S', 'K', 'Y', 'R', 'E', 'C', '0', '1'};
constexpr size_t kRecordTimesAt = 44;
constexpr size_t kRecordNameAt = 56;
constexpr size_t kRecordFileAt = 320;
constexpr size_t kRecordStartAt = 344;

// The notes' folder in the configuration directory, and the first line of a note.
constexpr const char* kNotesFolder = "/recordings";
constexpr const char* kNoteHeading = "skyloom recording in progress";
constexpr size_t kNoteBytesAtMost = 16384;

// Only files named as the recorder names notes ("<pid>-<n>.note") are notes.
bool isNoteName(const std::string& name) {
  const size_t dash = name.find('-');
  const size_t dot = name.rfind(".note");
  auto digits = [&](size_t from, size_t to) {
    return to > from && name.find_first_not_of("0123456789", from) >= to;
  };
  return dash != std::string::npos && dot != std::string::npos && dot + 5 == name.size() && digits(0, dash) &&
         digits(dash + 1, dot);
}

// A reserve is named "temp" and a number.
bool isReserveName(const std::string& name) {
  return name.size() > 4 && name.compare(0, 4, "temp") == 0 &&
         name.find_first_not_of("0123456789", 4) == std::string::npos;
}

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

// What a path names, as lstat says it, for what a note or record names.
MyMovieStanding standingOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return kMovieStandsAsRecorded;
  if (S_ISLNK(st.st_mode)) return kMovieStandsLink;
  if (S_ISFIFO(st.st_mode)) return kMovieStandsPipe;
  if (S_ISDIR(st.st_mode)) return kMovieStandsFolder;
  if (S_ISSOCK(st.st_mode)) return kMovieStandsSocket;
  return kMovieStandsDevice;
}

// Opens the path only when it names a plain file: looked at first (opening a
// named pipe waits for a writer, opening a device may act on it), then opened
// without following a link and without waiting, and the file opened must be
// the one looked at. -1 with errno otherwise (EINVAL: not a plain file, and
// *standing says what it is).
int openPlainFile(const std::string& path, int flags, struct stat* st, MyMovieStanding* standing = nullptr) {
  struct stat looked;
  if (standing) *standing = kMovieStandsAsRecorded;
  if (lstat(path.c_str(), &looked) != 0) return -1;
  if (!S_ISREG(looked.st_mode)) {
    if (standing) *standing = standingOf(looked);
    errno = EINVAL;
    return -1;
  }
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != looked.st_dev || st->st_ino != looked.st_ino) {
    close(fd);
    errno = EAGAIN;  // changed between the look and the open: looked at again at a later start
    return -1;
  }
  return fd;
}

std::string pathOf(const FSRef& ref) {
  std::string path;
  return SkyloomFSRefPath(&ref, &path) == noErr ? path : std::string();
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
std::atomic<void (*)()> gFinishedPause{nullptr};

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

// The note's line of a recording's start: seconds since 1904, the
// fraction, and whether its time code shows.
std::string startLine(UInt64 seconds, UInt16 fraction, bool shown) {
  return "start=" + std::to_string(seconds) + "," + std::to_string(fraction) + "," + (shown ? "1" : "0") + "\n";
}

// The note's line of where the capture-log entry goes: the log's device,
// inode, the entry's offset, and the log's path.
std::string logEntryLine(UInt64 device, UInt64 inode, UInt64 at, const std::string& path) {
  return "logEntryAt=" + std::to_string(device) + "," + std::to_string(inode) + "," + std::to_string(at) + "," +
         path + "\n";
}

// Appends lines to a note and syncs them. A write cut short leaves a last
// line without its newline, which no start reads.
bool appendToNote(int fd, const std::string& lines) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  return SkyloomWriteAllAt(fd, lines.data(), lines.size(), st.st_size) && fdatasync(fd) == 0;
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

// ---- Whose file the movie is

// What the file under a recording's name holds.
enum class Holds { Unfinished, Finished, NotTheRecording };

// Whether the open file (st its fstat) is the recording the record and the
// note describe (either may be null, or not say who the file is): the same
// device and inode, the zeros the recorder writes before the first frame,
// either no header yet or the header of a whole number of frames, and each
// whole raw Bayer frame ending in its pattern code. A finished movie's
// frames end at *framesEnd (when given). Only reads.
Holds examineMovie(int fd, const struct stat& st, const MyRecordingRecord* record, const MyRecordingNote* note,
                   MyMovieStanding* standing, UInt64* framesEnd = nullptr) {
  auto notIt = [&](MyMovieStanding why) {
    *standing = why;
    return Holds::NotTheRecording;
  };
  const UInt64 device = UInt64(st.st_dev), inode = UInt64(st.st_ino);
  if (note && note->inode != 0 && (note->device != device || note->inode != inode))
    return notIt(kMovieStandsAnotherFile);
  if (record && record->framesAt != 0 && (record->device != device || record->inode != inode))
    return notIt(kMovieStandsAnotherFile);
  UInt32 frameBytes = record ? record->frameBytes : 0;
  if (note && note->frameBytes != 0) {
    if (frameBytes != 0 && frameBytes != note->frameBytes) return notIt(kMovieStandsOtherBytes);
    frameBytes = note->frameBytes;
  }
  if ((record && record->framesAt != 0 && record->framesAt != kMovieFirstFrameOffset) ||
      (note && note->framesAt != 0 && note->framesAt != kMovieFirstFrameOffset))
    return notIt(kMovieStandsOtherBytes);
  const UInt64 size = UInt64(st.st_size);
  if (size < kMovieFirstFrameOffset) return notIt(kMovieStandsOtherBytes);
  std::vector<UInt8> head(kMovieFirstFrameOffset);
  if (!SkyloomReadAllAt(fd, head.data(), head.size(), 0)) return notIt(kMovieStandsOtherBytes);
  if (std::any_of(head.begin() + kMovieHeaderBytes, head.end(), [](UInt8 b) { return b != 0; }))
    return notIt(kMovieStandsOtherBytes);
  if (std::any_of(head.begin(), head.begin() + kMovieHeaderBytes, [](UInt8 b) { return b != 0; })) {
    // Close writes the header last: the movie was finished, if it is one
    // of a whole number of frames that the file holds.
    const UInt8* h = head.data();
    UInt64 end = 0;
    if (myGetBE32(h) == 8 && myGetBE32(h + 4) == FOUR_CHAR_CODE("wide") && myGetBE32(h + 12) == FOUR_CHAR_CODE("mdat"))
      end = UInt64(myGetBE32(h + 8)) + 8;
    else if (myGetBE32(h) == 1 && myGetBE32(h + 4) == FOUR_CHAR_CODE("mdat"))
      end = myGetBE64(h + 8);
    const bool whole = end >= kMovieFirstFrameOffset && end <= size &&
                       (frameBytes == 0 || (end - kMovieFirstFrameOffset) % frameBytes == 0);
    if (whole && framesEnd) *framesEnd = end;
    return whole ? Holds::Finished : notIt(kMovieStandsOtherBytes);
  }
  if (record && frameBytes != 0) {
    // The record counts a frame once it is written: the file holds at least
    // those (a power cut may leave the count behind, never ahead).
    if (record->framesTimed > (size - kMovieFirstFrameOffset) / frameBytes) return notIt(kMovieStandsOtherBytes);
    const UInt32 code = record->storedCode;
    if (code == FOUR_CHAR_CODE("RGGB") || code == FOUR_CHAR_CODE("GRBG") || code == FOUR_CHAR_CODE("GBRG") ||
        code == FOUR_CHAR_CODE("BGGR")) {
      if (frameBytes < 4) return notIt(kMovieStandsOtherBytes);
      const UInt64 frames = (size - kMovieFirstFrameOffset) / frameBytes;
      for (UInt64 k = 0; k < frames; ++k) {
        UInt8 trailer[4];
        if (!SkyloomReadAllAt(fd, trailer, sizeof trailer, off_t(kMovieFirstFrameOffset + (k + 1) * frameBytes - 4)) ||
            myGetBE32(trailer) != code)
          return notIt(kMovieStandsOtherBytes);
      }
    }
  }
  return Holds::Unfinished;
}

// The frames of a finished movie whose frames end at `end`: by the frame
// size when it is known, else as its sample table counts them (the first
// 'stsz' of the movie atom after the frames); 0 when neither says.
UInt32 framesOfFinishedMovie(int fd, UInt64 end, UInt64 fileBytes, UInt32 frameBytes) {
  if (end < kMovieFirstFrameOffset) return 0;
  if (frameBytes != 0) return UInt32(std::min<UInt64>((end - kMovieFirstFrameOffset) / frameBytes, 0xFFFFFFFEu));
  // Atoms from `at` to `limit`; the containers on the way to the sample table
  // are entered. A bounded walk: a damaged atom ends it.
  UInt64 at = end, limit = fileBytes;
  for (int steps = 0; steps < 256 && at + 8 <= limit; ++steps) {
    UInt8 h[16];
    if (!SkyloomReadAllAt(fd, h, 8, off_t(at))) return 0;
    UInt64 size = myGetBE32(h);
    const UInt32 type = myGetBE32(h + 4);
    UInt64 header = 8;
    if (size == 1) {
      if (at + 16 > limit || !SkyloomReadAllAt(fd, h + 8, 8, off_t(at + 8))) return 0;
      size = myGetBE64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = limit - at;
    }
    if (size < header || size > limit - at) return 0;
    if (type == FOUR_CHAR_CODE("stsz")) {
      UInt8 table[12];
      return size >= header + 12 && SkyloomReadAllAt(fd, table, sizeof table, off_t(at + header))
                 ? myGetBE32(table + 8)
                 : 0;
    }
    if (type == FOUR_CHAR_CODE("moov") || type == FOUR_CHAR_CODE("trak") || type == FOUR_CHAR_CODE("mdia") ||
        type == FOUR_CHAR_CODE("minf") || type == FOUR_CHAR_CODE("stbl")) {
      limit = at + size;
      at += header;
    } else {
      at += size;
    }
  }
  return 0;
}

// ---- Notes

struct OpenNote {
  std::string path;
  Fd fd;  // locked
  MyRecordingNote note;
};

// The notes no running recorder holds, locked for this recovery. Unreadable
// ones are removed; files not named as notes are not touched.
std::vector<OpenNote> takeNotes(const std::string& folder) {
  std::vector<OpenNote> notes;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return notes;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (isNoteName(e->d_name)) names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    OpenNote n;
    n.path = folder + "/" + name;
    // Read only: a note is taken also where the configuration directory
    // cannot be written.
    struct stat st;
    n.fd = Fd(openPlainFile(n.path, O_RDONLY, &st));
    if (n.fd.fd < 0) continue;
    if (flock(n.fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a recorder is writing that movie
    std::vector<char> text(size_t(std::min<off_t>(st.st_size, kNoteBytesAtMost)));
    if (!SkyloomReadAllAt(n.fd.fd, text.data(), text.size(), 0) ||
        !myParseRecordingNote(text.data(), text.size(), &n.note)) {
      const bool removed = unlink(n.path.c_str()) == 0;
      std::fprintf(stderr, "Skyloom: the damaged note %s of an interrupted recording %s\n", n.path.c_str(),
                   removed ? "was removed" : "could not be removed");
      continue;
    }
    notes.push_back(std::move(n));
  }
  return notes;
}

// A start has said why the note's movie cannot be finished now: later ones
// say it no more. Appended, so that a write cut short leaves the note as it
// was; a note that cannot be written is said again at the next start.
void markTold(OpenNote& n) {
  n.note.told = true;
  struct stat st;
  Fd note(openPlainFile(n.path, O_WRONLY | O_APPEND, &st));
  if (note.fd >= 0 && SkyloomWriteAllAt(note.fd, "told\n", 5, st.st_size)) fdatasync(note.fd);
}

// The note of a movie settled; one that cannot be removed is said with it.
void dropNote(const OpenNote& n, MyRecoveredMovie* out) {
  if (unlink(n.path.c_str()) == 0 || errno == ENOENT || !out) return;
  out->noteErr = SkyloomOSErrFromErrno(errno);
  out->notePath = n.path;
}

// ---- What finishing a closed movie left to do

// A time-code track whose writing was cut off lies after the movie atom that
// close wrote (right after the frames, at framesEnd): a movie atom still in
// use there means the new track never took its place, so what follows it
// is dropped before the track is added again.
// Only the file examined (its device and inode) is written.
void cutUnfinishedTimeCode(const std::string& path, const struct stat& examined, UInt64 framesEnd) {
  struct stat st;
  Fd movie(openPlainFile(path, O_RDWR, &st));
  const int fd = movie.fd;
  UInt8 h[16];
  if (fd < 0 || st.st_dev != examined.st_dev || st.st_ino != examined.st_ino ||
      !SkyloomReadAllAt(fd, h, 8, off_t(framesEnd)) ||
      myGetBE32(h + 4) != FOUR_CHAR_CODE("moov"))
    return;
  UInt64 size = myGetBE32(h);
  if (size == 1) size = SkyloomReadAllAt(fd, h + 8, 8, off_t(framesEnd + 8)) ? myGetBE64(h + 8) : 0;
  if (size < 8 || framesEnd + size >= UInt64(st.st_size)) return;
  if (ftruncate(fd, off_t(framesEnd + size)) == 0) fdatasync(fd);
}

// Whether the capture log the note names holds bytes from where the note
// says the movie's entry starts: the entry, written (perhaps cut short by a
// kill, never by another capture: a log is written by one run only).
bool logEntryWritten(const MyRecordingNote& note) {
  if (note.logged) return true;
  if (note.logPath.empty()) return false;
  struct stat st;
  Fd log(openPlainFile(note.logPath, O_RDONLY, &st));
  if (log.fd < 0 || UInt64(st.st_dev) != note.logDevice || UInt64(st.st_ino) != note.logInode ||
      UInt64(st.st_size) <= note.logAt)
    return false;
  char first = 0;
  return SkyloomReadAllAt(log.fd, &first, 1, off_t(note.logAt)) && first != 0;
}

// The movie at path (examined: the file as it was examined, its frames
// ending at framesEnd) is whole: what its finishing did not do is done now.
// Its time-code track, when the movie has none, from the start its note
// kept; whether its capture-log entry is still to be written. False when
// nothing was left to do.
bool finishWhatIsLeft(const std::string& path, const struct stat& examined, UInt64 framesEnd,
                      const MyRecordingNote* note, const MyRecordingRecord* record, MyRecoveredMovie* out) {
  bool left = false;
  // The start, from the note, else from the record of the frames.
  bool hasStart = false, shown = false;
  UInt64 seconds = 0;
  UInt16 fraction = 0;
  if (note && note->hasStart) {
    hasStart = true;
    seconds = note->startSeconds;
    fraction = note->startFraction;
    shown = note->showTimeCode;
  } else if (record && record->hasStart) {
    hasStart = true;
    seconds = record->startSeconds;
    fraction = record->startFraction;
    shown = record->showTimeCode;
  }
  if (!note || !note->timeCodeAdded) {
    FSRef ref;
    FSSpec movieFile;
    Boolean has = false;
    OSErr err = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
    if (err == noErr) err = FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &movieFile, nullptr);
    if (err == noErr) err = myMovieFileHasTimeCode(movieFile, &has);
    if (err == noErr && !has) {
      left = true;
      if (!hasStart) {
        err = kMovieNoStartErr;
      } else {
        cutUnfinishedTimeCode(path, examined, framesEnd);
        UTCDateTime start{};
        start.highSeconds = UInt16(seconds >> 32);
        start.lowSeconds = UInt32(seconds);
        start.fraction = fraction;
        char stamp[32];
        myMakeStartStampUTC(start, stamp);
        SInt32 frames = 0;
        err = myAddInATC(start, movieFile, stamp, shown ? 1 : 0, &frames);
      }
    }
    if (err != noErr) left = true;
    out->timeCodeErr = err;
  }
  out->logEntryMissing = !note || !logEntryWritten(*note);
  return left || out->logEntryMissing;
}

// ---- Finishing the movie of one record

// The movie the record names, in its folder (ending in '/'), finished when
// the file under its name is its recording. False when there is nothing to
// say here: it was finished before (its reserve goes; a noted one is told
// with its note).
bool recoverRecorded(const std::string& folder, const std::string& reservePath, const MyRecordingRecord& record,
                     const MyRecordingNote* note, MyRecoveredMovie* out) {
  const std::string moviePath = folder + record.movieName;
  out->name = record.movieName;
  out->path = moviePath;
  struct stat st;
  MyMovieStanding standing = kMovieStandsAsRecorded;
  Fd movie(openPlainFile(moviePath, O_RDWR, &st, &standing));
  int writeErr = 0;
  if (movie.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    writeErr = errno;  // still looked at: a finished movie needs no write
    movie = Fd(openPlainFile(moviePath, O_RDONLY, &st, &standing));
  }
  if (movie.fd < 0 && standing != kMovieStandsAsRecorded) {
    out->err = kMovieNotTheRecordingErr;
    out->standing = standing;
    // Behind a link the movie may still be: its record stays.
    if (standing != kMovieStandsLink) unlink(reservePath.c_str());
    return true;
  }
  if (movie.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out->err = fnfErr;  // the movie is gone: only its record is left
      unlink(reservePath.c_str());
    } else {
      out->err = SkyloomOSErrFromErrno(errno);
    }
    return true;
  }
  switch (examineMovie(movie.fd, st, &record, note, &standing)) {
    case Holds::NotTheRecording:
      out->err = kMovieNotTheRecordingErr;
      out->standing = standing;
      unlink(reservePath.c_str());
      return true;
    case Holds::Finished:
      unlink(reservePath.c_str());  // whatever finished it had only its record still to delete
      return false;
    case Holds::Unfinished:
      break;
  }
  if (writeErr != 0) {
    out->err = SkyloomOSErrFromErrno(writeErr);
    return true;
  }
  out->err = finishMovie(movie.fd, record, UInt64(st.st_size), out);
  if (out->err == noErr) {
    if (auto pause = gFinishedPause.load()) pause();
    finishWhatIsLeft(moviePath, st, myMovieDataEnd(out->frames, record.frameBytes), note, &record, out);
  }
  if (out->err == kMovieNoFramesErr) unlink(moviePath.c_str());
  if (out->err == noErr || out->err == kMovieNoFramesErr) unlink(reservePath.c_str());
  return true;
}

// Finishes the recordings whose reserves the folder holds; notes gives the
// notes of its movies by file name.
OSErr recoverFolder(const char* folderPath, const std::map<std::string, const MyRecordingNote*>& notes,
                    std::vector<MyRecoveredMovie>* found) {
  DIR* dir = opendir(folderPath);
  if (!dir) return SkyloomOSErrFromErrno(errno);
  std::vector<std::string> reserves;
  while (dirent* e = readdir(dir))
    if (isReserveName(e->d_name)) reserves.push_back(e->d_name);
  closedir(dir);
  std::sort(reserves.begin(), reserves.end());
  const std::string folder = std::string(folderPath) == "/" ? "/" : std::string(folderPath) + "/";
  for (const std::string& reserve : reserves) {
    const std::string reservePath = folder + reserve;
    struct stat st;
    Fd marker(openPlainFile(reservePath, O_RDONLY, &st));
    UInt8 m[kRecordingRecordBytes];
    MyRecordingRecord record;
    if (marker.fd < 0 || !SkyloomReadAllAt(marker.fd, m, sizeof m, 0) || !myParseRecordingRecord(m, sizeof m, &record))
      continue;  // not a recording's
    if (flock(marker.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a recorder is writing it
    const auto noted = notes.find(record.movieName);
    MyRecoveredMovie out;
    if (recoverRecorded(folder, reservePath, record, noted == notes.end() ? nullptr : noted->second, &out))
      found->push_back(out);
  }
  return noErr;
}

}  // namespace

void SkyloomSetRecordingNotePausePoint(void (*pause)()) { gNotePause.store(pause); }

void SkyloomSetRecoveryFinishedPausePoint(void (*pause)()) { gFinishedPause.store(pause); }

// ---------------------------------------------------------------- texts

std::string myRecordingNoteText(const MyRecordingNote& note) {
  std::string text = std::string(kNoteHeading) + "\nmovie=" + note.movie + "\n";
  if (!note.reserve.empty()) text += "reserve=" + note.reserve + "\n";
  if (!note.volume.empty()) text += "volume=" + note.volume + "\n";
  if (note.device != 0) text += "device=" + std::to_string(note.device) + "\n";
  if (note.inode != 0) text += "inode=" + std::to_string(note.inode) + "\n";
  if (note.frameBytes != 0) text += "frameBytes=" + std::to_string(note.frameBytes) + "\n";
  if (note.framesAt != 0) text += "framesAt=" + std::to_string(note.framesAt) + "\n";
  if (note.told) text += "told\n";
  if (note.hasStart) text += startLine(note.startSeconds, note.startFraction, note.showTimeCode);
  if (note.timeCodeAdded) text += "timeCodeAdded\n";
  if (!note.logPath.empty()) text += logEntryLine(note.logDevice, note.logInode, note.logAt, note.logPath);
  if (note.logged) text += "logged\n";
  return text;
}

bool myParseRecordingNote(const char* text, size_t size, MyRecordingNote* note) {
  if (!text || !note) return false;
  *note = MyRecordingNote{};
  const std::string all(text, size);
  if (all.find('\0') != std::string::npos) return false;
  // A decimal number up to most; anything else leaves *out 0, as a note
  // that does not say.
  auto number = [](const std::string& v, UInt64 most, UInt64* out) {
    *out = 0;
    if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string::npos) return;
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (errno == 0 && n <= most) *out = n;
  };
  // Numbers separated by commas, then (withRest) the rest of the line; false
  // when one is missing or no number.
  auto numbers = [&](const std::string& v, std::vector<UInt64>* out, std::string* rest) {
    size_t from = 0;
    for (UInt64& n : *out) {
      const size_t comma = v.find(',', from);
      if (comma == std::string::npos && (rest || &n != &out->back())) return false;
      const std::string field = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (field.empty()) return false;
      number(field, ~UInt64(0), &n);
      if (n == 0 && field != "0") return false;
      from = comma == std::string::npos ? v.size() : comma + 1;
    }
    if (rest) *rest = v.substr(from);
    return !rest || !rest->empty();
  };
  UInt64 frameBytes = 0, framesAt = 0;
  size_t at = 0;
  bool first = true;
  while (at < all.size()) {
    const size_t end = all.find('\n', at);
    if (end == std::string::npos) break;  // an append cut short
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
    else if (key == "device")
      number(value, ~UInt64(0), &note->device);
    else if (key == "inode")
      number(value, ~UInt64(0), &note->inode);
    else if (key == "frameBytes")
      number(value, 0xFFFFFFFFu, &frameBytes);
    else if (key == "framesAt")
      number(value, 0xFFFFFFFFu, &framesAt);
    else if (line == "told")
      note->told = true;
    else if (key == "start") {
      std::vector<UInt64> v(3);
      if (numbers(value, &v, nullptr) && v[1] <= 0xFFFF && v[2] <= 1 && v[0] <= 0xFFFFFFFFFFFFull) {
        note->hasStart = true;
        note->startSeconds = v[0];
        note->startFraction = UInt16(v[1]);
        note->showTimeCode = v[2] == 1;
      }
    } else if (line == "timeCodeAdded")
      note->timeCodeAdded = true;
    else if (key == "logEntryAt") {
      std::vector<UInt64> v(3);
      std::string path;
      if (numbers(value, &v, &path) && path[0] == '/') {
        note->logDevice = v[0];
        note->logInode = v[1];
        note->logAt = v[2];
        note->logPath = path;
      }
    } else if (line == "logged")
      note->logged = true;
  }
  note->frameBytes = UInt32(frameBytes);
  note->framesAt = UInt32(framesAt);
  // No file has a path longer than the system takes.
  auto absolute = [](const std::string& p) {
    return p.size() > 1 && p.size() < PATH_MAX && p[0] == '/' && p.back() != '/';
  };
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
  r->device = myGetBE64(m + kRecordFileAt);
  r->inode = myGetBE64(m + kRecordFileAt + 8);
  r->framesAt = myGetBE32(m + kRecordFileAt + 16);
  r->hasStart = m[kRecordStartAt + 11] == 1;
  r->startSeconds = r->hasStart ? myGetBE64(m + kRecordStartAt) : 0;
  r->startFraction = r->hasStart ? UInt16(m[kRecordStartAt + 8] << 8 | m[kRecordStartAt + 9]) : 0;
  r->showTimeCode = r->hasStart && m[kRecordStartAt + 10] == 1;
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
  // Who the movie file is, so that a recovery never writes into another
  // file put under its name.
  struct stat movie;
  const bool known = lstat(moviePath.c_str(), &movie) == 0 && S_ISREG(movie.st_mode);
  if (known) {
    myPutBE64(m + kRecordFileAt, UInt64(movie.st_dev));
    myPutBE64(m + kRecordFileAt + 8, UInt64(movie.st_ino));
    myPutBE32(m + kRecordFileAt + 16, kMovieFirstFrameOffset);
  }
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
  if (known) {
    note.device = UInt64(movie.st_dev);
    note.inode = UInt64(movie.st_ino);
    note.framesAt = kMovieFirstFrameOffset;
  }
  note.frameBytes = UInt32(r->mFrameBytes);
  r->mNoteFd = writeNote(note, &r->mNotePath);
  if (r->mNoteFd < 0) {
    const OSErr err = SkyloomOSErrFromErrno(errno);
    r->mNotePath.clear();
    // Without its note only a start that looks in its folder can finish it.
    std::fprintf(stderr, "ORXDCAMCreateMovie could not note the recording in %s%s, Err = %d%s; it records all the same\n",
                 SkyloomConfigurationDirectory().c_str(), kNotesFolder, int(err), myErrorReasonSuffix(err).c_str());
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

void myNoteRecordingStartOnDisk(MyMovieRecorderStruct* r) {
  const UTCDateTime& start = r->mStartUTC;
  const UInt64 seconds = (UInt64(start.highSeconds) << 32) | start.lowSeconds;
  // In the record too: a recording whose note could not be written is
  // found by its record alone.
  if (r->mMarkerFd >= 0) {
    UInt8 b[12];
    myPutBE64(b, seconds);
    b[8] = UInt8(start.fraction >> 8);
    b[9] = UInt8(start.fraction);
    b[10] = r->mShowTimeCode != 0 ? 1 : 0;
    b[11] = 1;
    if (pwrite(r->mMarkerFd, b, sizeof b, off_t(kRecordStartAt)) == ssize_t(sizeof b)) fdatasync(r->mMarkerFd);
  }
  if (r->mNoteFd >= 0 && !appendToNote(r->mNoteFd, startLine(seconds, start.fraction, r->mShowTimeCode != 0)))
    std::fprintf(stderr, "ORXDCAMAddMovieFrame could not note the recording's start in %s: %s\n",
                 r->mNotePath.c_str(), std::strerror(errno));
}

void myHandOverRecordingNote(MyMovieRecorderStruct* r, MyFinishingRecording* finishing) {
  // The header is on the disk: the frames need their record no more.
  if (!r->mRecordPath.empty()) unlink(r->mRecordPath.c_str());
  r->mRecordPath.clear();
  if (r->mMarkerFd >= 0) close(r->mMarkerFd);
  r->mMarkerFd = -1;
  finishing->noteFd = r->mNoteFd;
  finishing->notePath = r->mNotePath;
  r->mNoteFd = -1;
  r->mNotePath.clear();
}

namespace {
void noteStep(MyFinishingRecording* f, const std::string& lines) {
  if (f == nullptr || f->noteFd < 0) return;
  if (!appendToNote(f->noteFd, lines))
    std::fprintf(stderr, "Skyloom: the note %s of the recording being finished could not be written: %s\n",
                 f->notePath.c_str(), std::strerror(errno));
}
}  // namespace

void myNoteTimeCodeAdded(MyFinishingRecording* f) { noteStep(f, "timeCodeAdded\n"); }

void myNoteMovieRenamed(MyFinishingRecording* f, const char* moviePath) {
  if (moviePath == nullptr || moviePath[0] != '/' || std::strchr(moviePath, '\n') != nullptr) return;
  noteStep(f, std::string("movie=") + moviePath + "\n");
}

void myNoteCaptureLogEntryAt(MyFinishingRecording* f, int logFd) {
  if (f == nullptr || f->noteFd < 0 || logFd < 0) return;
  struct stat st;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", logFd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (fstat(logFd, &st) != 0 || n <= 0 || path[0] != '/') return;
  path[n] = 0;
  // A log whose path a line cannot hold is not named: a start then writes
  // the entry again into its own log, rather than lose it.
  if (std::strchr(path, '\n') != nullptr) return;
  noteStep(f, logEntryLine(UInt64(st.st_dev), UInt64(st.st_ino), UInt64(st.st_size), path));
}

void myNoteCaptureLogged(MyFinishingRecording* f) { noteStep(f, "logged\n"); }

void myForgetFinishedRecording(MyFinishingRecording* f) {
  if (f == nullptr) return;
  // Unlocked only once it is gone: a recovery never takes a movie being finished.
  if (!f->notePath.empty()) unlink(f->notePath.c_str());
  f->notePath.clear();
  if (f->noteFd >= 0) close(f->noteFd);
  f->noteFd = -1;
}

// ---------------------------------------------------------------- recovery

OSErr ORXDCAMRecoverMovies(const char* folderPath, std::vector<MyRecoveredMovie>* found) {
  if (!folderPath || !found) return paramErr;
  return recoverFolder(folderPath, {}, found);
}

OSErr ORXDCAMRecoverNotedMovies(std::vector<MyRecoveredMovie>* found) {
  if (!found) return paramErr;
  const std::string folder = SkyloomConfigurationDirectory() + kNotesFolder;
  std::vector<OpenNote> notes = takeNotes(folder);
  // The notes of each folder's movies, by file name.
  std::map<std::string, std::map<std::string, const MyRecordingNote*>> notesIn;
  for (const OpenNote& n : notes) notesIn[folderOf(n.note.movie)].emplace(leafOf(n.note.movie), &n.note);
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
    s.err = recoverFolder(movieFolder.c_str(), notesIn[movieFolder], &s.results);
    return s;
  };
  for (OpenNote& n : notes) {
    const std::string& moviePath = n.note.movie;
    MyRecoveredMovie out;
    out.name = leafOf(moviePath);
    out.path = moviePath;
    struct stat st;
    const bool present = lstat(moviePath.c_str(), &st) == 0;
    const int why = present ? 0 : errno;
    // Said once, the note kept: a later start finishes the movie.
    auto waits = [&] {
      out.toldBefore = n.note.told;
      if (!n.note.told) markTold(n);
      found->push_back(out);
    };
    if (!present && !volumeMounted(n.note.volume)) {
      // A disk not plugged in: the note waits for a later start.
      out.err = nsvErr;
      waits();
      continue;
    }
    if (!present && why != ENOENT && why != ENOTDIR) {
      out.err = SkyloomOSErrFromErrno(why);  // a folder that cannot be reached now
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
    if (folderScan && folderScan->err != noErr) {
      out.err = folderScan->err;  // the folder cannot be looked through now
      found->push_back(out);
    } else if (results && mine() != results->end()) {
      out = *mine();
      results->erase(mine());
      if (out.err == kMovieNotTheRecordingErr && out.standing == kMovieStandsLink) {
        waits();  // its record stays, and so does the note
      } else if (out.err == noErr || out.err == kMovieNoFramesErr || out.err == fnfErr ||
                 out.err == kMovieNotTheRecordingErr) {
        dropNote(n, &out);
        found->push_back(out);
      } else {
        found->push_back(out);  // tried again at the next start
      }
    } else if (!present) {
      out.err = fnfErr;  // deleted, with what was left of its recording
      dropNote(n, &out);
      found->push_back(out);
    } else {
      // No record of its frames is left: only looked at.
      MyMovieStanding standing = kMovieStandsAsRecorded;
      Fd movie(openPlainFile(moviePath, O_RDONLY, &st, &standing));
      if (movie.fd < 0 && standing == kMovieStandsAsRecorded) {
        out.err = SkyloomOSErrFromErrno(errno);
        found->push_back(out);
        continue;
      }
      UInt64 framesEnd = 0;
      const Holds holds = movie.fd < 0 ? Holds::NotTheRecording
                                       : examineMovie(movie.fd, st, nullptr, &n.note, &standing, &framesEnd);
      if (holds == Holds::Finished) {
        // Finished, but its note is still here: whatever finished it (its
        // close, or a start's recovery) was cut off before it was done. What
        // it left is done and told now, and then the note goes; a note that
        // outlived only its own removal goes without a word.
        out.frames = framesOfFinishedMovie(movie.fd, framesEnd, UInt64(st.st_size), n.note.frameBytes);
        const bool left = finishWhatIsLeft(moviePath, st, framesEnd, &n.note, nullptr, &out);
        dropNote(n, &out);
        if (left || out.noteErr != noErr) found->push_back(out);
        continue;
      }
      out.err = holds == Holds::NotTheRecording ? kMovieNotTheRecordingErr : kMovieRecordLostErr;
      out.standing = holds == Holds::NotTheRecording ? standing : kMovieStandsAsRecorded;
      dropNote(n, &out);  // said once: nothing more can be done
      found->push_back(out);
    }
  }
  // Other interrupted recordings of those folders.
  for (auto& [movieFolder, s] : scanned) found->insert(found->end(), s.results.begin(), s.results.end());
  return noErr;
}
