// 'IMAM' from the user's choices to "Aligned.mov": pictures are cut from one
// rendered scene at known whole-pixel offsets and written as 16-bit TIFF
// (8-bit levels x 257), a scripted user picks them and names the movie, and
// FFmpeg reads back what was written. When alignment works, every frame is
// the same stretch of the scene: the part that all used pictures cover.
#include "stacking/FilesToAlignedMovie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "media/RGB48Files.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/simcamera/SimScene.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/TestFiles.h"

using namespace skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

namespace {

constexpr MenuCommand kIMAM = FOUR_CHAR_CODE("IMAM");

// An 8-bit RGB picture, three bytes a pixel.
struct Picture {
  UInt32 width = 0, height = 0;
  std::vector<UInt8> rgb;
  UInt8* at(UInt32 x, UInt32 y) { return &rgb[(size_t(y) * width + x) * 3]; }
  const UInt8* at(UInt32 x, UInt32 y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Picture Grey(UInt32 w, UInt32 h, UInt8 level) { return Picture{w, h, std::vector<UInt8>(size_t(w) * h * 3, level)}; }

Picture Crop(const Picture& p, UInt32 x0, UInt32 y0, UInt32 w, UInt32 h) {
  Picture out{w, h, std::vector<UInt8>(size_t(w) * h * 3)};
  for (UInt32 y = 0; y < h; ++y) std::memcpy(out.at(0, y), p.at(x0, y0 + y), size_t(w) * 3);
  return out;
}

// The frame a picture gives when the common area starts at (x0, y0) of it:
// ARGB bytes, opaque.
std::string Frame(const Picture& p, UInt32 x0, UInt32 y0, UInt32 w, UInt32 h) {
  std::string out;
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) {
      const UInt8* px = p.at(x0 + x, y0 + y);
      out += {char(0xFF), char(px[0]), char(px[1]), char(px[2])};
    }
  return out;
}

// A planet scene, 8-bit levels, no noise.
Picture Planet(double exposure) {
  SimSceneSettings s;
  s.kind = SimSceneKind::Planet;
  s.width = 600;
  s.height = 520;
  s.planetRadius = 60;
  s.planetBrightness = 0.8;
  s.noiseSigma = 0;
  s.hotPixelCount = 0;
  Picture p{s.width, s.height, {}};
  std::vector<UInt16> rgb(size_t(s.width) * s.height * 3);
  const double balance[3] = {1, 1, 1};
  SimScene(s).RenderRGB(0, exposure, balance, 8, rgb.data());
  for (UInt16 v : rgb) p.rgb.push_back(UInt8(v));
  return p;
}

// A round glow of peak `amplitude` over `background`, centred on a pixel.
void AddGlow(Picture* p, double cx, double cy, double sigma, double amplitude) {
  for (UInt32 y = 0; y < p->height; ++y)
    for (UInt32 x = 0; x < p->width; ++x) {
      const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      const int add = int(std::lround(amplitude * std::exp(-r2 / (2 * sigma * sigma))));
      UInt8* px = p->at(x, y);
      for (int c = 0; c < 3; ++c) px[c] = UInt8(std::min(255, px[c] + add));
    }
}

// The decoded frames, ARGB bytes one after the other.
std::string Decoded(const std::string& movie) {
  EXPECT_TRUE(skyloom::test::ToolInstalled("ffmpeg"));
  return skyloom::test::RunStdout("ffmpeg -v error -i '" + movie + "' -f rawvideo -pix_fmt argb -");
}

std::vector<bool> gEnabledDuringRun;
std::string gDeleteBeforeFrame2;
struct CanvasRequest {
  size_t bytes;
  bool given;
  bool operator==(const CanvasRequest&) const = default;
};
std::vector<CanvasRequest> gCanvasRequests;

class AlignedMovie : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    in_ = MakeFolder("in");
    out_ = MakeFolder("out");
    movie_ = out_ + "/Aligned.mov";
    gEnabledDuringRun.clear();
    gDeleteBeforeFrame2.clear();
    gCanvasRequests.clear();
    handles_ = SkyloomLiveHandleCount();
    mySetAlignedMovieCanvasHook([](size_t bytes, bool given) { gCanvasRequests.push_back({bytes, given}); });
    mySetAlignedMovieTestHook([](UInt32 frame) {
      gEnabledDuringRun.push_back(CommandEnabled());
      if (frame == 2 && !gDeleteBeforeFrame2.empty()) fs::remove(gDeleteBeforeFrame2);
    });
    ASSERT_TRUE(CommandEnabled());
  }
  void TearDown() override {
    mySetAlignedMovieTestHook(nullptr);
    mySetAlignedMovieCanvasHook(nullptr);
    SkyloomFailAllocationAfter(-1);
    EXPECT_EQ(SkyloomLiveHandleCount(), handles_);
    StackTest::TearDown();
  }
  static bool CommandEnabled() {
    MenuRef m = nullptr;
    MenuItemIndex i = 0;
    return GetIndMenuItemWithCommandID(nullptr, kIMAM, 1, &m, &i) == noErr && IsMenuItemEnabled(m, i);
  }
  std::string Write(const std::string& name, const Picture& p) {
    const std::string path = in_ + "/" + name;
    skyloom::test::WriteFile(path, {});
    std::vector<UInt16> rgb48(p.rgb.begin(), p.rgb.end());
    for (UInt16& v : rgb48) v = UInt16(v * 257);
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    EXPECT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), rgb48.data(), p.width, p.height, 1), noErr);
    return path;
  }
  // Runs 'IMAM': the user picks the files in this order and saves under the
  // default name in out_, then answers the alert when one is expected.
  OSErr Run(const std::vector<std::string>& files, bool alert = false) {
    fs::remove(movie_);  // no question about replacing the last run's movie
    const size_t alerts = Alerts().size();
    ScriptedUser user;
    nav::Choose(user, files);
    nav::SaveInto(user, out_);
    if (alert) user.AnswerAlert();
    const OSErr err = myFilesToARGB32AlignedMovie();
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
    EXPECT_EQ(Alerts().size(), alerts + (alert ? 1 : 0)) << DescribeModel();
    EXPECT_TRUE(CommandEnabled());
    return err;
  }
  // ffprobe's view of the video stream, "key=value" lines.
  std::string Probe() {
    EXPECT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
    return skyloom::test::Run(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=codec_tag_string,pix_fmt,width,height,r_frame_rate,time_base,nb_frames "
        "-of default=noprint_wrappers=1 '" + movie_ + "'");
  }
  std::string in_, out_, movie_;
  long handles_ = 0;
};

