/*
 * Runs the 'PRBI' batch, in which the main thread picks the pictures and an output folder, rejects
 * any output path that is too long, and hands a heap job to a detached worker thread. The worker
 * imports each picture as RGB48, builds its blur and detail levels, renders it with the stored
 * image-processing settings and saves a TIFF under the picture's own name in the folder. The
 * starter and the worker meet on the job's mutex and condition, so the starter is finished with
 * the job before the worker frees it. The worker's last act queues the window and menu command for
 * the main run loop, which finishes the window, re-enables the menus and frees the single batch
 * slot in gBatchRunning.
 */
#include "image_windows/BatchProcessing.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "image_windows/ImageProcessingPrefs.h"
#include "image_windows/ImageWindow.h"
#include "image_windows/RenderPipeline.h"
#include "media/PictureImport.h"
#include "pixel/LumaRGB48.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/kernels/LowLevel.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"

namespace {

// Needs no explicit enabling at the finish, because myFinnishOffBatchWindow enables it; every
// other command is enabled by hand.
constexpr MenuCommand kProcessImagesCommand = FOUR_CHAR_CODE("PRBI");
constexpr OSType kPictureTypes[] = {FOUR_CHAR_CODE("PICT"), FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("GIFf"),
                                    FOUR_CHAR_CODE("8BPS"), FOUR_CHAR_CODE("qtif"), FOUR_CHAR_CODE("TPIC"),
                                    FOUR_CHAR_CODE("BMPf"), FOUR_CHAR_CODE("TIFF")};
constexpr NavDialogOptionFlags kOutputFolderOptions = 5;
constexpr UInt32 kOutputFolderPreferenceKey = 19;

// The one batch slot: set by myClaimBatchJob, cleared by myReleaseBatchJob or by performFinishing
// once a finished job has been handled.
std::atomic<bool> gBatchRunning{false};
std::atomic<MyBatchTestHook> gTestHook{nullptr};
// A status taken, then reset to 0, by the next myStartBatchWorker, which fails with it in place of
// creating the thread.
std::atomic<OSStatus> gThreadFailure{0};

void testPoint(int point, UInt32 index, const MyBatchProcessDataStruct* job) {
  if (auto hook = gTestHook.load()) hook(point, index, job);
}

// ---- Finishing on the main thread ----
struct Finishing {
  MyBatchWindowStruct* window;
  MenuCommand command;
};
// Workers append to this queue under the mutex, and only performFinishing on the main thread
// drains it.
std::mutex gFinishMutex;
std::vector<Finishing> gFinishing;
CFRunLoopSourceRef gFinishSource = nullptr;  // made on the main thread, kept for the process

// Swapping the queue out under the lock means the window and menu calls run without the mutex
// held, and any job posted meanwhile waits for the next perform. The slot is freed only when a job
// was due, so an empty perform cannot free a slot that a new batch has just claimed.
void performFinishing(void*) {
  std::vector<Finishing> due;
  {
    std::lock_guard<std::mutex> lock(gFinishMutex);
    due.swap(gFinishing);
  }
  for (const Finishing& f : due) {
    // The window may be null, and myFinnishOffBatchWindow is still called with it.
    if (f.window != nullptr) myBatchWindowSetBusy(f.window, false);
    myFinnishOffBatchWindow(f.window);  // enables 'PRBI'
    if (f.command != kProcessImagesCommand) EnableMenuCommand(nullptr, f.command);
  }
  if (!due.empty()) gBatchRunning.store(false);
}

// Built once, on the first claim on the main thread. It is added in the common modes so that
// finishing also runs while a modal loop or menu tracking holds the run loop.
void makeFinishSource() {
  if (gFinishSource != nullptr) return;
  CFRunLoopSourceContext context{};
  context.perform = performFinishing;
  gFinishSource = CFRunLoopSourceCreate(nullptr, 0, &context);
  if (gFinishSource != nullptr) CFRunLoopAddSource(CFRunLoopGetMain(), gFinishSource, kCFRunLoopCommonModes);
}

// Runs on the worker. Signalling only marks the source as pending, so the main run loop is also
// woken in case it is asleep.
void postFinishing(MyBatchWindowStruct* window, MenuCommand command) {
  {
    std::lock_guard<std::mutex> lock(gFinishMutex);
    gFinishing.push_back({window, command});
  }
  CFRunLoopSourceSignal(gFinishSource);
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

// The buffer allows the encoding's maximum size plus the terminator, then is trimmed to the real
// length. A failed conversion gives an empty string.
std::string utf8(CFStringRef s) {
  if (s == nullptr) return std::string();
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(size_t(size), '\0');
  if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) return std::string();
  out.resize(strlen(out.c_str()));
  return out;
}

// True when folder/name exists and is one of the inputs (same device and inode).
bool namesAnInput(const FSRef* folder, CFStringRef name, const FSRef* inputs, UInt32 count) {
  // A match on device and inode catches the same file under any spelling of its path. An
  // unreadable folder path, or no file at the target, counts as no input.
  std::string path;
  if (SkyloomFSRefPath(folder, &path) != noErr) return false;
  const std::string target = path + "/" + utf8(name);
  struct stat there;
  if (stat(target.c_str(), &there) != 0) return false;
  for (UInt32 i = 0; i < count; ++i) {
    struct stat in;
    if (SkyloomFSRefPath(&inputs[i], &path) == noErr && stat(path.c_str(), &in) == 0 &&
        in.st_dev == there.st_dev && in.st_ino == there.st_ino)
      return true;
  }
  return false;
}

// A plane of the image allocator. The batch needs some 60 bytes a pixel for
// every file; on fresh memory the page faults cost more than the processing,
// so a plane kept from the previous picture of the same size is used again,
// and new large planes ask for huge pages (a hint; nothing depends on it).
template <typename T>
bool allocate(T*& plane, size_t bytes) {
  // A plane already present is reused without any size check, so the caller must dump the planes
  // whenever the picture size changes.
  if (plane != nullptr) return true;
  plane = static_cast<T*>(myAllocateImagePlane(bytes));
  if (plane == nullptr) return false;
  SkyloomAdviseHugePages(plane, bytes);
  return true;
}

}  // namespace

