// Raw Bayer frames through the decompression layer: the component's
// Preflight, Initialize, BeginBand and DrawBand as the base decompressor
// drives them, against direct calls of the demosaic engine.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bayer_codec/BayerCodec.h"
#include "bayer_codec/BayerDecode.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/ImageCodec.h"

namespace {

constexpr OSType kBGGR = FOUR_CHAR_CODE("BGGR");
// kBGGR is both the subtype the decompress sequence and the default component are opened with and
// the cType of every description built here.
constexpr UInt8 kGuard = 0xA5;
// The four patterns in this order: the engine comparison walks them all, and the thread test picks
// one by i % 4.
const OSType kPatterns[] = {FOUR_CHAR_CODE("RGGB"), FOUR_CHAR_CODE("GBRG"), FOUR_CHAR_CODE("GRBG"),
                            FOUR_CHAR_CODE("BGGR")};

// Holds an ImageDescription together with a pointer to it, so that handle() can hand out the
// pointer's address as a handle. Because p points into this object's own d, a copied or moved
// Description would still point at the original. Each one must stay where it was built while its
// handle is in use.
struct Description {
  ImageDescription d{};
  ImageDescription* p = &d;
  Description(int w, int h, int depth, long dataSize, CodecQ quality) {
    d.idSize = sizeof d;
    d.cType = kBGGR;
    d.vendor = SInt32(FOUR_CHAR_CODE("ORX "));
    d.width = SInt16(w);
    d.height = SInt16(h);
    d.depth = SInt16(depth);
    d.dataSize = SInt32(dataSize);
    d.spatialQuality = quality;
  }
  // Dereferencing the handle twice reaches d. This works only while this Description lives.
  ImageDescriptionHandle handle() { return &p; }
};

// A mosaic of w x h samples of bps bytes (16-bit ones big-endian), with the
// pattern's four letters after it when trailer is set.
std::vector<UInt8> frameBytes(int w, int h, int bps, OSType pattern, bool trailer, unsigned seed = 7) {
  // A fixed default seed makes every frame reproducible. Callers that need different data pass
  // their own seed.
  std::mt19937 rng(seed);
  std::vector<UInt8> f(size_t(w) * h * bps);
  // Each byte keeps the low eight bits of one 32-bit draw.
  for (auto& b : f) b = UInt8(rng());
  if (trailer)
    for (int k = 0; k < 4; ++k) f.push_back(UInt8(pattern >> (24 - 8 * k)));
  return f;
}

// A picture of its own memory, every byte a guard until drawn.
struct Picture {
  std::vector<UInt8> bytes;
  PixMap pm{};
  Picture(int w, int h, OSType format, int pixelSize, long rowBytes = 0) {
    // With no rowBytes the rows are dense, w * pixelSize / 8 bytes long; 60 pixels at 32 bits give
    // 240. A larger rowBytes makes rows wider than the bounds.
    pm.rowBytes = SInt32(rowBytes ? rowBytes : long(w) * pixelSize / 8);
    // Every byte starts as the guard, row padding included, so a write anywhere in the buffer
    // shows up.
    bytes.assign(size_t(pm.rowBytes) * size_t(h), kGuard);
    pm.baseAddr = reinterpret_cast<Ptr>(bytes.data());
    // The Rect order is top, left, bottom, right. The bounds are therefore h rows by w columns
    // from the origin.
    pm.bounds = Rect{0, 0, SInt16(h), SInt16(w)};
    pm.pixelFormat = format;
    pm.pixelSize = SInt16(pixelSize);
  }
  bool untouched() const {
    for (UInt8 b : bytes)
      if (b != kGuard) return false;
    return true;
  }
};

// What the engine itself draws for the frame into a dense picture of the depth.
std::vector<UInt8> direct(const std::vector<UInt8>& frame, int w, int h, int bps, OSType pattern, UInt32 method,
                          int pixelSize) {
  // The buffer has the same dense layout as a Picture built without rowBytes, so the two byte
  // vectors compare directly.
  std::vector<UInt8> out(size_t(w) * h * pixelSize / 8, kGuard);
  // The row length passed is dense, w * pixelSize / 8; a 24-pixel 32-bit row is 96 bytes.
  Bayer_DecodetoPixMap(frame.data(), out.data(), pattern, bps, method, UInt32(w * pixelSize / 8), UInt32(w),
                       UInt32(h));
  return out;
}

// Only 32 and 48 are named; every other size, 64 included, maps to the 64-bit ARGB format.
OSType formatOf(int pixelSize) {
  return pixelSize == 32 ? OSType(k32ARGBPixelFormat) : pixelSize == 48 ? OSType(k48RGBPixelFormat)
                                                                         : OSType(k64ARGBPixelFormat);
}

class DecompressPath : public ::testing::Test {
 protected:
  // The live component count before the sequence opens. TearDown expects the same count once the
  // sequence is closed.
  long components0 = 0;
  SkyloomDecompressSequence seq = nullptr;
  void SetUp() override {
    // An empty list of places, the same list the bundle test restores after pointing at its empty
    // directory.
    SkyloomSetComponentBundlePlaces({});
    components0 = SkyloomLiveComponentCount();
    ASSERT_EQ(SkyloomOpenDecompressSequence(kBGGR, &seq), noErr);
  }
  void TearDown() override {
    // The pause hook is cleared first, because the thread test passes it the address of a barrier
    // that is local to that test.
    SkyloomSetDecompressPausePoint(nullptr, nullptr);
    SkyloomCloseDecompressSequence(seq);
    EXPECT_EQ(SkyloomLiveComponentCount(), components0);
  }
  // The whole vector is passed as the buffer and its size as the data length. `at` is forwarded as
  // the destination rectangle; the tests that omit it give a picture exactly the frame's size.
  OSErr decode(Description& d, std::vector<UInt8>& frame, Picture& pic, const Rect* at = nullptr) {
    return SkyloomDecompressFrame(seq, d.handle(), reinterpret_cast<Ptr>(frame.data()), SInt32(frame.size()), &pic.pm,
                                  at);
  }
};

// The plug-in's own exported symbol (it is loaded once a codec is open).
void* moduleSymbol(const char* name) {
  // The shared object inside the bundle directory named by SKYLOOM_ORX_BAYER_BUNDLE.
  const std::string library = std::string(SKYLOOM_ORX_BAYER_BUNDLE) + "/ORX_BAYER.so";
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so this returns null unless
  // a codec is open.
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* s = dlsym(h, name);
  // This only drops the reference the dlopen above added; the open codec keeps the library loaded,
  // so the symbol address stays usable.
  dlclose(h);
  return s;
}

// The component opened by itself, for calling its selectors one by one.
struct Codec {
  ComponentInstance ci = nullptr;
  // A failed open leaves ci null, which each test asserts right after construction.
  Codec() { EXPECT_EQ(OpenADefaultComponent(decompressorComponentType, kBGGR, &ci), noErr); }
  ~Codec() { CloseComponent(ci); }
  // The instance storage is read as the codec's globals, so tests can set fields and compare
  // handles the component keeps.
  BayerCodecGlobals* globals() const { return reinterpret_cast<BayerCodecGlobals*>(GetComponentInstanceStorage(ci)); }
};

TEST(BayerDecompressSelectors, PreflightAndInitialize) {
  Codec codec;
  ASSERT_NE(codec.ci, nullptr);
  codec.globals()->speedFactor = 1.0;
  struct Case {
    int w, h, depth;
    CodecQ quality;
    UInt32 time;
    std::vector<OSType> formats;
    SInt16 wantedPixelSize;
  };
  // The bare 32 is a raw OSType value, not a four-char code, and a 0 ends each list. Because
  // c.formats.size() slots are read, the terminator is compared too.
  const std::vector<OSType> wide = {32, k48RGBPixelFormat, k64ARGBPixelFormat, 0}, argb = {32, 0};
  // The 16-bit descriptions expect a 48-bit wanted size and the three-format list; the 8-bit and
  // zero-width ones expect 32 and the short list. Times run 5, 8, 433 for qualities 256, 768,
  // 1024, and width 0 gives 0.
  const Case cases[] = {
      {640, 480, 16, 256, 5, wide, 48},  {640, 480, 16, 768, 8, wide, 48}, {640, 480, 16, 1024, 433, wide, 48},
      {640, 480, 8, 1024, 433, argb, 32}, {0, 480, 16, 1024, 0, argb, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits, quality " + std::to_string(c.quality) + ", width " +
                 std::to_string(c.w));
    // dataSize is w * h * depth / 8, for example 640 * 480 * 2 = 614400 at 16 bits; width 0 gives
    // 0.
    Description d(c.w, c.h, c.depth, long(c.w) * c.h * (c.depth / 8), c.quality);
    CodecCapabilities caps{};
    CodecDecompressParams p{};
    p.imageDescription = d.handle();
    p.capabilities = &caps;
    // Both fields are preset to a nonzero value, so the zeros expected below prove Preflight wrote
    // them.
    caps.extendWidth = caps.extendHeight = 9;
    ASSERT_EQ(ImageCodecPreflight(codec.ci, &p), noErr);
    EXPECT_EQ(UInt32(caps.flags), 0x08002400u);
    EXPECT_EQ(caps.time, c.time);
    EXPECT_EQ(caps.wantedPixelSize, c.wantedPixelSize);
    // bandMin and bandInc both equal the height, so the frame is one band.
    EXPECT_EQ(caps.bandMin, c.h);
    EXPECT_EQ(caps.bandInc, c.h);
    EXPECT_EQ(caps.extendWidth, 0);
    EXPECT_EQ(caps.extendHeight, 0);
    // The handle stays the component's own.
    ASSERT_EQ(reinterpret_cast<Handle>(p.wantedDestinationPixelTypes), codec.globals()->wantedPixelFormats);
    std::vector<OSType> slots(*p.wantedDestinationPixelTypes, *p.wantedDestinationPixelTypes + c.formats.size());
    EXPECT_EQ(slots, c.formats);
  }
  ImageSubCodecDecompressCapabilities cap{};
  cap.recordSize = sizeof cap;
  // Initialize runs after the Preflights, on the same instance.
  ASSERT_EQ(ImageCodecInitialize(codec.ci, &cap), noErr);
  // The record size asked for must be that of BayerDecompressRecord, which BeginBand fills below.
  EXPECT_EQ(cap.decompressRecordSize, SInt32(sizeof(BayerDecompressRecord)));
  EXPECT_TRUE(cap.canAsync);
  EXPECT_EQ(CallComponentCanDo(codec.ci, kImageCodecBeginBandSelect), 1);
}

TEST(BayerDecompressSelectors, BeginBandGeometryAndMethods) {
  Codec codec;
  ASSERT_NE(codec.ci, nullptr);
  struct Case {
    int depth;
    long dataSize;
    CodecQ quality;
    SInt32 bps;
    UInt32 method;
    UInt8 trailer;
  };
  // At 640 x 480 an 8-bit frame is 307200 bytes and a 16-bit one 614400; four bytes more mean a
  // trailer. Methods follow the quality table below: up to 256 gives 0, up to 768 gives 1,
  // anything higher gives 2.
  const Case cases[] = {
      {8, 307204, 256, 1, 0, 1},   {8, 307200, 257, 1, 1, 0},   {16, 614404, 768, 2, 1, 1},
      {16, 614400, 769, 2, 2, 0},  {16, 614404, 1024, 2, 2, 1}, {8, 307204, 0, 1, 0, 1},
      {8, 307200, 0xFFFFFFFF, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dataSize) + " bytes, quality " + std::to_string(c.quality));
    Description d(640, 480, c.depth, c.dataSize, c.quality);
    CodecCapabilities caps{};
    CodecDecompressParams p{};
    p.imageDescription = d.handle();
    p.capabilities = &caps;
    p.bufferSize = SInt32(c.dataSize);
    // 16-bit samples are drawn at 48 bits, 8-bit ones at 32.
    const int pixelSize = c.bps == 2 ? 48 : 32;
    p.dstPixMap.pixelSize = SInt16(pixelSize);
    p.dstPixMap.bounds = Rect{0, 0, 480, 640};
    // Nothing in this test draws here. The check below only expects BeginBand to carry this
    // address into drp.baseAddr.
    p.dstPixMap.baseAddr = reinterpret_cast<Ptr>(0x10000);
    p.dstRect = p.dstPixMap.bounds;
    BayerDecompressRecord rec;
    // The 0xEE fill means each checked field must have been written by BeginBand, not left over.
    std::memset(&rec, 0xEE, sizeof rec);
    ImageSubCodecDecompressRecord drp{};
    drp.rowBytes = 640 * pixelSize / 8;
    drp.userDecompressRecord = &rec;
    ASSERT_EQ(ImageCodecBeginBand(codec.ci, &p, &drp, 0), noErr);
    EXPECT_EQ(rec.width, 640);
    EXPECT_EQ(rec.height, 480);
    EXPECT_EQ(rec.bytesPerSample, c.bps);
    EXPECT_EQ(rec.dataSize, SInt32(c.dataSize));
    EXPECT_EQ(rec.method, c.method);
    EXPECT_EQ(rec.hasTrailer, c.trailer);
    EXPECT_EQ(drp.frameType, 1);
    EXPECT_EQ(drp.baseAddr, reinterpret_cast<Ptr>(0x10000));
  }
  // This needs the Codec above to be open, since moduleSymbol finds only an already loaded
  // library.
  auto* formats = static_cast<const UInt32*>(moduleSymbol("kNumPixelFormatsSupported"));
  ASSERT_NE(formats, nullptr);
  EXPECT_EQ(*formats, 3u);
  auto method = reinterpret_cast<UInt32 (*)(UInt32)>(moduleSymbol("QTQualitytoBayerMethod"));
  ASSERT_NE(method, nullptr);
  // These pairs test the boundaries: 256 is method 0's last quality and 768 is method 1's.
  const std::pair<UInt32, UInt32> qualities[] = {{0, 0},   {256, 0},  {257, 1},        {768, 1},
                                                 {769, 2}, {1024, 2}, {0xFFFFFFFF, 2}};
  for (auto [q, m] : qualities) EXPECT_EQ(method(q), m) << q;
}

