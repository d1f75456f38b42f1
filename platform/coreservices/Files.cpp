// File Manager over POSIX. See Files.h for the model.
//
// Locks: Tables::mutex guards the path table, the directory and volume tables, the
// configuration directory and the fault injector. ForkTable::mutex guards the fork
// table only. A fork's own mutex is held for the whole of an operation on it
// and may be held while gTables is taken (never the other way round).
#include "platform/coreservices/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/coreservices/ErrnoReasons.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/coreservices/UnicodeText.h"

namespace {

// Written into the first four hidden bytes of each FSRef by MakeRef. PathOfRef refuses any
// reference without it, so a zeroed or foreign FSRef yields errFSBadFSRef.
constexpr UInt32 kRefMagic = FOUR_CHAR_CODE("SkFR");
// Directory ids handed out begin here, and ParseTableLocked ignores table lines below it. Because
// of this, 0 can stand for "no id" in AssignLocked.
constexpr SInt32 kFirstUserDirID = 16;
// Ids at or above 2^24 are neither read from the table nor assigned; AssignLocked returns 0
// instead.
constexpr SInt32 kDirIDLimit = 1 << 24;
// Volume reference numbers are negative and count down from here to -32768.
constexpr FSVolumeRefNum kFirstVolumeRefNum = -100;
constexpr const char* kDirectoryTableName = "directory-ids";

// Any errno not listed becomes ioErr. For example, EROFS becomes vLckdErr and EDQUOT becomes
// dskFulErr.
OSErr MapErrno(int e) {
  switch (e) {
    case EEXIST: return dupFNErr;
    case ENOENT: return fnfErr;
    case ENOSPC:
    case EDQUOT: return dskFulErr;
    case EACCES:
    case EPERM: return permErr;
    case EROFS: return vLckdErr;
    case ENAMETOOLONG: return pathTooLongErr;
    default: return ioErr;
  }
}

// ---- Text ----

bool Utf16ToUtf8(const UniChar* s, size_t n, std::string* out) {
  out->clear();
  for (size_t i = 0; i < n;) {
    char32_t c;
    // Passes the following unit, or 0 at the end, so a surrogate pair decodes in one step. A
    // result of 0 means invalid UTF-16, and the whole conversion then fails.
    const size_t used = SkyloomDecodeUTF16(s[i], i + 1 < n ? s[i + 1] : 0, &c);
    if (used == 0) return false;
    SkyloomAppendUTF8(*out, c);
    i += used;
  }
  return true;
}

// Bytes that are not UTF-8 become U+FFFD; at most 255 code units.
void Utf8ToHFSUniStr(const std::string& s, HFSUniStr255* out) {
  UInt16 n = 0;
  const auto* p = reinterpret_cast<const UInt8*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t u;
    size_t used = SkyloomDecodeUTF8(p + i, s.size() - i, &u);
    if (used == 0) {
      u = 0xFFFD;
      used = 1;
    }
    char16_t units[2];
    const int k = SkyloomEncodeUTF16(u, units);
    // A character whose units would pass 255 is dropped, but later characters may still fit. With
    // 254 units filled, a surrogate pair is skipped, while a following one-unit character takes
    // the last slot.
    if (n + k <= 255)
      for (int j = 0; j < k; ++j) out->unicode[n++] = UniChar(units[j]);
    i += used;
  }
  out->length = n;
}

// Checks run in this order: empty gives errFSMissingName; more than NAME_MAX UTF-8 bytes gives
// errFSNameTooLong; ".", "..", a slash or a NUL gives bdNamErr.
OSErr CheckName(const std::string& name) {
  if (name.empty()) return errFSMissingName;
  if (name.size() > NAME_MAX) return errFSNameTooLong;
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return bdNamErr;
  return noErr;
}

OSErr NameFromUnicode(UniCharCount n, const UniChar* s, std::string* out) {
  if (n == 0) return errFSMissingName;
  if (s == nullptr) return paramErr;
  // The 255 limit counts UTF-16 units. After conversion, CheckName's byte limit still applies, so
  // 255 units of non-ASCII text can still be refused as too long.
  if (n > 255) return errFSNameTooLong;
  if (!Utf16ToUtf8(s, n, out)) return bdNamErr;
  return CheckName(*out);
}

// Expects an absolute path without a trailing slash: "/a/b" gives "/a", while "/a" and a path with
// no slash both give "/".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  if (path == "/") return "/";
  // "/a/b" gives "b"; the root keeps "/" as its own leaf.
  return path.substr(path.rfind('/') + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  // Avoids "//name" when the folder is the root.
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// realpath resolves symbolic links, "." and "..", and the object must exist. errno is kept in *err
// so the caller can map it after other calls.
bool Canonical(const std::string& path, std::string* out, int* err) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    *err = errno;
    return false;
  }
  *out = buf;
  return true;
}

// ---- Tables ----

struct Faults {
  // installed separates "no faults" from an all-default SkyloomFileFaults. writes and creates
  // count the calls to FSWriteFork and FSCreateFileUnicode since installation, and are compared
  // with failWriteNumber and refuseCreateNumber.
  bool installed = false;
  SkyloomFileFaults f;
  UInt32 writes = 0;
  UInt32 creates = 0;
};

// Paths are never removed from the deque, so a path id stays valid for the life of the process,
// and interning the same path again returns its old id.
struct Tables {
  std::mutex mutex;
  // Interned absolute paths; id = index + 1.
  std::deque<std::string> paths;
  std::unordered_map<std::string, UInt32> pathIds;
  // Directory and volume tables as read from the configuration directory.
  bool loaded = false;
  std::string loadedFrom;
  // Ordered maps let AssignLocked take the highest directory id from rbegin and the lowest volume
  // number from begin when it picks the next one.
  std::map<SInt32, std::string> dirPaths;
  std::unordered_map<std::string, SInt32> dirIds;
  std::map<FSVolumeRefNum, std::string> volumePaths;
  std::unordered_map<std::string, FSVolumeRefNum> volumeIds;
  // Set by SkyloomSetConfigurationDirectory. warnedTable makes only the first failure to open or
  // write the table print a line.
  bool overrideSet = false;
  std::string overrideDir;
  bool warnedTable = false;
  Faults faults;
};

Tables& T() {
  static Tables* t = new Tables;  // never destroyed: forks may outlive statics
  return *t;
}

// The caller holds T().mutex. The id is the size after push_back, so the first path gets 1 and 0
// never names a path.
UInt32 InternLocked(const std::string& path) {
  Tables& t = T();
  auto it = t.pathIds.find(path);
  if (it != t.pathIds.end()) return it->second;
  t.paths.push_back(path);
  UInt32 id = UInt32(t.paths.size());
  t.pathIds.emplace(path, id);
  return id;
}

