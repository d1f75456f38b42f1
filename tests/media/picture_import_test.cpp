#include <gtest/gtest.h>
#include <tiffio.h>

#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/PictureImport.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/GraphicsExport.h"
#include "platform/quicktime/GraphicsImport.h"

namespace {

class PictureImport : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/skyloom-import-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    EXPECT_EQ(SkyloomLiveComponentCount(), 0);
    EXPECT_EQ(SkyloomLiveGWorldCount(), 0);
  }
  FSRef refOf(const std::string& path) {
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
    return ref;
  }
  std::string exportPixels(Ptr pixels, OSType format, int w, int h, int rowBytes, OSType type, SInt32 depth,
                           const char* name) {
    Rect b{0, 0, SInt16(h), SInt16(w)};
    GWorldPtr g = nullptr;
    EXPECT_EQ(NewGWorldFromPtr(&g, format, &b, nullptr, nullptr, 0, pixels, rowBytes), noErr);
    ComponentInstance ci = nullptr;
    EXPECT_EQ(OpenADefaultComponent(GraphicsExporterComponentType, type, &ci), noErr);
    GraphicsExportSetInputGWorld(ci, g);
    GraphicsExportSetDepth(ci, depth);
    GraphicsExportSetCompressionQuality(ci, 1024);
    if (type == kQTFileTypeTIFF) GraphicsExportSetCompressionMethod(ci, kQTTIFFCompression_PackBits);
    std::string path = (dir / name).string();
    SkyloomGraphicsExportSetOutputPath(ci, path);
    EXPECT_EQ(GraphicsExportDoExport(ci, nullptr), noErr);
    CloseComponent(ci);
    DisposeGWorld(g);
    return path;
  }
  // An importer of the file at `path`, over a data reference of it: both the
  // caller's to dispose of.
  GraphicsImportComponent importerOf(const std::string& path, Handle* dataRef) {
    OSType refType = 0;
    FSRef ref = refOf(path);
    EXPECT_EQ(QTNewDataReferenceFromFSRef(&ref, 0, dataRef, &refType), noErr);
    GraphicsImportComponent gi = nullptr;
    EXPECT_EQ(GetGraphicsImporterForDataRef(*dataRef, refType, &gi), noErr);
    return gi;
  }
  std::vector<UInt16> importRGB48(const std::string& path, UInt32* w = nullptr, UInt32* h = nullptr) {
    UInt32 ww = 0, hh = 0, rb = 0;
    Ptr buf = nullptr;
    OSErr err = ImportFileIntoRGB48Ptr(refOf(path), &ww, &hh, &rb, &buf);
    EXPECT_EQ(err, noErr) << path;
    std::vector<UInt16> out;
    if (buf) {
      EXPECT_EQ(rb, ww * 6);
      out.resize(size_t(ww) * hh * 3);
      std::memcpy(out.data(), buf, out.size() * 2);
      std::free(buf);
    }
    if (w) *w = ww;
    if (h) *h = hh;
    return out;
  }
};

std::vector<UInt8> argbPixels(int w, int h) {
  std::vector<UInt8> p(size_t(w) * h * 4);
  for (int i = 0; i < w * h; ++i) {
    p[4 * i] = 0xFF;
    p[4 * i + 1] = UInt8(i * 37);
    p[4 * i + 2] = UInt8(255 - i * 11);
    p[4 * i + 3] = UInt8(i % 3 ? 200 : 9);
  }
  return p;
}

}  // namespace

TEST_F(PictureImport, EightBitPicturesWidenByShiftNot257) {
  UInt8 px[4] = {0xFF, 0xFF, 0x80, 0x00};
  auto path = exportPixels(reinterpret_cast<Ptr>(px), k32ARGBPixelFormat, 1, 1, 4, kQTFileTypePNG, 24, "one.png");
  auto rgb = importRGB48(path);
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_EQ(rgb[0], 0xFF00);
  EXPECT_EQ(rgb[1], 0x8000);
  EXPECT_EQ(rgb[2], 0x0000);
}

TEST_F(PictureImport, SixteenBitGreyGivesEqualChannels) {
  UInt16 grey[6] = {0, 1, 0x1234, 0x8001, 0xFFFE, 0xFFFF};
  auto path = exportPixels(reinterpret_cast<Ptr>(grey), k16GrayPixelFormat, 3, 2, 6, kQTFileTypeTIFF, 40, "g.tif");
  auto rgb = importRGB48(path);
  ASSERT_EQ(rgb.size(), 18u);
  for (int i = 0; i < 6; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb[3 * i + c], grey[i]) << i;
}