TEST_F(DecompressPath, FrameDrawnAtTheDestinationRectangle) {
  const int w = 24, h = 16;
  auto frame = frameBytes(w, h, 1, FOUR_CHAR_CODE("GRBG"), true);
  Description d(w, h, 8, long(frame.size()), 768);
  // The picture, 60 x 40, is larger than the 24 x 16 frame, leaving guard bytes on all sides.
  Picture pic(60, 40, k32ARGBPixelFormat, 32);
  // Top 10, left 20, bottom 26, right 44: the frame should cover rows 10 to 25 and columns 20 to
  // 43.
  const Rect at{10, 20, SInt16(10 + h), SInt16(20 + w)};
  ASSERT_EQ(decode(d, frame, pic, &at), noErr);
  // The trailer names GRBG, and quality 768 selects method 1.
  const auto want = direct(frame, w, h, 1, FOUR_CHAR_CODE("GRBG"), 1, 32);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      // Each 32-bit pixel is 4 bytes, and rows are 240 bytes apart.
      const UInt8* got = &pic.bytes[size_t(y) * pic.pm.rowBytes + 4 * x];
      const bool inside = y >= 10 && y < 10 + h && x >= 20 && x < 20 + w;
      for (int k = 0; k < 4; ++k) {
        // Inside the rectangle, each byte is compared with the matching byte of the dense
        // reference at (x - 20, y - 10); outside it, each byte must still be the guard.
        const UInt8 expected = inside ? want[(size_t(y - 10) * w + (x - 20)) * 4 + k] : kGuard;
        ASSERT_EQ(got[k], expected) << x << "," << y;
      }
    }
}