// Ten planet pictures cut from one scene at known offsets: one too faint for
// the threshold, one of another size. Each carries a dim blue tag (far below
// the threshold and away from the limb) so the frames show their order.
TEST_F(AlignedMovie, PlanetPicturesBecomeAlignedFramesInNameOrder) {
  const Picture bright = Planet(1.0), faint = Planet(0.25);
  struct Cut {
    UInt32 x, y, w, h;
    bool faint;
  };
  const Cut cuts[10] = {{60, 50, 400, 360, false}, {85, 72, 400, 360, false}, {41, 95, 400, 360, false},
                        {99, 43, 400, 360, false}, {70, 70, 400, 360, true},  {52, 61, 400, 360, false},
                        {77, 88, 400, 360, false}, {70, 60, 360, 330, false}, {93, 57, 400, 360, false},
                        {66, 99, 400, 360, false}};
  // Scene columns 99..429 and rows 99..389 lie in every used picture.
  const UInt32 areaX = 99, areaY = 99, areaW = 430 - 99, areaH = 390 - 99;
  std::vector<Picture> pictures;
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    const Cut& c = cuts[i];
    Picture p = Crop(c.faint ? faint : bright, c.x, c.y, c.w, c.h);
    for (UInt32 y = 110; y < 113; ++y)
      for (UInt32 x = 110; x < 113; ++x) p.at(x - c.x, y - c.y)[2] = UInt8(10 + 20 * i);
    paths.push_back(Write("p0" + std::to_string(i) + ".tif", p));
    pictures.push_back(p);
  }
  const std::vector<std::string> chosen = {paths[5], paths[2], paths[9], paths[0], paths[7],
                                           paths[4], paths[1], paths[8], paths[3], paths[6]};
  ASSERT_EQ(Run(chosen), noErr);
  EXPECT_EQ(gEnabledDuringRun, std::vector<bool>(9, false)) << "'IMAM' stays off while the frames are written";

  const std::string probe = Probe();
  const std::vector<std::string> lines = {"codec_tag_string=raw ", "pix_fmt=argb", "width=" + std::to_string(areaW),
                                          "height=" + std::to_string(areaH), "r_frame_rate=15/1", "time_base=1/600",
                                          "nb_frames=9"};
  for (const std::string& line : lines)
    EXPECT_NE(probe.find(line + "\n"), std::string::npos) << line << " not in\n" << probe;
  std::string durations;
  for (int k = 0; k < 9; ++k) durations += "40\n";
  EXPECT_EQ(skyloom::test::Run("ffprobe -v error -select_streams v:0 -show_entries packet=duration -of csv=p=0 '" +
                               movie_ + "'"),
            durations);

  std::string want;
  for (int i = 0; i < 10; ++i)
    if (!cuts[i].faint) want += Frame(pictures[i], areaX - cuts[i].x, areaY - cuts[i].y, areaW, areaH);
  const std::string got = Decoded(movie_);
  ASSERT_EQ(got.size(), want.size());
  const size_t frameBytes = size_t(areaW) * areaH * 4;
  for (size_t k = 0; k < 9; ++k)
    EXPECT_TRUE(got.compare(k * frameBytes, frameBytes, want, k * frameBytes, frameBytes) == 0) << "frame " << k;

  // The stored description, byte for byte.
  MovieModel model;
  ASSERT_EQ(SkyloomReadMovieFile(movie_, &model), noErr);
  ASSERT_EQ(model.tracks.size(), 1u);
  ASSERT_EQ(model.tracks[0].descriptions.size(), 1u);
  std::vector<UInt8> description(86, 0);
  const UInt8 head[] = {0, 0, 0, 86, 'r', 'a', 'w', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 'a', 'p', 'p', 'l',
                        0, 0, 0, 0, 0, 0, 4, 0, UInt8(areaW >> 8), UInt8(areaW), UInt8(areaH >> 8), UInt8(areaH),
                        0, 0x48, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 1};
  std::memcpy(description.data(), head, sizeof head);
  description[83] = 32;
  description[84] = description[85] = 0xFF;
  EXPECT_EQ(model.tracks[0].descriptions[0], description);
  EXPECT_EQ(model.tracks[0].mediaTimeScale, 600u);
}

