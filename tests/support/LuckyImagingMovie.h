// A lucky-imaging movie with its truth, for the stacking tests and the
// stacking benchmark: a smooth analytic planet (banded, limb-darkened oblate
// disc with a soft edge, two small moons) rendered at each frame's shifted
// coordinates, supersampled 2 x 2, then blurred by that frame's seeing with a
// separable Gaussian. Nothing in the scene has a hard edge, so a frame's
// sub-pixel shift is exact to far under 0.01 pixel.
//
// Per frame: seeing sigma log-normal (median 1.8 px, spread 0.35, held to
// 0.6 - 4.5 px); AR(1) jitter of 2.5 px RMS a side with frame-to-frame
// correlation 0.7; seeded noise of 2000 e- at full scale, 8 e- of sky and
// 2.5 e- read noise; 16-bit samples 28 ADU/e- + 1000 ('b16g'), 8-bit grey
// 0.115 ADU/e- + 6 ('raw '); the noise can be switched off. Frames last 20 units at time scale 600. Frame k
// is rendered from the seed alone, so any frame can be made again.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/MovieLayout.h"
#include "platform/quicktime/Movies.h"

namespace skyloom::test {

struct LuckyMovieSpec {
  uint32_t width = 640, height = 480, frames = 200;
  bool sixteenBit = true;  // 'b16g'; else 8-bit grey 'raw '
  uint32_t seed = 1;
  // Off: every frame is its noise-free scene in ADU, rounded, so only the
  // seeing and the shifts differ from frame to frame.
  bool noise = true;
};

// The truth of every frame: its shift of the scene and its seeing.
struct LuckyMovieTruth {
  std::vector<double> shiftX, shiftY, sigma;
};

class LuckyImagingMovie {
 public:
  explicit LuckyImagingMovie(const LuckyMovieSpec& shape) : shape_(shape) {
    std::mt19937_64 rng(shape.seed);
    std::normal_distribution<double> n01(0.0, 1.0);
    double x = 0, y = 0;
    const double a = 0.7, kick = 2.5 * std::sqrt(1.0 - a * a);
    for (uint32_t k = 0; k < shape.frames; ++k) {
      const double s = std::clamp(1.8 * std::exp(0.35 * n01(rng)), 0.6, 4.5);
      if (k == 0) {
        x = 2.5 * n01(rng);
        y = 2.5 * n01(rng);
      } else {
        x = a * x + kick * n01(rng);
        y = a * y + kick * n01(rng);
      }
      truth_.sigma.push_back(s);
      truth_.shiftX.push_back(x);
      truth_.shiftY.push_back(y);
    }
  }

  const LuckyMovieSpec& shape() const { return shape_; }
  const LuckyMovieTruth& truth() const { return truth_; }
  double centreX() const { return shape_.width * 0.5; }
  double centreY() const { return shape_.height * 0.5; }
  double radiusX() const { return std::min(shape_.width, shape_.height) * 0.19; }
  double radiusY() const { return radiusX() * 0.9; }

  // The scene's brightness (0 sky to about 1) at (x, y) of the unshifted frame.
  double Scene(double x, double y) const {
    const double dx = x - centreX(), dy = y - centreY();
    const double ax = radiusX(), by = radiusY();
    const double rho = std::sqrt((dx / ax) * (dx / ax) + (dy / by) * (dy / by));
    double v = 0.0;
    if (rho < 1.2) {
      const double mu = std::sqrt(std::max(0.0, 1.0 - rho * rho));
      const double limb = 1.0 - 0.6 * (1.0 - mu);
      const double lat = dy / by;
      const double bands = 0.78 + 0.14 * std::cos(lat * 11.0) + 0.06 * std::cos(lat * 27.0 + 0.8);
      const double edge = 0.5 * (1.0 - std::tanh((rho - 1.0) * ax / 0.7));
      v = 0.95 * limb * bands * edge;
    }
    auto moon = [&](double mx, double my, double amplitude) {
      const double ex = x - mx, ey = y - my;
      return amplitude * std::exp(-(ex * ex + ey * ey) / (2.0 * 1.2 * 1.2));
    };
    v += moon(centreX() - 1.9 * ax, centreY() + 0.1 * by, 0.25);
    v += moon(centreX() + 1.6 * ax, centreY() - 0.15 * by, 0.2);
    return v;
  }

