// The reader record's thread: the ring reader against a consumer that drains
// it the way the run does, the poster against instrumented align workers, and
// the start and stop with their failures; the 16-bit kinds and the 8-bit ones
// (in their POSIX and their cooperative forms).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "stacking/ReaderRecord.h"
#include "stacking/SharpnessList.h"
#include "tav/AlignThreadObject.h"
#include "platform/coreservices/Threads.h"
#include "tests/support/Movie8Fixture.h"

namespace {

inline std::atomic_ref<UInt32> flag(UInt32& field) { return std::atomic_ref<UInt32>(field); }

std::mutex gRandomLock;
std::mt19937 gRandom(12345);
// A random pause of 0 to 2 ms.
void jitter() {
  int us;
  {
    std::lock_guard<std::mutex> lock(gRandomLock);
    us = int(gRandom() % 2001);
  }
  usleep(useconds_t(us));
}

class ReaderRecordTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  Movie movie = nullptr;
  MAMF r{};
  std::vector<void*> buffers;

  void SetUp() override {
    char tmpl[] = "/tmp/skyloom-reader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    myReaderSetPauseHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    EXPECT_EQ(SkyloomCooperativeThreadCount(), 0u);
    for (void* b : buffers) std::free(b);
    if (r.mGWorld) DisposeGWorld(r.mGWorld);
    if (r.mSampleData) DisposeHandle(r.mSampleData);
    if (r.mSampleDesc) DisposeHandle(reinterpret_cast<Handle>(r.mSampleDesc));
    if (r.mSharpnessList) DisposeHandle(r.mSharpnessList);
    if (movie) DisposeMovie(movie);
    std::filesystem::remove_all(dir);
  }
  // A movie toolbox of 6.3, which can't hand a movie to another thread.
  static void OldMovieToolbox() {
    SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
      if (selector != FOUR_CHAR_CODE("qtim")) return kGestaltFallThrough;
      *response = 0x06030000;
      return noErr;
    });
  }
  void* buffer(size_t bytes) {
    void* b = std::calloc(1, bytes);
    buffers.push_back(b);
    return b;
  }
  // A record over a fresh movie of `frames` frames, as the run fills it: a
  // 16-bit movie for kinds 0 and 1, an 8-bit grey one (drawn into a 32-bit
  // picture, with no colour slots) for kinds 2 and 3.
  void makeRecord(SInt32 kind, UInt32 frames, UInt32 w = 64, UInt32 h = 48,
                  Test16BitFormat format = Test16BitFormat::kGrey16,
                  Test8BitFormat format8 = Test8BitFormat::kGrey8) {
    Rect b{0, 0, SInt16(h), SInt16(w)};
    if (kind >= 2) {
      WriteTest8BitMovie(dir / "m.mov", format8, w, h, frames);
      movie = OpenTestMovie(dir / "m.mov");
      ASSERT_NE(movie, nullptr);
      ASSERT_EQ(NewGWorld(&r.mGWorld, 32, &b, nullptr, nullptr, 0), noErr);
      SetMovieGWorld(movie, r.mGWorld, nullptr);
    } else {
      movie = WriteAndOpenTest16BitMovie(dir / "m.mov", format, w, h, frames);
      ASSERT_NE(movie, nullptr);
      Media media = myGetMovie16BitVideoMedia(movie, 0);
      ASSERT_NE(media, nullptr);
      Handle desc = NewHandle(0);
      GetMediaSampleDescription(media, 1, desc);
      r.mSampleDesc = reinterpret_cast<ImageDescriptionHandle>(desc);
      ASSERT_EQ(QTNewGWorld(&r.mGWorld, k48RGBPixelFormat, &b, nullptr, nullptr, 0), noErr);
      r.mSampleData = NewHandle(0);
    }
    r.mMovie = movie;
    r.mQuality = codecLosslessQuality;
    r.mScale = 1;
    r.mChannel = 3;
    r.mWidth = r.mScaledWidth = w;
    r.mHeight = r.mScaledHeight = h;
    r.mMonoRowBytes = r.mScaledMonoRowBytes = (w + 15) & ~15u;
    r.mKind = kind;
    for (int s = 0; s < 3; ++s) {
      if (kind < 2) r.mRGBSlot[s] = static_cast<UInt16*>(buffer(size_t(w) * h * 6 + 64));
      r.mMonoSlot[s] = static_cast<UInt8*>(buffer(size_t(r.mMonoRowBytes) * h + 64));
    }
    r.mFrameBuffer = static_cast<UInt8*>(buffer(size_t(r.mMonoRowBytes) * h + 64));
  }
};

// ---- The ring ----

