/*
 * Provides the system services the rest of the program calls: clocks, atomic integer helpers,
 * Gestalt answers, 16.16 fixed-point arithmetic, handles and pointer blocks, beeps and date
 * conversions, most with hooks for tests. Monotonic time flows through SkyloomMicroseconds, which
 * prefers an installed source and otherwise reads SkyloomPacedMicroseconds. SkyloomSetTimeScale
 * installs such a source whenever time runs at another speed, so both paths read one scaled clock.
 * Installed sources for time, sleep, dates and Gestalt sit behind their own mutexes, and atomic
 * flags let the common path skip the time and sleep locks. Handles keep a size and a lock state
 * beside their master pointer, and allocation failures can be forced by count.
 */
#include "platform/coreservices/CoreServices.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/coreservices/CivilDates.h"

// ---------------------------------------------------------------- time

namespace {
// The origin of TickCount: ticks count from the moment this file's static initialisation ran.
const std::chrono::steady_clock::time_point gProcessStart = std::chrono::steady_clock::now();
// The flag keeps the lock off the clock's path until a test installs a source.
std::atomic<bool> gMonotonicInjected{false};
std::mutex gMonotonicLock;
std::function<UInt64()> gMonotonicSource;
}

// An empty function clears the source and turns the flag off, which sends reads back to the paced
// clock.
void SkyloomSetMonotonicTimeSource(std::function<UInt64()> microseconds) {
  std::lock_guard<std::mutex> lock(gMonotonicLock);
  gMonotonicSource = std::move(microseconds);
  gMonotonicInjected.store(bool(gMonotonicSource), std::memory_order_release);
}

bool SkyloomMonotonicTimeIsInjected() { return gMonotonicInjected.load(std::memory_order_acquire); }

UInt64 SkyloomMicroseconds() {
  // The source is called with gMonotonicLock held, so it must not install a new source itself.
  if (gMonotonicInjected.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(gMonotonicLock);
    // A source cleared between the flag check and taking the lock falls through to the paced
    // clock.
    if (gMonotonicSource) return gMonotonicSource();
  }
  return SkyloomPacedMicroseconds();
}

void Microseconds(UnsignedWide* microTickCount) {
  if (!microTickCount) return;
  UInt64 us = SkyloomMicroseconds();
  // Splits the 64-bit count into two 32-bit halves; for example, 0x100000005 gives hi 1 and lo 5.
  microTickCount->hi = UInt32(us >> 32);
  microTickCount->lo = UInt32(us);
}