  // The noise-free scene shifted by (sx, sy), supersampled, blurred by sigma
  // (none when sigma is 0): width x height values of 0 to about 1.
  std::vector<float> Render(double sx, double sy, double sigma) const {
    const uint32_t w = shape_.width, h = shape_.height;
    std::vector<float> out(size_t(w) * h, 0.0f);
    const int margin = int(std::ceil(4.0 * std::max(sigma, 0.5))) + 2;
    const int x0 = std::max(0, int(centreX() - 2.2 * radiusX() + sx) - margin);
    const int x1 = std::min(int(w), int(centreX() + 2.2 * radiusX() + sx) + margin);
    const int y0 = std::max(0, int(centreY() - 1.4 * radiusY() + sy) - margin);
    const int y1 = std::min(int(h), int(centreY() + 1.4 * radiusY() + sy) + margin);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        double s = 0;
        for (double oy : {-0.25, 0.25})
          for (double ox : {-0.25, 0.25}) s += Scene(x + ox - sx, y + oy - sy);
        out[size_t(y) * w + x] = float(s * 0.25);
      }
    if (sigma > 0) Blur(out, x0, y0, x1, y1, sigma);
    return out;
  }

  // Frame k's samples (16-bit values, or 8-bit ones in the low byte).
  std::vector<uint16_t> Frame(uint32_t k) const {
    const std::vector<float> scene = Render(truth_.shiftX[k], truth_.shiftY[k], truth_.sigma[k]);
    std::mt19937_64 rng(shape_.seed * 1000003ull + k + 1);
    std::normal_distribution<float> n01(0.0f, 1.0f);
    std::vector<uint16_t> out(scene.size());
    for (size_t i = 0; i < scene.size(); ++i) {
      const float electrons = scene[i] * 2000.0f + 8.0f;
      const float e = shape_.noise ? electrons + std::sqrt(electrons + 2.5f * 2.5f) * n01(rng) : electrons;
      const float adu = shape_.sixteenBit ? e * 28.0f + 1000.0f : e * 0.115f + 6.0f;
      const float top = shape_.sixteenBit ? 65535.0f : 255.0f;
      out[i] = uint16_t(std::lrint(std::clamp(adu, 0.0f, top)));
    }
    return out;
  }

  uint32_t FrameBytes() const { return shape_.width * shape_.height * (shape_.sixteenBit ? 2 : 1); }

  // Writes the movie in the recorder's layout, its frames made on every
  // core; false when that fails.
  bool Write(const std::string& path) const {
    const uint32_t w = shape_.width, h = shape_.height, n = shape_.frames;
    const uint32_t frameBytes = FrameBytes();
    OSErr err = noErr;
    ImageDescriptionHandle desc =
        myCreateMovieImageDescription(FOUR_CHAR_CODE("raw "), shape_.sixteenBit ? 16 : 8, 1024, w, h, &err);
    if (err != noErr || desc == nullptr) return false;
    std::vector<float> times;
    for (uint32_t k = 0; k < n; ++k) times.push_back(float(k) * 100.0f / 3.0f);
    MovieAtomParams p{w, h, 600, times.data(), n, frameBytes, 33.34, desc, 3029529600u};
    std::vector<UInt8> moov;
    const OSStatus built = myBuildMovieAtom(p, &moov);
    DisposeHandle(reinterpret_cast<Handle>(desc));
    if (built != noErr) return false;
    std::vector<UInt8> head(kMovieFirstFrameOffset, 0);
    myBuildMovieFileHeader(n, frameBytes, head.data());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    // Batches of frames, each made by one thread, written in order.
    const uint32_t threads = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t batch = 4 * threads;
    std::vector<UInt8> bytes(size_t(frameBytes) * batch);
    for (uint32_t first = 0; first < n && file; first += batch) {
      const uint32_t count = std::min(batch, n - first);
      std::atomic<uint32_t> next{0};
      auto make = [&] {
        for (uint32_t j; (j = next.fetch_add(1)) < count;) {
          const std::vector<uint16_t> f = Frame(first + j);
          UInt8* out = bytes.data() + size_t(j) * frameBytes;
          for (size_t i = 0; i < f.size(); ++i) {
            if (shape_.sixteenBit) {
              out[2 * i] = UInt8(f[i] >> 8);
              out[2 * i + 1] = UInt8(f[i]);
            } else {
              out[i] = UInt8(f[i]);
            }
          }
        }
      };
      std::vector<std::thread> pool;
      for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(make);
      make();
      for (std::thread& t : pool) t.join();
      file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size_t(frameBytes) * count));
    }
    file.write(reinterpret_cast<const char*>(moov.data()), std::streamsize(moov.size()));
    return bool(file);
  }

  // Frame k's samples as Write stored them in the movie at `path` (reading
  // is much quicker than rendering); empty when it can't be read.
  std::vector<uint16_t> ReadFrame(const std::string& path, uint32_t k) const {
    std::ifstream file(path, std::ios::binary);
    file.seekg(std::streamoff(kMovieFirstFrameOffset) + std::streamoff(k) * FrameBytes());
    std::vector<UInt8> bytes(FrameBytes());
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) return {};
    std::vector<uint16_t> out(size_t(shape_.width) * shape_.height);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = shape_.sixteenBit ? uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]) : bytes[i];
    return out;
  }

 private:
  void Blur(std::vector<float>& image, int x0, int y0, int x1, int y1, double sigma) const {
    const uint32_t w = shape_.width;
    const int radius = int(std::ceil(3.5 * sigma));
    std::vector<float> kernel(2 * radius + 1);
    double total = 0;
    for (int i = -radius; i <= radius; ++i) total += kernel[i + radius] = float(std::exp(-0.5 * i * i / (sigma * sigma)));
    for (float& k : kernel) k = float(k / total);
    std::vector<float> tmp(image.size(), 0.0f);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        float s = 0;
        for (int i = -radius; i <= radius; ++i) {
          const int xx = x + i;
          if (xx >= x0 && xx < x1) s += kernel[i + radius] * image[size_t(y) * w + xx];
        }
        tmp[size_t(y) * w + x] = s;
      }
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        float s = 0;
        for (int i = -radius; i <= radius; ++i) {
          const int yy = y + i;
          if (yy >= y0 && yy < y1) s += kernel[i + radius] * tmp[size_t(yy) * w + x];
        }
        image[size_t(y) * w + x] = s;
      }
  }

  LuckyMovieSpec shape_;
  LuckyMovieTruth truth_;
};

