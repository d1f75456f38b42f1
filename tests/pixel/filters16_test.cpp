/*
 * Checks the 16-bit luma blur cascade and three 3x3 noise filters against reference versions built
 * here from kernel tables and definitions. Each filter runs through run or runNoise into a Plane
 * whose interior is preset and whose row padding keeps a guard value. expectSame then compares
 * every sample, padding included, so a write past the width or a sample the filter skips shows up.
 * References copy the source and recompute only samples at least one border away from every edge,
 * so planes too small for a kernel come back unchanged. The cascade tests chain the seven levels
 * with separateCascade and compare the one-pass forms, banded and threaded, against that chain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "pixel/Filters16.h"
#include "platform/kernels/RowBands.h"

namespace {

using Filter = void (*)(const UInt16*, UInt16*, UInt32, UInt32, UInt32);
using Kernel = std::vector<std::vector<UInt32>>;

// Outer product of a 1-D weight line with itself, k[i][j] = line[i] * line[j]. For {1, 2, 1} the
// centre is 4 and the corners are 1, and the weights sum to 16, which is the square of the line's
// sum.
Kernel outer(const std::vector<UInt32>& line) {
  Kernel k;
  for (UInt32 a : line) {
    std::vector<UInt32> row;
    for (UInt32 b : line) row.push_back(a * b);
    k.push_back(row);
  }
  return k;
}

// The cascade kernels written out as the level table gives them.
struct Level {
  const char* name;
  Filter filter;
  Kernel kernel;
  UInt32 divisor;
};

// The divisor of every entry equals the sum of its kernel's weights, for example 4+10+20+10+4 = 48
// for 4by4 and 46² = 2116 for 9by9, so a flat plane passes unchanged. Tests index this table by
// position: entry 6 is 9by9.
const std::vector<Level>& levels() {
  static const std::vector<Level> table = {
      {"2by2", myLocal2by2GaussianBlurLuma16, {{0, 1, 0}, {1, 2, 1}, {0, 1, 0}}, 6},
      {"3by3", myLocal3by3GaussianBlurLuma16, outer({1, 2, 1}), 16},
      {"4by4",
       myLocal4by4GaussianBlurLuma16,
       {{0, 1, 2, 1, 0}, {1, 2, 4, 2, 1}, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1}, {0, 1, 2, 1, 0}},
       48},
      {"5by5", myLocal5by5GaussianBlurLuma16, outer({1, 2, 4, 2, 1}), 100},
      {"6by6",
       myLocal6by6GaussianBlurLuma16,
       {{0, 1, 2, 4, 2, 1, 0},
        {1, 2, 4, 8, 4, 2, 1},
        {2, 4, 8, 16, 8, 4, 2},
        {4, 8, 16, 32, 16, 8, 4},
        {2, 4, 8, 16, 8, 4, 2},
        {1, 2, 4, 8, 4, 2, 1},
        {0, 1, 2, 4, 2, 1, 0}},
       240},
      {"7by7", myLocal7by7GaussianBlurLuma16, outer({1, 2, 4, 8, 4, 2, 1}), 484},
      {"9by9", myLocal9by9GaussianBlurLuma16, outer({1, 2, 4, 8, 16, 8, 4, 2, 1}), 2116},
  };
  return table;
}

// A plane with rows rowBytes apart; padding samples hold a guard value.
struct Plane {
  // stride is the width plus the padding. data holds stride * height samples in all.
  UInt32 width, height, stride;  // stride in samples
  std::vector<UInt16> data;
  // The whole buffer is first filled with the guard value, then only the w x h image is
  // overwritten with fill, so each row's padding keeps the guard.
  Plane(UInt32 w, UInt32 h, UInt32 pad = 0, UInt16 fill = 0)
      : width(w), height(h), stride(w + pad), data(size_t(w + pad) * h, 0xBEEF) {
    for (UInt32 y = 0; y < h; ++y)
      for (UInt32 x = 0; x < w; ++x) at(x, y) = fill;
  }
  UInt16& at(UInt32 x, UInt32 y) { return data[size_t(y) * stride + x]; }
  UInt16 at(UInt32 x, UInt32 y) const { return data[size_t(y) * stride + x]; }
  // Samples are two bytes, so the filters' row step in bytes is twice the sample stride.
  UInt32 rowBytes() const { return stride * 2; }
};

// Each image sample is uniform over [0, top] inclusive. Padding keeps the constructor's guard.
Plane randomPlane(UInt32 w, UInt32 h, UInt32 pad, std::mt19937& rng, UInt16 top = 65535) {
  Plane p(w, h, pad);
  std::uniform_int_distribution<int> d(0, top);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) p.at(x, y) = UInt16(d(rng));
  return p;
}

// Straight from the definitions: border copied, interior by the full kernel.
template <class Interior>
Plane reference(const Plane& src, UInt32 border, Interior interior) {
  // Starting from a copy makes the border rows and columns, and the padding, equal to the source.
  Plane out = src;
  // A plane narrower or shorter than one full kernel footprint has no interior, so the copy is
  // returned as is.
  if (src.width < 2 * border + 1 || src.height < 2 * border + 1) return out;
  for (UInt32 y = border; y + border < src.height; ++y)
    for (UInt32 x = border; x + border < src.width; ++x) out.at(x, y) = interior(x, y);
  return out;
}

Plane referenceBlur(const Plane& src, const Level& level) {
  // Half the kernel size rounded down: 1 for 2by2 and 3by3, 4 for 9by9.
  const UInt32 border = UInt32(level.kernel.size() / 2);
  return reference(src, border, [&](UInt32 x, UInt32 y) {
    UInt64 sum = 0;
    for (UInt32 i = 0; i < level.kernel.size(); ++i)
      for (UInt32 j = 0; j < level.kernel.size(); ++j)
        sum += UInt64(level.kernel[i][j]) * src.at(x + j - border, y + i - border);
    // The division truncates. A 65535 impulse under 9by9 gives 65535 * 256 / 2116 = 7928 at its
    // centre and 65535 / 2116 = 30 at the corner taps. The clamp keeps the result within 16 bits.
    return UInt16(std::min<UInt64>(65535, sum / level.divisor));
  });
}

// The nine samples in row-major order, so index 4 is the centre. x and y must be at least 1 from
// every edge.
std::vector<UInt16> block(const Plane& src, UInt32 x, UInt32 y) {
  std::vector<UInt16> v;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) v.push_back(src.at(x + j, y + i));
  return v;
}

// m is the mean of the eight neighbours, truncated by >> 3. The centre is replaced only when |c -
// m| is strictly below the full 32-bit threshold. Next to a 60000 star in a 1000 plane, m = 67000
// >> 3 = 8375, which is 7375 away from 1000.
Plane referenceAverage(const Plane& src, UInt32 threshold) {
  return reference(src, 1, [&](UInt32 x, UInt32 y) {
    std::vector<UInt16> v = block(src, x, y);
    UInt32 sum = 0;
    for (int i = 0; i < 9; ++i) sum += i == 4 ? 0 : v[i];
    const SInt64 m = sum >> 3, c = v[4];
    return UInt16(std::llabs(c - m) < SInt64(threshold) ? m : c);
  });
}

// When the nine-sample range is strictly below the threshold's low 16 bits, the centre becomes the
// truncated mean of all nine. With eight 1000s and one 60000 that mean is 68000 / 9 = 7555.
Plane referenceMinMax(const Plane& src, UInt32 threshold) {
  return reference(src, 1, [&](UInt32 x, UInt32 y) {
    std::vector<UInt16> v = block(src, x, y);
    UInt32 sum = 0;
    for (UInt16 s : v) sum += s;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return UInt16(UInt32(*hi - *lo) < (threshold & 0xFFFF) ? sum / 9 : v[4]);
  });
}

// The bubble sort (descending, until a pass exchanges nothing) and the 5th value.
Plane referenceMedian(const Plane& src, UInt32 threshold) {
  // After the descending sort, v[0] is the maximum, v[8] the minimum and v[4] the median. The
  // threshold again uses only its low 16 bits.
  return reference(src, 1, [&](UInt32 x, UInt32 y) {
    std::vector<UInt16> v = block(src, x, y);
    const UInt16 centre = v[4];
    bool exchanged = true;
    while (exchanged) {
      exchanged = false;
      for (int i = 0; i + 1 < 9; ++i)
        if (v[i] < v[i + 1]) std::swap(v[i], v[i + 1]), exchanged = true;
    }
    return UInt16(UInt32(v[0] - v[8]) < (threshold & 0xFFFF) ? v[4] : centre);
  });
}

// Rows are walked across the full stride, so padding guards must match too. ASSERT_EQ leaves this
// helper at the first mismatch.
void expectSame(const Plane& got, const Plane& want, const std::string& what) {
  for (UInt32 y = 0; y < want.height; ++y)
    for (UInt32 x = 0; x < want.stride; ++x)
      ASSERT_EQ(got.data[size_t(y) * got.stride + x], want.data[size_t(y) * want.stride + x])
          << what << " at " << x << "," << y << " of " << want.width << "x" << want.height;
}

Plane run(Filter f, const Plane& src) {
  // The destination has the source's padding, and its image is preset to 0x1234. A sample the
  // filter never writes therefore keeps that value instead of a copy of the source.
  Plane dst(src.width, src.height, src.stride - src.width, 0x1234);
  f(src.data.data(), dst.data.data(), src.width, src.height, src.rowBytes());
  return dst;
}

using NoiseFilter = void (*)(const UInt16*, UInt16*, UInt32, UInt32, UInt32, UInt32);
Plane runNoise(NoiseFilter f, const Plane& src, UInt32 threshold) {
  Plane dst(src.width, src.height, src.stride - src.width, 0x1234);
  f(src.data.data(), dst.data.data(), src.width, src.height, src.rowBytes(), threshold);
  return dst;
}

}  // namespace

// One row a level: a single sample in a plane of 0 gives kernel x value / divisor
// around it (values chosen so that most products divide exactly).
TEST(GaussianCascade, ImpulseResponseOfEveryLevel) {
  struct Tap { int dx, dy; UInt16 want; };
  struct Case { int level; UInt16 value; std::vector<Tap> taps; };
  // Each case gives a table index, the impulse value and the expected outputs at offsets from it.
  // For 2by2 with 6000, the centre weight 2 of 6 gives 2000, an edge weight gives 1000, and a
  // diagonal weight of 0 gives 0. With 7, truncation turns 14/6 into 2 and 7/6 into 1.
  const Case cases[] = {
      {0, 6000, {{0, 0, 2000}, {1, 0, 1000}, {0, -1, 1000}, {1, 1, 0}, {2, 0, 0}}},
      {0, 7, {{0, 0, 2}, {-1, 0, 1}}},
      {1, 1600, {{0, 0, 400}, {-1, 0, 200}, {0, 1, 200}, {1, 1, 100}, {-1, -1, 100}, {2, 0, 0}}},
      {2, 4800, {{0, 0, 800}, {1, 0, 400}, {1, 1, 200}, {0, 2, 200}, {1, 2, 100}, {2, 2, 0}}},
      {3, 1000, {{0, 0, 160}, {0, 1, 80}, {2, 0, 40}, {1, 1, 40}, {1, 2, 20}, {-2, -2, 10}}},
      {4, 2400, {{0, 0, 320}, {3, 0, 40}, {1, 1, 80}, {2, 3, 10}, {3, 3, 0}, {4, 0, 0}}},
      {5, 4840, {{0, 0, 640}, {0, 3, 80}, {1, 2, 80}, {3, 3, 10}, {-3, 3, 10}, {4, 0, 0}}},
      {6, 21160, {{0, 0, 2560}, {4, 0, 160}, {2, 3, 80}, {4, 4, 10}, {-4, 4, 10}, {5, 0, 0}}},
      {6, 65535, {{0, 0, 7928}, {4, 4, 30}}},
  };
  for (const Case& c : cases) {
    const Level& level = levels()[c.level];
    // The impulse sits at (8, 8), so even the 9by9 taps reach at most (4, 4) from it, still inside
    // the 17x17 plane.
    Plane src(17, 17, 0, 0);
    src.at(8, 8) = c.value;
    const Plane out = run(level.filter, src);
    for (const Tap& t : c.taps)
      EXPECT_EQ(out.at(8 + t.dx, 8 + t.dy), t.want) << level.name << " " << t.dx << "," << t.dy;
  }
}

TEST(GaussianCascade, EveryLevelMatchesItsKernelOnRandomPlanesOfAnySize) {
  std::mt19937 rng(17);
  // Each entry is width, height and padding. 1x1 and 2x9 are too small for every level, so they
  // test the copy-through path.
  const UInt32 sizes[][3] = {{1, 1, 0}, {2, 9, 0}, {9, 2, 3}, {3, 3, 0}, {5, 5, 1}, {7, 8, 0},
                             {9, 9, 0}, {8, 9, 2}, {10, 10, 0}, {33, 17, 5}, {64, 40, 0}};
  for (const auto& s : sizes) {
    const Plane src = randomPlane(s[0], s[1], s[2], rng);
    for (const Level& level : levels())
      expectSame(run(level.filter, src), referenceBlur(src, level), level.name);
  }
  // Every width and height from 1 to 9 (too small, just large enough, larger).
  for (UInt32 w = 1; w <= 9; ++w)
    for (UInt32 h = 1; h <= 9; ++h) {
      const Plane src = randomPlane(w, h, 0, rng);
      for (const Level& level : levels())
        expectSame(run(level.filter, src), referenceBlur(src, level), level.name);
    }
}

TEST(GaussianCascade, ThreadedBandsGiveTheSameAsOneThread) {
  std::mt19937 rng(3);
  // The same source is run under thread limit 1 and then limit 0, and the two outputs must match.
  const Plane src = randomPlane(517, 700, 3, rng);  // large enough to be split
  for (const Level& level : levels()) {
    mySetRowBandThreadLimit(1);
    const Plane one = run(level.filter, src);
    mySetRowBandThreadLimit(0);
    expectSame(run(level.filter, src), one, level.name);
  }
  // Matching a reference as well rules out both runs agreeing on a wrong result.
  expectSame(run(levels()[6].filter, src), referenceBlur(src, levels()[6]), "9by9");
}

// The seven levels made one after the other, each from the one before.
std::vector<Plane> separateCascade(const Plane& src) {
  // Level 0 filters the source, and each later level filters the plane the level before it
  // produced.
  std::vector<Plane> out;
  const Plane* from = &src;
  for (const Level& level : levels()) {
    out.push_back(run(level.filter, *from));
    from = &out.back();
  }
  return out;
}

// Planes for the one-pass cascade, filled with a guard so a row it misses
// shows; padding keeps its own guard.
std::vector<Plane> cascadeTargets(const Plane& src) {
  // Seven destinations, each with the source's padding and a preset interior.
  return std::vector<Plane>(7, Plane(src.width, src.height, src.stride - src.width, 0x1234));
}

void expectSameCascade(const std::vector<Plane>& got, const std::vector<Plane>& want,
                       const std::string& what) {
  for (size_t k = 0; k < want.size(); ++k) expectSame(got[k], want[k], what + " " + levels()[k].name);
}

// The one-pass cascade gives the seven separate passes bit for bit: every
// width from 1 to 67 on odd heights around each level's border (too low for
// it, just high enough, higher), made in bands of every height from one row
// upward, so halos meet the top, the bottom and each other.
TEST(GaussianCascade, OnePassGivesTheSevenSeparatePasses) {
  std::mt19937 rng(11);
  // The borders run from 1 to 4, so a kernel needs a height of 3, 5, 7 or 9. These heights fall
  // below, at and above each of those.
  const UInt32 heights[] = {1, 3, 5, 7, 9, 11, 19, 33, 45};
  for (UInt32 w = 1; w <= 67; ++w) {
    for (UInt32 h : heights) {
      const Plane src = randomPlane(w, h, w % 3, rng);
      const std::vector<Plane> want = separateCascade(src);
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      // Bands of 1, 2, 5 and 16 rows, and one band holding the whole height.
      for (UInt32 bandRows : {1u, 2u, 5u, 16u, h}) {
        std::vector<Plane> got = cascadeTargets(src);
        UInt16* planes[7];
        for (int k = 0; k < 7; ++k) planes[k] = got[size_t(k)].data.data();
        myGaussianCascadeLuma16InBandsOf(src.data.data(), planes, w, h, src.rowBytes(), bandRows);
        expectSameCascade(got, want, size + " bands of " + std::to_string(bandRows));
        // Stops at the first failing size and band height rather than repeating the report for
        // every later case.
        if (HasFailure()) return;
      }
    }
  }
}

// Through the pool: a plane large enough to be split over every core, with a
// last band of a few rows, against the separate passes on one thread.
TEST(GaussianCascade, OnePassOnEveryCoreGivesTheSevenSeparatePasses) {
  std::mt19937 rng(12);
  for (UInt32 h : {701u, 67u}) {
    const Plane src = randomPlane(517, h, 3, rng);
    mySetRowBandThreadLimit(1);
    // The reference chain is made with one thread, and the one-pass run uses limit 0.
    const std::vector<Plane> want = separateCascade(src);
    mySetRowBandThreadLimit(0);
    std::vector<Plane> got = cascadeTargets(src);
    UInt16* planes[7];
    for (int k = 0; k < 7; ++k) planes[k] = got[size_t(k)].data.data();
    myGaussianCascadeLuma16(src.data.data(), planes, src.width, src.height, src.rowBytes());
    expectSameCascade(got, want, "517x" + std::to_string(h));
  }
}

TEST(NeighbourhoodFilters, FlatPlanePassesEveryFilterUnchanged) {
  // On a flat plane of 54321, every blur divides an exact multiple of its divisor. The noise
  // filters see a zero difference and a zero range, so centres stay unchanged even at threshold 0,
  // where the strict < fails.
  const Plane flat(21, 14, 2, 54321);
  for (const Level& level : levels()) expectSame(run(level.filter, flat), flat, level.name);
  for (UInt32 threshold : {0u, 2550u, 65535u, 0x10000u}) {
    expectSame(runNoise(my3by3AverageLuma16, flat, threshold), flat, "average");
    expectSame(runNoise(my3by3MinMaxAverageLuma16, flat, threshold), flat, "minmax");
    expectSame(runNoise(my3by3MedianLuma16, flat, threshold), flat, "median");
  }
}

TEST(NeighbourhoodFilters, BrightSampleInAFlatPlane) {
  Plane src(9, 9, 0, 1000);
  src.at(4, 4) = 60000;
  // Threshold 2550: nothing changes (the 3x3 average of a neighbour is 8375,
  // 7375 away from it; the block ranges around the star are 59000).
  expectSame(runNoise(my3by3AverageLuma16, src, 2550), src, "average 2550");
  expectSame(runNoise(my3by3MinMaxAverageLuma16, src, 2550), src, "minmax 2550");
  expectSame(runNoise(my3by3MedianLuma16, src, 2550), src, "median 2550");

  // At threshold 65535, the star's block has range 59000 and median 1000, so it is replaced. Its
  // neighbours' medians are already 1000.
  Plane median = src;
  median.at(4, 4) = 1000;
  expectSame(runNoise(my3by3MedianLuma16, src, 65535), median, "median 65535");

  Plane average = src;  // the neighbours' mean is (7 x 1000 + 60000) >> 3
  Plane minMax = src;   // (8 x 1000 + 60000) / 9
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      // Each neighbour of the star moves to 8375. The star's own neighbours average 1000, and
      // 59000 is below the threshold, so it becomes 1000.
      average.at(4 + dx, 4 + dy) = (dx || dy) ? 8375 : 1000;
      // Every block that contains the star has range 59000, which is below 65535, so all nine
      // become 68000 / 9 = 7555.
      minMax.at(4 + dx, 4 + dy) = 7555;
    }
  expectSame(runNoise(my3by3AverageLuma16, src, 65535), average, "average 65535");
  expectSame(runNoise(my3by3MinMaxAverageLuma16, src, 65535), minMax, "minmax 65535");
}

TEST(NeighbourhoodFilters, ThresholdBitsAndStrictComparison) {
  Plane src(5, 5, 0, 1000);
  src.at(2, 2) = 1800;  // centre: neighbours' mean 1000, |c - m| = 800; block range 800
  struct Case { const char* name; NoiseFilter filter; UInt32 threshold; UInt16 centre; };
  // With a difference and range of 800, a threshold of 800 fails the strict < and 801 passes. For
  // the median, 0x10000 leaves low bits of 0 and keeps the centre. For minmax, 0x10000 + 800 also
  // leaves low bits of 800.
  const Case cases[] = {
      {"average at the threshold", my3by3AverageLuma16, 800, 1800},
      {"average above it", my3by3AverageLuma16, 801, 1000},
      {"average uses all 32 bits", my3by3AverageLuma16, 0x10000, 1000},
      {"median at the threshold", my3by3MedianLuma16, 800, 1800},
      {"median above it", my3by3MedianLuma16, 801, 1000},
      {"median uses the low 16 bits", my3by3MedianLuma16, 0x10000, 1800},
      {"median low bits above", my3by3MedianLuma16, 0x10000 + 801, 1000},
      {"minmax low bits at the threshold", my3by3MinMaxAverageLuma16, 0x10000 + 800, 1800},
      {"minmax above it", my3by3MinMaxAverageLuma16, 801, 1088},  // 9800 / 9
  };
  for (const Case& c : cases)
    EXPECT_EQ(runNoise(c.filter, src, c.threshold).at(2, 2), c.centre) << c.name;
}

TEST(NeighbourhoodFilters, NoiseFiltersMatchTheirDefinitionsOnRandomPlanes) {
  std::mt19937 rng(5);
  for (UInt32 w = 1; w <= 9; ++w)
    for (UInt32 h = 1; h <= 9; ++h) {
      // Samples up to 6000 make a threshold of 1500 replace some centres and keep others.
      const Plane src = randomPlane(w, h, (w + h) % 3, rng, 6000);
      for (UInt32 t : {1500u, 65535u}) {
        expectSame(runNoise(my3by3AverageLuma16, src, t), referenceAverage(src, t), "average");
        expectSame(runNoise(my3by3MinMaxAverageLuma16, src, t), referenceMinMax(src, t), "minmax");
        expectSame(runNoise(my3by3MedianLuma16, src, t), referenceMedian(src, t), "median");
      }
    }
  // The full 16-bit range, with a stride one sample wider than the width.
  const Plane big = randomPlane(300, 200, 1, rng);
  for (UInt32 t : {20000u, 65535u}) {
    expectSame(runNoise(my3by3AverageLuma16, big, t), referenceAverage(big, t), "average");
    expectSame(runNoise(my3by3MinMaxAverageLuma16, big, t), referenceMinMax(big, t), "minmax");
    expectSame(runNoise(my3by3MedianLuma16, big, t), referenceMedian(big, t), "median");
  }
}