// Every size from the movie-like to the smallest the codec takes (2 x 2) and
// below it: with the pattern code an 8-bit 2 x 2 frame has as many bytes as a
// 16-bit one without, so the sample width must come from the depth.
TEST_F(DecompressPath, ThroughTheLayerEqualsTheEngine) {
  struct Size {
    int w, h;
  };
  // The list runs from one frame of ordinary size down to the smallest ones, below 2 x 2.
  const Size sizes[] = {{14, 10}, {2, 2}, {2, 1}, {1, 2}, {1, 1}};
  struct Depth {
    int bps, pixelSize;
  };
  // 8-bit samples go only to 32 bits; 16-bit samples go to 32, 48 and 64.
  const Depth depths[] = {{1, 32}, {2, 32}, {2, 48}, {2, 64}};
  // Each quality is paired with the method it selects.
  const std::pair<CodecQ, UInt32> methods[] = {{256, 0}, {768, 1}, {1024, 2}};
  for (const auto [w, h] : sizes)
    for (const Depth& dp : depths)
      for (bool trailer : {true, false})
        for (OSType pattern : kPatterns)
          for (auto [quality, method] : methods) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", " + std::to_string(dp.bps * 8) +
                         " bits to depth " + std::to_string(dp.pixelSize) +
                         (trailer ? " with trailer " : " without trailer ") + std::to_string(pattern) + " method " +
                         std::to_string(method));
            // The seed pattern + method gives every combination its own data.
            auto frame = frameBytes(w, h, dp.bps, pattern, trailer, pattern + method);
            Description d(w, h, dp.bps * 8, long(frame.size()), quality);
            Picture pic(w, h, formatOf(dp.pixelSize), dp.pixelSize);
            ASSERT_EQ(decode(d, frame, pic), noErr);
            // A frame without a trailer must decode exactly as the engine does with RGGB.
            EXPECT_EQ(pic.bytes, direct(frame, w, h, dp.bps, trailer ? pattern : FOUR_CHAR_CODE("RGGB"), method,
                                        dp.pixelSize));
          }
}