namespace {

// Raw steady-clock microseconds, never scaled; every scaled reading is computed from this value.
UInt64 steadyMicros() {
  return UInt64(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Real wall time in Unix seconds with a nanosecond fraction; it becomes the new wall origin
// whenever a scale starts from k = 1 or returns to it.
double wallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The scale and where the clocks stood when it was set; the scaled monotonic
// time is scaledOrigin + (real - realOrigin) x k.
struct ClockScale {
  double k = 1.0;
  UInt64 realOrigin = 0;
  UInt64 scaledOrigin = 0;
  double wallOrigin = 0.0;  // the scaled wall clock at scaledOrigin
};
std::mutex gScaleLock;
ClockScale gScale;
std::atomic<double> gScaleFactor{1.0};
std::atomic<SInt64> gScaleOffset{0};  // at k = 1: the clock's lead on the steady clock

// A realOrigin of 0 marks the state before any scale was set; after that, the elapsed real time is
// stretched by k from the origins. For example, with origins of 1,000,000 real and 5,000,000
// scaled and k = 2, a real time of 1,500,000 gives 5,000,000 + 500,000 x 2 = 6,000,000.
UInt64 scaledMicros(const ClockScale& s, UInt64 real) {
  if (s.realOrigin == 0) return real;  // never scaled
  return s.scaledOrigin + UInt64(std::llround(double(real - s.realOrigin) * s.k));
}

}  // namespace

void SkyloomSetTimeScale(double k) {
  // Zero, negative and NaN factors all become 1, because !(k > 0) is also true for NaN.
  if (!(k > 0.0)) k = 1.0;
  std::unique_lock<std::mutex> lock(gScaleLock);
  const UInt64 real = steadyMicros();
  const bool wasScaled = gScale.k != 1.0;
  // The monotonic clock goes on from where it stood, also back at k = 1
  // (timers already scheduled on it keep their places); the wall clock
  // returns to the real one then.
  const UInt64 scaledNow = scaledMicros(gScale, real);
  double wall = wallSeconds();
  // Moving from one scale straight to another keeps the scaled wall clock continuous instead of
  // jumping back to real time.
  if (wasScaled && k != 1.0) wall = gScale.wallOrigin + double(scaledNow - gScale.scaledOrigin) * 1e-6;
  gScale = ClockScale{k, real, scaledNow, wall};
  gScaleFactor.store(k, std::memory_order_release);
  // The offset lets the k = 1 path read the clock without a lock once scaling ends, because the
  // clock stays ahead of or behind the steady clock by this much. For example, scaled 6,000,000 at
  // real 1,500,000 leaves an offset of 4,500,000.
  gScaleOffset.store(SInt64(scaledNow) - SInt64(real), std::memory_order_release);
  lock.unlock();  // the clock's readers take the source's lock, then this one
  if (k == 1.0) {
    SkyloomSetMonotonicTimeSource(nullptr);
  } else {
    // While time runs faster, run loops look at the clock often.
    SkyloomSetMonotonicTimeSource([] { return SkyloomPacedMicroseconds(); });
  }
}

UInt64 SkyloomPacedMicroseconds() {
  const double k = gScaleFactor.load(std::memory_order_acquire);
  // At k = 1 no lock is taken: the result is steady time plus the stored offset, which is zero
  // until a scale has been set.
  if (k == 1.0) return UInt64(SInt64(steadyMicros()) + gScaleOffset.load(std::memory_order_acquire));
  // Other factors need all of gScale at once, so they read it under the lock.
  std::lock_guard<std::mutex> lock(gScaleLock);
  return scaledMicros(gScale, steadyMicros());
}

double SkyloomTimeScale() { return gScaleFactor.load(std::memory_order_acquire); }

// Gives a scaled wall time only while time is scaled; false tells the caller to use the real wall
// clock. The factor is checked again under the lock because it may have changed after the
// lock-free check.
bool SkyloomScaledWallClock(double* unixSeconds) {
  if (gScaleFactor.load(std::memory_order_acquire) == 1.0) return false;
  std::lock_guard<std::mutex> lock(gScaleLock);
  if (gScale.k == 1.0) return false;
  const UInt64 now = scaledMicros(gScale, steadyMicros());
  if (unixSeconds) *unixSeconds = gScale.wallOrigin + double(now - gScale.scaledOrigin) * 1e-6;
  return true;
}

UInt32 TickCount() {
  static const UInt64 start = UInt64(
      std::chrono::duration_cast<std::chrono::microseconds>(gProcessStart.time_since_epoch()).count());
  const UInt64 now = SkyloomPacedMicroseconds();
  const UInt64 us = now > start ? now - start : 0;
  // Sixtieths of a second on the paced clock since process start, truncated; for example, 2.5 s
  // gives 2,500,000 x 60 / 1,000,000 = 150. A reading below the start counts as 0 instead of
  // wrapping.
  return UInt32(us * 60u / 1000000u);
}

namespace {
// The flag keeps the lock off the sleeps' path until a test installs a source;
// a sleeper holds its own reference, so a replacement never pulls the
// function from under it.
std::atomic<bool> gSleepInjected{false};
std::mutex gSleepLock;
std::shared_ptr<const std::function<void(UInt64)>> gSleepSource;
}  // namespace

void SkyloomSetSleepSource(std::function<void(UInt64 micros)> sleep) {
  std::lock_guard<std::mutex> lock(gSleepLock);
  // An empty function stores null and clears the flag, which returns sleeps to real sleeping.
  gSleepSource = sleep ? std::make_shared<const std::function<void(UInt64)>>(std::move(sleep)) : nullptr;
  gSleepInjected.store(bool(gSleepSource), std::memory_order_release);
}

void SkyloomSleepMicroseconds(UInt64 micros) {
  if (gSleepInjected.load(std::memory_order_acquire)) {
    // The reference is copied under the lock and called outside it, so a slow injected sleep never
    // holds the lock, and the function lives until it returns.
    std::shared_ptr<const std::function<void(UInt64)>> source;
    {
      std::lock_guard<std::mutex> lock(gSleepLock);
      source = gSleepSource;
    }
    if (source) {
      (*source)(micros);
      return;
    }
  }
  const double k = SkyloomTimeScale();
  // Real sleeps shrink by the scale so that the paced clock moves by about the amount asked for;
  // at k = 4, a request for 1,000 microseconds sleeps 250. Injected sleeps receive the unscaled
  // amount.
  if (k != 1.0) micros = UInt64(double(micros) / k);
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

// ---------------------------------------------------------------- atomics

SInt32 IncrementAtomic(SInt32* value) { return std::atomic_ref<SInt32>(*value).fetch_add(1); }
// Each of these returns the value before the change; for example, IncrementAtomic on 5 leaves 6
// and returns 5.
SInt32 DecrementAtomic(SInt32* value) { return std::atomic_ref<SInt32>(*value).fetch_sub(1); }
SInt32 AddAtomic(SInt32 amount, SInt32* value) {
  return std::atomic_ref<SInt32>(*value).fetch_add(amount);
}
Boolean CompareAndSwap(SInt32 oldValue, SInt32 newValue, SInt32* value) {
  // compare_exchange_strong does not fail spuriously, so 0 means the value really differed from
  // oldValue.
  return std::atomic_ref<SInt32>(*value).compare_exchange_strong(oldValue, newValue) ? 1 : 0;
}

// ---------------------------------------------------------------- Gestalt

namespace {
std::mutex gGestaltLock;
std::function<OSErr(OSType, SInt32*)> gGestaltResponder;

long cpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on error, so at least one processor is always reported.
  return n > 0 ? n : 1;
}

// Processor clock in MHz from /proc/cpuinfo; a plausible value when absent.
long cpuMHz() {
  // Read once per process: the first "cpu MHz" line whose value lies from 1 up to below 100000
  // wins, and its fraction is dropped.
  static const long mhz = [] {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("cpu MHz", 0) == 0) {
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          double v = std::strtod(line.c_str() + colon + 1, nullptr);
          if (v >= 1.0 && v < 100000.0) return long(v);
        }
      }
    }
    return 2000L;
  }();
  return mhz;
}
}  // namespace

