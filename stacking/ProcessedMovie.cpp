/*
 * Reads a movie frame by frame into a host-order RGB48 working frame and writes each processed
 * frame as a sample of a new movie. Opening resets the record and reads the box and time code.
 * Preparing picks a 48-bit or a 32-bit GWorld, depending on whether a 16-bit video media is found,
 * and allocates the working frame. Writing walks the frames from firstFrame in
 * next-interesting-time steps, reads each, hands it to the caller's routine, converts it to the
 * output layout and adds it with its own duration. Closing disposes what was made and resets the
 * record.
 */
#include "stacking/ProcessedMovie.h"

#include <cstdlib>
#include <cstring>

#include "media/MovieLayout.h"
#include "media/MovieReading.h"
#include "media/MovieWriting.h"
#include "media/PictureImport.h"
#include "pixel/MonoConversions.h"
#include "platform/corefoundation/CFString.h"
#include "utilities/Controls.h"
#include "utilities/FileDialogs.h"

namespace {

// Test seams set by mySetProcessedMovieFailures; a gAddFailsAt of 0 and noErr codes leave the
// writing untouched.
UInt32 gAddFailsAt = 0;
OSErr gAddErr = noErr;
OSErr gTimeCodeErr = noErr;

constexpr long kDescriptionBytes = 86;

enum class Layout { kARGB32, kGrey8, kRGB48, kGrey16 };

// A 16-bit media picks the 48- or 16-bit layouts and mono picks grey, so an 8-bit mono source
// gives kGrey8.
Layout layoutOf(const MyProcessedMovieSource& src) {
  if (src.media16 != nullptr) return src.mono ? Layout::kGrey16 : Layout::kRGB48;
  return src.mono ? Layout::kGrey8 : Layout::kARGB32;
}

// Bytes of one output sample; for example 640 x 480 in kRGB48 gives 307200 x 6 = 1843200. The
// final 0 is reached only for a value outside the enum.
size_t frameBytes(Layout layout, size_t pixels) {
  switch (layout) {
    case Layout::kARGB32: return pixels * 4;
    case Layout::kGrey8: return pixels;
    case Layout::kRGB48: return pixels * 6;
    case Layout::kGrey16: return pixels * 2;
  }
  return 0;
}

ImageDescriptionHandle newDescription(Layout layout, UInt32 width, UInt32 height) {
  auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
  if (desc == nullptr) return nullptr;
  // Both 8-bit layouts use 'raw ' and differ only by depth (32 or 8); kGrey8 also needs a colour
  // table, and when that fails the description is disposed and null returned.
  const CodecType codec = layout == Layout::kRGB48    ? FOUR_CHAR_CODE("b48r")
                          : layout == Layout::kGrey16 ? FOUR_CHAR_CODE("b16g")
                                                      : FOUR_CHAR_CODE("raw ");
  const SInt16 depth = layout == Layout::kARGB32 ? 32 : layout == Layout::kGrey8 ? 8 : layout == Layout::kRGB48 ? 48 : 16;
  myFillLosslessImageDescription(*desc, codec, depth, width, height);
  if (layout == Layout::kGrey8 && myCreateClut(desc) != noErr) {
    DisposeHandle(reinterpret_cast<Handle>(desc));
    return nullptr;
  }
  return desc;
}

// 16-bit samples are stored big-endian.
void storeBigEndian(const UInt16* from, UInt8* to, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // High byte first: 0x1234 is stored as 0x12, 0x34.
    to[2 * i] = UInt8(from[i] >> 8);
    to[2 * i + 1] = UInt8(from[i]);
  }
}

void convert(Layout layout, const UInt16* rgb48, UInt8* out, UInt32 width, UInt32 height) {
  const size_t pixels = size_t(width) * height;
  switch (layout) {
    case Layout::kARGB32:
      myRGB48PtrToARGB32(rgb48, out, width, height);
      break;
    case Layout::kGrey8:
      myRGB48PtrToMonoRGB8(rgb48, out, width, height, width, kMyChannelLuma);
      break;
    case Layout::kRGB48:
      // Three samples per pixel, each swapped to big-endian.
      storeBigEndian(rgb48, out, pixels * 3);
      break;
    case Layout::kGrey16: {
      // Luma into the sample, then put in file order where it lies.
      auto* grey = reinterpret_cast<UInt16*>(out);
      // The luma is written into out as host-order UInt16, then each sample is rewritten in place:
      // v is read before its own two bytes are overwritten, and no other sample shares them.
      myRGB48PtrToMonoRGB16(rgb48, grey, width, height, kMyChannelLuma);
      for (size_t i = 0; i < pixels; ++i) {
        const UInt16 v = grey[i];
        out[2 * i] = UInt8(v >> 8);
        out[2 * i + 1] = UInt8(v);
      }
      break;
    }
  }
}

}  // namespace

