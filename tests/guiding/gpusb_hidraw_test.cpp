// The GPUSB adapter through the hidraw back end, on a stand-in node whose
// report descriptor is a hand-made copy of each of the adapter's layouts:
// matching by ids in sysfs, the elements from the descriptor, and each
// output report written to the node, byte for byte, from open to close; an
// adapter unplugged in the middle of a guide pulse.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "records/CameraWindowData.h"
#include "guiding/Guiding.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/iokit/IOKitLib.h"
#include "tests/guiding/HidrawStandIn.h"

namespace {

using Bytes = std::vector<UInt8>;

// One 8-bit input and one 8-bit output in a vendor collection: elements
// 0 (the collection), 1 (input) and 2 (the output holding every line).
const Bytes kThreeElementLayout = {
    0x06, 0x00, 0xFF,  // usage page (vendor)
    0x09, 0x01,        // usage
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x01,        //   report count 1
    0x09, 0x01,        //   usage
    0x81, 0x02,        //   input (data, variable)
    0x09, 0x02,        //   usage
    0x91, 0x02,        //   output (data, variable)
    0xC0,              // end collection
};

// Eight 1-bit inputs (elements 1-8), six 1-bit outputs (elements 9-14, lines
// 0-5 at bits 0-5 of the output report) and two bits of padding (15).
const Bytes kSixLineLayout = {
    0x06, 0x00, 0xFF,  // usage page (vendor)
    0x09, 0x01,        // usage
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x25, 0x01,        //   logical maximum 1
    0x75, 0x01,        //   report size 1
    0x95, 0x08,        //   report count 8
    0x09, 0x01,        //   usage
    0x81, 0x02,        //   input (data, variable)
    0x95, 0x06,        //   report count 6
    0x09, 0x02,        //   usage
    0x91, 0x02,        //   output (data, variable)
    0x95, 0x01,        //   report count 1
    0x75, 0x02,        //   report size 2
    0x91, 0x03,        //   output (constant): padding
    0xC0,              // end collection
};

class GPUSBHidrawTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = SkyloomIOKitLiveObjectCount(); }
  void TearDown() override {
    IOKitSetBackends({});
    EXPECT_EQ(SkyloomIOKitLiveObjectCount(), baseline_);
  }
  long baseline_ = 0;
};

// Each report is the report byte 0 (the adapter numbers none) and the
// output byte, whose bit n is line n: the three-element device's mask, or
// the six lines' elements packed at bits 0-5.
TEST_F(GPUSBHidrawTest, EachLayoutWritesItsReportsFromOpenToClose) {
  struct Case {
    const char* name;
    const Bytes& descriptor;
    SInt32 elements;
    Bytes open, lines, close;
  };
  const Case cases[] = {
      {"three elements", kThreeElementLayout, 3,
       {0, 0x20},  // start state: line 5 on
       {0, 0x22, 0, 0x26, 0, 0x24},
       {0, 0x30}},  // stop state: lines 4 and 5 on
      {"six lines", kSixLineLayout, 16,
       {0, 0x00, 0, 0x00, 0, 0x00, 0, 0x00, 0, 0x00, 0, 0x20},  // lines 0-4 off, then 5 on
       {0, 0x22, 0, 0x26, 0, 0x24},
       {0, 0x24, 0, 0x24, 0, 0x20, 0, 0x20, 0, 0x30}},  // lines 0-3 off, then 4 on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HidrawStandIn node(c.descriptor);
    ASSERT_TRUE(node.Ok());
    IOKitSetBackends({node.Backend()});
    GPUSBDevice* d = myOpenGPUSBDevice();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mElementCount, c.elements);
    EXPECT_EQ(node.Read(c.open.size()), c.open);
    // Line 1 then line 2 on, then line 1 off again.
    EXPECT_EQ(mySetGPUSBDeviceValue(d, 1, 1), noErr);
    EXPECT_EQ(mySetGPUSBDeviceValue(d, 2, 1), noErr);
    EXPECT_EQ(mySetGPUSBDeviceValue(d, 1, 0), noErr);
    EXPECT_EQ(node.Read(c.lines.size()), c.lines);
    EXPECT_EQ(mySetGPUSBDeviceValue(d, 6, 1), paramErr);
    EXPECT_EQ(myCloseGPUSB(d), noErr);
    EXPECT_EQ(node.Read(c.close.size()), c.close);
    // The close let go of the node: it opens again.
    d = myOpenGPUSBDevice();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(myCloseGPUSB(d), noErr);
    IOKitSetBackends({});
  }
}