// ---- The batch slot and the worker's start and end ----

Boolean myBatchJobRunning() { return gBatchRunning.load(); }

// The compare-and-swap from false to true lets only one caller win, and a claim while a batch runs
// returns false.
Boolean myClaimBatchJob() {
  bool idle = false;
  if (!gBatchRunning.compare_exchange_strong(idle, true)) return false;
  makeFinishSource();
  return true;
}

void myReleaseBatchJob() { gBatchRunning.store(false); }

// Owns the job from here on. On any failure it undoes exactly what was made, restores the menus
// and window, deletes the job, frees the slot and alerts unless the user cancelled. The pthread
// results are errno-style codes carried in the OSStatus.
OSStatus myStartBatchWorker(MyBatchProcessDataStruct* job, void* (*entry)(void*)) {
  bool mutexMade = false, condMade = false, attrMade = false;
  OSStatus err = pthread_mutex_init(&job->mMutex, nullptr);
  mutexMade = err == 0;
  if (err == 0) {
    err = pthread_cond_init(&job->mCond, nullptr);
    condMade = err == 0;
  }
  if (err == 0) {
    err = pthread_attr_init(&job->mThreadAttr);
    attrMade = err == 0;
  }
  if (err == 0) {
    err = gThreadFailure.exchange(0);
    if (err == 0) err = pthread_create(&job->mThread, &job->mThreadAttr, entry, job);
  }
  if (err != 0) {
    if (attrMade) pthread_attr_destroy(&job->mThreadAttr);
    if (condMade) pthread_cond_destroy(&job->mCond);
    if (mutexMade) pthread_mutex_destroy(&job->mMutex);
    if (job->mCommand != kProcessImagesCommand) EnableMenuCommand(nullptr, job->mCommand);
    myFinnishOffBatchWindow(job->mBatchWindow);  // enables 'PRBI'
    delete job;
    myReleaseBatchJob();
    if (err != userCanceledErr) {
      char text[160];
      snprintf(text, sizeof text, "API Error -  %d 0x%X%s error Occured", int(err), unsigned(err),
               myErrorReasonSuffix(err).c_str());
      myPostAlert("", text);
    }
    return err;
  }
  // A fresh joinable thread; detaching it cannot fail.
  pthread_detach(job->mThread);

  // The handshake. The worker waits for mStarterDone before it frees the
  // record, so nothing here can outlive it.
  pthread_mutex_lock(&job->mMutex);
  while (job->mStarted.load() == 0) pthread_cond_wait(&job->mCond, &job->mMutex);
  // The worker has stored mStarted, so setting mStarterDone and broadcasting lets myBatchWorkerEnd
  // go on.
  testPoint(kBatchPointStarterWoke, 0, job);
  job->mStarterDone = 1;
  pthread_cond_broadcast(&job->mCond);
  pthread_mutex_unlock(&job->mMutex);
  return noErr;
}

