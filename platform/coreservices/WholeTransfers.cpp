/*
 * Both whole-block calls share one loop that repeats pread or pwrite until all n bytes have moved.
 * It moves the buffer pointer and the file offset forward together and retries a call that EINTR
 * interrupted.
 */
#include "platform/coreservices/WholeTransfers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

template <typename Byte, typename Transfer>
bool transferAll(int fd, Byte* p, size_t n, off_t at, Transfer transfer) {
  while (n > 0) {
    const ssize_t moved = transfer(fd, p, n, at);
    if (moved < 0 && errno == EINTR) continue;
    // A zero-byte transfer also ends the loop with false, so a read past the end of the file
    // cannot spin forever.
    if (moved <= 0) return false;
    p += moved;
    n -= size_t(moved);
    at += moved;
  }
  return true;
}

}  // namespace

bool SkyloomReadAllAt(int fd, void* to, size_t n, off_t at) {
  return transferAll(fd, static_cast<uint8_t*>(to), n, at, pread);
}

bool SkyloomWriteAllAt(int fd, const void* from, size_t n, off_t at) {
  return transferAll(fd, static_cast<const uint8_t*>(from), n, at, pwrite);
}
