/*
 * Exported Bayer demosaic entry points, each generated by a macro that fixes the loader, sink,
 * pattern flag (true for the GRBG-named kernels) and, for high quality, the maximum sample value.
 * Each passes the runtime SIMD switch, myMediaSIMDEnabled(), down to the shared templates. When
 * AVX2 is compiled in and the host reports it, the high-quality kernels first go to the AVX2
 * build. myBayerHQCpuPath tells which CPU path that choice lands on.
 */
#include "platform/kernels/BayerDemosaic.h"

#include "platform/kernels/BayerDemosaicAVX2.h"
#include "platform/kernels/BayerDemosaicRules.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/kernels/MediaSIMD.h"

using namespace skyloom_bayer;

SInt32 myEX8PixArrs(const void* src, UInt32 width, UInt32 height, UInt32 x, UInt32 y, UInt16* pixArr) {
  return extract<Load8>(src, width, height, x, y, pixArr);
}

SInt32 myEX16PixArrs(const void* src, UInt32 width, UInt32 height, UInt32 x, UInt32 y, UInt16* pixArr) {
  return extract<Load16>(src, width, height, x, y, pixArr);
}

// Always returns 0.
OSStatus myGRDPixArrs(const UInt16* pixArr, UInt8 isGreenSite, UInt8 isRedRow, UInt32 maxValue, UInt16* red,
                      UInt16* green, UInt16* blue) {
  windowToPixels<false>(pixArr, isGreenSite, isRedRow, maxValue, red, green, blue);
  return 0;
}

// Reports the path the high-quality kernels will use. Plain when SIMD is not compiled in or is
// switched off at run time. Otherwise the host's path is capped at the best one built, AVX2 or
// SSE2, so a host above AVX2 reports AVX2. This relies on the paths being ordered from least to
// most capable.
MyCpuPath myBayerHQCpuPath() {
#if SKYLOOM_MEDIA_SSE2
  if (!myMediaSIMDEnabled()) return kMyCpuPathPlain;
  const MyCpuPath path = myCpuPath();
#if SKYLOOM_MEDIA_AVX2
  return path >= kMyCpuPathAVX2 ? kMyCpuPathAVX2 : path;
#else
  return path >= kMyCpuPathSSE2 ? kMyCpuPathSSE2 : path;
#endif
#else
  return kMyCpuPathPlain;
#endif
}

// Kernels made here go straight to the template, which receives the runtime SIMD switch.
#define SKYLOOM_KERNEL(name, impl, L, S, grbg)                                                      \
  void name(const void* src, void* dst, UInt32 dstRowBytes, UInt32 width, UInt32 height, UInt8 flag) { \
    impl<L, S>(src, dst, dstRowBytes, width, height, grbg, flag, myMediaSIMDEnabled());               \
  }
// The high-quality kernels take their AVX2 build where the host has it.
#if SKYLOOM_MEDIA_AVX2
#define SKYLOOM_HQ_AVX2(avx2, grbg)                                               \
  if (myMediaSIMDEnabled() && myCpuPath() >= kMyCpuPathAVX2) {                    \
    skyloom_bayer_avx2::avx2(src, dst, dstRowBytes, width, height, grbg, flag); \
    return;                                                                       \
  }
#else
// Without an AVX2 build this expands to nothing, so the kernel falls through to demosaicHQ.
#define SKYLOOM_HQ_AVX2(avx2, grbg)
#endif
// maxValue is 255 for 8-bit input and 65535 for 16-bit input.
#define SKYLOOM_HQ_KERNEL(name, L, S, grbg, maxValue, avx2)                                           \
  void name(const void* src, void* dst, UInt32 dstRowBytes, UInt32 width, UInt32 height, UInt8 flag) { \
    SKYLOOM_HQ_AVX2(avx2, grbg)                                                                       \
    demosaicHQ<L, S>(src, dst, dstRowBytes, width, height, grbg, flag, maxValue, myMediaSIMDEnabled());  \
  }

// The 16-bit ARGB32 variants in the low- and medium-quality groups use Load16Hi with SinkARGB,
// unlike the high-quality ones below, which pair Load16 with SinkARGBHi.
SKYLOOM_KERNEL(BayerRGGB8_LQ_ARGB32, demosaicLQ, Load8, SinkARGB, false)
SKYLOOM_KERNEL(BayerGRBG8_LQ_ARGB32, demosaicLQ, Load8, SinkARGB, true)
SKYLOOM_KERNEL(BayerRGGB16_LQ_RGB48, demosaicLQ, Load16, SinkRGB48, false)
SKYLOOM_KERNEL(BayerGRBG16_LQ_RGB48, demosaicLQ, Load16, SinkRGB48, true)
SKYLOOM_KERNEL(BayerRGGB16_LQ_ARGB32, demosaicLQ, Load16Hi, SinkARGB, false)
SKYLOOM_KERNEL(BayerGRBG16_LQ_ARGB32, demosaicLQ, Load16Hi, SinkARGB, true)

SKYLOOM_KERNEL(BayerRGGB8_MQ_ARGB32, demosaicMQ, Load8, SinkARGB, false)
SKYLOOM_KERNEL(BayerGRBG8_MQ_ARGB32, demosaicMQ, Load8, SinkARGB, true)
SKYLOOM_KERNEL(BayerRGGB16_MQ_RGB48, demosaicMQ, Load16, SinkRGB48, false)
SKYLOOM_KERNEL(BayerGRBG16_MQ_RGB48, demosaicMQ, Load16, SinkRGB48, true)
SKYLOOM_KERNEL(BayerRGGB16_MQ_ARGB32, demosaicMQ, Load16Hi, SinkARGB, false)
SKYLOOM_KERNEL(BayerGRBG16_MQ_ARGB32, demosaicMQ, Load16Hi, SinkARGB, true)

SKYLOOM_HQ_KERNEL(BayerRGGB8_HQ_ARGB32, Load8, SinkARGB, false, 255u, hq8ARGB32)
SKYLOOM_HQ_KERNEL(BayerGRBG8_HQ_ARGB32, Load8, SinkARGB, true, 255u, hq8ARGB32)
SKYLOOM_HQ_KERNEL(BayerRGGB16_HQ_RGB48, Load16, SinkRGB48, false, 65535u, hq16RGB48)
SKYLOOM_HQ_KERNEL(BayerGRBG16_HQ_RGB48, Load16, SinkRGB48, true, 65535u, hq16RGB48)
SKYLOOM_HQ_KERNEL(BayerRGGB16_HQ_ARGB32, Load16, SinkARGBHi, false, 65535u, hq16ARGB32)
SKYLOOM_HQ_KERNEL(BayerGRBG16_HQ_ARGB32, Load16, SinkARGBHi, true, 65535u, hq16ARGB32)

SKYLOOM_KERNEL(BayerRGGB8_MONO_ARGB32, demosaicMQ, Load8, SinkMonoARGB, false)
SKYLOOM_KERNEL(BayerGRBG8_MONO_ARGB32, demosaicMQ, Load8, SinkMonoARGB, true)
SKYLOOM_KERNEL(BayerRGGB16_MONO_ARGB32, demosaicMQ, Load16Hi, SinkMonoARGB, false)
SKYLOOM_KERNEL(BayerGRBG16_MONO_ARGB32, demosaicMQ, Load16Hi, SinkMonoARGB, true)
SKYLOOM_KERNEL(BayerRGGB16_MONO16, demosaicMQ, Load16, SinkMono16, false)
SKYLOOM_KERNEL(BayerGRBG16_MONO16, demosaicMQ, Load16, SinkMono16, true)
