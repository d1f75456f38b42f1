// Which back ends the layer asks when nobody installed any: real cameras when
// the host has some, else the simulated rig unless SKYLOOM_NO_SIMULATOR turns
// it off. The host is looked at once, at the first enumeration; a rig that
// tests install pins the simulator whatever hardware is plugged in and
// whatever the switch says.
//
// Serial ports and HID adapters follow: the host's serial ports always; the
// simulated mount's port and adapter beside the simulated camera, so that a
// run without hardware can guide. A mount set that tests install replaces
// them all.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/iokit/FireWireCdevBackend.h"
#include "platform/iokit/IOKitBackend.h"
#include "platform/iokit/LibUSBBackend.h"
#include "platform/iokit/SerialPorts.h"
#include "platform/simcamera/SimBus.h"
#include "platform/simmount/SimMount.h"

namespace {

// SKYLOOM_NO_SIMULATOR set (to anything but "" or "0"): without real cameras
// the application finds no camera at all, and no simulated mount either.
// Read once, at the first enumeration, like the host's hardware.
bool simulatorSwitchedOff() {
  static const bool off = [] {
    const char* v = std::getenv("SKYLOOM_NO_SIMULATOR");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return off;
}

}  // namespace

std::vector<IOKitBackend*> IOKitDefaultBackends() {
  std::vector<IOKitBackend*> backends;
  if (SimRigPinned()) {
    backends = {SimCameraBackend()};
  } else {
    static const std::vector<IOKitBackend*> real = [] {
      std::vector<IOKitBackend*> found;
      if (FireWireCdevCamerasPresent()) found.push_back(FireWireCdevBackend());
      if (LibUSBCamerasPresent()) found.push_back(LibUSBCameraBackend());
      return found;
    }();
    backends = real;
    if (backends.empty() && !simulatorSwitchedOff()) backends.push_back(SimCameraBackend());
  }
  if (SimMountPinned()) {
    backends.push_back(SimMountBackend());
  } else {
    backends.push_back(SysfsSerialBackend());
    bool simulated = false;
    for (IOKitBackend* b : backends) simulated = simulated || b == SimCameraBackend();
    if (simulated) backends.push_back(SimMountBackend());
  }
  return backends;
}
