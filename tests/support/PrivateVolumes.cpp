/*
 * Runs a disk-fault test twice. The parent re-executes the test program under unshare(1), filtered
 * to the current test, and passes the volume root and its own mount-namespace inode in the
 * environment. The child sees the root variable, checks that its namespace differs, mounts one
 * sized tmpfs per volume (read-only where asked) and creates a marker file. The parent judges the
 * run by the child's exit and by the marker, then removes the root. FreeBytes, FillVolume and
 * FolderNames work on those volumes from the test body.
 */
#include "tests/support/PrivateVolumes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace skyloom::test {

namespace {

// Its presence tells InPrivateVolumes it runs in the child; its value is the folder holding the
// volume mount points.
constexpr const char* kRootVariable = "SKYLOOM_PRIVATE_VOLUMES";
constexpr const char* kParentNamespaceVariable = "SKYLOOM_PRIVATE_VOLUMES_PARENT_NS";
// Made by the child only after every mount succeeded, so the parent can tell a failed body from a
// failed setup.
constexpr const char* kReachedMarker = ".reached";

std::string errnoText(int e) { return std::string(std::strerror(e)) + " (errno " + std::to_string(e) + ")"; }

// The mount namespace a process is in, as the inode of its /proc entry.
std::string mountNamespace() {
  struct stat st;
  // An empty result makes runChild fail and mountVolumes refuse to mount.
  if (stat("/proc/self/ns/mnt", &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Variables of the test run that must not reach the child: its own report
// file and sharding (the one test it runs could fall in another shard).
bool passedToChild(const char* entry) {
  // Prefix match; the parent's own two variables are dropped here so that only the values pushed
  // after the copy reach the child.
  for (const char* name : {"GTEST_OUTPUT=", "GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE=",
                           "SKYLOOM_PRIVATE_VOLUMES=", "SKYLOOM_PRIVATE_VOLUMES_PARENT_NS="})
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return false;
  return true;
}

// The parent: runs this test again in the child and judges its end.
void runChild(const std::vector<PrivateVolume>& volumes) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(info, nullptr) << "InPrivateVolumes is called from a test body";
  const std::string ns = mountNamespace();
  ASSERT_FALSE(ns.empty()) << "the mount namespace cannot be read: " << errnoText(errno);
  char self[PATH_MAX];
  // readlink writes no terminator; one byte is kept free for the one set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0) << "the test program's path cannot be read: " << errnoText(errno);
  self[n] = 0;

  std::string root = "/tmp/skyloom-volumes-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so root names the real folder afterwards.
  ASSERT_NE(mkdtemp(root.data()), nullptr) << errnoText(errno);
  for (const PrivateVolume& v : volumes)
    ASSERT_EQ(mkdir((root + "/" + v.name).c_str(), 0755), 0) << v.name << ": " << errnoText(errno);

  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Private propagation keeps the child's mounts out of the shared namespace; "--" stops unshare
  // from reading the test program's arguments as its own.
  std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", "--", self, filter};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (passedToChild(*e)) env.push_back(*e);
  env.push_back(std::string(kRootVariable) + "=" + root);
  env.push_back(std::string(kParentNamespaceVariable) + "=" + ns);
  std::vector<char*> argv, envp;
  // These pointers point into args and env, which must stay alive and unchanged until posix_spawnp
  // has run.
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  // The child shares stdout and stderr; flushing keeps the parent's buffered text ahead of the
  // child's.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data());
  int status = 0;
  if (spawned == 0) {
    // Retries waits cut short by a signal; if the spawn failed, status stays 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The marker is read and the root removed before any assertion, because a failed ASSERT returns
  // and would leave the folder behind.
  const bool reached = access((root + "/" + kReachedMarker).c_str(), F_OK) == 0;
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  ASSERT_EQ(spawned, 0) << "unshare(1) could not be started to make a mount namespace: " << errnoText(spawned)
                        << "; util-linux provides it";
  ASSERT_TRUE(WIFEXITED(status)) << "the test's run in a mount namespace of its own was ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " (its output is above)";
  ASSERT_TRUE(reached) << "the test's run in a mount namespace of its own never reached the test body (exit status "
                       << WEXITSTATUS(status) << "): unshare or the volumes failed, the reason is above";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in its mount namespace (its output is above)";
}

// The child: mounts the volumes in its own namespace.
void mountVolumes(const std::vector<PrivateVolume>& volumes, const std::string& root, bool* ok) {
  *ok = false;
  const char* parent = std::getenv(kParentNamespaceVariable);
  const std::string ns = mountNamespace();
  // Mounting in the namespace everybody shares would change the machine.
  ASSERT_TRUE(parent != nullptr && !ns.empty() && ns != parent)
      << "not in a mount namespace of its own (" << ns << "): nothing is mounted";
  for (const PrivateVolume& v : volumes) {
    const std::string at = root + "/" + v.name;
    const std::string options = "size=" + std::to_string(v.bytes) + ",mode=0755";
    ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << "a tmpfs of " << v.bytes << " bytes cannot be mounted at " << at << ": " << errnoText(errno);
    if (v.readOnly) {
      ASSERT_EQ(mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
          << at << " cannot be made read-only: " << errnoText(errno);
    }
  }
  // The marker goes in the root itself, outside every tmpfs, so the parent sees it after the
  // child's mounts are gone.
  const int fd = open((root + "/" + kReachedMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << errnoText(errno);
  close(fd);
  *ok = true;
}

}  // namespace

// A failed ASSERT in mountVolumes returns only from that helper, so ok stays false unless its last
// step is reached.
bool InPrivateVolumes(const std::vector<PrivateVolume>& volumes, std::string* root) {
  const char* inChild = std::getenv(kRootVariable);
  if (inChild == nullptr) {
    runChild(volumes);
    // False tells the test body in the parent to return at once.
    return false;
  }
  bool ok = false;
  mountVolumes(volumes, inChild, &ok);
  if (root) *root = inChild;
  return ok;
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs v;
  if (statvfs(path.c_str(), &v) != 0) {
    ADD_FAILURE() << "statvfs " << path << ": " << errnoText(errno);
    return 0;
  }
  // f_bavail counts blocks free to unprivileged writers, in units of f_frsize (f_bsize when that
  // is 0): for example, 3000 × 4096 gives 12,288,000 bytes.
  return uint64_t(v.f_bavail) * (v.f_frsize ? v.f_frsize : v.f_bsize);
}

uint64_t FillVolume(const std::string& folder, uint64_t leave, const std::string& name) {
  const uint64_t before = FreeBytes(folder);
  // Already at or below `leave`: nothing is written.
  if (before <= leave) return before;
  const std::string path = folder + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "the filler " << path << " cannot be made: " << errnoText(errno);
    return before;
  }
  // Writes in 1 MiB blocks; the last write is cut to what is left.
  std::vector<char> block(1 << 20, 'f');
  uint64_t left = before - leave;
  while (left > 0) {
    const ssize_t n = write(fd, block.data(), size_t(std::min<uint64_t>(left, block.size())));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as EIO; ENOSPC also ends the filling and fails the test.
    if (n <= 0) {
      ADD_FAILURE() << "filling " << path << ": " << errnoText(n < 0 ? errno : EIO);
      break;
    }
    left -= uint64_t(n);
  }
  close(fd);
  // Measured again, since block rounding makes the result differ from `leave`.
  return FreeBytes(folder);
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // Sorted below because directory order is unspecified; a folder that cannot be opened yields no
  // names.
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) names.push_back(e.path().filename());
  if (error) ADD_FAILURE() << folder << ": " << error.message();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace skyloom::test