void SkyloomSetGestaltResponder(std::function<OSErr(OSType, SInt32*)> responder) {
  std::lock_guard<std::mutex> lock(gGestaltLock);
  gGestaltResponder = std::move(responder);
}

OSErr Gestalt(OSType selector, SInt32* response) {
  {
    // The responder is copied under the lock and called without it, so it may replace itself. Any
    // result other than kGestaltFallThrough, errors included, is final.
    std::function<OSErr(OSType, SInt32*)> responder;
    {
      std::lock_guard<std::mutex> lock(gGestaltLock);
      responder = gGestaltResponder;
    }
    if (responder) {
      OSErr err = responder(selector, response);
      if (err != kGestaltFallThrough) return err;
    }
  }
  // The responder receives the pointer as given; the null check applies only to the built-in
  // answers.
  if (!response) return paramErr;
  switch (selector) {
    case FOUR_CHAR_CODE("sysv"):  // 10.4.11 satisfies the start-up check (> 0x103F)
      *response = 0x104B;
      return noErr;
    case FOUR_CHAR_CODE("qtim"):  // 7.6.0 satisfies the start-up check (> 0x06FFFFFF)
      *response = 0x07608000;
      return noErr;
    case FOUR_CHAR_CODE("ppcf"):  // processor features: no vector unit on these hosts
      *response = 0;
      return noErr;
    case FOUR_CHAR_CODE("bclm"):  // bus clock rate in Hz, always answered
      *response = 133333333;
      return noErr;
    case FOUR_CHAR_CODE("pclk"):  // processor clock in Hz
      *response = SInt32(std::min<long>(cpuMHz(), 2147) * 1000000L);
      return noErr;
    case FOUR_CHAR_CODE("cpus"):
      *response = SInt32(cpuCount());
      return noErr;
    default:
      return gestaltUndefSelectorErr;
  }
}