TEST_F(PictureImport, ChannelSelectorMasksAndSetsAlpha) {
  UInt8 px[4] = {0x00, 0x12, 0x34, 0x56};
  auto path = exportPixels(reinterpret_cast<Ptr>(px), k32ARGBPixelFormat, 1, 1, 4, kQTFileTypeTIFF, 24, "s.tif");
  struct Case { UInt32 selector; UInt8 alpha; UInt8 want[4]; };
  const Case cases[] = {{2, 0xFF, {0xFF, 0x00, 0x34, 0x00}},
                        {1, 0x80, {0x80, 0x12, 0x00, 0x00}},
                        {3, 0x00, {0x00, 0x00, 0x00, 0x56}},
                        {0, 0x7F, {0x7F, 0x12, 0x34, 0x56}}};
  for (const Case& c : cases) {
    OSErr err = 1;
    UInt32 w, h, rb;
    Ptr buf = myGetAnImageinARGB32Ptr(&err, refOf(path), &w, &h, &rb, c.alpha, c.selector);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(err, noErr);
    EXPECT_EQ(rb, 4u);
    EXPECT_EQ(0, std::memcmp(buf, c.want, 4)) << "selector " << c.selector;
    std::free(buf);
  }
}

TEST_F(PictureImport, ExportedFilesRoundTrip) {
  const int w = 5, h = 3;
  std::vector<UInt16> rgb48(w * h * 3);
  for (size_t i = 0; i < rgb48.size(); ++i) rgb48[i] = UInt16(i * 4099 + 0x0102);
  for (OSType type : {kQTFileTypeTIFF, kQTFileTypePNG}) {
    auto path = exportPixels(reinterpret_cast<Ptr>(rgb48.data()), k48RGBPixelFormat, w, h, w * 6, type, 24,
                             type == kQTFileTypeTIFF ? "rt.tif" : "rt.png");
    EXPECT_EQ(importRGB48(path), rgb48) << path;
  }
  auto argb = argbPixels(w, h);
  std::vector<UInt16> widened(w * h * 3);
  for (int i = 0; i < w * h; ++i)
    for (int c = 0; c < 3; ++c) widened[3 * i + c] = UInt16(argb[4 * i + 1 + c] << 8);
  const struct { OSType type; const char* name; } eight[] = {
      {kQTFileTypeTIFF, "e.tif"}, {kQTFileTypePNG, "e.png"}, {kQTFileTypePhotoShop, "e.psd"},
      {kQTFileTypePicture, "e.pict"}, {kQTFileTypeBMP, "e.bmp"}};
  for (const auto& e : eight) {
    auto path = exportPixels(reinterpret_cast<Ptr>(argb.data()), k32ARGBPixelFormat, w, h, w * 4, e.type, 24, e.name);
    EXPECT_EQ(importRGB48(path), widened) << e.name;
  }
}

TEST_F(PictureImport, FitsFilesAsOurWriterMakesThem) {
  // A 3 x 2 FITS image per BITPIX, written card by card.
  auto fits = [&](int bitpix, const char* bzero, const std::vector<UInt8>& data, const char* name) {
    std::string header(2880, ' ');
    int rec = 0;
    auto card = [&](const std::string& c) { header.replace(size_t(rec++) * 80, c.size(), c); };
    card("SIMPLE  =                    T");
    char b[81];
    std::snprintf(b, sizeof b, "BITPIX  =                  %3d", bitpix);
    card(b);
    card("NAXIS   =                    2");
    card("NAXIS1  =                    3");
    card("NAXIS2  =                    2");
    if (bzero) card(std::string("BZERO   =                     ") + bzero);
    card("END");
    std::string path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    out << std::string(2880 - data.size(), '\0');
    return path;
  };
  auto grey = [](const std::vector<UInt16>& v) {
    std::vector<UInt16> out;
    for (UInt16 s : v) out.insert(out.end(), {s, s, s});
    return out;
  };
  EXPECT_EQ(importRGB48(fits(8, nullptr, {0, 1, 2, 0x80, 0xFE, 0xFF}, "a.fits")),
            grey({0, 0x100, 0x200, 0x8000, 0xFE00, 0xFF00}));
  // 16-bit: stored as s - 32768.
  EXPECT_EQ(importRGB48(fits(16, "32768", {0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x80, 0x01, 0x12, 0x34, 0xFF, 0xFF}, "b.fits")),
            grey({0, 65535, 32768, 1, 0x9234, 0x7FFF}));
  // 32-bit: stored as s - 2^31, read back >> 16.
  EXPECT_EQ(importRGB48(fits(32, "2147483648",
                             {0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x92, 0x34, 0x56, 0x78,
                              0x80, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF},
                             "c.fits")),
            grey({0, 0xFFFF, 0x8000, 0x1234, 0x0001, 0x8000}));
}

