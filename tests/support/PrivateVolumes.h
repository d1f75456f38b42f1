// Disk faults tried on real volumes: small tmpfs volumes, filled or mounted
// read-only, in a mount namespace of the test's own, so a full disk or a
// folder that cannot be written is what the kernel says, not an injected code.
//
// The test runs again in a child process (the same test program, filtered to
// this one test) that unshare(1) starts in a private mount namespace, where
// the volumes are mounted; we run as root, as CI does. Call it first in the
// test body:
//
//   std::string root;
//   if (!skyloom::test::InPrivateVolumes({{"full", 12 << 20}, {"locked", 1 << 20, true}}, &root)) return;
//   // from here on in the child: root + "/full" is an empty 12 MB tmpfs,
//   // root + "/locked" a read-only one.
//
// In the test's own process the call runs the child, fails the test when the
// child failed or never reached the body, and returns false. In the child it
// mounts the volumes and returns true. Where the namespace or a volume cannot
// be made, the test fails with the reason; it never skips. Works the same in
// the sanitizer builds (the child is the same program, with the same options).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace skyloom::test {

struct PrivateVolume {
  std::string name;      // mounted at <root>/<name>
  uint64_t bytes = 0;    // the tmpfs's size
  bool readOnly = false;
};

bool InPrivateVolumes(const std::vector<PrivateVolume>& volumes, std::string* root);

// Free bytes of the volume holding path (what an unprivileged writer may use).
uint64_t FreeBytes(const std::string& path);

// Fills the volume holding folder with the file folder/name until about
// `leave` bytes are free (to the volume's block size); returns the free bytes
// then. A failure fails the test.
uint64_t FillVolume(const std::string& folder, uint64_t leave, const std::string& name = "filler");

// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder);

}  // namespace skyloom::test
