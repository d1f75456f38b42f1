/*
 * Runs the current test again as a child of this same program, with the parent's GTEST_ variables
 * dropped and the test's own added, its standard output and error going to a temporary log file.
 * The parent polls for the child's end under a five-minute hang guard, reads the log back and
 * deletes the log. It then removes the folders that the child named on tagged lines through
 * LeaveToParent. RunThisTestUntilKilled reads the wait status that RunThisTestInChild returns.
 */
#include "tests/support/KilledChild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace skyloom::test {

namespace {

// The line a child says a folder with; only temporary folders of the tests
// are taken.
constexpr const char* kLeftTag = "skyloom-test-child-leaves: ";
constexpr const char* kTestFolders = "/tmp/skyloom-";

void RemoveWhatTheChildLeft(const std::string& output) {
  size_t at = 0;
  // Each tagged line is handled in turn. A folder is removed only when it starts with the test
  // prefix and holds no "/..", so a named path cannot climb out of that prefix. Removal errors are
  // ignored.
  while ((at = output.find(kLeftTag, at)) != std::string::npos) {
    at += std::strlen(kLeftTag);
    // When the last tag has no newline, find gives npos and substr takes the rest of the output.
    const std::string folder = output.substr(at, output.find('\n', at) - at);
    if (folder.rfind(kTestFolders, 0) == 0 && folder.find("/..") == std::string::npos) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
}

}  // namespace

void LeaveToParent(const std::string& folder) {
  std::printf("%s%s\n", kLeftTag, folder.c_str());
  // The child is meant to die by SIGKILL, which discards stdio buffers, so without this flush the
  // line might never reach the log.
  std::fflush(stdout);
}

bool RunThisTestUntilKilled(const std::vector<std::string>& variables, std::string* output) {
  const int status = RunThisTestInChild(variables, output);
  // -1 is checked first because it marks a failure here, not a wait status.
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int RunThisTestInChild(const std::vector<std::string>& variables, std::string* output) {
  output->clear();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (info == nullptr || n <= 0) {
    *output = "the test program or its test cannot be named";
    return -1;
  }
  self[n] = 0;
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  // The child's report file and sharding are the run's, not its own.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "GTEST_", 6) != 0) env.push_back(*e);
  env.insert(env.end(), variables.begin(), variables.end());
  std::vector<char*> argv = {self, filter.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char logPath[] = "/tmp/skyloom-child-XXXXXX";
  const int log = mkstemp(logPath);
  if (log < 0) {
    *output = std::string("no log for the child: ") + std::strerror(errno);
    return -1;
  }
  // mkstemp only creates the uniquely named file; the spawn's file action reopens it as the
  // child's stdout, so O_CREAT is not needed there.
  close(log);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, logPath, O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  int status = 0;
  bool hung = false;
  if (spawned == 0) {
    // A hang guard only: a child stuck before its kill (waiting on something
    // that never comes) is ended, and the test fails saying so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    pid_t ended = 0;
    // The loop goes on while the child still runs or the wait was interrupted, sleeping 20 ms a
    // turn.
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        kill(pid, SIGKILL);
        // The blocking wait reaps the killed child and fills status.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::ifstream in(logPath);
  *output = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(logPath);
  // This runs before the failure checks, so the child's folders go even when it hung.
  RemoveWhatTheChildLeft(*output);
  if (spawned != 0) {
    *output += std::string("the child could not be started: ") + std::strerror(spawned);
    return -1;
  }
  if (hung) {
    *output += "the child was still running after five minutes: the test ended it";
    return -1;
  }
  return status;
}

}  // namespace skyloom::test
