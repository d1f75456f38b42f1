// Statuses in words, added to the messages that carry only a code.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utilities/ErrorReasons.h"

namespace {

// The system's statuses, the camera driver's and the POSIX error numbers
// (1 to 4095) that thread functions and system calls give, each in words;
// the suffix is what lines that print the code themselves add.
TEST(ErrorReasons, StatusesAndErrorNumbersHaveTheirWordsAndOthersNone) {
  const struct {
    OSStatus err;
    const char* words;
  } cases[] = {
      {dskFulErr, "the disk is full"},
      {vLckdErr, "the folder cannot be written"},
      {permErr, "permission was refused"},
      {fnfErr, "the file or folder does not exist"},
      {ioErr, "the disk could not be read or written"},
      {memFullErr, "not enough memory"},
      {-1712, "the time ran out"},
      {-2201, "the camera does not offer that format, mode or feature"},
      {OSStatus(0xE00002C1), "permission was refused"},
      {OSStatus(0xE00002D6), "the device did not answer in time"},
      {OSStatus(0xE00002DB), "the bus has no bandwidth left"},
      {EROFS, "the file system is read-only"},
      {ENOSPC, "the disk is full"},
      {EACCES, "permission was refused"},
      {EAGAIN, "the system has no resources left for it"},
      {EBUSY, "it is still in use"},
      {noErr, nullptr},
      {paramErr, nullptr},  // too many different things to say one of them
      {-9999, nullptr},
      {4095, nullptr},
      {OSStatus(0xE00002FF), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const char* words = myErrorReasonText(c.err);
    if (c.words == nullptr) {
      EXPECT_EQ(words, nullptr);
      EXPECT_EQ(myErrorReasonSuffix(c.err), "");
    } else {
      EXPECT_STREQ(words, c.words);
      EXPECT_EQ(myErrorReasonSuffix(c.err), std::string(" (") + c.words + ")");
    }
  }
}

TEST(ErrorReasons, TheReasonGoesBeforeTheLineBreakAndOnlyWhenItFits) {
  const struct {
    const char* text;
    OSStatus err;
    size_t size;
    const char* after;
  } cases[] = {
      {"ORXDCAMCreateMovie Failed with Err = -46\n", vLckdErr, 96,
       "ORXDCAMCreateMovie Failed with Err = -46 (the folder cannot be written)\n"},
      {"Err = -34 - Frame not saved", dskFulErr, 96, "Err = -34 - Frame not saved (the disk is full)"},
      {"Err = -1", -1, 96, "Err = -1"},                                // no words for it
      {"Err = -34", dskFulErr, 9 + 19 + 1, "Err = -34 (the disk is full)"},  // just fits
      {"Err = -34", dskFulErr, 9 + 19, "Err = -34"},                   // one byte short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char text[128];
    std::memset(text, 'x', sizeof text);
    std::strcpy(text, c.text);
    myAppendErrorReason(text, c.size, c.err);
    EXPECT_EQ(std::string(text), c.after);
    EXPECT_EQ(text[c.size], 'x') << "nothing written past the buffer";
  }
}

}  // namespace