TEST_F(DecompressPath, WholeFramesOfTheMovieSize) {
  for (int bps : {1, 2}) {
    auto frame = frameBytes(640, 480, bps, FOUR_CHAR_CODE("GBRG"), true);
    Description d(640, 480, bps * 8, long(frame.size()), 1024);
    const int pixelSize = bps == 1 ? 32 : 48;
    Picture pic(640, 480, formatOf(pixelSize), pixelSize);
    ASSERT_EQ(decode(d, frame, pic), noErr);
    // Quality 1024 selects method 2.
    EXPECT_EQ(pic.bytes, direct(frame, 640, 480, bps, FOUR_CHAR_CODE("GBRG"), 2, pixelSize)) << bps;
  }
}

// The data procedure hands over the frame from a store of its own.
struct Loader {
  // The loader hands out this frame's own storage, so the frame must outlive every draw.
  const std::vector<UInt8>* frame;
  // asked holds the last size requested; calls counts every call, failed ones included.
  long asked = 0;
  int calls = 0;
  // A nonzero answer makes the call fail without setting the data pointer.
  OSErr answer = noErr;
};
OSErr loadFrame(Ptr* dataP, long bytesNeeded, long refCon) {
  // refCon carries the Loader's address as a long.
  auto* l = reinterpret_cast<Loader*>(refCon);
  l->asked = bytesNeeded;
  ++l->calls;
  if (l->answer != noErr) return l->answer;
  *dataP = reinterpret_cast<Ptr>(const_cast<UInt8*>(l->frame->data()));
  return noErr;
}

