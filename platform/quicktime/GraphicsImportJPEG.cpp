// JPEG (libjpeg), baseline and progressive.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

namespace {

struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool ranOut;  // the data ended before the picture did
};
void jpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }
// Warnings stay quiet, but when a scan's data ends early the library fills
// the rest of the picture with grey and calls that a warning: such a picture
// is damaged. (A file that lacks only its end marker warns of the end of the
// file, not of a scan cut short.)
void jpegWarn(j_common_ptr c, int level) {
  auto* err = reinterpret_cast<JpegErr*>(c->err);
  if (level < 0 && err->mgr.msg_code == JWRN_HIT_MARKER) err->ranOut = true;
}

// A progressive file cut between two scans decodes without a cut scan, but
// some coefficients never reached their last bit.
bool jpegScansMissing(const jpeg_decompress_struct& c) {
  if (!c.progressive_mode || c.coef_bits == nullptr) return false;
  for (int ci = 0; ci < c.num_components; ++ci)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (c.coef_bits[ci][k] != 0) return true;
  return false;
}

}  // namespace

OSErr decodeJPEG(const UInt8* data, size_t size, SkyloomRaster* r) {
  jpeg_decompress_struct c;
  JpegErr err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegWarn;
  err.ranOut = false;
  std::vector<UInt8> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    *r = SkyloomRaster{};
    return codecBadDataErr;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  jpeg_read_header(&c, TRUE);
  // Every 8 x 8 block of the picture takes at least a bit of Huffman-coded
  // data (arithmetic-coded, at least a 64th of one): a picture larger than
  // the file could fill is damaged, and is refused before anything is made
  // for it.
  const UInt64 blocks = UInt64((c.image_width + 7) / 8) * UInt64((c.image_height + 7) / 8);
  if (blocks > UInt64(size) * 8 * (c.arith_code ? 64 : 1)) longjmp(err.jump, 1);
  c.out_color_space = c.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  if (!sizeOK(long(c.image_width), long(c.image_height), 3)) longjmp(err.jump, 1);
  jpeg_start_decompress(&c);
  const int channels = c.output_components;
  if (!allocate(r, long(c.output_width), long(c.output_height), channels, 8)) longjmp(err.jump, 1);
  row.resize(size_t(c.output_width) * channels);
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {row.data()};
    UInt32 y = c.output_scanline;
    if (jpeg_read_scanlines(&c, rows, 1) != 1) longjmp(err.jump, 1);
    std::copy(row.begin(), row.end(), r->samples.begin() + long(size_t(y) * row.size()));
  }
  if (err.ranOut || jpegScansMissing(c)) longjmp(err.jump, 1);
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return noErr;
}

}  // namespace skyloom_picture