TEST_F(PictureImport, ImageMagickFixtures) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("convert"));
  auto make = [&](const std::string& args, const char* name) {
    std::string path = (dir / name).string();
    EXPECT_EQ(std::system(("convert " + args + " " + path).c_str()), 0) << args;
    return path;
  };
  auto lzw = importRGB48(make("-size 4x3 xc:'#FF8000' -depth 16 -compress lzw", "lzw.tif"));
  ASSERT_EQ(lzw.size(), 36u);
  EXPECT_EQ(lzw[0], 0xFFFF);
  EXPECT_EQ(lzw[1], 0x8080);
  EXPECT_EQ(lzw[2], 0x0000);
  auto png16 = importRGB48(make("-size 2x1 xc:'#123456789ABC' -depth 16", "hl.png"));
  ASSERT_EQ(png16.size(), 6u);
  EXPECT_EQ(png16[0], 0x1234);
  EXPECT_EQ(png16[1], 0x5678);
  EXPECT_EQ(png16[2], 0x9ABC);
  auto jpeg = importRGB48(make("-size 8x8 xc:'#FF8000' -quality 100", "x.jpg"));
  ASSERT_EQ(jpeg.size(), 192u);
  EXPECT_NEAR(jpeg[0] >> 8, 0xFF, 2);
  EXPECT_NEAR(jpeg[1] >> 8, 0x80, 2);
  EXPECT_NEAR(jpeg[2] >> 8, 0x00, 2);
  EXPECT_EQ(jpeg[0] & 0xFF, 0);  // 8-bit pictures widen by << 8
}

TEST_F(PictureImport, MissingOrDamagedFilesGiveAnErrorAndNoBuffer) {
  Ptr buf = reinterpret_cast<Ptr>(1);
  UInt32 w, h, rb;
  // Missing: the reference cannot even be made; the importer says fnfErr for a
  // file that vanishes after its reference was made.
  std::string gone = (dir / "gone.tif").string();
  { std::ofstream(gone) << "x"; }
  FSRef ref = refOf(gone);
  std::filesystem::remove(gone);
  EXPECT_NE(ImportFileIntoRGB48Ptr(ref, &w, &h, &rb, &buf), noErr);
  EXPECT_EQ(buf, nullptr);
  // A TIFF cut short, and a file no importer reads.
  UInt16 grey[4] = {1, 2, 3, 4};
  auto good = exportPixels(reinterpret_cast<Ptr>(grey), k16GrayPixelFormat, 2, 2, 4, kQTFileTypeTIFF, 40, "cut.tif");
  std::filesystem::resize_file(good, 12);
  buf = reinterpret_cast<Ptr>(1);
  EXPECT_NE(ImportFileIntoRGB48Ptr(refOf(good), &w, &h, &rb, &buf), noErr);
  EXPECT_EQ(buf, nullptr);
  std::string text = (dir / "notes.txt").string();
  { std::ofstream(text) << "not a picture"; }
  OSErr err = 0;
  EXPECT_EQ(myGetAnImageinARGB32Ptr(&err, refOf(text), &w, &h, &rb, 0xFF, 0), nullptr);
  EXPECT_EQ(err, noCodecErr);
}

// JPEGs from ImageMagick cut short, baseline and progressive: whatever part
// of the picture's data is missing, the picture is refused as damaged (the
// library alone would fill it with grey). Only the end marker may be missing.
TEST_F(PictureImport, CutJPEGsAreRefused) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("convert"));
  for (const char* interlace : {"None", "JPEG"}) {
    SCOPED_TRACE(interlace);
    const std::string whole = (dir / (std::string(interlace) + ".jpg")).string();
    const std::string make = std::string("convert -size 64x48 xc:gray -seed 5 +noise Random -quality 90 -interlace ") +
                             interlace + " '" + whole + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::vector<UInt8> bytes = skyloom::test::ReadFile(whole);
    ASSERT_GT(bytes.size(), 1000u);
    const std::vector<UInt16> picture = importRGB48(whole);
    ASSERT_EQ(picture.size(), 64u * 48 * 3);
    // The start of each scan after the first, where a progressive file can be
    // cut between two scans.
    std::vector<size_t> scans;
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
      if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) scans.push_back(i);
    ASSERT_EQ(scans.size() > 1, std::string(interlace) == "JPEG");
    std::vector<size_t> cuts = {bytes.size() - 3, bytes.size() / 2, scans[0] + 20};
    if (scans.size() > 1) cuts.push_back(scans.back());
    const std::string cutPath = (dir / "cut.jpg").string();
    for (size_t keep : cuts) {
      skyloom::test::WriteFile(cutPath, std::vector<UInt8>(bytes.begin(), bytes.begin() + long(keep)));
      UInt32 w = 0, h = 0, rb = 0;
      Ptr buf = reinterpret_cast<Ptr>(1);
      EXPECT_EQ(ImportFileIntoRGB48Ptr(refOf(cutPath), &w, &h, &rb, &buf), codecBadDataErr) << keep << " bytes kept";
      EXPECT_EQ(buf, nullptr);
    }
    skyloom::test::WriteFile(cutPath, std::vector<UInt8>(bytes.begin(), bytes.end() - 2));
    EXPECT_EQ(importRGB48(cutPath), picture) << "without the end marker";
  }
}

