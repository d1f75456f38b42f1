/*
 * Opens a movie for reading frame by frame, turns each frame into Mono16 luminance, and finds when
 * the next frame begins. The open call fills the walk with the movie, an offscreen of its box and
 * the buffers; the read and next-time calls use them; and the close call disposes whatever is
 * non-null, so a partly opened walk can be closed at any failure. The open call picks one of two
 * read paths: a 16-bit medium read sample by sample, or the movie drawn into a 32-bit offscreen.
 * Both paths fill the RGB48 buffer before the mono conversion.
 */
#include "photometry/MovieFrameWalk.h"

#include <cstdlib>
#include <cstring>

#include "media/MovieReading.h"
#include "media/PictureImport.h"
#include "pixel/MonoConversions.h"
#include "utilities/Alerts.h"

namespace {

// Reads still to go before the armed failure; 0 means none is armed.
int gFailReadIn = 0;
OSErr gFailReadStatus = noErr;

constexpr long kDescriptionBytes = 86;

}  // namespace

void SkyloomFailMovieFrameWalkRead(int nth, OSErr status) {
  gFailReadIn = nth;
  gFailReadStatus = status;
}

OSErr myOpenMovieFrameWalk(const FSRef* file, MyMovieFrameWalk* w) {
  // Zeroing first lets each failure below call myCloseMovieFrameWalk, which disposes only what was
  // made.
  std::memset(w, 0, sizeof *w);
  if (file == nullptr || myOpenChosenMovie(*file, &w->mDataRef, &w->mMovie) != noErr) return -1;
  Rect box{};
  GetMovieBox(w->mMovie, &box);
  // Moves the box to the origin: top 10, left 20, bottom 490, right 660 becomes 0, 0, 480, 640.
  box = Rect{0, 0, SInt16(box.bottom - box.top), SInt16(box.right - box.left)};
  if (box.right <= 0 || box.bottom <= 0) {
    myPostAlert("", "Movie does not contian video. Cannot Complete operation.");
    myCloseMovieFrameWalk(w);
    return -2;
  }
  w->mWidth = UInt32(box.right);
  w->mHeight = UInt32(box.bottom);

  w->mMedia16 = myGetMovie16BitVideoMedia(w->mMovie, 0);
  OSErr err = noErr;
  if (w->mMedia16 != nullptr) {
    w->mSampleH = NewHandle(0);
    w->mDescH = reinterpret_cast<ImageDescriptionHandle>(NewHandle(kDescriptionBytes));
    if (w->mSampleH == nullptr || w->mDescH == nullptr) {
      myCloseMovieFrameWalk(w);
      return memFullErr;
    }
    GetMediaSampleDescription(w->mMedia16, 1, reinterpret_cast<SampleDescriptionHandle>(w->mDescH));
    // A description smaller than an ImageDescription is treated as unreadable too.
    if (GetMoviesError() != noErr || GetHandleSize(reinterpret_cast<Handle>(w->mDescH)) < long(sizeof(ImageDescription))) {
      myPostAlert("", "GetMediaSampleDescription failed");
      myCloseMovieFrameWalk(w);
      return -3;
    }
    err = QTNewGWorld(&w->mGWorld, k48RGBPixelFormat, &box, nullptr, nullptr, 0);
  } else {
    err = NewGWorld(&w->mGWorld, 32, &box, nullptr, nullptr, 0);
  }
  if (err != noErr || w->mGWorld == nullptr) {
    myCloseMovieFrameWalk(w);
    return memFullErr;
  }

  SetMovieGWorld(w->mMovie, w->mGWorld, nullptr);
  // Raw Bayer frames are demosaiced by the 5 x 5 gradient method.
  mySetBayerMediaQuality(w->mMovie, codecLosslessQuality);
  SetMovieActive(w->mMovie, true);
  w->mDuration = GetMovieDuration(w->mMovie);
  w->mTimeScale = GetMovieTimeScale(w->mMovie);
  w->mFirstFrame = myGetMovieFirstFrameTime(w->mMovie);

  // Three 2-byte samples per pixel.
  w->mRGB48 = static_cast<UInt16*>(std::malloc(size_t(w->mWidth) * w->mHeight * 6 + 64));
  if (w->mRGB48 == nullptr) {
    myCloseMovieFrameWalk(w);
    return memFullErr;
  }
  return noErr;
}

OSErr myReadMovieFrameWalk(MyMovieFrameWalk* w, TimeValue movieTime, UInt16* mono16) {
  if (w == nullptr || w->mMovie == nullptr || mono16 == nullptr) return paramErr;
  // With nth 3, the first two reads go on and the third returns the status, leaving the counter at
  // 0 so the failure fires once.
  if (gFailReadIn > 0 && --gFailReadIn == 0) return gFailReadStatus;
  // Setting the time, then updating and tasking the movie, has it draw that frame before it is
  // read.
  SetMovieTimeValue(w->mMovie, movieTime);
  UpdateMovie(w->mMovie);
  MoviesTask(w->mMovie, 0);
  OSErr err = noErr;
  if (w->mMedia16 != nullptr) {
    PixMapHandle pm = GetGWorldPixMap(w->mGWorld);
    if (!LockPixels(pm)) return -1;
    // The sample the movie shows there, through the track's edits.
    const TimeValue mediaTime = TrackTimeToMediaTime(movieTime, GetMediaTrack(w->mMedia16));
    err = myGet16BitMediaSampleInRGB48Buff(w->mMedia16, w->mSampleH, w->mRGB48, w->mWidth, w->mHeight, mediaTime,
                                           w->mGWorld, w->mDescH, codecLosslessQuality, 0);
    UnlockPixels(pm);
  } else {
    // On the 32-bit path the drawing's status is the read's status, and only a successful drawing
    // is widened.
    err = GetMoviesError();
    if (err == noErr) myARGB32GWToRGB48(w->mGWorld, w->mRGB48);
  }
  if (err != noErr) return err;
  myRGB48PtrToMonoRGB16(w->mRGB48, mono16, w->mWidth, w->mHeight, 1);
  return noErr;
}

TimeValue myNextMovieFrameWalkTime(MyMovieFrameWalk* w, TimeValue movieTime) {
  const OSType visual = VisualMediaCharacteristic;
  TimeValue next = -1;
  GetMovieNextInterestingTime(w->mMovie, nextTimeMediaSample, 1, &visual, movieTime, fixed1, &next, nullptr);
  // A result below 1 means no later video sample; the duration is returned instead, which ends the
  // callers' walk loops.
  return next < 1 ? w->mDuration : next;
}

void myCloseMovieFrameWalk(MyMovieFrameWalk* w) {
  if (w == nullptr) return;
  if (w->mMovie != nullptr) {
    SetMovieActive(w->mMovie, false);
    DisposeMovie(w->mMovie);
  }
  if (w->mGWorld != nullptr) DisposeGWorld(w->mGWorld);
  if (w->mDataRef != nullptr) DisposeHandle(w->mDataRef);
  if (w->mSampleH != nullptr) DisposeHandle(w->mSampleH);
  if (w->mDescH != nullptr) DisposeHandle(reinterpret_cast<Handle>(w->mDescH));
  std::free(w->mRGB48);
  // Zeroing leaves nothing for a second close to dispose again.
  std::memset(w, 0, sizeof *w);
}
