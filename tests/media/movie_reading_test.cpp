/*
 * Writes movies in the recorder's layout (with the same builders as the layout tests) or with
 * ffmpeg, opens them through a path data reference, and reads frames back through the 16-bit RGB48
 * path, the 8-bit ARGB32 path and by drawing into pictures. The results are compared against the
 * conversion and demosaic kernels called directly. The fixture keeps every movie opened with
 * open() and disposes of them in TearDown before removing its temporary directory; read16 leaves
 * its status in last16 for the test to check. Further tests cover track selection, quality writes,
 * unknown codecs, empty and damaged files, and every CPU path limit.
 */
#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bayer_codec/BayerDecode.h"
#include "media/MovieLayout.h"
#include "media/MovieReading.h"
#include "pixel/MonoConversions.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/BayerDemosaic.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/kernels/PixelFormatKernels.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/ImageCodec.h"
#include "platform/quicktime/Movies.h"

namespace {

// A small 6 x 4 frame keeps the files tiny while still leaving rows of several pixels.
constexpr UInt32 W = 6, H = 4;

// A movie in the recorder's layout: frames given as stored bytes.
std::vector<UInt8> recordedMovie(UInt32 code, UInt32 bits, UInt32 quality, const std::vector<std::vector<UInt8>>& frames,
                                 UInt32 w = W, UInt32 h = H) {
  OSErr err;
  ImageDescriptionHandle d = myCreateMovieImageDescription(code, bits, quality, w, h, &err);
  EXPECT_EQ(err, noErr);
  // Every frame is taken to have the first frame's size: the header and offset table place frame k
  // at 4096 + k × F, so frames of another size would be misplaced.
  const UInt32 F = UInt32(frames[0].size());
  std::vector<float> times;
  for (size_t k = 0; k < frames.size(); ++k) times.push_back(float(1000 + 100 * k));
  MovieAtomParams p{w, h, 1000, times.data(), UInt32(frames.size()), F, 100.0, d, 3029529600u};
  std::vector<UInt8> moov;
  EXPECT_EQ(myBuildMovieAtom(p, &moov), noErr);
  DisposeHandle(reinterpret_cast<Handle>(d));
  std::vector<UInt8> file(kMovieFirstFrameOffset, 0);
  myBuildMovieFileHeader(UInt32(frames.size()), F, file.data());
  for (const auto& f : frames) file.insert(file.end(), f.begin(), f.end());
  file.insert(file.end(), moov.begin(), moov.end());
  return file;
}

// High byte first: 0x1234 becomes 0x12, 0x34.
std::vector<UInt8> be16Bytes(const std::vector<UInt16>& v) {
  std::vector<UInt8> out;
  for (UInt16 s : v) {
    out.push_back(UInt8(s >> 8));
    out.push_back(UInt8(s));
  }
  return out;
}

class MovieReading : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::vector<Movie> movies;
  void SetUp() override {
    char tmpl[] = "/tmp/skyloom-read-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (Movie m : movies) DisposeMovie(m);
    std::filesystem::remove_all(dir);
  }
  std::string write(const char* name, const std::vector<UInt8>& bytes) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  Movie open(const std::string& path) {
    Handle ref = nullptr;
    // The handle holds the path with its terminating NUL (size + 1 bytes). It is disposed once the
    // movie is made, and only movies that opened are kept for TearDown.
    EXPECT_EQ(PtrToHand(path.c_str(), &ref, long(path.size() + 1)), noErr);
    Movie m = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, ref, AliasDataHandlerSubType), noErr) << path;
    DisposeHandle(ref);
    if (m) movies.push_back(m);
    return m;
  }
  // Wraps raw frames into a container with ffmpeg.
  std::string ffmpegMovie(const std::vector<UInt8>& raw, const char* inFormat, int w, int h, const std::string& outArgs,
                          const char* name) {
    std::string in = write("in.raw", raw);
    std::string out = (dir / name).string();
    std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(inFormat) + " -s " + std::to_string(w) +
                      "x" + std::to_string(h) + " -r 10 -i " + in + " " + outArgs + " " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  // Frame k of the first video track, drawn at its movie time into ARGB32.
  std::vector<UInt8> drawFrame(Movie m, int w, int h, TimeValue movieTime) {
    std::vector<UInt8> argb(size_t(w) * h * 4 + 16, 0);
    GWorldPtr g = nullptr;
    Rect b{0, 0, SInt16(h), SInt16(w)};
    EXPECT_EQ(NewGWorld(&g, 32, &b, nullptr, nullptr, 0), noErr);
    EXPECT_EQ(myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), UInt32(w), UInt32(h), movieTime, g, 0), noErr);
    DisposeGWorld(g);
    argb.resize(size_t(w) * h * 4);
    return argb;
  }
  // The last argument selects a raw copy (1) or decoding into RGB48 (0). The description is
  // fetched fresh from the media's first sample description on each call, so edits made with
  // SetMediaSampleDescription take effect; the output has W × H × 3 samples plus room for extra
  // bytes.
  std::vector<UInt16> read16(Media media, TimeValue t, UInt8 raw, CodecQ accuracy = codecLosslessQuality, size_t extra = 0) {
    std::vector<UInt16> out(W * H * 3 + extra / 2, 0);
    Handle sample = NewHandle(0);
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(media, 1, desc);
    GWorldPtr g = nullptr;
    Rect b{0, 0, SInt16(H), SInt16(W)};
    QTNewGWorld(&g, k48RGBPixelFormat, &b, nullptr, nullptr, 0);
    last16 = myGet16BitMediaSampleInRGB48Buff(media, sample, out.data(), W, H, t, g, reinterpret_cast<ImageDescriptionHandle>(desc), accuracy, raw);
    DisposeGWorld(g);
    DisposeHandle(sample);
    DisposeHandle(desc);
    return out;
  }
  OSErr last16 = 0;
};

}  // namespace