void ringJitter(MAMF*, MyReaderPausePoint where, UInt32) {
  if (where == kMyReaderPauseSlotDecoded) jitter();
}

struct Measured {
  SInt32 time;
  UInt16 value;
};

// Drains the ring as the run does, measuring each slot for a random time and
// checking that the slot is not written meanwhile. Stops the reader at the end.
std::vector<Measured> drainRing(MAMF* r, bool* overwritten) {
  std::vector<Measured> out;
  *overwritten = false;
  for (int idle = 0; idle < 100000;) {
    const SInt32 read = r->mReadSlot.load();
    if (read == kMyNoSlot || r->mFilled.load(std::memory_order_acquire) == 0) {
      if (r->mSleeping.load() == 1) pthread_cond_broadcast(&r->mCond);
      usleep(200);
      YieldToAnyThread();  // a cooperative reader runs only now
      ++idle;
    } else {
      r->mCurrentSlot.store(read);
      const SInt32 time = r->mSlotTime[read];
      // The frame's value: its colour slot, or (8-bit) its Mono8 image.
      auto tagOf = [&] { return r->mRGBSlot[read] != nullptr ? r->mRGBSlot[read][0] : UInt16(r->mMonoSlot[read][0]); };
      const UInt16 tag = tagOf();
      const UInt8 mono = r->mMonoSlot[read][0];
      jitter();
      YieldToAnyThread();
      if (tagOf() != tag || r->mMonoSlot[read][0] != mono || r->mSlotTime[read] != time)
        *overwritten = true;
      out.push_back({time, tag});
      myAlignReaderSlotMeasured(r);
    }
    if (r->mEndOfMovie.load() == 1 && r->mReadSlot.load() == kMyNoSlot) break;
  }
  return out;
}

TEST_F(ReaderRecordTest, RingMeasuresEveryFrameOnceInOrder) {
  struct Case {
    SInt32 kind;
    UInt32 frames;
    Test16BitFormat format;
    bool cooperative;
  };
  for (const Case& c : {Case{0, 500, Test16BitFormat::kGrey16, false}, Case{0, 1, Test16BitFormat::kGrey16, false},
                        Case{0, 7, Test16BitFormat::kRGB48, false}, Case{2, 500, Test16BitFormat::kGrey16, false},
                        Case{2, 1, Test16BitFormat::kGrey16, false}, Case{2, 40, Test16BitFormat::kGrey16, true},
                        Case{2, 1, Test16BitFormat::kGrey16, true}}) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", " << c.frames << " frames"
                                    << (c.cooperative ? ", cooperative" : ""));
    TearDown();
    r.~MAMF();
    new (&r) MAMF{};
    buffers.clear();
    movie = nullptr;
    SetUp();
    makeRecord(c.kind, c.frames, 64, 48, c.format);
    if (c.cooperative) OldMovieToolbox();
    myReaderSetPauseHook(ringJitter);
    ASSERT_EQ(myAllocateAlignThread(&r), noErr);
    EXPECT_EQ(r.mUsesPthreads, c.cooperative ? 0 : 1);
    bool overwritten = false;
    std::vector<Measured> got = drainRing(&r, &overwritten);
    EXPECT_EQ(r.mEndOfMovie.load(), 1);
    EXPECT_EQ(r.mError.load(), 0);
    myDeallocateAlignThread(&r);
    EXPECT_EQ(r.mRunning.load(), 0);
    EXPECT_FALSE(overwritten);
    ASSERT_EQ(got.size(), c.frames);
    for (UInt32 k = 0; k < c.frames; ++k) {
      EXPECT_EQ(got[k].time, SInt32(20 * k)) << k;
      EXPECT_EQ(got[k].value, c.kind >= 2 ? Test8BitFrameValue(k) : Test16BitFrameValue(k)) << k;
    }
  }
}

TEST_F(ReaderRecordTest, BlurredMonoSlotsOfAConstantFrameKeepTheirLevel) {
  makeRecord(0, 3, 16, 8, Test16BitFormat::kRGB48);
  r.mGausBlur = 1;
  ASSERT_EQ(myAllocateAlignThread(&r), noErr);
  bool overwritten = false;
  std::vector<Measured> got = drainRing(&r, &overwritten);
  myDeallocateAlignThread(&r);
  ASSERT_EQ(got.size(), 3u);
  // The last frame stays in its slot: its Mono8 image is the high byte of the
  // (constant) samples, away from the borders after the blur too.
  EXPECT_EQ(r.mMonoSlot[2][r.mMonoRowBytes * 4 + 8], UInt8(Test16BitFrameValue(2) >> 8));
}

// ---- The poster ----

