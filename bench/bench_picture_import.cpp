// Importing a 16-bit RGB TIFF into RGB48 (files-to-movie, batch import, the
// LRGB and stacking imports) at 320 x 240, 640 x 480, 1280 x 960 and
// 3000 x 2000, uncompressed and PackBits-compressed as our exporter writes
// them, timed in the same run beside libtiff's own reading of the same file:
// opened, every strip read with TIFFReadEncodedStrip into one buffer that
// every run reuses, closed. The two alternate. "vs_libtiff" is libtiff's
// median time over ours (1.0: as fast as libtiff); below 1.0 the row ends
// with an error.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "media/PictureImport.h"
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