// Layout: bytes 0-3 hold the magic, bytes 4-7 hold the path id in host byte order, and the rest is
// zero. The lock is held only for interning.
void MakeRef(const std::string& path, FSRef* ref) {
  UInt32 id;
  {
    std::lock_guard<std::mutex> lock(T().mutex);
    id = InternLocked(path);
  }
  std::memset(ref, 0, sizeof *ref);
  std::memcpy(ref->hidden, &kRefMagic, 4);
  std::memcpy(ref->hidden + 4, &id, 4);
}

OSErr PathOfRef(const FSRef* ref, std::string* path) {
  if (ref == nullptr) return paramErr;
  UInt32 magic, id;
  std::memcpy(&magic, ref->hidden, 4);
  std::memcpy(&id, ref->hidden + 4, 4);
  if (magic != kRefMagic) return errFSBadFSRef;
  std::lock_guard<std::mutex> lock(T().mutex);
  // Id 0, or an id beyond the table, is a reference this process never made.
  if (id == 0 || id > T().paths.size()) return errFSBadFSRef;
  *path = T().paths[id - 1];
  return noErr;
}

// Uses XDG_CONFIG_HOME only when it is absolute; otherwise HOME, then the password entry.
// HOME=/home/u gives /home/u/.config/skyloom. If no home is found, "/.config/skyloom" results.
std::string ConfigDirLocked() {
  Tables& t = T();
  if (t.overrideSet) return t.overrideDir;
  std::string base;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    std::string h;
    if (home != nullptr && home[0] != '\0') {
      h = home;
    } else {
      struct passwd pw, *res = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) h = pw.pw_dir;
    }
    base = h + "/.config";
  }
  return base + "/skyloom";
}

// The table file: lines "d <id> <path>" and "v <refnum> <path>", with '%',
// CR and LF in paths written as %25, %0D, %0A. Appended under an exclusive
// lock, so processes that run at once agree on every id.
std::string Escape(const std::string& s) {
  // Other bytes, spaces included, are copied as they are: the parser takes the path as the rest of
  // the line after the second space.
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two characters after it to be decoded; a '%' that sscanf cannot read as hex is
    // kept literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      if (sscanf(s.c_str() + i + 1, "%2x", &v) == 1) {
        out += char(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Entries are merged into the maps already held, and a later line for the same id or path replaces
// the earlier mapping. Malformed lines are skipped silently.
void ParseTableLocked(const std::string& text) {
  Tables& t = T();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line is still being written
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // The shortest usable line is like "d 1 /", five characters: a kind letter, a space, a number,
    // a space and a path.
    if (line.size() < 5 || (line[0] != 'd' && line[0] != 'v') || line[1] != ' ') continue;
    char* after = nullptr;
    long id = strtol(line.c_str() + 2, &after, 10);
    if (after == line.c_str() + 2 || *after != ' ') continue;
    std::string path = Unescape(std::string(after + 1));
    if (path.empty() || path[0] != '/') continue;
    if (line[0] == 'd') {
      if (id < kFirstUserDirID || id >= kDirIDLimit) continue;
      t.dirPaths[SInt32(id)] = path;
      t.dirIds[path] = SInt32(id);
    } else {
      // Volume numbers must lie between -32768 and -100 inclusive.
      if (id > kFirstVolumeRefNum || id < -32768) continue;
      t.volumePaths[FSVolumeRefNum(id)] = path;
      t.volumeIds[path] = FSVolumeRefNum(id);
    }
  }
}

// pread from an explicit offset leaves the descriptor's own offset alone. An error ends the read
// quietly with what was read so far.
std::string ReadAll(int fd) {
  std::string text;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    at += n;
  }
  return text;
}

// Reads the table file again (another process may have added to it).
void ReloadLocked() {
  Tables& t = T();
  std::string dir = ConfigDirLocked();
  if (t.loaded && t.loadedFrom != dir) {
    t.dirPaths.clear();
    t.dirIds.clear();
    t.volumePaths.clear();
    t.volumeIds.clear();
  }
  t.loaded = true;
  t.loadedFrom = dir;
  int fd = open((dir + "/" + kDirectoryTableName).c_str(), O_RDONLY | O_CLOEXEC);
  // With no table file, the tables stay as they are. loaded is already true, so EnsureLoadedLocked
  // does not retry on every call.
  if (fd < 0) return;
  // The shared lock waits out a process appending under LOCK_EX, so a half-written line is not
  // read. close releases it.
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  ParseTableLocked(ReadAll(fd));
  close(fd);
}

void EnsureLoadedLocked() {
  Tables& t = T();
  // Reloads only on first use or after the directory changes. Lookups that miss call ReloadLocked
  // themselves to see ids that other processes added.
  if (!t.loaded || t.loadedFrom != ConfigDirLocked()) ReloadLocked();
}

// Gives the path a number of the given kind ('d' or 'v'), persisted when the
// configuration directory can be written, else for this run only.
SInt32 AssignLocked(char kind, const std::string& path) {
  Tables& t = T();
  EnsureLoadedLocked();
  auto known = [&]() -> SInt32 {
    if (kind == 'd') {
      auto it = t.dirIds.find(path);
      return it == t.dirIds.end() ? 0 : it->second;
    }
    auto it = t.volumeIds.find(path);
    return it == t.volumeIds.end() ? 0 : it->second;
  };
  if (SInt32 id = known()) return id;
  auto next = [&]() -> SInt32 {
    if (kind == 'd') return t.dirPaths.empty() ? kFirstUserDirID : t.dirPaths.rbegin()->first + 1;
    return t.volumePaths.empty() ? kFirstVolumeRefNum : t.volumePaths.begin()->first - 1;
  };
  std::string dir = t.loadedFrom;
  int fd = -1;
  if (SkyloomMakeDirectories(dir))
    fd = open((dir + "/" + kDirectoryTableName).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
              0600);
  SInt32 id = 0;
  if (fd >= 0) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Rereading under the exclusive lock picks up lines that another process appended since the
    // last load, so two processes never hand out the same id for different paths.
    ParseTableLocked(ReadAll(fd));
    id = known();
    if (id == 0) {
      id = next();
      if ((kind == 'd' && id >= kDirIDLimit) || (kind == 'v' && id < -32768)) {
        close(fd);
        return 0;
      }
      std::string line = std::string(1, kind) + " " + std::to_string(id) + " " + Escape(path) + "\n";
      // A failed or short write warns once. The id is still recorded in memory below and used for
      // this run.
      if (write(fd, line.data(), line.size()) != ssize_t(line.size()) && !t.warnedTable) {
        t.warnedTable = true;
        const int e = errno;
        fprintf(stderr, "Files directory-id table write failed Err = 0x%x %d%s\n", e, e,
                SkyloomErrnoReasonSuffix(e).c_str());
      }
    }
    close(fd);
  } else {
    if (!t.warnedTable) {
      t.warnedTable = true;
      const int e = errno;
      fprintf(stderr, "Files directory-id table open failed Err = 0x%x %d%s\n", e, e,
              SkyloomErrnoReasonSuffix(e).c_str());
    }
    // Without a writable table, ids are numbered from this process's own maps and last only for
    // this run.
    id = next();
    if ((kind == 'd' && id >= kDirIDLimit) || (kind == 'v' && id < -32768)) return 0;
  }
  if (kind == 'd') {
    t.dirPaths[id] = path;
    t.dirIds[path] = id;
  } else {
    t.volumePaths[FSVolumeRefNum(id)] = path;
    t.volumeIds[path] = FSVolumeRefNum(id);
  }
  return id;
}

