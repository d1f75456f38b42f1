"""Background-subtracted aperture sums by photutils, the outside reference
for the program's star magnitudes.

usage: photutils_sums.py FRAME WIDTH HEIGHT X1 Y1 [X2 Y2 ...]

FRAME holds WIDTH x HEIGHT little-endian 16-bit samples, rows top first. For
each position (pixel centres at whole coordinates, x to the right, y down)
prints the sum inside a 12-pixel circle less the sky: the sigma-clipped
median of the 16 to 24 pixel annulus times the circle's area. One sum a line.
"""
import sys

import numpy as np
from astropy.stats import SigmaClip
from photutils.aperture import ApertureStats, CircularAnnulus, CircularAperture, aperture_photometry


def main():
    path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    values = [float(v) for v in sys.argv[4:]]
    positions = list(zip(values[0::2], values[1::2]))
    frame = np.fromfile(path, dtype="<u2").reshape(height, width).astype(float)
    aperture = CircularAperture(positions, r=12.0)
    annulus = CircularAnnulus(positions, r_in=16.0, r_out=24.0)
    sky = ApertureStats(frame, annulus, sigma_clip=SigmaClip(sigma=3.0)).median
    sums = aperture_photometry(frame, aperture)["aperture_sum"] - sky * aperture.area
    for s in sums:
        print(f"{float(s):.3f}")


if __name__ == "__main__":
    main()
