// PNG (libpng), every depth.

#include <csetjmp>
#include <cstring>

#include <png.h>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

namespace {

struct PngSource {
  const UInt8* data;
  size_t size;
  size_t pos;
};
void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // Asking for more bytes than remain raises a libpng error, which jumps back to the setjmp in
  // decodePNG.
  if (s->size - s->pos < n) png_error(png, "truncated");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}
void pngQuiet(png_structp, png_const_charp) {}
// Errors never return to libpng: each one jumps to the setjmp below. Warnings are dropped.
void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

}  // namespace

OSErr decodePNG(const UInt8* data, size_t size, SkyloomRaster* r) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!png) return memFullErr;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return memFullErr;
  }
  PngSource src{data, size, 0};
  // Everything that owns memory lives outside the jump's reach.
  std::vector<UInt8> image;
  std::vector<png_bytep> rows;
  // Every libpng error, including each png_error called below, lands here: the read structures are
  // freed and the raster is emptied.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *r = SkyloomRaster{};
    return codecBadDataErr;
  }
  // libpng refuses a width or height beyond kMaxSide while reading the header, before anything is
  // allocated.
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_read_fn(png, &src, pngRead);
  png_read_info(png, info);
  png_set_expand(png);  // palettes, low grey depths and transparency become plain samples
  png_set_interlace_handling(png);
  // After this update, the width, channel count, depth and row bytes read below describe the
  // expanded samples, not the stored ones.
  png_read_update_info(png, info);
  const UInt32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  // After expansion the depth is 8 or 16; anything other than 16 is treated as 8.
  const int bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  if (!allocate(r, long(w), long(h), channels, bits)) png_error(png, "size");
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes < size_t(w) * channels * (bits / 8)) png_error(png, "row size");
  // Interlaced pictures need the whole image at once.
  image.resize(rowBytes * h);
  rows.resize(h);
  for (UInt32 y = 0; y < h; ++y) rows[y] = image.data() + size_t(y) * rowBytes;
  // Reading into every row pointer at once lets libpng merge the interlace passes.
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  // The read structures are freed on success too. The rows still point into image, which owns the
  // bytes.
  png_destroy_read_struct(&png, &info, nullptr);
  for (UInt32 y = 0; y < h; ++y) {
    const UInt8* s = rows[y];
    UInt16* d = &r->samples[size_t(y) * w * channels];
    // Each 16-bit sample is two bytes, high byte first.
    for (size_t i = 0, n = size_t(w) * channels; i < n; ++i)
      d[i] = bits == 16 ? UInt16((s[2 * i] << 8) | s[2 * i + 1]) : s[i];  // PNG is big-endian
  }
  return noErr;
}

}  // namespace skyloom_picture
