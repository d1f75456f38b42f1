#include "platform/simcamera/SimScene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

UInt64 SplitMix(UInt64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Uniform in (0, 1), never 0 so a logarithm of it is finite.
double Unit(UInt64 bits) { return (double((bits >> 11) + 1)) / 9007199254740993.0; }

struct Rng {
  UInt64 state;
  double Next() { return Unit(state = SplitMix(state)); }
};

// A sample of light (clipped to [0, 1] here) to 0 .. 2^bits - 1. Clipped in
// integers: a float clip would branch on every sample of a dark sky that the
// noise takes either side of 0.
struct Quantise {
  double full;
  explicit Quantise(UInt32 bits) : full(double((1u << bits) - 1)) {}
  // Truncation toward 0 is the floor of what is kept, and cheaper than one;
  // light beyond full scale (rare: a saturated core) is held in range
  // before the conversion.
  UInt16 operator()(float v) const {
    const SInt64 q = SInt64(std::min(double(v) * full + 0.5, full + 1.0));
    return UInt16(std::min(std::max(q, SInt64(0)), SInt64(full)));
  }
};

// The light itself, clipped to [0, 1].
inline float Clip(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Gaussian deviates at 4096 evenly spaced probabilities, scaled to unit
// variance: a sample is one table look-up at a hashed index, cheap enough for
// every pixel of every frame of live video.
constexpr int kNoiseBits = 12;
const std::array<float, 1 << kNoiseBits>& GaussTable() {
  static const std::array<float, 1 << kNoiseBits> table = [] {
    std::array<double, 1 << kNoiseBits> z{};
    double sumSquares = 0;
    for (size_t k = 0; k < z.size(); k++) {
      // The normal quantile of (k + 0.5) / n, by bisection on the CDF.
      const double p = (double(k) + 0.5) / double(z.size());
      double lo = -10, hi = 10;
      for (int i = 0; i < 60; i++) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
      }
      z[k] = 0.5 * (lo + hi);
      sumSquares += z[k] * z[k];
    }
    const double scale = 1.0 / std::sqrt(sumSquares / double(z.size()));
    std::array<float, 1 << kNoiseBits> t{};
    for (size_t k = 0; k < z.size(); k++) t[k] = float(z[k] * scale);
    return t;
  }();
  return table;
}

// The noise of a row: pixel x's table index is 12 bits of one hash of the
// row's stream key and x / 4, so one hash serves four pixels.
inline UInt64 NoiseHash(UInt64 rowKey, UInt32 group) {
  return SplitMix(rowKey + UInt64(group) * 0x9E3779B97F4A7C15ull);
}
inline UInt32 NoiseIndex(UInt64 hash, UInt32 x) {
  return UInt32(hash >> (12 * (x & 3) + 4)) & ((1u << kNoiseBits) - 1);
}

// A scratch plane per thread, kept between frames: a fresh one each frame
// would cost more in page faults than drawing it.
float* Scratch(size_t n) {
  thread_local std::vector<float> plane;
  if (plane.size() < n) plane.resize(n);
  return plane.data();
}
float* RowScratch(size_t n) {
  thread_local std::vector<float> row;
  if (row.size() < n) row.resize(n);
  return row.data();
}

// The boundless sky is seeded in square cells of this size, pixels.
constexpr double kSkyCell = 64.0;
// The seeing key of a boundless sky's guide star (its field stars' keys are
// hashes of their cells).
constexpr UInt64 kGuideStarObject = 0x6D1DE57A7ull;

// Few bright stars, many faint ones: `t` uniform in (0, 1).
double FieldStarFlux(const SimSceneSettings& s, double t) {
  return s.minFlux * std::pow(s.maxFlux / s.minFlux, t * t);
}

// Blue-white to orange, from `t` uniform in (0, 1).
void Tint(double t, SimStar* s) {
  const double tint = t - 0.5;
  s->colour[0] = 1.0 + 0.4 * tint;
  s->colour[1] = 1.0;
  s->colour[2] = 1.0 - 0.4 * tint;
}

// Colour of the Bayer site at (x, y): 0 R, 1 G, 2 B.
int BayerChannel(int bayerCode, UInt32 x, UInt32 y) {
  static const int tiles[4][4] = {{0, 1, 1, 2}, {1, 2, 0, 1}, {1, 0, 2, 1}, {2, 1, 1, 0}};
  int code = (bayerCode >= 1 && bayerCode <= 4) ? bayerCode : 4;
  return tiles[code - 1][(y & 1) * 2 + (x & 1)];
}

}  // namespace

