// What a POSIX error number (errno, or the result of a thread function)
// means, in words a user understands: "Err = 30" alone does not say that the
// disk is read-only. Lines that print such a number add the reason after it.
#pragma once
#include <string>

// The reason in words ("the disk is full", "the file system is read-only"),
// or null for 0 and numbers not listed.
const char* SkyloomErrnoReasonText(int number);
// " (reason)" for a number that has one, else "": for lines that print the
// number themselves.
std::string SkyloomErrnoReasonSuffix(int number);
