/*
 * Keeps per-application preference domains as XML property-list files under the configuration
 * directory, one file per application ID, with a process-wide cache in front of them. A domain is
 * read from disk on first use and kept in Store under a single mutex. Set updates the cached
 * values and records the change in pending, and Copy answers from the cached values. Synchronize
 * either re-reads the file when nothing is pending, or replays the pending changes over a fresh
 * read and replaces the file in one rename. Values cross between CF objects and SkyloomPlistNode
 * trees through ToNode and ToObject.
 */
#include "platform/corefoundation/CFPreferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFData.h"
#include "platform/corefoundation/CFDate.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFPropertyListXML.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coreservices/ErrnoReasons.h"
#include "platform/coreservices/Files.h"
#include "platform/coreservices/WholeTransfers.h"

namespace {

// A domain file larger than this is not a preference domain.
constexpr off_t kMaxDomainFileBytes = 16 << 20;

using Values = std::map<std::u16string, SkyloomPlistNode>;

// Cached state of one domain file. In pending, an empty optional records a removal, and a later
// Set of the same key overwrites the earlier entry, so only the last change per key is written.
struct Domain {
  // Set by LoadedDomain after the first read, whether the file was found, missing or damaged, so a
  // bad file is not re-read on every Copy.
  bool loaded = false;
  Values values;  // what Copy answers: the file as last read, plus our changes
  std::map<std::u16string, std::optional<SkyloomPlistNode>> pending;  // changes since the last write
};

// Process-wide cache shared by every public call here; all access, including to the failWrites
// counter, happens under mutex.
struct Store {
  std::mutex mutex;
  std::map<std::string, Domain> domains;  // by file path
  // Number of coming file writes that write half their text and then fail; each WriteDomainFile
  // call that sees it above zero takes one off.
  UInt32 failWrites = 0;
};

// Allocated once and never deleted, so the store outlives static destructors and calls made late
// in process exit still find it.
Store& S() {
  static Store* store = new Store;
  return *store;
}

// Copies the UTF-16 units as they are, with no normalization, so keys that look alike but differ
// in units are distinct map keys; an empty string gives an empty key.
std::u16string Units(CFStringRef s) {
  const CFIndex n = CFStringGetLength(s);
  std::u16string u(size_t(n), u'\0');
  if (n > 0) CFStringGetCharacters(s, CFRangeMake(0, n), reinterpret_cast<UniChar*>(u.data()));
  return u;
}

// The domain's file, or empty when the application ID cannot name one.
std::string DomainPath(CFStringRef applicationID) {
  // Rejects null and non-string IDs, so callers may pass any object typed as CFStringRef.
  if (applicationID == nullptr || CFGetTypeID(applicationID) != CFStringGetTypeID()) return "";
  char name[256];
  // Only 240 of the 256 bytes are offered, so an ID whose UTF-8 form plus its terminating NUL
  // exceeds 240 bytes fails conversion and names no domain.
  if (!CFStringGetCString(applicationID, name, sizeof name - 16, kCFStringEncodingUTF8)) return "";
  // These checks keep the file directly inside the configuration directory: an ID such as "a/b" or
  // ".." would otherwise name a file in another folder.
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return "";
  return SkyloomConfigurationDirectory() + "/" + name + ".plist";
}

// ---- Objects to nodes and back ----

bool ToNode(CFTypeRef cf, int depth, SkyloomPlistNode* node) {
  // Depth counts nesting from 1 at the top value. A tree deeper than kSkyloomPlistMaxDepth, a null
  // element or any type not handled below fails the whole conversion, and the caller discards the
  // partly filled node.
  if (cf == nullptr || depth > kSkyloomPlistMaxDepth) return false;
  const CFTypeID type = CFGetTypeID(cf);
  if (type == CFStringGetTypeID()) {
    node->kind = SkyloomPlistNode::Kind::String;
    node->text = Units(static_cast<CFStringRef>(cf));
    return true;
  }
  if (type == CFNumberGetTypeID()) {
    CFNumberRef n = static_cast<CFNumberRef>(cf);
    // Floats are widened to 64-bit reals and all other numbers are read as 64-bit integers, so a
    // stored number is one of two kinds whatever its own CFNumber type.
    if (CFNumberIsFloatType(n)) {
      node->kind = SkyloomPlistNode::Kind::Real;
      CFNumberGetValue(n, kCFNumberFloat64Type, &node->real);
    } else {
      node->kind = SkyloomPlistNode::Kind::Integer;
      CFNumberGetValue(n, kCFNumberSInt64Type, &node->integer);
    }
    return true;
  }
  if (type == CFBooleanGetTypeID()) {
    node->kind = SkyloomPlistNode::Kind::Boolean;
    node->boolean = CFBooleanGetValue(static_cast<CFBooleanRef>(cf));
    return true;
  }
  if (type == CFDateGetTypeID()) {
    node->kind = SkyloomPlistNode::Kind::Date;
    node->real = CFDateGetAbsoluteTime(static_cast<CFDateRef>(cf));
    // Dates the property-list writer cannot represent are refused when the value is set, rather
    // than when the file is written.
    return SkyloomPlistDateIsWritable(node->real);
  }
  if (type == CFDataGetTypeID()) {
    CFDataRef d = static_cast<CFDataRef>(cf);
    node->kind = SkyloomPlistNode::Kind::Data;
    const CFIndex n = CFDataGetLength(d);
    if (n > 0) node->bytes.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), size_t(n));
    return true;
  }
  if (type == CFArrayGetTypeID()) {
    CFArrayRef a = static_cast<CFArrayRef>(cf);
    node->kind = SkyloomPlistNode::Kind::Array;
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
      SkyloomPlistNode item;
      if (!ToNode(CFArrayGetValueAtIndex(a, i), depth + 1, &item)) return false;
      node->items.push_back(std::move(item));
    }
    return true;
  }
  if (type == CFDictionaryGetTypeID()) {
    CFDictionaryRef d = static_cast<CFDictionaryRef>(cf);
    node->kind = SkyloomPlistNode::Kind::Dict;
    const CFIndex n = CFDictionaryGetCount(d);
    std::vector<const void*> keys(static_cast<size_t>(n));
    std::vector<const void*> values(static_cast<size_t>(n));
    if (n > 0) CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
      // Property-list dictionaries need string keys; a dictionary with any other key, or a null
      // key, cannot be stored.
      if (keys[size_t(i)] == nullptr || CFGetTypeID(keys[size_t(i)]) != CFStringGetTypeID()) return false;
      SkyloomPlistNode item;
      if (!ToNode(values[size_t(i)], depth + 1, &item)) return false;
      node->keys.push_back(Units(static_cast<CFStringRef>(keys[size_t(i)])));
      node->items.push_back(std::move(item));
    }
    return true;
  }
  return false;
}