// 16-bit pictures with alpha keep their full depth: grey with alpha ('b32a')
// gives its grey in all three channels, RGBA ('b64a') drops the alpha. The
// files come from ImageMagick, fed the big-endian samples below.
TEST_F(PictureImport, SixteenBitAlphaPicturesFromImageMagick) {
  const std::vector<UInt16> greyAlpha = {0x1234, 0xFFFF, 0xFEDC, 0x8000, 0x0001, 0x0010,
                                         0x8000, 0x0000, 0x00FF, 0xFF00, 0xA5A5, 0x5A5A};
  const std::vector<UInt16> rgba = {0x1234, 0x5678, 0x9ABC, 0xFFFF, 0x0001, 0x0002, 0x0003, 0x8000,
                                    0xFFFF, 0x0000, 0x8001, 0x0101, 0x00FF, 0xFF00, 0x7F80, 0x0000,
                                    0xFEDC, 0xBA98, 0x7654, 0x3210, 0x0F0F, 0xF0F0, 0x1111, 0xEEEE};
  std::vector<UInt16> fromGreyAlpha, fromRGBA;
  for (size_t i = 0; i < greyAlpha.size(); i += 2) fromGreyAlpha.insert(fromGreyAlpha.end(), 3, greyAlpha[i]);
  for (size_t i = 0; i < rgba.size(); i += 4) fromRGBA.insert(fromRGBA.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
  auto rawFile = [&](const std::vector<UInt16>& samples, const char* name) {
    std::string path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    for (UInt16 s : samples) out.put(char(s >> 8)).put(char(s & 0xFF));
    return path;
  };
  const std::string gaRaw = rawFile(greyAlpha, "ga.raw"), rgbaRaw = rawFile(rgba, "rgba.raw");
  const struct {
    const char* input;  // ImageMagick's raw reader and size
    const char* options;
    const char* name;
    const std::vector<UInt16>* want;
  } cases[] = {
      {"-size 3x2 graya:", "", "ga.png", &fromGreyAlpha},
      {"-size 3x2 graya:", "-compress none", "ga.tif", &fromGreyAlpha},
      {"-size 3x2 graya:", "-compress zip", "ga_zip.tif", &fromGreyAlpha},
      {"-size 3x2 rgba:", "", "rgba.png", &fromRGBA},
      {"-size 3x2 rgba:", "-compress lzw", "rgba.tif", &fromRGBA},
  };
  for (const auto& c : cases) {
    const std::string raw = std::string(c.input).find("graya") != std::string::npos ? gaRaw : rgbaRaw;
    const std::string path = (dir / c.name).string();
    const std::string command =
        std::string("convert -depth 16 -endian MSB ") + c.input + raw + " " + c.options + " " + path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (scripts/deps installs ImageMagick)";
    UInt32 w = 0, h = 0;
    EXPECT_EQ(importRGB48(path, &w, &h), *c.want) << c.name;
    EXPECT_EQ(w, 3u) << c.name;
    EXPECT_EQ(h, 2u) << c.name;
  }
}

// 16-bit TIFFs as other programs lay them out: either byte order, strips of a
// few rows (the last one short), odd widths, white-is-zero grey. Every sample
// arrives as written.
TEST_F(PictureImport, SixteenBitTIFFLayoutsFromImageMagick) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("convert"));
  // whiteIsZero: the samples are stored as given under a white-is-zero tag,
  // so the picture reads back as 65535 - sample.
  struct Case { int w, h; const char* map; const char* extra; bool whiteIsZero; };
  const Case cases[] = {{1, 1, "rgb", "-endian MSB", false},
                        {67, 5, "rgb", "-endian LSB -define tiff:rows-per-strip=2", false},
                        {13, 7, "rgb", "-endian MSB -define tiff:rows-per-strip=3", false},
                        {9, 4, "gray", "-endian LSB", false},
                        {9, 3, "gray", "-endian MSB -define quantum:polarity=min-is-white", true}};
  int n = 0;
  for (const Case& c : cases) {
    const int spp = std::strcmp(c.map, "rgb") == 0 ? 3 : 1;
    std::vector<UInt16> samples(size_t(c.w) * c.h * spp);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = UInt16(i * 40503u + 0x1357);
    const std::string raw = (dir / ("in" + std::to_string(n) + ".raw")).string();
    {
      std::ofstream out(raw, std::ios::binary);
      for (UInt16 s : samples) out.put(char(s >> 8)).put(char(s & 0xFF));
    }
    const std::string tif = (dir / ("l" + std::to_string(n++) + ".tif")).string();
    const std::string cmd = "convert -size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " -depth 16 -endian MSB " +
                            c.map + ":" + raw + " " + c.extra + " -compress none " + tif;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    UInt32 w = 0, h = 0;
    const std::vector<UInt16> got = importRGB48(tif, &w, &h);
    ASSERT_EQ(w, UInt32(c.w)) << cmd;
    ASSERT_EQ(h, UInt32(c.h)) << cmd;
    std::vector<UInt16> want;
    for (size_t i = 0; i < samples.size(); i += size_t(spp)) {
      if (spp == 3) want.insert(want.end(), samples.begin() + long(i), samples.begin() + long(i) + 3);
      else want.insert(want.end(), 3, c.whiteIsZero ? UInt16(65535 - samples[i]) : samples[i]);
    }
    EXPECT_EQ(got, want) << cmd;
  }
}

