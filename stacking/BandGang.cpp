#include "stacking/BandGang.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/coreservices/CoreServices.h"

namespace {

// Waiting without a lock: a few hundred pauses (a frame's next band is
// usually a few microseconds away), then giving the core away.
constexpr UInt32 kSpins = 256;
// How long a helper stays awake without work.
constexpr std::chrono::microseconds kAwake{2000};
// A wait for the last bands beyond this, and beyond twice the poster's own
// work, counts as late.
constexpr std::chrono::microseconds kLate{200};
// Passes run alone before the helpers are offered bands again.
constexpr UInt32 kAloneBeforeRetry = 64;

void pauseOrYield(UInt32* waited) {
  if (*waited < kSpins) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  } else {
    sched_yield();
  }
  ++*waited;
}

}  // namespace

MyBandGang::MyBandGang(UInt32 helpers) : mWanted(std::min(helpers, kMaxHelpers)) {}

MyBandGang::~MyBandGang() { stop(); }

bool MyBandGang::start() {
  for (UInt32 i = 0; i < mWanted; ++i) {
    try {
      mThreads.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      stop();
      return false;
    }
  }
  return true;
}

void MyBandGang::stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop.store(true);
  }
  mWake.notify_all();
  for (std::thread& t : mThreads) t.join();
  mThreads.clear();
  mStop.store(false);
}

bool MyBandGang::runBands(Pass& pass) {
  bool took = false;
  for (;;) {
    const UInt32 b = pass.next.fetch_add(1, std::memory_order_relaxed);
    if (b >= pass.bands) return took;
    const UInt32 begin = UInt32(UInt64(pass.rows) * b / pass.bands);
    const UInt32 end = UInt32(UInt64(pass.rows) * (b + 1) / pass.bands);
    (*pass.band)(begin, end);
    pass.finished.fetch_add(1, std::memory_order_release);
    took = true;
  }
}

bool MyBandGang::takeBands(UInt32 lane) {
  Pass* pass = mPosted[lane].load();
  if (pass == nullptr) return false;
  // Counted in before the second look: a poster that has taken its pass
  // down waits for every helper that may still be inside it.
  pass->inside.fetch_add(1);
  const bool took = mPosted[lane].load() == pass && runBands(*pass);
  pass->inside.fetch_sub(1);
  return took;
}

void MyBandGang::help() {
  UInt32 waited = 0;
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    const UInt64 generation = mGeneration.load();
    bool took = false;
    for (UInt32 lane = 0; lane < kLanes; ++lane) took = takeBands(lane) || took;
    if (mStop.load()) return;
    if (took) {
      waited = 0;
      idleSince = std::chrono::steady_clock::now();
    } else if (waited < kSpins || std::chrono::steady_clock::now() - idleSince < kAwake) {
      // Frames come every few hundred microseconds while a pass runs: a
      // helper that stays awake between them spares the poster a wake-up.
      pauseOrYield(&waited);
    } else {
      // Asleep until a pass is posted after the look above.
      std::unique_lock<std::mutex> lock(mMutex);
      mSleepers.fetch_add(1);
      mWake.wait(lock, [&] { return mStop.load() || mGeneration.load() != generation; });
      mSleepers.fetch_sub(1);
      waited = 0;
    }
  }
}

void MyBandGang::run(UInt32 lane, UInt32 rows, UInt32 bands,
                     const std::function<void(UInt32 begin, UInt32 end)>& band) {
  const UInt32 asked = std::min(bands, rows);
  if (asked <= 1 || mThreads.empty() || lane >= kLanes) {
    if (rows != 0) band(0, rows);
    return;
  }
  Pass& pass = mPasses[lane];
  if (pass.offered == 0 || pass.offered > asked) pass.offered = asked;
  if (pass.offered <= 1) {
    band(0, rows);
    // Now and then the helpers are tried again.
    if (++pass.alone >= kAloneBeforeRetry) {
      pass.offered = 2;
      pass.alone = 0;
    }
    return;
  }
  bands = pass.offered;
  pass.band = &band;
  pass.rows = rows;
  pass.bands = bands;
  pass.next.store(0, std::memory_order_relaxed);
  pass.finished.store(0, std::memory_order_relaxed);
  mPosted[lane].store(&pass);
  mGeneration.fetch_add(1);
  if (mSleepers.load() != 0) {
    // Under the mutex: a helper about to sleep either sees the new
    // generation or is asleep when the wake-up comes.
    std::lock_guard<std::mutex> lock(mMutex);
    mWake.notify_all();
  }
  const auto posted = std::chrono::steady_clock::now();
  runBands(pass);
  const auto own = std::chrono::steady_clock::now();
  UInt32 waited = 0;
  while (pass.finished.load(std::memory_order_acquire) != pass.bands) pauseOrYield(&waited);
  const auto done = std::chrono::steady_clock::now();
  mPosted[lane].store(nullptr);
  waited = 0;
  while (pass.inside.load() != 0) pauseOrYield(&waited);
  // A helper that held a band much longer than the poster took for its
  // own share was off its core.
  if (done - own > std::max<std::chrono::steady_clock::duration>(2 * (own - posted), kLate))
    pass.offered = bands / 2;
  else if (bands < asked)
    pass.offered = bands + 1;
}

UInt32 mySharpnessPassHelpers() {
  SInt32 cpus = 0;
  cpu_set_t cores;
  if (Gestalt(FOUR_CHAR_CODE("cpus"), &cpus) != noErr || sched_getaffinity(0, sizeof cores, &cores) != 0) return 0;
  const SInt32 usable = std::min<SInt32>(cpus, CPU_COUNT(&cores));
  if (usable < 2) return 0;
  return UInt32(std::clamp<SInt32>(usable - 2, 1, SInt32(MyBandGang::kMaxHelpers)));
}