SimScene::SimScene(const SimSceneSettings& settings) : settings_(settings) {
  Rng rng{settings.seed * 0x2545F4914F6CDD1Dull + 17};
  const double w = settings.width, h = settings.height;
  if (settings.kind == SimSceneKind::StarField && settings.boundless) {
    if (settings.guideStarFlux > 0) {
      SimStar g;
      g.x = w * 0.5 + settings.guideStarX;
      g.y = h * 0.5 + settings.guideStarY;
      g.flux = settings.guideStarFlux;
      stars_.push_back(g);
      objects_.push_back(kGuideStarObject);
    }
    ForEachSkyStar(settings.offsetX, settings.offsetY, [&](UInt64 object, const SimStar& s) {
      const double x = s.x + settings.offsetX, y = s.y + settings.offsetY;
      if (x < 0 || y < 0 || x >= w || y >= h) return;
      stars_.push_back(s);
      objects_.push_back(object);
    });
  } else if (settings.kind == SimSceneKind::StarField) {
    for (UInt32 i = 0; i < settings.starCount; i++) {
      SimStar s;
      s.x = 4 + rng.Next() * std::max(0.0, w - 8);
      s.y = 4 + rng.Next() * std::max(0.0, h - 8);
      s.flux = FieldStarFlux(settings, rng.Next());
      Tint(rng.Next(), &s);
      stars_.push_back(s);
      objects_.push_back(i);
    }
  }
  for (UInt32 i = 0; i < settings.hotPixelCount && settings.width && settings.height; i++) {
    UInt32 x = UInt32(rng.Next() * w) % settings.width;
    UInt32 y = UInt32(rng.Next() * h) % settings.height;
    hotPixels_.emplace_back(x, y);
  }
}

template <typename Fn>
void SimScene::ForEachSkyStar(double shiftX, double shiftY, Fn fn) const {
  const SimSceneSettings& s = settings_;
  const double w = s.width, h = s.height;
  // Far enough round the frame for a star's whole light, seeing included.
  const double margin = std::ceil(5 * s.starSigma) + 6 * s.seeing + 1;
  // The frame in sky coordinates.
  const double left = -shiftX - margin - w * 0.5, right = w - shiftX + margin - w * 0.5;
  const double top = -shiftY - margin - h * 0.5, bottom = h - shiftY + margin - h * 0.5;
  const SInt64 cx0 = SInt64(std::floor(left / kSkyCell)), cx1 = SInt64(std::floor(right / kSkyCell));
  const SInt64 cy0 = SInt64(std::floor(top / kSkyCell)), cy1 = SInt64(std::floor(bottom / kSkyCell));
  const double mean = s.starsPerMegapixel * kSkyCell * kSkyCell * 1e-6;
  const double none = std::exp(-mean);
  const UInt64 skyKey = SplitMix(s.seed ^ 0x5C1E5C1E5ull);
  for (SInt64 cy = cy0; cy <= cy1; cy++) {
    for (SInt64 cx = cx0; cx <= cx1; cx++) {
      const UInt64 cell = SplitMix(skyKey + (UInt64(UInt32(cx)) << 32 | UInt64(UInt32(cy))));
      Rng rng{cell};
      // The cell's star count: Poisson of the mean, by inversion.
      const double u = rng.Next();
      UInt32 n = 0;
      for (double p = none, cdf = none; u > cdf && n < 1000;) {
        n++;
        p *= mean / n;
        cdf += p;
      }
      for (UInt32 k = 0; k < n; k++) {
        SimStar star;
        star.x = (double(cx) + rng.Next()) * kSkyCell + w * 0.5;
        star.y = (double(cy) + rng.Next()) * kSkyCell + h * 0.5;
        star.flux = FieldStarFlux(s, rng.Next());
        Tint(rng.Next(), &star);
        const double x = star.x + shiftX, y = star.y + shiftY;
        if (x < -margin || y < -margin || x > w + margin || y > h + margin) continue;
        fn(cell + k + 1, star);
      }
    }
  }
}

SimSceneSettings SimLiveSky() {
  SimSceneSettings s = SimStillSky();
  // 0.15 pixels a second along RA, 45 pixels in five minutes, as a drive a
  // little off the stars' rate leaves it: enough to need guiding, slow
  // enough to stack on, and a guide loop that averages its star for a second
  // and a half trails it by a fraction of a pixel. None in Dec: the mount is
  // polar aligned, so guiding in RA alone holds the sky.
  const double a = kSimRigRAAngleDegrees * 3.14159265358979323846 / 180.0;
  s.driftXPerSecond = 0.15 * std::cos(a);
  s.driftYPerSecond = -0.15 * std::sin(a);
  s.seeing = 0.3;
  s.noisePerFrame = true;
  s.fastNoise = true;
  return s;
}