// A 16-bit TIFF made by hand: the directory first, then the strips of
// `rowsPerStrip` rows, stored in reverse order when `reversed`; either byte
// order. Samples are i x 40503 + 0x1357 unless `samples` holds them already.
// `store` turns a strip's bytes (in the file's order) into what is stored,
// and sets the compression tag (1 when it is null).
using StripStore = std::vector<UInt8> (*)(const std::vector<UInt8>& raw, int strip, int strips);
std::vector<UInt8> handMadeTIFF(int w, int h, int spp, bool bigEndian, int rowsPerStrip, bool reversed,
                                std::vector<UInt16>* samples, StripStore store = nullptr, UInt16 compression = 1) {
  if (samples->size() != size_t(w) * h * spp) {
    samples->resize(size_t(w) * h * spp);
    for (size_t i = 0; i < samples->size(); ++i) (*samples)[i] = UInt16(i * 40503u + 0x1357);
  }
  std::vector<UInt8> f;
  auto put = [&](UInt64 v, int bytes, std::vector<UInt8>& to) {
    for (int k = 0; k < bytes; ++k) to.push_back(UInt8(v >> (8 * (bigEndian ? bytes - 1 - k : k))));
  };
  const int strips = (h + rowsPerStrip - 1) / rowsPerStrip, entries = 10;
  const UInt32 arrays = 8 + 2 + 12 * entries + 4, dataStart = arrays + 2 * 3 + 8 * UInt32(strips);
  auto stripRows = [&](int s) { return std::min(rowsPerStrip, h - s * rowsPerStrip); };
  std::vector<std::vector<UInt8>> stored(strips);
  for (int s = 0; s < strips; ++s) {
    std::vector<UInt8> raw;
    const size_t first = size_t(s) * rowsPerStrip * w * spp;
    for (size_t i = first; i < first + size_t(stripRows(s)) * w * spp; ++i) put((*samples)[i], 2, raw);
    stored[s] = store != nullptr ? store(raw, s, strips) : raw;
  }
  std::vector<UInt32> offsets(strips), counts(strips);
  UInt32 at = dataStart;
  for (int k = 0; k < strips; ++k) {
    const int s = reversed ? strips - 1 - k : k;
    counts[s] = UInt32(stored[s].size());
    offsets[s] = at;
    at += counts[s];
  }
  f.insert(f.end(), bigEndian ? "MM" : "II", (bigEndian ? "MM" : "II") + 2);
  put(42, 2, f);
  put(8, 4, f);
  put(entries, 2, f);
  auto entry = [&](int tag, int type, UInt32 count, UInt32 value) {
    put(tag, 2, f), put(type, 2, f), put(count, 4, f);
    if (type == 3 && count == 1) put(value, 2, f), put(0, 2, f);
    else put(value, 4, f);
  };
  entry(256, 4, 1, UInt32(w));
  entry(257, 4, 1, UInt32(h));
  entry(258, 3, UInt32(spp), spp == 1 ? 16 : arrays);
  entry(259, 3, 1, store != nullptr ? compression : 1);
  entry(262, 3, 1, spp == 1 ? 1 : 2);
  entry(273, 4, UInt32(strips), arrays + 6);
  entry(277, 3, 1, UInt32(spp));
  entry(278, 4, 1, UInt32(rowsPerStrip));
  entry(279, 4, UInt32(strips), arrays + 6 + 4 * UInt32(strips));
  entry(284, 3, 1, 1);
  put(0, 4, f);
  for (int k = 0; k < 3; ++k) put(16, 2, f);
  for (UInt32 o : offsets) put(o, 4, f);
  for (UInt32 c : counts) put(c, 4, f);
  for (int k = 0; k < strips; ++k) {
    const int s = reversed ? strips - 1 - k : k;
    f.insert(f.end(), stored[s].begin(), stored[s].end());
  }
  return f;
}

