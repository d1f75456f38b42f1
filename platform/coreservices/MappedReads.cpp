#include "platform/coreservices/MappedReads.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <mutex>

namespace {

// The read under way on this thread: where it jumps back to, and the bytes
// whose loss it answers for.
struct GuardedRead {
  sigjmp_buf* back;
  const uint8_t* from;
  const uint8_t* to;
};
thread_local GuardedRead* tRead = nullptr;

struct sigaction gEarlier;  // SIGBUS's action before ours
std::once_flag gInstalled;

void onBusError(int signal, siginfo_t* info, void* context) {
  GuardedRead* read = tRead;
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (read != nullptr && at >= read->from && at < read->to) siglongjmp(*read->back, 1);
  // Not ours: the earlier action takes it.
  if ((gEarlier.sa_flags & SA_SIGINFO) != 0 && gEarlier.sa_sigaction != nullptr) {
    gEarlier.sa_sigaction(signal, info, context);
  } else if (gEarlier.sa_handler != SIG_DFL && gEarlier.sa_handler != SIG_IGN) {
    gEarlier.sa_handler(signal);
  } else {
    // The faulting instruction runs again, under the default action.
    sigaction(SIGBUS, &gEarlier, nullptr);
  }
}

void install() {
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &gEarlier);
}

}  // namespace

bool SkyloomMapFileForReading(int fd, size_t size, SkyloomFileMapping* mapping) {
  *mapping = {};
  if (fd < 0 || size == 0) return false;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return false;
  *mapping = {static_cast<const uint8_t*>(p), size};
  return true;
}

void SkyloomUnmapFile(SkyloomFileMapping* mapping) {
  if (mapping->bytes != nullptr) munmap(const_cast<uint8_t*>(mapping->bytes), mapping->size);
  *mapping = {};
}

bool SkyloomReadMappedFile(const SkyloomFileMapping& mapping, void (*body)(void*), void* arg) {
  std::call_once(gInstalled, install);
  sigjmp_buf back;
  GuardedRead read{&back, mapping.bytes, mapping.bytes + mapping.size};
  GuardedRead* const outer = tRead;
  if (sigsetjmp(back, 1) != 0) {
    tRead = outer;
    return false;
  }
  tRead = &read;
  body(arg);
  tRead = outer;
  return true;
}
