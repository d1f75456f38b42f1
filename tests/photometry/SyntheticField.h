// A star field of known fluxes for checking magnitudes end to end: stars of
// different widths from a constant star down to 1/16 of its light, on a sky
// with a gentle gradient and read noise; and the same frames measured by
// photutils (python3-photutils) for an outside reference.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace skyloom::test {

struct FieldStar {
  double x, y, share, sigma;  // light as a share of the constant star's
};

// The constant star first, then the fainter ones, each of its own width.
inline const std::vector<FieldStar>& FieldStars() {
  static const std::vector<FieldStar> stars = {{60.7, 55.6, 1.0, 1.8},
                                               {130.2, 50.8, 0.5, 1.3},
                                               {200.5, 60.1, 0.25, 2.4},
                                               {90.9, 125.4, 0.125, 1.5},
                                               {175.6, 130.3, 0.0625, 2.0}};
  return stars;
}

struct Field {
  static constexpr uint32_t kWidth = 260, kHeight = 180;
  static constexpr double kConstantFlux = 800000.0;
  std::vector<uint16_t> px;    // kWidth x kHeight, dense rows
  std::vector<double> flux;    // each star's light as drawn, in FieldStars() order
  // Magnitude of star i relative to the constant star, -2.512 log10 as the
  // program computes it.
  double RelativeMagnitude(size_t i) const { return -2.512 * std::log10(flux[i] / flux[0]); }
};

// Sky 1000 + 0.2 x + 0.1 y, read noise of 3 counts (the seed picks it), each
// star a Gaussian sampled at the pixel centres and rounded with the rest.
inline Field MakeField(unsigned seed) {
  Field f;
  std::vector<double> v(size_t(Field::kWidth) * Field::kHeight);
  for (uint32_t y = 0; y < Field::kHeight; ++y)
    for (uint32_t x = 0; x < Field::kWidth; ++x) v[size_t(y) * Field::kWidth + x] = 1000.0 + 0.2 * x + 0.1 * y;
  for (const FieldStar& s : FieldStars()) {
    const double peak = Field::kConstantFlux * s.share / (2.0 * std::numbers::pi * s.sigma * s.sigma);
    double sum = 0.0;
    for (uint32_t y = 0; y < Field::kHeight; ++y)
      for (uint32_t x = 0; x < Field::kWidth; ++x) {
        const double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
        const double a = peak * std::exp(-d2 / (2.0 * s.sigma * s.sigma));
        v[size_t(y) * Field::kWidth + x] += a;
        sum += a;
      }
    f.flux.push_back(sum);
  }
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 3.0);
  f.px.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) f.px[i] = uint16_t(std::lround(std::min(65535.0, v[i] + noise(gen))));
  return f;
}

// Star magnitudes relative to the constant star from photutils aperture sums
// on the same frame (aperture of 12 px, sky the sigma-clipped median of the
// 16 to 24 px annulus), at the true positions. Fails the test when Debian's
// python3 lacks photutils (scripts/deps installs python3-photutils).
inline std::vector<double> PhotutilsRelativeMagnitudes(const Field& f, const std::string& dir) {
  const std::string raw = dir + "/field.u16";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.px.data()), std::streamsize(f.px.size() * 2));
  std::string command = "/usr/bin/python3 '" + std::string(SKYLOOM_SOURCE_DIR) +
                        "/tests/photometry/photutils_sums.py' '" + raw + "' " + std::to_string(Field::kWidth) + " " +
                        std::to_string(Field::kHeight);
  for (const FieldStar& s : FieldStars()) command += " " + std::to_string(s.x) + " " + std::to_string(s.y);
  EXPECT_TRUE(PythonModuleInstalled("photutils"));
  const std::string out = RunStdout(command);
  std::vector<double> sums;
  std::istringstream in(out);
  for (double v; in >> v;) sums.push_back(v);
  std::vector<double> mags;
  if (sums.size() != FieldStars().size()) {
    ADD_FAILURE() << "photutils gave " << out;
    return mags;
  }
  for (double s : sums) mags.push_back(-2.512 * std::log10(s / sums[0]));
  return mags;
}

}  // namespace skyloom::test
