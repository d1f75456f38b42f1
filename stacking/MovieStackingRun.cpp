// The per-movie stacking run.
#include "stacking/MovieStackingRun.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "media/MovieReading.h"
#include "pixel/FrameNoise.h"
#include "pixel/MonoConversions.h"
#include "pixel/StarProfile.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/coreservices/PooledThreads.h"
#include "platform/kernels/LowLevel.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "stacking/AlignWorkerRecords.h"
#include "stacking/AreaStacking.h"
#include "stacking/CutOffWindow.h"
#include "stacking/OutputFiles.h"
#include "stacking/PixelAreaSheet.h"
#include "stacking/SharpnessSheet.h"
#include "stacking/SharpnessWorkers.h"
#include "stacking/StackingProgress.h"
#include "tav/AlignJob.h"
#include "tav/AlignThreadObject.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"
#include "utilities/LogFiles.h"

namespace {

std::atomic<MyStackAreasProc> gAreas{myStackMovieAreas};
std::atomic<MyProcessMovie8BitProc> gMovie8Bit{myMultiThreadedProcessMovie8Bit};
std::atomic<MyMovieResultHook> gMovieResultHook{nullptr};


// A movie that would not open: what is wrong with it, in words, over the
// status.
void movieAlertf(const FSRef& movie, const char* format, OSStatus err) {
  char text[256];
  std::snprintf(text, sizeof text, format, int(err), unsigned(err));
  myPostOpenFailureAlert(movie, err, MyFileKind::kMovie, text);
}

void showCount(WindowRef window, UInt32 count) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", int(count));
  myChangeControlTxt(window, FOUR_CHAR_CODE("fram"), 0, text);
}

std::string cString(CFStringRef s) {
  if (s == nullptr) return {};
  std::vector<char> buffer(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1);
  if (!CFStringGetCString(s, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8)) return {};
  return buffer.data();
}

// The run's log "Movie Stack Log <date>.txt" in `folder`, open for writing:
// *made its file (to take it away again), *file the stream, null on failure,
// when nothing of it is left behind. *path names it, for the words of a
// failure.
OSStatus createLog(const FSRef& folder, FSRef* made, FILE** file, std::string* path) {
  *file = nullptr;
  char stamp[64];
  myGetDateTimePaddedString(stamp, 0, 0, 1);
  char name[128];
  std::snprintf(name, sizeof name, "Movie Stack Log %s.txt", stamp);
  std::string folderPath;
  if (SkyloomFSRefPath(&folder, &folderPath) == noErr)
    *path = (folderPath == "/" ? folderPath : folderPath + "/") + name;
  else
    *path = name;
  CFStringRef s = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
  if (s == nullptr) return memFullErr;
  const CFIndex length = CFStringGetLength(s);
  UniChar unicode[128];
  CFStringGetCharacters(s, CFRangeMake(0, length), unicode);
  CFRelease(s);
  OSStatus err = FSCreateFileUnicode(&folder, UniCharCount(length), unicode, kFSCatInfoNone, nullptr, made, nullptr);
  if (err == noErr) {
    errno = 0;
    *file = myFSREF_fopenRW(made);
    if (*file == nullptr) {
      err = errno != 0 ? OSStatus(SkyloomOSErrFromErrno(errno)) : OSStatus(ioErr);
      FSDeleteObject(made);  // no empty log stays behind
    }
  }
  return err;
}

// The log is made on a thread of the pool while the run builds its window,
// opens the first movie and starts measuring it: making a file in a new
// folder takes ext4 from a tenth to a third of a millisecond. Until the file
// is there, the lines the run writes to its log go into memory, and the file
// gets them first when the run takes it over: once the sharpness workers are
// under way, before the run reports a movie that cannot be opened, and at the
// run's end. Until then only the making thread touches the file, and only the
// run's thread the lines.
struct LogMaking {
  FSRef folder{};
  FSRef made{};
  FILE* file = nullptr;
  OSStatus err = noErr;
  std::string path;      // the log's, as it was to be made
  std::string notMade;   // the words of a log that could not be made, told once the window is gone
  SkyloomPooledRun run{};
  bool pending = false, pooled = false;
  FILE* held = nullptr;  // the lines written before the file was there
  char* heldText = nullptr;
  size_t heldSize = 0;

  static void* make(void* p) {
    auto* m = static_cast<LogMaking*>(p);
    m->err = createLog(m->folder, &m->made, &m->file, &m->path);
    return nullptr;
  }
  void start(const FSRef& in) {
    folder = in;
    pending = true;
    pooled = SkyloomStartPooledThread(&LogMaking::make, this, nullptr, &run) == 0;
    if (!pooled) make(this);
  }
  // Gives the job its log: the file when it is made already, else lines in
  // memory until adopt(). The making's error when it has failed already.
  OSStatus open(StackAlignJob* job) {
    if (!pending || held != nullptr) return noErr;
    if (pooled && !SkyloomPooledRunFinished(&run)) {
      held = open_memstream(&heldText, &heldSize);
      if (held != nullptr) {
        job->mLogFile = held;
        job->mLogOpen = 1;
        return noErr;
      }
    }
    return adopt(job);
  }
  // The making's error, and the job's log once it is made, with the lines
  // written meanwhile at its head (they go with a log that could not be
  // made); noErr when none is being made.
  OSStatus adopt(StackAlignJob* job) {
    if (!pending) return noErr;
    if (pooled) SkyloomWaitPooledRun(&run);
    pending = false;
    if (held != nullptr) {
      std::fclose(held);
      held = nullptr;
      if (file != nullptr && heldSize != 0) std::fwrite(heldText, 1, heldSize, file);
      std::free(heldText);
      heldText = nullptr;
      heldSize = 0;
    }
    job->mLogFile = file;
    job->mLogOpen = file != nullptr ? 1 : 0;
    return err;
  }
  // A log made for a run that could not start goes again.
  void discard(StackAlignJob* job) {
    const bool created = adopt(job) == noErr;
    if (job->mLogFile != nullptr) std::fclose(job->mLogFile);
    job->mLogFile = nullptr;
    job->mLogOpen = 0;
    if (created) FSDeleteObject(&made);
  }
};

// The log still being made for the run on this thread, which is the thread
// that measures beside the sharpness workers.
thread_local LogMaking* tLogBeingMade = nullptr;

// A log that could not be made stops the run; why, naming the file, is told
// once the progress window has gone, so that the alert is not left behind it.
void alertLogFailed(LogMaking* log, OSStatus err) {
  if (log == nullptr || !log->notMade.empty()) return;
  log->notMade = myNotWrittenWords(log->path, err);
}

void clearTimeCode(Movie movie) {
  if (!myThisMovieHasThisTrackType(movie, FOUR_CHAR_CODE("tmcd"))) return;
  const long tracks = GetMovieTrackCount(movie);
  for (long i = 1; i <= tracks; ++i) {
    Track track = GetMovieIndTrack(movie, i);
    Media media = track != nullptr ? GetTrackMedia(track) : nullptr;
    if (media == nullptr) continue;
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    if (type != FOUR_CHAR_CODE("tmcd")) continue;
    if (TCSetTimeCodeFlags(GetMediaHandler(media), 0, tcdfShowTimeCode) == noErr) SetTrackEnabled(track, false);
  }
}