// Directory id of an existing folder's canonical path; 0 when none can be had.
SInt32 DirIDOf(const std::string& path) {
  // The root answers with fsRtDirID and never enters the table.
  if (path == "/") return fsRtDirID;
  std::lock_guard<std::mutex> lock(T().mutex);
  return AssignLocked('d', path);
}

// The folder a directory id stands for; false when the id is unknown.
bool PathOfDirID(SInt32 dirID, std::string* path) {
  if (dirID == fsRtDirID) {
    *path = "/";
    return true;
  }
  // Directory id 0 stands for the current working directory, read afresh each time.
  if (dirID == 0) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return false;
    *path = buf;
    return true;
  }
  std::lock_guard<std::mutex> lock(T().mutex);
  Tables& t = T();
  EnsureLoadedLocked();
  auto it = t.dirPaths.find(dirID);
  if (it == t.dirPaths.end()) {
    // A miss rereads the file once, in case another process assigned the id.
    ReloadLocked();
    it = t.dirPaths.find(dirID);
    if (it == t.dirPaths.end()) return false;
  }
  *path = it->second;
  return true;
}

// The mount point holding an existing path.
std::string MountPointOf(const std::string& path) {
  // Walks up while the parent is on the same device. Example: /mnt/disk/a/b, with /mnt/disk on its
  // own device, gives /mnt/disk. A path that cannot be stat'ed gives "/".
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "/";
  std::string at = path;
  while (at != "/") {
    std::string up = ParentOf(at);
    struct stat su;
    if (stat(up.c_str(), &su) != 0 || su.st_dev != st.st_dev) break;
    at = up;
  }
  return at;
}

FSVolumeRefNum VolumeOf(const std::string& path) {
  std::string mount = MountPointOf(path);
  std::lock_guard<std::mutex> lock(T().mutex);
  // A number is given to the mount point, so every path on one file system shares one volume
  // number.
  return FSVolumeRefNum(AssignLocked('v', mount));
}

// Whether a volume reference was ever given to a mounted volume's top.
bool VolumeKnown(FSVolumeRefNum volume) {
  std::lock_guard<std::mutex> lock(T().mutex);
  Tables& t = T();
  EnsureLoadedLocked();
  // A miss rereads the table once, as PathOfDirID does.
  if (t.volumePaths.count(volume)) return true;
  ReloadLocked();
  return t.volumePaths.count(volume) != 0;
}

// The name an FSSpec holds: the leaf itself when it fits in 63 bytes, else its
// start cut at a character boundary and "#<path id>".
void LocationName(const std::string& path, Str63 out) {
  std::string leaf = LeafOf(path);
  if (leaf.size() > 63) {
    UInt32 id;
    {
      std::lock_guard<std::mutex> lock(T().mutex);
      id = InternLocked(path);
    }
    char tag[16];
    snprintf(tag, sizeof tag, "#%X", id);
    // Example: an 80-byte leaf with path id 0x1A gets tag "#1A" and keeps 60 bytes. The loop then
    // steps back over UTF-8 continuation bytes (10xxxxxx) so no character is split.
    size_t keep = 63 - strlen(tag);
    while (keep > 0 && (UInt8(leaf[keep]) & 0xC0) == 0x80) --keep;
    leaf = leaf.substr(0, keep) + tag;
  }
  // Str63 is a length-prefixed string; the length byte is at most 63 here.
  out[0] = UInt8(leaf.size());
  std::memcpy(out + 1, leaf.data(), leaf.size());
}

