// What the recording benchmarks share.

// A fresh folder for a benchmark's movies, with the configuration (and so the
// recording notes) kept inside it; removed with everything in it at the end.
// Movies go to $SKYLOOM_BENCH_DIR, else /var/tmp (a local disk on most
// systems; /tmp may be memory).
#pragma once
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreservices/Files.h"

struct BenchFolder {
  std::filesystem::path dir;
  SInt32 dirID = 0;
  FSVolumeRefNum volume = 0;
  explicit BenchFolder(const char* prefix) {
    const char* base = std::getenv("SKYLOOM_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    dir = t.data();
    std::filesystem::create_directory(dir / "config");
    SkyloomSetConfigurationDirectory((dir / "config").c_str());
    FSRef ref;
    FSCatalogInfo info;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(dir.c_str()), &ref, nullptr) != noErr ||
        FSGetCatalogInfo(&ref, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr) != noErr)
      throw std::runtime_error("folder");
    dirID = SInt32(info.nodeID);
    volume = info.volume;
  }
  ~BenchFolder() {
    SkyloomSetConfigurationDirectory(nullptr);
    std::filesystem::remove_all(dir);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
};

// Busy processes beside a benchmark, each spinning until stopped.
struct BenchBusyLoad {
  std::vector<pid_t> children;
  explicit BenchBusyLoad(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // A normal process at normal priority, whatever the benchmark's thread
        // asked for, that never outlives the benchmark.
        sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1) ::_exit(0);
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) children.push_back(pid);
    }
  }
  ~BenchBusyLoad() {
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  }
  BenchBusyLoad(const BenchBusyLoad&) = delete;
  BenchBusyLoad& operator=(const BenchBusyLoad&) = delete;
};