void mySetProcessedMovieFailures(UInt32 addFailsAt, OSErr addErr, OSErr tcErr) {
  gAddFailsAt = addFailsAt;
  gAddErr = addErr;
  gTimeCodeErr = tcErr;
}

OSErr myOpenProcessedMovieSource(const FSRef& file, MyProcessedMovieSource* src) {
  *src = MyProcessedMovieSource{};
  if (myOpenChosenMovie(file, &src->dataRef, &src->movie) != noErr) return -1;
  src->haveTimeCode = myExtractTimeCodeData(src->movie, &src->tcDef, &src->tcRecord, src->tcText) == noErr;
  Rect box{};
  GetMovieBox(src->movie, &box);
  // A box with no positive extent gives a width or height of 0.
  src->width = box.right > box.left ? UInt32(box.right - box.left) : 0;
  src->height = box.bottom > box.top ? UInt32(box.bottom - box.top) : 0;
  return noErr;
}

OSErr myPrepareProcessedMovieSource(MyProcessedMovieSource* src) {
  src->mono = myIsMovieMono(src->movie);
  src->media16 = myGetMovie16BitVideoMedia(src->movie, 0);
  // A Rect lists top, left, bottom, right, so this is height rows by width columns.
  const Rect box{0, 0, SInt16(src->height), SInt16(src->width)};
  OSErr err = noErr;
  if (src->media16 != nullptr) {
    src->sampleH = NewHandle(0);
    src->descH = reinterpret_cast<ImageDescriptionHandle>(NewHandle(kDescriptionBytes));
    if (src->sampleH == nullptr || src->descH == nullptr) return memFullErr;
    GetMediaSampleDescription(src->media16, 1, reinterpret_cast<SampleDescriptionHandle>(src->descH));
    if (GetMoviesError() != noErr ||
        GetHandleSize(reinterpret_cast<Handle>(src->descH)) < long(sizeof(ImageDescription)))
      return -2;
    err = QTNewGWorld(&src->gworld, k48RGBPixelFormat, &box, nullptr, nullptr, 0);
  } else {
    err = NewGWorld(&src->gworld, 32, &box, nullptr, nullptr, 0);
  }
  // A null GWorld without an error code is reported as memFullErr.
  if (err != noErr || src->gworld == nullptr) return err != noErr ? err : OSErr(memFullErr);
  SetMovieGWorld(src->movie, src->gworld, nullptr);
  mySetBayerMediaQuality(src->movie, codecLosslessQuality);
  SetMovieActive(src->movie, true);
  src->duration = GetMovieDuration(src->movie);
  src->timeScale = GetMovieTimeScale(src->movie);
  src->firstFrame = myGetMovieFirstFrameTime(src->movie);
  // Three 16-bit samples per pixel, plus 64 spare bytes.
  src->rgb48 = static_cast<UInt16*>(std::malloc(size_t(src->width) * src->height * 6 + 64));
  return src->rgb48 == nullptr ? OSErr(memFullErr) : OSErr(noErr);
}

OSErr myReadProcessedMovieFrame(MyProcessedMovieSource* src, TimeValue t) {
  // The drawing and the 16-bit media-time lookup both use t + 1, so the decoded sample is the one
  // the movie shows for the frame starting at t.
  SetMovieTimeValue(src->movie, t + 1);
  UpdateMovie(src->movie);
  MoviesTask(src->movie, 0);
  if (src->media16 != nullptr) {
    PixMapHandle pm = GetGWorldPixMap(src->gworld);
    if (!LockPixels(pm)) return -1;
    // The sample the movie shows there, through the track's edits.
    const TimeValue mediaTime = TrackTimeToMediaTime(t + 1, GetMediaTrack(src->media16));
    const OSErr err = myGet16BitMediaSampleInRGB48Buff(src->media16, src->sampleH, src->rgb48, src->width,
                                                       src->height, mediaTime, src->gworld, src->descH,
                                                       codecLosslessQuality, 0);
    UnlockPixels(pm);
    return err;
  }
  // The 8-bit path's frame is the one the movie drew into the 32-bit GWorld, widened into the
  // working frame.
  const OSErr err = GetMoviesError();
  if (err == noErr) myARGB32GWToRGB48(src->gworld, src->rgb48);
  return err;
}

TimeValue myNextProcessedMovieFrame(MyProcessedMovieSource* src, TimeValue t) {
  const OSType visual = VisualMediaCharacteristic;
  TimeValue next = -1;
  // next stays -1 when no later time is found; with t = 100, a result of -1 or 100 returns the
  // duration, which ends every loop that walks frames.
  GetMovieNextInterestingTime(src->movie, nextTimeStep, 1, &visual, t + 1, fixed1, &next, nullptr);
  // A step that does not move forward would never end the walk.
  return next > t ? next : src->duration;
}

