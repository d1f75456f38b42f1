#include "stacking/OutputFiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/corefoundation/CFString.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/MovieExport.h"
#include "utilities/Alerts.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"
#include "utilities/ErrorReasons.h"

namespace {

// The sharpening code of a stacked image's name.
const char* sharpenCode(double sharpen) {
  if (sharpen < 0) return "N";
  if (sharpen < 0.51) return "VL";
  if (sharpen < 1.1) return "L";
  if (sharpen < 2.6) return "M";
  if (sharpen < 5.1) return "MH";
  if (sharpen < 7.6) return "H";
  if (sharpen < 10.1) return "VH";
  return "E";
}

// The suffix after the movie's name, in the application's text encoding.
void imageSuffix(const StackAlignJob* job, UInt32 index, char* out, size_t size) {
  char method[32], code[48];
  snprintf(method, sizeof method, job->METHOD == 1 ? "_%uL" : "_%uP", unsigned(job->PERCENTFRAME));
  snprintf(code, sizeof code, "%s%s", method, sharpenCode(job->SHARPEN));
  if (index == 0)
    snprintf(out, size, "%s.tif", code);
  else if (index < 10)
    snprintf(out, size, "%s-00%u.tif", code, unsigned(index));
  else if (index < 100)
    snprintf(out, size, "%s-0%u.tif", code, unsigned(index));
  else
    snprintf(out, size, "%s-%u.tif", code, unsigned(index));
}

// The movie's name followed by suffix (or suffix followed by it when prefix
// is set), or null.
CFStringRef nameWith(const FSRef* movie, const char* piece, bool prefix) {
  CFStringRef name = myFSRefGetCFStringName(movie);
  if (name == nullptr) return nullptr;
  CFMutableStringRef out = nullptr;
  if (prefix) {
    CFStringRef head = CFStringCreateWithCString(nullptr, piece, CFStringGetSystemEncoding());
    if (head) {
      out = CFStringCreateMutableCopy(nullptr, 0, head);
      CFRelease(head);
      if (out) CFStringAppend(out, name);
    }
  } else {
    out = CFStringCreateMutableCopy(nullptr, 0, name);
    if (out) CFStringAppendCString(out, piece, CFStringGetSystemEncoding());
  }
  CFRelease(name);
  return out;
}

// Holds the name in the folder for a file about to be written into out. A
// file of the name is deleted and made again empty; with `keep`, an earlier
// file is kept as it is instead: the writer puts the new one beside it and
// renames it over the name once it is whole, so a run that is cancelled,
// fails or is killed leaves the earlier one as it was. *made tells whether
// the file is new.
OSStatus holdName(const FSRef* folder, CFStringRef name, bool keep, FSRef* out, bool* made) {
  *made = false;
  const CFIndex length = CFStringGetLength(name);
  std::vector<UniChar> chars(size_t(length > 0 ? length : 1));
  CFStringGetCharacters(name, CFRangeMake(0, length), chars.data());
  FSRef existing;
  if (FSMakeFSRefUnicode(folder, UniCharCount(length), chars.data(), kTextEncodingUnknown, &existing) == noErr) {
    FSCatalogInfo info{};
    if (keep && FSGetCatalogInfo(&existing, kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr) == noErr &&
        (info.nodeFlags & kFSNodeIsDirectoryMask) == 0) {
      // The rename over the name needs a folder that can be written: say so
      // now, as deleting the file would, not after the whole run.
      std::string path;
      if (OSStatus err = SkyloomFSRefPath(folder, &path); err != noErr) return err;
      if (::access(path.c_str(), W_OK | X_OK) != 0) return SkyloomOSErrFromErrno(errno);
      *out = existing;
      return noErr;
    }
    if (OSStatus err = FSDeleteObject(&existing); err != noErr) return err;
  }
  const OSStatus err = FSCreateFileUnicode(folder, UniCharCount(length), chars.data(), 0, nullptr, out, nullptr);
  *made = err == noErr;
  // A folder that has gone away must not read as "not found", which the
  // callers of a stacked image's file take for success.
  return err == fnfErr ? OSStatus(dirNFErr) : err;
}

}  // namespace

bool myStackedImageName(const StackAlignJob* job, UInt32 index, char* name, size_t size) {
  if (job == nullptr || name == nullptr || size == 0) return false;
  char suffix[96];
  imageSuffix(job, index, suffix, sizeof suffix);
  CFStringRef full = nameWith(&job->mCurrentMovie, suffix, false);
  if (full == nullptr) return false;
  const bool ok = CFStringGetCString(full, name, CFIndex(size), kCFStringEncodingUTF8);
  CFRelease(full);
  return ok;
}

