#include "image_windows/QTMovieExport.h"

#include <cstdio>

#include "media/MovieReading.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/ImageCodec.h"
#include "platform/quicktime/MovieExport.h"
#include "platform/quicktime/Movies.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"

namespace {

// Whether the export stopped on the movie itself: frames it cannot decode,
// no video, a track or time it does not hold; not on the writing.
bool sourceRefused(OSErr err) {
  return (err <= codecErr && err >= -8999) || err == cDepthErr || err == invalidMovie || err == invalidTrack ||
         err == invalidMedia || err == invalidTime || err == badImageDescription;
}

// A movie that would not open, or whose frames cannot be exported, is named
// and what is wrong with it said in words; a failed writing gives the status.
void reportFailure(OSErr err, const FSRef& file, bool opened) {
  char text[160];
  snprintf(text, sizeof text, "A %d 0x%X%s error occured in myQTMovieExport", int(err), unsigned(SInt32(err)),
           myErrorReasonSuffix(err).c_str());
  if (!opened || sourceRefused(err))
    myPostOpenFailureAlert(file, err, MyFileKind::kMovie, text);
  else
    myPostAlert("", text);
}

}  // namespace

void myQTMovieExport() {
  static const OSType kMovieTypes[] = {FOUR_CHAR_CODE("MooV")};
  FSRef file;
  if (myGetFSRefForReading(nullptr, CFSTR("Select Movie to Export:"), &file, FOUR_CHAR_CODE("****"), 1, kMovieTypes, 0,
                           0) != noErr)
    return;
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  OSErr err = QTNewDataReferenceFromFSRef(&file, 0, &dataRef, &dataRefType);
  Movie movie = nullptr;
  if (err == noErr) err = NewMovieFromDataRef(&movie, newMovieActive, nullptr, dataRef, dataRefType);
  const bool opened = err == noErr;
  // A movie cut short exports the frames it still holds, and says so; one
  // with none left has nothing to export.
  if (opened && myTellMovieDamage(movie, file)) {
    SetMovieActive(movie, true);
    SetMovieProgressProc(movie, kSkyloomDefaultMovieProgressProc, 0);
    err = ConvertMovieToDataRef(movie, nullptr, dataRef, dataRefType, FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("TVOD"),
                                showUserSettingsDialog | movieToFileOnlyExport | movieFileSpecValid, nullptr);
  }
  if (err != noErr && err != userCanceledErr && err != progressProcAborted) reportFailure(err, file, opened);
  if (movie != nullptr) {
    SetMovieActive(movie, false);
    DisposeMovie(movie);
  }
  if (dataRef != nullptr) DisposeHandle(dataRef);
}