// The frame geometry of one movie, with the settings it runs at: SCALE and
// PIXELBLOCKSIZE held to the ranges the buffers are made for, and the block
// cap of a small frame. The caller has saved the job's settings first.
struct MovieGeometry {
  UInt32 width, height, rowBytes16;
  UInt32 scaledWidth, scaledHeight, scaledRowBytes16;
  UInt32 sampling;  // of the noise measurement
};

MovieGeometry movieGeometry(StackAlignJob* job, Movie movie) {
  // A hand-edited preference must not size the buffers wrong: the movie runs
  // at a scale of 1 to 4 and a block size of 1 to 8.
  job->SCALE = std::clamp<UInt32>(job->SCALE, 1, 4);
  job->PIXELBLOCKSIZE = std::clamp<UInt32>(job->PIXELBLOCKSIZE, 1, 8);
  Rect box;
  GetMovieBox(movie, &box);
  MovieGeometry g{};
  g.width = UInt32(std::max(0, box.right - box.left));
  g.height = UInt32(std::max(0, box.bottom - box.top));
  g.rowBytes16 = (g.width + 15) & ~15u;
  g.scaledWidth = g.width * job->SCALE;
  g.scaledHeight = g.height * job->SCALE;
  g.scaledRowBytes16 = (g.scaledWidth + 15) & ~15u;
  static const UInt32 kSampling[] = {1, 4, 9};
  g.sampling = kSampling[std::min<UInt32>(job->SPATIALSHARPNESS, 2)];
  if (job->PIXELALIGN != 0) {
    const UInt32 m23 = UInt32(2.0 / 3.0 * double(std::min(g.scaledWidth, g.scaledHeight)));
    if (m23 <= 32 * job->PIXELBLOCKSIZE) {
      job->PIXELBLOCKSIZE = m23 / 32;
      if (job->PIXELBLOCKSIZE == 0) job->PIXELALIGN = 0;
    }
  }
  return g;
}

// The reader record's settings and geometry, as both runs fill it.
void fillReader(MAMF* r, const StackAlignJob* job, const MovieGeometry& g, UInt8 mono, GWorldPtr gworld, Movie movie,
                SInt32 kind) {
  r->mGWorld = gworld;
  r->mMovie = movie;
  r->mScale = job->SCALE;
  r->mChannel = mono != 0 ? 3 : job->COLORCHANNEL;
  r->mGausBlur = job->GAUSBLUR;
  r->mBcgSubtract = job->BCGSUBTRACT;
  r->mQuality = 0x100;
  r->mWidth = g.width;
  r->mHeight = g.height;
  r->mMonoRowBytes = g.rowBytes16;
  r->mScaledWidth = g.scaledWidth;
  r->mScaledHeight = g.scaledHeight;
  r->mScaledMonoRowBytes = g.scaledRowBytes16;
  r->mKind = kind;
  r->mHotPixel = job->REMOVEHOTPIXEL;
  r->mSharpMatch = job->SHARPMATCH;
  r->mRemoveNoise = job->REMOVENOISE;
  r->mMatchTolerance = (double(job->PIXELTOLERANCE) - 1.0) * 0.5;
  r->mSharpen = SInt32(job->SHARPEN);
  r->mAutoExpAlign = job->AUTOEXPALIGN;
  r->mGradLevel = job->GRADLEVEL;
}

// Workers handed over for disposal.
struct WorkerDisposal {
  AlignThreadObject* workers[kMyMaxAlignWorkers] = {};
  UInt32 count = 0;
};

void* disposeWorkerList(void* list) {
  auto* d = static_cast<WorkerDisposal*>(list);
  for (UInt32 i = 0; i < d->count; ++i) myDisposeAlignThreadObject(d->workers[i]);
  delete d;
  return nullptr;
}

// The workers are disposed of on a thread of the pool while the run goes on:
// each disposal waits for its worker to wake and leave, which the run's
// thread does not wait for, and one thread for them all costs it a single
// wake-up rather than one a worker. Nothing of the run's is left in a worker
// record.
void disposeWorkers(AlignThreadObject* (&workers)[kMyMaxAlignWorkers]) {
  auto* d = new (std::nothrow) WorkerDisposal;
  for (AlignThreadObject*& w : workers) {
    if (w == nullptr) continue;
    if (d != nullptr) d->workers[d->count++] = w;
    else myDisposeAlignThreadObject(w);
    w = nullptr;
  }
  if (d == nullptr) return;
  if (d->count == 0 || SkyloomStartPooledThread(disposeWorkerList, d, nullptr, nullptr) != 0) disposeWorkerList(d);
}

void freeReaderRecord(MAMF*& reader) {
  if (reader == nullptr) return;
  disposeWorkers(reader->mWorkers);
  auto dispose = [](void* p) {
    if (p != nullptr) DisposePtr(static_cast<Ptr>(p));
  };
  for (int s = 0; s < 3; ++s) {
    dispose(reader->mRGBSlot[s]);
    dispose(reader->mMonoSlot[s]);
  }
  dispose(reader->mFrameBuffer);
  reader->~MAMF();
  DisposePtr(reinterpret_cast<Ptr>(reader));
  reader = nullptr;
}

// A reader record, its buffers to come, from the Memory Manager; null when
// memory ran out.
MAMF* newReaderRecord() {
  void* p = NewPtrClear(Size(sizeof(MAMF)));
  return p != nullptr ? new (p) MAMF{} : nullptr;
}

// The reader record's frame buffers and the GWorld's pixels, taken from the
// Memory Manager unwritten and cleared by clear() before anything reads them: the run's thread clears
// them while the sharpness workers measure, where it would otherwise wait.
struct FreshBuffers {
  static constexpr int kMost = 8;
  void* block[kMost] = {};
  size_t bytes[kMost] = {};
  int count = 0;

  // A buffer of `bytes`, or null.
  template <typename T>
  T* take(size_t n) {
    void* p = NewPtr(Size(n));
    if (p != nullptr && count < kMost) {
      block[count] = p;
      bytes[count++] = n;
    } else if (p != nullptr) {
      std::memset(p, 0, n);
    }
    return static_cast<T*>(p);
  }
  void clear() {
    for (int i = 0; i < count; ++i) std::memset(block[i], 0, bytes[i]);
    count = 0;
  }
};

// What ranking a measured movie gives: the cut-off and the frame count.
struct Ranking {
  double cutOff = 0;
  UInt32 frames = 0;
  bool onlyOne = false;  // no statistics: the one frame's value is the cut-off
};