// Finds the object an FSSpec name stands for in dir: the name itself, or a
// shortened "<start>#<path id>" name. False when neither exists.
bool ResolveLocationName(const std::string& dir, const std::string& name, std::string* path,
                     int* err) {
  *path = Join(dir, name);
  struct stat st;
  // lstat, so a symbolic link is found as itself, even when it is dangling.
  if (lstat(path->c_str(), &st) == 0) return true;
  *err = errno;
  size_t hash = name.rfind('#');
  // The shortened form is tried only when the plain name is missing and has a '#' with something
  // after it.
  if (*err != ENOENT || hash == std::string::npos || hash + 1 >= name.size()) return false;
  char* end = nullptr;
  unsigned long id = strtoul(name.c_str() + hash + 1, &end, 16);
  // The whole rest after '#' must be hex, and id 0 names no path.
  if (*end != '\0' || id == 0) return false;
  std::string full;
  {
    std::lock_guard<std::mutex> lock(T().mutex);
    if (id > T().paths.size()) return false;
    full = T().paths[id - 1];
  }
  std::string leaf = LeafOf(full);
  // The interned path must lie in the same folder, and its leaf must start with the bytes before
  // '#'. A name that merely contains '#' therefore cannot reach an unrelated path.
  if (ParentOf(full) != dir || leaf.compare(0, hash, name, 0, hash) != 0) return false;
  if (lstat(full.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  *path = full;
  return true;
}

// The folder of an FSSpec's parent id, checked to exist.
OSErr LocationFolder(SInt32 dirID, std::string* dir) {
  // fsRtParID is the parent of the root, so it names "/". Any other id must resolve to a folder
  // that exists now.
  if (dirID == fsRtParID) {
    *dir = "/";
    return noErr;
  }
  if (!PathOfDirID(dirID, dir)) return dirNFErr;
  struct stat st;
  if (stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dirNFErr;
  return noErr;
}

OSErr FillLocation(const std::string& path, FSSpec* location) {
  std::memset(location, 0, sizeof *location);
  location->vRefNum = VolumeOf(path);
  // The root is described as the name "/" inside fsRtParID.
  if (path == "/") {
    location->parID = fsRtParID;
    location->name[0] = 1;
    location->name[1] = '/';
    return noErr;
  }
  SInt32 parent = DirIDOf(ParentOf(path));
  // 0 means no directory id could be assigned for the parent.
  if (parent == 0) return ioErr;
  location->parID = parent;
  LocationName(path, location->name);
  return noErr;
}

// ---- Faults ----

// Bytes of growth a write may make now; reserves them from the injected limit.
SInt64 ReserveGrowth(SInt64 wanted) {
  std::lock_guard<std::mutex> lock(T().mutex);
  Faults& f = T().faults;
  if (!f.installed || f.f.volumeBytesLeft < 0) return wanted;
  SInt64 granted = wanted < f.f.volumeBytesLeft ? wanted : f.f.volumeBytesLeft;
  f.f.volumeBytesLeft -= granted;
  return granted;
}

void ReturnGrowth(SInt64 unused) {
  // Nothing is returned once the limit is gone, for example after SkyloomClearFileFaults.
  if (unused <= 0) return;
  std::lock_guard<std::mutex> lock(T().mutex);
  Faults& f = T().faults;
  if (f.installed && f.f.volumeBytesLeft >= 0) f.f.volumeBytesLeft += unused;
}

// ---- Forks ----

struct Fork {
  // The mutex is held for the whole of each fork operation. fd becomes -1 on close. mark is the
  // position after the last read or write, and the base for fsAtMark.
  std::mutex mutex;
  int fd = -1;
  SInt64 mark = 0;
  bool canRead = false;
  bool canWrite = false;
  // The last large write made with noCacheMask, whose writeback has started
  // and whose pages leave the cache once the next such write is made.
  SInt64 uncachedFrom = 0, uncachedTo = 0;
};

// Writes of at least this many bytes with noCacheMask stream to the disk.
constexpr SInt64 kUncachedStreamBytes = SInt64(1) << 20;

// A large write made with noCacheMask streams to the disk: its writeback
// starts at once, and the one before it, on the disk by then (or waited
// for), leaves the page cache. A long recording so cycles through a few
// megabytes of cache pages instead of filling memory with dirty pages that
// are all written at the end; the data is the same either way.
void StreamUncachedWrite(Fork& f, SInt64 pos, SInt64 bytes) {
  // Smaller writes leave the remembered range unchanged, so the range always describes the last
  // large write.
  if (bytes < kUncachedStreamBytes) return;
  sync_file_range(f.fd, off_t(pos), off_t(bytes), SYNC_FILE_RANGE_WRITE);
  if (f.uncachedTo > f.uncachedFrom) {
    const off_t from = off_t(f.uncachedFrom), length = off_t(f.uncachedTo - f.uncachedFrom);
    // Waiting for the earlier range means its pages are clean before the advice to drop them, so
    // the drop takes effect.
    sync_file_range(f.fd, from, length,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    posix_fadvise(f.fd, from, length, POSIX_FADV_DONTNEED);
  }
  f.uncachedFrom = pos;
  f.uncachedTo = pos + bytes;
}

// next is the next reference number to try; it cycles through 1 to 32767.
struct ForkTable {
  std::mutex mutex;
  std::map<FSIORefNum, std::shared_ptr<Fork>> forks;
  FSIORefNum next = 1;
};

ForkTable& Forks() {
  static ForkTable* t = new ForkTable;
  return *t;
}

std::shared_ptr<Fork> FindFork(FSIORefNum refNum) {
  ForkTable& t = Forks();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.forks.find(refNum);
  // A shared_ptr keeps the Fork alive while an operation uses it, even if FSCloseFork erases it
  // from the table meanwhile.
  return it == t.forks.end() ? nullptr : it->second;
}

// Looks up the fork and holds its lock for the life of the object.
struct LockedFork {
  std::shared_ptr<Fork> fork;
  std::unique_lock<std::mutex> lock;
  explicit LockedFork(FSIORefNum refNum) : fork(FindFork(refNum)) {
    if (fork) {
      lock = std::unique_lock<std::mutex>(fork->mutex);
      // A fork closed between the lookup and the lock has fd -1. It is treated as not found, so
      // callers return rfNumErr.
      if (fork->fd < 0) {
        lock.unlock();
        fork.reset();
      }
    }
  }
  Fork* operator->() const { return fork.get(); }
  explicit operator bool() const { return fork != nullptr; }
};

OSErr ForkEOF(const Fork& f, SInt64* size) {
  struct stat st;
  // The size comes from fstat, so it includes growth by other descriptors on the same file.
  if (fstat(f.fd, &st) != 0) return MapErrno(errno);
  *size = st.st_size;
  return noErr;
}

// The absolute position a mode and offset name, or posErr.
OSErr ResolvePosition(const Fork& f, UInt16 positionMode, SInt64 offset, SInt64* pos) {
  SInt64 base;
  // Only the low two bits choose the mode, so flags such as noCacheMask are ignored here. fsAtMark
  // ignores the offset; the remaining mode adds it to the mark. Example: mark 100 with offset -150
  // gives -50, which is posErr.
  switch (positionMode & 3) {
    case fsAtMark:
      base = f.mark;
      offset = 0;
      break;
    case fsFromStart:
      base = 0;
      break;
    case fsFromLEOF: {
      OSErr err = ForkEOF(f, &base);
      if (err != noErr) return err;
      break;
    }
    default:
      base = f.mark;
      break;
  }
  // Far beyond any real file, and leaves room to add a byte count safely.
  constexpr SInt64 kMaxPosition = SInt64(1) << 62;
  // The sum must not overflow and must lie in 0..2^62, which leaves room for adding a ByteCount
  // later.
  if (__builtin_add_overflow(base, offset, pos) || *pos < 0 || *pos > kMaxPosition) return posErr;
  return noErr;
}

}  // namespace

// ---- References ----

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  // Checked before realpath, which would refuse an empty string with its own error.
  if (path[0] == '\0') return fnfErr;
  std::string canonical;
  int err = 0;
  // References hold canonical paths, so two spellings of one file get the same path id.
  if (!Canonical(reinterpret_cast<const char*>(path), &canonical, &err)) return MapErrno(err);
  if (isDirectory != nullptr) {
    struct stat st;
    if (stat(canonical.c_str(), &st) != 0) return MapErrno(errno);
    *isDirectory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
  }
  MakeRef(canonical, ref);
  return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (path == nullptr || maxPathSize == 0) return paramErr;
  std::string p;
  OSErr err = PathOfRef(ref, &p);
  if (err != noErr) return err;
  // Needs room for the terminating NUL: "/a" needs a buffer of at least 3 bytes.
  if (p.size() + 1 > maxPathSize) return pathTooLongErr;
  std::memcpy(path, p.c_str(), p.size() + 1);
  return noErr;
}

OSStatus SkyloomFSRefPath(const FSRef* ref, std::string* path) {
  if (path == nullptr) return paramErr;
  std::string p;
  const OSErr err = PathOfRef(ref, &p);
  // On an error *path is left untouched.
  if (err == noErr) *path = std::move(p);
  return err;
}

OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                         TextEncoding, FSRef* newRef) {
  // The text encoding is ignored: names are always taken as UTF-16.
  if (newRef == nullptr) return paramErr;
  std::string dir, leaf;
  OSErr err = PathOfRef(parentRef, &dir);
  if (err == noErr) err = NameFromUnicode(nameLength, name, &leaf);
  if (err != noErr) return err;
  // The leaf is not followed when it is a symbolic link: the reference is to
  // the link, so deleting through it never deletes what the link points to.
  std::string path = Join(dir, leaf);
  struct stat st;
  // The object must exist, so a missing name gives fnfErr.
  if (lstat(path.c_str(), &st) != 0) return MapErrno(errno);
  MakeRef(path, newRef);
  return noErr;
}

OSErr FSCreateFileUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                          FSCatalogInfoBitmap, const FSCatalogInfo*, FSRef* newRef,
                          FSSpec* newLocation) {
  std::string dir, leaf;
  OSErr err = PathOfRef(parentRef, &dir);
  if (err == noErr) err = NameFromUnicode(nameLength, name, &leaf);
  if (err != noErr) return err;
  // Catalog info is ignored. Creates are counted only while a refuse status is set.
  // refuseCreateNumber 0 refuses every create; otherwise only that one create fails.
  OSErr refused = noErr;
  UInt32 delay = 0;
  {
    std::lock_guard<std::mutex> lock(T().mutex);
    Faults& f = T().faults;
    if (f.installed) delay = f.f.createDelayMicroseconds;
    if (f.installed && f.f.refuseCreateStatus != noErr) {
      ++f.creates;
      if (f.f.refuseCreateNumber == 0 || f.creates == f.f.refuseCreateNumber) refused = OSErr(f.f.refuseCreateStatus);
    }
  }
  // The delay is slept outside the lock, and also before a refused create.
  if (delay != 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  if (refused != noErr) return refused;
  std::string path = Join(dir, leaf);
  // O_EXCL makes an existing name fail with EEXIST, which is dupFNErr. Mode 0666 is reduced by the
  // umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return MapErrno(errno);
  close(fd);
  if (newRef != nullptr) MakeRef(path, newRef);
  // The file already exists when this runs, so an ioErr here still leaves it created.
  if (newLocation != nullptr) return FillLocation(path, newLocation);
  return noErr;
}

OSErr FSDeleteObject(const FSRef* ref) {
  std::string path;
  OSErr err = PathOfRef(ref, &path);
  if (err != noErr) return err;
  struct stat st;
  // lstat, so a symbolic link is itself removed, never its target.
  if (lstat(path.c_str(), &st) != 0) return MapErrno(errno);
  bool isDir = S_ISDIR(st.st_mode);
  int rc = isDir ? rmdir(path.c_str()) : unlink(path.c_str());
  if (rc != 0) return MapErrno(errno);
  // Room goes back to an injected limit only when the last name of a non-folder goes, since only
  // then does the data leave the disk.
  if (!isDir && st.st_nlink <= 1) ReturnGrowth(st.st_size);
  return noErr;
}

OSErr FSRenameUnicode(const FSRef* ref, UniCharCount nameLength, const UniChar* name, TextEncoding,
                      FSRef* newRef) {
  std::string path, leaf;
  OSErr err = PathOfRef(ref, &path);
  if (err == noErr) err = NameFromUnicode(nameLength, name, &leaf);
  if (err != noErr) return err;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return MapErrno(errno);
  // The object is renamed within its own folder only.
  const std::string target = Join(ParentOf(path), leaf);
  if (target == path) {
    if (newRef != nullptr) MakeRef(target, newRef);
    return noErr;
  }
  // No replacing: the new name must be free, checked and taken in one step
  // where the file system can; a link then unlink does the same elsewhere.
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL and ENOSYS mean that the file system or kernel lacks RENAME_NOREPLACE, so the
    // fallbacks below are used.
    if (errno != EINVAL && errno != ENOSYS) return MapErrno(errno);
    if (S_ISDIR(st.st_mode)) {
      // Folders cannot be hard-linked, so here the free name is checked and the rename done in two
      // steps.
      if (lstat(target.c_str(), &st) == 0) return dupFNErr;
      if (rename(path.c_str(), target.c_str()) != 0) return MapErrno(errno);
    } else {
      // link refuses an existing target with EEXIST, which is dupFNErr. Only then is the old name
      // removed.
      if (link(path.c_str(), target.c_str()) != 0) return MapErrno(errno);
      unlink(path.c_str());
    }
  }
  if (newRef != nullptr) MakeRef(target, newRef);
  return noErr;
}

OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fileLocation, FSRef* parentRef) {
  std::string path;
  OSErr err = PathOfRef(ref, &path);
  if (err != noErr) return err;
  struct stat st;
  // stat follows links. If that fails, lstat lets a dangling link still be described.
  if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) return MapErrno(errno);
  bool isDir = S_ISDIR(st.st_mode);
  if (catalogInfo != nullptr && whichInfo != kFSCatInfoNone) {
    if (whichInfo & kFSCatInfoNodeFlags) catalogInfo->nodeFlags = isDir ? kFSNodeIsDirectoryMask : 0;
    if (whichInfo & kFSCatInfoVolume) catalogInfo->volume = VolumeOf(path);
    if (whichInfo & kFSCatInfoParentDirID) {
      SInt32 id = path == "/" ? fsRtParID : DirIDOf(ParentOf(path));
      if (id == 0) return ioErr;
      catalogInfo->parentDirID = UInt32(id);
    }
    if (whichInfo & kFSCatInfoNodeID) {
      // Only folders get a node id, from the directory table; files report 0.
      SInt32 id = isDir ? DirIDOf(path) : 0;
      if (isDir && id == 0) return ioErr;
      catalogInfo->nodeID = UInt32(id);
    }
    if (whichInfo & kFSCatInfoDataSizes) {
      catalogInfo->dataLogicalSize = isDir ? 0 : UInt64(st.st_size);
      // st_blocks counts 512-byte units whatever the file system's block size.
      catalogInfo->dataPhysicalSize = isDir ? 0 : UInt64(st.st_blocks) * 512;
    }
    if (whichInfo & kFSCatInfoRsrcSizes) {
      // There are no resource forks, so their sizes are always zero.
      catalogInfo->rsrcLogicalSize = 0;
      catalogInfo->rsrcPhysicalSize = 0;
    }
  }
  if (outName != nullptr) Utf8ToHFSUniStr(LeafOf(path), outName);
  if (fileLocation != nullptr) {
    err = FillLocation(path, fileLocation);
    if (err != noErr) return err;
  }
  if (parentRef != nullptr) {
    // The root has no parent. A zeroed reference lacks the magic, so PathOfRef refuses it later.
    if (path == "/") std::memset(parentRef, 0, sizeof *parentRef);
    else MakeRef(ParentOf(path), parentRef);
  }
  return noErr;
}