// 16-bit TIFFs read straight into the caller's buffer, whichever order their
// strips lie in and whatever their byte order; a file cut short after its
// directory fails when its pixels are read, and leaves no buffer.
TEST_F(PictureImport, SixteenBitStripsInEitherOrderAndCutShort) {
  int n = 0;
  for (int spp : {3, 1}) {
    for (bool bigEndian : {false, true}) {
      for (bool reversed : {false, true}) {
        SCOPED_TRACE(testing::Message() << spp << " samples, big-endian " << bigEndian << ", reversed " << reversed);
        std::vector<UInt16> samples;
        const std::vector<UInt8> file = handMadeTIFF(5, 7, spp, bigEndian, 2, reversed, &samples);
        const std::string path = (dir / ("h" + std::to_string(n++) + ".tif")).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
        std::vector<UInt16> want;
        for (size_t i = 0; i < samples.size(); i += size_t(spp))
          for (int c = 0; c < 3; ++c) want.push_back(samples[i + size_t(spp == 3 ? c : 0)]);
        UInt32 w = 0, h = 0;
        EXPECT_EQ(importRGB48(path, &w, &h), want);
        EXPECT_EQ(w, 5u);
        EXPECT_EQ(h, 7u);
        std::filesystem::resize_file(path, file.size() - 1);
        UInt32 rb = 0;
        Ptr buf = reinterpret_cast<Ptr>(1);
        EXPECT_EQ(ImportFileIntoRGB48Ptr(refOf(path), &w, &h, &rb, &buf), codecBadDataErr);
        EXPECT_EQ(buf, nullptr);
      }
    }
  }
}

// PackBits as another writer may store it: runs of three or more equal bytes
// as repeats, the other bytes as literals of 1 to 128 bytes, a no-op header
// (-128) now and then. Strip 0 ends in a repeat that promises more bytes
// than are left in the strip, strip 1 in such a literal: readers cut them at
// the strip's end.
std::vector<UInt8> packBits(const std::vector<UInt8>& raw, int strip, int) {
  std::vector<UInt8> out;
  const size_t end = raw.size() - (strip == 0 ? 1 : strip == 1 ? 2 : 0);
  size_t i = 0, cut = 1 + size_t(strip) * 7, runs = 0;
  while (i < end) {
    if (++runs % 9 == 0) out.push_back(0x80);
    size_t r = 1;
    while (i + r < end && r < 128 && raw[i + r] == raw[i]) ++r;
    if (r >= 3) {
      out.push_back(UInt8(1 - int(r)));
      out.push_back(raw[i]);
      i += r;
      continue;
    }
    cut = cut * 5 % 131 + 1;
    const size_t k = std::min({cut, size_t(128), end - i});
    out.push_back(UInt8(k - 1));
    out.insert(out.end(), raw.begin() + long(i), raw.begin() + long(i + k));
    i += k;
  }
  if (strip == 0) out.insert(out.end(), {UInt8(0xFD), raw[end]});
  if (strip == 1) out.insert(out.end(), {UInt8(4), raw[end], raw[end + 1], 0xEE, 0xEE, 0xEE});
  return out;
}

// The same with the last strip's data two bytes short.
std::vector<UInt8> packBitsCutShort(const std::vector<UInt8>& raw, int strip, int strips) {
  std::vector<UInt8> out = packBits(raw, strip, strips);
  if (strip == strips - 1) out.resize(out.size() - 2);
  return out;
}

// Every strip as libtiff itself decodes it, in the file's layout and host
// order; empty when libtiff fails on a strip.
std::vector<UInt16> libtiffStrips(const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return {};
  std::vector<UInt16> out(size_t(TIFFStripSize(t)) * TIFFNumberOfStrips(t) / 2);
  tmsize_t at = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(t, s, reinterpret_cast<UInt8*>(out.data()) + at, -1);
    if (n <= 0) {
      TIFFClose(t);
      return {};
    }
    at += n;
  }
  TIFFClose(t);
  out.resize(size_t(at) / 2);
  return out;
}

// PackBits-compressed 16-bit TIFFs decode as libtiff decodes them, from the
// file and from memory, in either byte order and strip order: runs cut at a
// strip's end, no-op headers skipped; data that end before their strip is
// full fail the import and leave no buffer.
TEST_F(PictureImport, PackBitsStripsDecodeAsLibtiffDecodesThem) {
  int n = 0;
  for (int spp : {3, 1}) {
    for (bool bigEndian : {false, true}) {
      for (bool reversed : {false, true}) {
        SCOPED_TRACE(testing::Message() << spp << " samples, big-endian " << bigEndian << ", reversed " << reversed);
        const int w = 37, h = 9;
        std::vector<UInt16> samples(size_t(w) * h * spp);
        for (size_t i = 0; i < samples.size(); ++i)
          samples[i] = (i / 23) % 3 == 0 ? UInt16(0x4141) : UInt16(i * 40503u + 0x1357);
        const std::vector<UInt8> file =
            handMadeTIFF(w, h, spp, bigEndian, 2, reversed, &samples, packBits, COMPRESSION_PACKBITS);
        const std::string path = (dir / ("p" + std::to_string(n++) + ".tif")).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
        ASSERT_EQ(libtiffStrips(path), samples);
        std::vector<UInt16> want;
        for (size_t i = 0; i < samples.size(); i += size_t(spp))
          for (int c = 0; c < 3; ++c) want.push_back(samples[i + size_t(spp == 3 ? c : 0)]);
        UInt32 gotW = 0, gotH = 0;
        EXPECT_EQ(importRGB48(path, &gotW, &gotH), want);
        EXPECT_EQ(gotW, UInt32(w));
        EXPECT_EQ(gotH, UInt32(h));
        SkyloomRaster raster;
        ASSERT_EQ(SkyloomDecodePicture(file.data(), file.size(), nullptr, &raster), noErr);
        EXPECT_EQ(std::vector<UInt16>(raster.samples.begin(), raster.samples.end()), samples);

        const std::vector<UInt8> cut =
            handMadeTIFF(w, h, spp, bigEndian, 2, reversed, &samples, packBitsCutShort, COMPRESSION_PACKBITS);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(cut.data()), long(cut.size()));
        ASSERT_TRUE(libtiffStrips(path).empty());
        UInt32 rb = 0;
        Ptr buf = reinterpret_cast<Ptr>(1);
        EXPECT_EQ(ImportFileIntoRGB48Ptr(refOf(path), &gotW, &gotH, &rb, &buf), codecBadDataErr);
        EXPECT_EQ(buf, nullptr);
        EXPECT_NE(SkyloomDecodePicture(cut.data(), cut.size(), nullptr, &raster), noErr);
      }
    }
  }
}

