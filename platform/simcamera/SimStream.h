// The simulated camera's video stream: the frames it sends for the current
// format, mode and rate (or a Format 7 region), as USB bulk transfers and as
// IIDC isochronous packets, with injectable faults.
//
// Frames are rendered from a SimScene, frame id n as the scene's frame n (a
// still scene once per geometry; a moving one for every frame, with the
// scene's fast noise whatever its settings say), and stamped with the frame
// id in their first and last bytes (SimFrameStampAt), so tests see repeats,
// gaps and torn frames. Data is in IIDC wire order: 16-bit and 48-bit
// samples big-endian, 12-bit packed as the project's layout says.
//
// Clocks: stepped (tests advance frames or cycles and wait until the driver
// has taken them) or real time (the application's default: frames at the
// mode's rate). All methods are thread-safe.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/iokit/IOReturn.h"
#include "platform/simcamera/SimScene.h"

class SimCamera;

struct SimStreamGeometry {
  UInt32 width = 0, height = 0;
  UInt32 bits = 0;             // bits per pixel
  OSType code = 0;             // camera pixel-format code ('raw ', '2vuy', 'Y411', 'v308')
  UInt32 bytesPerPacket = 0;   // isochronous payload per packet
  double fps = 30.0;
  UInt32 FrameBytes() const { return UInt32(UInt64(width) * height * bits / 8); }
  UInt32 PacketsPerFrame() const { return bytesPerPacket ? (FrameBytes() + bytesPerPacket - 1) / bytesPerPacket : 0; }
};

enum class SimClock { Stepped, RealTime };

// The frame id stamp: bit 31 first, one bit in the lowest bit of each of a
// frame's first and of its last kSimFrameStampBytes wire bytes. A stripe of
// low bits leaves the picture as it was to within a unit: a stamp of whole
// bytes would put a bright dot, changing with every frame, in two corners
// of every picture, and the guiding centroid, which weighs every bright
// pixel of the frame, would follow it.
constexpr size_t kSimFrameStampBytes = 32;
// The id stamped in the kSimFrameStampBytes bytes from `first` (a frame's
// start, or its end less kSimFrameStampBytes); `swapped16`: the bytes of
// each 16-bit pair have been swapped (16-bit samples put in a little-endian
// host's order).
UInt32 SimFrameStampAt(const UInt8* first, bool swapped16 = false);

// A sky that moves with time and the mount: each frame is drawn at its send
// time (the monotonic clock, SkyloomMicroseconds) from the scene shifted by
// the drift since the motion was set plus the mount's offset at that time (a
// colour sensor's mosaic drawn grey).
struct SimSkyMotion {
  SimSceneSettings scene;          // width and height follow the geometry
  double driftX = 0.0, driftY = 0.0;  // pixels per second
  // The mount's pointing offset in pixels at a time; empty: none, or the
  // rig's mount (SimSetRigMount) when `onRigMount` is set.
  std::function<void(UInt64 micros, double* dx, double* dy)> mountOffset;
  bool onRigMount = false;
};

// The mount the simulated rig's telescope sits on, as the camera's own sky
// sees it: how far, in pixels, the mount has moved the picture by `micros`
// (the camera given, whose GPIO lines may be what drives it). A sky set by
// SetSkyMotion hangs on it only when it asks to. Empty: none.
using SimRigMountOffset = std::function<void(const SimCamera& camera, UInt64 micros, double* dx, double* dy)>;
void SimSetRigMount(SimRigMountOffset offset);

enum class SimBulkFault {
  Short,       // the transfer ends one byte early
  Stall,       // the transfer fails with kIOUSBPipeStalled and the endpoint halts
  StallAfter,  // a good frame, then the endpoint halts (the next queueing fails)
  Overrun,     // the device babbles: kIOReturnOverrun
  Slow,        // the frame comes 50 ms late
};

enum class SimIsochFault {
  Oversized,    // one packet longer than the receive size (its length says 8 bytes more)
  Lost,         // one packet of the frame never arrives
  MissingSync,  // the frame's first packet carries sync 0
};

class SimStream {
 public:
  explicit SimStream(SimCamera& camera);
  ~SimStream();
  SimStream(const SimStream&) = delete;
  SimStream& operator=(const SimStream&) = delete;

