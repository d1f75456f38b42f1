// A night's planetary capture as other programs write it, through the desk
// commands as a new user runs them: a raw AVI of 7,200 grey 640 x 480 frames
// (some 2.2 GB, written by ffmpeg into a folder of its own) through "STAK"
// (the settings window's preset 2, with the log, so that it tells the frames
// it read) and through "DKMO" (a dark picture of zeros, the result saved
// under the offered name). Beside each, in the same run, the time of
// `ffmpeg -i <movie> -f null -` on the same movie, and the frames ffmpeg
// counts in it; and both commands on the same frames as the movie recorder's
// own movie. Counters: stak_s, dkmo_s and ffmpeg_s (wall seconds);
// stak_vs_ffmpeg and dkmo_vs_ffmpeg; stak_own_s and dkmo_own_s, and the AVI's
// times over those (stak_vs_own, dkmo_vs_own); stak_frames (the log's
// count), dkmo_frames (the frames of the written movie, as ffprobe counts
// them) and ffmpeg_frames. Fails when ffmpeg is missing or a count differs
// from ffmpeg's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieRecorder.h"
#include "media/RGB48Files.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "platform/navigation/Navigation.h"
#include "stacking/AlignAndStack.h"
#include "stacking/MovieCalibration.h"
#include "GreyMovieBench.h"
#include "RecordingBench.h"

namespace {

namespace fs = std::filesystem;
namespace nav = skyloom::nav;

constexpr UInt32 kWidth = 640, kHeight = 480, kFrames = 7200;
std::string configDir;  // the benchmark folder's configuration folder

double secondsSince(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The frames of a movie's video as ffprobe decodes and counts them; -1 when it fails.
long countedFrames(const std::string& movie) {
  const std::string n = output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=nb_read_frames -of csv=p=0 '" + movie + "'");
  return n.empty() ? -1 : std::atol(n.c_str());
}

// The application's resources and menu bar in `dir` for the life of the object.
struct Rig {
  std::string failure;
  explicit Rig(const std::string& dir) {
    skyloom::ui::SetResourceDirectory(dir);
    skyloom::ui::ResetModel();
    const std::string src = SKYLOOM_SOURCE_DIR;
    if (symlink((src + "/resources/ORX_DCAM.nib").c_str(), (dir + "/ORX_DCAM.nib").c_str()) != 0 ||
        symlink((src + "/resources/Localizable.strings").c_str(), (dir + "/Localizable.strings").c_str()) != 0) {
      failure = "no resources";
      return;
    }
    IBNibRef nib = nullptr;
    if (CreateNibReference(CFSTR("ORX_DCAM"), &nib) != noErr || SetMenuBarFromNib(nib, CFSTR("MainMenu")) != noErr) {
      failure = "no menu bar";
      return;
    }
    DisposeNibReference(nib);
  }
  ~Rig() {
    skyloom::ui::ResetModel();
    SkyloomPreferencesForgetAll();
    skyloom::ui::SetResourceDirectory("");
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
};

// "STAK" on the movie into `out`: its seconds and the frames its log says
// the movie holds (-1 when the command did not start or wrote no log).
double stack(const std::string& movie, const std::string& out, long* frames) {
  *frames = -1;
  fs::create_directory(out);
  // As the first time: no settings or places remembered from the run before.
  SkyloomPreferencesForgetAll();
  SkyloomNavForgetLocations();
  fs::remove(configDir + "/" kMyAlignPrefDomain ".plist");
  const auto start = std::chrono::steady_clock::now();
  {
    skyloom::ui::ScriptedUser user;
    nav::Choose(user, {movie});
    nav::Choose(user, {out});
    user.ChooseItem(FOUR_CHAR_CODE("PSET"), 0, 2, "StackAlign");
    user.SetValue(FOUR_CHAR_CODE("POST"), 0, 1, "StackAlign");
    user.ClickOK("StackAlign");
    const OSErr err = myAlignAndStackMovies();
    if (err != noErr || !user.Errors().empty() || user.Pending() != 0) {
      std::fprintf(stderr, "STAK on %s: %d, %s, %zu steps left\n", movie.c_str(), err,
                   user.Errors().empty() ? "" : user.Errors()[0].c_str(), size_t(user.Pending()));
      return -1;
    }
  }
  skyloom::ui::ScriptedUser idle;  // answers nothing: the loop ends with the run
  RunApplicationEventLoop();
  const double seconds = secondsSince(start);
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().filename().string().rfind("Movie Stack Log ", 0) != 0) continue;
    std::stringstream log;
    log << std::ifstream(e.path()).rdbuf();
    const std::string text = log.str();
    const size_t at = text.find("Total of ");
    if (at != std::string::npos) *frames = std::atol(text.c_str() + at + 9);
  }
  return seconds;
}

// "DKMO" with the dark picture on the movie, saved into `out`: its seconds;
// the written movie in *result.
double subtractDark(const std::string& dark, const std::string& movie, const std::string& out, std::string* result) {
  fs::create_directory(out);
  const auto start = std::chrono::steady_clock::now();
  {
    skyloom::ui::ScriptedUser user;
    nav::Choose(user, {dark});
    nav::Choose(user, {movie});
    nav::SaveInto(user, out);
    myDarkSubtractOrFlattenMovie(0);
    if (!user.Errors().empty() || user.Pending() != 0) {
      std::fprintf(stderr, "DKMO on %s: %s, %zu steps left\n", movie.c_str(),
                   user.Errors().empty() ? "" : user.Errors()[0].c_str(), size_t(user.Pending()));
      return -1;
    }
  }
  const double seconds = secondsSince(start);
  *result = out + "/DARK_" + fs::path(movie).filename().string();
  if (!fs::exists(*result)) std::fprintf(stderr, "DKMO on %s wrote no %s\n", movie.c_str(), result->c_str());
  return fs::exists(*result) ? seconds : -1;
}

}  // namespace