TEST_F(MovieReading, TrackTests) {
  std::vector<UInt8> frame48(W * H * 6, 1), grey(W * H, 7), bayer8(W * H + 4, 9);
  Movie m48 = open(write("a.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 48, 1024, {frame48})));
  Movie mGrey = open(write("g.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 8, 1024, {grey})));
  Movie mBayer = open(write("b.mov", recordedMovie(FOUR_CHAR_CODE("RGGB"), 8, 768, {bayer8})));
  ASSERT_TRUE(m48 && mGrey && mBayer);
  // Flag 0 finds the 48-bit raw track and flag 1 does not; the Bayer tests pass 1 for their 16-bit
  // Bayer movies.
  EXPECT_NE(myGetMovie16BitVideoMedia(m48, 0), nullptr);
  EXPECT_EQ(myGetMovie16BitVideoMedia(m48, 1), nullptr);
  EXPECT_EQ(myIsMovieMono(m48), 0);
  EXPECT_EQ(myIsMovieMono(mGrey), 1);
  EXPECT_NE(myGetMovieBayer8BitVideoMedia(mBayer), nullptr);
  EXPECT_EQ(myIsMovieMono(mBayer), 0);
  EXPECT_EQ(myGetMovieBayer8BitVideoMedia(mGrey), nullptr);
  EXPECT_EQ(myThisMovieHasThisTrackType(m48, VideoMediaType), 1);
  EXPECT_EQ(myThisMovieHasThisTrackType(m48, TimeCodeMediaType), 0);
  // Disabling the only video track hides it from both the track-type check and the 16-bit media
  // search.
  SetTrackEnabled(GetMovieIndTrack(m48, 1), 0);
  EXPECT_EQ(myThisMovieHasThisTrackType(m48, VideoMediaType), 0);
  EXPECT_EQ(myGetMovie16BitVideoMedia(m48, 0), nullptr);
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
  // Two enabled video tracks: the second undoes the match.
  std::vector<UInt8> raw(W * H * 6 * 2, 0x40);
  std::string two = (dir / "two.mov").string();
  std::string in = write("in48.raw", raw);
  // The same raw input is muxed twice as two video streams, both marked default, to give two
  // enabled video tracks.
  std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt rgb48be -s 6x4 -r 10 -i " + in +
                    " -f rawvideo -pix_fmt rgb48be -s 6x4 -r 10 -i " + in +
                    " -map 0 -map 1 -c:v rawvideo -pix_fmt rgb48be -disposition:v:0 default -disposition:v:1 default " + two;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Movie mTwo = open(two);
  ASSERT_NE(mTwo, nullptr);
  ASSERT_EQ(GetMovieTrackCount(mTwo), 2);
  ASSERT_TRUE(GetTrackEnabled(GetMovieIndTrack(mTwo, 1)) && GetTrackEnabled(GetMovieIndTrack(mTwo, 2)));
  EXPECT_EQ(myGetMovie16BitVideoMedia(mTwo, 0), nullptr);
  // With the second track disabled, exactly one enabled video track is left and the 16-bit media
  // is found again.
  SetTrackEnabled(GetMovieIndTrack(mTwo, 2), 0);
  EXPECT_NE(myGetMovie16BitVideoMedia(mTwo, 0), nullptr);
}

TEST_F(MovieReading, SixteenBitFramesRoundTripByMediaTime) {
  std::vector<UInt16> g0(W * H), g1(W * H), rgb(W * H * 3);
  for (size_t i = 0; i < g0.size(); ++i) {
    g0[i] = UInt16(i * 2011 + 3);
    g1[i] = UInt16(65535 - i * 997);
  }
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = UInt16(i * 769 + 0x0102);
  Movie mg = open(write("g16.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 16, 1024, {be16Bytes(g0), be16Bytes(g1)})));
  Movie mc = open(write("c48.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 48, 1024, {be16Bytes(rgb)})));
  ASSERT_TRUE(mg && mc);
  Media media = myGetMovie16BitVideoMedia(mg, 0);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(GetMediaTimeScale(media), 1000);
  for (int k = 0; k < 2; ++k) {
    const auto& g = k ? g1 : g0;
    // Media time 100k is frame k's start; a grey sample comes back in all three channels of its
    // RGB48 pixel.
    auto out = read16(media, TimeValue(100 * k), 0);
    ASSERT_EQ(last16, noErr);
    for (size_t i = 0; i < g.size(); ++i)
      ASSERT_TRUE(out[3 * i] == g[i] && out[3 * i + 1] == g[i] && out[3 * i + 2] == g[i]) << k << " " << i;
    // Time 100k + 50 falls inside frame k's 100 ticks and still gives frame k; the raw copy gives
    // the samples unexpanded, one per pixel, in host byte order.
    auto raw = read16(media, TimeValue(100 * k + 50), 1);  // inside the frame's duration
    EXPECT_TRUE(std::equal(g.begin(), g.end(), raw.begin())) << "raw copy in host order";
  }
  EXPECT_EQ(read16(myGetMovie16BitVideoMedia(mc, 0), 0, 0), rgb);
  // The two frames end at media time 200, so 5000 is past the last frame.
  read16(media, 5000, 0);
  EXPECT_NE(last16, noErr);  // past the end
}

TEST_F(MovieReading, RawBayerSamplesTrailersAndDemosaic) {
  std::vector<UInt16> mosaic(W * H);
  for (size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = UInt16(i * 3001 + 77);
  auto withTrailer = be16Bytes(mosaic);
  for (char c : std::string("GRBG")) withTrailer.push_back(UInt8(c));
  Movie m = open(write("b16.mov", recordedMovie(FOUR_CHAR_CODE("GRBG"), 16, 768, {withTrailer})));
  ASSERT_NE(m, nullptr);
  Media media = myGetMovie16BitVideoMedia(m, 1);
  ASSERT_NE(media, nullptr);
  // A raw read gives the mosaic in host order followed by the sample's trailer bytes, which start
  // at byte W × H × 2.
  auto raw = read16(media, 0, 1);
  EXPECT_TRUE(std::equal(mosaic.begin(), mosaic.end(), raw.begin()));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<UInt8*>(raw.data()) + W * H * 2, "GRBG", 4));
  // Raw Bayer decodes through the decompressor component, by the method of
  // the quality: 768 bilinear (the GRBG family with row 0 red).
  std::vector<UInt16> want(W * H * 3);
  // The expected frame is computed with the RGB48 kernel directly, at a row length of W × 6 bytes.
  BayerGRBG16_MQ_RGB48(mosaic.data(), want.data(), W * 6, W, H, 1);
  EXPECT_EQ(read16(media, 0, 0, codecHighQuality), want);
  // 0x400: the component's method 2, its big-endian 'b48r' in host order.
  std::vector<UInt8> b48r(W * H * 6);
  // Method 2 writes big-endian 'b48r'; the loop swaps each pair of bytes into host-order samples,
  // e.g. bytes 0x12, 0x34 become 0x1234.
  Bayer_DecodetoPixMap(withTrailer.data(), b48r.data(), FOUR_CHAR_CODE("GRBG"), 2, 2, W * 6, W, H);
  for (size_t i = 0; i < want.size(); ++i) want[i] = UInt16(b48r[2 * i] << 8 | b48r[2 * i + 1]);
  EXPECT_EQ(read16(media, 0, 0, codecLosslessQuality), want);
  // Descriptions that do not fit the sample: the decoder's errors come back.
  struct Bad {
    SInt16 depth;
    SInt32 dataSize;
    OSErr err;
  };
  // The sample holds W × H × 2 + 4 bytes with its trailer; each case gives a depth or data size
  // that disagrees with it, and the read must return the decoder's error.
  const Bad bad[] = {{12, 0, cDepthErr},
                     {16, SInt32(W * H * 2 + 2), codecBadDataErr},
                     {16, SInt32(W * H * 2 + 8), codecBadDataErr},  // more than the sample holds
                     {8, 0, codecBadDataErr}};                        // 16-bit samples under an 8-bit depth
  Handle d = NewHandle(0);
  for (const Bad& b : bad) {
    // Depth and data size are both overwritten for every case, so no case inherits the previous
    // case's values.
    GetMediaSampleDescription(media, 1, d);
    reinterpret_cast<ImageDescription*>(*d)->depth = b.depth;
    reinterpret_cast<ImageDescription*>(*d)->dataSize = b.dataSize;
    ASSERT_EQ(SetMediaSampleDescription(media, 1, d), noErr);
    read16(media, 0, 0);
    EXPECT_EQ(last16, b.err) << b.depth << " " << b.dataSize;
  }
  DisposeHandle(d);
  // A sample with no trailer gets 'BGGR' appended when read raw.
  Movie bare = open(write("bare.mov", recordedMovie(FOUR_CHAR_CODE("BGGR"), 16, 256, {be16Bytes(mosaic)})));
  auto raw2 = read16(myGetMovie16BitVideoMedia(bare, 1), 0, 1);
  EXPECT_TRUE(std::equal(mosaic.begin(), mosaic.end(), raw2.begin()));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<UInt8*>(raw2.data()) + W * H * 2, "BGGR", 4));
}

TEST_F(MovieReading, EightBitFramesByMovieTime) {
  std::vector<UInt8> g0(W * H), g1(W * H), argb(W * H * 4), yuv(W * H * 2), bayer(W * H + 4);
  for (size_t i = 0; i < g0.size(); ++i) {
    g0[i] = UInt8(i * 9);
    g1[i] = UInt8(255 - i * 5);
    bayer[i] = UInt8(i * 11);
  }
  std::memcpy(&bayer[W * H], "RGGB", 4);
  // Every fourth byte is 0xFF, so the alpha bytes survive a 32-bit round trip unchanged.
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = (i % 4 == 0) ? 0xFF : UInt8(i * 7);
  for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = UInt8(40 + i * 5);
  Movie grey = open(write("g8.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 8, 1024, {g0, g1})));
  ASSERT_NE(grey, nullptr);
  // Movie time scale 600, 100 ms frames: frame 1 starts at movie time 60.
  for (int k = 0; k < 2; ++k) {
    // Frame k is drawn at movie time 60k; grey v comes out as FF v v v.
    auto px = drawFrame(grey, W, H, TimeValue(60 * k));
    const auto& g = k ? g1 : g0;
    for (size_t i = 0; i < g.size(); ++i)
      ASSERT_TRUE(px[4 * i] == 0xFF && px[4 * i + 1] == g[i] && px[4 * i + 2] == g[i] && px[4 * i + 3] == g[i]) << k;
  }
  // 'v308' recorded at 32 bits is stored as 32-bit 'raw ', so the frame is drawn back byte for
  // byte.
  Movie m32 = open(write("a32.mov", recordedMovie(FOUR_CHAR_CODE("v308"), 32, 1024, {argb})));
  EXPECT_EQ(drawFrame(m32, W, H, 0), argb);
  // 'yuv2' (from 2vuy frames): the 4:2:2 conversion's own rounding.
  std::vector<UInt8> stored(yuv.size()), want(W * H * 4);
  // The stored bytes put luma first and flip the top bit of each chroma byte; the expected pixels
  // are converted from the unflipped 2vuy bytes.
  for (size_t i = 0; i < yuv.size(); i += 4) {  // Cb Y0 Cr Y1 -> Y0 Cb' Y1 Cr'
    stored[i] = yuv[i + 1];
    stored[i + 1] = UInt8(yuv[i] ^ 0x80);
    stored[i + 2] = yuv[i + 3];
    stored[i + 3] = UInt8(yuv[i + 2] ^ 0x80);
  }
  YUV422ToARGB32(yuv.data(), want.data(), UInt32(yuv.size()), W, W * 4, 0, 0);
  Movie my = open(write("y.mov", recordedMovie(FOUR_CHAR_CODE("2vuy"), 16, 1024, {stored})));
  EXPECT_EQ(drawFrame(my, W, H, 0), want);
  // Raw Bayer drawn: the 8-bit kernels at the description's quality (768: medium).
  Movie mb = open(write("b8.mov", recordedMovie(FOUR_CHAR_CODE("RGGB"), 8, 768, {bayer})));
  // Quality 768 selects the medium-quality kernel, with rows of W × 4 bytes.
  BayerRGGB8_MQ_ARGB32(bayer.data(), want.data(), W * 4, W, H, 1);
  EXPECT_EQ(drawFrame(mb, W, H, 0), want);
  // Raw 8-bit samples: copied with their trailer, or gaining 'BGGR'.
  Media media = myGetMovieBayer8BitVideoMedia(mb);
  std::vector<UInt8> raw(W * H * 4, 0);
  Handle sample = NewHandle(0);
  // Mode 1 with the movie's Bayer media and a sample handle copies the stored bytes as they are: W
  // × H samples and then the 'RGGB' trailer.
  ASSERT_EQ(myGet8BitMediaSampleInARGB32Buffer(mb, media, sample, raw.data(), W, H, 0, nullptr, 1), noErr);
  EXPECT_TRUE(std::equal(bayer.begin(), bayer.end(), raw.begin()));
  // g0 has no trailer and quality 256, so the copy gets 'BGGR' at byte W × H.
  Movie bare = open(write("bare8.mov", recordedMovie(FOUR_CHAR_CODE("BGGR"), 8, 256, {g0})));
  ASSERT_EQ(myGet8BitMediaSampleInARGB32Buffer(bare, myGetMovieBayer8BitVideoMedia(bare), sample, raw.data(), W, H, 0, nullptr, 1), noErr);
  EXPECT_EQ(0, std::memcmp(raw.data() + W * H, "BGGR", 4));
  DisposeHandle(sample);
}

// Grey frames of every width that leaves a tail of the row kernels, odd
// heights: each sample v drawn as FF v v v, as the grey palette says.
TEST_F(MovieReading, GreyFramesOfEveryWidthDrawAsTheirPalette) {
  // Widths 1 to 67 leave every remainder after the row kernels' blocks; heights 1 and 3 cover a
  // single row and an odd count of rows. Samples are i × 29 + w, so each width gets its own
  // values.
  for (UInt32 w = 1; w <= 67; ++w) {
    for (UInt32 h : {1u, 3u}) {
      std::vector<UInt8> g(size_t(w) * h);
      for (size_t i = 0; i < g.size(); ++i) g[i] = UInt8(i * 29 + w);
      const std::string name = "grey" + std::to_string(w) + "x" + std::to_string(h) + ".mov";
      Movie m = open(write(name.c_str(), recordedMovie(FOUR_CHAR_CODE("raw "), 8, 1024, {g}, w, h)));
      ASSERT_NE(m, nullptr) << w;
      auto px = drawFrame(m, int(w), int(h), 0);
      for (size_t i = 0; i < g.size(); ++i)
        ASSERT_TRUE(px[4 * i] == 0xFF && px[4 * i + 1] == g[i] && px[4 * i + 2] == g[i] && px[4 * i + 3] == g[i])
            << w << "x" << h << " at " << i;
    }
  }
}

// A frame drawn 1:1 into a 32-bit picture goes into the picture's own rows:
// wider pictures and padded rows get the frame at the top left and keep
// every other byte, for each 8-bit decoder (raw Bayer at both a row length
// the decompressor takes and one it would read as another depth).
TEST_F(MovieReading, FramesDrawnOneToOneKeepThePictureAroundThem) {
  std::vector<UInt8> grey(W * H), argb(W * H * 4), rgb(W * H * 3), yuv(W * H * 2), stored(W * H * 2), bayer(W * H + 4);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = bayer[i] = UInt8(i * 37 + 11);
  std::memcpy(&bayer[W * H], "RGGB", 4);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = UInt8(i * 13 + 1);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = UInt8(i * 17 + 3);
  for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = UInt8(i * 23 + 40);
  for (size_t i = 0; i < yuv.size(); i += 4) {  // Cb Y0 Cr Y1 -> Y0 Cb' Y1 Cr'
    stored[i] = yuv[i + 1];
    stored[i + 1] = UInt8(yuv[i] ^ 0x80);
    stored[i + 2] = yuv[i + 3];
    stored[i + 3] = UInt8(yuv[i + 2] ^ 0x80);
  }
  std::vector<UInt8> wantGrey(W * H * 4), wantRGB(W * H * 4), wantYUV(W * H * 4), wantBayer(W * H * 4);
  Mono8ToARGB32(grey.data(), wantGrey.data(), W * H, W, W * 4, 0, 0);
  RGB24ToARGB32(rgb.data(), wantRGB.data(), W * H * 3, W, W * 4, 0, 0);
  YUV422ToARGB32(yuv.data(), wantYUV.data(), W * H * 2, W, W * 4, 0, 0);
  BayerRGGB8_MQ_ARGB32(bayer.data(), wantBayer.data(), W * 4, W, H, 1);
  struct Case {
    const char* name;
    UInt32 code, bits;
    const std::vector<UInt8>* frame;
    const std::vector<UInt8>* want;
  };
  // Expected pixels come from the conversion kernels applied to the same frames, except 32-bit
  // ARGB, which must come back as stored. Every case is recorded at quality 768, so Bayer uses the
  // medium kernel.
  const Case cases[] = {{"grey", FOUR_CHAR_CODE("raw "), 8, &grey, &wantGrey},
                        {"argb", FOUR_CHAR_CODE("raw "), 32, &argb, &argb},
                        {"rgb", FOUR_CHAR_CODE("raw "), 24, &rgb, &wantRGB},
                        {"yuv", FOUR_CHAR_CODE("2vuy"), 16, &stored, &wantYUV},
                        {"bayer", FOUR_CHAR_CODE("RGGB"), 8, &bayer, &wantBayer}};
  // Pictures: wider and taller with padded rows; the frame's size with rows
  // padded by one pixel.
  const struct {
    int w, h, rowBytes;
  } pictures[] = {{W + 3, H + 2, (W + 3) * 4 + 8}, {W, H, W * 4 + 4}};
  for (const Case& c : cases) {
    Movie m = open(write((std::string(c.name) + ".mov").c_str(), recordedMovie(c.code, c.bits, 768, {*c.frame})));
    ASSERT_NE(m, nullptr) << c.name;
    const std::vector<UInt8>& want = *c.want;
    EXPECT_EQ(drawFrame(m, W, H, 0), want) << c.name;
    for (const auto& pic : pictures) {
      // The picture is filled with 0x5A, so any byte the draw touches outside the frame's area
      // shows as a change.
      std::vector<UInt8> px(size_t(pic.rowBytes) * pic.h, 0x5A);
      GWorldPtr g = nullptr;
      Rect b{0, 0, SInt16(pic.h), SInt16(pic.w)};
      ASSERT_EQ(NewGWorldFromPtr(&g, k32ARGBPixelFormat, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(px.data()),
                                 pic.rowBytes),
                noErr);
      // The movie draws once at time 0 into the picture; it is detached again before the picture
      // is disposed.
      SetMovieGWorld(m, g, nullptr);
      SetMovieTimeValue(m, 0);
      MoviesTask(m, 0);
      EXPECT_EQ(GetMoviesError(), noErr) << c.name;
      SetMovieGWorld(m, nullptr, nullptr);
      DisposeGWorld(g);
      for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.rowBytes; ++x) {
          const UInt8 got = px[size_t(y) * pic.rowBytes + x];
          // Only the top-left W × 4 bytes of the first H rows take frame bytes; padding, extra
          // columns and extra rows must still hold 0x5A.
          const UInt8 expect = y < int(H) && x < int(W) * 4 ? want[size_t(y) * W * 4 + x] : 0x5A;
          ASSERT_EQ(got, expect) << c.name << " picture " << pic.w << "x" << pic.h << " row " << y << " byte " << x;
        }
    }
  }
}

// An ARGB32 read drawn straight into the destination gives the bytes the
// movie draws into a picture of the read's size and the read copies out:
// 8-bit grey 1:1, 16-bit grey (drawn, not decoded, into 32 bits), a movie box
// larger than the frame (scaled), and a read narrower than the box (through
// the picture).
TEST_F(MovieReading, EightBitReadsGiveWhatThePictureHolds) {
  std::vector<UInt8> grey(W * H);
  std::vector<UInt16> grey16(W * H);
  for (size_t i = 0; i < grey.size(); ++i) {
    grey[i] = UInt8(i * 37 + 11);
    grey16[i] = UInt16(i * 4099 + 7);
  }
  Movie m8 = open(write("g8.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 8, 1024, {grey})));
  Movie m16 = open(write("g16.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 16, 1024, {be16Bytes(grey16)})));
  ASSERT_TRUE(m8 && m16);
  // Draws the movie at time 0 into a w × h picture with rows of exactly w × 4 bytes and returns
  // its bytes, starting from 0x5A.
  auto throughPicture = [](Movie m, UInt32 w, UInt32 h) {
    std::vector<UInt8> px(size_t(w) * h * 4, 0x5A);
    GWorldPtr g = nullptr;
    Rect b{0, 0, SInt16(h), SInt16(w)};
    EXPECT_EQ(NewGWorldFromPtr(&g, k32ARGBPixelFormat, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(px.data()),
                               SInt32(w * 4)),
              noErr);
    SetMovieGWorld(m, g, nullptr);
    SetMovieTimeValue(m, 0);
    MoviesTask(m, 0);
    SetMovieGWorld(m, nullptr, nullptr);
    DisposeGWorld(g);
    return px;
  };
  const struct {
    const char* name;
    Movie movie;
    int boxW, boxH;
    UInt32 w, h;
  } cases[] = {{"grey8", m8, W, H, W, H},
               {"grey16", m16, W, H, W, H},
               {"scaled", m8, 2 * W + 1, 2 * H - 1, 2 * W + 1, 2 * H - 1},
               {"narrower", m8, W, H, W - 1, H}};
  for (const auto& c : cases) {
    Rect box{0, 0, SInt16(c.boxH), SInt16(c.boxW)};
    // The box is set before both reads so that the picture draw and the direct read see the same
    // box.
    SetMovieBox(c.movie, &box);
    const std::vector<UInt8> want = throughPicture(c.movie, c.w, c.h);
    // The read's buffer starts at 0xC3 and the picture's at 0x5A, so a byte left unwritten by
    // either side makes them differ.
    std::vector<UInt8> got(want.size(), 0xC3);
    GWorldPtr g = nullptr;
    Rect b{0, 0, SInt16(c.h), SInt16(c.w)};
    ASSERT_EQ(NewGWorld(&g, 32, &b, nullptr, nullptr, 0), noErr);
    EXPECT_EQ(myGet8BitMediaSampleInARGB32Buffer(c.movie, nullptr, nullptr, got.data(), c.w, c.h, 0, g, 0), noErr);
    DisposeGWorld(g);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(MovieReading, QualityWritesOnlyWhatChanges) {
  std::vector<UInt8> bayer(W * H + 4, 3);
  Movie m = open(write("q.mov", recordedMovie(FOUR_CHAR_CODE("RGGB"), 8, 768, {bayer})));
  // SkyloomSampleDescriptionWrites counts description writes: setting the stored quality again
  // must write nothing, and a new quality exactly one description.
  long before = SkyloomSampleDescriptionWrites();
  mySetBayerMediaQuality(m, 768);
  EXPECT_EQ(SkyloomSampleDescriptionWrites(), before);
  mySetBayerMediaQuality(m, codecLosslessQuality);
  EXPECT_EQ(SkyloomSampleDescriptionWrites(), before + 1);
  Handle d = NewHandle(0);
  GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrack(m, 1)), 1, d);
  EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->spatialQuality, UInt32(codecLosslessQuality));
  DisposeHandle(d);
}

TEST_F(MovieReading, UnknownCodecAndEmptySample) {
  std::vector<UInt8> rgb24(W * H * 3, 5);
  Movie m = open(write("r24.mov", recordedMovie(FOUR_CHAR_CODE("raw "), 24, 1024, {rgb24})));
  // A 24-bit raw frame has no 16-bit form, and the read returns -2.
  read16(GetTrackMedia(GetMovieIndTrack(m, 1)), 0, 0);
  EXPECT_EQ(last16, -2);
  // An empty sample: the sample-size table says 0 bytes.
  auto file = recordedMovie(FOUR_CHAR_CODE("raw "), 16, 1024, {std::vector<UInt8>(W * H * 2, 1)});
  // Find 'stsz' and make its one sample 0 bytes long: constant size 0 plus a table.
  size_t moov = file.size();
  // Scans for the 'moov' type from the first frame on; the frame bytes are all 0x01, so only the
  // movie atom's header can match.
  for (size_t i = kMovieFirstFrameOffset; i + 8 < file.size(); ++i)
    if (std::memcmp(&file[i + 4], "moov", 4) == 0) { moov = i; break; }
  ASSERT_LT(moov, file.size());
  size_t stsz = moov;
  while (std::memcmp(&file[stsz + 4], "stsz", 4) != 0) ++stsz;
  // The new sample-size atom has a constant size of 0 followed by a one-entry table whose entry is
  // 0 bytes; it replaces the 20-byte constant-size form, so the file grows by 4 bytes.
  std::vector<UInt8> newStsz = {0, 0, 0, 24, 's', 't', 's', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  file.erase(file.begin() + long(stsz), file.begin() + long(stsz + 20));
  file.insert(file.begin() + long(stsz), newStsz.begin(), newStsz.end());
  // Each atom that encloses 'stsz' grows by the same 4 bytes. The movie atom comes after the
  // frames, so the chunk offsets still point at the right bytes.
  for (size_t parent : {0u, 116u, 252u, 352u, 476u}) myPutBE32(&file[moov + parent], myGetBE32(&file[moov + parent]) + 4);
  Movie empty = open(write("empty.mov", file));
  ASSERT_NE(empty, nullptr);
  read16(GetTrackMedia(GetMovieIndTrack(empty, 1)), 0, 0);
  // A sample of 0 bytes makes the 16-bit read return -1.
  EXPECT_EQ(last16, -1);
}

// 'b16g' and 'b48r' frames of widths 1-67 (every vector tail) and heights 1
// and 3, whole and cut short inside a sample: every instruction-set path
// gives the RGB48 the codec's rule gives, and the one-pass Mono8 image is
// myRGB48PtrToMonoRGB8 of that frame for every channel code (none for 0),
// also when it is asked for alone, without the RGB48 frame. A sample that can't be read leaves the RGB48 frame, and Mono8 follows it.
TEST_F(MovieReading, SixteenBitFramesAndTheirMono8AgreeOnEveryCpuPath) {
  const MyCpuPath paths[] = {kMyCpuPathPlain, kMyCpuPathSSE2, kMyCpuPathAVX2, kMyCpuPathAVX512};
  constexpr UInt16 kStale = 0xA55A;
  for (UInt32 bits : {16u, 48u}) {
    // per is the number of 16-bit samples in a pixel: 1 for grey, 3 for 48-bit colour.
    const size_t per = bits / 16;
    for (UInt32 w = 1; w <= 67; ++w) {
      for (UInt32 h : {1u, 3u}) {
        const size_t n = size_t(w) * h;
        std::vector<UInt16> samples(n * per);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = UInt16(i * 40503u + w * 7u + h);
        for (bool cut : {false, true}) {
          std::vector<UInt8> bytes = be16Bytes(samples);
          if (cut) {
            if (bytes.size() < 6) continue;
            // Dropping 3 bytes leaves one whole sample fewer plus a half sample. For example,
            // 16-bit grey 5 x 1 has 10 bytes, cut to 7 gives 3 whole samples, so pixels 0 to 2 are
            // read and pixels 3 and 4 keep kStale.
            bytes.resize(bytes.size() - 3);
          }
          // The codec's rule: whole samples only, the rest stays.
          std::vector<UInt16> want(n * 3, kStale);
          const size_t whole = bytes.size() / 2;
          for (size_t k = 0; k < whole; ++k) {
            const UInt16 v = UInt16(bytes[2 * k] << 8 | bytes[2 * k + 1]);
            if (per == 1) want[3 * k] = want[3 * k + 1] = want[3 * k + 2] = v;
            else want[k] = v;
          }
          // The frame size recorded is the cut size, so the file's tables describe the short
          // sample exactly.
          const std::string path = write("p.mov", recordedMovie(FOUR_CHAR_CODE("raw "), bits, 1024, {bytes}, w, h));
          Handle ref = nullptr;
          ASSERT_EQ(PtrToHand(path.c_str(), &ref, long(path.size() + 1)), noErr);
          Movie m = nullptr;
          ASSERT_EQ(NewMovieFromDataRef(&m, 0, nullptr, ref, AliasDataHandlerSubType), noErr);
          DisposeHandle(ref);
          Media media = myGetMovie16BitVideoMedia(m, 0);
          ASSERT_NE(media, nullptr);
          Handle sample = NewHandle(0), desc = NewHandle(0);
          GetMediaSampleDescription(media, 1, desc);
          auto d = reinterpret_cast<ImageDescriptionHandle>(desc);
          // Mono8 rows are 5 bytes longer than the width, so writes into the row padding would
          // change the 0x5A bytes and show.
          const UInt32 rowBytes = w + 5;
          for (MyCpuPath cpu : paths) {
            // Each pass caps the instruction-set path the kernels may use. After the loop the cap
            // goes back to the highest path, so the checks that follow run without a lower cap.
            mySetCpuPathLimit(cpu);
            const std::string at = "bits " + std::to_string(bits) + " " + std::to_string(w) + " x " +
                                   std::to_string(h) + (cut ? " cut" : "") + " path " + std::to_string(cpu);
            std::vector<UInt16> rgb(n * 3, kStale);
            ASSERT_EQ(myGet16BitMediaSampleInRGB48Buff(media, sample, rgb.data(), w, h, 0, nullptr, d, 0, 0), noErr);
            ASSERT_EQ(rgb, want) << at;
            for (UInt32 channel = 0; channel <= 4; ++channel) {
              std::vector<UInt8> mono(size_t(rowBytes) * h, 0x5A), wantMono = mono;
              // The expected Mono8 image is the plain conversion of the expected RGB48 frame,
              // including stale pixels of a cut sample.
              myRGB48PtrToMonoRGB8(want.data(), wantMono.data(), w, h, rowBytes, channel);
              std::fill(rgb.begin(), rgb.end(), kStale);
              ASSERT_EQ(myGet16BitMediaSampleInRGB48AndMono8(media, sample, rgb.data(), w, h, 0, nullptr, d, 0,
                                                             mono.data(), rowBytes, channel),
                        noErr);
              ASSERT_EQ(rgb, want) << at << " channel " << channel;
              ASSERT_EQ(mono, wantMono) << at << " channel " << channel;
              // The Mono8 image alone is the same, wherever it comes from.
              std::fill(mono.begin(), mono.end(), UInt8(0x5A));
              ASSERT_EQ(myGet16BitMediaSampleInRGB48AndMono8(media, sample, rgb.data(), w, h, 0, nullptr, d, 0,
                                                             mono.data(), rowBytes, channel, true),
                        noErr);
              ASSERT_EQ(mono, wantMono) << at << " channel " << channel << ", Mono8 alone";
            }
          }
          mySetCpuPathLimit(kMyCpuPathAVX512);
          if (bits == 16 && w == 67 && h == 3 && !cut) {
            std::vector<UInt16> rgb(n * 3);
            for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = UInt16(i * 331);
            std::vector<UInt8> mono(size_t(rowBytes) * h, 0), wantMono = mono;
            myRGB48PtrToMonoRGB8(rgb.data(), wantMono.data(), w, h, rowBytes, kMyChannelLuma);
            const std::vector<UInt16> before = rgb;
            // Time 5000 is past the only frame: the read fails, the RGB48 buffer keeps its earlier
            // contents, and Mono8 is the conversion of those contents.
            EXPECT_NE(myGet16BitMediaSampleInRGB48AndMono8(media, sample, rgb.data(), w, h, 5000, nullptr, d, 0,
                                                           mono.data(), rowBytes, kMyChannelLuma),
                      noErr);
            EXPECT_EQ(rgb, before);
            EXPECT_EQ(mono, wantMono);
          }
          DisposeHandle(sample);
          DisposeHandle(desc);
          // This movie was opened without open(), so the fixture does not know it and it is
          // disposed here.
          DisposeMovie(m);
        }
      }
    }
  }
}

TEST_F(MovieReading, MoviesMadeByFFmpeg) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
  const int w = 16, h = 8, frames = 3;
  std::vector<UInt8> rgb(size_t(w) * h * 3 * frames);
  for (int k = 0; k < frames; ++k)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        UInt8* p = &rgb[((size_t(k) * h + y) * w + x) * 3];
        p[0] = UInt8(x * 12 + k * 30);
        p[1] = UInt8(y * 25);
        p[2] = UInt8(200 - k * 40);
      }
  auto expectFrames = [&](Movie m, int tolerance) {
    ASSERT_NE(m, nullptr);
    for (int k = 0; k < frames; ++k) {
      // At 10 frames a second frame k starts at k/10 s, i.e. timeScale × k / 10 in movie time.
      auto px = drawFrame(m, w, h, TimeValue(GetMovieTimeScale(m) * k / 10));
      double err = 0;
      for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) err += std::abs(int(px[4 * i + 1 + c]) - int(rgb[(size_t(k) * w * h + i) * 3 + c]));
      err /= w * h * 3;
      EXPECT_LE(err, tolerance) << "frame " << k;
    }
  };
  expectFrames(open(ffmpegMovie(rgb, "rgb24", w, h, "-c:v rawvideo -pix_fmt rgb24", "rgb24.mov")), 0);
  expectFrames(open(ffmpegMovie(rgb, "rgb24", w, h, "-c:v mjpeg -q:v 2", "mjpeg.avi")), 8);
  // Lossless H.264 at 4:4:4 still differs by the colour conversion on each side, so a small
  // tolerance is allowed; raw RGB must match exactly.
  expectFrames(open(ffmpegMovie(rgb, "rgb24", w, h, "-c:v libx264 -qp 0 -pix_fmt yuv444p", "h264.mp4")), 3);
  // 16-bit grey and 48-bit colour through the 16-bit path, exactly.
  std::vector<UInt16> g(size_t(w) * h);
  for (size_t i = 0; i < g.size(); ++i) g[i] = UInt16(i * 509 + 0x1234);
  std::vector<UInt8> gbytes = be16Bytes(g);
  Movie mg = open(ffmpegMovie(gbytes, "gray16be", w, h, "-c:v rawvideo -pix_fmt gray16be", "g16.mov"));
  ASSERT_NE(mg, nullptr);
  Media media = myGetMovie16BitVideoMedia(mg, 0);
  ASSERT_NE(media, nullptr);
  Handle sample = NewHandle(0), desc = NewHandle(0);
  GetMediaSampleDescription(media, 1, desc);
  std::vector<UInt16> out(size_t(w) * h * 3);
  ASSERT_EQ(myGet16BitMediaSampleInRGB48Buff(media, sample, out.data(), w, h, 0, nullptr,
                                             reinterpret_cast<ImageDescriptionHandle>(desc), 0, 0), noErr);
  // A grey sample is the same in every channel of its RGB48 pixel, so checking green alone is
  // enough.
  for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(out[3 * i + 1], g[i]);
  DisposeHandle(sample);
  DisposeHandle(desc);
  // 4:2:2 ('yuv2' as ffmpeg writes yuyv422) decodes close to the source.
  expectFrames(open(ffmpegMovie(rgb, "rgb24", w, h, "-c:v rawvideo -pix_fmt yuyv422", "yuv2.mov")), 12);
}

TEST_F(MovieReading, DamagedFilesAreRefused) {
  std::vector<UInt8> grey(W * H, 7);
  auto good = recordedMovie(FOUR_CHAR_CODE("raw "), 8, 1024, {grey, grey});
  Movie m = nullptr;
  Handle ref = nullptr;
  // The cuts fall inside the header, just past the start of the frames, inside the movie atom, and
  // one byte short of the end; each open must fail and leave no movie.
  for (size_t cut : {size_t(10), size_t(4100), good.size() - 40, good.size() - 1}) {
    std::string path = write("cut.mov", std::vector<UInt8>(good.begin(), good.begin() + long(cut)));
    PtrToHand(path.c_str(), &ref, long(path.size() + 1));
    EXPECT_NE(NewMovieFromDataRef(&m, 0, nullptr, ref, AliasDataHandlerSubType), noErr) << cut;
    EXPECT_EQ(m, nullptr);
    DisposeHandle(ref);
  }
}