// PSNR inside 97 % of the disc of a frame shifted by (sx, sy), after the
// best gain and offset fit of the image to the truth; `at(x, y)` gives the
// image at the truth's coordinates.
template <typename At>
double LuckyDiscPSNR(const LuckyImagingMovie& m, const std::vector<float>& truth, double sx, double sy, At at) {
  const uint32_t w = m.shape().width, h = m.shape().height;
  double n = 0, si = 0, st = 0, sii = 0, sit = 0, stt = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double dx = (x - sx - m.centreX()) / m.radiusX(), dy = (y - sy - m.centreY()) / m.radiusY();
      if (dx * dx + dy * dy > 0.97 * 0.97) continue;
      const double i = at(x, y), t = truth[size_t(y) * w + x];
      n += 1, si += i, st += t, sii += i * i, sit += i * t, stt += t * t;
    }
  const double gain = (n * sit - si * st) / (n * sii - si * si);
  const double offset = (st - gain * si) / n;
  // Residual of t - (gain i + offset), summed.
  const double residual =
      stt - 2 * gain * sit - 2 * offset * st + gain * gain * sii + 2 * gain * offset * si + n * offset * offset;
  return 10.0 * std::log10(1.0 / (residual / n));
}

// What a stacking run made of a lucky-imaging movie, measured against the
// ideal stack: the same frames added at their true whole-pixel shifts from
// the reference.
struct LuckyStackMeasure {
  double psnr = 0, idealPSNR = 0;  // inside the disc, the stack's place fitted
  double maxError = 0, rmsError = 0;  // pixels, offsets against the true shifts
};

