// A stand-in for a hidraw device, driven through the real hidraw back end:
// a made-up sysfs class folder whose hidrawN/device/uevent carries the ids,
// and a device node hidrawN that is the slave of a pseudo-terminal in raw
// mode, so the back end opens, polls and writes a real node and the test
// reads each report from the master end. Only the report-descriptor ioctl,
// which a terminal cannot answer, is stood in for: the reader hands out the
// given descriptor for this node and refuses any other as the kernel would.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/iokit/HidrawBackend.h"

class HidrawStandIn {
 public:
  HidrawStandIn(std::vector<UInt8> descriptor, UInt32 vendorID = 0x134A, UInt32 productID = 0x9020,
                UInt32 number = 3) {
    char root[] = "/tmp/skyloom-hidraw-XXXXXX";
    if (!mkdtemp(root)) return;
    root_ = root;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, slave, sizeof slave) != 0)
      return;
    termios t;
    if (tcgetattr(master_, &t) != 0) return;
    cfmakeraw(&t);
    if (tcsetattr(master_, TCSANOW, &t) != 0) return;
    struct stat st;
    if (stat(slave, &st) != 0) return;
    const std::string name = "hidraw" + std::to_string(number);
    mkdir((root_ + "/class").c_str(), 0755);
    mkdir((root_ + "/dev").c_str(), 0755);
    mkdir((root_ + "/class/" + name).c_str(), 0755);
    mkdir((root_ + "/class/" + name + "/device").c_str(), 0755);
    char ids[64];
    snprintf(ids, sizeof ids, "HID_ID=0003:%08X:%08X\n", unsigned(vendorID), unsigned(productID));
    std::ofstream(root_ + "/class/" + name + "/device/uevent") << "DRIVER=hid-generic\n"
                                                                   << ids << "HID_NAME=stand-in\n";
    node_ = root_ + "/dev/" + name;
    if (symlink(slave, node_.c_str()) != 0) return;
    auto reader = [rdev = st.st_rdev, bytes = std::move(descriptor)](int fd, std::vector<UInt8>* out) {
      struct stat s;
      if (fstat(fd, &s) != 0) return errno;
      if (!S_ISCHR(s.st_mode) || s.st_rdev != rdev) return ENOTTY;
      *out = bytes;
      return 0;
    };
    backend_ = NewHidrawBackend(root_ + "/class", root_ + "/dev", reader);
  }
  ~HidrawStandIn() {
    backend_.reset();
    kernelBackend_.reset();
    if (master_ >= 0) close(master_);
    if (!root_.empty()) {
      std::string cmd = "rm -rf '" + root_ + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
  }
  HidrawStandIn(const HidrawStandIn&) = delete;
  HidrawStandIn& operator=(const HidrawStandIn&) = delete;

  bool Ok() const { return backend_ != nullptr; }
  IOKitBackend* Backend() { return backend_.get(); }
  // A back end over the same node that asks the kernel for the descriptor,
  // as the program does: a terminal is no HID device and refuses.
  IOKitBackend* KernelBackend() {
    if (!kernelBackend_) kernelBackend_ = NewHidrawBackend(root_ + "/class", root_ + "/dev");
    return kernelBackend_.get();
  }

  // The next n bytes the program wrote to the node; a generous guard, not a
  // time asserted, ends the wait with what came.
  std::vector<UInt8> Read(size_t n) {
    std::vector<UInt8> out;
    for (int waits = 0; out.size() < n && waits < 100; waits++) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      UInt8 buffer[256];
      const ssize_t got = read(master_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got > 0) out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  // What the program writes before the node has been quiet for a while
  // (a fifth of a second): for checking that nothing more was written.
  std::vector<UInt8> Quiet() {
    std::vector<UInt8> out;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
      UInt8 buffer[256];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  // The device is unplugged: its node and class entry go, and the node the
  // program holds open hangs up.
  void Vanish() {
    close(master_);
    master_ = -1;
    unlink(node_.c_str());
    std::string cmd = "rm -rf '" + root_ + "/class'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

 private:
  std::string root_, node_;
  int master_ = -1;
  std::unique_ptr<IOKitBackend> backend_, kernelBackend_;
};