TEST(BayerDecompressSelectors, DataProcedureFramesKeepTheirPattern) {
  Codec codec;
  ASSERT_NE(codec.ci, nullptr);
  const int w = 12, h = 8;
  for (int bps : {1, 2}) {
    const OSType gbrg = FOUR_CHAR_CODE("GBRG");
    const auto frame = frameBytes(w, h, bps, gbrg, true);
    const int pixelSize = bps == 1 ? 32 : 48;
    // Quality 768 gives method 1, the method used in the comparisons below.
    Description d(w, h, bps * 8, long(frame.size()), 768);
    Picture pic(w, h, formatOf(pixelSize), pixelSize);
    CodecCapabilities caps{};
    CodecDecompressParams p{};
    p.imageDescription = d.handle();
    p.capabilities = &caps;
    p.bufferSize = SInt32(frame.size());
    // The copy shares pic's bytes, so drawing through p fills pic.
    p.dstPixMap = pic.pm;
    p.dstRect = pic.pm.bounds;
    BayerDecompressRecord rec{};
    ImageSubCodecDecompressRecord drp{};
    drp.baseAddr = pic.pm.baseAddr;
    drp.rowBytes = pic.pm.rowBytes;
    drp.userDecompressRecord = &rec;
    Loader loader{&frame};
    drp.dataProcRecord = {loadFrame, reinterpret_cast<long>(&loader)};
    ASSERT_EQ(ImageCodecBeginBand(codec.ci, &p, &drp, 0), noErr);
    // A failing load is returned and draws nothing.
    loader.answer = -39;
    EXPECT_EQ(ImageCodecDrawBand(codec.ci, &drp), -39);
    EXPECT_TRUE(pic.untouched());
    loader.answer = noErr;
    ASSERT_EQ(ImageCodecDrawBand(codec.ci, &drp), noErr);
    EXPECT_EQ(loader.asked, long(frame.size()));
    // Two calls were made, the failed one and the good one, and the last asked for the whole
    // frame, trailer included.
    EXPECT_EQ(loader.calls, 2);
    EXPECT_EQ(pic.bytes, direct(frame, w, h, bps, gbrg, 1, pixelSize)) << bps;
    // The frame must differ from an RGGB decode, which shows the trailer's GBRG was used.
    EXPECT_NE(pic.bytes, direct(frame, w, h, bps, FOUR_CHAR_CODE("RGGB"), 1, pixelSize)) << bps;
  }
}

