// The pixel areas chosen on the reference frame: 500 entries {x, y} of the
// scaled frame, filled from the front; an entry whose x is 0 is empty.
#pragma once
#include "platform/coreservices/MacTypes.h"

struct PixelAreaEntry {
  UInt32 x, y;
};
constexpr UInt32 kMyPixelAreaListSize = 500;
using PixelAreaList = PixelAreaEntry[kMyPixelAreaListSize];

// Entries in use: those whose x is not 0 (the sheet fills from the front, so
// they are the first ones).
inline UInt32 myCountPixelAreas(const PixelAreaEntry* list) {
  UInt32 n = 0;
  for (UInt32 i = 0; list != nullptr && i < kMyPixelAreaListSize; ++i) n += list[i].x != 0 ? 1 : 0;
  return n;
}
