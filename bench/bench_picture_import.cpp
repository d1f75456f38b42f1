// Importing a 16-bit RGB TIFF into RGB48 (files-to-movie, batch import, the
// LRGB and stacking imports) at 320 x 240, 640 x 480, 1280 x 960 and
// 3000 x 2000, uncompressed and PackBits-compressed as our exporter writes
// them, timed in the same run beside libtiff's own reading of the same file:
// opened, every strip read with TIFFReadEncodedStrip into one buffer that
// every run reuses, closed. The two alternate. "vs_libtiff" is libtiff's
// median time over ours (1.0: as fast as libtiff); below 1.0 the row ends
// with an error.
//
// BM_ExportStackTIFF: the other way, the stack a stacking run writes at its
// end: a 640 x 480 16-bit grey (argument 0) or RGB48 (1) picture written as a
// PackBits TIFF with myRGB48ToFileFSRef over a name held by an empty file, as
// a run reserves it, with the pool's threads asleep. Wall time, for the
// export's threads count; us/export is the median.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "media/PictureImport.h"
#include "media/RGB48Files.h"
#include "platform/coreservices/Files.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/GraphicsExport.h"

namespace {

std::string makeTIFF(int w, int h, SInt32 method) {
  std::vector<UInt16> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = UInt16(i * 2654435761u >> 7);
  Rect b{0, 0, SInt16(h), SInt16(w)};
  GWorldPtr g = nullptr;
  NewGWorldFromPtr(&g, k48RGBPixelFormat, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(px.data()), w * 6);
  ComponentInstance ci = nullptr;
  OpenADefaultComponent(GraphicsExporterComponentType, kQTFileTypeTIFF, &ci);
  GraphicsExportSetInputGWorld(ci, g);
  GraphicsExportSetDepth(ci, 24);
  if (method) GraphicsExportSetCompressionMethod(ci, method);
  std::string path = "/tmp/skyloom-bench-" + std::to_string(getpid()) + "-" + std::to_string(w) + "-" +
                     std::to_string(method) + ".tif";
  SkyloomGraphicsExportSetOutputPath(ci, path);
  GraphicsExportDoExport(ci, nullptr);
  CloseComponent(ci);
  DisposeGWorld(g);
  return path;
}

// libtiff alone: open, every strip into `out` (reused from run to run, grown
// when too small), close.
bool libtiffRead(const std::string& path, std::vector<UInt8>* out) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  const tmsize_t stripBytes = TIFFStripSize(t);
  const tstrip_t strips = TIFFNumberOfStrips(t);
  if (out->size() < size_t(stripBytes) * strips) out->resize(size_t(stripBytes) * strips);
  bool ok = true;
  tmsize_t at = 0;
  for (tstrip_t s = 0; ok && s < strips; ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(t, s, out->data() + at, stripBytes);
    ok = n > 0;
    at += n;
  }
  benchmark::DoNotOptimize(out->data());
  TIFFClose(t);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Args: width, height, compression (0 none).
void BM_ImportTIFF16(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const SInt32 method = SInt32(state.range(2));
  std::string path = makeTIFF(width, height, method);
  FSRef ref;
  FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
  std::vector<double> ours, theirs;
  std::vector<UInt8> libtiffBuffer;
  for (auto _ : state) {
    // Alternating runs: ours, then libtiff's, on the same file.
    const auto a = benchThreadSeconds();
    UInt32 w, h, rb;
    Ptr buf = nullptr;
    if (ImportFileIntoRGB48Ptr(ref, &w, &h, &rb, &buf) != noErr) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(buf);
    std::free(buf);
    const auto b = benchThreadSeconds();
    if (!libtiffRead(path, &libtiffBuffer)) state.SkipWithError("libtiff failed");
    const auto c = benchThreadSeconds();
    ours.push_back((b - a));
    theirs.push_back((c - b));
    state.SetIterationTime((b - a));
  }
  const double o = median(ours), t = median(theirs);
  state.counters["MP/s"] = o > 0 ? double(width) * height / 1e6 / o : 0;
  state.counters["libtiff_ms"] = t * 1e3;
  state.counters["vs_libtiff"] = o > 0 ? t / o : 0;
  if (o > 0 && t / o < 1.0)
    state.SkipWithError(("below the floor of 1.0 x libtiff: vs_libtiff " + std::to_string(t / o)).c_str());
  unlink(path.c_str());
}

void BM_ExportStackTIFF(benchmark::State& state) {
  constexpr UInt32 kWidth = 640, kHeight = 480;
  const bool rgb = state.range(0) != 0;
  const int channels = rgb ? 3 : 1;
  // A bright disc on a dark, noisy sky, as a stack of a planet comes out.
  std::vector<UInt16> px(size_t(kWidth) * kHeight * channels);
  for (UInt32 y = 0; y < kHeight; ++y)
    for (UInt32 x = 0; x < kWidth; ++x)
      for (int c = 0; c < channels; ++c) {
        const size_t i = (size_t(y) * kWidth + x) * channels + c;
        const int dx = int(x) - 320, dy = int(y) - 240;
        const UInt32 disc = dx * dx + dy * dy < 150 * 150 ? 40000u - UInt32(dx * dx + dy * dy) : 0u;
        px[i] = UInt16(1200 + disc + (UInt32(i * 2654435761u) >> 26) + 900 * c);
      }
  char folder[] = "/tmp/skyloom-bench-export-XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string path = std::string(folder) + "/stack.tif";
  std::vector<double> times;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) ::close(fd);
    // Long enough for the pool's threads to fall asleep, as they may have by
    // the end of a run.
    usleep(3000);
    FSRef ref;
    FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
    const auto a = std::chrono::steady_clock::now();
    const OSErr err = myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), px.data(), kWidth, kHeight, rgb);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    if (err != noErr) state.SkipWithError("export failed");
    times.push_back(t);
    state.SetIterationTime(t);
  }
  state.counters["us/export"] = median(times) * 1e6;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_ExportStackTIFF)->Arg(0)->Arg(1)->Iterations(600)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

// Fixed iteration counts: one run, so the floor is judged on every import
// measured (a run that ends with an error is never repeated with more).
[[maybe_unused]] const bool gRegistered = [] {
  const struct {
    int width, height, iterations;
  } sizes[] = {{320, 240, 2000}, {640, 480, 600}, {1280, 960, 200}, {3000, 2000, 40}};
  for (SInt32 method : {SInt32(0), SInt32(kQTTIFFCompression_PackBits)})
    for (const auto& size : sizes)
      benchmark::RegisterBenchmark("BM_ImportTIFF16", BM_ImportTIFF16)
          ->Args({size.width, size.height, method})
          ->Iterations(size.iterations)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
  return true;
}();

BENCHMARK_MAIN();