// Capped so the value fits a short.
short MaximumProcessorSpeed() { return short(std::min<long>(cpuMHz(), 32767)); }

// ---------------------------------------------------------------- fixed point

namespace {
// Clamps a 64-bit intermediate to the SInt32 range of Fixed.
Fixed saturate(SInt64 v) {
  if (v > SInt64(0x7FFFFFFF)) return Fixed(0x7FFFFFFF);
  if (v < -SInt64(0x80000000LL)) return Fixed(INT32_MIN);
  return Fixed(v);
}
// Rounded quotient of n / d (d != 0), halves away from zero.
SInt64 roundedDiv(SInt64 n, SInt64 d) {
  // Works on unsigned 128-bit magnitudes so that negating INT64_MIN cannot overflow. Adding half
  // the divisor rounds halves away from zero: 5 / 2 gives 3 and -5 / 2 gives -3. The quotient is
  // capped just above 2^32, so the SInt64 conversion holds and saturate still clamps it.
  bool negative = (n < 0) != (d < 0);
  unsigned __int128 un = n < 0 ? (unsigned __int128)(-(__int128)n) : (unsigned __int128)n;
  unsigned __int128 ud = d < 0 ? (unsigned __int128)(-(__int128)d) : (unsigned __int128)d;
  unsigned __int128 q = (un + ud / 2) / ud;
  if (q > (unsigned __int128)0x100000000LL) q = 0x100000000LL;  // beyond any 32-bit result
  SInt64 r = SInt64(q);
  return negative ? -r : r;
}
}  // namespace

Fixed FixMul(Fixed a, Fixed b) {
  // The 64-bit product of two 16.16 values has 32 fraction bits. For example, 1.5 x 2.0 is 0x18000
  // x 0x20000 = 0x300000000, which gives 0x30000 = 3.0 after the shift.
  SInt64 p = SInt64(a) * SInt64(b);
  // Round to nearest (halves upward) and drop the 16 fraction bits.
  return saturate((p + 0x8000) >> 16);
}

Fixed FixDiv(Fixed a, Fixed b) {
  // Division by zero saturates toward the sign of a, with zero counting as positive.
  if (b == 0) return a < 0 ? Fixed(INT32_MIN) : Fixed(0x7FFFFFFF);
  // Scaling a by 65536 first keeps 16 fraction bits in the quotient; for example, 1.0 / 3.0 is
  // 65536 x 65536 / 196608 = 21845.33, which rounds to 21845 (0x5555).
  return saturate(roundedDiv(SInt64(a) * 65536, b));
}

Fixed FixRatio(short numer, short denom) {
  if (denom == 0) return numer < 0 ? Fixed(INT32_MIN) : Fixed(0x7FFFFFFF);
  // FixRatio(1, 3) gives 65536 / 3 rounded, 21845, the same as FixDiv of the matching fixed
  // values.
  return saturate(roundedDiv(SInt64(numer) * 65536, denom));
}

// Integers outside -32768..32767 saturate.
Fixed Long2Fix(SInt32 x) { return saturate(SInt64(x) * 65536); }

// Rounds halves upward because the shift floors: 0x18000 (1.5) gives 2, while -1.5 gives -1.
SInt32 Fix2Long(Fixed x) { return SInt32((SInt64(x) + 0x8000) >> 16); }

Fixed X2Fix(double x) {
  if (std::isnan(x)) return 0;
  // Rounds to the nearest 1/65536 with halves away from zero, as std::round does; values at or
  // beyond either limit saturate.
  double v = std::round(x * 65536.0);
  if (v >= 2147483647.0) return Fixed(0x7FFFFFFF);
  if (v <= -2147483648.0) return Fixed(INT32_MIN);
  return Fixed(SInt64(v));
}

double Fix2X(Fixed x) { return double(x) / 65536.0; }

// ---------------------------------------------------------------- handles