// A PackBits TIFF of several megabytes, which the importer reads a window at
// a time, decodes as libtiff decodes it. Cut short after the importer opened
// it, its pixels fail to draw, whether the cut took half of the file or a
// byte of its last strip.
TEST_F(PictureImport, LargePackBitsFilesDecodeAndFailWhenCutAfterOpening) {
  const int w = 1200, h = 701, spp = 3;
  std::vector<UInt16> samples(size_t(w) * h * spp);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = (i / 61) % 4 == 0 ? UInt16(0x2222) : UInt16(i * 40503u + 0x1357);
  const std::vector<UInt8> file = handMadeTIFF(w, h, spp, true, 3, false, &samples, packBits, COMPRESSION_PACKBITS);
  ASSERT_GT(file.size(), size_t(4) << 20);
  const std::string path = (dir / "large.tif").string();
  auto write = [&] {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
  };
  write();
  ASSERT_EQ(libtiffStrips(path), samples);
  EXPECT_EQ(importRGB48(path), samples);

  for (const size_t cut : {file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(testing::Message() << "cut to " << cut << " of " << file.size() << " bytes");
    write();
    Handle dataRef = nullptr;
    GraphicsImportComponent gi = importerOf(path, &dataRef);
    ASSERT_NE(gi, nullptr);
    std::filesystem::resize_file(path, cut);
    std::vector<UInt16> pixels(samples.size());
    Rect b{0, 0, SInt16(h), SInt16(w)};
    GWorldPtr g = nullptr;
    ASSERT_EQ(NewGWorldFromPtr(&g, k48RGBPixelFormat, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(pixels.data()),
                               w * 6),
              noErr);
    ASSERT_EQ(GraphicsImportSetGWorld(gi, g, nullptr), noErr);
    EXPECT_EQ(GraphicsImportDraw(gi), codecBadDataErr);
    DisposeGWorld(g);
    CloseComponent(gi);
    DisposeHandle(dataRef);
  }
}

// A picture as another program writes it through libtiff: scanline by
// scanline, libtiff packing the PackBits itself, in the byte order asked
// ("wl" or "wb"), `rows` rows a strip (0: libtiff's default strips of about
// 8 KB). Stretches of one value (black borders, saturated stars) beside
// noise give repeats and literals of every length.
std::vector<UInt16> writeWithLibtiff(const std::string& path, UInt32 w, UInt32 h, UInt16 spp, const char* mode,
                                     UInt16 compression, UInt32 rows) {
  std::vector<UInt16> px(size_t(w) * h * spp);
  UInt32 noise = 12345;
  for (size_t i = 0; i < px.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    const size_t x = i / spp % w;
    px[i] = x < 40 ? 0 : (i / 700) % 5 == 0 ? 0xFFFF : (i / 53) % 7 == 0 ? UInt16(0x0404) : UInt16(noise >> 9);
  }
  TIFF* t = TIFFOpen(path.c_str(), mode);
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, UInt16(16));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows ? rows : TIFFDefaultStripSize(t, 0));
  // libtiff swaps a row it is handed into the file's order: it gets a copy.
  std::vector<UInt16> row(size_t(w) * spp);
  bool ok = true;
  for (UInt32 y = 0; ok && y < h; ++y) {
    std::copy_n(&px[size_t(y) * w * spp], row.size(), row.data());
    ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  TIFFClose(t);
  return ok ? px : std::vector<UInt16>{};
}