// Sorts the list and takes its statistics; the cut-off (the user's window
// with PROMPTCI), the log's statistics block under `header`, and the manual
// selection sheet with MANUALFRAMES. userCanceledErr when the user cancelled
// the cut-off window.
OSStatus rankMovie(StackAlignJob* job, Movie movie, GWorldPtr gworld, const MovieGeometry& g, const char* header,
                   bool bayerQuality, NoiseStatistics& s, SharpnessList* list, Ranking* out) {
  mySortNoiseStruct(*list);
  out->frames = myCountNoiseStruct(*list);
  if (myGetNoiseStatistics(*list, &s) == 0) {
    if (job->POST != 0 && job->mLogFile != nullptr) std::fprintf(job->mLogFile, "Only 1 frame in movie\n");
    out->cutOff = s.mMinimum;
    out->onlyOne = true;
    return noErr;
  }
  if (job->PROMPTCI != 0 &&
      !myGetUsersCIPrefs(job, s.mCounts, out->frames, s.mMinimum, s.mMaximum, s.mBinWidth, s.mStandardDeviation,
                         s.mMean, s.mMedian))
    return userCanceledErr;
  const double cutOff = myStackingCutOff(job->PERCENTFRAME, s.mMinimum, s.mMaximum, s.mMean, s.mStandardDeviation);
  out->cutOff = cutOff;
  if (job->POST != 0 && job->mLogFile != nullptr) {
    FILE* f = job->mLogFile;
    std::fputs(header, f);
    myPrintProcessingStats(job);
    std::fprintf(f, "Sharpness Statistics: Min %f , Max %f , STD%f , Mean %f , Median %f , Mode %f, ",
                 double(float(s.mMinimum)), double(float(s.mMaximum)), double(float(s.mStandardDeviation)),
                 double(float(s.mMean)), double(float(s.mMedian)), double(float(s.mMode)));
    std::fprintf(f, "CutOff  Value %f\n", cutOff);
    std::fprintf(f, "Pixel Matching Value: %5.2f\n", (double(job->PIXELTOLERANCE) - 1.0) * 0.5);
    std::fprintf(f, "Total of %d frames in movie\n", int(out->frames));
  }
  if (job->MANUALFRAMES != 0) {
    // The sheet draws the movie into an offscreen of its own and leaves it
    // without one: the run's GWorld comes back before the next frame.
    SetMovieActive(movie, false);
    if (bayerQuality) mySetBayerMediaQuality(movie, CodecQ(0x100));
    myEditSharpnessListSheet(job->mProgressWindow, out->frames, list, movie, g.width, g.height,
                             double(float(cutOff)));
    SetMovieGWorld(movie, gworld, nullptr);
    if (bayerQuality) mySetBayerMediaQuality(movie, CodecQ(0x300));
    SetMovieActive(movie, true);
  }
  return noErr;
}

// The sharpest-frames reference movie (SAVSHARPREFMOV). A movie that could
// not be written is told by name, in the log too; the run goes on without it.
void writeReferenceMovie(StackAlignJob* job, Movie movie, SharpnessList list, double cutOff) {
  if (job->SAVSHARPREFMOV == 0 ||
      myGenerateNewFSRefMovieName(&job->mCurrentMovie, &job->mOutputFolder, &job->mOutputFile) != noErr)
    return;
  // Its name now: a movie that fails is taken away.
  CFStringRef cfName = myFSRefGetCFStringName(&job->mOutputFile);
  const std::string name = cString(cfName);
  if (cfName) CFRelease(cfName);
  OSErr err = noErr;
  const UInt32 exported = myCreateSharpnessRefMovie(movie, &job->mOutputFile, list, float(cutOff), &err);
  if (err == noErr) {
    if (job->POST != 0 && job->mLogFile != nullptr && exported != 0)
      std::fprintf(job->mLogFile, "Exported %d frames to Sharpest Reference Movie\n", int(exported));
    return;
  }
  std::string told = myLocalizedWithFileName("REFMOVIENOTWRITTEN", name);
  const char* reason = myErrorReasonText(err);
  told += reason != nullptr ? std::string(": ") + reason + "." : std::string(".");
  if (job->POST != 0 && job->mLogFile != nullptr) std::fprintf(job->mLogFile, "%s\n", told.c_str());
  char detail[96];
  std::snprintf(detail, sizeof detail, "myCreateSharpnessRefMovie Failed Err %d 0x%X", int(err), unsigned(err));
  myPostTitledAlert("REFMOVIENOTSAVED", (told + "\n" + detail).c_str());
}

// The composite's threshold, the workers and the area stage. The 16-bit log
// line of the threshold ends in a blank, the 8-bit one does not.
OSStatus stackAreas(StackAlignJob* job, MAMF* r, Movie movie, const MovieGeometry& g, UInt8 mono, UInt8 raw,
                    UInt8 eightBit, UInt8 altivec, UInt8 prefetch, UInt32* sum, UInt16* composite,
                    const PixelAreaEntry* areas, UInt32 areaCount, const Ranking& rank, SharpnessList list) {
  r->mCutOff = rank.cutOff;
  r->mFrameCount = rank.frames;
  r->mSharpnessList = list;
  MyMovieStackContext context{};
  if (job->CTAVIMAGE != 0) {
    const UInt32 k = myCountNoiseStructAboveCutoff(list, double(float(rank.cutOff)));
    context.minFramesPerArea = myMinimumFramesPerArea(k, job->CTAVLIMITPERCENT);
    if (job->POST != 0 && job->mLogFile != nullptr)
      std::fprintf(job->mLogFile,
                   eightBit != 0 ? "Minimum # frames for each Stack to be added to TAV: %d percent is %d frames\n"
                                 : "Minimum # frames for each Stack to be added to TAV: %d percent is %d frames \n",
                   int(job->CTAVLIMITPERCENT * 5 + 35), int(context.minFramesPerArea));
  }
  if (job->POST != 0 && job->mLogFile != nullptr) std::fprintf(job->mLogFile, "\n");

  r->mWorkerCount = myStackingWorkerCount(rank.frames);
  for (UInt32 j = 0; j < kMyMaxAlignWorkers; ++j) r->mWorkers[j] = nullptr;
  for (UInt32 j = 0; j < r->mWorkerCount; ++j) {
    r->mWorkers[j] = myAllocateAndFillInMPThread(job, r, g.width, g.height, mono, raw, job->QUALITY, eightBit,
                                                 altivec, prefetch);
    if (r->mWorkers[j] == nullptr) return memFullErr;  // the clean-up disposes of those made
  }

  context.job = job;
  context.reader = r;
  context.movie = movie;
  context.width = g.width;
  context.height = g.height;
  context.rowBytes16 = g.rowBytes16;
  context.scaledWidth = g.scaledWidth;
  context.scaledHeight = g.scaledHeight;
  context.scaledRowBytes16 = g.scaledRowBytes16;
  context.mono = mono;
  context.altivec = altivec;
  context.prefetch = prefetch;
  context.sum = sum;
  context.composite = composite;
  context.compositeOnly = job->CTAVIMAGE != 0 ? job->CTAVONLYSAVE : 0;
  context.above = myCountNoiseStructAboveCutoff(list, double(float(rank.cutOff)));
  context.areaCount = areaCount;
  context.pixelAreas = areas;
  context.cutOff = rank.cutOff;
  context.eightBit = eightBit;
  return gAreas.load()(&context);
}

// The buffers both runs allocate for a movie of the scaled size, each with
// the alert its failure shows; the caller takes them in its own order.
// Made with the Memory Manager, so that tests can make each one fail.
struct MovieBuffers {
  NoiseStatistics* stats = nullptr;
  UInt32* sum = nullptr;
  UInt8* blur = nullptr;
  UInt16* composite = nullptr;