namespace {
// A handle points at the master pointer of this block.
struct HandleBlock {
  Ptr master;  // must be first: a Handle is &block->master
  Size size;
  // HLock and HUnlock set this to 1 or 0 rather than counting, so one HUnlock undoes any number of
  // HLocks.
  int locks;
};
// Per thread, so MemError reports the calling thread's last memory call.
thread_local OSErr tMemError = noErr;
std::atomic<long> gLiveHandles{0};
std::atomic<long> gBeeps{0};

// -1 means no forced failure; a value n >= 0 means n more allocations succeed and the next one
// fails.
std::atomic<long> gAllocationsBeforeFailure{-1};
std::atomic<long> gAllocationsCounted{0};
std::atomic<long> gGrowthsBeforeFailure{-1};

HandleBlock* blockOf(Handle h) { return reinterpret_cast<HandleBlock*>(h); }

// True when a test asked for this allocation to fail.
bool allocationFailsNow() {
  // Every call is counted. Only the call that takes the countdown from 0 to -1 fails, and later
  // calls succeed again. For example, SkyloomFailAllocationAfter(2) lets two allocations succeed
  // and fails the third.
  gAllocationsCounted.fetch_add(1, std::memory_order_relaxed);
  long n = gAllocationsBeforeFailure.load();
  while (n >= 0) {
    if (gAllocationsBeforeFailure.compare_exchange_weak(n, n - 1)) return n == 0;
  }
  return false;
}

Handle makeHandle(Size byteCount, bool clear) {
  if (byteCount < 0) {
    tMemError = paramErr;
    return nullptr;
  }
  // A forced failure hits the block header, so a failing NewHandle allocates nothing at all.
  auto* b = allocationFailsNow() ? nullptr : static_cast<HandleBlock*>(std::malloc(sizeof(HandleBlock)));
  if (!b) {
    tMemError = memFullErr;
    return nullptr;
  }
  // Always allocate at least one byte so the master pointer is never null.
  b->master = static_cast<Ptr>(clear ? std::calloc(size_t(byteCount) + 1, 1)
                                     : std::malloc(size_t(byteCount) + 1));
  if (!b->master) {
    std::free(b);
    tMemError = memFullErr;
    return nullptr;
  }
  b->size = byteCount;
  b->locks = 0;
  ++gLiveHandles;
  tMemError = noErr;
  // The handle is the address of the master field: one dereference gives the data, and blockOf
  // casts the handle back because master is the first member.
  return &b->master;
}
}  // namespace

Handle NewHandle(Size byteCount) { return makeHandle(byteCount, false); }
Handle NewHandleClear(Size byteCount) { return makeHandle(byteCount, true); }

Size GetHandleSize(Handle h) {
  if (!h) {
    tMemError = nilHandleErr;
    return 0;
  }
  tMemError = noErr;
  // The requested size, not counting the extra byte behind the data.
  return blockOf(h)->size;
}

void SetHandleSize(Handle h, Size newSize) {
  if (!h) {
    tMemError = nilHandleErr;
    return;
  }
  if (newSize < 0) {
    tMemError = paramErr;
    return;
  }
  HandleBlock* b = blockOf(h);
  if (b->locks > 0 && newSize > b->size) {
    // A locked block cannot move, and growing it here would move it.
    tMemError = memLockedErr;
    return;
  }
  bool refused = false;
  // Only growth consumes the growth countdown, so shrinking or keeping the size never fails on
  // request; the loop retries only a lost exchange.
  if (newSize > b->size) {
    long n = gGrowthsBeforeFailure.load();
    while (n >= 0 && !gGrowthsBeforeFailure.compare_exchange_weak(n, n - 1)) {
    }
    refused = n == 0;
  }
  // realloc may move the data, which changes *h for everyone holding the handle; the extra byte
  // keeps a size of 0 from reaching realloc. On failure the old data and size stay as they were.
  Ptr p = refused ? nullptr : static_cast<Ptr>(std::realloc(b->master, size_t(newSize) + 1));
  if (!p) {
    tMemError = memFullErr;
    return;
  }
  b->master = p;
  b->size = newSize;
  tMemError = noErr;
}

void HLock(Handle h) {
  if (!h) {
    tMemError = nilHandleErr;
    return;
  }
  blockOf(h)->locks = 1;
  tMemError = noErr;
}

