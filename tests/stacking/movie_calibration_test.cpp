// 'DKMO' and 'FLMO' from the user's choices: small generated movies of each
// recorded kind are calibrated with a picture written as TIFF, and FFmpeg
// reads back the layout, timing and samples of what was written.
#include "stacking/MovieCalibration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/RGB48Files.h"
#include "media/TimeCode.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/Components.h"
#include "stacking/ProcessedMovie.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/ForeignMovies.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

using namespace skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

namespace {

enum class Source { kRGB48, kGrey16, kARGB32, kGrey8, kBayer16 };

// A movie in the recorder's layout, 8-bit kinds as 'raw ' 32 (ARGB) and
// 'raw ' 8 with its grey table; frame k lasts 20 units at 600.
std::vector<UInt8> Make8BitMovie(bool grey, UInt32 width, UInt32 height, UInt32 frames, const Test16BitPixel& pixel) {
  const UInt32 bits = grey ? 8 : 32;
  const UInt32 frameBytes = width * height * (bits / 8);
  OSErr err = noErr;
  ImageDescriptionHandle desc = myCreateMovieImageDescription(FOUR_CHAR_CODE("raw "), bits, 1024, width, height, &err);
  EXPECT_EQ(err, noErr);
  std::vector<float> times;
  for (UInt32 k = 0; k < frames; ++k) times.push_back(float(k) * 100.0f / 3.0f);
  MovieAtomParams p{width, height, 600, times.data(), frames, frameBytes, 33.34, desc, 3029529600u};
  std::vector<UInt8> moov;
  EXPECT_EQ(myBuildMovieAtom(p, &moov), noErr);
  DisposeHandle(reinterpret_cast<Handle>(desc));
  std::vector<UInt8> file(kMovieFirstFrameOffset, 0);
  myBuildMovieFileHeader(frames, frameBytes, file.data());
  for (UInt32 k = 0; k < frames; ++k)
    for (UInt32 i = 0; i < width * height; ++i) {
      const UInt8 v = UInt8(pixel(k, i % width, i / width) >> 8);
      if (grey) {
        file.push_back(v);
      } else {
        file.insert(file.end(), {0xFF, v, v, v});
      }
    }
  file.insert(file.end(), moov.begin(), moov.end());
  return file;
}

class MovieCalibration : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    // The program's own words in its alerts.
    const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    in_ = MakeFolder("in");
    out_ = MakeFolder("out");
    gworlds_ = SkyloomLiveGWorldCount();
    handles_ = SkyloomLiveHandleCount();
  }
  void TearDown() override {
    // Every GWorld and handle of the runs is gone, whichever way they ended.
    EXPECT_EQ(SkyloomLiveGWorldCount(), gworlds_);
    EXPECT_EQ(SkyloomLiveHandleCount(), handles_);
    mySetProcessedMovieFailures(0, noErr, noErr);
    StackTest::TearDown();
  }
  std::string WriteMovie(const std::string& name, Source kind, UInt32 w, UInt32 h, UInt32 frames,
                         const Test16BitPixel& pixel, bool timeCode = true) {
    const std::string path = in_ + "/" + name;
    std::vector<UInt8> bytes;
    switch (kind) {
      case Source::kRGB48: bytes = MakeTest16BitMovie(Test16BitFormat::kRGB48, w, h, frames, pixel); break;
      case Source::kGrey16: bytes = MakeTest16BitMovie(Test16BitFormat::kGrey16, w, h, frames, pixel); break;
      case Source::kBayer16: bytes = MakeTest16BitMovie(Test16BitFormat::kBayer16, w, h, frames, pixel); break;
      case Source::kARGB32: bytes = Make8BitMovie(false, w, h, frames, pixel); break;
      case Source::kGrey8: bytes = Make8BitMovie(true, w, h, frames, pixel); break;
    }
    skyloom::test::WriteFile(path, bytes);
    if (timeCode) {
      FSRef ref{};
      EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
      FSSpec location{};
      EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &location, nullptr), noErr);
      DateTimeRec r{2026, 3, 14, 21, 5, 3, 0};
      UInt32 secs = 0;
      DateToSeconds(&r, &secs);
      char stamp[32];
      const UTCDateTime start{0, secs, 0};
      myMakeStartStampUTC(start, stamp);
      EXPECT_EQ(myAddInATC(start, location, stamp, 0, nullptr), noErr);
    }
    return path;
  }
  // A calibration picture, one 16-bit level a sample.
  std::string WritePicture(const std::string& name, UInt32 w, UInt32 h, const std::vector<UInt16>& rgb48) {
    const std::string path = in_ + "/" + name;
    skyloom::test::WriteFile(path, {});
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    EXPECT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), const_cast<UInt16*>(rgb48.data()), w, h, 1), noErr);
    return path;
  }
  // Runs the command; the user picks the picture and the movie and saves
  // under the offered name in out_. Returns the alerts shown.
  std::vector<std::string> Run(int mode, const std::string& picture, const std::string& movie, bool save = true,
                               size_t alerts = 0) {
    for (const auto& old : fs::directory_iterator(out_)) fs::remove(old.path());
    const size_t before = Alerts().size();
    ScriptedUser user;
    nav::Choose(user, {picture});
    nav::Choose(user, {movie});
    if (save) nav::SaveInto(user, out_);
    for (size_t i = 0; i < alerts; ++i) user.AnswerAlert();
    myDarkSubtractOrFlattenMovie(mode);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
    std::vector<std::string> shown;
    for (size_t i = before; i < Alerts().size(); ++i) shown.push_back(Alerts()[i].message);
    return shown;
  }
  static std::string Probe(const std::string& movie) {
    EXPECT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
    return skyloom::test::Run("ffprobe -v error -show_entries stream=codec_type,codec_tag_string,pix_fmt,width,height:"
                              "stream_tags=vendor_id:packet=stream_index,duration -of compact=p=0 '" +
                              movie + "'");
  }
  // The decoded frames as 16-bit grey, host order.
  static std::vector<UInt16> Grey16(const std::string& movie) {
    EXPECT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
    const std::string raw =
        skyloom::test::RunStdout("ffmpeg -v error -i '" + movie + "' -map 0:v:0 -f rawvideo -pix_fmt gray16le -");
    std::vector<UInt16> out(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
  }
  static size_t Packets(const std::string& probe, const std::string& line) {
    size_t n = 0;
    for (size_t at = probe.find(line); at != std::string::npos; at = probe.find(line, at + 1)) ++n;
    return n;
  }
  // The decoded frames as FFmpeg's `pixFmt` (host order for 16-bit formats).
  static std::string Decode(const std::string& movie, const std::string& pixFmt) {
    EXPECT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
    return skyloom::test::RunStdout("ffmpeg -v error -i '" + movie + "' -map 0:v:0 -f rawvideo -pix_fmt " + pixFmt +
                                    " -");
  }
  std::string in_, out_;
  long gworlds_ = 0, handles_ = 0;
};

