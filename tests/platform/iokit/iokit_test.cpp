/*
 * Exercises the IOKit layer from the caller's side: matching services on a simulated rig or a test
 * back end, reading registry properties, opening FireWire device interfaces, walking configuration
 * directories and running isochronous receive channels. The IOKitTest fixture records the layer's
 * live object count before each test and demands the same count afterwards, so each test must
 * release every service, iterator and interface it takes. Tests either install a rig with
 * SimInstallRig or register a single back end through OpenTheUnit, whose overrides show what the
 * layer passes down to them. Isochronous tests build a DCL program with ThreeByThreeChannel, start
 * it, let bus cycles run, then stop and destroy it before the device is closed and released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/iokit/HardwareTranslate.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/iokit/IOUSBLib.h"
#include "platform/simcamera/SimBus.h"

namespace {

class IOKitTest : public ::testing::Test {
 protected:
  // Taken before the test creates anything, so TearDown's comparison catches any object a test
  // leaks.
  void SetUp() override { baseline_ = SkyloomIOKitLiveObjectCount(); }
  void TearDown() override {
    EXPECT_EQ(SkyloomIOKitLiveObjectCount(), baseline_);
    // The rig and the back-end table are global, so both are cleared here to keep one test's
    // hardware from reaching the next.
    SimRemoveRig();
    IOKitSetBackends({});
  }
  // Drains the iterator into a vector and releases the iterator; the caller owns each returned
  // service and must IOObjectRelease it. As in IOKit, the matching dictionary's reference is
  // handed to the call.
  std::vector<io_service_t> Services(CFMutableDictionaryRef matching) {
    io_iterator_t it;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &it), 0);
    std::vector<io_service_t> v;
    while (io_service_t s = IOIteratorNext(it)) v.push_back(s);
    IOObjectRelease(it);
    return v;
  }
  // Creates the plug-in, asks it for the v3 device interface and destroys the plug-in; the device
  // interface outlives it and the caller must Release it. The QueryInterface result is not
  // checked, so a null return is left for the caller to catch.
  IOFireWireLibDeviceRef Device(io_service_t unit) {
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score;
    EXPECT_EQ(IOCreatePlugInInterfaceForService(unit, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID, &plugIn, &score), 0);
    IOFireWireLibDeviceRef dev = nullptr;
    (*plugIn)->QueryInterface(plugIn, kIOFireWireDeviceInterfaceID_v3, (LPVOID*)&dev);
    IODestroyPlugInInterface(plugIn);
    return dev;
  }
  // The one FireWire unit of `backend`, the only back end, opened (the
  // unit's service in unit_); null when there is not one.
  IOFireWireLibDeviceRef OpenTheUnit(IOKitBackend* backend) {
    IOKitSetBackends({backend});
    auto units = Services(IOServiceMatching("IOFireWireUnit"));
    EXPECT_EQ(units.size(), 1u);
    if (units.size() != 1) return nullptr;
    // Kept so the test can release the service once it has released the device.
    unit_ = units[0];
    IOFireWireLibDeviceRef dev = Device(unit_);
    EXPECT_EQ((*dev)->Open(dev), 0);
    return dev;
  }
  long baseline_ = 0;
  io_service_t unit_ = 0;
};

TEST_F(IOKitTest, MatchingAndProperties) {
  auto mono = SimMonoFireWirePersonality();
  auto noVersion = SimColourFireWirePersonality();
  noVersion.hasUnitSWVersion = false;
  SimInstallRig({mono, noVersion, SimUSBPersonality()});

  auto units = Services(IOServiceMatching("IOFireWireUnit"));
  ASSERT_EQ(units.size(), 2u);
  // units[0] is expected to be the mono camera, the first personality installed.
  CFTypeRef guid = IORegistryEntryCreateCFProperty(units[0], CFSTR("GUID"), nullptr, 0);
  ASSERT_NE(guid, nullptr);
  SInt64 g = 0;
  CFNumberGetValue(CFNumberRef(guid), kCFNumberSInt64Type, &g);
  EXPECT_EQ(UInt64(g), 0x00A1B20100001001ull);
  CFRelease(guid);
  // The colour unit was built with hasUnitSWVersion false, so the layer publishes no such key for
  // it.
  EXPECT_EQ(IORegistryEntryCreateCFProperty(units[1], CFSTR("Unit_SW_Version"), nullptr, 0), nullptr);
  // A FireWire unit does not carry USB vendor properties.
  EXPECT_EQ(IORegistryEntryCreateCFProperty(units[0], CFSTR("idVendor"), nullptr, 0), nullptr);
  for (auto u : units) IOObjectRelease(u);

  // A property in the matching dictionary must be equal.
  CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireUnit");
  SInt32 other = 0x1234;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &other);
  // The unit spec ID set here is not the rig's, so the match must come back empty.
  CFDictionarySetValue(matching, CFSTR("Unit_Spec_ID"), n);
  CFRelease(n);
  EXPECT_TRUE(Services(matching).empty());

  auto devices = Services(IOServiceMatching("IOUSBDevice"));
  ASSERT_EQ(devices.size(), 1u);
  IOObjectRelease(devices[0]);

  // An iterator released half-way drops what it did not hand out.
  io_iterator_t it;
  // The iterator holds two units; one is handed out and the other is dropped with the iterator,
  // which the fixture's object count then checks.
  IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOFireWireUnit"), &it);
  io_service_t first = IOIteratorNext(it);
  IOObjectRelease(it);
  IOObjectRelease(first);
}

TEST_F(IOKitTest, ExclusiveAccessIsKeptInTheLayer) {
  SimInstallRig({SimMonoFireWirePersonality()});
  auto units = Services(IOServiceMatching("IOFireWireUnit"));
  auto again = Services(IOServiceMatching("IOFireWireUnit"));
  IOFireWireLibDeviceRef a = Device(units[0]);
  // Two separate services and interfaces for the same unit, so exclusivity must be enforced on the
  // unit itself, not on one interface.
  IOFireWireLibDeviceRef b = Device(again[0]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Open(a), 0);
  EXPECT_EQ((*b)->Open(b), kIOReturnExclusiveAccess);
  (*a)->Close(a);
  EXPECT_EQ((*b)->Open(b), 0);
  (*b)->Release(b);  // releasing an open interface closes it
  EXPECT_EQ((*a)->Open(a), 0);
  (*a)->Release(a);
  IOObjectRelease(units[0]);
  IOObjectRelease(again[0]);
  // After every open has been closed or released, the camera must not be left open.
  EXPECT_EQ(SimRigCameras()[0]->OpenCount(), 0);
}

TEST_F(IOKitTest, ConfigurationDirectoryWalk) {
  SimInstallRig({SimMonoFireWirePersonality()});
  auto units = Services(IOServiceMatching("IOFireWireUnit"));
  IOFireWireLibDeviceRef dev = Device(units[0]);
  IOFireWireLibConfigDirectoryRef unit = (*dev)->GetConfigDirectory(dev, kIOFireWireConfigDirectoryInterfaceID);
  ASSERT_NE(unit, nullptr);
  UInt32 location = 0;
  // Read from the unit directory of the mono camera's configuration ROM.
  EXPECT_EQ((*unit)->GetKeyValue_UInt32(unit, kConfigUnitSpecIdKey, &location), 0);
  EXPECT_EQ(location, 0xA02Du);
  IOFireWireLibConfigDirectoryRef dep = nullptr;
  ASSERT_EQ((*unit)->GetKeyValue_ConfigDirectory(unit, kConfigUnitDependentInfoKey, &dep,
                                                 kIOFireWireConfigDirectoryInterfaceID), 0);
  int count = 0, key = -1;
  IOConfigKeyType type;
  (*dep)->GetNumEntries(dep, &count);
  ASSERT_EQ(count, 2);
  (*dep)->GetIndexKey(dep, 0, &key);
  (*dep)->GetIndexType(dep, 0, &type);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(type, kConfigOffsetKeyType);
  FWAddress base = {};
  EXPECT_EQ((*dep)->GetIndexOffset_FWAddress(dep, 0, &base), 0);
  EXPECT_EQ(base.addressHi, 0xFFFF);
  EXPECT_EQ(base.addressLo, 0xF0F00000u);
  CFDataRef leaf = nullptr;
  EXPECT_EQ((*dep)->GetIndexValue_Data(dep, 1, &leaf), 0);
  ASSERT_NE(leaf, nullptr);
  // The 17 characters after the leaf's first 8 bytes must be the camera's name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(leaf)) + 8, 17), "Sim IIDC Mono 640");
  CFRelease(leaf);
  EXPECT_EQ((*dep)->GetIndexValue_Data(dep, 0, &leaf), kIOReturnBadArgument);  // not a leaf
  // Index 5 lies past the directory's two entries.
  EXPECT_EQ((*dep)->GetIndexKey(dep, 5, &key), kIOReturnBadArgument);
  (*dep)->Release(dep);
  (*unit)->Release(unit);
  (*dev)->Release(dev);
  IOObjectRelease(units[0]);
}

TEST_F(IOKitTest, IsochDispatcherRunsWorkOnItsLoop) {
  SimInstallRig({SimMonoFireWirePersonality()});
  auto units = Services(IOServiceMatching("IOFireWireUnit"));
  IOFireWireLibDeviceRef dev = Device(units[0]);
  // The io thread publishes its run loop here; the main thread spins until it appears before
  // attaching the dispatcher.
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<bool> ran{false};
  std::atomic<std::thread::id> ranOn{};
  std::thread io([&] {
    loop = CFRunLoopGetCurrent();
    while (!ran) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
  });
  while (!loop) std::this_thread::yield();
  EXPECT_FALSE(SkyloomIOFireWirePostIsoch(dev, [] {}));  // no dispatcher yet
  ASSERT_TRUE((*dev)->AddIsochCallbackDispatcherToRunLoop(dev, loop));
  EXPECT_TRUE(SkyloomIOFireWirePostIsoch(dev, [&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  }));
  // Read before join, since a joined thread no longer reports its id.
  const std::thread::id ioId = io.get_id();
  io.join();
  EXPECT_EQ(ranOn.load(), ioId);
  (*dev)->RemoveIsochCallbackDispatcherFromRunLoop(dev);
  EXPECT_EQ(SkyloomIOFireWireIsochRunLoop(dev), nullptr);
  (*dev)->Release(dev);
  IOObjectRelease(units[0]);
}

// A back end of its own: the layer needs nothing but the table.
class OneUnitBackend : public IOKitNoUSBBackend {
 public:
  const char* Name() const override { return "one unit"; }
  std::vector<IOKitFireWireUnitInfo> FireWireUnits() override {
    IOKitFireWireUnitInfo u;
    u.key = 42;
    // A single unit with key 42; the layer must hand that key back to each FW call below.
    u.guid = 0x0000000100000002ull;
    u.unitSpecID = 0xA02D;
    return {u};
  }
  // Open always succeeds, so OpenTheUnit's check for 0 passes.
  IOReturn FWOpen(IOKitBackendKey) override { return 0; }
  void FWClose(IOKitBackendKey) override {}
  // Unsupported, so GetConfigDirectory on this unit gives null, as the test below checks.
  IOReturn FWConfigROM(IOKitBackendKey, std::vector<UInt32>*, UInt32*) override { return kIOReturnUnsupported; }
  IOReturn FWReadQuadlet(IOKitBackendKey key, UInt16 hi, UInt32 lo, UInt32* v) override {
    *v = UInt32(key) + hi + lo;
    return 0;
  }
  IOReturn FWWriteQuadlet(IOKitBackendKey, UInt16, UInt32, UInt32) override { return 0; }
  // Sets the generation to 1 and returns 0, through the comma operator.
  IOReturn FWBusGeneration(IOKitBackendKey, UInt32* g) override { return *g = 1, 0; }
  IOReturn FWSpeedToNode(IOKitBackendKey, UInt32, UInt32* s) override { return *s = 1, 0; }
};

TEST_F(IOKitTest, AnotherBackendThroughTheSameTable) {
  OneUnitBackend backend;
  IOFireWireLibDeviceRef dev = OpenTheUnit(&backend);
  ASSERT_NE(dev, nullptr);
  FWAddress a = {0, 0xFFFF, 0x100};
  UInt32 v = 0;
  EXPECT_EQ((*dev)->ReadQuadlet(dev, (*dev)->GetDevice(dev), &a, &v, false, 0), 0);
  EXPECT_EQ(v, 42u + 0xFFFF + 0x100);
  EXPECT_EQ((*dev)->GetConfigDirectory(dev, kIOFireWireConfigDirectoryInterfaceID), nullptr);
  (*dev)->Release(dev);
  IOObjectRelease(unit_);
}

// The unit's isochronous packets come recorded, with the bus times the
// controller stamped them with, as from the firewire-cdev back end.
class RecordedIsochBackend final : public OneUnitBackend {
 public:
  IsoPacketQueue queue{64, 16};
  IOReturn FWAllocateIsochChannel(IOKitBackendKey, UInt64, UInt32, UInt32, UInt32* channel) override {
    *channel = 0;
    return 0;
  }
  UInt32 FWIsochCycle(IOKitBackendKey, UInt32, UInt8* slot, UInt32 capacity, UInt32* timeStamp) override {
    // Each engine cycle takes the next recorded packet, along with its recorded time stamp, into
    // the DCL's slot.
    return queue.Pop(slot, capacity, timeStamp);
  }
};

// A unit's receiving channel: one segment of three 64-byte packets, then
// its time stamp, round and round; started on Start, torn down with the
// device on destruction.
struct ThreeByThreeChannel {
  IOFireWireLibDeviceRef dev = nullptr;
  std::vector<UInt8> memory = std::vector<UInt8>(3 * 64, 0);
  // All ones before the first segment, so a stamp that was never written can be told from a real
  // one.
  UInt32 stamp = 0xFFFFFFFF;
  IOFireWireLibDCLCommandPoolRef pool = nullptr;
  IOFireWireLibRemoteIsochPortRef remote = nullptr;
  IOFireWireLibLocalIsochPortRef local = nullptr;
  IOFireWireLibIsochChannelRef ch = nullptr;

  explicit ThreeByThreeChannel(IOFireWireLibDeviceRef device) : dev(device) {
    pool = (*dev)->CreateDCLCommandPool(dev, 1024, kIOFireWireDCLCommandPoolInterfaceID);
    // The start label is outside the loop; the jump returns to the second label, so the three
    // receives and the stamp repeat without it.
    DCLCommandPtr start = (*pool)->AllocateLabelDCL(pool, nullptr);
    DCLCommandPtr label = (*pool)->AllocateLabelDCL(pool, start);
    DCLCommandPtr prev = label;
    for (int p = 0; p < 3; p++) prev = (*pool)->AllocateReceivePacketStartDCL(pool, prev, &memory[size_t(p) * 64], 64);
    prev = (*pool)->AllocatePtrTimeStampDCL(pool, prev, &stamp);
    (*pool)->AllocateJumpDCL(pool, prev, static_cast<DCLLabelPtr>(label));
    remote = (*dev)->CreateRemoteIsochPort(dev, true, kIOFireWireRemoteIsochPortInterfaceID);
    IOVirtualRange programRange = {0, 0};
    // Hands the three packet slots to the port as one buffer range.
    IOVirtualRange bufferRange = {UInt64(uintptr_t(memory.data())), memory.size()};
    local = (*dev)->CreateLocalIsochPort(dev, false, start, 0, 0, 0, &programRange, 1, &bufferRange, 1,
                                         kIOFireWireLocalIsochPortInterfaceID);
    ch = (*dev)->CreateIsochChannel(dev, true, 64, kFWSpeed400MBit, kIOFireWireIsochChannelInterfaceID);
  }
  IOReturn Start() {
    // Talker, listener, allocation, start, in that order; the first error stops the sequence and
    // is returned.
    if (IOReturn e = (*ch)->SetTalker(ch, remote)) return e;
    if (IOReturn e = (*ch)->AddListener(ch, local)) return e;
    if (IOReturn e = (*ch)->AllocateChannel(ch)) return e;
    return (*ch)->Start(ch);
  }
  IOReturn Stop() {
    if (IOReturn e = (*ch)->Stop(ch)) return e;
    return (*ch)->ReleaseChannel(ch);
  }
  // Released in reverse of creation; dev is not released here, so the test releases it after this
  // object's scope.
  ~ThreeByThreeChannel() {
    (*ch)->Release(ch);
    (*local)->Release(local);
    (*remote)->Release(remote);
    (*pool)->Release(pool);
  }
};

TEST_F(IOKitTest, ASegmentCarriesItsLastPacketsBusTime) {
  RecordedIsochBackend backend;
  // A stepped bus moves only on SkyloomFireWireBusStepCycles, so the ten cycles below take the
  // three packets without any timing race.
  SkyloomFireWireBusSetStepped(true);
  SkyloomFireWireBusSetStartCycleTime(0, 0);
  IOFireWireLibDeviceRef dev = OpenTheUnit(&backend);
  ASSERT_NE(dev, nullptr);
  {
    ThreeByThreeChannel channel(dev);
    ASSERT_EQ(channel.Start(), 0);

    // Recorded packets that the engine takes in its cycles 0, 1 and 2 but that
    // crossed the bus at 3 s, cycles 100, 101 and 109 (the iso header, then
    // the controller's time-stamp quadlet: 3-bit seconds, 13-bit cycle).
    std::vector<UInt8> headers;
    for (UInt32 cycle : {100u, 101u, 109u}) {
      // For cycle 109 the second quadlet is 3 << 13 | 109 = 0x606D.
      const UInt32 quadlets[2] = {8u << 16 | 1u << 14 | 0xAu << 4, 3u << 13 | cycle};
      for (UInt32 q : quadlets)
        for (int shift = 24; shift >= 0; shift -= 8) headers.push_back(UInt8(q >> shift));
    }
    std::vector<UInt8> payload(3 * 12);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = UInt8(i);
    // Three 12-byte payloads, bytes 0 to 35, so packet p begins with the value p * 12.
    ASSERT_EQ(backend.queue.PushInterrupt(headers.data(), headers.size(), 8, 109, payload.data(), 3, 12, 0), 3u);
    // Ten cycles take the three packets and reach the time-stamp command that ends the segment.
    ASSERT_TRUE(SkyloomFireWireBusStepCycles(10));
    EXPECT_EQ(channel.stamp, 0x0606D000u);  // 3 << 25 | 109 << 12, not the engine's cycle 2
    for (int p = 0; p < 3; p++) {
      EXPECT_EQ(channel.memory[size_t(p) * 64 + 1], 8) << p;               // header: 8 bytes
      EXPECT_EQ(channel.memory[size_t(p) * 64 + 4], UInt8(p * 12)) << p;  // the packet's own payload
    }
    EXPECT_EQ(channel.Stop(), 0);
  }
  (*dev)->Close(dev);
  (*dev)->Release(dev);
  IOObjectRelease(unit_);
  SkyloomFireWireBusSetStepped(false);
}

// A unit that sends nothing and counts the bus cycles that went by.
class CountingIsochBackend final : public OneUnitBackend {
 public:
  std::atomic<UInt64> run{0}, missed{0};
  IOReturn FWAllocateIsochChannel(IOKitBackendKey, UInt64, UInt32, UInt32, UInt32* channel) override {
    *channel = 0;
    return 0;
  }
  UInt32 FWIsochCycle(IOKitBackendKey, UInt32, UInt8*, UInt32, UInt32*) override {
    // Each cycle sends nothing and is only counted, so run shows how many cycles the channel ran.
    run++;
    return 0;
  }
  // The layer reports cycles that were skipped rather than run; the stall test sums them.
  void FWIsochCyclesMissed(IOKitBackendKey, UInt32, UInt64 cycles) override { missed += cycles; }
};

std::atomic<bool> gStallOnce{false};
void StallOnce() {
  // The exchange clears the flag and sleeps only for the first clock read after it was set; the
  // clearing tells the main thread the stall has begun.
  if (gStallOnce.exchange(false)) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A channel's thread that could not run for a second (its process stopped:
// Ctrl-Z, a debugger) misses that second's 8000 cycles and runs on from
// now, also when the stall comes just after it read the bus time: run on
// that reading, it would see the stall and then run the second's cycles in
// a burst, delivering the frames of a time nobody read.
TEST_F(IOKitTest, AChannelStalledJustAfterReadingTheBusTimeMissesTheStallsCycles) {
  CountingIsochBackend backend;
  IOFireWireLibDeviceRef dev = OpenTheUnit(&backend);
  ASSERT_NE(dev, nullptr);
  SkyloomFireWireBusSetClockReadHook(StallOnce);
  {
    ThreeByThreeChannel channel(dev);
    ASSERT_EQ(channel.Start(), 0);
    // Lets the channel settle into its cycle loop before the stall is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gStallOnce = true;
    while (gStallOnce) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The thread is in the stall now; it runs on for a while after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(channel.Stop(), 0);
  }
  // Cleared before the hook's function can outlive this test's use of it.
  SkyloomFireWireBusSetClockReadHook(nullptr);
  // A second is 8000 cycles at 125 µs each; at least 7000 must be counted as missed rather than
  // run in a burst.
  EXPECT_GE(backend.missed.load(), 7000u) << backend.run.load() << " cycles run";
  (*dev)->Close(dev);
  (*dev)->Release(dev);
  IOObjectRelease(unit_);
}

}  // namespace
