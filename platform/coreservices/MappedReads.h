// Reading a file through a mapping of it, which saves the copy a read makes,
// safe against the file being cut short meanwhile: a page of the mapping
// that the file no longer has raises SIGBUS when touched, which here ends
// the read with false rather than the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct SkyloomFileMapping {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// Maps `size` bytes of the open file from its start, read-only, with their
// pages mapped in at once; false (nothing mapped) when the system refuses.
bool SkyloomMapFileForReading(int fd, size_t size, SkyloomFileMapping* mapping);
void SkyloomUnmapFile(SkyloomFileMapping* mapping);

// Runs body(arg), which reads `mapping`'s bytes; false when one of them was
// no longer in the file. The body is then left where it stood: it must take
// no lock, make or free nothing, and own nothing with a destructor.
bool SkyloomReadMappedFile(const SkyloomFileMapping& mapping, void (*body)(void*), void* arg);

template <typename Body>
bool SkyloomReadMappedFile(const SkyloomFileMapping& mapping, Body& body) {
  static_assert(!std::is_pointer_v<Body>);
  return SkyloomReadMappedFile(mapping, [](void* b) { (*static_cast<Body*>(b))(); }, &body);
}