// Pictures whose planet nearly fills them: 300 x 240 cuts of the scene
// (disc radius 60) leave the limb 28 to 60 pixels from the nearest edge,
// where the block search round the expected place would reach out of the
// picture. The search moves into the picture instead, and every picture is
// kept and aligned: identical pictures and pictures cut at known offsets.
TEST_F(AlignedMovie, PicturesWhosePlanetNearlyTouchesTheEdgeAreAllKept) {
  const Picture scene = Planet(1.0);
  struct Case {
    const char* name;
    std::vector<std::pair<UInt32, UInt32>> cuts;  // top-left corners in the scene
  };
  const Case cases[] = {
      {"identical pictures", {{150, 140}, {150, 140}, {150, 140}}},
      {"shifted pictures", {{150, 140}, {165, 172}, {132, 158}, {178, 148}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Picture> pictures;
    std::vector<std::string> files;
    UInt32 x0 = 0, y0 = 0, x1 = UINT32_MAX, y1 = UINT32_MAX;  // the scene area every cut holds
    for (size_t i = 0; i < k.cuts.size(); ++i) {
      const auto [x, y] = k.cuts[i];
      pictures.push_back(Crop(scene, x, y, 300, 240));
      files.push_back(Write(std::string(k.name) + std::to_string(i) + ".tif", pictures.back()));
      x0 = std::max(x0, x), y0 = std::max(y0, y), x1 = std::min(x1, x + 300), y1 = std::min(y1, y + 240);
    }
    ASSERT_EQ(Run(files), noErr);
    const std::string probe = Probe();
    EXPECT_NE(probe.find("nb_frames=" + std::to_string(k.cuts.size()) + "\n"), std::string::npos) << probe;
    std::string want;
    for (size_t i = 0; i < k.cuts.size(); ++i)
      want += Frame(pictures[i], x0 - k.cuts[i].first, y0 - k.cuts[i].second, x1 - x0, y1 - y0);
    EXPECT_TRUE(Decoded(movie_) == want);
  }
}

// When the first usable picture gives no reference block, every picture is
// placed by its centroid: all are kept and the glow stands still.
TEST_F(AlignedMovie, WithoutAReferenceBlockPicturesAlignByCentroid) {
  struct Case {
    const char* name;
    UInt8 background;
    double amplitude, sigma, x, y;
  };
  const Case cases[] = {
      {"a block of contrast 8", 193, 8, 12, 50, 45},  // no stretch: the levels reach above 128
      {"a block over the edge", 20, 200, 2, 10, 45},   // no step inside the margins: the block sits on the spot
  };
  const int shifts[][2] = {{0, 0}, {3, 1}, {1, 4}, {4, 3}, {2, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) {
      Picture p = Grey(100, 90, k.background);
      AddGlow(&p, k.x + shifts[i][0], k.y + shifts[i][1], k.sigma, k.amplitude);
      files.push_back(Write(std::string(k.name) + std::to_string(i) + ".tif", p));
    }
    ASSERT_EQ(Run(files), noErr);
    EXPECT_NE(Probe().find("nb_frames=5\n"), std::string::npos);
    // The glow sits at the same place in every frame.
    const std::string got = Decoded(movie_);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size() % 5, 0u);
    const size_t frameBytes = got.size() / 5;
    for (size_t f = 1; f < 5; ++f)
      EXPECT_TRUE(got.compare(f * frameBytes, frameBytes, got, 0, frameBytes) == 0) << "frame " << f;
  }
}

// A dim set: a small square (the strongest step) and a wide glow that does
// not move with it and outweighs it in the centroid, all within 7 levels.
// Stretched, the block round the square matches and the square stands still;
// one level brighter (p99.99 at 128) nothing is stretched, the block's
// contrast of 7 is too low and the centroids, pulled by the glow, leave the
// square wandering.
TEST_F(AlignedMovie, DimPicturesAreStretchedBeforeTheBlockIsCutAndMatched) {
  const int shifts[][2] = {{0, 0}, {4, 9}, {12, 3}, {7, 12}, {2, 6}, {10, 10}};
  for (UInt8 base : {UInt8(120), UInt8(121)}) {
    SCOPED_TRACE(int(base));
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
      Picture p = Grey(400, 360, base);
      AddGlow(&p, 270, 240, 25, 6);
      for (UInt32 y = 0; y < 12; ++y)
        for (UInt32 x = 0; x < 12; ++x) {
          UInt8* px = p.at(140 + shifts[i][0] + x, 100 + shifts[i][1] + y);
          px[0] = px[1] = px[2] = UInt8(base + 7);
        }
      files.push_back(Write("dim" + std::to_string(base) + "_" + std::to_string(i) + ".tif", p));
    }
    ASSERT_EQ(Run(files), noErr);
    const std::string probe = Probe();
    ASSERT_NE(probe.find("nb_frames=6\n"), std::string::npos) << probe;
    const int width = std::stoi(probe.substr(probe.find("width=") + 6));
    const std::string got = Decoded(movie_);
    ASSERT_EQ(got.size() % 6, 0u);
    const size_t frameBytes = got.size() / 6;
    // The square's top-left corner in each frame.
    std::vector<std::pair<size_t, size_t>> corners;
    for (size_t f = 0; f < 6; ++f) {
      size_t first = std::string::npos;
      for (size_t i = 0; i < frameBytes / 4 && first == std::string::npos; ++i)
        if (UInt8(got[f * frameBytes + 4 * i + 1]) == base + 7) first = i;
      ASSERT_NE(first, std::string::npos) << "frame " << f;
      corners.push_back({first % size_t(width), first / size_t(width)});
    }
    const bool still = std::all_of(corners.begin(), corners.end(), [&](auto c) { return c == corners[0]; });
    EXPECT_EQ(still, base == 120);
  }
}