// Builds a new CF object from a node, recursing through arrays and dictionaries; if any element
// cannot be created it releases what was built so far and returns null.
CFTypeRef ToObject(const SkyloomPlistNode& node) {
  switch (node.kind) {
    case SkyloomPlistNode::Kind::String:
      return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(node.text.data()),
                                          CFIndex(node.text.size()));
    case SkyloomPlistNode::Kind::Integer:
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &node.integer);
    case SkyloomPlistNode::Kind::Real:
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &node.real);
    case SkyloomPlistNode::Kind::Boolean:
      return node.boolean ? kCFBooleanTrue : kCFBooleanFalse;
    case SkyloomPlistNode::Kind::Date:
      return CFDateCreate(kCFAllocatorDefault, node.real);
    case SkyloomPlistNode::Kind::Data:
      return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(node.bytes.data()),
                          CFIndex(node.bytes.size()));
    case SkyloomPlistNode::Kind::Array: {
      CFMutableArrayRef a = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
      for (const auto& item : node.items) {
        CFTypeRef v = ToObject(item);
        if (v == nullptr) {
          CFRelease(a);
          return nullptr;
        }
        CFArrayAppendValue(a, v);
        CFRelease(v);
      }
      return a;
    }
    case SkyloomPlistNode::Kind::Dict: {
      CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
      // Pairs keys and items by index and stops at the shorter list, so a node with unequal lists
      // drops its extra entries instead of reading past either list.
      for (size_t i = 0; i < node.items.size() && i < node.keys.size(); ++i) {
        CFStringRef k = CFStringCreateWithCharacters(
            kCFAllocatorDefault, reinterpret_cast<const UniChar*>(node.keys[i].data()), CFIndex(node.keys[i].size()));
        CFTypeRef v = ToObject(node.items[i]);
        if (k == nullptr || v == nullptr) {
          if (k) CFRelease(k);
          if (v) CFRelease(v);
          CFRelease(d);
          return nullptr;
        }
        CFDictionarySetValue(d, k, v);
        CFRelease(k);
        CFRelease(v);
      }
      return d;
    }
  }
  // Reached only for a kind value outside the enumeration.
  return nullptr;
}

