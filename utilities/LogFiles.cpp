#include "utilities/LogFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/coreservices/CNumericLocale.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "utilities/Alerts.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"

namespace {

constexpr size_t kStampBytes = 32;

// prefix + stamp + ".txt", with "-2", "-3", ... before ".txt" for the second
// and later names of one prefix within the same second: two windows opening
// their logs together must not be offered the same file.
std::string DefaultName(const std::string& prefix, const char* stamp) {
  static std::mutex guard;
  static std::map<std::string, std::pair<std::string, int>> lastStamp;  // by prefix
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(guard);
    auto& last = lastStamp[prefix];
    if (last.first != stamp) last = {stamp, 0};
    n = ++last.second;
  }
  return prefix + stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".txt";
}

std::string PathOf(const FSRef& folder, CFStringRef name) {
  std::string dir;
  std::vector<char> leaf(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(name), kCFStringEncodingUTF8)) + 1);
  if (SkyloomFSRefPath(&folder, &dir) != noErr ||
      !CFStringGetCString(name, leaf.data(), CFIndex(leaf.size()), kCFStringEncodingUTF8))
    return std::string();
  return (dir == "/" ? dir : dir + "/") + leaf.data();
}

// Every log is open under an exclusive lock for as long as it is written (the
// lock goes with its last close), so that replacing a file never deletes a
// log that another window, or another copy of the program, is writing.
FILE* OpenNewLog(const FSRef& folder, CFStringRef name) {
  const std::string path = PathOf(folder, name);
  if (path.empty()) return nullptr;
  const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old >= 0) {
    // (A volume without locks can't tell: the file is taken as free.)
    const bool busy = flock(old, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Replacing: the file that was there goes (as the save dialog promised).
    const bool gone = !busy && unlink(path.c_str()) == 0;
    const int why = errno;
    close(old);
    if (busy) {
      const std::string text = "\"" + path.substr(path.rfind('/') + 1) +
                               "\" is the log another window is writing. Choose another name.";
      myPostAlert("", text.c_str());
      return nullptr;
    }
    if (!gone) {
      myPostAlert("", myNotWrittenWords(path, SkyloomOSErrFromErrno(why)).c_str());
      return nullptr;
    }
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The user chose this place: why no log came of it is told, in words.
    myPostAlert("", myNotWrittenWords(path, SkyloomOSErrFromErrno(errno)).c_str());
    return nullptr;
  }
  flock(fd, LOCK_EX | LOCK_NB);  // a file of our own making: nobody else holds it
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace

void myGetDateTimePaddedString(char* out, SInt32 useUTC, SInt32 fractionalSeconds, SInt32 zeroPad) {
  if (out == nullptr) return;
  const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  CFTimeZoneRef zone = useUTC == 0 ? CFTimeZoneCopySystem() : nullptr;
  const CFGregorianDate date = CFAbsoluteTimeGetGregorianDate(now, zone);
  if (zone != nullptr) CFRelease(zone);

  // The seconds' decimal point is a point in every locale.
  SkyloomCLocaleScope c;
  if (fractionalSeconds != 0) {
    snprintf(out, kStampBytes, "%4d%2d%2d_%2d%2d%5.2f", int(date.year), int(date.month), int(date.day),
             int(date.hour), int(date.minute), double(static_cast<float>(date.second)));
  } else {
    snprintf(out, kStampBytes, "%4d%2d%2d_%2d%2d%2d", int(date.year), int(date.month), int(date.day), int(date.hour),
             int(date.minute), int(std::floor(date.second + 0.5)));
  }
  if (zeroPad != 0) {
    for (char* p = out; *p != '\0'; ++p)
      if (*p == ' ') *p = '0';
  }
}

FILE* myCreateLogFileWriteOnly(const char* message, const char* prefix, UInt32 preferenceKey) {
  char stamp[kStampBytes];
  myGetDateTimePaddedString(stamp, 0, 0, 1);
  const std::string name = DefaultName(prefix != nullptr ? prefix : "", stamp);
  CFStringRef text = message != nullptr
                         ? CFStringCreateWithCString(kCFAllocatorDefault, message, GetApplicationTextEncoding())
                         : nullptr;
  CFStringRef defaultName = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), GetApplicationTextEncoding());
  FILE* file = nullptr;
  if (text != nullptr && defaultName != nullptr && CFStringGetLength(defaultName) > 0) {
    FSRef folder;
    CFStringRef chosen = nullptr;
    // No type pop-up, no translation items.
    const NavDialogOptionFlags flags = kNavNoTypePopup | kNavDontAddTranslateItems;
    if (myNavServSaveFileLocation(nullptr, text, defaultName, &folder, &chosen, FOUR_CHAR_CODE("ttxt"),
                                  FOUR_CHAR_CODE("TEXT"), flags, preferenceKey) == noErr) {
      file = OpenNewLog(folder, chosen);
      CFRelease(chosen);
    }
  }
  if (text) CFRelease(text);
  if (defaultName) CFRelease(defaultName);
  return file;
}
