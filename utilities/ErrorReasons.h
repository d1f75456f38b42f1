// What a status means, in words a user understands: "Err = -34" alone tells
// nobody that the disk is full. Messages keep their code and add the reason
// after it.
#pragma once
#include <cstddef>
#include <string>

#include "platform/coreservices/MacTypes.h"

// The reason in words ("the disk is full", "the folder cannot be written"),
// or null when the status has none (0 and statuses not listed). Besides the
// system's statuses (File Manager, memory, the camera driver's 0xE00002xx),
// codes from 1 to 4095 are the POSIX error numbers that system calls and
// thread functions give (30: the file system is read-only).
const char* myErrorReasonText(OSStatus err);
// " (reason)" when the status has a reason, else "": for lines that print
// the code themselves, as in
//   fprintf(stderr, "... Err = %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
std::string myErrorReasonSuffix(OSStatus err);
// Adds " (reason)" to the text in place, before its trailing line breaks,
// when the status has a reason and it fits in size bytes; the text is
// otherwise left as it is.
void myAppendErrorReason(char* text, size_t size, OSStatus err);
