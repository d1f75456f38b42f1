/*
 * Serves a process-wide set of simulated cameras through the IOKitBackend interface. A lazily
 * built Rig holds the cameras, a bus generation counter and a pinned flag, all guarded by one
 * mutex. Until a test installs or removes cameras, the first lookup creates a single default
 * colour camera. Each backend call looks up the camera by key under the rig lock, then calls the
 * SimCamera or its stream with that lock released. An unknown key yields kIOReturnNoDevice, or
 * nothing for calls that return no status. Plugging, unplugging and resets bump the generation, so
 * speed queries that carry an older generation fail.
 */
#include "platform/simcamera/SimBus.h"

#include <mutex>

namespace {

// State shared by every backend call and by the test helpers; each field is read or written only
// while holding mutex.
struct Rig {
  std::mutex mutex;
  // False lets EnsureDefault create the default camera on the next lookup.
  bool installed = false;
  bool pinned = false;  // a test chose the rig
  std::vector<std::shared_ptr<SimCamera>> cameras;
  // Starts at 1 and only SimBusReset increases it; FWSpeedToNode compares callers' generations
  // against it.
  UInt32 generation = 1;
};

// A function-local static, so the rig is built on first use, whatever order static initialisers
// run in.
Rig& TheRig() {
  static Rig rig;
  return rig;
}

// The caller must already hold rig.mutex.
void EnsureDefault(Rig& rig) {
  if (!rig.installed) {
    rig.cameras = {std::make_shared<SimCamera>(SimDefaultColourPersonality())};
    rig.installed = true;
  }
}

// Linear search by key. It returns a shared_ptr, so the camera stays alive for the call even if a
// test swaps the rig meanwhile. The lock is dropped on return, so camera methods never run under
// the rig lock. Unplugged cameras are still found.
std::shared_ptr<SimCamera> Find(IOKitBackendKey key) {
  Rig& rig = TheRig();
  std::lock_guard<std::mutex> lock(rig.mutex);
  EnsureDefault(rig);
  for (auto& c : rig.cameras)
    if (c->Key() == key) return c;
  return nullptr;
}

class SimBackend final : public IOKitBackend {
 public:
  const char* Name() const override { return "simulated camera"; }

  // SimRigCameras returns a copy taken under the lock, so this loop runs unlocked. Only plugged
  // FireWire cameras are listed.
  std::vector<IOKitFireWireUnitInfo> FireWireUnits() override {
    std::vector<IOKitFireWireUnitInfo> units;
    for (auto& c : SimRigCameras()) {
      const SimCameraPersonality& p = c->Personality();
      if (p.bus != SimBusKind::FireWire || !c->Plugged()) continue;
      IOKitFireWireUnitInfo u;
      u.key = c->Key();
      u.hasGUID = p.hasGUID;
      u.guid = p.guid;
      u.unitSpecID = 0xA02D;
      u.hasUnitSWVersion = p.hasUnitSWVersion;
      u.unitSWVersion = p.unitSWVersion;
      units.push_back(u);
    }
    return units;
  }

  std::vector<IOKitUSBDeviceInfo> USBDevices() override {
    std::vector<IOKitUSBDeviceInfo> devices;
    for (auto& c : SimRigCameras()) {
      const SimCameraPersonality& p = c->Personality();
      if (p.bus != SimBusKind::USB || !c->Plugged()) continue;
      devices.push_back({c->Key(), p.idVendor, p.idProduct});
    }
    return devices;
  }

  // Reports the fault a test set for this step, or success. It does not look at the plug state.
  IOReturn Preflight(IOKitBackendKey key, IOKitStep step) override {
    auto c = Find(key);
    return c ? c->StepFault(step) : kIOReturnNoDevice;
  }