  OSStatus statistics() {
    stats = reinterpret_cast<NoiseStatistics*>(NewPtrClear(Size(sizeof(NoiseStatistics))));
    if (stats != nullptr) return noErr;
    myPostAlert("", "pFrequencyCountCIPtr allocate failed");
    return -1;
  }
  // Cleared by each stacking pass as it starts; until then a scratch frame.
  OSStatus sumBuffer(const MovieGeometry& g) {
    sum = reinterpret_cast<UInt32*>(NewPtr(Size(size_t(12) * g.scaledRowBytes16 * g.scaledHeight + 64)));
    if (sum != nullptr) return noErr;
    myPostAlert("", "SumStackPixels malloc failed");
    return memFullErr;
  }
  OSStatus blurScratch(const MovieGeometry& g) {
    blur = reinterpret_cast<UInt8*>(NewPtr(Size(size_t(g.scaledRowBytes16) * g.scaledHeight + 64)));
    if (blur != nullptr) return noErr;
    myPostAlert("", "malloc failed pMono8GausBlurPtr");
    return memFullErr;
  }
  // Only with CTAVIMAGE; no alert.
  OSStatus compositeBuffer(const StackAlignJob* job, const MovieGeometry& g) {
    if (job->CTAVIMAGE == 0) return noErr;
    composite = reinterpret_cast<UInt16*>(NewPtrClear(Size(size_t(6) * g.scaledRowBytes16 * g.scaledHeight + 64)));
    return composite != nullptr ? noErr : OSStatus(memFullErr);
  }
  void release() {
    for (void* p : {static_cast<void*>(stats), static_cast<void*>(sum), static_cast<void*>(blur),
                    static_cast<void*>(composite)})
      if (p != nullptr) DisposePtr(static_cast<Ptr>(p));
    *this = MovieBuffers{};
  }
};

// The sharpness pass: whole frames on workers when the run may use several
// processors, else on the ring's reader thread, started here and stopped
// after. 0, the pass's error, `noThread` when the reader's thread could not
// be started, or userCanceledErr. *counter as the measure gives it.
OSStatus sharpnessPass(StackAlignJob* job, MAMF* r, const MovieGeometry& g, const char* key, UInt32* sum,
                       UInt8 altivec, UInt8 prefetch, UInt8 eightBit, SharpnessList* list, UInt32* counter,
                       OSStatus noThread, FreshBuffers* fresh) {
  UInt32 region[4];
  myStackingNoiseRegion(job->WHICHQUADRANT, g.width, g.height, region);
  myChangeControlTxtKeyString(job->mProgressWindow, FOUR_CHAR_CODE("note"), 0, key);
  bool ran = false;
  // While the workers make their first measures, the run's thread clears the
  // fresh buffers and waits for the log (a log that could not be made stops
  // the pass).
  struct Meanwhile {
    StackAlignJob* job;
    FreshBuffers* fresh;
    OSStatus logErr = noErr;
    static bool run(void* p) {
      auto* m = static_cast<Meanwhile*>(p);
      m->fresh->clear();
      if (tLogBeingMade != nullptr) m->logErr = tLogBeingMade->adopt(m->job);
      return m->logErr == noErr;
    }
  } meanwhile{job, fresh};
  OSStatus err = myMeasureMovieSharpnessOnWorkers(job, r, region, g.sampling, altivec, prefetch, eightBit,
                                                  mySharpnessPassWorkers(), list, counter, &ran,
                                                  &Meanwhile::run, &meanwhile);
  fresh->clear();
  OSStatus logErr = meanwhile.logErr;
  if (logErr == noErr && tLogBeingMade != nullptr) logErr = tLogBeingMade->adopt(job);
  if (logErr != noErr) {
    alertLogFailed(tLogBeingMade, logErr);
    return logErr;
  }
  if (!ran) {
    err = myAllocateAlignThread(r);
    if (err != noErr) return noThread != noErr ? noThread : err;
    err = myMeasureMovieSharpness(job, r, region, g.sampling, reinterpret_cast<UInt8*>(sum), altivec, prefetch,
                                  list, counter, eightBit);
    myDeallocateAlignThread(r);
  }
  if (err != noErr) return err;
  return job->mCancel != 0 ? OSStatus(userCanceledErr) : OSStatus(noErr);
}

// What every movie of a run owns; freed by release() whatever happened,
// which also gives the job back the settings saved at the start.
struct MovieRun {
  StackAlignJob* job;
  Movie movie;
  UInt8 altivec, prefetch;
  MovieBuffers b{};
  GWorldPtr gworld = nullptr;
  Ptr gworldPixels = nullptr;  // the GWorld's, which it does not own
  MAMF* reader = nullptr;
  SharpnessList list = nullptr;
  PixelAreaList areas{};
  UInt32 savedAlign = 0, savedBlock = 0, savedScale = 0;
  FreshBuffers fresh;

  MovieRun(StackAlignJob* j, Movie m, UInt8 av, UInt8 pf) : job(j), movie(m), altivec(av), prefetch(pf) {}
  // The movie's geometry, once the settings it may change are saved.
  MovieGeometry start() {
    savedAlign = job->PIXELALIGN;
    savedBlock = job->PIXELBLOCKSIZE;
    savedScale = job->SCALE;
    return movieGeometry(job, movie);
  }
  // The movie's GWorld, over pixels of its own that are cleared with the
  // fresh buffers as the sharpness pass starts: nothing draws into it before
  // the pass ends. With the failed allocation's alert.
  OSStatus newGWorld(OSType format, UInt32 bytesPerPixel, UInt32 width, UInt32 height, const char* alert) {
    const SInt32 rowBytes = SInt32((width * bytesPerPixel + 15) & ~15u);
    gworldPixels = fresh.take<char>(size_t(rowBytes) * height);
    const Rect bounds{0, 0, SInt16(height), SInt16(width)};
    const OSErr err = gworldPixels == nullptr
                          ? OSErr(memFullErr)
                          : NewGWorldFromPtr(&gworld, format, &bounds, nullptr, nullptr, 0, gworldPixels, rowBytes);
    if (err == noErr && gworld != nullptr) return noErr;
    myPostAlert("", alert);
    gworld = nullptr;
    return err != noErr ? err : OSStatus(memFullErr);
  }
  void release() {
    freeReaderRecord(reader);
    b.release();
    if (gworld != nullptr) DisposeGWorld(gworld);
    if (gworldPixels != nullptr) DisposePtr(gworldPixels);
    if (list != nullptr) DisposeHandle(list);
    job->PIXELALIGN = savedAlign;
    job->PIXELBLOCKSIZE = savedBlock;
    job->SCALE = savedScale;
    if (job->POST != 0 && job->mLogFile != nullptr) std::fflush(job->mLogFile);
  }
};

// A 16-bit movie adds its medium, its sample description and sample data.
struct Movie16 : MovieRun {
  Media media;
  ImageDescriptionHandle desc = nullptr;
  Handle sampleData = nullptr;

  Movie16(StackAlignJob* j, Movie m, Media md, UInt8 av, UInt8 pf) : MovieRun(j, m, av, pf), media(md) {}
  void release() {
    MovieRun::release();
    if (sampleData != nullptr) DisposeHandle(sampleData);
    if (desc != nullptr) DisposeHandle(reinterpret_cast<Handle>(desc));
  }
};

