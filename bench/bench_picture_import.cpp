// Importing a 16-bit RGB TIFF into RGB48 (files-to-movie, batch import, the
// LRGB and stacking imports) at 320 x 240, 640 x 480, 1280 x 960 and
// 3000 x 2000, uncompressed and PackBits-compressed, timed in the same run
// beside libtiff's own reading of the same file. Three kinds of file, each in
// the host's byte order as its writer leaves it:
//   own:      written by our exporter;
//   libtiff:  written by libtiff with its default strips (8 KB: one row a
//             strip from 1280 pixels wide), scanline by scanline, libtiff
//             packing the PackBits itself;
//   magick:   the same with the strips the ImageMagick writer chooses (1 MB
//             rounded down to a multiple of 16 rows).
// libtiff's reading, the anchor: opened with mode "rm" (read, no mapping of
// the file), every strip read with TIFFReadEncodedStrip into one buffer that
// every run reuses, closed. The two alternate, and each is timed in the
// thread's processor time. "vs_libtiff_rm" is libtiff's median time over
// ours (1.0: as fast as libtiff); below its floor the row ends with an error.
// The floor is 1.0 for our own files and libtiff's. ImageMagick's strips of
// about 1 MB leave no per-strip cost to save: we and libtiff both read each
// strip once and decode it once, so those rows sit at 1.0 give or take the
// noise of a shared machine, and their floor of 0.9 is there to catch a
// return of the per-strip cost (they were at 0.2 while the strips were read
// through a mapping of the file). A fixed cost weighs most on the smallest
// file (460 KB at 320 x 240): the 64 KB tail held for the directory was read
// and cleared whole, about 5% of the import there, until the directory came
// to be held from where the header places it.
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

// Which writer made the file, and so how its strips are cut.
enum FileKind : int { kOwnFile = 0, kLibtiffFile = 1, kMagickFile = 2 };
const char* const kKindNames[] = {"own", "libtiff", "magick"};

// A 16-bit RGB picture of w x h pixels that PackBits can hardly fold.
std::vector<UInt16> benchPixels(int w, int h) {
  std::vector<UInt16> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = UInt16(i * 2654435761u >> 7);
  return px;
}

std::string benchPath(int w, SInt32 method, FileKind kind) {
  return "/tmp/skyloom-bench-" + std::to_string(getpid()) + "-" + std::to_string(w) + "-" + std::to_string(method) +
         "-" + kKindNames[kind] + ".tif";
}

std::string makeOwnTIFF(int w, int h, SInt32 method) {
  std::vector<UInt16> px = benchPixels(w, h);
  Rect b{0, 0, SInt16(h), SInt16(w)};
  GWorldPtr g = nullptr;
  NewGWorldFromPtr(&g, k48RGBPixelFormat, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(px.data()), w * 6);
  ComponentInstance ci = nullptr;
  OpenADefaultComponent(GraphicsExporterComponentType, kQTFileTypeTIFF, &ci);
  GraphicsExportSetInputGWorld(ci, g);
  GraphicsExportSetDepth(ci, 24);
  if (method) GraphicsExportSetCompressionMethod(ci, method);
  std::string path = benchPath(w, method, kOwnFile);
  SkyloomGraphicsExportSetOutputPath(ci, path);
  GraphicsExportDoExport(ci, nullptr);
  CloseComponent(ci);
  DisposeGWorld(g);
  return path;
}

// The file another program writes through libtiff: scanline by scanline,
// libtiff's strips or ImageMagick's; empty when libtiff fails.
std::string makeForeignTIFF(int w, int h, SInt32 method, FileKind kind) {
  std::vector<UInt16> px = benchPixels(w, h);
  std::string path = benchPath(w, method, kind);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, UInt32(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, UInt32(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, UInt16(16));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, UInt16(3));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, method ? COMPRESSION_PACKBITS : COMPRESSION_NONE);
  const UInt32 rows = kind == kMagickFile
                          ? std::min<UInt32>(UInt32(h), std::max<UInt32>(16, (1u << 20) / (UInt32(w) * 6) / 16 * 16))
                          : TIFFDefaultStripSize(t, 0);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  bool ok = true;
  for (int y = 0; ok && y < h; ++y) ok = TIFFWriteScanline(t, &px[size_t(y) * w * 3], UInt32(y), 0) >= 0;
  TIFFClose(t);
  if (!ok) unlink(path.c_str());
  return ok ? path : std::string();
}

// libtiff alone, opened "rm" (no mapping of the file): open, every strip
// into `out` (reused from run to run, grown when too small), close.
bool libtiffRead(const std::string& path, std::vector<UInt8>* out) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "rm");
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

// Args: width, height, compression (0 none), file kind.
void BM_ImportTIFF16(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const SInt32 method = SInt32(state.range(2));
  const auto kind = FileKind(state.range(3));
  const std::string path =
      kind == kOwnFile ? makeOwnTIFF(width, height, method) : makeForeignTIFF(width, height, method, kind);
  if (path.empty()) {
    state.SkipWithError("the file could not be written");
    return;
  }
  FSRef ref;
  FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
  std::vector<double> ours, theirs;
  std::vector<UInt8> libtiffBuffer;
  bool libtiffFirst = false;
  for (auto _ : state) {
    // Alternating runs on the same file, each going first every other time.
    auto importOurs = [&] {
      const auto a = benchThreadSeconds();
      UInt32 w, h, rb;
      Ptr buf = nullptr;
      if (ImportFileIntoRGB48Ptr(ref, &w, &h, &rb, &buf) != noErr) state.SkipWithError("import failed");
      benchmark::DoNotOptimize(buf);
      std::free(buf);
      ours.push_back(benchThreadSeconds() - a);
    };
    auto importLibtiff = [&] {
      const auto a = benchThreadSeconds();
      if (!libtiffRead(path, &libtiffBuffer)) state.SkipWithError("libtiff failed");
      theirs.push_back(benchThreadSeconds() - a);
    };
    if (libtiffFirst) importLibtiff();
    importOurs();
    if (!libtiffFirst) importLibtiff();
    libtiffFirst = !libtiffFirst;
    state.SetIterationTime(ours.back());
  }
  const double o = median(ours), t = median(theirs);
  state.counters["MP/s"] = o > 0 ? double(width) * height / 1e6 / o : 0;
  state.counters["libtiff_rm_ms"] = t * 1e3;
  state.counters["vs_libtiff_rm"] = o > 0 ? t / o : 0;
  state.SetLabel(std::string(kKindNames[kind]) + (method ? " PackBits" : " uncompressed"));
  const double floor = kind == kMagickFile ? 0.9 : 1.0;
  if (o > 0 && t / o < floor)
    state.SkipWithError(("below the floor of " + std::to_string(floor) + " x libtiff: vs_libtiff_rm " +
                         std::to_string(t / o) + ", ours " +
                         std::to_string(o * 1e3) + " ms, libtiff_rm " + std::to_string(t * 1e3) + " ms")
                            .c_str());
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
  for (FileKind kind : {kOwnFile, kLibtiffFile, kMagickFile})
    for (SInt32 method : {SInt32(0), SInt32(kQTTIFFCompression_PackBits)})
      for (const auto& size : sizes)
        benchmark::RegisterBenchmark("BM_ImportTIFF16", BM_ImportTIFF16)
            ->Args({size.width, size.height, method, kind})
            ->ArgNames({"width", "height", "method", "kind"})
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
  return true;
}();

BENCHMARK_MAIN();