  // ---- what is sent ----
  // The geometry of the current mode: the override when set, else from the
  // format, mode and rate registers (or the Format 7 block). width 0: none.
  SimStreamGeometry Geometry() const;
  void SetGeometryOverride(std::optional<SimStreamGeometry> geometry);
  // The wire bytes of frame `id` in the current geometry: of a frame sent
  // lately, the sky as it was when it was sent; of one never sent, the
  // camera's own sky as its first frame showed it (a moving sky set by
  // SetSkyMotion: as it is now).
  std::vector<UInt8> ReferenceFrame(UInt32 id) const;
  // The id the next frame will carry (frames count from 1).
  UInt32 NextFrameID() const;
  bool IsoEnabled() const;

  // ---- frames that do not follow the rate ----
  // True while the trigger feature (0x830) is on in mode 0, 1 or 14: frames
  // go out only as triggered frames.
  bool Triggered() const;
  // One frame to send when triggered, with its exposure (relative to 10 ms at
  // 0 dB, as SimExposure) or the shutter's when none.
  void QueueTriggeredFrame(std::optional<double> exposure);
  size_t TriggeredFramesQueued() const;
  // The exposure the next free-running frame carries instead of the
  // shutter's (a sensor that integrated while transmission was off).
  void SetNextFrameExposure(double exposure);
  // The camera's own sky (SimLiveSky unless set; width and height follow
  // the geometry). Tests that need every frame alike set SimStillSky.
  void SetScene(const SimSceneSettings& scene);
  SimSceneSettings Scene() const;
  // Empty: the camera's own sky again.
  void SetSkyMotion(std::optional<SimSkyMotion> motion);
  // Where star 0 of the sky (the moving one, else the camera's own: on the
  // default sky its guide star) is on a frame sent at `micros`; false when
  // the sky has no stars.
  bool SkyStarAt(UInt64 micros, double* x, double* y) const;
  // How far the sky has moved on the sensor at `micros`: its drift since it
  // was set (the camera's own sky: since its first frame) and the mount's
  // offset. The truth a guiding test holds the picture to.
  void SkyOffsetAt(UInt64 micros, double* dx, double* dy) const;

  void SetClock(SimClock clock);
  SimClock Clock() const;

  // ---- USB bulk endpoint 0x81 ----
  IOReturn SubmitBulkRead(UInt8 endpoint, void* buffer, UInt32 size, std::function<void(IOReturn, UInt32)> done);
  IOReturn AbortBulk(UInt8 endpoint);
  IOReturn BulkPipeStatus(UInt8 endpoint) const;
  void ClearHalt();
  void InjectBulkFault(SimBulkFault fault);
  // Stepped clock: sends up to n frames, each into the outstanding read
  // while ISO_EN is on, and waits until the driver has queued its next read.
  // Returns the frames sent (fewer when no read came within the time-out).
  int StepBulkFrames(int n, int timeoutMs = 10000);
  // Waits until a read is outstanding; false on time-out.
  bool WaitForBulkRead(int timeoutMs = 10000);
  bool BulkReadOutstanding() const;

  // ---- FireWire isochronous talker ----
  // Channel allocation at the bus's resource manager; `Fail...` makes it
  // answer a status (kIOReturnNoBandwidth for a full bus).
  IOReturn AllocateIsochChannel(UInt64 channelMask, UInt32* channel);
  void ReleaseIsochChannel(UInt32 channel);
  void FailIsochAllocation(IOReturn status);
  // One bus cycle on `channel`: writes the packet (big-endian header quadlet,
  // then the payload) into `slot` and returns its length with the header,
  // or 0 for an idle cycle. Packets go out only on the channel programmed in
  // 0x60C and only while ISO_EN is on. Payloads beyond `capacity` are cut.
  UInt32 IsochCycle(UInt32 channel, UInt8* slot, UInt32 capacity);
  // `cycles` bus cycles on `channel` that nobody received: the frames the
  // camera sent meanwhile went out unread (their ids are used up); the
  // frame it was sending goes on.
  void IsochCyclesMissed(UInt32 channel, UInt64 cycles);
  void InjectIsochFault(SimIsochFault fault);
  // Cycles from one frame start to the next at the mode's rate (at least
  // the frame's packet count), or the shutter's time when that is longer
  // and the camera runs free.
  UInt32 CyclesPerFrame() const;