TEST_F(GPUSBHidrawTest, OtherDevicesAndUnreadableDescriptorsOpenNothing) {
  {
    HidrawStandIn other(kThreeElementLayout, 0x134A, 0x9021);
    ASSERT_TRUE(other.Ok());
    IOKitSetBackends({other.Backend()});
    EXPECT_EQ(myOpenGPUSBDevice(), nullptr);
  }
  // The adapter is found but cannot be opened, and nothing is written to it:
  // its descriptor is cut off inside an item, or the node is no HID device
  // and the kernel's descriptor request fails on it.
  auto refused = [](HidrawStandIn& node, IOKitBackend* backend) {
    ASSERT_TRUE(node.Ok());
    IOKitSetBackends({backend});
    testing::internal::CaptureStderr();
    EXPECT_EQ(myOpenGPUSBDevice(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("open GPUSB Failed 0xE00002C7"), std::string::npos) << err;
    EXPECT_TRUE(node.Quiet().empty());
  };
  HidrawStandIn broken(Bytes(kThreeElementLayout.begin(), kThreeElementLayout.end() - 3));
  refused(broken, broken.Backend());
  HidrawStandIn notHid(kThreeElementLayout);
  refused(notHid, notHid.KernelBackend());
}

SInt32 Load(SInt32& v) { return std::atomic_ref<SInt32>(v).load(); }

// The adapter is pulled out while a guide pulse holds line 1 on: the pulse
// ends on its own and its stop fails instead of waiting on the node; the
// stop-all after it reports the missing device, and the close returns.
TEST_F(GPUSBHidrawTest, AnAdapterUnpluggedMidPulseGivesAnError) {
  HidrawStandIn node(kThreeElementLayout);
  ASSERT_TRUE(node.Ok());
  IOKitSetBackends({node.Backend()});
  GPUSBDevice* gpusb = myOpenGPUSBDevice();
  ASSERT_NE(gpusb, nullptr);
  EXPECT_EQ(node.Read(2), (Bytes{0, 0x20}));

  MountCntlDevice device{};
  device.mOpen = 1;
  device.mKind = kMountCntlGPUSB;
  device.mAdapterHandle = gpusb;
  ASSERT_EQ(myInitMountCntlThreadObjects(&device), noErr);
  MyCameraWindowDataStruct record{};
  record.mScopeControlActive = 1;
  record.mGuidingOn = 1;
  record.mMountCntlDeviceKind = kMountCntlGPUSB;
  record.mpMountCntlDevicePtr = &device;

  ASSERT_EQ(myKickOffSerialTimer(&record, kMountRAWest, 1500.0, kMountDecNorth, -1.0), noErr);
  EXPECT_EQ(node.Read(2), (Bytes{0, 0x22}));
  node.Vanish();
  for (int i = 0; i < 2000 && (Load(record.mPulseInProgress) != 0 || Load(device.mPulseThreadRunning) != 0); i++)
    SkyloomSleepMicroseconds(5000);
  EXPECT_EQ(Load(device.mPulseThreadRunning), 0);
  EXPECT_EQ(Load(record.mPulseInProgress), 0);
  EXPECT_EQ(mySendMountCntlDevice(&device, kMountCntlGPUSB, kMountStopAll, 0.0), kIOReturnNoDevice);
  EXPECT_EQ(mySetGPUSBDeviceValue(gpusb, 1, 0), kIOReturnNoDevice);
  EXPECT_EQ(myCloseGPUSB(gpusb), noErr);
  pthread_mutex_destroy(&device.mPulseMutex);
  pthread_cond_destroy(&device.mPulseCondition);
  pthread_mutex_destroy(&device.mReplyMutex);
  pthread_cond_destroy(&device.mReplyCondition);
  // Gone from sysfs, it is no longer found.
  EXPECT_EQ(myOpenGPUSBDevice(), nullptr);
}

}  // namespace