void HUnlock(Handle h) {
  if (!h) {
    tMemError = nilHandleErr;
    return;
  }
  blockOf(h)->locks = 0;
  tMemError = noErr;
}

void DisposeHandle(Handle h) {
  if (!h) {
    tMemError = nilHandleErr;
    return;
  }
  HandleBlock* b = blockOf(h);
  // Frees the data and then the header, whether or not the handle is locked; the handle must not
  // be used afterwards.
  std::free(b->master);
  std::free(b);
  --gLiveHandles;
  tMemError = noErr;
}

OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, long size) {
  // Returns the error and stores it for MemError in one step.
  if (!dstHndl || size < 0 || (size > 0 && !srcPtr)) return tMemError = paramErr;
  Handle h = NewHandle(size);
  if (!h) return tMemError;
  // Writes through *h, which makeHandle has just allocated with size + 1 bytes.
  if (size) std::memcpy(*h, srcPtr, size_t(size));
  *dstHndl = h;
  return tMemError = noErr;
}

OSErr PtrAndHand(const void* ptr1, Handle hand2, long size) {
  if (!hand2) return tMemError = nilHandleErr;
  if (size < 0 || (size > 0 && !ptr1)) return tMemError = paramErr;
  Size old = GetHandleSize(hand2);
  // The handle grows by size and the bytes are copied to its old end; a failed growth leaves the
  // contents and size unchanged.
  SetHandleSize(hand2, old + size);
  if (tMemError != noErr) return tMemError;
  if (size) std::memcpy(*hand2 + old, ptr1, size_t(size));
  return tMemError = noErr;
}

OSErr HandToHand(Handle* theHndl) {
  if (!theHndl || !*theHndl) return tMemError = nilHandleErr;
  Handle src = *theHndl;
  // The copy replaces *theHndl, so the source handle stays allocated and still has to be disposed
  // by its owner; on failure *theHndl is unchanged.
  return PtrToHand(*src, theHndl, GetHandleSize(src));
}

OSErr MemError() { return tMemError; }

// Every negative value means no forced failure.
void SkyloomFailAllocationAfter(long successes) { gAllocationsBeforeFailure.store(successes < 0 ? -1 : successes); }

// Lets other allocators, such as port context creation, share the same countdown and count.
bool SkyloomAllocationShouldFail() { return allocationFailsNow(); }

long SkyloomAllocationsCounted() { return gAllocationsCounted.load(std::memory_order_relaxed); }

void SkyloomFailHandleGrowthAfter(long successes) { gGrowthsBeforeFailure.store(successes < 0 ? -1 : successes); }

long SkyloomLiveHandleCount() { return gLiveHandles.load(); }

Ptr NewPtr(Size byteCount) {
  if (byteCount < 0) {
    tMemError = paramErr;
    return nullptr;
  }
  // A zero-byte request still gets its own pointer, because SkyloomAllocateBlock asks for at least
  // one byte.
  Ptr p = allocationFailsNow() ? nullptr : static_cast<Ptr>(SkyloomAllocateBlock(size_t(byteCount), false));
  tMemError = p ? noErr : memFullErr;
  return p;
}

Ptr NewPtrClear(Size byteCount) {
  if (byteCount < 0) {
    tMemError = paramErr;
    return nullptr;
  }
  Ptr p = allocationFailsNow() ? nullptr : static_cast<Ptr>(SkyloomAllocateBlock(size_t(byteCount), true));
  tMemError = p ? noErr : memFullErr;
  return p;
}

void DisposePtr(Ptr p) {
  // Blocks from either path of SkyloomAllocateBlock, posix_memalign ones included, are released
  // with free.
  std::free(p);
  tMemError = noErr;
}

void BlockMove(const void* src, void* dst, Size count) {
  // Uses memmove, so overlapping ranges copy correctly; zero and negative counts do nothing.
  if (count > 0) std::memmove(dst, src, size_t(count));
}
void BlockMoveData(const void* src, void* dst, Size count) { BlockMove(src, dst, count); }

