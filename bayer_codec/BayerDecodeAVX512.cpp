// The 16-bit converters again, compiled for AVX-512 (this file alone is built
// with -mavx512f -mavx512bw): the gradient method sixteen pixels a step.
// Bayer_DecodetoPixMap calls them only on a processor that has AVX-512; the
// bytes are the same.
#include "bayer_codec/BayerDecodeConverters.h"

#if defined(__AVX512F__)
void bayer_codec_detail::decodeWideAVX512(const Frame& f, UInt32 method) { decodeWide(f, method); }
#endif
