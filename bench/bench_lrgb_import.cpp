// Turning one 3000 x 2000 layer of an LRGB import into its 4500 x 3000 canvas
// by 2 degrees with a 1.01 scale (float conversion, warp, back, crop), on one
// core (floor 1 s), and on every core for comparison; and a whole mode-3
// import of four 3000 x 2000 pictures (luma, red, green, blue) through the
// scripted user, the three colour layers turned by 2 degrees in the
// alignment window (seconds, every core).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image_windows/ImageWindow.h"
#include "image_windows/ImageWindowRecord.h"
#include "image_windows/LRGBImport.h"
#include "media/RGB48Files.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/kernels/RowBands.h"
#include "platform/navigation/NavScript.h"

namespace {

// The canvas is 1500 wider and 1000 taller than a layer, so 750 and 500 are half of each margin,
// and 3750 and 2500 are those margins plus the layer's width and height.
constexpr UInt32 kLayerW = 3000, kLayerH = 2000, kCanvasW = 4500, kCanvasH = 3000;

void BM_WarpLayer(benchmark::State& state) {
  // Built once per process and shared by both thread settings, so the fill is never part of a
  // timed run.
  static std::vector<UInt16> layer = [] {
    std::vector<UInt16> p(size_t(kLayerW) * kLayerH);
    // Multiplying the 64-bit index and keeping bits from 16 upward (truncated to 16 bits) gives
    // varied pixels without a random generator.
    for (size_t i = 0; i < p.size(); ++i) p[i] = UInt16((i * 2654435761u) >> 16);
    return p;
  }();
  // Arg(1) runs the warp on one core and Arg(0) on every core, as the registration below asks for.
  mySetRowBandThreadLimit(UInt32(state.range(0)));
  for (auto _ : state) {
    // The arguments after the layer size follow the centring arithmetic above: the same 750, 500
    // offsets appear twice, and 3750, 2500 end the span.
    UInt16* out = myCreateClippedRotatedScaledImageMono16Image(2.0f, 1.01f, 1.01f, layer.data(), kLayerW, kLayerH, 750,
                                                               500, kCanvasW, kCanvasH, 750, 500, 3750, 2500);
    // SkipWithError does not leave the loop; a null result still reaches std::free, which accepts
    // it.
    if (!out) state.SkipWithError("the warp failed");
    benchmark::DoNotOptimize(out);
    // The warped image is released here each iteration, so its buffer belongs to the caller and
    // must be freed with std::free.
    std::free(out);
  }
  // Restores the limit to 0 so later benchmarks are not left at the one-core setting.
  mySetRowBandThreadLimit(0);
}
// Real time is reported because CPU time of the main thread alone would miss the work done on
// other cores.
BENCHMARK(BM_WarpLayer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportModeThree(benchmark::State& state) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/skyloom-lrgb-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string dir = tmpl;
  skyloom::ui::SetResourceDirectory(dir);
  skyloom::ui::ResetModel();
  const std::string src = SKYLOOM_SOURCE_DIR;
  // The UI model is pointed at the temporary folder, so the nib and strings it loads are linked
  // into it from the source tree.
  if (symlink((src + "/resources/ORX_DCAM.nib").c_str(), (dir + "/ORX_DCAM.nib").c_str()) != 0 ||
      symlink((src + "/resources/Localizable.strings").c_str(), (dir + "/Localizable.strings").c_str()) != 0) {
    state.SkipWithError("no resources");
    return;
  }
  mkdir((dir + "/config").c_str(), 0700);
  // A private configuration folder keeps the run's preferences apart from the user's; it is reset
  // to nullptr at the end.
  SkyloomSetConfigurationDirectory((dir + "/config").c_str());
  std::vector<std::string> files;
  std::vector<UInt16> rgb(size_t(kLayerW) * kLayerH * 3);
  for (int k = 0; k < 4; ++k) {
    // Adding k * 977 before the shift makes the four pictures differ.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = UInt16((i * 2654435761u + k * 977) >> 16);
    files.push_back(dir + "/layer" + std::to_string(k) + ".tif");
    // FSPathMakeRef only makes a reference to an existing file, so an empty file is created first.
    FILE* f = std::fopen(files.back().c_str(), "w");
    if (f) std::fclose(f);
    FSRef ref{};
    FSPathMakeRef(reinterpret_cast<const UInt8*>(files.back().c_str()), &ref, nullptr);
    if (myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), rgb.data(), kLayerW, kLayerH, 1) != noErr) {
      state.SkipWithError("the pictures could not be written");
      return;
    }
  }
  for (auto _ : state) {
    skyloom::ui::ScriptedUser user;
    // The four files are chosen in order, matching luma, red, green and blue.
    for (const auto& f : files) skyloom::nav::Choose(user, {f});
    // Items 2 to 4 get "2" typed into the rotation field with a return; item 1, the luma layer, is
    // left unturned.
    for (SInt32 item = 2; item <= 4; ++item)  // the colour layers turned by 2 degrees
      user.ChooseItem(FOUR_CHAR_CODE("SIZL"), 0, item).Type(FOUR_CHAR_CODE("ROAT"), 0, "2\r");
    // The answers are all set up before myImportLRGBLayers(3) runs the mode-3 import.
    user.ClickOK("LRGBAlign");
    if (myImportLRGBLayers(3) != noErr) state.SkipWithError("the import failed");
    // The resulting window is disposed outside the timing, so only the import counts.
    state.PauseTiming();
    if (WindowRef w = skyloom::ui::FindWindow("ImageWindow"))
      myDisposeImageWindow(reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(w)));
    state.ResumeTiming();
  }
  skyloom::ui::ResetModel();
  SkyloomPreferencesForgetAll();
  SkyloomSetConfigurationDirectory(nullptr);
  skyloom::ui::SetResourceDirectory("");
  // rm -rf removes the symlinks themselves, not the resource files they point to.
  std::system(("rm -rf '" + dir + "'").c_str());
}
// One iteration only, since a full import takes seconds.
BENCHMARK(BM_ImportModeThree)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