TEST_F(AlignedMovie, ErrorsEndInOneAlertAndCancelsEndSilently) {
  const std::string dark1 = Write("dark1.tif", Grey(80, 80, 0)), dark2 = Write("dark2.tif", Grey(80, 80, 0));
  const std::string corrupt = in_ + "/corrupt.tif";
  skyloom::test::WriteFile(corrupt, {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
  {  // Nothing above the threshold in any picture.
    EXPECT_EQ(Run({dark1, dark2}, true), -1);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].title, "OSX Err");
    EXPECT_EQ(Alerts()[0].message, "myFilesToARGB32AlignedMovie Err -559087615 0xDEAD0001\n");
  }
  {  // A picture that cannot be read stops the run with the importer's error.
    const OSErr err = Run({dark1, corrupt}, true);
    EXPECT_NE(err, noErr);
    ASSERT_EQ(Alerts().size(), 2u);
    char text[96];
    snprintf(text, sizeof text, "myFilesToARGB32AlignedMovie Err %d 0x%X\n", int(err), unsigned(SInt32(err)));
    EXPECT_EQ(Alerts()[1].message, text);
  }
  fs::remove(movie_);
  {  // Either dialog cancelled: nothing is written or shown.
    ScriptedUser user;
    nav::Cancel(user);
    EXPECT_EQ(myFilesToARGB32AlignedMovie(), userCanceledErr);
    EXPECT_TRUE(user.Errors().empty());
    ScriptedUser user2;
    nav::Choose(user2, {dark1});
    nav::Cancel(user2);
    EXPECT_EQ(myFilesToARGB32AlignedMovie(), userCanceledErr);
    EXPECT_TRUE(user2.Errors().empty());
  }
  EXPECT_EQ(Alerts().size(), 2u);
  EXPECT_TRUE(CommandEnabled());
  EXPECT_FALSE(fs::exists(movie_));
  EXPECT_EQ(SkyloomNavLiveDialogCount(), 0);
}

