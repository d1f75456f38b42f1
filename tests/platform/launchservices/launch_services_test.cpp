// Opening a document through the desktop's opener (replaced here).
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/launchservices/LaunchServices.h"
#include "tests/support/TestFiles.h"

namespace {

// Each test works in a folder of its own, which is also its configuration
// directory's home.
class LaunchServices : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[PATH_MAX];
    ASSERT_NE(realpath(folder_.path.c_str(), real), nullptr);
    dir = real;
    SkyloomSetConfigurationDirectory((dir + "/config").c_str());
  }
  void TearDown() override { SkyloomSetConfigurationDirectory(nullptr); }
  // A one-byte file of that name in the folder, and its reference.
  void MakeFile(const std::string& name, std::string* file, FSRef* ref) {
    *file = dir + "/" + name;
    std::ofstream(*file) << "x";
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(file->c_str()), ref, nullptr), noErr);
  }
  skyloom::test::TempDir folder_{"skyloom_ls"};
  std::string dir;
};

TEST_F(LaunchServices, TheOpenerGetsTheFilesPathAndMissingFilesAreRefused) {
  std::string file;
  FSRef ref;
  MakeFile("movie 1.mov", &file, &ref);
  if (HasFatalFailure()) return;

  std::vector<std::string> opened;
  SkyloomSetFileOpener([&](const std::string& path) {
    opened.push_back(path);
    return opened.size() == 1 ? OSStatus(noErr) : OSStatus(kLSApplicationNotFoundErr);
  });
  EXPECT_EQ(LSOpenFSRef(&ref, nullptr), noErr);
  EXPECT_EQ(LSOpenFSRef(&ref, nullptr), kLSApplicationNotFoundErr);  // the opener's answer
  EXPECT_EQ(LSOpenFSRef(nullptr, nullptr), paramErr);
  unlink(file.c_str());
  EXPECT_EQ(LSOpenFSRef(&ref, nullptr), fnfErr);
  EXPECT_EQ(opened, (std::vector<std::string>{file, file}));
  SkyloomSetFileOpener(nullptr);
}

// The real opener, a stand-in xdg-open first on the PATH: its exit 3 comes
// to the main thread's run loop (not to the thread that watched it), an
// exit 0 brings nothing.
TEST_F(LaunchServices, AnOpenerThatFindsNoApplicationIsHandedToTheMainLoop) {
  std::string file;
  FSRef ref;
  MakeFile("frame.tiff", &file, &ref);
  if (HasFatalFailure()) return;
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir + ":" + path).c_str(), 1);
  for (int exitStatus : {3, 0}) {
    SCOPED_TRACE(exitStatus);
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nexit " << exitStatus << "\n";
    ASSERT_EQ(chmod((dir + "/xdg-open").c_str(), 0755), 0);
    std::vector<std::string> failed;
    std::vector<int> statuses;
    const long finished = SkyloomOpenersFinished();
    ASSERT_EQ(SkyloomLSOpenFSRefWatched(&ref,
                                        [&](const std::string& p, int status) {
                                          EXPECT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
                                          failed.push_back(p);
                                          statuses.push_back(status);
                                        }),
              noErr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (SkyloomOpenersFinished() == finished && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(failed.empty()) << "nothing runs before the main loop turns";
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    EXPECT_EQ(failed, exitStatus != 0 ? std::vector<std::string>{file} : std::vector<std::string>{});
    EXPECT_EQ(statuses, exitStatus != 0 ? std::vector<int>{exitStatus} : std::vector<int>{});
  }
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
