#include "platform/launchservices/LaunchServices.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>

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

}  // namespace

void SkyloomSetFileOpener(std::function<OSStatus(const std::string& path)> f) {
  std::lock_guard<std::mutex> lock(openerMutex());
  opener() = std::move(f);
}

OSStatus LSOpenFSRef(const FSRef* inRef, FSRef*) {
  if (inRef == nullptr) return paramErr;
  UInt8 path[4096];
  OSStatus err = FSRefMakePath(inRef, path, sizeof path);
  if (err != noErr) return err;
  if (access(reinterpret_cast<const char*>(path), F_OK) != 0) return fnfErr;
  std::function<OSStatus(const std::string&)> f;
  {
    std::lock_guard<std::mutex> lock(openerMutex());
    f = opener();
  }
  if (f) return f(reinterpret_cast<const char*>(path));
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), reinterpret_cast<char*>(path), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // The caller's alert can only say the file was not opened; the reason
    // goes to the log.
    fprintf(stderr, "LSOpenFSRef: xdg-open cannot be run to open \"%s\": %s (the xdg-utils package provides it)\n",
            reinterpret_cast<const char*>(path), strerror(rc));
    return kLSApplicationNotFoundErr;
  }
  // The opener hands the file on and exits; reap it aside, noting a failure.
  std::thread([pid, file = std::string(reinterpret_cast<const char*>(path))] {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      fprintf(stderr, "LSOpenFSRef: xdg-open could not open \"%s\" (status %d)\n", file.c_str(),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }).detach();
  return noErr;
}
