#!/usr/bin/env bash
# Writes the small pictures and movies beside this script the way the tools
# astronomers use next to Skyloom write them: ffmpeg (movies), ImageMagick
# and tifffile (TIFF), astropy (FITS). Tests read them with Skyloom and
# compare with each writer's own decoder (ffmpeg, ImageMagick, tifffile,
# astropy) at test time. Run it from anywhere; it rewrites the files here.
# Needs ffmpeg, ImageMagick and Debian's python3 with tifffile and astropy
# (scripts/deps installs them).
set -euo pipefail
cd "$(dirname "$0")"
ff() { ffmpeg -v error -y -bitexact "$@"; }

# Movies. A scene that changes a little in every frame, so that any two
# frames differ plainly, even where the codec's rounding blurs them.
scene="nullsrc=size=48x32:rate=25,geq=lum='128+100*sin(X/6+N/12)*cos(Y/5-N/12)':cb='128+40*sin(N/12+X/9)':cr='128+40*cos(N/12+Y/7)',format=yuv420p"
# H.264 as x264 writes it by default (B-frames), a sync frame every 10.
for ext in mp4 mov avi; do
  ff -f lavfi -i "$scene" -frames:v 24 -g 10 -c:v libx264 -pix_fmt yuv420p "h264_bframes.$ext"
done
# H.264 without B-frames.
ff -f lavfi -i "$scene" -frames:v 12 -g 10 -bf 0 -c:v libx264 -pix_fmt yuv420p h264_no_bframes.mp4
# Raw RGB and grey QuickTime of odd width (rows padded to an even byte count;
# grey stored as depth 40 without a table, white as 0), made from frames kept
# here as the source (.rgb, .gray).
ff -f lavfi -i testsrc=size=9x5:rate=10 -frames:v 3 -f rawvideo -pix_fmt rgb24 raw_rgb24_odd.rgb
ff -f rawvideo -pix_fmt rgb24 -s 9x5 -r 10 -i raw_rgb24_odd.rgb -c:v rawvideo -pix_fmt rgb24 raw_rgb24_odd.mov
ff -f lavfi -i testsrc=size=9x5:rate=10 -frames:v 3 -f rawvideo -pix_fmt gray raw_gray_odd.gray
ff -f rawvideo -pix_fmt gray -s 9x5 -r 10 -i raw_gray_odd.gray -c:v rawvideo -pix_fmt gray raw_gray_odd.mov
# AVI of raw grey and raw BGR.
ff -f lavfi -i testsrc=size=16x12:rate=10 -frames:v 5 -c:v rawvideo -pix_fmt gray raw_gray.avi
ff -f lavfi -i testsrc=size=16x12:rate=10 -frames:v 5 -c:v rawvideo -pix_fmt bgr24 raw_bgr24.avi

# Movies a desk command refuses or reads only in part, of 64 x 64 (field
# rotation's least): an AVI whose codec tag no decoder here knows ('Y16 ',
# written as grey and retagged), and copies cut half-way through their
# frames, the way a full disk or an interrupted copy leaves them: a raw grey
# AVI (no index left) and H.264 with B-frames in MP4 and MOV (index first).
grainy="nullsrc=size=64x64:rate=25,geq=lum='128+100*sin(X/6+N/12)*cos(Y/5-N/12)+30*random(1)':cb='128+40*sin(N/12+X/9)':cr='128+40*cos(N/12+Y/7)',format=yuv420p"
ff -f lavfi -i "$grainy" -frames:v 3 -c:v rawvideo -pix_fmt gray y16_tag.avi
/usr/bin/python3 - <<'EOF2'
d = bytearray(open("y16_tag.avi", "rb").read())
for chunk, at in ((b"strh", 12), (b"strf", 24)):  # the handler, and the bitmap header's compression
    i = d.find(chunk)
    d[i + at:i + at + 4] = b"Y16 "
