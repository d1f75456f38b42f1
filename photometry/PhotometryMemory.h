// The blocks of the photometry and astrometry commands and their selection
// windows (records, display copies, picture pixels, the star search's runs):
// tests make one of them fail through SkyloomFailAllocationAfter
// (platform/coreservices/CoreServices.h) to check each command's
// out-of-memory path.
#pragma once
#include <cstddef>

// malloc, or null when it fails or a test made this allocation fail.
// Released by free().
void* myPhotometryAlloc(size_t bytes);