// ---- FSSpec ----

OSErr FSMakeFSSpec(SInt16 vRefNum, SInt32 dirID, ConstStr255Param fileName, FSSpec* location) {
  if (location == nullptr) return paramErr;
  std::string dir;
  OSErr err = LocationFolder(dirID, &dir);
  if (err != noErr) return err;
  // A folder that was the top of a disk stays behind as an empty mount point
  // while the disk is away: the volume it was found on names the folder too.
  if (vRefNum != 0 && VolumeKnown(vRefNum) && VolumeOf(dir) != vRefNum) return nsvErr;
  // No name means a spec for the folder itself, described by its canonical path.
  if (fileName == nullptr || fileName[0] == 0) {
    std::string canonical;
    int e = 0;
    if (!Canonical(dir, &canonical, &e)) return dirNFErr;
    return FillLocation(canonical, location);
  }
  std::string name(reinterpret_cast<const char*>(fileName + 1), fileName[0]);
  if (name.size() > 63) return bdNamErr;
  err = CheckName(name);
  // errFSNameTooLong becomes bdNamErr, as a name over 63 bytes does.
  if (err != noErr) return err == errFSNameTooLong ? OSErr(bdNamErr) : err;
  std::memset(location, 0, sizeof *location);
  location->vRefNum = VolumeOf(dir);
  // parID 0, the working directory, is replaced by that folder's own directory id.
  location->parID = dirID == 0 ? DirIDOf(dir) : dirID;
  if (location->parID == 0) return ioErr;
  std::memcpy(location->name, fileName, size_t(fileName[0]) + 1);
  std::string path;
  int e = 0;
  // The spec is filled before the lookup, so on fnfErr the caller still holds a spec it can pass
  // to FSpCreate.
  if (ResolveLocationName(dir, name, &path, &e)) return noErr;
  return MapErrno(e);
}

OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef) {
  if (source == nullptr || newRef == nullptr) return paramErr;
  std::string dir;
  OSErr err = LocationFolder(source->parID, &dir);
  if (err != noErr) return err;
  std::string path;
  if (source->parID == fsRtParID || source->name[0] == 0) {
    int e = 0;
    if (!Canonical(dir, &path, &e)) return MapErrno(e);
  } else {
    // A length byte over 63 is cut to 63 bytes.
    std::string name(reinterpret_cast<const char*>(source->name + 1),
                     source->name[0] > 63 ? 63 : source->name[0]);
    err = CheckName(name);
    if (err != noErr) return err;
    int e = 0;
    if (!ResolveLocationName(dir, name, &path, &e)) return MapErrno(e);
  }
  MakeRef(path, newRef);
  return noErr;
}

OSErr FSpCreate(const FSSpec* location, OSType, OSType, ScriptCode) {
  if (location == nullptr) return paramErr;
  FSSpec folderLocation;
  FSRef folder;
  // Checks the parent folder and volume as FSMakeFSSpec would, then turns the folder into an
  // FSRef. Type, creator and script are ignored.
  OSErr err = FSMakeFSSpec(location->vRefNum, location->parID, nullptr, &folderLocation);
  if (err == noErr) err = FSpMakeFSRef(&folderLocation, &folder);
  if (err != noErr) return err;
  const std::string name(reinterpret_cast<const char*>(location->name + 1), location->name[0]);
  HFSUniStr255 unicode;
  Utf8ToHFSUniStr(name, &unicode);
  std::string back;
  // Bytes that are not UTF-8 become U+FFFD, and long names are cut. Either case makes the round
  // trip differ, so bdNamErr is returned rather than creating a file under another name.
  if (!Utf16ToUtf8(unicode.unicode, unicode.length, &back) || back != name) return bdNamErr;
  return FSCreateFileUnicode(&folder, unicode.length, unicode.unicode, kFSCatInfoNone, nullptr, nullptr, nullptr);
}

OSErr FSpDelete(const FSSpec* location) {
  FSRef ref;
  OSErr err = FSpMakeFSRef(location, &ref);
  return err == noErr ? FSDeleteObject(&ref) : err;
}

// ---- Forks ----

OSErr FSGetDataForkName(HFSUniStr255* dataForkName) {
  if (dataForkName == nullptr) return paramErr;
  // The data fork's name is empty. FSOpenFork accepts only a fork name of length 0.
  dataForkName->length = 0;
  return noErr;
}

OSErr FSOpenFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar*,
                 SInt8 permissions, FSIORefNum* forkRefNum) {
  if (forkRefNum == nullptr) return paramErr;
  std::string path;
  OSErr err = PathOfRef(ref, &path);
  if (err != noErr) return err;
  if (forkNameLength != 0) return errFSBadForkName;
  int flags;
  switch (permissions) {
    case fsCurPerm:
    case fsRdWrPerm:
    case fsRdWrShPerm: flags = O_RDWR; break;
    case fsRdPerm: flags = O_RDONLY; break;
    case fsWrPerm: flags = O_WRONLY; break;
    default: return paramErr;
  }
  // Write permission also reads where the file allows it (a recorder may read
  // back what it wrote); fsCurPerm settles for reading.
  if (flags == O_WRONLY) flags = O_RDWR;
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  // fsWrPerm retries write-only when reading is refused. fsCurPerm falls back to read-only when
  // writing is refused or the volume is read-only.
  if (fd < 0 && flags == O_RDWR && errno == EACCES && permissions == fsWrPerm) {
    flags = O_WRONLY;
    fd = open(path.c_str(), flags | O_CLOEXEC);
  } else if (fd < 0 && permissions == fsCurPerm && (errno == EACCES || errno == EROFS)) {
    flags = O_RDONLY;
    fd = open(path.c_str(), flags | O_CLOEXEC);
  }
  if (fd < 0) return errno == EISDIR ? OSErr(notAFileErr) : MapErrno(errno);
  struct stat st;
  // Folders, devices and pipes are refused; a folder gives notAFileErr.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    bool isDir = S_ISDIR(st.st_mode);
    close(fd);
    return isDir ? OSErr(notAFileErr) : MapErrno(e);
  }
  auto fork = std::make_shared<Fork>();
  fork->fd = fd;
  fork->canRead = flags != O_WRONLY;
  fork->canWrite = flags != O_RDONLY;
  ForkTable& t = Forks();
  std::lock_guard<std::mutex> lock(t.mutex);
  // The search starts after the last number handed out and wraps 32767 to 1. It tries all 32767
  // numbers before giving tmfoErr. Example: with next at 32767, it hands out 32767, and next
  // becomes 1.
  for (int tries = 0; tries < 32767; ++tries) {
    FSIORefNum n = t.next;
    t.next = FSIORefNum(n == 32767 ? 1 : n + 1);
    if (t.forks.count(n) == 0) {
      t.forks.emplace(n, fork);
      *forkRefNum = n;
      return noErr;
    }
  }
  close(fd);
  return tmfoErr;
}