// `collected` holds {frame, offset x, offset y} of every stacked frame, the
// reference (offsets 0, 0) first; `stack` is the written 16-bit mono stack,
// `width` samples a row, cropped at the negated offsets' smallest values as
// the run crops it. The frames are read from the movie at `path`.
//
// Offset errors have their common part removed. Each stack is measured at
// the sub-pixel place that fits it best: one stack of whole-pixel shifts
// sits where the reference's blocks, cut from one noisy frame, put it, a
// few hundredths of a pixel off the reference's true place, and the ideal
// one where the mean of its rounding puts it. Neither is a registration
// error, and the planet's bands make such a shift cost 0.4 dB a 0.05 pixel.
inline LuckyStackMeasure MeasureLuckyStack(const LuckyImagingMovie& m, const std::string& path,
                                           const std::vector<std::array<double, 3>>& collected,
                                           const std::vector<uint16_t>& stack, uint32_t width) {
  LuckyStackMeasure out;
  if (collected.empty()) return out;
  const uint32_t w = m.shape().width, h = m.shape().height, ref = uint32_t(collected[0][0]);
  const LuckyMovieTruth& t = m.truth();
  double mx = 0, my = 0, sum2 = 0;
  for (const auto& f : collected) {
    mx += f[1] - (t.shiftX[ref] - t.shiftX[uint32_t(f[0])]);
    my += f[2] - (t.shiftY[ref] - t.shiftY[uint32_t(f[0])]);
  }
  mx /= double(collected.size());
  my /= double(collected.size());
  int minX = 8000, minY = 8000;
  std::vector<double> ideal(size_t(w) * h, 0.0);
  for (const auto& f : collected) {
    const uint32_t k = uint32_t(f[0]);
    for (double e : {f[1] - (t.shiftX[ref] - t.shiftX[k]) - mx, f[2] - (t.shiftY[ref] - t.shiftY[k]) - my}) {
      out.maxError = std::max(out.maxError, std::abs(e));
      sum2 += e * e;
    }
    minX = std::min(minX, -int(std::lrint(f[1])));
    minY = std::min(minY, -int(std::lrint(f[2])));
    const int dx = int(std::lrint(t.shiftX[ref] - t.shiftX[k])), dy = int(std::lrint(t.shiftY[ref] - t.shiftY[k]));
    const std::vector<uint16_t> frame = m.ReadFrame(path, k);
    if (frame.empty()) return out;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const int X = int(x) + dx, Y = int(y) + dy;
        if (X >= 0 && Y >= 0 && X < int(w) && Y < int(h)) ideal[size_t(Y) * w + X] += frame[size_t(y) * w + x];
      }
  }
  out.rmsError = std::sqrt(sum2 / double(collected.size()));

  // The truth at the reference's place and its change with that place.
  const double sx = t.shiftX[ref], sy = t.shiftY[ref], step = 0.05;
  const std::vector<float> truth = m.Render(sx, sy, 0.0);
  const std::vector<float> right = m.Render(sx + step, sy, 0.0), left = m.Render(sx - step, sy, 0.0);
  const std::vector<float> down = m.Render(sx, sy + step, 0.0), up = m.Render(sx, sy - step, 0.0);
  // The truth ~ gain x image + offset + dx x d(truth)/dx + dy x d(truth)/dy,
  // by least squares inside the disc; then the PSNR against the truth
  // rendered at the fitted place.
  auto fitted = [&](const std::function<double(uint32_t, uint32_t)>& at) {
    double a[4][5] = {};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const double ex = (x - sx - m.centreX()) / m.radiusX(), ey = (y - sy - m.centreY()) / m.radiusY();
        if (ex * ex + ey * ey > 0.97 * 0.97) continue;
        const size_t i = size_t(y) * w + x;
        const double v[5] = {at(x, y), 1.0, (right[i] - left[i]) / (2 * step), (down[i] - up[i]) / (2 * step),
                             truth[i]};
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 5; ++c) a[r][c] += v[r] * v[c];
      }
    for (int c = 0; c < 4; ++c) {
      int pivot = c;
      for (int r = c + 1; r < 4; ++r)
        if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
      for (int k = 0; k < 5; ++k) std::swap(a[c][k], a[pivot][k]);
      for (int r = 0; r < 4; ++r)
        if (r != c) {
          const double q = a[r][c] / a[c][c];
          for (int k = 0; k < 5; ++k) a[r][k] -= q * a[c][k];
        }
    }
    const double dx = a[2][4] / a[2][2], dy = a[3][4] / a[3][3];
    return LuckyDiscPSNR(m, m.Render(sx - dx, sy - dy, 0.0), sx, sy, at);
  };
  const uint32_t left0 = uint32_t(-minX), top0 = uint32_t(-minY);
  out.psnr = fitted([&](uint32_t x, uint32_t y) {
    const size_t i = size_t(y - top0) * width + (x - left0);
    return i < stack.size() ? double(stack[i]) : 0.0;
  });
  out.idealPSNR = fitted([&](uint32_t x, uint32_t y) { return ideal[size_t(y) * w + x]; });
  return out;
}

}  // namespace skyloom::test