void SkyloomAdviseHugePages(void* block, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (block == nullptr || bytes < 2 * kHuge) return;
  // Only whole 2 MiB pages inside the block are advised, so the start rounds up and the end rounds
  // down. For example, a 5 MiB block at 0x100000 gives begin 0x200000 and end 0x600000, which
  // advises 4 MiB. Blocks under 4 MiB are skipped.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {
// Frame- and picture-sized blocks come and go with every movie stacked and
// every picture imported: freed memory stays with the process for the next
// ones rather than going back to the system, whose fresh pages fault in
// again and are cleared again, at a cost of the order of the work itself.
// (glibc maps blocks apart, to unmap them when freed, unless M_MMAP_MAX is 0;
// it gives back the free memory at the top of its heap above
// M_TRIM_THRESHOLD.)
[[maybe_unused]] const bool gLargeBlocksKept = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();
}  // namespace

void* SkyloomAllocateBlock(size_t bytes, bool clear) {
  constexpr size_t kHuge = size_t(2) << 20;
  // Requests under 1.5 MiB use plain malloc or calloc with at least one byte.
  if (bytes < kHuge / 4 * 3) return clear ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  const size_t whole = (bytes + kHuge - 1) & ~(kHuge - 1);
  // Larger requests round up to whole 2 MiB pages when the slack is at most a quarter of the
  // rounded size, and otherwise keep their exact size. For example, 3.5 MiB becomes 4 MiB (0.5 MiB
  // of slack, within 1 MiB), while 2.1 MiB stays 2.1 MiB because 1.9 MiB of slack is too much.
  const size_t span = whole - bytes <= whole / 4 ? whole : bytes;
  void* p = nullptr;
  if (posix_memalign(&p, kHuge, span) != 0) return nullptr;
  // posix_memalign already aligned the start, so the advice covers the whole 2 MiB pages of the
  // span.
  madvise(p, span & ~(kHuge - 1), MADV_HUGEPAGE);
  // Clears only the requested bytes, not the rounding slack.
  if (clear) std::memset(p, 0, bytes);
  return p;
}

// ---------------------------------------------------------------- beeps

void SysBeep(short) { ++gBeeps; }
long SkyloomBeepCount() { return gBeeps.load(); }

// ---------------------------------------------------------------- dates

namespace {
std::mutex gDateLock;
std::function<UInt32()> gDateSource;
std::function<double()> gUTCSource;

// Days from 1904-01-01 to year-month-day (proleptic Gregorian; month 1..12).
constexpr SInt64 kDays1904 = SkyloomDaysFromCivil(1904, 1, 1);
SInt64 daysFrom1904(SInt64 y, SInt64 m, SInt64 d) { return SkyloomDaysFromCivil(y, m, d) - kDays1904; }
}  // namespace

void SkyloomSetDateTimeSource(std::function<UInt32()> source) {
  std::lock_guard<std::mutex> lock(gDateLock);
  // An empty function returns GetDateTime to the system clock.
  gDateSource = std::move(source);
}

void GetDateTime(UInt32* secs) {
  if (!secs) return;
  {
    std::lock_guard<std::mutex> lock(gDateLock);
    // The source is called with gDateLock held.
    if (gDateSource) {
      *secs = gDateSource();
      return;
    }
  }
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Local time: Unix seconds plus the zone's offset from UTC, moved to the 1904 epoch and
  // truncated to 32 bits.
  SInt64 s = SInt64(now) + local.tm_gmtoff + SInt64(kMacEpochToUnixSeconds);
  *secs = UInt32(s);
}

void SecondsToDate(UInt32 secs, DateTimeRec* d) {
  if (!d) return;
  // The seconds are local seconds since 1904 with no zone; unsigned division keeps every UInt32 on
  // a date between 1904 and early 2040.
  SInt64 days = SInt64(secs / 86400u);
  SInt64 rem = SInt64(secs % 86400u);
  d->hour = short(rem / 3600);
  d->minute = short(rem / 60 % 60);
  d->second = short(rem % 60);
  // Day 0 gives (0 + 5) % 7 + 1 = 6, with Sunday counted as 1.
  d->dayOfWeek = short((days + 5) % 7 + 1);  // 1904-01-01 was a Friday (6)
  int64_t y;
  int m, day;
  SkyloomCivilFromDays(days + kDays1904, &y, &m, &day);
  d->year = short(y);
  d->month = short(m);
  d->day = short(day);
}