// Memory running out at each Memory Manager allocation of the run, the
// canvas (4 x the largest width by 4 x the largest height) among them:
// each ends in the alert with -108 and 'IMAM' back on, with no handle left
// behind, and a refused canvas writes no frame.
TEST_F(AlignedMovie, EachRefusedAllocationEndsInTheOutOfMemoryAlert) {
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    Picture p = Grey(100 - 10 * i, 90, 193);  // too faint a block: placed by centroid
    AddGlow(&p, 50 + 3 * i, 45, 12, 8);
    files.push_back(Write("c" + std::to_string(i) + ".tif", p));
  }
  const CanvasRequest refused{size_t(400) * 360 * 4 + 64, false};
  int canvasRefusals = 0;
  OSErr err = memFullErr;
  for (long n = 0; n < 400 && err != noErr; ++n) {
    SCOPED_TRACE(n);
    fs::remove(movie_);
    const size_t alerts = Alerts().size();
    const long handles = SkyloomLiveHandleCount();
    gCanvasRequests.clear();
    gEnabledDuringRun.clear();
    size_t pending = 0;
    {
      ScriptedUser user;
      nav::Choose(user, files);
      nav::SaveInto(user, out_);
      user.AnswerAlert();
      SkyloomFailAllocationAfter(n);
      err = myFilesToARGB32AlignedMovie();
      SkyloomFailAllocationAfter(-1);
      EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
      pending = user.Pending();
    }
    EXPECT_TRUE(CommandEnabled());
    EXPECT_EQ(SkyloomLiveHandleCount(), handles);
    if (err == noErr) {
      EXPECT_EQ(pending, 1u);  // no alert to answer
      break;
    }
    EXPECT_EQ(err, memFullErr);
    if (pending > 1) {
      // A dialog that could not be shown ends the command with nothing to tell.
      EXPECT_EQ(Alerts().size(), alerts);
      EXPECT_TRUE(gCanvasRequests.empty());
      continue;
    }
    EXPECT_EQ(pending, 0u);
    ASSERT_EQ(Alerts().size(), alerts + 1);
    EXPECT_EQ(Alerts().back().message, "myFilesToARGB32AlignedMovie Err -108 0xFFFFFF94 (not enough memory)\n");
    if (gCanvasRequests == std::vector<CanvasRequest>{refused}) {
      ++canvasRefusals;
      EXPECT_TRUE(gEnabledDuringRun.empty());
      EXPECT_EQ(fs::file_size(movie_), 0u);  // the save dialog made it; nothing went in
    }
  }
  EXPECT_EQ(canvasRefusals, 1);
  ASSERT_EQ(err, noErr);
  const CanvasRequest given{refused.bytes, true};
  EXPECT_EQ(gCanvasRequests, std::vector<CanvasRequest>{given});
  const std::string probe = Probe();
  EXPECT_NE(probe.find("nb_frames=2\n"), std::string::npos) << probe;
}

