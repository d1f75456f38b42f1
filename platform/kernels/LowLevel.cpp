/*
 * Out-of-line bodies of the leaf helpers declared in LowLevel.h: integer clamps, the alignment
 * test, the prefetch-word packing, vector-unit detection through Gestalt and host_info, and a
 * cache-line release. myReleaseCacheLines first checks myMayRunOnSeveralCores and reads the flush
 * capability only once.
 */
#include "platform/kernels/LowLevel.h"

#include <sched.h>

#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/coreservices/CoreServices.h"
#include "platform/mach/Mach.h"

// Taking the address makes the library carry an out-of-line myMemCpy.
extern void (*const gMyMemCpyOutOfLine)(void*, const void*, UInt32);
void (*const gMyMemCpyOutOfLine)(void*, const void*, UInt32) = &myMemCpy;

// Example: -5 is 0xFFFFFFFB; the xor gives 4, and adding 1 gives 5.
SInt32 myAbsU32(SInt32 value) {
  if (value >= 0) return value;
  // Two's complement without signed overflow: the most negative value stays.
  return SInt32((UInt32(value) ^ 0xFFFFFFFFu) + 1u);
}

SInt32 myTruncateU16(SInt32 value) {
  if (value < 0) return 0;
  if (value > 65535) return 65535;
  return value;
}

UInt8 myIsBuffer16ByteAligned(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 0xF) == 0 ? 1 : 0;
}

// Packs blockSize into bits 24-28, blockCount into bits 16-23 and blockStride into bits 0-15,
// dropping any higher bits: (16, 4, 256) gives 0x10040100.
UInt32 mySkyloomPrefetch(UInt32 blockSize, SInt32 blockCount, UInt32 blockStride) {
  return ((blockSize & 0x1Fu) << 24) | ((UInt32(blockCount) & 0xFFu) << 16) |
         (blockStride & 0xFFFFu);
}

// A failed Gestalt returns its error, and a clear 0x10 bit returns noErr with both flags 0.
// Otherwise isG5 comes from the host's CPU type and subtype, and host_info's result is returned.
OSStatus mySkyloomCheckForSIMD(UInt8* hasVector, UInt8* isG5) {
  *hasVector = 0;
  *isG5 = 0;
  SInt32 features = 0;
  OSErr err = Gestalt(FOUR_CHAR_CODE("ppcf"), &features);
  if (err != noErr) return err;
  if ((features & 0x10) == 0) return noErr;
  *hasVector = 1;
  host_basic_info info{};
  mach_msg_type_number_t count = HOST_BASIC_INFO_COUNT;
  kern_return_t kr = host_info(mach_host_self(), HOST_BASIC_INFO,
                               reinterpret_cast<host_info_t>(&info), &count);
  if (info.cpu_type == CPU_TYPE_POWERPC && info.cpu_subtype == CPU_SUBTYPE_POWERPC_970) *isG5 = 1;
  return kr;
}

namespace {
#if defined(__x86_64__)
__attribute__((target("clflushopt"))) void flushLinesOpt(const char* p, const char* end) {
  for (; p < end; p += 64) _mm_clflushopt(const_cast<char*>(p));
  _mm_sfence();
}
void flushLines(const char* p, const char* end) {
  for (; p < end; p += 64) _mm_clflush(p);
}
bool hasFlushOpt() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 23)) != 0;
}
#endif
}  // namespace

bool myMayRunOnSeveralCores() {
  cpu_set_t cores;
  return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) >= 2;
}

void myReleaseCacheLines(const void* buffer, size_t bytes) {
#if defined(__x86_64__)
  if (buffer == nullptr || bytes == 0 || !myMayRunOnSeveralCores()) return;
  static const bool opt = hasFlushOpt();
  // Rounding down to a 64-byte boundary covers the first partial line, and stepping while below
  // end covers the last. For example, buffer 0x1010 with 100 bytes flushes the lines at 0x1000 and
  // 0x1040.
  const char* begin = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(buffer) & ~uintptr_t(63));
  const char* end = static_cast<const char*>(buffer) + bytes;
  if (opt)
    flushLinesOpt(begin, end);
  else
    flushLines(begin, end);
#else
  (void)buffer;
  (void)bytes;
#endif
}