open("y16_tag.avi", "wb").write(d)
EOF2
cut_half() { head -c $(($(stat -c %s "$1") / 2)) "$1" > "$2"; rm "$1"; }
ff -f lavfi -i "$grainy" -frames:v 20 -c:v rawvideo -pix_fmt gray whole_gray.avi
cut_half whole_gray.avi cut_gray.avi
for ext in mp4 mov; do
  ff -f lavfi -i "$grainy" -frames:v 30 -g 10 -c:v libx264 -pix_fmt yuv420p -movflags +faststart "whole_h264.$ext"
  cut_half "whole_h264.$ext" "cut_h264.$ext"
done
# QuickTime movies whose edit lists show other frames than they store: a
# delayed start (an empty edit first, as -output_ts_offset writes it), a
# start skipped by a stream copy from a time between sync frames (the hidden
# frames are kept for decoding), and parts cut out as an editor cuts them
# (two edits, the second starting between sync frames; 16-bit raw frames
# after an empty edit too). ffmpeg writes no list of several edits, so the
# list is put into its movie in place of its own.
ff -f lavfi -i "$scene" -frames:v 25 -s 24x16 -c:v rawvideo -pix_fmt rgb24 -output_ts_offset 0.2 edits_delayed_raw.mov
ff -f lavfi -i "$scene" -frames:v 30 -g 10 -c:v libx264 -pix_fmt yuv420p edits_source.mov
ff -ss 0.2 -i edits_source.mov -c copy edits_skipped_h264.mov
ff -f lavfi -i "$scene" -frames:v 30 -g 10 -c:v libx264 -pix_fmt yuv420p edits_cut_h264.mov
ff -f lavfi -i "$scene" -frames:v 30 -s 16x12 -c:v rawvideo -pix_fmt rgb48be edits_cut_b48r.mov
rm edits_source.mov
set_edits() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys

def atoms(b, off, end):
    while off + 8 <= end:
        size, kind = struct.unpack('>I4s', b[off:off + 8])
        assert size >= 8 and off + size <= end, 'plain 32-bit atoms only'
        yield off, size, kind.decode('latin1')
        off += size

# The edits as (duration in movie units, media time or -1 for an empty edit);
# the movie and its track last as long as they do together.
path, edits = sys.argv[1], [tuple(int(v) for v in e.split(':')) for e in sys.argv[2:]]
b = bytearray(open(path, 'rb').read())
top = {k: (o, s) for o, s, k in atoms(b, 0, len(b))}
mo, ms = top['moov']
assert mo > top['mdat'][0], 'the movie atom must follow the samples'
body, out, total = b[mo + 8:mo + ms], bytearray(), sum(d for d, _ in edits)
for o, s, k in atoms(body, 0, len(body)):
    a = bytearray(body[o:o + s])
    if k == 'mvhd':
        struct.pack_into('>I', a, 24, total)
    if k == 'trak':
        kids = bytearray()
        for co, cs, ck in atoms(a, 8, len(a)):
            c = bytearray(a[co:co + cs])
            if ck == 'edts':
                continue
            if ck == 'tkhd':
                struct.pack_into('>I', c, 28, total)
            kids += c
            if ck == 'tkhd':
                elst = struct.pack('>I4sII', 16 + 12 * len(edits), b'elst', 0, len(edits))
                elst += b''.join(struct.pack('>IiI', d, m, 0x10000) for d, m in edits)
                kids += struct.pack('>I4s', 8 + len(elst), b'edts') + elst
        a = struct.pack('>I4s', 8 + len(kids), b'trak') + kids
    out += a
b[mo:] = struct.pack('>I4s', 8 + len(out), b'moov') + out
open(path, 'wb').write(b)
PY
}
# Movie time in ms, media time in 1/12800 s (a frame is 512): frames 0-9 and
# 15-24 of the 30 stored (H.264 shows its first frame at 1024).
set_edits edits_cut_h264.mov 400:1024 400:$((1024 + 15 * 512))
set_edits edits_cut_b48r.mov 200:-1 400:0 400:$((15 * 512))
# The skipped start with its movie atom compressed ('cmov', zlib), which only
# FFmpeg reads: its index applies the edits and marks the frames they hide.
/usr/bin/python3 - <<'PY'
import struct, zlib