SimSceneSettings SimStillSky() {
  SimSceneSettings s;
  s.boundless = true;
  // At the first run's exposure (33.33 ms at 0 dB: exposure 3.33) the
  // brightest field stars peak at a third of full scale and a few tens stand
  // plainly above the noise, while the guide star's core saturates: the
  // guiding centroid's threshold, half way from the background to the
  // brightest pixel, takes the guide star alone. Long exposures bring up the
  // faint ones: at 2 s the faintest stand well clear of the noise.
  s.starsPerMegapixel = 520;
  s.minFlux = 0.002;
  s.maxFlux = 1.2;
  s.guideStarFlux = 20.0;
  s.guideStarX = 13.3;
  s.guideStarY = -8.6;
  // A dark sky: its glow takes a 5 s exposure at 0 dB to an eighth of full
  // scale; the shot noise is that of a well of about 3,000 electrons.
  s.background = 0.00025;
  s.shotNoise = 0.018;
  // Hot pixels of dark current: faint at video rates, saturated in seconds.
  s.hotPixelLight = 0.01;
  s.noisePerFrame = false;
  return s;
}

bool SimSceneMoves(const SimSceneSettings& s) {
  return s.driftX != 0 || s.driftY != 0 || s.driftXPerSecond != 0 || s.driftYPerSecond != 0 || s.seeing > 0 ||
         (s.noisePerFrame && (s.noiseSigma != 0 || s.shotNoise != 0));
}

void SimScene::Place(UInt64 object, UInt32 frame, double x, double y, double* px, double* py) const {
  x += settings_.driftX * frame + settings_.offsetX;
  y += settings_.driftY * frame + settings_.offsetY;
  if (settings_.wrap && !settings_.boundless) {
    // The scene repeats with a period of the frame plus a margin on each
    // side that holds a whole star (or the disc).
    const double margin = settings_.kind == SimSceneKind::Planet ? settings_.planetRadius + 1
                                                                 : std::ceil(5 * settings_.starSigma) + 1;
    auto wrap = [margin](double v, double size) {
      const double period = size + 2 * margin;
      double t = std::fmod(v + margin, period);
      if (t < 0) t += period;
      return t - margin;
    };
    x = wrap(x, settings_.width);
    y = wrap(y, settings_.height);
  }
  if (settings_.seeing > 0) {
    const UInt64 k = SplitMix(SplitMix(settings_.seed ^ 0x5EE1A6ull) + frame) ^ object;
    const double u1 = Unit(SplitMix(k)), u2 = Unit(SplitMix(k + 1));
    const double r = settings_.seeing * std::sqrt(-2.0 * std::log(u1));
    x += r * std::cos(6.283185307179586 * u2);
    y += r * std::sin(6.283185307179586 * u2);
  }
  *px = x;
  *py = y;
}

void SimScene::StarPosition(size_t i, UInt32 frame, double* x, double* y) const {
  Place(objects_[i], frame, stars_[i].x, stars_[i].y, x, y);
}

void SimScene::PlanetCentre(UInt32 frame, double* x, double* y) const {
  Place(~0ull, frame, settings_.width * 0.5, settings_.height * 0.5, x, y);
}

