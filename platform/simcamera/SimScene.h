// Synthetic sky scenes for the simulated camera and for any test that needs
// realistic frames: a seeded star field with drift and seeing, a planet disc
// with detail, read noise and hot pixels.
//
// A scene renders linear light (1.0 = full scale) per colour channel for a
// frame number; everything is a pure function of the settings, the frame
// number and the exposure, so two renders of the same frame are identical
// and tests can ask the scene where its stars truly are (seeing included).
// With fast noise a frame costs a few milliseconds at 1280 x 960, so a live
// stream can draw every one of them.
//
// Units: positions and sizes in pixels, drift in pixels per frame, fluxes
// as the summed linear light of a star at exposure 1.0, noise as a fraction
// of full scale.
#pragma once
#include <vector>

#include "platform/coreservices/MacTypes.h"

enum class SimSceneKind { StarField, Planet };

struct SimSceneSettings {
  SimSceneKind kind = SimSceneKind::StarField;
  UInt32 width = 640;
  UInt32 height = 480;
  UInt64 seed = 1;
  double background = 0.02;
  double noiseSigma = 0.004;
  UInt32 hotPixelCount = 8;
  double driftX = 0.0;  // whole scene, pixels per frame
  double driftY = 0.0;
  // Where the camera points: the whole scene moved by this many pixels (a
  // mount's offset), before wrapping.
  double offsetX = 0.0, offsetY = 0.0;
  // A scene that drifts out over one edge comes back in over the opposite
  // one (each star once wholly outside), so a long run keeps its sky.
  bool wrap = false;
  // Seeing: each frame every star (and the planet) sits off its place by its
  // own Gaussian offset of this many pixels rms on each axis; 0 holds still.
  double seeing = 0.0;
  // The noise is drawn anew for every frame; false: every frame carries the
  // same noise, as a still picture does.
  bool noisePerFrame = true;
  // Noise from a table of Gaussian deviates at hashed indices, a few times
  // cheaper than an exact deviate per pixel (its own samples, equally
  // Gaussian): for drawing every frame of live video.
  bool fastNoise = false;
  // star field
  UInt32 starCount = 40;
  double starSigma = 1.4;  // Gaussian sigma; FWHM = 2.3548 sigma
  double minFlux = 5.0;
  double maxFlux = 300.0;
  // planet
  double planetRadius = 90.0;
  double planetBrightness = 0.55;
  UInt32 planetBands = 7;
};

// The sky the simulated camera shows unless told otherwise: it drifts slowly
// (wrapping round), twinkles with seeing and has fresh (fast) noise in every
// frame, so live video looks live.
SimSceneSettings SimLiveSky();
// The same sky standing still: no drift, no seeing, one noise pattern.
SimSceneSettings SimStillSky();
// Whether frames of a scene differ other than by exposure (so a stream must
// draw each one).
bool SimSceneMoves(const SimSceneSettings& settings);

struct SimStar {
  double x = 0, y = 0;  // centre at frame 0
  double flux = 0;
  double colour[3] = {1, 1, 1};  // relative R, G, B
};

class SimScene {
 public:
  explicit SimScene(const SimSceneSettings& settings);

  const SimSceneSettings& Settings() const { return settings_; }
  const std::vector<SimStar>& Stars() const { return stars_; }
  // Where star i (or the planet's centre) is at `frame`: drift, wrapping
  // and seeing included.
  void StarPosition(size_t i, UInt32 frame, double* x, double* y) const;
  void PlanetCentre(UInt32 frame, double* x, double* y) const;
  const std::vector<std::pair<UInt32, UInt32>>& HotPixels() const { return hotPixels_; }

  // Linear light of one channel (0 red, 1 green, 2 blue, 3 luminance) for
  // a whole frame, width x height floats, clipped to [0, 1]. `exposure`
  // scales the sky (shutter x gain); noise and hot pixels are added after.
  void RenderChannel(UInt32 frame, double exposure, int channel, float* out) const;

  // Quantised frames, samples 0 .. 2^bits - 1 in host order, each the
  // quantised RenderChannel sample.
  void RenderMono(UInt32 frame, double exposure, UInt32 bits, UInt16* out) const;
  // A colour mosaic; bayerCode 1 RGGB, 2 GBRG, 3 GRBG, 4 BGGR; white
  // balance gains per channel (R, G, B).
  void RenderBayer(UInt32 frame, double exposure, const double whiteBalance[3], int bayerCode,
                   UInt32 bits, UInt16* out) const;
  // Interleaved R, G, B.
  void RenderRGB(UInt32 frame, double exposure, const double whiteBalance[3], UInt32 bits,
                 UInt16* out) const;

 private:
  // Where the scene's drift (wrapped) and the frame's seeing put a point
  // that sits at (x, y) in frame 0; `object` picks the seeing offset.
  void Place(UInt64 object, UInt32 frame, double x, double y, double* px, double* py) const;
  // The noiseless light of the sky, one channel a pixel: `channel` at every
  // pixel, or the Bayer site's colour when `bayerCode` is 1..4.
  void DrawLight(UInt32 frame, int channel, int bayerCode, float* light) const;
  // Light times the channel's gain plus noise, clipped to [0, 1], then hot
  // pixels; out[i * stride] gets `convert` of each sample.
  template <typename Out, typename Convert>
  void Finish(UInt32 frame, const float* light, const double gain[4], int channel, int bayerCode, Out* out,
              size_t stride, Convert convert) const;
  SimSceneSettings settings_;
  std::vector<SimStar> stars_;
  std::vector<std::pair<UInt32, UInt32>> hotPixels_;
};
