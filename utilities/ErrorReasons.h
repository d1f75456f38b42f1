// What a File Manager or memory status means, in words a user understands:
// "Err = -34" alone tells nobody that the disk is full. Messages keep their
// code and add the reason after it.
#pragma once
#include <cstddef>

#include "platform/coreservices/MacTypes.h"

// The reason in words ("the disk is full", "the folder cannot be written"),
// or null when the status has none (0 and statuses not listed).
const char* myErrorReasonText(OSStatus err);
// Adds " (reason)" to the text in place, before its trailing line breaks,
// when the status has a reason and it fits in size bytes; the text is
// otherwise left as it is.
void myAppendErrorReason(char* text, size_t size, OSStatus err);
