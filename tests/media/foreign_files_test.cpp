// Pictures and movies as other programs write them (tests/media/foreign/,
// made by make_foreign_files.sh there with ffmpeg, ImageMagick, tifffile and
// astropy), read through the program's own paths and compared with what each
// writer's own decoder reads from the same file: pictures through the RGB48
// importer every picture command uses, movies frame by frame as the movie
// commands walk them (drawn one unit past each frame's start, the next frame
// found by the next time step of the visual media).
#include <gtest/gtest.h>

#include "tests/support/ForeignMovies.h"
#include "tests/support/TestFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/FITSWriter.h"
#include "media/MovieReading.h"
#include "media/PictureImport.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/Movies.h"

namespace {

namespace test = skyloom::test;

FSRef RefOf(const std::string& path) {
  FSRef ref{};
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
  return ref;
}

// The picture as the importer gives it: host-order RGB48, or the error.
OSErr Import(const std::string& path, std::vector<UInt16>* rgb, UInt32* w, UInt32* h) {
  UInt32 rowBytes = 0;
  Ptr buffer = nullptr;
  const OSErr err = ImportFileIntoRGB48Ptr(RefOf(path), w, h, &rowBytes, &buffer);
  rgb->clear();
  if (buffer != nullptr) {
    rgb->resize(size_t(*w) * *h * 3);
    std::memcpy(rgb->data(), buffer, rgb->size() * 2);
    std::free(buffer);
  }
  return err;
}

// Little-endian 16-bit samples of a writer's decoding into a vector.
std::vector<UInt16> Samples16(const std::string& bytes) {
  std::vector<UInt16> v(bytes.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = UInt16(UInt8(bytes[2 * i]) | UInt8(bytes[2 * i + 1]) << 8);
  return v;
}

// Grey samples as the three equal channels of RGB48.
std::vector<UInt16> GreyAsRGB(const std::vector<UInt16>& grey) {
  std::vector<UInt16> rgb;
  for (UInt16 s : grey) rgb.insert(rgb.end(), {s, s, s});
  return rgb;
}

constexpr const char* kPython = "/usr/bin/python3 -c ";

// 16-bit pictures in tiles (partial ones at the edges) and in separate
// planes keep every sample, as ImageMagick and tifffile read them back.
TEST(ForeignPictures, SixteenBitTilesAndPlanesReadExactly) {
  ASSERT_TRUE(test::ToolInstalled("convert"));
  ASSERT_TRUE(test::PythonModuleInstalled("tifffile"));
  const std::string tifffile = std::string(kPython) +
                               "'import sys, numpy, tifffile; a = tifffile.imread(sys.argv[1]); "
                               "a = numpy.moveaxis(a, 0, -1) if a.ndim == 3 and a.shape[0] == 3 else a; "
                               "sys.stdout.buffer.write(a.astype(\"<u2\").tobytes())' ";
  const struct {
    const char* file;
    bool grey;
    std::string decoder;  // the writer's own reading: 16-bit little-endian samples on stdout
  } kCases[] = {
      {"im_grey16_tiled.tif", true, "convert %s -depth 16 -endian LSB gray:-"},
      {"im_grey16_tiled_zip.tif", true, "convert %s -depth 16 -endian LSB gray:-"},
      {"im_rgb16_tiled_zip.tif", false, "convert %s -depth 16 -endian LSB rgb:-"},
      {"tf_rgb16_planes.tif", false, tifffile + "%s"},
      {"tf_rgb16_planes_tiled.tif", false, tifffile + "%s"},
  };
  for (const auto& c : kCases) {
    const std::string path = test::ForeignFile(c.file);
    std::string command = c.decoder;
    command.replace(command.find("%s"), 2, "'" + path + "'");
    const std::vector<UInt16> theirs = Samples16(test::RunStdout(command));
    ASSERT_EQ(theirs.size(), size_t(41) * 23 * (c.grey ? 1 : 3)) << command;
    std::vector<UInt16> ours;
    UInt32 w = 0, h = 0;
    ASSERT_EQ(Import(path, &ours, &w, &h), noErr) << c.file;
    EXPECT_EQ(w, 41u);
    EXPECT_EQ(h, 23u);
    EXPECT_EQ(ours, c.grey ? GreyAsRGB(theirs) : theirs) << c.file;
    // The picture has 16 bits to keep: its low bytes are not all 0.
    EXPECT_TRUE(std::any_of(theirs.begin(), theirs.end(), [](UInt16 v) { return (v & 0xFF) != 0; })) << c.file;
  }
}

// Integer FITS of other programs: values that fit 16 bits read as they are;
// others keep every difference, offset from the smaller of 0 and their least
// value and divided by the smallest power of two that fits them.
TEST(ForeignPictures, IntegerFITSReadAsAstropyReadsThem) {
  ASSERT_TRUE(test::PythonModuleInstalled("astropy"));
  for (const char* file : {"ap_int32_counts.fits", "ap_uint16.fits", "ap_int32_wide.fits", "ap_int16_signed.fits"}) {
    const std::string path = test::ForeignFile(file);
    const std::string bytes = test::RunStdout(std::string(kPython) +
                                              "'import sys; from astropy.io import fits; "
                                              "sys.stdout.buffer.write(fits.getdata(sys.argv[1]).astype(\"<i8\").tobytes())' '" +
                                              path + "'");
    std::vector<SInt64> theirs(bytes.size() / 8);
    std::memcpy(theirs.data(), bytes.data(), theirs.size() * 8);
    ASSERT_EQ(theirs.size(), size_t(41) * 23) << file;
    const SInt64 lo = std::min<SInt64>(0, *std::min_element(theirs.begin(), theirs.end()));
    const SInt64 hi = *std::max_element(theirs.begin(), theirs.end());
    int shift = 0;
    if (lo < 0 || hi > 65535)
      while (hi - lo >= (SInt64(65536) << shift)) ++shift;
    std::vector<UInt16> want;
    for (SInt64 v : theirs) want.push_back(UInt16((v - (shift || lo < 0 ? lo : 0)) >> shift));
    std::vector<UInt16> ours;
    UInt32 w = 0, h = 0;
    ASSERT_EQ(Import(path, &ours, &w, &h), noErr) << file;
    EXPECT_EQ(ours, GreyAsRGB(want)) << file << " shift " << shift << " from " << lo;
  }
}

// Our own FITS files read as they always have, written by our writer: 8-bit
// values << 8, 16-bit as they are, 32-bit >> 16.
TEST(ForeignPictures, OurOwnFITSReadAsBefore) {
  char tmpl[] = "/tmp/skyloom-fits-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  FSRef folder = RefOf(dir);
  FSCatalogInfo info{};
  ASSERT_EQ(FSGetCatalogInfo(&folder, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr), noErr);
  const UInt8 eight[] = {0, 1, 0x80, 0xFF, 7, 200};
  const UInt16 sixteen[] = {0, 1, 0x8000, 0xFFFF, 0x1234, 300};
  const UInt32 wide[] = {0, 0xFFFFFFFF, 0x80000000, 0x12345678, 0x0001FFFF, 100};
  const struct {
    const char* name;
    const void* samples;
    UInt32 bytes;
    std::vector<UInt16> want;
  } kCases[] = {{"8.fits", eight, 1, {0, 0x100, 0x8000, 0xFF00, 0x700, 0xC800}},
                {"16.fits", sixteen, 2, {0, 1, 0x8000, 0xFFFF, 0x1234, 300}},
                {"32.fits", wide, 4, {0, 0xFFFF, 0x8000, 0x1234, 1, 0}}};
  for (const auto& c : kCases) {
    Str255 name;
    name[0] = UInt8(std::strlen(c.name));
    std::memcpy(name + 1, c.name, name[0]);
    FSSpec target{};
    FSMakeFSSpec(info.volume, SInt32(info.nodeID), name, &target);
    ASSERT_EQ(myMonoToFITSFileFSSPEC(target, c.samples, c.bytes, 3, 2), noErr) << c.name;
    std::vector<UInt16> ours;
    UInt32 w = 0, h = 0;
    ASSERT_EQ(Import(dir + "/" + c.name, &ours, &w, &h), noErr) << c.name;
    EXPECT_EQ(ours, GreyAsRGB(c.want)) << c.name;
  }
  std::filesystem::remove_all(dir);
}

// Floating-point pictures are refused, with no buffer.
TEST(ForeignPictures, FloatPicturesAreRefused) {
  for (const char* file : {"tf_float32.tif", "ap_float32.fits"}) {
    std::vector<UInt16> ours;
    UInt32 w = 0, h = 0;
    EXPECT_NE(Import(test::ForeignFile(file), &ours, &w, &h), noErr) << file;
    EXPECT_TRUE(ours.empty()) << file;
  }
}

// ---------------------------------------------------------------- movies

// Raw movies of odd width (rows padded to even bytes), grey QuickTime (the
// default grey table of depth 40: index 0 white) and raw AVI: every frame
// sample for sample as ffmpeg reads it and, for the QuickTime ones, as the
// frames the file was made from; the grey ones are grey movies to the
// commands, the others colour.
TEST(ForeignMovies, RawFramesReadSampleForSample) {
  const struct {
    const char* file;
    size_t frames;
    const char* source;  // the frames the movie was made from
    bool grey;
  } kCases[] = {{"raw_rgb24_odd.mov", 3, "raw_rgb24_odd.rgb", false},
                {"raw_gray_odd.mov", 3, "raw_gray_odd.gray", true},
                {"raw_gray.avi", 5, nullptr, true},
                {"raw_bgr24.avi", 5, nullptr, false}};
  for (const auto& c : kCases) {
    const std::string path = test::ForeignFile(c.file);
    Movie m = OpenTestMovie(path);
    ASSERT_NE(m, nullptr) << c.file;
    EXPECT_EQ(myIsMovieMono(m), c.grey ? 1 : 0) << c.file;
    DisposeMovie(m);
    const test::ReadFrames ours = test::ReaderFrames(path);
    const size_t pixels = size_t(ours.width) * ours.height;
    const auto theirs = test::FFmpegFrames(path, "argb", pixels * 4);
    ASSERT_EQ(theirs.size(), c.frames) << c.file;
    ASSERT_EQ(ours.argb.size(), c.frames) << c.file;
    const std::vector<UInt8> source = c.source ? test::ReadFile(test::ForeignFile(c.source)) : std::vector<UInt8>();
    const size_t sourceBytes = pixels * (c.grey ? 1 : 3);
    if (c.source) {
      ASSERT_EQ(source.size(), sourceBytes * c.frames) << c.source;
    }
    for (size_t k = 0; k < c.frames; ++k) {
      EXPECT_EQ(ours.argb[k], theirs[k]) << c.file << " frame " << k;
      if (!c.source) continue;
      std::vector<UInt8> made;
      for (size_t i = 0; i < pixels; ++i) {
        const UInt8* p = &source[k * sourceBytes + i * (c.grey ? 1 : 3)];
        made.insert(made.end(), {0xFF, p[0], p[c.grey ? 0 : 1], p[c.grey ? 0 : 2]});
      }
      EXPECT_EQ(ours.argb[k], made) << c.file << " frame " << k << " against its source";
    }
  }
}

// H.264 with B-frames, as x264 writes it by default, in MP4, MOV and AVI (and
// without B-frames): frame k is the writer's frame k, within the rounding of
// the YUV conversion, read in order and out of turn (back and forth over the
// sync frames), never a neighbour.
TEST(ForeignMovies, ReorderedFramesComeInTheOrderTheyAreShown) {
  for (const char* file : {"h264_bframes.mp4", "h264_bframes.mov", "h264_bframes.avi", "h264_no_bframes.mp4"}) {
    const std::string path = test::ForeignFile(file);
    const test::ReadFrames ours = test::ReaderFrames(path);
    ASSERT_EQ(ours.width, 48) << file;
    ASSERT_EQ(ours.height, 32) << file;
    const auto theirs = test::FFmpegFrames(path, "argb", size_t(48) * 32 * 4);
    ASSERT_EQ(theirs.size(), std::string(file).find("no_") == std::string::npos ? 24u : 12u) << file;
    ASSERT_EQ(ours.argb.size(), theirs.size()) << file;
    auto expectFrame = [&](const std::vector<UInt8>& frame, size_t k, const char* how) {
      const double same = test::MeanDifference(frame, theirs[k]);
      EXPECT_LT(same, 1.5) << file << " frame " << k << " " << how;
      // Neighbours differ far more than the rounding: a shifted frame shows.
      for (size_t j = k >= 2 ? k - 2 : 0; j <= k + 2 && j < theirs.size(); ++j) {
        if (j == k) continue;
        EXPECT_GT(test::MeanDifference(frame, theirs[j]), same + 1.5) << file << " frame " << k << " as " << j;
      }
    };
    for (size_t k = 0; k < theirs.size(); ++k) expectFrame(ours.argb[k], k, "in order");
    const std::vector<int> order = {23, 0, 11, 10, 3, 2, 19, 18, 1, 22, 9, 20};
    const test::ReadFrames jumped = test::ReaderFrames(path, order);
    size_t n = 0;
    for (int k : order) {
      if (size_t(k) >= theirs.size()) continue;
      ASSERT_LT(n, jumped.argb.size()) << file;
      expectFrame(jumped.argb[n++], size_t(k), "out of turn");
    }
  }
}

// Our own recorded 8-bit grey movie (its grey table with the file) keeps
// reading as the stored bytes.
TEST(ForeignMovies, OurOwnGreyMovieReadsAsStored) {
  const std::string path = std::string(SKYLOOM_SOURCE_DIR) + "/tests/media/golden/raw8_grey.mov";
  const test::ReadFrames ours = test::ReaderFrames(path);
  ASSERT_EQ(ours.width, 4);
  ASSERT_EQ(ours.height, 2);
  ASSERT_EQ(ours.argb.size(), 3u);
  const std::vector<UInt8> bytes = test::ReadFile(path);
  for (size_t k = 0; k < ours.argb.size(); ++k) {
    std::vector<UInt8> stored;
    for (size_t i = 0; i < 8; ++i) stored.insert(stored.end(), {0xFF, bytes[4096 + k * 8 + i], bytes[4096 + k * 8 + i],
                                                                 bytes[4096 + k * 8 + i]});
    EXPECT_EQ(ours.argb[k], stored) << "frame " << k;
  }
}

}  // namespace