TEST_F(MovieCalibration, EveryKindOfSourceKeepsItsLayoutTimingAndTimeCode) {
  // readAs: the form FFmpeg decodes the frames to for reading back the
  // samples, with its bytes a pixel (16-bit forms in host order).
  struct Case {
    Source kind;
    const char* tag;
    const char* pixFmt;
    const char* readAs;
    UInt32 pixelBytes;
  };
  const Case cases[] = {
      {Source::kRGB48, "b48r", "rgb48be", "rgb48le", 6},   {Source::kGrey16, "b16g", "gray16be", "gray16le", 2},
      {Source::kARGB32, "raw ", "argb", "argb", 4},        {Source::kGrey8, "raw ", "pal8", "gray", 1},
      {Source::kBayer16, "b48r", "rgb48be", "rgb48le", 6},
  };
  const std::string dark = WritePicture("dark.tif", 64, 48, std::vector<UInt16>(64 * 48 * 3, 0x0100));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + std::string(" ") + c.pixFmt);
    const std::string name = "src" + std::to_string(n++) + ".mov";
    const std::string movie = WriteMovie(name, c.kind, 64, 48, 4, [](UInt32 k, UInt32, UInt32) { return UInt16(0x4000 + 0x1000 * k); });
    EXPECT_TRUE(Run(0, dark, movie).empty());
    const std::string out = out_ + "/DARK_" + name;
    ASSERT_TRUE(fs::exists(out));
    const std::string probe = Probe(out);
    EXPECT_NE(probe.find("codec_type=video|codec_tag_string=" + std::string(c.tag) + "|width=64|height=48|pix_fmt=" + c.pixFmt), std::string::npos) << probe;
    EXPECT_NE(probe.find("vendor_id=appl"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_tag_string=tmcd"), std::string::npos) << probe;
    // Four frames of 20 units at 600, the last running to the movie's end.
    EXPECT_EQ(Packets(probe, "stream_index=0|duration=20"), 4u) << probe;

    // Frame k holds 0x4000 + 0x1000 k less the dark's 0x0100 in every
    // sample: 16-bit outputs read back as such only when stored big-endian
    // (swapped they would read 0x003F ...), 8-bit ones keep the high byte.
    const std::string raw = Decode(out, c.readAs);
    ASSERT_EQ(raw.size(), size_t(4) * 64 * 48 * c.pixelBytes);
    for (UInt32 k = 0; k < 4; ++k) {
      const UInt16 want = UInt16(0x4000 + 0x1000 * k - 0x0100);
      int wrong = 0;
      for (size_t i = 0; i < size_t(64) * 48; ++i) {
        const char* px = raw.data() + (size_t(k) * 64 * 48 + i) * c.pixelBytes;
        if (c.pixelBytes == 6 || c.pixelBytes == 2) {
          for (UInt32 s = 0; s < c.pixelBytes / 2; ++s) {
            UInt16 v = 0;
            std::memcpy(&v, px + 2 * s, 2);
            wrong += v != want;
          }
        } else if (c.pixelBytes == 4) {
          wrong += UInt8(px[0]) != 0xFF;
          for (int s = 1; s < 4; ++s) wrong += UInt8(px[s]) != want >> 8;
        } else {
          wrong += UInt8(px[0]) != want >> 8;
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << k;
    }
  }
}

TEST_F(MovieCalibration, DarkClampsAtZeroAndFlatSaturatesOrLeavesAlone) {
  // Frame samples rise along the row; the dark picture is brighter than the
  // frame in its left half.
  const UInt32 w = 64, h = 8;
  auto pixel = [](UInt32 k, UInt32 x, UInt32) { return UInt16(1000 * (x + 1) + k); };
  const std::string movie = WriteMovie("m.mov", Source::kGrey16, w, h, 2, pixel, false);
  std::vector<UInt16> dark(w * h * 3);
  for (UInt32 i = 0; i < w * h; ++i) dark[3 * i] = dark[3 * i + 1] = dark[3 * i + 2] = UInt16(32000);
  ASSERT_TRUE(Run(0, WritePicture("dark.tif", w, h, dark), movie).empty());
  std::vector<UInt16> got = Grey16(out_ + "/DARK_m.mov");
  ASSERT_EQ(got.size(), size_t(2 * w * h));
  for (UInt32 k = 0; k < 2; ++k)
    for (UInt32 x = 0; x < w; ++x) {
      const int v = int(pixel(k, x, 0));
      EXPECT_EQ(got[k * w * h + x], v > 32000 ? v - 32000 : 0) << k << "," << x;
    }

  // Flat: column 0 is black (factor 1), column 1 is dim (factor past
  // 65534 on the bright frame), the rest at the mean.
  std::vector<UInt16> flat(w * h * 3, 20000);
  for (UInt32 y = 0; y < h; ++y)
    for (int c = 0; c < 3; ++c) {
      flat[(y * w) * 3 + c] = 0;
      flat[(y * w + 1) * 3 + c] = 100;
    }
  ASSERT_TRUE(Run(1, WritePicture("flat.tif", w, h, flat), movie).empty());
  got = Grey16(out_ + "/FLAT_m.mov");
  ASSERT_EQ(got.size(), size_t(2 * w * h));
  EXPECT_EQ(got[0], pixel(0, 0, 0));
  EXPECT_EQ(got[1], 65535);
  // Elsewhere the factor is the mean of all samples over 20000.
  const float factor = float((62.0 * 20000 + 100) / 64) / 20000.0f;
  EXPECT_EQ(got[10], UInt16(float(pixel(0, 10, 0)) * factor));

  // An all-black flat leaves every frame unchanged.
  ASSERT_EQ(Run(1, WritePicture("black.tif", w, h, std::vector<UInt16>(w * h * 3, 0)), movie),
            std::vector<std::string>{});
  got = Grey16(out_ + "/FLAT_m.mov");
  ASSERT_EQ(got.size(), size_t(2 * w * h));
  for (UInt32 k = 0; k < 2; ++k)
    for (UInt32 i = 0; i < w * h; ++i) ASSERT_EQ(got[k * w * h + i], pixel(k, i % w, 0)) << i;
}

TEST_F(MovieCalibration, EightBitSourcesAreCalibratedAtSixteenBits) {
  // 8-bit level 0x80 is 0x8000; a dark of 0x0180 leaves 0x7E80, stored as 0x7E.
  const std::string movie = WriteMovie("g.mov", Source::kGrey8, 64, 4, 1, [](UInt32, UInt32, UInt32) { return UInt16(0x8000); }, false);
  ASSERT_TRUE(Run(0, WritePicture("dark.tif", 64, 4, std::vector<UInt16>(64 * 4 * 3, 0x0180)), movie).empty());
  const std::string raw = skyloom::test::RunStdout("ffmpeg -v error -i '" + out_ + "/DARK_g.mov' -f rawvideo -pix_fmt gray -");
  ASSERT_EQ(raw.size(), 64u * 4);
  EXPECT_EQ(UInt8(raw[0]), 0x7E);
  // One frame: one sample lasting the whole movie.
  const std::string probe = Probe(out_ + "/DARK_g.mov");
  EXPECT_EQ(Packets(probe, "stream_index=0|"), 1u) << probe;
  EXPECT_EQ(Packets(probe, "stream_index=0|duration=20"), 1u) << probe;
}

// Movies other programs write, as the user brings them: H.264 with B-frames
// (MP4, MOV, AVI), raw QuickTime of odd width, RGB and grey, raw AVI, grey
// and BGR, and QuickTime movies whose edit lists show other frames than they
// store (a delayed start, a skipped start, parts cut out). A grey source
// gives a grey movie, a colour one a colour movie; the frames of the output
// are the source's own as ffmpeg decodes them less the dark, in order, each
// once: each within the YUV rounding of its own (exactly for raw frames) and
// plainly apart from its neighbours.
TEST_F(MovieCalibration, OtherProgramsMoviesKeepTheirFramesInOrder) {
  const struct {
    const char* file;
    UInt32 w, h, frames;
    double tolerance;  // mean difference of a sample; 0: every sample equal
    const char* kind;  // the output's codec tag and pixel format as ffprobe names them
  } kCases[] = {{"h264_bframes.mp4", 48, 32, 24, 2.0, "raw |argb"},
                {"h264_bframes.mov", 48, 32, 24, 2.0, "raw |argb"},
                {"h264_bframes.avi", 48, 32, 24, 2.0, "raw |argb"},
                {"raw_rgb24_odd.mov", 9, 5, 3, 0.0, "raw |argb"},
                {"raw_gray_odd.mov", 9, 5, 3, 0.0, "raw |pal8"},
                {"raw_gray.avi", 16, 12, 5, 0.0, "raw |pal8"},
                {"raw_bgr24.avi", 16, 12, 5, 0.0, "raw |argb"},
                {"edits_delayed_raw.mov", 24, 16, 25, 0.0, "raw |argb"},
                {"edits_skipped_h264.mov", 48, 32, 25, 2.0, "raw |argb"},
                {"edits_cut_h264.mov", 48, 32, 20, 2.0, "raw |argb"},
                {"edits_cut_b48r.mov", 16, 12, 20, 0.0, "b48r|rgb48be"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string source = skyloom::test::ForeignFile(c.file);
    // A dark of whole 8-bit levels, 0 to 39, different from pixel to pixel.
    auto level = [&](size_t i) { return UInt8((3 * (i % c.w) + 5 * (i / c.w)) % 40); };
    std::vector<UInt16> darkSamples;
    for (size_t i = 0; i < size_t(c.w) * c.h; ++i) darkSamples.insert(darkSamples.end(), 3, UInt16(level(i) << 8));
    EXPECT_TRUE(Run(0, WritePicture("dark.tif", c.w, c.h, darkSamples), source).empty());
    const std::string out = out_ + "/DARK_" + c.file;
    ASSERT_TRUE(fs::exists(out));
    const std::string kind = c.kind;
    const std::string probe = Probe(out);
    EXPECT_NE(probe.find("codec_type=video|codec_tag_string=" + kind.substr(0, 4) + "|width=" + std::to_string(c.w) +
                         "|height=" + std::to_string(c.h) + "|pix_fmt=" + kind.substr(5)),
              std::string::npos)
        << probe;
    // 16-bit frames are compared at 16 bits (ffmpeg rounds them to 8).
    const bool wide = kind.find("rgb48") != std::string::npos;
    const size_t samples = size_t(c.w) * c.h * 3, frameBytes = samples * (wide ? 2 : 1);
    auto theirs = skyloom::test::FFmpegFrames(source, wide ? "rgb48le" : "rgb24", frameBytes);
    const auto ours = skyloom::test::FFmpegFrames(out, wide ? "rgb48le" : "rgb24", frameBytes);
    ASSERT_EQ(theirs.size(), size_t(c.frames));
    ASSERT_EQ(ours.size(), theirs.size());
    for (auto& frame : theirs)
      for (size_t i = 0; i < samples; ++i) {
        if (!wide) {
          frame[i] = UInt8(std::max(0, frame[i] - level(i / 3)));
          continue;
        }
        const int v = std::max(0, (frame[2 * i] | frame[2 * i + 1] << 8) - (level(i / 3) << 8));
        frame[2 * i] = UInt8(v);
        frame[2 * i + 1] = UInt8(v >> 8);
      }
    for (UInt32 k = 0; k < c.frames; ++k) {
      const double same = skyloom::test::MeanDifference(ours[k], theirs[k]);
      EXPECT_LE(same, c.tolerance) << "frame " << k;
      for (UInt32 j = k >= 2 ? k - 2 : 0; c.tolerance > 0 && j <= k + 2 && j < c.frames; ++j) {
        if (j == k) continue;
        EXPECT_GT(skyloom::test::MeanDifference(ours[k], theirs[j]), same + 2.0) << "frame " << k << " as " << j;
      }
    }
  }
}

TEST_F(MovieCalibration, RefusalsAndFailures) {
  const std::string movie = WriteMovie("m.mov", Source::kRGB48, 64, 48, 6, {});
  // A picture no importer reads (a QuickTime image file; the master frames
  // of 32-bit floats other programs write, TIFF and FITS): the line on
  // standard error, and the user told in words naming the file; no movie
  // asked for, no file.
  std::vector<UInt8> qtif = {0, 0, 0, 0x56, 'i', 'd', 's', 'c'};
  qtif.resize(0x56, 0);
  qtif.insert(qtif.end(), {0, 0, 0, 12, 'i', 'd', 'a', 't', 1, 2, 3, 4});
  skyloom::test::WriteFile(in_ + "/dark.qtif", qtif);
  for (const std::string& path : {in_ + "/dark.qtif", skyloom::test::ForeignFile("tf_float32.tif"),
                                  skyloom::test::ForeignFile("ap_float32.fits")}) {
    const size_t alerts = Alerts().size();
    for (int mode : {0, 1}) {
      ScriptedUser user;
      nav::Choose(user, {path});
      user.AnswerAlert();
      testing::internal::CaptureStderr();
      myDarkSubtractOrFlattenMovie(mode);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
      EXPECT_EQ(user.Pending(), 0u);
      const OSErr why = path.find(".qtif") != std::string::npos ? OSErr(noCodecErr) : OSErr(codecBadDataErr);
      char line[64];
      snprintf(line, sizeof line, "ImportFileIntoRGB48Ptr failed 0x%X %d\n", unsigned(why), int(why));
      EXPECT_EQ(err.substr(0, err.find('\n') + 1), line) << path;
    }
    ASSERT_EQ(Alerts().size(), alerts + 2) << path;
    const std::string name = fs::path(path).filename().string();
    for (size_t i = alerts; i < Alerts().size(); ++i) {
      EXPECT_EQ(Alerts()[i].title, "The file could not be opened");
      EXPECT_EQ(Alerts()[i].message, "\xE2\x80\x9C" + name + "\xE2\x80\x9D is not a picture this program reads.");
    }
    EXPECT_TRUE(fs::is_empty(out_));
  }

  // Another size: the alert, no file.
  const std::string small = WritePicture("small.tif", 32, 48, std::vector<UInt16>(32 * 48 * 3, 5));
  EXPECT_EQ(Run(0, small, movie, false, 1),
            std::vector<std::string>{"Dimensions of Image and Movie are not the same. Cannot Complete operation."});
  EXPECT_FALSE(fs::exists(out_ + "/DARK_m.mov"));

  // A cancelled save ends silently.
  const std::string dark = WritePicture("dark.tif", 64, 48, std::vector<UInt16>(64 * 48 * 3, 5));
  {
    ScriptedUser user;
    nav::Choose(user, {dark});
    nav::Choose(user, {movie});
    nav::Cancel(user);
    const size_t alerts = Alerts().size();
    myDarkSubtractOrFlattenMovie(0);
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_EQ(Alerts().size(), alerts);
    EXPECT_FALSE(fs::exists(out_ + "/DARK_m.mov"));
  }

  // A sample that cannot be added after 3 frames: the alert, and the 3
  // frames are kept; a failed time-code copy keeps the output without it.
  mySetProcessedMovieFailures(4, -50, -2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(0, dark, movie, true, 1),
            std::vector<std::string>{"An err of  -50 / 0xffffffce has Occured. Processing cannot continue.\n"});
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string probe = Probe(out_ + "/DARK_m.mov");
  EXPECT_EQ(Packets(probe, "stream_index=0|"), 3u) << probe;
  EXPECT_EQ(probe.find("tmcd"), std::string::npos) << probe;
  EXPECT_NE(err.find("myCopyTCToMovie Err 0xfffffffe -2\n"), std::string::npos) << err;
}

}  // namespace
