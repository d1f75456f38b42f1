// Shared by the streaming tests: a camera of either transport streaming on
// its simulated bus, a mode set on both the handle and the simulated camera,
// and a frame callback that keeps what it receives.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/camera_driver/dcam_fixture.h"

// The frame geometry of one test mode.
struct StreamMode {
  UInt32 width, height, bits;
  OSType code;
  UInt32 bytesPerPacket;
  double fps;
};
constexpr OSType kRawCode = FOUR_CHAR_CODE("raw ");
inline const StreamMode kMono8VGA = {640, 480, 8, kRawCode, 2560, 30};
inline const StreamMode kMono16VGA = {640, 480, 16, kRawCode, 5120, 30};

// Programs the camera and the simulator for `mode` and marks the format set.
void SetStreamMode(MyDCAMCameraStruct* camera, SimCamera& sim, const StreamMode& mode);

// The frame id the simulator stamped into the first and last bytes (wire
// order); for host-order 16-bit frames pass swapped = true.
UInt32 FrameIDAtStart(const UInt8* frame, bool swapped16);
UInt32 FrameIDAtEnd(const UInt8* frame, UInt32 bytes, bool swapped16);
// The simulator's frame in host order as the driver should deliver it.
std::vector<UInt8> HostOrderReference(SimCamera& sim, UInt32 id, bool swap16);

// Waits (hang guard 10 s) until the delivery thread is done with the last
// frame (callback returned, frame-ready lowered).
bool WaitCallbackIdle(MyDCAMCameraStruct* camera);

struct FrameCollector {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::vector<UInt8>> frames;  // kept only when keepFrames
  std::vector<UInt32> startIDs, endIDs;
  std::vector<double> intervals, accumulated;
  bool keepFrames = true;
  bool swapped16 = false;
  std::atomic<int> count{0};
  std::atomic<int> sleepMs{0};
  // While set the callback blocks (a callback that does not return).
  std::atomic<bool> block{false};
  std::atomic<bool> inside{false};

  static void Callback(UInt32 width, UInt32 height, UInt32 bytes, void* frame, void* refCon, double interval,
                       double accumulated);
  // Waits (hang guard 10 s) until at least n frames arrived.
  bool WaitFor(int n);
  bool WaitInside();
};

// The two ways frames reach the library.
enum class Transport { kFireWire, kUSB };
std::string TransportName(const ::testing::TestParamInfo<Transport>& info);

// A camera of one transport, opened on its simulated bus with the clock
// stepped, so that frames come only when the test sends them: the FireWire
// camera on a stepped bus, the USB camera one bulk read at a time.
class StreamTest : public DCAMTest {
 protected:
  explicit StreamTest(Transport transport) : transport_(transport) {}
  void SetUp() override;
  void TearDown() override;

  // Receive path, callback (when given) and video on; Stop is the reverse.
  void Start(FrameCollector* collector);
  void Stop();
  // 640 x 480 at 8 or 16 bits: on FireWire Format 0 mode 5 at 30 fps or mode
  // 6 at 15 fps, on USB the camera's modes of that size.
  void SetVGAMode(UInt32 bits);
  // A 64 x 48 Mono8 mode on a free-running clock, and the stepped clock back.
  void RunSmallModeInRealTime();
  void StepAgain();
  // The camera sends `count` whole frames.
  void SendFrames(int count);
  // One frame sent; waits until it is the `expected`-th delivered and its
  // callback has returned.
  void StepFrame(FrameCollector& frames, int expected);
  // Mono8 VGA streaming to a callback that holds the first frame it gets
  // until `frames.block` is lowered; returns once the callback is inside.
  void HoldTheCallbackInAFrame(FrameCollector& frames);
  // `count` frames from the start of video, each equal to the camera's in
  // host order (16-bit samples swapped when `swap16`); stops video.
  void ExpectFrames(int count, bool swap16);

  const Transport transport_;
  std::shared_ptr<SimCamera> sim_;
  MyDCAMCameraStruct* camera_ = nullptr;
};

// The tests every transport passes alike.
class EachTransport : public StreamTest, public ::testing::WithParamInterface<Transport> {
 protected:
  EachTransport() : StreamTest(GetParam()) {}
};
