/*
 * Allocates with malloc, unless SkyloomAllocationShouldFail asks for a test-forced null.
 */
#include "photometry/PhotometryMemory.h"

#include <cstdlib>

#include "platform/coreservices/CoreServices.h"

void* myPhotometryAlloc(size_t bytes) { return SkyloomAllocationShouldFail() ? nullptr : std::malloc(bytes); }
