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
// A star field is either a fixed list of stars inside the frame, or a window
// on a boundless sky: stars seeded cell by cell over the whole plane, so the
// same point of the sky always holds the same stars, a window anywhere costs
// the same to draw, and moving it brings stars in at one edge and takes them
// out at the other.
//
// Units: positions and sizes in pixels, drift in pixels per frame, fluxes
// as the summed linear light of a star at exposure 1.0, noise as a fraction
// of full scale. Exposure 1.0 is 10 ms at 0 dB of gain (SimExposure).
#pragma once
#include <vector>

#include "platform/coreservices/MacTypes.h"

enum class SimSceneKind { StarField, Planet };

struct SimSceneSettings {
  SimSceneKind kind = SimSceneKind::StarField;
  UInt32 width = 640;
  UInt32 height = 480;
  UInt64 seed = 1;
  // Light of the sky itself (its glow) at exposure 1.0; the exposure scales it.
  double background = 0.02;
  // Read noise: sigma of a Gaussian added to every sample.
  double noiseSigma = 0.004;
  // Shot noise: the light's own noise, a sigma of shotNoise x sqrt(signal)
  // (both as fractions of full scale), so long exposures are noisier than
  // short ones in absolute terms and smoother in relative ones. 0: none.
  double shotNoise = 0.0;
  // The sensor's black level, added to every sample whatever the exposure
  // (the camera sets it from its brightness register, SimBlackLevel).
  double blackLevel = 0.0;
  UInt32 hotPixelCount = 8;
  // 0: hot pixels stuck at full scale. Otherwise their dark current: the
  // light a hot pixel gathers at exposure 1.0, so short exposures show them
  // dim and long ones bright, as a sensor does.
  double hotPixelLight = 0.0;
  double driftX = 0.0;  // whole scene, pixels per frame
  double driftY = 0.0;
  // Drift in time, pixels per second: what a camera's stream adds to the
  // offset of each frame by the time it is drawn (SimStream). The scene
  // itself only knows frames and leaves it alone.
  double driftXPerSecond = 0.0, driftYPerSecond = 0.0;
  // Where the camera points: the whole scene moved by this many pixels (a
  // mount's offset), before wrapping.
  double offsetX = 0.0, offsetY = 0.0;
  // A fixed star list that drifts out over one edge comes back in over the
  // opposite one (each star once wholly outside). A boundless sky never wraps.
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
  // Fluxes from minFlux to maxFlux, few bright stars and many faint ones.
  double minFlux = 5.0;
  double maxFlux = 300.0;
  // A boundless sky instead of the fixed list of starCount stars: on
  // average this many stars a million square pixels (the frame's centre at
  // offset 0 is the sky's origin, so frames of any size show the same sky
  // round the same point).
  bool boundless = false;
  double starsPerMegapixel = 0.0;
  // A guide star of the boundless sky: this flux, at this place from the
  // sky's origin; star 0 of the scene whether it is in the frame or not.
  // 0: none.
  double guideStarFlux = 0.0;
  double guideStarX = 0.0, guideStarY = 0.0;
  // planet
  double planetRadius = 90.0;
  double planetBrightness = 0.55;
  UInt32 planetBands = 7;
};

// The simulated rig's camera sits turned this far on its mount: the mount's
// RA axis runs at this angle on the sensor, counter-clockwise with y up
// (SimMountMotion), and the sky's own drift runs along it.
constexpr double kSimRigRAAngleDegrees = 20.0;

// The sky the simulated camera shows unless told otherwise, a dark sky seen
// as a sensor sees it: a window on a boundless sky pointed at a guide field
// (one star near the centre far brighter than any other, faint field stars
// round it and fainter ones that only long exposures bring up), a faint sky
// glow, read and shot noise and hot pixels of dark current. It drifts slowly
// in time along the mount's RA axis (the mount's drive a little off the
// stars' rate), twinkles with seeing and has fresh (fast) noise in every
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
  // The fixed list; of a boundless sky, the guide star (when it has one)
  // and then the stars whose centres lie in the frame at frame 0, with the
  // offset: each at its place before the offset, as the fixed list has them.
  const std::vector<SimStar>& Stars() const { return stars_; }
  // Where star i (or the planet's centre) is at `frame`: drift, offset,
  // wrapping and seeing included.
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
  // Calls fn(object, star) for every field star of the boundless sky whose
  // light may reach the frame when the sky is moved by (shiftX, shiftY), the
  // star at its place before the shift; `object` is its seeing key.
  template <typename Fn>
  void ForEachSkyStar(double shiftX, double shiftY, Fn fn) const;
  // Adds one star's light centred at (cx, cy).
  void DrawStar(double cx, double cy, const SimStar& star, int channel, int bayerCode, float* light) const;
  // The noiseless light of the sky, one channel a pixel: `channel` at every
  // pixel, or the Bayer site's colour when `bayerCode` is 1..4.
  void DrawLight(UInt32 frame, int channel, int bayerCode, float* light) const;
  // Light times the channel's gain plus noise and the black level, then hot
  // pixels; out[i * stride] gets `convert` of each sample, which clips it
  // to [0, 1].
  template <typename Out, typename Convert>
  void Finish(UInt32 frame, const float* light, const double gain[4], int channel, int bayerCode, Out* out,
              size_t stride, Convert convert) const;
  SimSceneSettings settings_;
  std::vector<SimStar> stars_;
  std::vector<UInt64> objects_;  // each star's seeing key
  std::vector<std::pair<UInt32, UInt32>> hotPixels_;
};