// The frame a worker was given: every sample of frame k is k + 1, an RGB48
// sample from the 16-bit poster, an ARGB32 pixel (FF v v v) from the 8-bit one.
std::atomic<bool> gEightBitFrames{false};
// A raw Bayer movie's poster hands the worker its samples in the colour frame.
std::atomic<bool> gRawFrames{false};
UInt16 FrameIn(const AlignThreadObject* p) {
  if (gEightBitFrames.load()) return UInt16(p->mWorkFrame[1] - 1);
  if (gRawFrames.load()) return UInt16(reinterpret_cast<const UInt16*>(p->mColorFrame)[0] - 1);
  return UInt16(reinterpret_cast<const UInt16*>(p->mWorkFrame)[0] - 1);
}

// The frame size of the poster tests' movies (makeRecord's default).
constexpr UInt32 kFrameWidth = 64, kFrameHeight = 48;

struct JobSeen {
  UInt32 worker;
  UInt16 frame;
  bool reference;
  bool sharedCopied;  // the reference results reached the worker
  bool rawIntact;     // raw movie: every sample k + 1 in the colour frame, the trailer after, the work frame empty
};

struct TestWorkers {
  std::vector<AlignThreadObject*> records;
  std::vector<pthread_t> threads;
  std::atomic<bool> quit{false};
  std::mutex lock;
  std::vector<JobSeen> jobs;
  std::atomic<int> holdFrame{-1};     // a job of this frame waits for release
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<bool> heldJobDone{false};
  std::atomic<bool> jitterJobs{true};
  UInt32 blockSize = 4;

  struct Arg {
    TestWorkers* set;
    UInt32 index;
  };
  std::vector<Arg> args;