// Ranking and cut-off with the counter at `shown`; with PIXELALIGN 5 the
// user then places the pixel areas (`place` sets *areaCount); then the
// sharpest-frames reference movie.
template <typename Place>
OSStatus rankAndPlaceAreas(MovieRun& m, const MovieGeometry& g, const char* sortKey, UInt32 shown, const char* header,
                           bool bayerQuality, Ranking* rank, UInt32* areaCount, Place place) {
  StackAlignJob* job = m.job;
  myChangeControlTxtKeyString(job->mProgressWindow, FOUR_CHAR_CODE("note"), 0, sortKey);
  showCount(job->mProgressWindow, shown);
  OSStatus err = rankMovie(job, m.movie, m.gworld, g, header, bayerQuality, *m.b.stats, &m.list, rank);
  if (err != noErr) return err;
  *areaCount = 0;
  if (job->PIXELALIGN == 5 && !rank->onlyOne) {
    err = place();
    if (err != noErr) return err;
  }
  writeReferenceMovie(job, m.movie, m.list, rank->cutOff);
  return noErr;
}

// Where the alignment image's Mono8 conversion goes: the blur scratch when
// it is then filtered into the first mono slot, else that slot itself.
UInt8* alignmentTarget(const StackAlignJob* job, MAMF* r, UInt8* blur) {
  return job->GAUSBLUR != 0 || job->SHARPMATCH != 0 ? blur : r->mMonoSlot[0];
}

// The alignment image, converted to Mono8 at alignmentTarget(), is stretched,
// blurred and sharpened as the alignment frames are, into the first mono
// slot; the user places the areas on it. The area-image wish is written back
// whatever the sheet's answer.
OSStatus placeAreas(StackAlignJob* job, MAMF* r, const MovieGeometry& g, UInt8* blur, PixelAreaEntry* areas,
                    UInt32* areaCount) {
  const UInt32 scaledWidth = g.scaledWidth, scaledHeight = g.scaledHeight, scaledRowBytes16 = g.scaledRowBytes16;
  UInt8* image = r->mMonoSlot[0];
  UInt8* first = alignmentTarget(job, r, blur);
  const bool filtered = job->GAUSBLUR != 0 || job->SHARPMATCH != 0;
  if (job->AUTOEXPALIGN != 0) {
    UInt32 histogram[256];
    myGetFrequencyMono8(first, histogram, scaledWidth, scaledHeight, scaledRowBytes16);
    r->mExpandLow = myCalcMono8MedianVal(histogram, 0.005);
    r->mExpandHigh = myCalcMono8MedianVal(histogram, 0.995);
    myExpandMono8InPlace(first, scaledWidth, scaledHeight, scaledRowBytes16, SInt32(r->mExpandLow),
                         SInt32(r->mExpandHigh));
  }
  if (filtered) {
    my3by3GaussianBlurMono8(blur, image, scaledWidth, scaledHeight, scaledRowBytes16);
    if (job->SHARPMATCH == 1) {
      my3by3GaussianBlurMono8(image, blur, scaledWidth, scaledHeight, scaledRowBytes16);
      my3x3SharpenFilterThresholdMono8(image, blur, r->mMonoSlot[1], scaledWidth, scaledHeight, scaledRowBytes16,
                                       8.0, 0);
      my3by3GaussianBlurMono8(r->mMonoSlot[1], image, scaledWidth, scaledHeight, scaledRowBytes16);
    }
  }
  const OSStatus result = myGetPixelAreaSheet(job->mProgressWindow, &job->mWantsAreaImage,
                                              32 * job->PIXELBLOCKSIZE, scaledWidth, scaledHeight, scaledRowBytes16,
                                              image, areas);
  // The choice is kept after a cancel too (unchanged then).
  myReadWritebUserWantsAreaImagePrefs(&job->mWantsAreaImage, 0);
  if (result != noErr) return result;
  *areaCount = myCountPixelAreas(areas);
  return noErr;
}

// The user places the pixel areas on the sharpest frame, shown as the
// alignment image the workers make of it: decoded, enlarged to the run's
// scale, made Mono8 and filtered as the alignment frames are.
OSStatus chooseAreas(Movie16& m, const MovieGeometry& g, UInt32* areaCount) {
  StackAlignJob* job = m.job;
  const UInt32 scale = job->SCALE, scaledWidth = g.scaledWidth, scaledHeight = g.scaledHeight;
  const UInt32 scaledRowBytes16 = g.scaledRowBytes16;
  MAMF* r = m.reader;
  const UInt32 width = r->mWidth, height = r->mHeight;
  PixMapHandle pm = GetGWorldPixMap(m.gworld);
  if (pm == nullptr || !LockPixels(pm)) return memFullErr;
  NoiseStruct sharpest{};
  myGetNoiseStruct(m.list, 0, &sharpest);
  // The sample the movie shows one unit past the frame's start, through the track's edits.
  const TimeValue at = TrackTimeToMediaTime(TimeValue(sharpest.mFrameTime) + 1, GetMediaTrack(m.media));
  UInt16* decoded = scale == 1 ? r->mRGBSlot[0] : reinterpret_cast<UInt16*>(r->mFrameBuffer);
  OSErr err = myGet16BitMediaSampleInRGB48Buff(m.media, m.sampleData, decoded, width, height, at, m.gworld, m.desc,
                                               CodecQ(job->QUALITY != 0 ? 0x400 : 0x300), 0);
  UnlockPixels(pm);
  if (err != noErr) return err;
  if (scale > 1) myEnlargeRGB48(decoded, width * 6, r->mRGBSlot[0], scaledWidth * 6, width, height, scale);

  UInt8* first = alignmentTarget(job, r, m.b.blur);
  myRGB48PtrToMonoRGB8(r->mRGBSlot[0], first, scaledWidth, scaledHeight, scaledRowBytes16, r->mChannel);
  return placeAreas(job, r, g, m.b.blur, m.areas, areaCount);
}

