/*
 * Frame-buffer allocation that a test hook can force to fail; a zero-byte request gets one byte.
 */
#include "media/MediaMemory.h"

#include <cstdlib>

#include "platform/coreservices/CoreServices.h"

void* myMediaAlloc(size_t bytes) {
  if (SkyloomAllocationShouldFail()) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void myMediaFree(void* p) { std::free(p); }