OSErr FSReadFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset,
                 ByteCount requestCount, void* buffer, ByteCount* actualCount) {
  if (actualCount != nullptr) *actualCount = 0;
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  if (buffer == nullptr && requestCount > 0) return paramErr;
  SInt64 pos;
  OSErr err = ResolvePosition(*f.fork, positionMode, positionOffset, &pos);
  // Position errors are reported before missing read permission.
  if (err != noErr) return err;
  if (!f->canRead) return ioErr;
  ByteCount done = 0;
  while (done < requestCount) {
    ssize_t n = pread(f->fd, static_cast<char*>(buffer) + done, requestCount - done, pos + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = MapErrno(errno);
      break;
    }
    // A read that reaches the end returns eofErr, with actualCount set to the bytes read and the
    // mark just past them.
    if (n == 0) {
      err = eofErr;
      break;
    }
    done += ByteCount(n);
  }
  // The mark moves past whatever was read, even after an error.
  f->mark = pos + done;
  if (actualCount != nullptr) *actualCount = done;
  return err;
}

OSErr FSWriteFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset,
                  ByteCount requestCount, const void* buffer, ByteCount* actualCount) {
  if (actualCount != nullptr) *actualCount = 0;
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  if (buffer == nullptr && requestCount > 0) return paramErr;
  SInt64 pos;
  OSErr err = ResolvePosition(*f.fork, positionMode, positionOffset, &pos);
  if (err != noErr) return err;
  if (!f->canWrite) return wrPermErr;
  bool limited;
  {
    std::lock_guard<std::mutex> lock(T().mutex);
    Faults& faults = T().faults;
    // Counted only while failWriteNumber is nonzero. The chosen write fails before any byte is
    // written, and the mark stays where it was.
    if (faults.installed && faults.f.failWriteNumber != 0 &&
        ++faults.writes == faults.f.failWriteNumber)
      return OSErr(faults.f.failWriteStatus);
    limited = faults.installed && faults.f.volumeBytesLeft >= 0;
  }
  // Growth beyond the end of the file is what takes room on the volume; it is
  // only counted while a test limits the room.
  SInt64 size = 0, growth = 0;
  if (limited) {
    err = ForkEOF(*f.fork, &size);
    if (err != noErr) return err;
    growth = pos + SInt64(requestCount) - size;
    if (growth < 0) growth = 0;
  }
  SInt64 granted = limited ? ReserveGrowth(growth) : 0;
  // Example: size 1000, pos 900 and 300 bytes asked give growth 200. With 50 bytes left, 50 are
  // granted and 150 bytes written up to 1050. The call returns dskFulErr with actualCount 150.
  SInt64 toWrite = SInt64(requestCount) - (growth - granted);
  if (toWrite < 0) toWrite = 0;
  bool full = granted < growth;
  ByteCount done = 0;
  while (SInt64(done) < toWrite) {
    ssize_t n = pwrite(f->fd, static_cast<const char*>(buffer) + done, size_t(toWrite) - done,
                       pos + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? MapErrno(errno) : OSErr(ioErr);
      break;
    }
    done += ByteCount(n);
  }
  if (limited) {
    SInt64 grown = pos + SInt64(done) - size;
    // Growth granted but not used, because the write stopped short, goes back to the limit.
    ReturnGrowth(granted - (grown > 0 ? grown : 0));
  }
  f->mark = pos + done;
  if (actualCount != nullptr) *actualCount = done;
  // Uses the bytes actually written and runs under the fork's lock.
  if ((positionMode & noCacheMask) != 0) StreamUncachedWrite(*f.fork, pos, SInt64(done));
  if (err == noErr && full) err = dskFulErr;
  return err;
}

OSErr FSGetForkPosition(FSIORefNum forkRefNum, SInt64* position) {
  if (position == nullptr) return paramErr;
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  *position = f->mark;
  return noErr;
}

OSErr FSSetForkPosition(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset) {
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  SInt64 pos = 0, size = 0;
  OSErr err = ResolvePosition(*f.fork, positionMode, positionOffset, &pos);
  if (err == noErr) err = ForkEOF(*f.fork, &size);
  if (err != noErr) return err;
  // Example: size 500 and fsFromStart 800 leave the mark at 500 and return eofErr.
  if (pos > size) {
    f->mark = size;
    return eofErr;
  }
  f->mark = pos;
  return noErr;
}

OSErr FSGetForkSize(FSIORefNum forkRefNum, SInt64* forkSize) {
  if (forkSize == nullptr) return paramErr;
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  return ForkEOF(*f.fork, forkSize);
}

OSErr FSSetForkSize(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset) {
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  SInt64 newSize = 0, size = 0;
  // The position mode names the new size, for example fsFromLEOF with an offset. It is resolved
  // before the write permission is checked.
  OSErr err = ResolvePosition(*f.fork, positionMode, positionOffset, &newSize);
  if (err == noErr) err = ForkEOF(*f.fork, &size);
  if (err != noErr) return err;
  if (!f->canWrite) return wrPermErr;
  SInt64 growth = newSize > size ? newSize - size : 0;
  SInt64 granted = ReserveGrowth(growth);
  // Growth is reserved in full or not at all: on dskFulErr the size is unchanged and the partial
  // grant is returned. Shrinking reserves nothing.
  if (granted < growth) {
    ReturnGrowth(granted);
    return dskFulErr;
  }
  if (ftruncate(f->fd, newSize) != 0) {
    err = MapErrno(errno);
    ReturnGrowth(growth);
    return err;
  }
  // The mark never stays beyond the new end.
  if (f->mark > newSize) f->mark = newSize;
  return noErr;
}