// This must be the worker's first call, because the starter blocks until it sees mStarted.
void myBatchWorkerStarted(MyBatchProcessDataStruct* job) {
  pthread_mutex_lock(&job->mMutex);
  job->mStarted.store(1);
  pthread_mutex_unlock(&job->mMutex);
  pthread_cond_broadcast(&job->mCond);
}

// Waits for mStarterDone so the starter has stopped touching the job. The window and command are
// copied out before the delete, because the finishing runs later on the main thread from those
// copies alone.
void myBatchWorkerEnd(MyBatchProcessDataStruct* job) {
  pthread_mutex_lock(&job->mMutex);
  while (job->mStarterDone == 0) pthread_cond_wait(&job->mCond, &job->mMutex);
  pthread_mutex_unlock(&job->mMutex);
  job->mStarted.fetch_sub(1);
  pthread_cond_signal(&job->mCond);
  pthread_attr_destroy(&job->mThreadAttr);
  pthread_cond_destroy(&job->mCond);
  pthread_mutex_destroy(&job->mMutex);
  MyBatchWindowStruct* window = job->mBatchWindow;
  const MenuCommand command = job->mCommand;
  delete job;
  postFinishing(window, command);
}

// ---- 'PRBI' ----

OSErr myProcessMultipleImages() {
  // A batch is already running, so 'PRBI' does nothing.
  if (!myClaimBatchJob()) return noErr;
  auto* job = new (std::nothrow) MyBatchProcessDataStruct{};
  if (job == nullptr) {
    myReleaseBatchJob();
    return -1;
  }
  job->mCommand = kProcessImagesCommand;
  CFStringRef message = myGetLocalizedCFString("OPENFILES");
  OSStatus err = myGetMultipleFSRefForReading(nullptr, message, kBatchMaxFiles, job->mFiles, &job->mFileCount,
                                              FOUR_CHAR_CODE("****"), SInt32(std::size(kPictureTypes)), kPictureTypes,
                                              kNavDefaultNavDlogOptions, 0);
  if (message != nullptr) CFRelease(message);
  // A dialog error, or no files chosen, is turned into a cancel, so the exit below takes it
  // quietly.
  if (err == noErr && job->mFileCount > 0)
    err = myUseNavServSelectLocationFSRef(&job->mOutput, kOutputFolderOptions, kOutputFolderPreferenceKey,
                                         CFSTR("Select the Folder for the Processed Images:"));
  else
    err = userCanceledErr;
  // Each picture is saved under its own name in the folder: one whose path
  // the system would refuse is told now, in words that name it, not left to
  // the worker, which could only stop quietly at it.
  std::string folder;
  if (err == noErr && job->mFileCount > 0 && SkyloomFSRefPath(&job->mOutput, &folder) == noErr) {
    for (UInt32 i = 0; i < job->mFileCount; ++i) {
      CFStringRef name = myFSRefGetCFStringName(&job->mFiles[i]);
      // The root folder is kept from doubling its slash: "/" with "a.tif" gives "/a.tif", while
      // "/Users/x" gives "/Users/x/a.tif".
      const std::string path = (folder == "/" ? folder : folder + "/") + utf8(name);
      if (name != nullptr) CFRelease(name);
      // Only the first path at or above PATH_MAX is reported, and the check stops there.
      if (path.size() < PATH_MAX) continue;
      myPostAlert("", myNotWrittenWords(path, pathTooLongErr).c_str());
      err = pathTooLongErr;
      break;
    }
  }
  // Cancellation, a failed dialog and a too-long path all end here, returning noErr with 'PRBI'
  // enabled again and the slot freed.
  if (err != noErr || job->mFileCount == 0) {
    delete job;
    EnableMenuCommand(nullptr, kProcessImagesCommand);
    myReleaseBatchJob();
    return noErr;
  }
  job->mBatchWindow = mySetUpBatchWindow("PROCMULTIIMGWINTITLE");
  mySortFSRefArray(job->mFiles, job->mFileCount);
  // Stays disabled until the finishing, or a failed start, enables it again.
  DisableMenuCommand(nullptr, kProcessImagesCommand);
  // myStartBatchWorker frees the job itself if it fails, so nothing is cleaned up here.
  return OSErr(myStartBatchWorker(job, myDoBatchImageProcessing));
}

