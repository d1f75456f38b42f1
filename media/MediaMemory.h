// Temporary buffers of the frame converters and single-frame saving.
//
// Every such buffer comes from myMediaAlloc so that tests can make one fail
// (SkyloomFailAllocationAfter, platform/coreservices/CoreServices.h) and check
// the -108 paths (and, under ASan/LSan, that the other temporaries of a
// failing call are released).
#pragma once
#include <cstddef>

#include "platform/coreservices/MacTypes.h"

// malloc, or null when a test made this allocation fail or malloc fails.
void* myMediaAlloc(size_t bytes);
void myMediaFree(void* p);