  IOReturn FWOpen(IOKitBackendKey key) override {
    auto c = Find(key);
    return c ? c->Open() : kIOReturnNoDevice;
  }
  void FWClose(IOKitBackendKey key) override {
    if (auto c = Find(key)) c->Close();
  }
  // OpFault runs first; it also reports kIOReturnNoDevice for an unplugged camera.
  IOReturn FWConfigROM(IOKitBackendKey key, std::vector<UInt32>* rom, UInt32* unitDirectoryIndex) override {
    auto c = Find(key);
    if (!c) return kIOReturnNoDevice;
    if (IOReturn f = c->OpFault(SimOp::FWConfigROM)) return f;
    *rom = c->ConfigROM(unitDirectoryIndex);
    return kIOReturnSuccess;
  }
  IOReturn FWReadQuadlet(IOKitBackendKey key, UInt16 hi, UInt32 lo, UInt32* value) override {
    auto c = Find(key);
    return c ? c->ReadQuadlet(hi, lo, value) : kIOReturnNoDevice;
  }
  IOReturn FWWriteQuadlet(IOKitBackendKey key, UInt16 hi, UInt32 lo, UInt32 value) override {
    auto c = Find(key);
    return c ? c->WriteQuadlet(hi, lo, value) : kIOReturnNoDevice;
  }
  // Find and the generation read take the rig lock separately, so a reset in between is possible.
  IOReturn FWBusGeneration(IOKitBackendKey key, UInt32* generation) override {
    if (!Find(key)) return kIOReturnNoDevice;
    Rig& rig = TheRig();
    std::lock_guard<std::mutex> lock(rig.mutex);
    *generation = rig.generation;
    return kIOReturnSuccess;
  }
  // Example: a caller reads generation 3, then SimPlug bumps it to 4. A speed call still carrying
  // 3 returns kIOReturnNotResponding. A negative speed code on the camera means
  // kIOReturnUnsupported.
  IOReturn FWSpeedToNode(IOKitBackendKey key, UInt32 generation, UInt32* speed) override {
    auto c = Find(key);
    if (!c) return kIOReturnNoDevice;
    if (IOReturn f = c->OpFault(SimOp::FWSpeed)) return f;
    {
      Rig& rig = TheRig();
      std::lock_guard<std::mutex> lock(rig.mutex);
      if (generation != rig.generation) return kIOReturnNotResponding;
    }
    int code = c->SpeedCode();
    if (code < 0) return kIOReturnUnsupported;
    *speed = UInt32(code);
    return kIOReturnSuccess;
  }

  IOReturn FWAllocateIsochChannel(IOKitBackendKey key, UInt64 mask, UInt32, UInt32, UInt32* channel) override {
    auto c = Find(key);
    return c ? c->Stream().AllocateIsochChannel(mask, channel) : kIOReturnNoDevice;
  }
  void FWReleaseIsochChannel(IOKitBackendKey key, UInt32 channel) override {
    if (auto c = Find(key)) c->Stream().ReleaseIsochChannel(channel);
  }
  // The talker sends in the very cycle the engine runs: the engine's time
  // is the packet's.
  UInt32 FWIsochCycle(IOKitBackendKey key, UInt32 channel, UInt8* slot, UInt32 capacity, UInt32*) override {
    // Zero bytes when the key is unknown.
    auto c = Find(key);
    return c ? c->Stream().IsochCycle(channel, slot, capacity) : 0;
  }
  void FWIsochCyclesMissed(IOKitBackendKey key, UInt32 channel, UInt64 cycles) override {
    if (auto c = Find(key)) c->Stream().IsochCyclesMissed(channel, cycles);
  }

