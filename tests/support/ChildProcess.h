// Programs a test starts as child processes: the environment they get, the
// start with their output in a log file, the path of the test program itself
// (to run it again as a child), and the reading of text files they leave.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace skyloom::test {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of this process without the variables named, with `add`.
inline std::vector<std::string> Environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool keep = true;
    for (const std::string& d : drop)
      if (std::strncmp(*e, (d + "=").c_str(), d.size() + 1) == 0) keep = false;
    if (keep) env.push_back(*e);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// Starts args[0] (searched on PATH) with its output (both streams) in `log`;
// 0 when it could not be started. With `ownGroup` the child leads a process
// group of its own, as a child that a test stops needs: the kernel hangs up
// every process of a group that is left orphaned (the shell that started the
// run having ended) while one of them is stopped.
inline pid_t StartProcess(std::vector<std::string> args, std::vector<std::string> env, const std::string& log,
                          bool ownGroup = false) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  return err == 0 ? pid : 0;
}

// The option that runs only the current test, for this test program run again.
inline std::string CurrentTestFilter() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

// The path of the running program; empty when it cannot be read.
inline std::string ThisProgram() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return self;
}

}  // namespace skyloom::test
