/*
 * Serves HID devices through hidraw nodes. HidrawNodes lists the hidrawN entries of the sysfs
 * class directory with the ids from their uevent files; HIDDevices turns each into a key (node
 * number plus one). HIDOpen opens the node, parses its report descriptor and keeps one zeroed
 * buffer per output report in a table guarded by tableLock_. HIDSetElementValue packs the value
 * into a copy of that buffer, writes the ID byte plus the data through a poll-bounded write, and
 * keeps the copy only when the whole report went out. HIDClose takes the entry out of the table
 * first, then closes the descriptor under the device's own lock.
 */
#include "platform/iokit/HidrawBackend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/iokit/HIDReportDescriptor.h"

namespace {

// How long a write waits for the node to take a report.
constexpr int kWriteTimeoutMs = 1000;
constexpr IOReturn kNotPrivileged = (IOReturn)0xE00002C1;

// Any errno not listed here, ENOSPC for one, becomes kIOReturnError.
IOReturn FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
    case EPIPE:
    case ESHUTDOWN: return kIOReturnNoDevice;  // unplugged, or never there
    case EACCES:
    case EPERM: return kNotPrivileged;  // no udev rule for the node
    case EBUSY: return kIOReturnBusy;
    case ENOMEM: return kIOReturnNoMemory;
    case EAGAIN:
    case ETIMEDOUT: return kIOReturnTimeout;
    case ENOTTY:
    case EINVAL: return kIOReturnUnsupported;
    default: return kIOReturnError;
  }
}

// "HID_ID=0003:0000134A:00009020" in a device's uevent.
bool ReadIds(const std::string& uevent, HidrawNode* node) {
  // Only the first HID_ID line is read; a file with none gives false.
  std::ifstream in(uevent);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    unsigned bus = 0, vendor = 0, product = 0;
    char tail = 0;
    // The trailing %c makes sscanf return 4 when anything follows the product, and such a line is
    // refused. "0003:0000134A:00009020" gives bus 3, vendor 0x134A and product 0x9020.
    if (sscanf(line.c_str() + 7, "%x:%x:%x%c", &bus, &vendor, &product, &tail) != 3) return false;
    node->bus = UInt16(bus);
    node->vendorID = vendor;
    node->productID = product;
    return true;
  }
  return false;
}

// The number N of "hidrawN"; false for any other name.
bool NodeNumber(const char* name, UInt32* number) {
  // hidraw12 gives 12. "hidraw12a" fails at *end. A bare "hidraw" fails the digit check before
  // strtoul could read an empty number.
  if (strncmp(name, "hidraw", 6) != 0 || name[6] < '0' || name[6] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(name + 6, &end, 10);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFF) return false;
  *number = UInt32(n);
  return true;
}

// Shared through shared_ptr, so a call that looked a device up keeps it alive after HIDClose has
// erased it; fd -1 then tells that call the device is closed.
struct OpenDevice {
  std::mutex lock;  // one report at a time, in the order the fields change
  int fd = -1;
  HIDReportLayout layout;
  // Holds the last data written for each output report, so setting one field resends the others
  // unchanged.
  std::map<UInt8, std::vector<UInt8>> outputs;  // each output report's data, by ID
};

class HidrawBackend : public IOKitNoCameraBackend {
 public:
  HidrawBackend(std::string classRoot, std::string devRoot, HidrawDescriptorReader reader)
      : classRoot_(std::move(classRoot)), devRoot_(std::move(devRoot)), reader_(std::move(reader)) {
    // A null reader falls back to the kernel ioctls.
    if (!reader_) reader_ = HidrawReadDescriptor;
  }
  ~HidrawBackend() override {
    for (auto& [key, device] : open_)
      if (device->fd >= 0) close(device->fd);
  }

  const char* Name() const override { return "hidraw"; }

  // Keys are the node numbers plus one, so that 0 stays unused.
  std::vector<IOKitHIDDeviceInfo> HIDDevices() override {
    std::vector<IOKitHIDDeviceInfo> devices;
    for (const HidrawNode& n : HidrawNodes(classRoot_, devRoot_))
      devices.push_back({IOKitBackendKey(n.number) + 1, n.vendorID, n.productID});
    return devices;
  }