static void BM_LongAVIThroughDeskCommands(benchmark::State& state) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg is not installed (scripts/deps installs it)");
    return;
  }
  const BenchFolder folder("skyloom-bench-desk");
  const std::string dir = folder.dir.string();
  configDir = dir + "/config";
  const std::string movie = dir + "/night.avi";
  if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -frames:v " +
                   std::to_string(kFrames) + " -c:v rawvideo -pix_fmt gray '" + movie + "'")
                      .c_str()) != 0) {
    state.SkipWithError("the movie could not be made");
    return;
  }
  // A dark picture of zeros, as a TIFF of the movie's size.
  const std::string dark = dir + "/dark.tif";
  std::ofstream(dark).close();
  FSRef darkRef{};
  std::vector<UInt16> zeros(size_t(kWidth) * kHeight * 3, 0);
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(dark.c_str()), &darkRef, nullptr) != noErr ||
      myRGB48ToFileFSRef(darkRef, FOUR_CHAR_CODE("TIFF"), zeros.data(), kWidth, kHeight, 1) != noErr) {
    state.SkipWithError("the dark picture could not be written");
    return;
  }
  const long ffmpegFrames = countedFrames(movie);
  const std::string own = recordFramesOf(movie, kWidth, kHeight, kFrames, folder, "night.mov");
  if (own.empty()) {
    state.SkipWithError("the movie recorder could not record the frames");
    return;
  }
  Rig rig(dir);
  if (!rig.failure.empty()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  double stakS = 0, dkmoS = 0, ffmpegS = 0, stakOwnS = 0, dkmoOwnS = 0;
  long stakFrames = -1, dkmoFrames = -1;
  int run = 0;
  for (auto _ : state) {
    ++run;
    auto a = std::chrono::steady_clock::now();
    if (std::system(("ffmpeg -nostdin -v error -i '" + movie + "' -f null -").c_str()) != 0) {
      state.SkipWithError("ffmpeg could not read the movie");
      return;
    }
    const double f = secondsSince(a);
    const double s = stack(movie, dir + "/stak" + std::to_string(run), &stakFrames);
    std::string darkMovie;
    const double d = subtractDark(dark, movie, dir + "/dkmo" + std::to_string(run), &darkMovie);
    if (s < 0 || d < 0) {
      state.SkipWithError(s < 0 ? "STAK did not run" : "DKMO wrote no movie");
      return;
    }
    dkmoFrames = countedFrames(darkMovie);
    fs::remove(darkMovie);
    long ownFrames = -1;
    const double so = stack(own, dir + "/stakown" + std::to_string(run), &ownFrames);
    const double dO = subtractDark(dark, own, dir + "/dkmoown" + std::to_string(run), &darkMovie);
    if (so < 0 || dO < 0) {
      state.SkipWithError("the commands did not run on the recorder's own movie");
      return;
    }
    fs::remove(darkMovie);
    stakOwnS += so;
    dkmoOwnS += dO;
    ffmpegS += f;
    stakS += s;
    dkmoS += d;
    state.SetIterationTime(s + d);
  }
  state.counters["ffmpeg_s"] = ffmpegS / run;
  state.counters["stak_s"] = stakS / run;
  state.counters["dkmo_s"] = dkmoS / run;
  state.counters["stak_vs_ffmpeg"] = stakS / ffmpegS;
  state.counters["dkmo_vs_ffmpeg"] = dkmoS / ffmpegS;
  state.counters["stak_own_s"] = stakOwnS / run;
  state.counters["dkmo_own_s"] = dkmoOwnS / run;
  state.counters["stak_vs_own"] = stakS / stakOwnS;
  state.counters["dkmo_vs_own"] = dkmoS / dkmoOwnS;
  state.counters["ffmpeg_frames"] = double(ffmpegFrames);
  state.counters["stak_frames"] = double(stakFrames);
  state.counters["dkmo_frames"] = double(dkmoFrames);
  if (stakFrames != ffmpegFrames || dkmoFrames != ffmpegFrames)
    state.SkipWithError(("frames: STAK " + std::to_string(stakFrames) + " in " + std::to_string(stakS / run) +
                         " s, DKMO " + std::to_string(dkmoFrames) + " in " + std::to_string(dkmoS / run) +
                         " s, ffmpeg " + std::to_string(ffmpegFrames) + " in " + std::to_string(ffmpegS / run) + " s")
                            .c_str());
}
BENCHMARK(BM_LongAVIThroughDeskCommands)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
