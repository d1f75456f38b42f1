/*
 * Calibrates a 16-bit movie against one picture: the user picks a flat frame (mode 1) or a dark
 * frame (any other mode), which is imported as RGB48 and kept for the whole run. calibrate() then
 * asks for the source movie and the output file, and writes a copy in which each frame is either
 * divided through flat-field factors built once from the picture, or has the picture subtracted.
 * The picture and movie must share dimensions, since both are walked as one flat run of samples. A
 * cancelled dialog ends silently; other failures end in an alert.
 */
#include "stacking/MovieCalibration.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "media/PictureImport.h"
#include "pixel/DarkFrame.h"
#include "pixel/FlatField.h"
#include "platform/corefoundation/CFString.h"
#include "platform/kernels/LowLevel.h"
#include "stacking/ProcessedMovie.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"

namespace {

constexpr OSType kPictureTypes[] = {FOUR_CHAR_CODE("PICT"), FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("GIFf"),
                                    FOUR_CHAR_CODE("8BPS"), FOUR_CHAR_CODE("qtif"), FOUR_CHAR_CODE("TPIC"),
                                    FOUR_CHAR_CODE("BMPf"), FOUR_CHAR_CODE("TIFF")};
constexpr OSType kMovieTypes[] = {FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("MPEG"), FOUR_CHAR_CODE("VfW "),
                                  FOUR_CHAR_CODE("MPG ")};
constexpr NavDialogOptionFlags kOpenFlags = 0xC47;
constexpr NavDialogOptionFlags kSaveFlags = 5;
constexpr UInt32 kPicturePrefKey = 6;
constexpr UInt32 kMoviePrefKey = 22;
constexpr UInt32 kSavePrefKey = 21;

// A cancel is not an error to the user; any other status is shown once, in decimal and hex, with
// the reason suffix.
void postError(OSStatus err) {
  if (err == userCanceledErr) return;
  char text[192];
  snprintf(text, sizeof text, "An err of  %d / 0x%x%s has Occured. Processing cannot continue.\n", int(err),
           unsigned(err), myErrorReasonSuffix(err).c_str());
  myPostAlert("", text);
}

// Everything after the picture is in memory; the picture is the caller's.
void calibrate(int mode, const UInt16* picture, UInt32 width, UInt32 height) {
  FSRef movieFile{};
  if (myGetFSRefForReading(nullptr, CFSTR("Select Source Movie to process"), &movieFile, FOUR_CHAR_CODE("****"),
                           SInt32(std::size(kMovieTypes)), kMovieTypes, kOpenFlags, kMoviePrefKey) != noErr)
    return;
  MyProcessedMovieSource src;
  if (myOpenProcessedMovieSource(movieFile, &src) != noErr) return;
  // Each frame operation walks width * height * 3 samples of the picture and the frame together,
  // so a size mismatch would read past one of them.
  if (src.width != width || src.height != height) {
    myPostAlert("", "Dimensions of Image and Movie are not the same. Cannot Complete operation.");
    myCloseProcessedMovieSource(&src);
    return;
  }
  const OSErr prepared = myPrepareProcessedMovieSource(&src);
  if (prepared != noErr) {
    // Only a -2 from preparation gets its own words; other failures close the source without an
    // alert here.
    if (prepared == -2) myPostAlert("", "GetMediaSampleDescription failed");
    myCloseProcessedMovieSource(&src);
    return;
  }

  // The suggested output name is prefixed FLAT_ in mode 1 and DARK_ otherwise; it is released
  // whether or not the save dialog succeeds.
  CFStringRef name = myProcessedMovieName(mode == 1 ? "FLAT_" : "DARK_", movieFile);
  FSRef output{};
  const OSStatus saved = myNavServSaveFileFSRef(nullptr, CFSTR("Save resulting movie as:"), name, &output, 0,
                                                FOUR_CHAR_CODE("MooV"), kSaveFlags, kSavePrefKey);
  if (name != nullptr) CFRelease(name);
  if (saved != noErr) {
    myCloseProcessedMovieSource(&src);
    return;
  }

  // Samples, not pixels: three UInt16 channels a pixel, so 640 x 480 gives 921,600.
  const UInt32 count = width * height * 3;
  UInt8 altivecFlag = 0, prefetchFlag = 0;
  mySkyloomCheckForSIMD(&altivecFlag, &prefetchFlag);
  FlattenedFrame16Bit* factors = nullptr;
  OSStatus err = noErr;
  if (mode == 1) {
    factors = static_cast<FlattenedFrame16Bit*>(std::malloc(size_t(count) * sizeof(FlattenedFrame16Bit) + 64));
    if (factors == nullptr)
      err = memFullErr;
    else
      myCreateFlattenedFrameMono16Bit(picture, factors, width * 3, height);
  }
  OSErr timeCodeErr = noErr;
  UInt32 frames = 0;
  if (err == noErr)
    err = myWriteProcessedMovie(
        &src, output,
        [&](UInt16* frame, UInt32) -> OSStatus {
          // The factors exist only in mode 1, so their presence picks flattening over dark
          // subtraction for every frame.
          if (factors != nullptr)
            myFlattenFrame16Bit(frame, factors, count, altivecFlag, prefetchFlag);
          else
            mySubtractDarkFrame16Bit(frame, picture, count, altivecFlag, prefetchFlag);
          return noErr;
        },
        &timeCodeErr, &frames);
  // Reached on every path after the save dialog; freeing null does nothing.
  std::free(factors);
  myCloseProcessedMovieSource(&src);
  // A time-code copy failure is only logged, and does not fail the run.
  if (timeCodeErr != noErr)
    fprintf(stderr, "myCopyTCToMovie Err 0x%x %d%s\n", unsigned(timeCodeErr), int(timeCodeErr),
            myErrorReasonSuffix(timeCodeErr).c_str());
  if (err != noErr) postError(err);
}

}  // namespace

void myDarkSubtractOrFlattenMovie(int mode) {
  FSRef pictureFile{};
  if (myGetFSRefForReading(nullptr, mode == 1 ? CFSTR("Select Flat Frame Image:") : CFSTR("Select Dark Frame Image:"),
                           &pictureFile, FOUR_CHAR_CODE("****"), SInt32(std::size(kPictureTypes)), kPictureTypes,
                           kOpenFlags, kPicturePrefKey) != noErr)
    return;
  UInt32 width = 0, height = 0, rowBytes = 0;
  Ptr picture = nullptr;
  const OSErr err = ImportFileIntoRGB48Ptr(pictureFile, &width, &height, &rowBytes, &picture);
  // A success that left no buffer is reported as memFullErr below.
  if (err != noErr || picture == nullptr) {
    fprintf(stderr, "ImportFileIntoRGB48Ptr failed 0x%X %d%s\n", unsigned(err), int(err),
            myErrorReasonSuffix(err).c_str());
    std::free(picture);
    // The user is told too, in words and naming the picture, as when it is opened.
    myPostOpenFailureAlert(pictureFile, err != noErr ? err : OSErr(memFullErr), MyFileKind::kPicture);
    return;
  }
  // calibrate() borrows the picture; it is freed here whatever calibrate() did.
  calibrate(mode, reinterpret_cast<const UInt16*>(picture), width, height);
  std::free(picture);
}
