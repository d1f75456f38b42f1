// The converters of Bayer_DecodetoPixMap, instantiated in every translation
// unit that includes this: BayerDecode.cpp for the build's baseline,
// BayerDecodeAVX2.cpp for AVX2 and BayerDecodeAVX512.cpp for AVX-512 (16-bit
// samples only), chosen at run time.
// Internal to the decompressor.
#pragma once
#include "bayer_codec/BayerDecode.h"
#include "platform/kernels/BayerDemosaicRules.h"

namespace bayer_codec_detail {

struct Frame {
  const void* src;
  void* dst;
  UInt32 rowBytes, width, height;
  bool otherFamily;
  UInt8 rowPhase;
};

// 16-bit samples by method into the depth of rowBytes / width; AVX2 build.
void decodeWideAVX2(const Frame& f, UInt32 method);
// The same, AVX-512 build.
void decodeWideAVX512(const Frame& f, UInt32 method);
// 8-bit samples by method into ARGB32; AVX2 build.
void decodeNarrowAVX2(const Frame& f, UInt32 method);

}  // namespace bayer_codec_detail

namespace {

using namespace skyloom_bayer;
using bayer_codec_detail::Frame;

template <class L, class S>
void cells(const Frame& f) {
  demosaicLQ<L, S>(f.src, f.dst, f.rowBytes, f.width, f.height, f.otherFamily, f.rowPhase, true);
}
template <class L, class S>
void bilinear(const Frame& f) {
  demosaicMQ<L, S>(f.src, f.dst, f.rowBytes, f.width, f.height, f.otherFamily, f.rowPhase, true);
}
template <class L, class S>
void gradients(const Frame& f, UInt32 maxValue) {
  demosaicHQ<L, S, true>(f.src, f.dst, f.rowBytes, f.width, f.height, f.otherFamily, f.rowPhase, maxValue, true);
}

// 8-bit samples, always into ARGB32; an unknown method draws nothing.
[[maybe_unused]] void decodeNarrow(const Frame& f, UInt32 method) {
  switch (method) {
    case kBayerMethodCells: cells<Load8, SinkARGB>(f); break;
    case kBayerMethodBilinear: bilinear<Load8, SinkARGB>(f); break;
    case kBayerMethodGradients: gradients<Load8, SinkARGB>(f, 255); break;
    default: break;
  }
}

// The 16-bit converters under the names the codec's documents give them. A
// family-A and a family-B member are one instantiation: the template reads the
// family from the frame. At depth 32 and, for family A, at depth 48 the
// bilinear method has no name of its own; the named member serves both.
[[maybe_unused]] void myBilinearBayer16To32(const Frame& f) { bilinear<Load16BEHi, SinkARGB>(f); }
[[maybe_unused]] void myBilinearBayer16To48B(const Frame& f) { bilinear<Load16BE, SinkB48r>(f); }
[[maybe_unused]] void myBilinearBayer16To64A(const Frame& f) { bilinear<Load16BE, SinkB64a>(f); }
[[maybe_unused]] void myBilinearBayer16To64B(const Frame& f) { bilinear<Load16BE, SinkB64a>(f); }
[[maybe_unused]] void myCellBayer16To48A(const Frame& f) { cells<Load16BE, SinkB48r>(f); }
[[maybe_unused]] void myCellBayer16To48B(const Frame& f) { cells<Load16BE, SinkB48r>(f); }
[[maybe_unused]] void myWindowBayer16To48A(const Frame& f) { gradients<Load16BE, SinkB48r>(f, 65535); }
[[maybe_unused]] void myWindowBayer16To48B(const Frame& f) { gradients<Load16BE, SinkB48r>(f, 65535); }
[[maybe_unused]] void myWindowBayer16To64A(const Frame& f) { gradients<Load16BE, SinkB64a>(f, 65535); }
[[maybe_unused]] void myWindowBayer16To64B(const Frame& f) { gradients<Load16BE, SinkB64a>(f, 65535); }

// 16-bit big-endian samples: the depth (rowBytes / width) x 8 picks the
// converter; any other depth, or an unknown method, draws nothing.
[[maybe_unused]] void decodeWide(const Frame& f, UInt32 method) {
  const bool b = f.otherFamily;
  switch ((f.rowBytes / f.width) * 8) {
    case 32:
      switch (method) {
        case kBayerMethodCells: cells<Load16BEHi, SinkARGB>(f); break;
        case kBayerMethodBilinear: myBilinearBayer16To32(f); break;
        case kBayerMethodGradients: gradients<Load16BE, SinkARGBHi>(f, 65535); break;
        default: break;
      }
      break;
    case 48:
      switch (method) {
        case kBayerMethodCells: b ? myCellBayer16To48B(f) : myCellBayer16To48A(f); break;
        case kBayerMethodBilinear: myBilinearBayer16To48B(f); break;
        case kBayerMethodGradients: b ? myWindowBayer16To48B(f) : myWindowBayer16To48A(f); break;
        default: break;
      }
      break;
    case 64:
      // Method 0 has no cell converter at this depth: it is drawn bilinear.
      switch (method) {
        case kBayerMethodCells:
        case kBayerMethodBilinear: b ? myBilinearBayer16To64B(f) : myBilinearBayer16To64A(f); break;
        case kBayerMethodGradients: b ? myWindowBayer16To64B(f) : myWindowBayer16To64A(f); break;
        default: break;
      }
      break;
    default:
      break;
  }
}

}  // namespace