  // A record set is started once: the flags of an earlier set would end the
  // new workers at once (quit) or hold their jobs.
  void start(UInt32 n) {
    ASSERT_TRUE(records.empty());
    quit.store(false);
    args.resize(n);
    for (UInt32 j = 0; j < n; ++j) {
      auto* p = static_cast<AlignThreadObject*>(std::calloc(1, sizeof(AlignThreadObject)));
      p->mNeedsFrame = 1;
      p->mIsReference = 1;
      p->mNoResult = 1;
      p->mRefX = p->mRefY = -2.0f;
      p->mPixelAlign = 3;
      p->mBlockSize = blockSize;
      p->temp32x32Ptr = static_cast<UInt8*>(std::calloc(1, blockSize * blockSize * 1024));
      p->tempTwo32x32Ptr = static_cast<UInt8*>(std::calloc(1, blockSize * blockSize * 1024));
      p->mWorkFrame = static_cast<UInt8*>(std::calloc(1, kFrameWidth * kFrameHeight * 6 + 64));
      p->mColorFrame = static_cast<UInt8*>(std::calloc(1, kFrameWidth * kFrameHeight * 6 + 64));
      pthread_mutex_init(&p->mMutex, nullptr);
      pthread_cond_init(&p->mCond, nullptr);
      records.push_back(p);
    }
    threads.resize(n);
    for (UInt32 j = 0; j < n; ++j) {
      args[j] = {this, j};
      pthread_create(&threads[j], nullptr, loop, &args[j]);
    }
  }
  void stop() {
    quit.store(true);
    for (AlignThreadObject* p : records) {
      pthread_mutex_lock(&p->mMutex);
      pthread_cond_broadcast(&p->mCond);
      pthread_mutex_unlock(&p->mMutex);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
    for (AlignThreadObject* p : records) {
      pthread_mutex_destroy(&p->mMutex);
      pthread_cond_destroy(&p->mCond);
      for (UInt8* b : {p->temp32x32Ptr, p->tempTwo32x32Ptr, p->mWorkFrame, p->mColorFrame}) std::free(b);
      std::free(p);
    }
    records.clear();
  }
  static bool pending(AlignThreadObject* p) {
    return flag(p->mNeedsFrame).load(std::memory_order_acquire) == 0 &&
           flag(p->mDoneFrame).load(std::memory_order_acquire) == 0;
  }
  static void* loop(void* a) {
    auto* arg = static_cast<Arg*>(a);
    TestWorkers* set = arg->set;
    AlignThreadObject* p = set->records[arg->index];
    for (;;) {
      pthread_mutex_lock(&p->mMutex);
      while (!pending(p) && !set->quit.load()) {
        flag(p->mSFThreadIsSleeping).store(1);
        pthread_cond_wait(&p->mCond, &p->mMutex);
        flag(p->mSFThreadIsSleeping).store(0);
      }
      pthread_mutex_unlock(&p->mMutex);
      if (set->quit.load()) return nullptr;
      set->job(arg->index, p);
      flag(p->mDoneFrame).fetch_add(1, std::memory_order_release);
    }
  }
  // The job: records what it was given; the reference job leaves results.
  void job(UInt32 j, AlignThreadObject* p) {
    const UInt16 frame = FrameIn(p);
    JobSeen seen{j, frame, p->mIsReference != 0, false, false};
    if (gRawFrames.load()) {
      const size_t n = size_t(kFrameWidth) * kFrameHeight;
      const auto* samples = reinterpret_cast<const UInt16*>(p->mColorFrame);
      seen.rawIntact = std::memcmp(p->mColorFrame + 2 * n, "BGGR", 4) == 0;
      for (size_t i = 0; i < n; ++i) seen.rawIntact = seen.rawIntact && samples[i] == frame + 1;
      for (size_t i = 0; i < n * 6; ++i) seen.rawIntact = seen.rawIntact && p->mWorkFrame[i] == 0;
    }
    if (p->mIsReference != 0) {
      p->mOffsetX = 3.5f;
      p->mOffsetY = -1.25f;
      p->mRefX = 10.0f;
      p->mRefY = 20.0f;
      p->mRefMedian = 57;
      p->mManualX = 7;
      p->mHorzBlockDX = 1;
      p->mHorzBlockDY = 2;
      p->mVertBlockDX = 3;
      p->mVertBlockDY = 4;
      std::memset(p->temp32x32Ptr, 0xAB, blockSize * blockSize * 1024);
      std::memset(p->tempTwo32x32Ptr, 0xCD, blockSize * blockSize * 1024);
    } else {
      // A frame posted while the reference is made waits for its measures.
      pthread_mutex_lock(&p->mMutex);
      while (p->mRefX == kMyReferencePending && !quit.load()) pthread_cond_wait(&p->mCond, &p->mMutex);
      pthread_mutex_unlock(&p->mMutex);
      const size_t n = blockSize * blockSize * 1024;
      seen.sharedCopied = p->mRefX == 10.0f && p->mRefY == 20.0f && p->mRefMedian == 57 && p->mManualX == 7 && p->mHorzBlockDX == 1 &&
                          p->mHorzBlockDY == 2 && p->mVertBlockDX == 3 && p->mVertBlockDY == 4 &&
                          p->mHorzBlockValid == 1 && p->mVertBlockValid == 1 && p->temp32x32Ptr[0] == 0xAB &&
                          p->temp32x32Ptr[n - 1] == 0xAB && p->tempTwo32x32Ptr[n - 1] == 0xCD;
      p->mOffsetX = 0.5f;
      p->mNoResult = 0;
    }
    if (int(frame) == holdFrame.load()) {
      held.store(true);
      while (!release.load()) usleep(1000);
      heldJobDone.store(true);
    } else if (jitterJobs.load()) {
      jitter();
    }
    std::lock_guard<std::mutex> guard(lock);
    jobs.push_back(seen);
  }
};

struct Posting {
  UInt32 worker;
  UInt16 frame;
};
std::mutex gPostLock;
std::vector<Posting> gPosts;
// Raised when the poster finds nothing (more) to post.
std::atomic<bool> gNothingToPost{false};
// Raised when a stop finds a worker's job still running.
std::atomic<std::atomic<bool>*> gRaiseOnJobInFlight{nullptr};

void posterHook(MAMF* r, MyReaderPausePoint where, UInt32 arg) {
  if (where == kMyReaderPausePosted) {
    const UInt16 frame = FrameIn(r->mWorkers[arg]);
    std::lock_guard<std::mutex> guard(gPostLock);
    gPosts.push_back({arg, frame});
  }
  if (where == kMyReaderPauseNothingToPost) {
    gNothingToPost.store(true);
    return;
  }
  if (where == kMyReaderPauseJobInFlight) {
    if (std::atomic<bool>* flag = gRaiseOnJobInFlight.load()) flag->store(true);
    return;
  }
  if (where != kMyReaderPauseStopping) jitter();
}

// Waits (hang guard 20 s) until the flag is raised.
bool waitRaised(const std::atomic<bool>& flag) {
  for (int i = 0; i < 100000 && !flag.load(); ++i) usleep(200);
  return flag.load();
}

// Collects results as the run does until the end of the movie (or `limit`
// results); true when every worker was idle at the moment the end was seen.
struct Collector {
  std::vector<UInt16> frames;
  std::vector<float> offsets;
  bool idleAtEnd = true;
  void collect(MAMF* r, size_t limit = size_t(-1), const std::atomic<bool>* until = nullptr) {
    for (int cycles = 0; cycles < 200000 && frames.size() < limit; ++cycles) {
      if (until != nullptr && until->load()) return;
      if (r->mEndOfMovie.load() != 0) {
        for (UInt32 j = 0; j < r->mWorkerCount; ++j) {
          AlignThreadObject* w = r->mWorkers[j];
          if (flag(w->mNeedsFrame).load() == 0 || flag(w->mDoneFrame).load() != 0) idleAtEnd = false;
        }
        return;
      }
      for (UInt32 j = 0; j < r->mWorkerCount; ++j) {
        AlignThreadObject* w = r->mWorkers[j];
        if (flag(w->mDoneFrame).load(std::memory_order_acquire) != 0 && w->mIsReference == 0) {
          frames.push_back(FrameIn(w));
          offsets.push_back(w->mOffsetX);
          flag(w->mNeedsFrame).fetch_add(1, std::memory_order_acq_rel);
          flag(w->mDoneFrame).fetch_sub(1, std::memory_order_acq_rel);
        }
      }
      if (r->mSleeping.load() != 0) pthread_cond_broadcast(&r->mCond);
      usleep(200);
      YieldToAnyThread();  // a cooperative poster runs only now
    }
  }
};

class PosterTest : public ReaderRecordTest {
 protected:
  TestWorkers workers;
  std::vector<NoiseStruct> list;  // sorted, as the poster reads it