OSStatus process16(Movie16& m) {
  StackAlignJob* job = m.job;
  job->mWantsAreaImage = 0;
  myReadWritebUserWantsAreaImagePrefs(&job->mWantsAreaImage, 1);
  const UInt8 mono = myIsMovieMono(m.movie);
  const MovieGeometry g = m.start();
  const UInt32 width = g.width, height = g.height;
  const UInt32 scaledHeight = g.scaledHeight, scaledRowBytes16 = g.scaledRowBytes16;
  const size_t n = size_t(g.scaledWidth) * scaledHeight;

  Handle desc = NewHandle(86);
  if (desc == nullptr) return memFullErr;
  m.desc = reinterpret_cast<ImageDescriptionHandle>(desc);
  GetMediaSampleDescription(m.media, 1, desc);
  if (GetMoviesError() != noErr || GetHandleSize(desc) < Size(sizeof(ImageDescription))) {
    myPostAlert("", "GetMediaSampleDescription failed");
    return GetMoviesError() != noErr ? GetMoviesError() : OSStatus(-1);
  }
  const bool rawBayer = (**m.desc).cType == FOUR_CHAR_CODE("BGGR");
  Handle probe = NewHandle(Size(8 * n));
  if (probe == nullptr) {
    myPostAlert("", "NewHandle RGB48 failed");
    return memFullErr;
  }
  DisposeHandle(probe);
  m.sampleData = NewHandle(0);
  if (m.sampleData == nullptr) return memFullErr;
  OSStatus err = m.b.statistics();
  if (err == noErr) err = m.b.sumBuffer(g);
  if (err == noErr) err = m.b.blurScratch(g);
  if (err != noErr) return err;
  err = m.newGWorld(k48RGBPixelFormat, 6, width, height, "NewGWorld failed");
  if (err != noErr) return err;
  err = m.b.compositeBuffer(job, g);
  if (err != noErr) return err;
  SetMovieGWorld(m.movie, m.gworld, nullptr);
  SetMovieActive(m.movie, true);

  // The reader record and its thread.
  m.reader = newReaderRecord();
  if (m.reader == nullptr) return -6666;
  MAMF* r = m.reader;
  fillReader(r, job, g, mono, m.gworld, m.movie, 0);
  r->mSampleDesc = m.desc;
  r->mSampleData = m.sampleData;
  bool buffers = true;
  for (int s = 0; s < 3 && buffers; ++s) {
    r->mRGBSlot[s] = m.fresh.take<UInt16>(size_t(6) * scaledRowBytes16 * scaledHeight + 64);
    if (r->mRGBSlot[s] != nullptr)
      r->mMonoSlot[s] = m.fresh.take<UInt8>(size_t(scaledRowBytes16) * scaledHeight + 64);
    buffers = r->mRGBSlot[s] != nullptr && r->mMonoSlot[s] != nullptr;
  }
  if (buffers) r->mFrameBuffer = m.fresh.take<UInt8>(size_t(6) * scaledRowBytes16 * scaledHeight + 64);
  if (!buffers || r->mFrameBuffer == nullptr) {
    freeReaderRecord(m.reader);
    m.fresh = FreshBuffers{};
    return -6666;
  }

  // The sharpness pass.
  UInt32 c = 1;
  err = sharpnessPass(job, r, g, "CALSHARP16BITKEY", m.b.sum, m.altivec, m.prefetch, 0, &m.list, &c, -6666,
                      &m.fresh);
  if (err != noErr) return err;

  Ranking rank;
  UInt32 areaCount = 0;
  err = rankAndPlaceAreas(m, g, "SORT16BITFRAMEKEY", c, "\nStacking : 16 Bit Movie\n", rawBayer, &rank, &areaCount,
                          [&] { return chooseAreas(m, g, &areaCount); });
  if (err != noErr) return err;

  // Stacking quality, threshold of the composite, workers.
  SetMovieActive(m.movie, false);
  r->mQuality = job->QUALITY != 0 ? 0x400 : 0x300;
  if (rawBayer) mySetBayerMediaQuality(m.movie, CodecQ(r->mQuality));
  SetMovieActive(m.movie, true);
  return stackAreas(job, r, m.movie, g, mono, rawBayer ? 1 : 0, 0, m.altivec, m.prefetch, m.b.sum, m.b.composite,
                    m.areas, areaCount, rank, m.list);
}

// The 8-bit reference frame: the sharpest frame drawn into the run's ARGB32
// GWorld, copied or enlarged to the run's scale into mFrameBuffer, and made
// the Mono8 alignment image the user places the areas on.
OSStatus chooseAreas8(MovieRun& m, const MovieGeometry& g, UInt32* areaCount) {
  StackAlignJob* job = m.job;
  MAMF* r = m.reader;
  NoiseStruct sharpest{};
  myGetNoiseStruct(m.list, 0, &sharpest);
  // The movie draws into the run's GWorld.
  SetMovieTimeValue(m.movie, TimeValue(sharpest.mFrameTime) + 1);
  UpdateMovie(m.movie);
  MoviesTask(m.movie, 0);
  PixMapHandle pm = GetGWorldPixMap(m.gworld);
  if (pm == nullptr || !LockPixels(pm)) return memFullErr;
  const auto* pixels = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
  const UInt32 rowBytes = UInt32(GetPixRowBytes(pm));
  const UInt32 scale = job->SCALE;
  if (scale == 1) {
    for (UInt32 y = 0; y < g.height; ++y)
      std::memcpy(r->mFrameBuffer + size_t(y) * g.width * 4, pixels + size_t(y) * rowBytes, size_t(g.width) * 4);
  } else {
    myEnlargeARGB32(pixels, rowBytes, r->mFrameBuffer, g.scaledWidth * 4, g.width, g.height, scale);
  }
  UnlockPixels(pm);
  myARGBuffertoMonoRGB8Ptr(r->mFrameBuffer, alignmentTarget(job, r, m.b.blur), g.scaledWidth, g.scaledHeight,
                           g.scaledWidth * 4, g.scaledRowBytes16, r->mChannel);
  return placeAreas(job, r, g, m.b.blur, m.areas, areaCount);
}

// An 8-bit movie owns no more than MovieRun: its reader record has no
// colour slots, and no sample description or data is kept.
OSStatus process8(MovieRun& m) {
  StackAlignJob* job = m.job;
  job->mWantsAreaImage = 0;
  myReadWritebUserWantsAreaImagePrefs(&job->mWantsAreaImage, 1);
  const UInt8 mono = myIsMovieMono(m.movie);
  const MovieGeometry g = m.start();
  const UInt32 width = g.width, height = g.height;
  const UInt32 scaledHeight = g.scaledHeight, scaledRowBytes16 = g.scaledRowBytes16;

  OSStatus err = m.b.sumBuffer(g);
  if (err == noErr) err = m.b.statistics();
  if (err != noErr) return err;
  err = m.newGWorld(k32ARGBPixelFormat, 4, width, height, "NewGWorld failed theSrcGW");
  if (err != noErr) return err;
  err = m.b.blurScratch(g);
  if (err == noErr) err = m.b.compositeBuffer(job, g);
  if (err != noErr) return err;
  SetMovieGWorld(m.movie, m.gworld, nullptr);
  mySetBayerMediaQuality(m.movie, CodecQ(0x100));
  SetMovieActive(m.movie, true);

  // The reader record (no colour slots: the 8-bit threads read frames
  // straight into the workers) and its thread.
  m.reader = newReaderRecord();
  if (m.reader == nullptr) return memFullErr;
  MAMF* r = m.reader;
  fillReader(r, job, g, mono, m.gworld, m.movie, 2);
  bool buffers = true;
  for (int s = 0; s < 3 && buffers; ++s) {
    r->mMonoSlot[s] = m.fresh.take<UInt8>(size_t(scaledRowBytes16) * scaledHeight + 64);
    buffers = r->mMonoSlot[s] != nullptr;
  }
  if (buffers) r->mFrameBuffer = m.fresh.take<UInt8>(size_t(4) * scaledRowBytes16 * scaledHeight + 64);
  if (!buffers || r->mFrameBuffer == nullptr) {
    freeReaderRecord(m.reader);
    m.fresh = FreshBuffers{};
    return memFullErr;
  }

  // The sharpness pass.
  UInt32 c = 1;
  err = sharpnessPass(job, r, g, "CALSHARP8BITKEY", m.b.sum, m.altivec, m.prefetch, 1, &m.list, &c, noErr,
                      &m.fresh);
  if (err != noErr) return err;

  // The counter shows the frames measured.
  Ranking rank;
  UInt32 areaCount = 0;
  err = rankAndPlaceAreas(m, g, "SORT8BITFRAMEKEY", myCountNoiseStruct(m.list), "\nStacking : 8 Bit Movie\n", true,
                          &rank, &areaCount, [&] { return chooseAreas8(m, g, &areaCount); });
  if (err != noErr) return err;

  // Stacking quality: the raw Bayer medium, when there is one, is read
  // sample by sample for the workers.
  SetMovieActive(m.movie, false);
  const UInt8 raw = myGetMovieBayer8BitVideoMedia(m.movie) != nullptr ? 1 : 0;
  r->mQuality = job->QUALITY != 0 ? 0x400 : 0x300;
  mySetBayerMediaQuality(m.movie, CodecQ(r->mQuality));
  SetMovieActive(m.movie, true);
  return stackAreas(job, r, m.movie, g, mono, raw, 1, m.altivec, m.prefetch, m.b.sum, m.b.composite, m.areas,
                    areaCount, rank, m.list);
}

}  // namespace