MyImageWindowDataStruct* myNewBatchImageRecord() {
  // calloc leaves every plane pointer null, so allocate makes each plane on first use.
  auto* r = static_cast<MyImageWindowDataStruct*>(std::calloc(1, sizeof(MyImageWindowDataStruct)));
  if (r == nullptr) return nullptr;
  r->mRecordTag = kImageWindowRecordTag;
  mySetImageWindowDefaultSettings(r);
  r->mPreview = 1;
  r->mSharpenActive = 0;
  r->mGreenOffsetsLocked = 1;
  mySkyloomCheckForSIMD(&r->mAltivecFlag, &r->mPrefetchFlag);
  myReadWriteImageProcessingPrefs(r, 1);
  // The luminance comes from the picture itself: green is the reference.
  r->mGreenOffsetsLocked = 1;
  // Set again after the preferences are read, which may have changed them.
  r->mGreenHorzOffset = r->mGreenVertOffset = 0;
  // The stored values are slider positions, and each is turned into its gain in place.
  for (Float32& amount : r->mSharpAmount) amount = mySharpnessSliderAmount(SInt32(amount));
  return r;
}

void myDisposeBatchImageRecord(MyImageWindowDataStruct* r) {
  if (r == nullptr) return;
  mydumpAllocatedBuffers(r);
  r->mRecordTag = 0;
  std::free(r);
}

// Any allocation failure returns memFullErr and leaves the planes already made in the record,
// where dispose frees them. The RGB48 planes use the padded row bytes and the others use the pixel
// count: 1000×800 with 6000 row bytes gives 4.8 MB per RGB48 plane, 1.6 MB per 16-bit plane and
// 6.4 MB for LRGB64.
OSErr myBatchRenderImage(MyImageWindowDataStruct* r) {
  const size_t pixels = size_t(r->mWidth) * r->mHeight;
  const size_t rgb48 = size_t(r->mRowBytes) * r->mHeight;
  if (!allocate(r->mWorkRGB48, rgb48) || !allocate(r->mSourceLuma16, pixels * 2) ||
      !allocate(r->mSourceLRGB64, pixels * 8))
    return memFullErr;
  myRGB48ToLRGB64AndLuma16(r->mSourceRGB48, r->mSourceLRGB64, r->mSourceLuma16, r->mWidth, r->mHeight);
  if (!allocate(r->mDisplayARGB32, pixels * 4) || !allocate(r->mRenderRGB48, rgb48)) return memFullErr;
  for (UInt16*& plane : r->mDetailLevel)
    if (!allocate(plane, pixels * 2)) return memFullErr;
  for (UInt16*& plane : r->mBlurLevel)
    if (!allocate(plane, pixels * 2)) return memFullErr;
  myBuildBlurCascade(r);
  myBuildDetailLevels(r);
  r->mWindowReady = 1;
  // As the window's sliders set it: the sharpening sum runs only when a gain
  // differs from 1.0, so a batch gives what the window shows.
  r->mSharpenActive = 0;
  // Gains of {1, 1, 1.5} turn sharpening on, while all gains at 1.0 leave it off.
  for (Float32 gain : r->mSharpAmount)
    if (gain != 1.0f) r->mSharpenActive = 1;
  myRenderSettingsToRGB48(r);
  return noErr;
}