  // Checks the table, then opens and parses without holding tableLock_, then checks again before
  // inserting. When two opens of one key race, both may parse, but the second to insert closes its
  // descriptor and returns kIOReturnExclusiveAccess.
  IOReturn HIDOpen(IOKitBackendKey key, UInt32) override {
    {
      std::lock_guard<std::mutex> g(tableLock_);
      if (open_.count(key)) return kIOReturnExclusiveAccess;
    }
    auto device = std::make_shared<OpenDevice>();
    // Non-blocking, so that Write waits in poll with a deadline rather than blocking in write.
    device->fd = open(Path(key).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device->fd < 0) return FromErrno(errno);
    if (IOReturn r = Describe(device->fd, &device->layout)) {
      close(device->fd);
      return r;
    }
    // One zero-filled buffer per output report ID, sized by ReportBytes: a 12-bit report gets 2
    // bytes.
    for (const HIDReportLayout::Report& report : device->layout.reports)
      if (report.kind == HIDElementKind::Output)
        device->outputs[report.reportID].assign(device->layout.ReportBytes(report.kind, report.reportID), 0);
    std::lock_guard<std::mutex> g(tableLock_);
    if (open_.count(key)) {
      close(device->fd);
      return kIOReturnExclusiveAccess;
    }
    open_[key] = std::move(device);
    return kIOReturnSuccess;
  }

  void HIDClose(IOKitBackendKey key) override {
    std::shared_ptr<OpenDevice> device;
    {
      std::lock_guard<std::mutex> g(tableLock_);
      auto it = open_.find(key);
      if (it == open_.end()) return;
      device = it->second;
      open_.erase(it);
    }
    // Waiting for the device lock lets a write in progress finish. Setting fd to -1 afterwards
    // makes any later holder of the same shared_ptr return kIOReturnNotOpen.
    std::lock_guard<std::mutex> g(device->lock);  // a write in progress ends first
    close(device->fd);
    device->fd = -1;
  }

  // An open device's parsed layout is reused; otherwise the node is opened read-only just long
  // enough to read and parse its descriptor.
  IOReturn HIDElements(IOKitBackendKey key, std::vector<IOKitHIDElementInfo>* elements) override {
    HIDReportLayout layout;
    if (std::shared_ptr<OpenDevice> device = Find(key)) {
      layout = device->layout;
    } else {
      // The elements can be listed without opening the interface.
      const int fd = open(Path(key).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return FromErrno(errno);
      const IOReturn r = Describe(fd, &layout);
      close(fd);
      if (r != kIOReturnSuccess) return r;
    }
    elements->clear();
    for (const HIDReportElement& e : layout.elements) elements->push_back({true, e.cookie});
    return kIOReturnSuccess;
  }

  IOReturn HIDSetElementValue(IOKitBackendKey key, UInt32 cookie, SInt32 value) override {
    std::shared_ptr<OpenDevice> device = Find(key);
    if (!device) return kIOReturnNotOpen;
    std::lock_guard<std::mutex> g(device->lock);
    // Checked again under the device lock, because HIDClose may have closed the node after Find
    // returned.
    if (device->fd < 0) return kIOReturnNotOpen;
    const HIDReportElement* e = device->layout.Find(cookie);
    if (!e || e->kind != HIDElementKind::Output || e->constant) return kIOReturnBadArgument;
    // Works on a copy, so a failed pack or write leaves the stored report as it was.
    std::vector<UInt8> data = device->outputs[e->reportID];
    if (!HIDPackElementValue(*e, value, &data)) return kIOReturnBadArgument;
    // The first byte names the report; 0 on a device without report IDs.
    std::vector<UInt8> report;
    report.reserve(data.size() + 1);
    report.push_back(e->reportID);
    report.insert(report.end(), data.begin(), data.end());
    const IOReturn r = Write(device->fd, report);
    // The stored data changes only after a complete write.
    if (r == kIOReturnSuccess) device->outputs[e->reportID] = std::move(data);
    return r;
  }

 private:
  std::string Path(IOKitBackendKey key) const { return devRoot_ + "/hidraw" + std::to_string(key - 1); }

  // Returns a copy of the shared_ptr taken under tableLock_, so the caller can use the device
  // after the lock is released.
  std::shared_ptr<OpenDevice> Find(IOKitBackendKey key) {
    std::lock_guard<std::mutex> g(tableLock_);
    auto it = open_.find(key);
    return it == open_.end() ? nullptr : it->second;
  }

  // A reader failure is mapped through FromErrno. A descriptor the parser refuses gives
  // kIOReturnUnsupported, with the reason printed on stderr.
  IOReturn Describe(int fd, HIDReportLayout* layout) {
    std::vector<UInt8> descriptor;
    if (int error = reader_(fd, &descriptor)) return FromErrno(error);
    std::string why;
    if (!HIDParseReportDescriptor(descriptor.data(), descriptor.size(), layout, &why)) {
      fprintf(stderr, "hidraw report descriptor refused: %s\n", why.c_str());
      return kIOReturnUnsupported;
    }
    return kIOReturnSuccess;
  }

  // Each pass recomputes the time left, so retries after EINTR or EAGAIN share the one-second
  // budget. A short write gives kIOReturnError and is not retried.
  static IOReturn Write(int fd, const std::vector<UInt8>& report) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kIOReturnTimeout;
      pollfd p{fd, POLLOUT, 0};
      const int n = poll(&p, 1, int(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FromErrno(errno);
      if (n == 0) return kIOReturnTimeout;
      // A node whose device went away hangs up instead of taking reports.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return kIOReturnNoDevice;
      const ssize_t w = write(fd, report.data(), report.size());
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w < 0) return FromErrno(errno);
      return size_t(w) == report.size() ? kIOReturnSuccess : kIOReturnError;
    }
  }