TEST_F(DecompressPath, SizesThatDoNotDescribeTheSampleAreRefused) {
  const int w = 16, h = 12;
  const long n = long(w) * h;
  struct Case {
    const char* what;
    int width, bps;
    long dataSize;
    long sampleBytes;  // the buffer handed over, exactly this long
    int pixelSize;
    long rowBytes;  // 0: dense
    OSErr want;
  };
  // With n = 192, sizes such as n - 1 or n + 2 match neither a bare frame nor a frame with its
  // 4-byte trailer at either sample width.
  const Case cases[] = {
      {"8-bit, data size short by 1", w, 1, n - 1, n - 1, 32, 0, codecBadDataErr},
      {"16-bit, data size short by 1", w, 2, 2 * n - 1, 2 * n - 1, 48, 0, codecBadDataErr},
      {"8-bit, data size w x h + 2", w, 1, n + 2, n + 2, 32, 0, codecBadDataErr},
      {"16-bit, data size 2 w x h + 2", w, 2, 2 * n + 2, 2 * n + 2, 48, 0, codecBadDataErr},
      {"3 bytes a sample", w, 3, 3 * n, 3 * n, 48, 0, codecBadDataErr},
      {"width 0", 0, 1, 0, 16, 32, 64, codecBadDataErr},
      {"sample shorter than the data size", w, 1, n + 4, n, 32, 0, codecBadDataErr},
      {"16-bit sample shorter than the data size", w, 2, 2 * n + 4, 2 * n + 2, 48, 0, codecBadDataErr},
      {"16-bit frame into a wider picture", w, 2, 2 * n, 2 * n, 48, 6 * (w + 4), codecBadDataErr},
      {"8-bit frame into 'b48r'", w, 1, n, n, 48, 0, cDepthErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Description d(c.width, h, c.bps == 1 ? 8 : 16, c.dataSize, 1024);
    // The result is a vector of exactly sampleBytes random bytes: a one-wide column with no
    // trailer.
    std::vector<UInt8> sample = frameBytes(1, int(c.sampleBytes), 1, 0, false);
    // An explicit rowBytes sets the picture's width. 6 * (16 + 4) = 120 bytes at 48 bits gives 20
    // pixels, wider than the 16-pixel frame.
    const int picWidth = c.rowBytes ? int(c.rowBytes * 8 / c.pixelSize) : w;
    Picture pic(picWidth, h, formatOf(c.pixelSize), c.pixelSize, c.rowBytes);
    EXPECT_EQ(decode(d, sample, pic), c.want);
    // A refused frame must leave every byte of the picture as the guard.
    EXPECT_TRUE(pic.untouched());
  }
  // Raw Bayer frames are 8 or 16 bits deep; any other depth says nothing of
  // the sample width.
  for (int depth : {0, 12, 24, 32}) {
    // The data size stays at 2n whatever depth is claimed.
    Description odd(w, h, depth, 2 * n, 1024);
    std::vector<UInt8> sample = frameBytes(w, h, 2, 0, false);
    Picture pic(w, h, k32ARGBPixelFormat, 32);
    EXPECT_EQ(decode(odd, sample, pic), codecBadDataErr) << depth;
    EXPECT_TRUE(pic.untouched()) << depth;
  }
  // A frame that does not fit the picture from the destination rectangle.
  auto frame = frameBytes(w, h, 1, 0, false);
  Description d(w, h, 8, n, 1024);
  Picture pic(w, h, k32ARGBPixelFormat, 32);
  // Rows 1 to 12 run one row past the picture's 12 rows.
  const Rect at{1, 0, SInt16(h + 1), SInt16(w)};
  EXPECT_EQ(decode(d, frame, pic, &at), paramErr);
  EXPECT_TRUE(pic.untouched());
}

TEST_F(DecompressPath, FramesFromSeveralThreadsInterleaved) {
  constexpr int kThreads = 4, kPerThread = 2;
  const int w = 40, h = 30;
  struct Job {
    std::vector<UInt8> frame;
    int bps, pixelSize;
    CodecQ quality;
    std::vector<UInt8> alone, together;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    Job j;
    // Even jobs are 8-bit and odd jobs 16-bit.
    j.bps = 1 + i % 2;
    // 8-bit jobs draw at 32 bits; 16-bit jobs draw at 48 when i % 4 is 1 and at 64 otherwise.
    j.pixelSize = j.bps == 1 ? 32 : (i % 4 == 1 ? 48 : 64);
    // Qualities cycle through 256, 640 and 1024, giving methods 0, 1 and 2.
    j.quality = CodecQ(256 + 384 * (i % 3));
    j.frame = frameBytes(w, h, j.bps, kPatterns[i % 4], true, unsigned(100 + i));
    jobs.push_back(std::move(j));
  }
  auto run = [&](Job& j, std::vector<UInt8>* out) {
    Description d(w, h, j.bps * 8, long(j.frame.size()), j.quality);
    Picture pic(w, h, formatOf(j.pixelSize), j.pixelSize);
    EXPECT_EQ(decode(d, j.frame, pic), noErr);
    *out = pic.bytes;
  };
  // The reference results are made one at a time, before any pause hook is set.
  for (Job& j : jobs) run(j, &j.alone);

  // Every thread stops after its BeginBand until all four have begun, so
  // that four frames are begun before any is drawn.
  std::barrier<> meet(kThreads);
  // Each begun frame waits at the barrier until four have arrived. Since std::barrier starts a new
  // phase after each release, each thread's second frames meet in fours as well.
  SkyloomSetDecompressPausePoint([](void* b) { static_cast<std::barrier<>*>(b)->arrive_and_wait(); }, &meet);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread decodes only its own two jobs, so no two threads write the same result vector.
      for (int k = 0; k < kPerThread; ++k) run(jobs[size_t(t * kPerThread + k)], &jobs[size_t(t * kPerThread + k)].together);
    });
  for (auto& th : threads) th.join();
  // Interleaved results must match the one-at-a-time results byte for byte.
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].together, jobs[i].alone) << "frame " << i;
}

TEST(BayerDecompressSequence, NoDecompressorWithoutTheBundle) {
  // mkdtemp creates a new, empty directory from the template.
  char tmpl[] = "/tmp/skyloom-nobundle-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  SkyloomSetComponentBundlePlaces({tmpl});
  // The handle is preset to a non-null value so the check below proves a failed open writes null.
  SkyloomDecompressSequence seq = reinterpret_cast<SkyloomDecompressSequence>(1);
  EXPECT_EQ(SkyloomOpenDecompressSequence(kBGGR, &seq), noCodecErr);
  EXPECT_EQ(seq, nullptr);
  // The default places are restored before the directory is removed.
  SkyloomSetComponentBundlePlaces({});
  rmdir(tmpl);
}

}  // namespace