OSErr myBatchSaveImage(MyImageWindowDataStruct* r, const FSRef* folder, CFStringRef name, const FSRef* inputs,
                       UInt32 inputCount) {
  // A missing or empty name is refused with fnfErr before anything touches the disk.
  if (name == nullptr || CFStringGetLength(name) == 0) return fnfErr;
  // Never over a picture of the job: the output folder may be the input folder.
  if (namesAnInput(folder, name, inputs, inputCount)) return dupFNErr;
  OSErr err = myAppendFileNameToFolderPath(folder, name, 1, &r->mFileRef);
  if (err != noErr) return err;
  return myWriteRenderedTIFF(r, r->mFileRef);
}

// Reports it has started before anything else, because the starter is blocked on that. If the
// record cannot be made, every file is skipped and the job still ends normally.
void* myDoBatchImageProcessing(void* arg) {
  auto* job = static_cast<MyBatchProcessDataStruct*>(arg);
  myBatchWorkerStarted(job);
  MyBatchWindowStruct* window = job->mBatchWindow;
  const UInt32 count = job->mFileCount;
  if (MyImageWindowDataStruct* r = myNewBatchImageRecord()) {
    myBatchWindowSetBusy(window, true);
    OSErr err = noErr;
    // The first error, or a stop request from the window, skips all the remaining files.
    for (UInt32 i = 0; i < count && err == noErr && !myBatchWindowStopRequested(window); ++i) {
      Ptr buffer = nullptr;
      UInt32 width = 0, height = 0, rowBytes = 0;
      err = ImportFileIntoRGB48Ptr(job->mFiles[i], &width, &height, &rowBytes, &buffer);
      // The planes of the previous picture serve this one when the sizes match.
      if (err != noErr || width != r->mWidth || height != r->mHeight || rowBytes != r->mRowBytes)
        mydumpAllocatedBuffers(r);
      r->mWidth = width;
      r->mHeight = height;
      r->mRowBytes = rowBytes;
      r->mSourceRGB48 = reinterpret_cast<UInt16*>(buffer);
      // Cleared here, and myBatchRenderImage sets it again from the gains.
      r->mSharpenActive = 0;
      if (err == noErr) {
        r->mOffsetsActive = r->mRedHorzOffset != 0 || r->mRedVertOffset != 0 || r->mBlueHorzOffset != 0 ||
                            r->mBlueVertOffset != 0;
        r->mFileRef = job->mFiles[i];
        CFStringRef name = myFSRefGetCFStringName(&r->mFileRef);
        // The percentage counts the file now starting: with 4 files the first reports 25 and the
        // last reports 100.
        myBatchWindowReport(window, SInt32((i + 1) * 100.0 / count), name);
        testPoint(kBatchPointFileStarted, i, job);
        err = myBatchRenderImage(r);
        if (err == noErr) err = myBatchSaveImage(r, &job->mOutput, name, job->mFiles, count);
        if (name != nullptr) CFRelease(name);
      }
      // Only the imported source is freed per picture, and the planes stay for the next one.
      std::free(r->mSourceRGB48);
      r->mSourceRGB48 = nullptr;
    }
    myDisposeBatchImageRecord(r);
  }
  // Always reached, so the finishing always runs and the slot is always freed.
  myBatchWorkerEnd(job);
  return nullptr;
}

void mySetBatchTestHook(MyBatchTestHook hook) { gTestHook.store(hook); }

void myBatchTestPoint(int point, UInt32 index, const MyBatchProcessDataStruct* job) { testPoint(point, index, job); }

// A one-shot failure: myStartBatchWorker consumes it and resets it to 0.
void mySetBatchThreadFailure(OSStatus status) { gThreadFailure.store(status); }