void DateToSeconds(const DateTimeRec* d, UInt32* secs) {
  if (!d || !secs) return;
  // Out-of-range fields roll over, as the Date Manager does.
  SInt64 y = d->year, m = d->month;
  SInt64 m0 = m - 1;
  // Months outside 1..12 carry into the year with floor division. Month 0 of 2000 gives m0 = -1,
  // so the year becomes 1999 and m0 becomes 11 (December); month 13 becomes January of the next
  // year.
  y += (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  // Day, hour, minute and second roll over by plain addition, so day 0 is the last day of the
  // previous month.
  SInt64 days = daysFrom1904(y, m0 + 1, 1) + d->day - 1;
  // Times before 1904 or past early 2040 wrap when they are truncated to 32 bits.
  SInt64 s = days * 86400 + SInt64(d->hour) * 3600 + SInt64(d->minute) * 60 + d->second;
  *secs = UInt32(s);
}

void LongSecondsToDate(const LongDateTime* lSecs, LongDateRec* d) {
  if (!lSecs || !d) return;
  const SInt64 secs = *lSecs;
  // Floor division gives negative times, before 1904, a time of day from 0 to 86399; for example,
  // -1 second gives day -1 and 86399 seconds.
  const SInt64 days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const SInt64 rem = secs - days * 86400;
  *d = LongDateRec{};
  d->hour = short(rem / 3600);
  d->minute = short(rem / 60 % 60);
  d->second = short(rem % 60);
  d->pm = short(d->hour >= 12);
  // The extra + 7 keeps the remainder positive for days before 1904.
  d->dayOfWeek = short(((days + 5) % 7 + 7) % 7 + 1);  // 1904-01-01 was a Friday (6)
  int64_t y;
  int m, day;
  SkyloomCivilFromDays(days + kDays1904, &y, &m, &day);
  d->year = short(y);
  d->month = short(m);
  d->day = short(day);
  // The day of the year is 1-based; weekOfYear then counts blocks of seven days from 1 January,
  // not calendar weeks.
  d->dayOfYear = short(SkyloomDaysFromCivil(y, m, day) - SkyloomDaysFromCivil(y, 1, 1) + 1);
  d->weekOfYear = short((d->dayOfYear - 1) / 7 + 1);
}

void LongDateToSeconds(const LongDateRec* d, LongDateTime* lSecs) {
  if (!d || !lSecs) return;
  // Out-of-range fields roll over, as in DateToSeconds.
  SInt64 y = d->year, m0 = SInt64(d->month) - 1;
  y += (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  const SInt64 days = daysFrom1904(y, m0 + 1, 1) + d->day - 1;
  *lSecs = days * 86400 + SInt64(d->hour) * 3600 + SInt64(d->minute) * 60 + d->second;
}

void SkyloomSetUTCTimeSource(std::function<double()> unixSeconds) {
  std::lock_guard<std::mutex> lock(gDateLock);
  gUTCSource = std::move(unixSeconds);
}

OSErr GetUTCDateTime(UTCDateTime* utcDateTime, OptionBits) {
  if (!utcDateTime) return paramErr;
  double unix = 0;
  bool injected = false;
  {
    std::lock_guard<std::mutex> lock(gDateLock);
    // The source is called with gDateLock held.
    if (gUTCSource) unix = gUTCSource(), injected = true;
  }
  if (!injected) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    unix = double(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
  }
  // Flooring instead of truncating keeps the fraction non-negative for times before 1970. The
  // fraction is in 1/65536 of a second: Unix time 10.5 gives 10 plus the 1904 offset, with a
  // fraction of 32768.
  const double whole = std::floor(unix);
  const UInt64 seconds = UInt64(SInt64(whole) + SInt64(kMacEpochToUnixSeconds));
  utcDateTime->highSeconds = UInt16(seconds >> 32);
  utcDateTime->lowSeconds = UInt32(seconds);
  // The clamp keeps the fraction within UInt16.
  utcDateTime->fraction = UInt16(std::min(65535.0, std::floor((unix - whole) * 65536.0)));
  return noErr;
}