 private:
  struct BulkRead {
    UInt8* buffer;
    UInt32 size;
    std::function<void(IOReturn, UInt32)> done;
  };
  // Call with mutex_ held. The wire bytes of the scene's frame.
  void DrawFrameLocked(const SimScene& scene, UInt32 frameNumber, const SimStreamGeometry& g, double exposure,
                       const double whiteBalance[3], int bayer, std::vector<UInt8>& bytes) const;
  int BayerCodeNow() const;
  // Notes the send time of frame `id`.
  void SentLocked(UInt32 id);
  // Frame `id`, stamped; `exposure` replaces the shutter's when set.
  void FrameLocked(const SimStreamGeometry& g, UInt32 id, std::optional<double> exposure,
                   std::vector<UInt8>& frame) const;
  // Whether a frame may go out now, and its exposure; takes a queued
  // triggered frame or the integrated exposure.
  bool TakeFrameExposure(std::optional<double>* exposure);
  // The sky's shift at `micros` (SkyOffsetAt).
  void SkyShiftLocked(UInt64 micros, double* dx, double* dy) const;
  // The sky as drawn at `micros` in the geometry `g` (width 0: the scene's
  // own): shift, black level.
  SimSceneSettings SkySceneLocked(const SimStreamGeometry& g, UInt64 micros) const;
  // Bus cycles between frame starts; `shutterPaced`: the frame integrates
  // for the shutter's time, so it comes no sooner than that.
  UInt32 PeriodCycles(const SimStreamGeometry& g, bool shutterPaced) const;
  // Seconds between free-running frames on the bulk pipe.
  double PeriodSeconds(const SimStreamGeometry& g) const;
  // The rig mount's offset at `micros` (0, 0 without one).
  void RigMountOffset(UInt64 micros, double* dx, double* dy) const;
  bool SendOneBulkFrame(std::unique_lock<std::mutex>& lock, int timeoutMs);
  // Whether the camera sends on `channel` now: ISO_EN on, the channel the
  // one programmed in 0x60C, the camera plugged in.
  bool SendsOn(UInt32 channel) const;
  void RealTimeLoop();

  SimCamera& camera_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::optional<SimStreamGeometry> override_;
  SimSceneSettings scene_ = SimLiveSky();
  // A still sky's frames per geometry, and what they were drawn with:
  // exposure, red and blue gains, Bayer code (0: grey), black level; a change of look
  // empties the cache.
  mutable std::map<std::tuple<UInt32, UInt32, UInt32, OSType>, std::vector<UInt8>> stillFrames_;
  mutable std::tuple<double, double, double, int, double> stillLook_{1.0, 1.0, 1.0, 0, 0.0};
  mutable std::vector<UInt16> samples_;  // scratch of the frame being drawn
  std::vector<UInt8> bulkFrame_;         // the frame going out on the bulk pipe
  UInt32 nextID_ = 1;
  // When the frames sent lately were sent, by id.
  static constexpr size_t kFramesRemembered = 4096;
  std::map<UInt32, UInt64> sentAt_;
  std::optional<SimSkyMotion> sky_;
  UInt64 skyStart_ = 0;
  // When the camera's own sky began to drift: its first frame.
  mutable std::optional<UInt64> ownSkyStart_;
  SimClock clock_ = SimClock::RealTime;

  std::optional<BulkRead> bulkRead_;
  UInt64 bulkReadsSubmitted_ = 0;
  bool halted_ = false;
  std::deque<SimBulkFault> bulkFaults_;

  IOReturn isochAllocFault_ = kIOReturnSuccess;
  std::deque<SimIsochFault> isochFaults_;
  // The frame being sent on the bus: bytes, next packet, cycles into the frame.
  std::vector<UInt8> isochFrame_;
  UInt32 isochPacket_ = 0;
  UInt32 isochCycle_ = 0;
  UInt32 isochPeriod_ = 0;  // cycles from this frame's start to the next
  bool isochMissingSync_ = false;
  UInt32 isochOversizedPacket_ = ~0u;
  UInt32 isochLostPacket_ = ~0u;

  // Set by writes of ISO_EN: the camera begins a new frame when it sends again.
  std::atomic<bool> isoRestart_{false};

  // Triggered frames and the integrated exposure: set from register hooks
  // (under the camera's lock), so their own lock is taken last and alone.
  mutable std::mutex exposureMutex_;
  std::deque<std::optional<double>> triggered_;
  std::optional<double> nextExposure_;

  bool quit_ = false;
  std::thread realTime_;
};