  void TearDown() override {
    workers.stop();
    gRaiseOnJobInFlight.store(nullptr);
    gPosts.clear();
    gEightBitFrames.store(false);
    gRawFrames.store(false);
    ReaderRecordTest::TearDown();
  }
  // A poster (kind 1, or the 8-bit kind 3) over `frames` frames with random
  // sharpness, `pass` of them at or above the cut-off.
  void makePoster(UInt32 workerCount, UInt32 frames, UInt32 pass, SInt32 kind = 1,
                  Test16BitFormat format = Test16BitFormat::kGrey16,
                  Test8BitFormat format8 = Test8BitFormat::kGrey8) {
    makeRecord(kind, frames, kFrameWidth, kFrameHeight, format, format8);
    gEightBitFrames.store(kind == 3);
    gRawFrames.store(kind < 2 && format == Test16BitFormat::kBayer16);
    std::mt19937 rng(workerCount);
    for (UInt32 k = 0; k < frames; ++k) myAddNoiseStruct(&r.mSharpnessList, 20 * k, double(rng() % 100000) + 1.0);
    mySortNoiseStruct(r.mSharpnessList);
    r.mFrameCount = myCountNoiseStruct(r.mSharpnessList);
    list.resize(frames);
    for (UInt32 i = 0; i < frames; ++i) myGetNoiseStruct(r.mSharpnessList, i, &list[i]);
    r.mCutOff = list[pass - 1].mValue;
    workers.start(workerCount);
    r.mWorkerCount = workerCount;
    for (UInt32 j = 0; j < workerCount; ++j) r.mWorkers[j] = workers.records[j];
    gPosts.clear();
    myReaderSetPauseHook(posterHook);
  }
  // Stops the workers and frees the record and its movie, for a second
  // record in the same test.
  void freshRecord() {
    TearDown();
    r.~MAMF();
    new (&r) MAMF{};
    buffers.clear();
    movie = nullptr;
    list.clear();
    workers.jobs.clear();
    workers.held.store(false);
    workers.release.store(false);
    workers.heldJobDone.store(false);
    SetUp();
  }
  void expectReset() {
    for (AlignThreadObject* w : workers.records) {
      EXPECT_EQ(w->mNeedsFrame, 1u);
      EXPECT_EQ(w->mDoneFrame, 0u);
      EXPECT_EQ(w->mIsReference, 1);
      EXPECT_EQ(w->mNoResult, 1);
      EXPECT_EQ(w->mRefX, -2.0f);
      EXPECT_EQ(w->mRefY, -2.0f);
      EXPECT_EQ(w->mOffsetX, 0.0f);
    }
  }
};

// {workers, kind, cooperative}
class PosterOrderTest : public PosterTest, public ::testing::WithParamInterface<std::tuple<UInt32, SInt32, bool>> {};

TEST_P(PosterOrderTest, PostsTheReferenceThenEveryFrameAboveTheCutOffInOrder) {
  const auto [count, kind, cooperative] = GetParam();
  const UInt32 frames = 60, pass = 40;
  makePoster(count, frames, pass, kind);
  if (cooperative) OldMovieToolbox();
  ASSERT_EQ(myAllocateAlignThread(&r), noErr);
  Collector c;
  c.collect(&r);
  EXPECT_EQ(r.mRefPosX, 3.5f);
  EXPECT_EQ(r.mRefPosY, -1.25f);
  EXPECT_EQ(r.mEndOfMovie.load(), 1);
  EXPECT_TRUE(c.idleAtEnd);
  myDeallocateAlignThread(&r);
  EXPECT_EQ(r.mRunning.load(), 0);

  std::vector<Posting> posts = gPosts;
  ASSERT_EQ(posts.size(), pass);
  EXPECT_EQ(posts[0].worker, 0u);
  for (UInt32 i = 0; i < pass; ++i) {
    EXPECT_EQ(posts[i].frame, list[i].mFrameTime / 20) << "list entry " << i;
    EXPECT_LT(posts[i].worker, count);
  }
  ASSERT_FALSE(workers.jobs.empty());
  EXPECT_TRUE(workers.jobs[0].reference);
  EXPECT_EQ(workers.jobs[0].worker, 0u);
  for (size_t i = 1; i < workers.jobs.size(); ++i) {
    EXPECT_FALSE(workers.jobs[i].reference);
    EXPECT_TRUE(workers.jobs[i].sharedCopied) << "job " << i << " on worker " << workers.jobs[i].worker;
  }
  // The collector took the reference frame too, at (0, 0).
  ASSERT_EQ(c.frames.size(), pass);
  EXPECT_EQ(c.frames[0], list[0].mFrameTime / 20);
  EXPECT_EQ(c.offsets[0], 0.0f);
  EXPECT_EQ(std::set<UInt16>(c.frames.begin(), c.frames.end()).size(), size_t(pass));
  expectReset();
}

INSTANTIATE_TEST_SUITE_P(Workers, PosterOrderTest,
                         ::testing::Values(std::make_tuple(1u, 1, false), std::make_tuple(3u, 1, false),
                                           std::make_tuple(16u, 1, false), std::make_tuple(1u, 3, false),
                                           std::make_tuple(3u, 3, false), std::make_tuple(16u, 3, false),
                                           std::make_tuple(1u, 3, true), std::make_tuple(3u, 3, true)));

// A raw Bayer 16-bit movie: the poster copies each frame's samples (host
// order) and its 'BGGR' trailer into the worker's colour frame undecoded, and
// leaves the work frame alone; the worker demosaics them.
TEST_F(PosterTest, RawBayerSamplesReachTheWorkersColourFrame) {
  const UInt32 frames = 12;
  makePoster(3, frames, frames, 1, Test16BitFormat::kBayer16);
  r.mQuality = 0x300;
  ASSERT_EQ(myAllocateAlignThread(&r), noErr);
  Collector c;
  c.collect(&r);
  EXPECT_EQ(r.mEndOfMovie.load(), 1);
  myDeallocateAlignThread(&r);
  ASSERT_EQ(gPosts.size(), size_t(frames));
  for (UInt32 i = 0; i < frames; ++i) EXPECT_EQ(gPosts[i].frame, list[i].mFrameTime / 20) << "list entry " << i;
  ASSERT_EQ(workers.jobs.size(), size_t(frames));
  EXPECT_TRUE(workers.jobs[0].reference);
  for (const JobSeen& job : workers.jobs) EXPECT_TRUE(job.rawIntact) << "frame " << job.frame;
  EXPECT_EQ(c.frames.size(), size_t(frames));
}

TEST_F(PosterTest, OnlyTheReferencePassesTheCutOff) {
  makePoster(3, 10, 1);
  ASSERT_EQ(myAllocateAlignThread(&r), noErr);
  Collector c;
  c.collect(&r);
  EXPECT_EQ(r.mEndOfMovie.load(), 1);
  myDeallocateAlignThread(&r);
  EXPECT_EQ(gPosts.size(), 1u);
  EXPECT_EQ(c.frames.size(), 1u);
}

// While worker 0 makes the reference, the other workers already hold the
// frames of the first round, 16-bit and 8-bit, and have them as jobs: each
// waits for the reference's measures, which every one of them then uses.
TEST_F(PosterTest, TheFirstRoundIsDecodedWhileTheReferenceIsMade) {
  static std::vector<UInt16> held;
  static size_t postedBeforeTheReference;
  for (SInt32 kind : {1, 3}) {
    SCOPED_TRACE(kind);
    freshRecord();
    makePoster(4, 20, 20, kind);
    held.clear();
    // The reference job is held until three more frames are posted, however
    // the threads run.
    static TestWorkers* set;
    set = &workers;
    workers.release.store(false);
    workers.holdFrame.store(int(list[0].mFrameTime / 20));
    myReaderSetPauseHook([](MAMF* r, MyReaderPausePoint where, UInt32 arg) {
      if (where == kMyReaderPauseReferenceDone) {
        for (UInt32 j = 1; j < r->mWorkerCount; ++j) held.push_back(FrameIn(r->mWorkers[j]));
        std::lock_guard<std::mutex> guard(gPostLock);
        postedBeforeTheReference = gPosts.size();
      }
      posterHook(r, where, arg);
      if (where == kMyReaderPausePosted) {
        std::lock_guard<std::mutex> guard(gPostLock);
        if (gPosts.size() == 4) set->release.store(true);
      }
    });
    // A poster that posts nothing before the reference is done fails the
    // test rather than hang it.
    std::thread letGo([&] {
      for (int i = 0; i < 2000 && !workers.release.load(); ++i) usleep(1000);
      workers.release.store(true);
    });
    const OSStatus started = myAllocateAlignThread(&r);
    if (started != noErr) {
      workers.release.store(true);
      letGo.join();
      FAIL() << "the poster did not start: " << started;
    }
    Collector c;
    c.collect(&r);
    letGo.join();
    myDeallocateAlignThread(&r);
    const std::vector<UInt16> firstRound{UInt16(list[1].mFrameTime / 20), UInt16(list[2].mFrameTime / 20),
                                         UInt16(list[3].mFrameTime / 20)};
    EXPECT_EQ(held, firstRound);
    EXPECT_EQ(postedBeforeTheReference, 4u);
    ASSERT_EQ(gPosts.size(), 20u);
    for (UInt32 i = 0; i < 20; ++i) EXPECT_EQ(gPosts[i].frame, list[i].mFrameTime / 20) << "list entry " << i;
    for (size_t i = 1; i < workers.jobs.size(); ++i) EXPECT_TRUE(workers.jobs[i].sharedCopied) << "job " << i;
    EXPECT_EQ(c.frames.size(), 20u);
  }
}

TEST_F(PosterTest, CancelStopsPostingAndResetsTheWorkers) {
  makePoster(3, 200, 200);
  ASSERT_EQ(myAllocateAlignThread(&r), noErr);
  Collector c;
  c.collect(&r, 10);
  gNothingToPost.store(false);
  r.mError.store(-128);
  // The poster has taken the cancel in once it finds nothing more to post: a
  // post it had begun before is in by then.
  ASSERT_TRUE(waitRaised(gNothingToPost));
  size_t before;
  {
    std::lock_guard<std::mutex> guard(gPostLock);
    before = gPosts.size();
  }
  c.collect(&r, 10000);  // drains until the poster sees every worker idle
  EXPECT_EQ(r.mEndOfMovie.load(), 1);
  {
    std::lock_guard<std::mutex> guard(gPostLock);
    EXPECT_EQ(gPosts.size(), before);
  }
  EXPECT_LT(before, 200u);
  myDeallocateAlignThread(&r);
  EXPECT_EQ(r.mRunning.load(), 0);
  expectReset();
}

TEST_F(PosterTest, StopWaitsForAJobInFlight) {
  struct Case {
    SInt32 kind;
    const char* line;
  };
  for (const Case& c : {Case{1, "2 myMultiThread16BitGetMovieFrameProcessingThread thread# 0 was still processing\n"},
                        Case{3, "2 myMultiThread8BitGetMovieFrameProcessingThread thread# 0 was still processing\n"}}) {
    SCOPED_TRACE(c.kind);
    freshRecord();
    makePoster(1, 10, 10, c.kind);
    workers.holdFrame.store(int(list[1].mFrameTime / 20));
    ASSERT_EQ(myAllocateAlignThread(&r), noErr);
    // The reference comes back; the next job stays with the worker until released.
    Collector collector;
    collector.collect(&r, size_t(-1), &workers.held);
    ASSERT_TRUE(workers.held.load());
    EXPECT_EQ(collector.frames.size(), 1u);
    // The job is let go only once the stop has found it still running.
    gRaiseOnJobInFlight.store(&workers.release);
    testing::internal::CaptureStderr();
    myDeallocateAlignThread(&r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(workers.heldJobDone.load());
    EXPECT_EQ(r.mRunning.load(), 0);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    expectReset();
  }
}

// ---- Start failures ----

// A start that fails returns its code once the thread has ended: the poster
// of an unreadable reference is joined before anything it uses goes. The
// 16-bit rows run on a 'b16g' movie, the 8-bit ones on a raw 8-bit Bayer
// movie, whose reference sample is read from the medium (a drawn frame never
// fails).
TEST_F(PosterTest, FailedStartsReturnTheirCode) {
  struct Case {
    const char* what;
    SInt32 kind;
    SkyloomMovieThreadCall call;  // failed call, or kSkyloomExitMoviesOnThread for none
    OSErr code;
    bool badReference;
  };
  const Case cases16[] = {
      {"enter, reader", 0, kSkyloomEnterMoviesOnThread, -2001, false},
      {"attach, reader", 0, kSkyloomAttachMovieToThread, -2002, false},
      {"enter, poster", 1, kSkyloomEnterMoviesOnThread, -2003, false},
      {"attach, poster", 1, kSkyloomAttachMovieToThread, -2004, false},
      {"reference decode, poster", 1, kSkyloomExitMoviesOnThread, 0, true},
  };
  const Case cases8[] = {
      {"enter, 8-bit reader", 2, kSkyloomEnterMoviesOnThread, -2005, false},
      {"attach, 8-bit reader", 2, kSkyloomAttachMovieToThread, -2006, false},
      {"enter, 8-bit poster", 3, kSkyloomEnterMoviesOnThread, -2007, false},
      {"attach, 8-bit poster", 3, kSkyloomAttachMovieToThread, -2008, false},
      {"reference read, 8-bit poster", 3, kSkyloomExitMoviesOnThread, 0, true},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    r.mKind = c.kind;
    NoiseStruct* entries = reinterpret_cast<NoiseStruct*>(*r.mSharpnessList);
    const UInt32 savedTime = entries[0].mFrameTime;
    if (c.badReference) entries[0].mFrameTime = 1000000;  // far beyond the movie's end
    if (c.code != 0) SkyloomFailNextMovieThreadCall(c.call, c.code);
    testing::internal::CaptureStderr();
    const OSStatus got = myAllocateAlignThread(&r);
    const std::string err = testing::internal::GetCapturedStderr();
    entries[0].mFrameTime = savedTime;
    if (c.code != 0)
      EXPECT_EQ(got, c.code);
    else
      EXPECT_EQ(got, invalidTime);  // the reference lies beyond the movie's end
    EXPECT_EQ(got, r.mError.load());
    EXPECT_EQ(r.mHasThread, 0);
    EXPECT_EQ(r.mRunning.load(), 0);  // the thread has ended
    EXPECT_NE(err.find("myAllocateAlignThread pthread_detach failed Err = "), std::string::npos) << err;
    if (c.kind == 3 && c.code != 0) {
      EXPECT_NE(err.find(c.call == kSkyloomEnterMoviesOnThread
                             ? "myMultiThread8BitGetMovieFrameProcessingThread EnterMoviesOnThread failed\n"
                             : "myMultiThread8BitGetMovieFrameProcessingThread AttachMovieToCurrentThread failed\n"),
                std::string::npos)
          << err;
    }
    myDeallocateAlignThread(&r);  // no thread: left alone
    if (c.kind == 1 || c.kind == 3) {
      EXPECT_TRUE(gPosts.empty());
      expectReset();
    }
  };
  // Each record starts cleanly afterwards.
  auto restart = [&](SInt32 kind) {
    r.mKind = kind;
    ASSERT_EQ(myAllocateAlignThread(&r), noErr);
    Collector c;
    c.collect(&r);
    myDeallocateAlignThread(&r);
    EXPECT_EQ(c.frames.size(), 10u);
  };
  makePoster(3, 10, 10);
  for (const Case& c : cases16) check(c);
  restart(1);

  freshRecord();
  makePoster(3, 10, 10, 3, Test16BitFormat::kGrey16, Test8BitFormat::kBayer8);
  for (const Case& c : cases8) check(c);
  restart(3);
}

TEST_F(ReaderRecordTest, RefusedThreadCreation) {
  makeRecord(0, 3);
  myReaderFailNextThreadCreation(11);
  testing::internal::CaptureStderr();
  EXPECT_EQ(myAllocateAlignThread(&r), 11);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "myAllocateAlignThread pthread_create failed Err = 0xb 11 (the system has no resources left for it)\n");
  EXPECT_EQ(r.mHasThread, 0);
  myDeallocateAlignThread(&r);
}

TEST_F(ReaderRecordTest, OldQuickTimeGivesNoThreadForTheSixteenBitKinds) {
  makeRecord(0, 3);
  SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
    if (selector != FOUR_CHAR_CODE("qtim")) return kGestaltFallThrough;
    *response = 0x06030000;
    return noErr;
  });
  for (SInt32 kind : {0, 1}) {
    r.mKind = kind;
    EXPECT_EQ(myAllocateAlignThread(&r), -108) << kind;
    EXPECT_EQ(r.mUsesPthreads, 0);
    myDeallocateAlignThread(&r);
  }
}

}  // namespace