b = open('edits_skipped_h264.mov', 'rb').read()
off = 0
while off + 8 <= len(b):
    size, kind = struct.unpack('>I4s', b[off:off + 8])
    if kind == b'moov':
        break
    off += size
moov = b[off:off + size]
z = zlib.compress(moov)
dcom = struct.pack('>I4s4s', 12, b'dcom', b'zlib')
cmvd = struct.pack('>I4sI', 12 + len(z), b'cmvd', len(moov)) + z
cmov = struct.pack('>I4s', 8 + len(dcom) + len(cmvd), b'cmov') + dcom + cmvd
out = b[:off] + struct.pack('>I4s', 8 + len(cmov), b'moov') + cmov + b[off + size:]
open('edits_skipped_h264_cmov.mov', 'wb').write(out)
PY

# TIFF by ImageMagick: 16-bit tiles of 16 x 16 over 41 x 23 pixels (partial
# tiles at the right and bottom), grey and RGB, plain and Deflate. Every
# sample has a low byte of its own.
ramp() { echo "(i*1237+j*5003+$1)%65536/65535"; }
convert -size 41x23 xc: -colorspace gray -fx "$(ramp 0)" -depth 16 -define tiff:tile-geometry=16x16 \
  -compress none im_grey16_tiled.tif
convert -size 41x23 xc: -colorspace gray -fx "$(ramp 0)" -depth 16 -define tiff:tile-geometry=16x16 \
  -compress zip im_grey16_tiled_zip.tif
convert -size 41x23 xc: -channel R -fx "$(ramp 0)" -channel G -fx "$(ramp 20000)" -channel B -fx "$(ramp 40000)" \
  +channel -depth 16 -define tiff:tile-geometry=16x16 -compress zip im_rgb16_tiled_zip.tif

# TIFF by tifffile: 16-bit RGB in separate planes (strips, and tiles with
# Deflate and the differencing predictor), and 32-bit float (no picture we read).
/usr/bin/python3 - <<'EOF'
import numpy as np
import tifffile

h, w = 23, 41
y, x = np.mgrid[0:h, 0:w]
planes = np.stack([(x * 1237 + y * 5003 + k * 20000) % 65536 for k in range(3)]).astype(np.uint16)
tifffile.imwrite("tf_rgb16_planes.tif", planes, photometric="rgb", planarconfig="separate", rowsperstrip=8)
tifffile.imwrite("tf_rgb16_planes_tiled.tif", planes, photometric="rgb", planarconfig="separate", tile=(16, 16),
                 compression="zlib", predictor=True)
tifffile.imwrite("tf_float32.tif", (planes[0] / 65535.0).astype(np.float32), photometric="minisblack")
EOF

# FITS by astropy: integer images of 41 x 23 as other programs store them,
# and one of 32-bit floats (no picture we read).
/usr/bin/python3 - <<'EOF'
import numpy as np
from astropy.io import fits

h, w = 23, 41
y, x = np.mgrid[0:h, 0:w]
counts = (x * 1237 + y * 5003) % 65536
fits.PrimaryHDU(counts.astype(np.int32)).writeto("ap_int32_counts.fits", overwrite=True)
fits.PrimaryHDU(counts.astype(np.uint16)).writeto("ap_uint16.fits", overwrite=True)
fits.PrimaryHDU((counts * 3 - 40000).astype(np.int32)).writeto("ap_int32_wide.fits", overwrite=True)
fits.PrimaryHDU((counts // 2 - 2000).astype(np.int16)).writeto("ap_int16_signed.fits", overwrite=True)
fits.PrimaryHDU((counts / 65535.0).astype(np.float32)).writeto("ap_float32.fits", overwrite=True)
EOF
ls -l
