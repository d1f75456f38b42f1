// The host's HID devices through Linux hidraw, for the IOKit layer's HID
// family (the GPUSB guide adapter among them). The hidraw class in sysfs
// lists the nodes, each device's uevent gives its vendor and product ids, the
// report descriptor read from the open node gives its elements (parsed by
// HIDReportDescriptor.h), and setting an output element writes the whole
// output report that holds it, the other fields keeping their last values.
//
// Element cookies are the elements' places in the descriptor, from 1.
// Writes wait at most a second for the node to take the report, so a device
// that stops answering gives a time-out; one that is unplugged gives
// kIOReturnNoDevice.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/iokit/IOKitBackend.h"

// Reads the report descriptor of an open node; 0, or the errno of the failure.
using HidrawDescriptorReader = std::function<int(int fd, std::vector<UInt8>* descriptor)>;
// The kernel's way: HIDIOCGRDESCSIZE, then HIDIOCGRDESC.
int HidrawReadDescriptor(int fd, std::vector<UInt8>* descriptor);

struct HidrawNode {
  UInt32 number = 0;  // N of hidrawN
  std::string path;   // devRoot + "/hidrawN"
  UInt16 bus = 0;
  UInt32 vendorID = 0;
  UInt32 productID = 0;
};
// The hidraw nodes under classRoot ("/sys/class/hidraw" on a running
// system), in number order, with the ids from each one's device/uevent
// (HID_ID=bus:vendor:product, hexadecimal); nodes whose ids cannot be read
// are left out.
std::vector<HidrawNode> HidrawNodes(const std::string& classRoot, const std::string& devRoot);

// A back end over the nodes under those roots, reading descriptors with
// `reader` (tests stand in for the kernel's ioctl; null uses it).
std::unique_ptr<IOKitBackend> NewHidrawBackend(const std::string& classRoot, const std::string& devRoot,
                                               HidrawDescriptorReader reader = nullptr);
// The real one over /sys/class/hidraw and /dev.
IOKitBackend* HidrawHIDBackend();