  std::string classRoot_, devRoot_;
  HidrawDescriptorReader reader_;
  std::mutex tableLock_;
  std::map<IOKitBackendKey, std::shared_ptr<OpenDevice>> open_;
};

}  // namespace

int HidrawReadDescriptor(int fd, std::vector<UInt8>* descriptor) {
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return errno;
  // The size must fit the fixed value array of hidraw_report_descriptor, which holds
  // HID_MAX_DESCRIPTOR_SIZE bytes.
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return EINVAL;
  hidraw_report_descriptor d{};
  d.size = UInt32(size);
  if (ioctl(fd, HIDIOCGRDESC, &d) < 0) return errno;
  descriptor->assign(d.value, d.value + d.size);
  return 0;
}

// A missing class directory gives an empty list. readdir returns entries in no set order, hence
// the sort by node number.
std::vector<HidrawNode> HidrawNodes(const std::string& classRoot, const std::string& devRoot) {
  std::vector<HidrawNode> nodes;
  DIR* dir = opendir(classRoot.c_str());
  if (!dir) return nodes;
  while (dirent* e = readdir(dir)) {
    HidrawNode node;
    if (!NodeNumber(e->d_name, &node.number)) continue;
    if (!ReadIds(classRoot + "/" + e->d_name + "/device/uevent", &node)) continue;
    node.path = devRoot + "/" + e->d_name;
    nodes.push_back(std::move(node));
  }
  closedir(dir);
  std::sort(nodes.begin(), nodes.end(), [](const HidrawNode& a, const HidrawNode& b) { return a.number < b.number; });
  return nodes;
}

std::unique_ptr<IOKitBackend> NewHidrawBackend(const std::string& classRoot, const std::string& devRoot,
                                               HidrawDescriptorReader reader) {
  return std::make_unique<HidrawBackend>(classRoot, devRoot, std::move(reader));
}

IOKitBackend* HidrawHIDBackend() {
  // Created on the first call and released from its unique_ptr, so the one instance stays for the
  // rest of the process.
  static IOKitBackend* backend = NewHidrawBackend("/sys/class/hidraw", "/dev").release();
  return backend;
}