UInt32 myCountProcessedMovieFrames(MyProcessedMovieSource* src) {
  UInt32 frames = 0;
  // Uses the same start and step as the writing loop, so the count matches the frames that loop
  // visits.
  for (TimeValue t = src->firstFrame; t < src->duration; t = myNextProcessedMovieFrame(src, t)) ++frames;
  return frames;
}

void myCloseProcessedMovieSource(MyProcessedMovieSource* src) {
  if (src->movie != nullptr) {
    SetMovieActive(src->movie, false);
    DisposeMovie(src->movie);
  }
  if (src->gworld != nullptr) DisposeGWorld(src->gworld);
  if (src->dataRef != nullptr) DisposeHandle(src->dataRef);
  if (src->sampleH != nullptr) DisposeHandle(src->sampleH);
  if (src->descH != nullptr) DisposeHandle(reinterpret_cast<Handle>(src->descH));
  // The record is reset after every handle is disposed, so a second close finds only null fields.
  std::free(src->rgb48);
  *src = MyProcessedMovieSource{};
}

OSStatus myWriteProcessedMovie(MyProcessedMovieSource* src, const FSRef& output,
                               const MyProcessedFrameRoutine& process, OSErr* timeCodeErr,
                               UInt32* framesWritten) {
  *timeCodeErr = noErr;
  *framesWritten = 0;
  const Layout layout = layoutOf(*src);
  const size_t bytes = frameBytes(layout, size_t(src->width) * src->height);

  const auto describe = [&]() { return newDescription(layout, src->width, src->height); };
  const auto addFrames = [&](Media media, Handle sample, ImageDescriptionHandle desc) {
    OSStatus err = noErr;
    TimeValue t = src->firstFrame;
    // frame counts from 0 for the routine; each sample's duration is the gap to the next frame's
    // start, so the last frame runs to the movie's duration.
    for (UInt32 frame = 0; err == noErr && t < src->duration; ++frame) {
      err = myReadProcessedMovieFrame(src, t);
      if (err != noErr) break;
      const TimeValue next = myNextProcessedMovieFrame(src, t);
      const TimeValue duration = next - t;
      t = next;
      err = process(src->rgb48, frame);
      if (err != noErr) break;
      // The handle stays locked while its bytes are written through *sample.
      HLock(sample);
      convert(layout, src->rgb48, reinterpret_cast<UInt8*>(*sample), src->width, src->height);
      HUnlock(sample);
      // With gAddFailsAt = 3, two samples are added and the third returns gAddErr without being
      // added.
      if (gAddFailsAt != 0 && *framesWritten + 1 == gAddFailsAt) {
        err = gAddErr;
        break;
      }
      err = AddMediaSample(media, sample, 0, long(bytes), duration, reinterpret_cast<SampleDescriptionHandle>(desc),
                           1, 0, nullptr);
      // framesWritten grows only on a successful add, so it counts the samples actually in the
      // output.
      if (err == noErr) ++*framesWritten;
    }
    return err;
  };
  // The time code goes in once the frames are stored; a failure is told apart
  // and leaves the movie as it is.
  const auto addTimeCode = [&](Movie movie, Track track) {
    // Without source time code or written frames no copy is tried, and timeCodeErr stays noErr.
    if (!src->haveTimeCode || *framesWritten == 0) return false;
    const OSErr tc = gTimeCodeErr != noErr ? gTimeCodeErr
                                           : myCopyTCToMovie(movie, track, &src->tcDef, &src->tcRecord, src->tcText);
    if (tc == noErr) return true;
    *timeCodeErr = tc;
    return false;
  };
  // The sample handle gets 64 bytes more than one frame's bytes, while each add passes exactly
  // bytes.
  return myWriteVideoMovie(output, SInt32(src->width), SInt32(src->height), src->timeScale, describe,
                           Size(bytes + 64), addFrames, addTimeCode);
}

CFStringRef myProcessedMovieName(const char* prefix, const FSRef& file) {
  CFStringRef name = myFSRefGetCFStringName(&file);
  CFStringRef head = CFStringCreateWithCString(nullptr, prefix, kCFStringEncodingUTF8);
  CFStringRef joined = nullptr;
  // The name is joined only when both parts exist; otherwise null is returned, and every
  // intermediate string is released either way.
  if (name != nullptr && head != nullptr) joined = myCreatCFstrcat(head, name);
  if (name != nullptr) CFRelease(name);
  if (head != nullptr) CFRelease(head);
  return joined;
}