OSStatus myGenerateExportFileFSRef(StackAlignJob* job, UInt32 index) {
  if (job == nullptr) return paramErr;
  char suffix[96];
  imageSuffix(job, index, suffix, sizeof suffix);
  OSStatus err = memFullErr;
  if (CFStringRef name = nameWith(&job->mCurrentMovie, suffix, false)) {
    bool made = false;
    err = holdName(&job->mOutputFolder, name, true, &job->mOutputFile, &made);
    job->mOutputFileMade = made ? 1 : 0;
    CFRelease(name);
    // The name is held now: callers look for "not found" as the sign that
    // the file is ready to be written.
    if (err == noErr) return fnfErr;
  }
  // The file by its whole path and why it cannot be written.
  std::string where;
  char name[1024] = "";
  if (SkyloomFSRefPath(&job->mOutputFolder, &where) != noErr) where.clear();
  if (myStackedImageName(job, index, name, sizeof name)) where += (where == "/" ? "" : "/") + std::string(name);
  myPostAlert("", myNotWrittenWords(where, err).c_str());
  return err;
}

OSStatus myGenerateNewFSRefMovieName(const FSRef* movie, const FSRef* folder, FSRef* out) {
  OSStatus err = paramErr;
  if (movie && folder && out) {
    err = memFullErr;
    if (CFStringRef name = nameWith(movie, "REF_", true)) {
      bool made = false;
      err = holdName(folder, name, false, out, &made);
      CFRelease(name);
      if (err == noErr) return noErr;
    }
  }
  char message[160];
  snprintf(message, sizeof message, "myGenerateNewFSRefMovieName Failed 0x%x%s", unsigned(err),
           myErrorReasonSuffix(err).c_str());
  myPostAlert("", message);
  return err;
}

namespace {

// Where each frame above the cut-off lies in the source, sharpest first: it
// starts one unit past its time and lasts until the next frame of the
// source (or the movie's end), less 2 units.
std::vector<SkyloomMovieFrameSpan> sharpestFrames(Movie source, SharpnessList list, float cutOff) {
  std::vector<SkyloomMovieFrameSpan> spans;
  const UInt32 n = myCountNoiseStruct(list);
  const OSType visual = VisualMediaCharacteristic;
  for (UInt32 i = 0; i < n; ++i) {
    NoiseStruct e;
    myGetNoiseStruct(list, i, &e);
    if (double(e.mValue) < double(cutOff)) break;
    const TimeValue start = TimeValue(e.mFrameTime) + 1;
    TimeValue next = 0;
    GetMovieNextInterestingTime(source, nextTimeStep, 1, &visual, start, fixed1, &next, nullptr);
    if (next < 1) next = GetMovieDuration(source);
    TimeValue length = next - TimeValue(e.mFrameTime);
    if (length > 2) length -= 2;
    spans.push_back({start, length});
  }
  return spans;
}

// The samples copied as the source stores them, segment by segment: the
// number of frames put in; *err the status.
UInt32 copySamples(Movie source, const FSRef* file, const std::vector<SkyloomMovieFrameSpan>& spans, OSErr* err) {
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  *err = QTNewDataReferenceFromFSRef(file, 0, &dataRef, &dataRefType);
  DataHandler storage = nullptr;
  Movie movie = nullptr;
  if (*err == noErr)
    *err = CreateMovieStorage(dataRef, dataRefType, FOUR_CHAR_CODE("TVOD"), smSystemScript,
                              createMovieFileDeleteCurFile, &storage, &movie);
  UInt32 inserted = 0;
  if (*err == noErr) {
    for (const SkyloomMovieFrameSpan& span : spans) {
      // Each frame right after the last: the spans are in the source's time
      // scale, which need not be the new movie's.
      *err = InsertMovieSegment(source, movie, span.at, span.duration, GetMovieDuration(movie));
      if (*err != noErr) break;
      ++inserted;
    }
    if (*err == noErr) *err = AddMovieToStorage(movie, storage);
    CloseMovieStorage(storage);
    DisposeMovie(movie);
  }
  if (dataRef) DisposeHandle(dataRef);
  return inserted;
}

}  // namespace

UInt32 myCreateSharpnessRefMovie(Movie source, const FSRef* file, SharpnessList list, float cutOff, OSErr* status) {
  const std::vector<SkyloomMovieFrameSpan> spans = sharpestFrames(source, list, cutOff);
  OSErr err = noErr;
  UInt32 frames = 0;
  if (SkyloomMovieSamplesStandAlone(source)) {
    // Our own movies and the like: each sample is copied as it is stored.
    frames = copySamples(source, file, spans, &err);
  } else {
    // Samples that depend on others (H.264), or a file read through FFmpeg:
    // each frame is decoded as the movie reader shows it and stored
    // uncompressed. The movie is whole or not written at all.
    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    err = QTNewDataReferenceFromFSRef(file, 0, &dataRef, &dataRefType);
    if (err == noErr) err = SkyloomWriteMovieFrames(source, dataRef, dataRefType, spans.data(), long(spans.size()));
    if (err == noErr) frames = UInt32(spans.size());
    if (dataRef) DisposeHandle(dataRef);
  }
  if (err != noErr) {
    fprintf(stderr, "myCreateSharpnessRefMovie Failed Err %d 0x%X%s\n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    // What was written of it is no movie: it goes.
    FSDeleteObject(file);
  }
  if (status) *status = err;
  return frames;
}