  IOReturn USBOpen(IOKitBackendKey key) override {
    auto c = Find(key);
    return c ? c->Open() : kIOReturnNoDevice;
  }
  void USBClose(IOKitBackendKey key) override {
    if (auto c = Find(key)) c->Close();
  }
  IOReturn USBDeviceDescriptor(IOKitBackendKey key, std::vector<UInt8>* bytes) override {
    auto c = Find(key);
    if (!c) return kIOReturnNoDevice;
    if (IOReturn f = c->OpFault(SimOp::USBDeviceDescriptor)) return f;
    *bytes = c->DeviceDescriptor();
    return kIOReturnSuccess;
  }
  IOReturn USBConfigDescriptor(IOKitBackendKey key, UInt8 index, std::vector<UInt8>* bytes) override {
    auto c = Find(key);
    if (!c) return kIOReturnNoDevice;
    if (IOReturn f = c->OpFault(SimOp::USBConfigDescriptor)) return f;
    // Only the index range is checked; every valid index gets the same descriptor.
    if (index >= c->Personality().numConfigurations) return kIOReturnBadArgument;
    *bytes = c->ConfigDescriptor();
    return kIOReturnSuccess;
  }
  IOReturn USBSetConfiguration(IOKitBackendKey key, UInt8 value) override {
    auto c = Find(key);
    return c ? c->SetConfiguration(value) : kIOReturnNoDevice;
  }
  IOReturn USBClaimInterface(IOKitBackendKey key, UInt8 number) override {
    auto c = Find(key);
    return c ? c->ClaimInterface(number) : kIOReturnNoDevice;
  }
  void USBReleaseInterface(IOKitBackendKey key, UInt8 number) override {
    if (auto c = Find(key)) c->ReleaseInterface(number);
  }
  IOReturn USBSetAlternateSetting(IOKitBackendKey key, UInt8 number, UInt8 alternate) override {
    auto c = Find(key);
    return c ? c->SetAlternate(number, alternate) : kIOReturnNoDevice;
  }
  IOReturn USBControl(IOKitBackendKey key, const IOKitUSBSetup& setup, void* data, UInt32* lenDone,
                      UInt32, UInt32) override {
    // lenDone is zeroed before the device check, so the caller sees 0 even for an unknown key.
    auto c = Find(key);
    *lenDone = 0;
    return c ? c->USBControl(setup, data, lenDone) : kIOReturnNoDevice;
  }
  IOReturn USBClearStall(IOKitBackendKey key, UInt8 endpoint) override {
    auto c = Find(key);
    return c ? c->USBClearStall(endpoint) : kIOReturnNoDevice;
  }
  IOReturn USBBulkReadAsync(IOKitBackendKey key, UInt8 endpoint, void* buffer, UInt32 size,
                            std::function<void(IOReturn, UInt32)> done) override {
    auto c = Find(key);
    return c ? c->Stream().SubmitBulkRead(endpoint, buffer, size, std::move(done)) : kIOReturnNoDevice;
  }
  IOReturn USBAbortPipe(IOKitBackendKey key, UInt8 endpoint) override {
    auto c = Find(key);
    return c ? c->Stream().AbortBulk(endpoint) : kIOReturnNoDevice;
  }
  IOReturn USBPipeStatus(IOKitBackendKey key, UInt8 endpoint) override {
    auto c = Find(key);
    return c ? c->Stream().BulkPipeStatus(endpoint) : kIOReturnNoDevice;
  }
};

}  // namespace

// Cameras are built before the lock is taken. The rig's old cameras are replaced, and their keys
// no longer resolve. The same shared_ptrs are returned so tests can drive the cameras directly.
std::vector<std::shared_ptr<SimCamera>> SimInstallRig(const std::vector<SimCameraPersonality>& personalities) {
  std::vector<std::shared_ptr<SimCamera>> cameras;
  for (const auto& p : personalities) cameras.push_back(std::make_shared<SimCamera>(p));
  Rig& rig = TheRig();
  std::lock_guard<std::mutex> lock(rig.mutex);
  rig.cameras = cameras;
  rig.installed = true;
  rig.pinned = true;
  return cameras;
}

// Empties the rig and marks it as chosen by a test.
void SimRemoveRig() {
  Rig& rig = TheRig();
  std::lock_guard<std::mutex> lock(rig.mutex);
  rig.installed = false;
  rig.pinned = true;
  rig.cameras.clear();
}

bool SimRigPinned() {
  Rig& rig = TheRig();
  std::lock_guard<std::mutex> lock(rig.mutex);
  return rig.pinned;
}

std::vector<std::shared_ptr<SimCamera>> SimRigCameras() {
  Rig& rig = TheRig();
  std::lock_guard<std::mutex> lock(rig.mutex);
  EnsureDefault(rig);
  return rig.cameras;
}

// The plug state changes first, then the generation is bumped, so generations read before the plug
// go stale.
void SimPlug(const std::shared_ptr<SimCamera>& camera) {
  camera->SetPlugged(true);
  SimBusReset();
}

void SimUnplug(const std::shared_ptr<SimCamera>& camera) {
  camera->SetPlugged(false);
  SimBusReset();
}

void SimBusReset() {
  Rig& rig = TheRig();
  std::lock_guard<std::mutex> lock(rig.mutex);
  rig.generation++;
}

// One static backend serves every caller; all its state lives in the rig.
IOKitBackend* SimCameraBackend() {
  static SimBackend backend;
  return &backend;
}