void SimScene::DrawLight(UInt32 frame, int channel, int bayerCode, float* light) const {
  const UInt32 w = settings_.width, h = settings_.height;
  std::fill(light, light + size_t(w) * h, float(settings_.background));
  auto channelAt = [&](long x, long y) { return bayerCode ? BayerChannel(bayerCode, UInt32(x), UInt32(y)) : channel; };
  if (settings_.kind == SimSceneKind::StarField) {
    double cx, cy;
    if (settings_.boundless) {
      if (!stars_.empty() && objects_[0] == kGuideStarObject) {
        StarPosition(0, frame, &cx, &cy);
        DrawStar(cx, cy, stars_[0], channel, bayerCode, light);
      }
      ForEachSkyStar(settings_.driftX * frame + settings_.offsetX, settings_.driftY * frame + settings_.offsetY,
                     [&](UInt64 object, const SimStar& star) {
                       Place(object, frame, star.x, star.y, &cx, &cy);
                       DrawStar(cx, cy, star, channel, bayerCode, light);
                     });
    } else {
      for (size_t i = 0; i < stars_.size(); i++) {
        StarPosition(i, frame, &cx, &cy);
        DrawStar(cx, cy, stars_[i], channel, bayerCode, light);
      }
    }
  } else {
    double cx, cy;
    PlanetCentre(frame, &cx, &cy);
    const double R = settings_.planetRadius;
    static const double tint[4] = {1.0, 0.86, 0.66, 0.88};
    const long x0 = std::max(0L, long(std::floor(cx - R))), x1 = std::min(long(w) - 1, long(std::ceil(cx + R)));
    const long y0 = std::max(0L, long(std::floor(cy - R))), y1 = std::min(long(h) - 1, long(std::ceil(cy + R)));
    for (long y = y0; y <= y1; y++)
      for (long x = x0; x <= x1; x++) {
        const double dx = (x - cx) / R, dy = (y - cy) / R, r2 = dx * dx + dy * dy;
        if (r2 >= 1.0) continue;
        const double mu = std::sqrt(1.0 - r2);
        const double limb = 0.4 + 0.6 * mu;  // limb darkening
        const double bands = 1.0 - 0.18 * (0.5 + 0.5 * std::sin(dy * settings_.planetBands * 3.14159265));
        const double sx = dx + 0.35, sy = dy - 0.25;  // an oval spot
        const double spot = 1.0 - 0.3 * std::exp(-(sx * sx / 0.01 + sy * sy / 0.004));
        float& p = light[size_t(y) * w + size_t(x)];
        p = float(double(p) + settings_.planetBrightness * limb * bands * spot * tint[channelAt(x, y)]);
      }
  }
  if (settings_.hotPixelLight > 0)
    for (auto [x, y] : hotPixels_) light[size_t(y) * w + x] += float(settings_.hotPixelLight);
}

void SimScene::DrawStar(double cx, double cy, const SimStar& star, int channel, int bayerCode, float* light) const {
  const long w = long(settings_.width), h = long(settings_.height);
  const double sigma = settings_.starSigma, radius = std::ceil(5 * sigma);
  const double norm = 1.0 / (2 * 3.141592653589793 * sigma * sigma);
  const double* colour = star.colour;
  double peak[4];
  for (int c = 0; c < 3; c++) peak[c] = star.flux * norm * colour[c];
  peak[3] = star.flux * norm * (0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2]);
  const long x0 = std::max(0L, long(std::floor(cx - radius)));
  const long x1 = std::min(w - 1, long(std::ceil(cx + radius)));
  const long y0 = std::max(0L, long(std::floor(cy - radius)));
  const long y1 = std::min(h - 1, long(std::ceil(cy + radius)));
  if (x0 > x1 || y0 > y1) return;
  // The Gaussian is separable: one exponential a column and a row.
  thread_local std::vector<double> ex, ey;
  ex.resize(size_t(x1 - x0 + 1));
  ey.resize(size_t(y1 - y0 + 1));
  for (long x = x0; x <= x1; x++) ex[size_t(x - x0)] = std::exp(-(x - cx) * (x - cx) / (2 * sigma * sigma));
  for (long y = y0; y <= y1; y++) ey[size_t(y - y0)] = std::exp(-(y - cy) * (y - cy) / (2 * sigma * sigma));
  for (long y = y0; y <= y1; y++) {
    float* row = light + size_t(y) * size_t(w);
    // Even and odd columns: one channel each on a mosaic.
    const double rowPeak[2] = {peak[bayerCode ? BayerChannel(bayerCode, 0, UInt32(y)) : channel],
                               peak[bayerCode ? BayerChannel(bayerCode, 1, UInt32(y)) : channel]};
    for (long x = x0; x <= x1; x++)
      row[x] = float(double(row[x]) + rowPeak[x & 1] * ex[size_t(x - x0)] * ey[size_t(y - y0)]);
  }
}