OSStatus myMultiThreadedProcessMovie8Bit(StackAlignJob* job, Movie movie, UInt8 altivecFlag, UInt8 prefetchFlag) {
  if (job == nullptr || movie == nullptr) return paramErr;
  MovieRun m(job, movie, altivecFlag, prefetchFlag);
  const OSStatus err = process8(m);
  m.release();
  return err;
}

OSStatus myMeasureMovieSharpness(StackAlignJob* job, MAMF* r, const UInt32 region[4], UInt32 sampling,
                                 UInt8* scratch, UInt8 altivec, UInt8 prefetch, SharpnessList* list,
                                 UInt32* counter, UInt8 eightBit) {
  const UInt32 yieldEvery = eightBit != 0 ? 8 : 6;
  WindowRef progress = job->mProgressWindow;
  const UInt32 width = r->mWidth, height = r->mHeight, rowBytes16 = r->mMonoRowBytes;
  UInt32 c = 1, d = 0, e = 0;
  bool complete = false;
  OSStatus err = noErr;
  while (err == noErr && !complete && job->mCancel == 0) {
    SInt32 read = r->mReadSlot.load();
    if (read == kMyNoSlot || r->mFilled.load(std::memory_order_acquire) == 0) {
      if (r->mSleeping.load() == 1) {
        pthread_cond_broadcast(&r->mCond);
      } else {
        // Up to 2 ms, ended early by the reader filling a slot.
        pthread_mutex_lock(&r->mMutex);
        if (r->mFilled.load(std::memory_order_acquire) == 0 && r->mEndOfMovie.load() == 0) {
          timespec until;
          clock_gettime(CLOCK_REALTIME, &until);
          until.tv_nsec += 2 * 1000 * 1000;
          if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            until.tv_sec += 1;
          }
          pthread_cond_timedwait(&r->mCond, &r->mMutex, &until);
        }
        pthread_mutex_unlock(&r->mMutex);
        if (++e >= yieldEvery) {
          YieldToAnyThread();
          e = 0;
        }
      }
    } else {
      if (d < 4) {
        ++d;
      } else {
        if (progress != nullptr) showCount(progress, c);
        d = e = 0;
        YieldToAnyThread();
        read = r->mReadSlot.load();
      }
      r->mCurrentSlot.store(read);
      const SInt32 time = r->mSlotTime[read];
      // A region too small to measure gives 0.
      double figure = 0.0;
      UInt32 level = 0;
      if (job->METHOD != 1) {
        UInt32 histogram[256];
        myGetFrequencyMono8(r->mMonoSlot[read], histogram, width, height, rowBytes16);
        level = mySharpnessNoiseLevel(myCalcMono8MedianVal(histogram, 0.3), eightBit);
      }
      mySIMDNxNCalculateSparseFrameNoise(r->mMonoSlot[read], scratch, region[0], region[1], region[2], region[3],
                                         rowBytes16, level, sampling, prefetch, altivec, &figure);
      myAlignReaderSlotMeasured(r);
      // The reader decodes the next frame while this one is filed.
      if (r->mSleeping.load() == 1) pthread_cond_broadcast(&r->mCond);
      ++c;
      const UInt32 before = myCountNoiseStruct(*list);
      myAddNoiseStruct(list, UInt32(time), figure);
      if (myCountNoiseStruct(*list) != before + 1) err = memFullErr;
    }
    if (r->mEndOfMovie.load() == 1) {
      if (r->mReadSlot.load() == kMyNoSlot) complete = true;
      if (r->mError.load() != 0) err = r->mError.load();
    }
  }
  if (counter != nullptr) *counter = c;
  return err;
}

void mySetMovieStackingStages(MyStackAreasProc areas, MyProcessMovie8BitProc movie8Bit) {
  gAreas.store(areas != nullptr ? areas : myStackMovieAreas);
  gMovie8Bit.store(movie8Bit != nullptr ? movie8Bit : myMultiThreadedProcessMovie8Bit);
}

OSStatus myRunStackAreasStage(MyMovieStackContext* context) { return gAreas.load()(context); }

void myStackingNoiseRegion(UInt32 which, UInt32 w, UInt32 h, UInt32 r[4]) {
  switch (which) {
    case 1: r[0] = 0, r[1] = 0, r[2] = w / 2, r[3] = h / 2; break;
    case 2: r[0] = w / 4, r[1] = 0, r[2] = w / 4 + w / 2, r[3] = h / 2; break;
    case 3: r[0] = 0, r[1] = h / 4, r[2] = w / 2, r[3] = h / 4 + h / 2; break;
    case 4: r[0] = w / 4, r[1] = h / 4, r[2] = w / 4 + w / 2, r[3] = h / 4 + h / 2; break;
    case 5: r[0] = w / 8, r[1] = h / 8, r[2] = w / 8 + 3 * w / 4, r[3] = h / 8 + 3 * h / 4; break;
    default: r[0] = 0, r[1] = 0, r[2] = w, r[3] = h; break;
  }
}

void mySetMovieResultHook(MyMovieResultHook hook) { gMovieResultHook.store(hook); }

UInt32 mySharpnessNoiseLevel(UInt32 level30, UInt8 eightBit) {
  if (eightBit != 0) return level30 > 200 ? 10 : level30;
  return std::min<UInt32>(level30, 200);
}

UInt32 myStackingWorkerCount(UInt32 frames) {
  SInt32 cpus = 0;
  if (Gestalt(FOUR_CHAR_CODE("cpus"), &cpus) != noErr) cpus = 0;
  if (cpus < 3 || frames < 5) return 1;
  return std::min<UInt32>({UInt32(cpus - 1), kMyMaxAlignWorkers, frames / 2});
}

double myStackingCutOff(UInt32 percent, double minimum, double maximum, double mean, double standardDeviation) {
  if (percent == 0) return minimum - 0.0001;
  const double ci = convertPercentToCI(percent, mean, standardDeviation);
  if (ci >= maximum) return minimum + (maximum - minimum) * double(percent) * 0.01;
  return ci;
}