TEST_F(AlignedMovie, APictureGoneBeforeItsFrameKeepsTheFramesBeforeIt) {
  const Picture scene = Planet(1.0);
  const UInt32 offsets[4][2] = {{60, 60}, {70, 64}, {64, 75}, {75, 70}};
  std::vector<Picture> pictures;
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(Crop(scene, offsets[i][0], offsets[i][1], 400, 360));
    files.push_back(Write("g" + std::to_string(i) + ".tif", pictures.back()));
  }
  gDeleteBeforeFrame2 = files[2];
  const OSErr err = Run(files, true);
  EXPECT_EQ(err, fnfErr);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].message, "myFilesToARGB32AlignedMovie Err -43 0xFFFFFFD5 (the file or folder does not exist)\n");
  // Scene columns 75..459 and rows 75..419 are common to all four.
  const std::string probe = Probe();
  EXPECT_NE(probe.find("nb_frames=2\n"), std::string::npos) << probe;
  EXPECT_EQ(Decoded(movie_), Frame(pictures[0], 15, 15, 385, 345) + Frame(pictures[1], 5, 11, 385, 345));
}

// The common area of rint-rounded placements on a 400 x 300 canvas (centre
// 200, 150); entries with x below 0 are unused.
TEST(AlignedMovieGeometry, CommonAreaOfTheRoundedPlacements) {
  struct Case {
    const char* name;
    std::vector<float> x, y, w, h;
    OSStatus result;
    SInt32 left, top, right, bottom;
  };
  const Case cases[] = {
      {"two pictures", {50, 40.4f}, {30, 35.6f}, {100, 100}, {75, 75}, noErr, 160, 120, 250, 189},
      {"halves round to even", {10.5f, 11.5f}, {20.5f, 21.5f}, {100, 100}, {75, 75}, noErr, 190, 130, 288, 203},
      {"an unused entry counts for nothing", {50, -1}, {30, -1}, {100, 5}, {75, 5}, noErr, 150, 120, 250, 195},
      {"no used picture", {-1, -1}, {-1, -1}, {100, 100}, {75, 75}, kMyAlignedNoUsablePicture, 0, 0, 0, 0},
      {"columns that only touch", {0, 100}, {30, 30}, {100, 100}, {75, 75}, kMyAlignedNoCommonColumns, 0, 0, 0, 0},
      {"columns and rows apart", {0, 150}, {0, 75}, {100, 100}, {75, 75}, kMyAlignedNoCommonColumns, 0, 0, 0, 0},
      {"rows apart", {50, 50}, {0, 90}, {100, 100}, {75, 75}, kMyAlignedNoCommonRows, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SInt32 l = 0, t = 0, r = 0, b = 0;
    EXPECT_EQ(myAlignedMovieCommonArea(UInt32(k.x.size()), k.x.data(), k.y.data(), k.w.data(), k.h.data(), 400, 300,
                                       &l, &t, &r, &b),
              k.result);
    if (k.result == noErr) {
      EXPECT_EQ(l, k.left);
      EXPECT_EQ(t, k.top);
      EXPECT_EQ(r, k.right);
      EXPECT_EQ(b, k.bottom);
    }
  }
}

// Canvas that the picture does not reach is opaque black; a picture that
// reaches past the canvas is cut at its edges.
TEST(AlignedMovieGeometry, CanvasOutsideThePictureIsOpaqueBlack) {
  constexpr UInt32 W = 6, H = 4, w = 3, h = 2, rowBytes = 16;
  std::vector<UInt8> picture(rowBytes * h);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = UInt8(i + 1);
  for (auto [left, top] : std::initializer_list<std::pair<int, int>>{{2, 1}, {-1, 3}, {5, -1}, {-3, 0}, {6, 4}}) {
    SCOPED_TRACE(std::to_string(left) + ", " + std::to_string(top));
    std::vector<UInt8> canvas(W * H * 4, 0x55);
    myPlaceOnAlignedCanvas(canvas.data(), W, H, picture.data(), w, h, rowBytes, left, top);
    for (UInt32 y = 0; y < H; ++y)
      for (UInt32 x = 0; x < W; ++x) {
        const int px = int(x) - left, py = int(y) - top;
        const bool inside = px >= 0 && px < int(w) && py >= 0 && py < int(h);
        for (int c = 0; c < 4; ++c) {
          const UInt8 want = inside ? picture[size_t(py) * rowBytes + size_t(px) * 4 + c] : (c == 0 ? 0xFF : 0);
          ASSERT_EQ(canvas[(y * W + x) * 4 + c], want) << x << "," << y << " byte " << c;
        }
      }
  }
}

}  // namespace
