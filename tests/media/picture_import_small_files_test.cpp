// Pictures of a few bytes whose headers promise enormous pictures: each is
// imported in a child process of its own, whose peak of resident memory is
// read from the kernel, so what the import made is measured whole, libraries
// included. The files are the ones kept in the fuzz corpora.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "media/PictureImport.h"
#include "platform/coreservices/Files.h"

namespace {

// The kernel's figure from /proc/self/status, in kB ("VmHWM", "VmRSS").
long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

struct Outcome {
  OSErr err = 1;
  UInt32 width = 0, height = 0;
  long grownKB = -1;  // the peak's growth during the import
};

// Imports the file into RGB48 as the stacking and image windows do, in a
// child; the peak is the child's own, from its fork on.
Outcome ImportInChild(const std::string& path) {
  int fds[2];
  Outcome out;
  if (pipe(fds) != 0) return out;
  std::fflush(stdout);  // the child inherits no unwritten output
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Outcome o;
    const long before = StatusKB("VmRSS");
    FSRef ref{};
    UInt32 rowBytes = 0;
    Ptr buffer = nullptr;
    o.err = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
    if (o.err == noErr) o.err = ImportFileIntoRGB48Ptr(ref, &o.width, &o.height, &rowBytes, &buffer);
    std::free(buffer);
    o.grownKB = StatusKB("VmHWM") - before;
    (void)!write(fds[1], &o, sizeof o);
    _exit(0);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &out, sizeof out) != ssize_t(sizeof out)) out = Outcome{};
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return out;
}

TEST(PictureImportOfTinyFiles, HeadersThatPromiseHugePicturesCostNoMoreThanTheirDataCanFill) {
  const std::string corpus = std::string(SKYLOOM_SOURCE_DIR) + "/fuzz/corpus/";
  const struct {
    const char* file;
    bool decodes;
    UInt32 width, height;
  } cases[] = {
      // A 1 x 1 picture on a 10028 x 11310 screen: the screen beyond the
      // picture holds nothing of the file's, and is left out.
      {"fuzz_picture_gif/gif-34-bytes-huge-screen.gif", true, 1, 1},
      // A 6 x 4 picture on a 1536 x 11012 screen.
      {"fuzz_picture_gif/gif-54-bytes-slow.gif", true, 6, 4},
      // Strips far larger than the file holds: refused before anything is made.
      {"fuzz_picture_tiff/tiff-228-bytes-huge-strips.tif", false, 0, 0},
      // A JPEG header of 8000 x 8000 over the data of 16 x 8.
      {"fuzz_picture_jpeg/header_promising_a_huge_picture.jpg", false, 0, 0},
      // The same file as it was made: it decodes.
      {"fuzz_picture_jpeg/rgb.jpg", true, 16, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = ImportInChild(corpus + c.file);
    ASSERT_GE(o.grownKB, 0) << "the child reported nothing";
    std::printf("%s: %s, peak grew by %ld kB\n", c.file, o.err == noErr ? "decoded" : "refused", o.grownKB);
    EXPECT_LT(o.grownKB, 64 * 1024) << "peak grew by " << o.grownKB << " kB";
    if (c.decodes) {
      EXPECT_EQ(o.err, noErr);
      EXPECT_EQ(o.width, c.width);
      EXPECT_EQ(o.height, c.height);
    } else {
      EXPECT_NE(o.err, noErr);
    }
  }
}

}  // namespace