void* myProcessMovies(void* param) {
  auto* job = static_cast<StackAlignJob*>(param);
  DisableMenuCommand(nullptr, FOUR_CHAR_CODE("STAK"));
  UInt8 altivec = 0, prefetch = 0;
  mySkyloomCheckForSIMD(&altivec, &prefetch);
  job->mCancel = 0;
  job->mLogOpen = 0;
  job->mLogFile = nullptr;
  job->mProgressWindow = nullptr;

  // The progress window, its handler and idle timer.
  WindowRef window = nullptr;
  EventHandlerRef handler = nullptr;
  EventLoopTimerRef timer = nullptr;
  // The pool's sleeping threads are woken now, so that the sharpness
  // workers find them awake: waking each as its worker is handed over would
  // hold up the start of the pass by tens of microseconds a thread. The run's
  // own thread is the last worker of the pass.
  const UInt32 sharpnessWorkers = mySharpnessPassWorkers();
  const UInt32 pooledWorkers = sharpnessWorkers > 0 ? sharpnessWorkers - 1 : 0;
  SkyloomRousePooledThreads(pooledWorkers);
  EventHandlerUPP handlerUPP = NewEventHandlerUPP(myProgressWindowEventHandler);
  EventLoopTimerUPP timerUPP = NewEventLoopTimerUPP(myMovieIdleTaskProc);
  OSStatus err = noErr;
  // The output folder itself: its location with the name emptied.
  FSRef folder;
  FSSpec folderSpec;
  const UInt8 empty[1] = {0};
  OSStatus folderErr =
      FSMakeFSSpec(job->mOutputFolderSpec.vRefNum, job->mOutputFolderSpec.parID, empty, &folderSpec);
  if (folderErr == noErr) folderErr = FSpMakeFSRef(&folderSpec, &folder);
  LogMaking log;
  if (folderErr == noErr && job->POST != 0) {
    log.start(folder);
    tLogBeingMade = &log;
  }
  IBNibRef nib = nullptr;
  err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("Progress"), &window);
    DisposeNibReference(nib);
  }
  if (err == noErr) {
    SetWRefCon(window, 0);
    job->mProgressWindow = window;
    const EventTypeSpec kinds[] = {{kEventClassCommand, kEventCommandProcess},
                                   {kEventClassWindow, kEventWindowClose}};
    err = InstallEventHandler(GetWindowEventTarget(window), handlerUPP, 2, kinds, job, &handler);
  }
  if (err == noErr) err = InstallEventLoopTimer(GetMainEventLoop(), 0, 0.2, timerUPP, window, &timer);
  if (err == noErr) {
    mySetCWindowTitleByKeyString(window, "PROCESSINGMOVKEY");
    // The bar only shows that the run is alive: the idle timer animates it.
    const ControlID barID{FOUR_CHAR_CODE("BARR"), 0};
    ControlRef bar = nullptr;
    if (GetControlByID(window, &barID, &bar) == noErr && bar != nullptr) {
      Boolean on = true;
      SetControlData(bar, kControlEntireControl, kControlProgressBarIndeterminateTag, sizeof(on), &on);
    }
    ShowWindow(window);
    SelectWindow(window);
    showCount(window, 0);
    err = folderErr;
    if (err == noErr) job->mOutputFolder = folder;
  }
  if (err != noErr) log.discard(job);

  for (UInt32 i = 0; err == noErr && job->mCancel == 0 && i < job->mMovieCount && i < kMyMaxStackMovies; ++i) {
    job->mCurrentMovie = job->mMovies[i];
    if (i > 0) SkyloomRousePooledThreads(pooledWorkers);
    // Title: what, which movie, how far.
    CFStringRef what = myGetLocalizedCFString("PROCESSINGMOVKEY");
    CFStringRef movieName = myFSRefGetCFStringName(&job->mCurrentMovie);
    char count[32];
    std::snprintf(count, sizeof count, " %d of %d", int(i + 1), int(job->mMovieCount));
    std::string title = cString(what) + cString(movieName) + count;
    if (what != nullptr) CFRelease(what);
    if (movieName != nullptr) CFRelease(movieName);
    if (title.size() > 255) title.resize(255);
    CFStringRef titleRef = CFStringCreateWithCString(nullptr, title.c_str(), kCFStringEncodingUTF8);
    if (titleRef != nullptr) {
      SetWindowTitleWithCFString(window, titleRef);
      CFRelease(titleRef);
    }

    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    const OSStatus refErr = QTNewDataReferenceFromFSRef(&job->mCurrentMovie, 0, &dataRef, &dataRefType);
    Movie movie = nullptr;
    OSStatus movieErr = noErr;
    if (refErr == noErr) {
      movieErr = NewMovieFromDataRef(&movie, 0, nullptr, dataRef, dataRefType);
      if (movieErr == noErr && movie == nullptr) movieErr = memFullErr;
    }
    // The log, or the lines for it until it is made. A log that could not be
    // made stops the run before it reports on the movie, and is what the run
    // reports when the movie cannot be opened either.
    OSStatus logErr = log.open(job);
    if (logErr == noErr && (refErr != noErr || movieErr != noErr)) logErr = log.adopt(job);
    if (logErr != noErr) {
      alertLogFailed(&log, logErr);
      err = logErr;
      if (movie != nullptr) DisposeMovie(movie);
      if (dataRef != nullptr) DisposeHandle(dataRef);
      break;
    }
    if (job->POST != 0 && job->mLogFile != nullptr) std::fprintf(job->mLogFile, "----%s", title.c_str());
    err = refErr;
    if (err != noErr) {
      movieAlertf(job->mCurrentMovie, "OpenMovieFile Err %d / 0x%x", err);
      break;
    }
    err = movieErr;
    if (err != noErr) {
      movieAlertf(job->mCurrentMovie, "NewMovieFromFile Err %d / 0x%x", err);
      DisposeHandle(dataRef);
      break;
    }
    // A movie cut short is stacked from the frames it still holds, and says so.
    std::string damage;
    const bool readable = myTellMovieDamage(movie, job->mCurrentMovie, &damage);
    if (!damage.empty() && job->POST != 0 && job->mLogFile != nullptr)
      std::fprintf(job->mLogFile, "\n%s", damage.c_str());
    Media media = myGetMovie16BitVideoMedia(movie, 0);
    if (!readable) {
      err = -1;
    } else if (media == nullptr && !myThisMovieHasThisTrackType(movie, FOUR_CHAR_CODE("vide")) &&
               !myThisMovieHasThisTrackType(movie, FOUR_CHAR_CODE("MPEG"))) {
      myPostAlert("", "This movie has no Video Tracks to process");
      err = -1;
    } else {
      clearTimeCode(movie);
      if (media == nullptr) {
        err = gMovie8Bit.load()(job, movie, altivec, prefetch);
      } else {
        Movie16 m(job, movie, media, altivec, prefetch);
        err = process16(m);
        m.release();
      }
    }
    if (MyMovieResultHook hook = gMovieResultHook.load()) hook(err);
    DisposeMovie(movie);
    DisposeHandle(dataRef);
  }

  // A run of no movie, one cancelled before its first, or one that ended
  // before a sharpness pass took the log over still has its log, with the
  // lines held for it.
  if (const OSStatus logErr = log.adopt(job); logErr != noErr && err == noErr) {
    alertLogFailed(&log, logErr);
    err = logErr;
  }
  tLogBeingMade = nullptr;

  // Run end.
  if (job->mLogFile != nullptr) {
    std::fflush(job->mLogFile);
    std::fclose(job->mLogFile);
    job->mLogFile = nullptr;
  }
  job->mLogOpen = 0;
  EnableMenuCommand(nullptr, FOUR_CHAR_CODE("STAK"));
  if (window != nullptr) HideWindow(window);
  if (handler != nullptr) RemoveEventHandler(handler);
  if (timer != nullptr) RemoveEventLoopTimer(timer);
  DisposeEventHandlerUPP(handlerUPP);
  DisposeEventLoopTimerUPP(timerUPP);
  if (window != nullptr) DisposeWindow(window);
  job->mProgressWindow = nullptr;
  if (!log.notMade.empty()) myPostAlert("", log.notMade.c_str());
  job->mRunning = 0;
  return nullptr;
}