OSErr FSFlushFork(FSIORefNum forkRefNum) {
  LockedFork f(forkRefNum);
  if (!f) return rfNumErr;
  return fsync(f->fd) == 0 ? OSErr(noErr) : MapErrno(errno);
}

OSErr FSCloseFork(FSIORefNum forkRefNum) {
  std::shared_ptr<Fork> fork;
  {
    ForkTable& t = Forks();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.forks.find(forkRefNum);
    if (it == t.forks.end()) return rfNumErr;
    fork = it->second;
    // Erased first, so new lookups fail, and the number can be handed out again at once.
    t.forks.erase(it);
  }
  // Taking the fork's lock waits for an operation in progress. fd -1 then sends away callers that
  // found the fork before the erase.
  std::lock_guard<std::mutex> lock(fork->mutex);
  int rc = close(fork->fd);
  fork->fd = -1;
  return rc == 0 ? OSErr(noErr) : MapErrno(errno);
}

// ---- Volumes ----

namespace {

OSStatus FreeBytesFault() {
  std::lock_guard<std::mutex> lock(T().mutex);
  const Faults& f = T().faults;
  // The status is returned by free-space queries while faults are installed; noErr otherwise.
  return f.installed ? f.f.failFreeBytesStatus : OSStatus(noErr);
}

UInt64 ApplyFreeLimit(UInt64 freeBytes) {
  std::lock_guard<std::mutex> lock(T().mutex);
  const Faults& f = T().faults;
  // Reports the smaller of the real free space and the injected limit.
  if (f.installed && f.f.volumeBytesLeft >= 0 && UInt64(f.f.volumeBytesLeft) < freeBytes)
    return UInt64(f.f.volumeBytesLeft);
  return freeBytes;
}

UInt32 Saturate32(UInt64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : UInt32(v); }

}  // namespace

OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum* actualVolume,
                      FSVolumeInfoBitmap whichInfo, FSVolumeInfo* info, HFSUniStr255* volumeName,
                      FSRef* rootDirectory) {
  // Only lookup by volume number is served; indexed enumeration always gives nsvErr.
  if (volumeIndex != 0) return nsvErr;
  std::string mount;
  {
    std::lock_guard<std::mutex> lock(T().mutex);
    Tables& t = T();
    EnsureLoadedLocked();
    auto it = t.volumePaths.find(volume);
    if (it == t.volumePaths.end()) {
      ReloadLocked();
      it = t.volumePaths.find(volume);
      if (it == t.volumePaths.end()) return nsvErr;
    }
    mount = it->second;
  }
  // The fault fails only requests that ask for sizes.
  if (OSStatus fault = FreeBytesFault(); fault != noErr && (whichInfo & kFSVolInfoSizes))
    return OSErr(fault);
  struct statvfs vfs;
  // ENOENT means that the mount point is gone, so the volume counts as absent.
  if (statvfs(mount.c_str(), &vfs) != 0) return errno == ENOENT ? OSErr(nsvErr) : MapErrno(errno);
  if (actualVolume != nullptr) *actualVolume = volume;
  if (info != nullptr) {
    // f_frsize is preferred, and f_bsize is used when it is zero.
    UInt64 unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    UInt64 freeBytes = ApplyFreeLimit(UInt64(vfs.f_bavail) * unit);
    if (whichInfo & kFSVolInfoSizes) {
      info->totalBytes = UInt64(vfs.f_blocks) * unit;
      info->freeBytes = freeBytes;
    }
    if (whichInfo & kFSVolInfoBlocks) {
      info->blockSize = Saturate32(unit);
      info->totalBlocks = Saturate32(vfs.f_blocks);
      // Derived from the limited free bytes. Example: unit 4096 with a 10000-byte limit gives 2
      // free blocks.
      info->freeBlocks = Saturate32(unit ? freeBytes / unit : 0);
    }
  }
  // The name is the mount point's leaf, and "/" for the root file system.
  if (volumeName != nullptr) Utf8ToHFSUniStr(LeafOf(mount), volumeName);
  if (rootDirectory != nullptr) MakeRef(mount, rootDirectory);
  return noErr;
}

OSErr SkyloomOSErrFromErrno(int e) { return MapErrno(e); }

bool SkyloomMakeDirectories(const std::string& dir) {
  // Creates each prefix in turn: "/a/b" gives mkdir "/a", then "/a/b". The search starts at 1 to
  // skip a leading slash.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    // EEXIST is accepted for each part. The final stat then checks that dir is a folder and not a
    // file of that name.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SkyloomPathOfDirectoryID(SInt32 dirID) {
  // The result is "" both for the working directory and for an unknown id.
  if (dirID == 0) return "";  // the working directory: no folder of its own
  std::string path;
  return PathOfDirID(dirID, &path) ? path : std::string();
}

OSStatus SkyloomGetFreeBytes(const FSRef* ref, UInt64* freeBytes) {
  if (freeBytes == nullptr) return paramErr;
  std::string path;
  OSErr err = PathOfRef(ref, &path);
  if (err != noErr) return err;
  // Unlike FSGetVolumeInfo, an installed status fails every call here.
  if (OSStatus fault = FreeBytesFault(); fault != noErr) return fault;
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return MapErrno(errno);
  UInt64 unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  *freeBytes = ApplyFreeLimit(UInt64(vfs.f_bavail) * unit);
  return noErr;
}

// ---- Configuration directory and faults ----

std::string SkyloomConfigurationDirectory() {
  std::lock_guard<std::mutex> lock(T().mutex);
  return ConfigDirLocked();
}

void SkyloomSetConfigurationDirectory(const char* directory) {
  std::lock_guard<std::mutex> lock(T().mutex);
  Tables& t = T();
  // Null brings back the default lookup. Loaded tables are dropped so the next lookup reads from
  // the new directory. Path ids, and so FSRefs, stay valid, while directory and volume numbers
  // from the old table are forgotten.
  t.overrideSet = directory != nullptr;
  t.overrideDir = directory != nullptr ? directory : "";
  t.loaded = false;
  t.dirPaths.clear();
  t.dirIds.clear();
  t.volumePaths.clear();
  t.volumeIds.clear();
}

void SkyloomSetFileFaults(const SkyloomFileFaults& faults) {
  std::lock_guard<std::mutex> lock(T().mutex);
  // Installing starts the write and create counts again from zero.
  T().faults = Faults{true, faults, 0, 0};
}

void SkyloomClearFileFaults() {
  std::lock_guard<std::mutex> lock(T().mutex);
  // Growth reserved before clearing is not returned, since ReturnGrowth ignores a missing limit.
  T().faults = Faults{};
}
