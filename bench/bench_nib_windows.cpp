// Making a window from the application's nib, as a stacking run makes its
// progress window: CreateNibReference, CreateWindowFromNib("Progress") and
// DisposeWindow, over and over, with the nib unchanged. BM_ProgressWindow
// opens resources/ORX_DCAM.nib of the source tree itself;
// BM_ProgressWindowLinked reaches it through a symbolic link in a
// temporary resources folder, as the tests and the other benchmarks do.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/UIModel.h"

namespace {

void makeProgressWindows(benchmark::State& state, const std::string& resources) {
  skyloom::ui::SetResourceDirectory(resources);
  skyloom::ui::ResetModel();
  for (auto _ : state) {
    IBNibRef nib = nullptr;
    WindowRef window = nullptr;
    if (CreateNibReference(CFSTR("ORX_DCAM"), &nib) != noErr ||
        CreateWindowFromNib(nib, CFSTR("Progress"), &window) != noErr) {
      state.SkipWithError("no progress window");
      break;
    }
    DisposeNibReference(nib);
    DisposeWindow(window);
  }
  skyloom::ui::ResetModel();
  skyloom::ui::SetResourceDirectory("");
}

void BM_ProgressWindow(benchmark::State& state) {
  makeProgressWindows(state, std::string(SKYLOOM_SOURCE_DIR) + "/resources");
}
BENCHMARK(BM_ProgressWindow)->Unit(benchmark::kMicrosecond);

void BM_ProgressWindowLinked(benchmark::State& state) {
  char dir[] = "/tmp/skyloom-bench-nib-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string link = std::string(dir) + "/ORX_DCAM.nib";
  if (symlink((std::string(SKYLOOM_SOURCE_DIR) + "/resources/ORX_DCAM.nib").c_str(), link.c_str()) == 0)
    makeProgressWindows(state, dir);
  else
    state.SkipWithError("no link");
  unlink(link.c_str());
  rmdir(dir);
}
BENCHMARK(BM_ProgressWindowLinked)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