// ---- Files ----

enum class FileState { Missing, Read, Damaged };

// Clears out first, so a missing or damaged file leaves the domain empty. Only ENOENT counts as
// missing; any other open failure is treated as damaged.
FileState ReadDomainFile(const std::string& path, Values* out) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return FileState::Missing;
    fprintf(stderr, "CFPreferences cannot read %s Err = 0x%x %d%s\n", path.c_str(), unsigned(e), e,
            SkyloomErrnoReasonSuffix(e).c_str());
    return FileState::Damaged;
  }
  std::string text;
  struct stat st;
  // Refuses anything that is not a regular file or is larger than 16 << 20 bytes (16,777,216)
  // before a buffer of the file's size is allocated.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDomainFileBytes;
  if (ok) {
    text.resize(size_t(st.st_size));
    ok = SkyloomReadAllAt(fd, text.data(), text.size(), 0);
  }
  close(fd);
  SkyloomPlistNode root;
  // The root must be a dictionary; a well-formed list whose top is an array or a string still
  // counts as damaged.
  ok = ok && SkyloomParseXMLPropertyList(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &root) &&
       root.kind == SkyloomPlistNode::Kind::Dict;
  if (!ok) {
    fprintf(stderr, "CFPreferences %s is damaged; its values read as missing\n", path.c_str());
    return FileState::Damaged;
  }
  for (size_t i = 0; i < root.keys.size() && i < root.items.size(); ++i)
    (*out)[std::move(root.keys[i])] = std::move(root.items[i]);
  return FileState::Read;
}

// Whole new file beside the old one, then renamed over it: a reader sees the
// old domain or the new one, never part of either.
bool WriteDomainFile(const std::string& path, const Values& values, bool keepDamaged) {
  // The parent folder is everything before the last slash, which DomainPath always puts between
  // the directory and the file name.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!SkyloomMakeDirectories(dir)) {
    const int e = errno;
    fprintf(stderr, "CFPreferences cannot make %s Err = 0x%x %d%s\n", dir.c_str(), unsigned(e), e,
            SkyloomErrnoReasonSuffix(e).c_str());
    return false;
  }
  SkyloomPlistNode root;
  root.kind = SkyloomPlistNode::Kind::Dict;
  // The map iterates in key order, so the file lists keys sorted by UTF-16 unit value and the same
  // values always produce the same text.
  for (const auto& [key, value] : values) {
    root.keys.push_back(key);
    root.items.push_back(value);
  }
  const std::string text = SkyloomWriteXMLPropertyList(root);

  // The temporary file sits in the same folder as the target, so the rename below can replace the
  // target in one step.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    const int e = errno;
    fprintf(stderr, "CFPreferences cannot write %s Err = 0x%x %d%s\n", path.c_str(), unsigned(e), e,
            SkyloomErrnoReasonSuffix(e).c_str());
    return false;
  }
  bool ok;
  // While failWrites is above zero, half the text is written and the write reports EIO, leaving a
  // truncated temporary file that is removed below like any other failure.
  if (S().failWrites > 0) {
    --S().failWrites;
    SkyloomWriteAllAt(fd, text.data(), text.size() / 2, 0);
    errno = EIO;
    ok = false;
  } else {
    ok = SkyloomWriteAllAt(fd, text.data(), text.size(), 0) && fsync(fd) == 0;
  }
  // The write's errno is saved before close; the message below falls back to it when errno is zero
  // by then.
  const int savedErrno = errno;
  ok = close(fd) == 0 && ok;
  // Before a damaged file is replaced, a hard link keeps its content as path.damaged. The old link
  // is removed first because link fails when the name exists. Failing to keep it is only logged,
  // and the write goes ahead.
  if (ok && keepDamaged) {
    const std::string kept = path + ".damaged";
    unlink(kept.c_str());
    if (link(path.c_str(), kept.c_str()) != 0) {
      const int e = errno;
      fprintf(stderr, "CFPreferences cannot keep the damaged %s Err = 0x%x %d%s\n", path.c_str(), unsigned(e), e,
              SkyloomErrnoReasonSuffix(e).c_str());
    }
  }
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int e = errno ? errno : savedErrno;
    fprintf(stderr, "CFPreferences cannot write %s Err = 0x%x %d%s\n", path.c_str(), unsigned(e), e,
            SkyloomErrnoReasonSuffix(e).c_str());
    // A failed write never touches the existing domain file; only the temporary file is removed.
    unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// The caller must hold the store mutex. Each path is read once for the life of the cache, so
