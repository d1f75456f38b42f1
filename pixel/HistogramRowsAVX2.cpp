// The histogram's row counting compiled for AVX2: 32 pixels a step.
#include "pixel/HistogramRows.h"

#if defined(__AVX2__)
void skyloomCountRowsAVX2(const UInt8* buffer, UInt32 height, UInt32 rowBytes, UInt32 counted, UInt8 base,
                          Lanes& lanes, UInt64 window[8]) {
  countRows<Avx2>(buffer, height, rowBytes, counted, base, lanes, window);
}
#endif
