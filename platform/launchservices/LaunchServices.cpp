#include "platform/launchservices/LaunchServices.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coreservices/FolderPaths.h"

extern char** environ;

namespace {

std::mutex& openerMutex() {
  static std::mutex m;
  return m;
}

std::function<OSStatus(const std::string&)>& opener() {
  static std::function<OSStatus(const std::string&)> f;
  return f;
}

std::atomic<long> gFinished{0};

// An opener's failure on its way to the main thread.
struct Failure {
  SkyloomOpenFailure failed;
  std::string path;
  int status;
};

void deliverFailure(CFRunLoopTimerRef, void* info) {
  const auto* f = static_cast<const Failure*>(info);
  f->failed(f->path, f->status);
}

void releaseFailure(const void* info) { delete static_cast<const Failure*>(info); }

// Hands the failure to the main thread: a one-shot timer due at once on its
// run loop, in every common mode, so that it fires in the application's
// loop and in any modal loop alike.
void postFailure(Failure* f) {
  CFRunLoopTimerContext context{0, f, nullptr, releaseFailure, nullptr};
  CFRunLoopTimerRef timer =
      CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent(), 0, 0, 0, deliverFailure, &context);
  if (timer == nullptr) {
    delete f;
    return;
  }
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopCommonModes);
  CFRelease(timer);  // the loop holds it until it has fired
}

}  // namespace

void SkyloomSetFileOpener(std::function<OSStatus(const std::string& path)> f) {
  std::lock_guard<std::mutex> lock(openerMutex());
  opener() = std::move(f);
}

long SkyloomOpenersFinished() { return gFinished.load(); }

OSStatus SkyloomLSOpenFSRefWatched(const FSRef* inRef, SkyloomOpenFailure failed) {
  if (inRef == nullptr) return paramErr;
  std::string path;
  OSStatus err = SkyloomFSRefPath(inRef, &path);
  if (err != noErr) return err;
  if (access(path.c_str(), F_OK) != 0) return fnfErr;
  std::function<OSStatus(const std::string&)> f;
  {
    std::lock_guard<std::mutex> lock(openerMutex());
    f = opener();
  }
  if (f) return f(path);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), path.data(), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // The caller's alert can only say the file was not opened; the reason
    // goes to the log.
    fprintf(stderr, "LSOpenFSRef: xdg-open cannot be run to open \"%s\": %s (the xdg-utils package provides it)\n",
            path.c_str(), strerror(rc));
    return kLSApplicationNotFoundErr;
  }
  // The opener hands the file on and exits, or stays with the viewer it
  // started; its exit is awaited aside.
  std::thread([pid, file = path, failed = std::move(failed)] {
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      fprintf(stderr, "LSOpenFSRef: xdg-open could not open \"%s\" (status %d)\n", file.c_str(), code);
      // Exit codes say that no application took the file; a signal ended the
      // opener without an answer.
      if (failed && WIFEXITED(status)) postFailure(new Failure{failed, file, code});
    }
    ++gFinished;
  }).detach();
  return noErr;
}

OSStatus LSOpenFSRef(const FSRef* inRef, FSRef*) { return SkyloomLSOpenFSRefWatched(inRef, nullptr); }