// changes made by other processes are seen only after CFPreferencesAppSynchronize or
// SkyloomPreferencesForgetAll.
Domain& LoadedDomain(const std::string& path) {
  Domain& d = S().domains[path];
  if (!d.loaded) {
    ReadDomainFile(path, &d.values);
    d.loaded = true;
  }
  return d;
}

}  // namespace

// A null value records a removal. The value is converted before the lock is taken, and a value
// that cannot be converted leaves the domain and its pending changes untouched. Nothing reaches
// disk until CFPreferencesAppSynchronize.
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
  if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return;
  const std::string path = DomainPath(applicationID);
  if (path.empty()) return;
  std::optional<SkyloomPlistNode> node;
  if (value != nullptr) {
    node.emplace();
    if (!ToNode(value, 1, &*node)) {
      fprintf(stderr, "CFPreferencesSetAppValue cannot store a value of type %lu\n", CFGetTypeID(value));
      return;
    }
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  Domain& d = LoadedDomain(path);
  const std::u16string k = Units(key);
  // values answers later Copy calls at once, while pending keeps the same change so it can be
  // replayed over whatever the file holds at the next synchronize.
  if (node) d.values[k] = *node;
  else d.values.erase(k);
  d.pending[k] = std::move(node);
}

// Returns a new object built from the cached node, so changing it never changes the domain; a key
// that was never set, or was removed, gives null.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
  if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return nullptr;
  const std::string path = DomainPath(applicationID);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(S().mutex);
  Domain& d = LoadedDomain(path);
  auto it = d.values.find(Units(key));
  return it == d.values.end() ? nullptr : ToObject(it->second);
}

// Returns false only for an ID that names no file, or when the write fails; a missing or damaged
// file with nothing pending still counts as success.
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
  const std::string path = DomainPath(applicationID);
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lock(S().mutex);
  Domain& d = LoadedDomain(path);
  Values now;
  // With nothing to write, the cache is replaced by the file's current content, which picks up
  // changes made by other processes.
  if (d.pending.empty()) {
    ReadDomainFile(path, &now);
    d.values = std::move(now);
    return true;
  }
  // Another process synchronizing the domain between our re-read and our
  // rename would lose its keys to our file: the domain's lock file is held
  // exclusively across both. Without the lock (a folder we cannot write) the
  // write below fails anyway.
  int lockFd = -1;
  // The lock file is path.lock beside the domain. If it cannot be opened the merge runs unlocked,
  // and flock is retried only when a signal interrupts it.
  if (SkyloomMakeDirectories(path.substr(0, path.rfind('/')))) {
    lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (lockFd >= 0 && flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Pending changes are replayed over a fresh read, not over the cached values, so keys another
  // process wrote since our first read survive. Example: the file now holds A=1 and B=2 from
  // another process, and we set C=3 and removed A; the file written holds B=2 and C=3.
  const FileState state = ReadDomainFile(path, &now);
  for (auto& [key, change] : d.pending) {
    if (change) now[key] = *change;
    else now.erase(key);
  }
  // A damaged file is kept as path.damaged before the merged domain replaces it.
  const bool written = WriteDomainFile(path, now, state == FileState::Damaged);
  // Closing the descriptor releases the flock, after the rename has completed.
  if (lockFd >= 0) close(lockFd);
  // On failure both values and pending are kept, so the next call retries the same changes.
  if (!written) return false;
  d.values = std::move(now);
  d.pending.clear();
  return true;
}

// Drops every cached domain, unsynchronized changes included; the next call for a domain re-reads
// its file.
void SkyloomPreferencesForgetAll() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().domains.clear();
}

// Replaces any earlier count rather than adding to it.
void SkyloomFailPreferenceWrites(UInt32 count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().failWrites = count;
}
