#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/coreservices/MappedReads.h"

namespace {

// A file of three pages of known bytes, mapped, and cut to one page by the
// test when it likes: the other two pages of the mapping are then lost.
class MappedReads : public ::testing::Test {
 protected:
  std::string path;
  int fd = -1;
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  SkyloomFileMapping mapping;
  void SetUp() override {
    char tmpl[] = "/tmp/skyloom-mapped-XXXXXX";
    fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path = tmpl;
    std::vector<uint8_t> bytes(3 * page);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_TRUE(SkyloomMapFileForReading(fd, bytes.size(), &mapping));
  }
  void TearDown() override {
    SkyloomUnmapFile(&mapping);
    EXPECT_EQ(mapping.bytes, nullptr);
    close(fd);
    unlink(path.c_str());
  }
  // Bytes from .. to of the mapping added up through a guarded read, ~0 when
  // the read failed; and the same bytes as they were written.
  unsigned sumOf(size_t from, size_t to) {
    unsigned sum = 0;
    auto read = [&] {
      for (size_t i = from; i < to; ++i) sum += mapping.bytes[i];
    };
    return SkyloomReadMappedFile(mapping, read) ? sum : ~0u;
  }
  static unsigned written(size_t from, size_t to) {
    unsigned sum = 0;
    for (size_t i = from; i < to; ++i) sum += uint8_t(i * 7);
    return sum;
  }
};

TEST_F(MappedReads, ReadsTheFileAndFailsOnPagesCutFromIt) {
  EXPECT_EQ(sumOf(2 * page, 3 * page), written(2 * page, 3 * page));
  ASSERT_EQ(ftruncate(fd, off_t(page)), 0);
  EXPECT_EQ(sumOf(0, 3 * page), ~0u);
  EXPECT_EQ(sumOf(2 * page, 3 * page), ~0u);  // and again: the guard stands after a failure
  EXPECT_EQ(sumOf(0, page), written(0, page));  // the page the file kept
}

// A bus error outside every guarded read goes to the action that was there
// before the guard was put in: a handler of the program's own, or the
// default, which ends the program. Each runs in a new process, whose first
// guarded read puts the guard in.
[[noreturn]] void earlier(int, siginfo_t*, void*) { _exit(7); }

void busErrorOutsideAGuardedRead(bool ownHandler) {
  if (ownHandler) {
    struct sigaction mine {};
    mine.sa_sigaction = earlier;
    mine.sa_flags = SA_SIGINFO;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGBUS, &mine, nullptr);
  }
  char tmpl[] = "/tmp/skyloom-mapped-XXXXXX";
  const int fd = mkstemp(tmpl);
  unlink(tmpl);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> bytes(2 * page, 1);
  SkyloomFileMapping m;
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
      !SkyloomMapFileForReading(fd, bytes.size(), &m))
    _exit(3);
  unsigned sum = 0;
  auto read = [&] { sum += m.bytes[page]; };
  if (!SkyloomReadMappedFile(m, read) || sum != 1 || ftruncate(fd, 0) != 0) _exit(4);
  volatile uint8_t b = m.bytes[page];
  (void)b;
  _exit(0);
}

TEST(MappedReadsDeathTest, OtherBusErrorsReachTheEarlierAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(busErrorOutsideAGuardedRead(true), testing::ExitedWithCode(7), "");
  // The default action, or where a sanitizer watches, its report of the
  // error, which ends the program with an exit code or an abort.
  auto diedOfIt = [](int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT;
    const int code = WEXITSTATUS(status);
    return code != 0 && code != 3 && code != 4 && code != 7;
  };
  EXPECT_EXIT(busErrorOutsideAGuardedRead(false), diedOfIt, "");
}

}  // namespace