template <typename Out, typename Convert>
void SimScene::Finish(UInt32 frame, const float* light, const double gain[4], int channel, int bayerCode, Out* out,
                      size_t stride, Convert convert) const {
  const UInt32 w = settings_.width, h = settings_.height;
  const double sigma = settings_.noiseSigma, shot = settings_.shotNoise;
  const UInt64 noiseFrame = settings_.noisePerFrame ? frame : 0;
  const float* table = GaussTable().data();
  const UInt64 seedKey = SplitMix(settings_.seed ^ 0x4E015Eull);
  const float black = float(settings_.blackLevel);
  float* noise = RowScratch(3 * size_t(w));
  float* gains = noise + w;
  float* values = gains + w;
  for (UInt32 y = 0; y < h; y++) {
    // Even and odd columns: one channel each on a mosaic, the same otherwise.
    int ch[2] = {channel, channel};
    if (bayerCode) ch[0] = BayerChannel(bayerCode, 0, y), ch[1] = BayerChannel(bayerCode, 1, y);
    const float* in = light + size_t(y) * w;
    Out* o = out + size_t(y) * w * stride;
    if (!settings_.fastNoise) {
      // An exact Gaussian deviate per pixel, from a hash of (seed, frame,
      // pixel, channel).
      for (UInt32 x = 0; x < w; x++) {
        double v = double(in[x]) * gain[ch[x & 1]];
        if (sigma != 0 || shot != 0) {
          const UInt64 k = SplitMix(settings_.seed ^ (noiseFrame << 40) ^ (UInt64(y) << 20) ^ x ^
                                    (UInt64(ch[x & 1]) << 62));
          const double u1 = Unit(k), u2 = Unit(SplitMix(k));
          const double sd = shot != 0 ? std::sqrt(sigma * sigma + shot * shot * std::max(v, 0.0)) : sigma;
          v += sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        }
        o[x * stride] = convert(float(v + double(black)));
      }
      continue;
    }
    // Fast: the row's unit deviates first, one hash a group of four pixels
    // of each (frame, row, channel) stream; then the light, in single
    // precision like the samples themselves, in loops of plain arithmetic
    // the compiler can vectorise; then the samples.
    if (sigma != 0 || shot != 0) {
      const UInt64 key[2] = {SplitMix(seedKey + ((noiseFrame << 24 | y) << 2 | UInt64(ch[0]))),
                             SplitMix(seedKey + ((noiseFrame << 24 | y) << 2 | UInt64(ch[1])))};
      for (UInt32 x0 = 0; x0 < w; x0 += 4) {
        const UInt64 even = NoiseHash(key[0], x0 >> 2), odd = ch[1] != ch[0] ? NoiseHash(key[1], x0 >> 2) : even;
        for (UInt32 x = x0; x < std::min(w, x0 + 4); x++) noise[x] = table[NoiseIndex(x & 1 ? odd : even, x)];
      }
    } else {
      std::fill(noise, noise + w, 0.0f);
    }
    for (UInt32 x = 0; x < w; x++) gains[x] = float(gain[ch[x & 1]]);
    if (shot != 0) {
      // Light and gains are never negative.
      const float read = float(sigma * sigma), shotSq = float(shot * shot);
      for (UInt32 x = 0; x < w; x++) {
        const float v = in[x] * gains[x];
        values[x] = v + std::sqrt(read + shotSq * v) * noise[x] + black;
      }
    } else {
      const float s = float(sigma);
      for (UInt32 x = 0; x < w; x++) values[x] = in[x] * gains[x] + s * noise[x] + black;
    }
    for (UInt32 x = 0; x < w; x++) o[x * stride] = convert(values[x]);
  }
  if (settings_.hotPixelLight > 0) return;
  for (auto [x, y] : hotPixels_) out[(size_t(y) * w + x) * stride] = convert(1.0f);
}

void SimScene::RenderChannel(UInt32 frame, double exposure, int channel, float* out) const {
  DrawLight(frame, channel, 0, out);
  const double gain[4] = {exposure, exposure, exposure, exposure};
  Finish(frame, out, gain, channel, 0, out, 1, Clip);
}

void SimScene::RenderMono(UInt32 frame, double exposure, UInt32 bits, UInt16* out) const {
  float* light = Scratch(size_t(settings_.width) * settings_.height);
  DrawLight(frame, 3, 0, light);
  const double gain[4] = {exposure, exposure, exposure, exposure};
  Finish(frame, light, gain, 3, 0, out, 1, Quantise(bits));
}

void SimScene::RenderBayer(UInt32 frame, double exposure, const double whiteBalance[3], int bayerCode,
                           UInt32 bits, UInt16* out) const {
  const int code = (bayerCode >= 1 && bayerCode <= 4) ? bayerCode : 4;
  float* light = Scratch(size_t(settings_.width) * settings_.height);
  DrawLight(frame, 0, code, light);
  const double gain[4] = {exposure * whiteBalance[0], exposure * whiteBalance[1], exposure * whiteBalance[2], exposure};
  Finish(frame, light, gain, 0, code, out, 1, Quantise(bits));
}

void SimScene::RenderRGB(UInt32 frame, double exposure, const double whiteBalance[3], UInt32 bits,
                         UInt16* out) const {
  float* light = Scratch(size_t(settings_.width) * settings_.height);
  for (int c = 0; c < 3; c++) {
    DrawLight(frame, c, 0, light);
    const double g = exposure * whiteBalance[c];
    const double gain[4] = {g, g, g, g};
    Finish(frame, light, gain, c, 0, out + c, 3, Quantise(bits));
  }
}