// Files written by libtiff, with its own small strips or with larger ones
// (ImageMagick's are about a megabyte; a strip beyond the importer's largest
// read), uncompressed and PackBits, in either byte order, import as libtiff
// reads them, from the file and from memory.
TEST_F(PictureImport, FilesWrittenByLibtiffImportAsLibtiffReadsThem) {
  const struct {
    UInt32 w, h;
    UInt16 spp;
    UInt32 rows;
  } shapes[] = {{1400, 90, 3, 0}, {1031, 77, 1, 0}, {640, 300, 3, 272}, {1500, 1000, 3, 1000}};
  int n = 0;
  for (const auto& c : shapes) {
    for (const char* mode : {"wl", "wb"}) {
      for (UInt16 compression : {UInt16(COMPRESSION_NONE), UInt16(COMPRESSION_PACKBITS)}) {
        // The largest picture once: PackBits, big-endian.
        if (c.h == 1000 && (compression == COMPRESSION_NONE || mode[1] == 'l')) continue;
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.spp << ", " << c.rows << " rows a strip, "
                                        << mode << ", compression " << compression);
        const std::string path = (dir / ("lt" + std::to_string(n++) + ".tif")).string();
        const std::vector<UInt16> samples = writeWithLibtiff(path, c.w, c.h, c.spp, mode, compression, c.rows);
        ASSERT_FALSE(samples.empty());
        UInt32 w = 0, h = 0;
        UInt16 spp = 0;
        ASSERT_EQ(skyloom::test::ReadTIFF16(path, &w, &h, &spp), samples);
        std::vector<UInt16> want;
        want.reserve(samples.size() / c.spp * 3);
        for (size_t i = 0; i < samples.size(); i += c.spp)
          for (int k = 0; k < 3; ++k) want.push_back(samples[i + (c.spp == 3 ? size_t(k) : 0)]);
        EXPECT_TRUE(importRGB48(path, &w, &h) == want);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        std::ifstream in(path, std::ios::binary);
        const std::vector<UInt8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SkyloomRaster raster;
        ASSERT_EQ(SkyloomDecodePicture(file.data(), file.size(), nullptr, &raster), noErr);
        EXPECT_TRUE(std::vector<UInt16>(raster.samples.begin(), raster.samples.end()) == samples);
      }
    }
  }
}

// Drawing into a picture of another size samples source pixel
// (left + x * sw / dw, top + y * sh / dh); drawing 1:1 copies rows.
TEST_F(PictureImport, DrawsPickTheSameSourcePixelsAtEveryScale) {
  const int w = 23, h = 9;
  std::vector<UInt16> rgb48(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb48.size(); ++i) rgb48[i] = UInt16(i * 7919u + 3);
  auto path = exportPixels(reinterpret_cast<Ptr>(rgb48.data()), k48RGBPixelFormat, w, h, w * 6, kQTFileTypeTIFF,
                           24, "scale.tif");
  Handle dataRef = nullptr;
  GraphicsImportComponent gi = importerOf(path, &dataRef);
  ASSERT_NE(gi, nullptr);
  const Rect sources[] = {{0, 0, SInt16(h), SInt16(w)}, {2, 3, 7, 20}};
  const int sizes[][2] = {{w, h}, {17, 6}, {1, 1}, {40, 13}, {67, 3}};
  for (const Rect& s : sources) {
    ASSERT_EQ(GraphicsImportSetSourceRect(gi, &s), noErr);
    const int sw = s.right - s.left, sh = s.bottom - s.top;
    for (const auto& d : sizes) {
      const int dw = d[0], dh = d[1];
      for (OSType format : {k48RGBPixelFormat, k32ARGBPixelFormat}) {
        const int bpp = format == k48RGBPixelFormat ? 6 : 4;
        std::vector<UInt8> out(size_t(dw) * dh * bpp + 8, 0xEE);
        Rect b{0, 0, SInt16(dh), SInt16(dw)};
        GWorldPtr g = nullptr;
        ASSERT_EQ(NewGWorldFromPtr(&g, format, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(out.data()), dw * bpp),
                  noErr);
        ASSERT_EQ(GraphicsImportSetGWorld(gi, g, nullptr), noErr);
        ASSERT_EQ(GraphicsImportDraw(gi), noErr);
        DisposeGWorld(g);
        for (int y = 0; y < dh; ++y) {
          for (int x = 0; x < dw; ++x) {
            const int sx = s.left + x * sw / dw, sy = s.top + y * sh / dh;
            const UInt16* px = &rgb48[(size_t(sy) * w + sx) * 3];
            const UInt8* o = &out[(size_t(y) * dw + x) * bpp];
            for (int c = 0; c < 3; ++c) {
              if (format == k48RGBPixelFormat) {
                UInt16 v;
                std::memcpy(&v, o + 2 * c, 2);
                ASSERT_EQ(v, px[c]) << dw << "x" << dh << " at " << x << "," << y;
              } else {
                ASSERT_EQ(o[1 + c], px[c] >> 8) << dw << "x" << dh << " at " << x << "," << y;
              }
            }
          }
        }
        EXPECT_EQ(out[size_t(dw) * dh * bpp], 0xEE);  // nothing past the picture
      }
    }
  }
  CloseComponent(gi);
  DisposeHandle(dataRef);
}
