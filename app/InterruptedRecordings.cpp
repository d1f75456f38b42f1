#include "app/InterruptedRecordings.h"

#include <cstdio>
#include <string>
#include <vector>

#include "media/MovieRecorder.h"
#include "media/RecordingRecovery.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"

namespace {

std::vector<std::string>& pendingLogLines() {
  static std::vector<std::string> lines;
  return lines;
}

// While the program starts, what the notes and the first camera's save
// folder give back waits here, so that the user gets one alert for all.
struct PendingAlert {
  bool gathering = false;
  std::string text;
};
PendingAlert& pendingAlert() {
  static PendingAlert alert;
  return alert;
}

void postPendingAlert() {
  std::string text;
  text.swap(pendingAlert().text);
  if (!text.empty()) myPostTitledAlert("RECOVEREDRECORDINGS", text.c_str());
}

// What became of one recording, in words, naming the movie as shown.
std::string whatBecameOf(const MyRecoveredMovie& m, const std::string& shown) {
  const char* movie = shown.c_str();
  char line[1536];
  switch (m.err) {
    case noErr:
      snprintf(line, sizeof line, "Recovered the interrupted recording %s: %u whole frames indexed%s", movie,
               unsigned(m.frames), m.cutBytes != 0 ? ", the frame cut short removed" : "");
      break;
    case kMovieNoFramesErr:
      snprintf(line, sizeof line, "The interrupted recording %s held no whole frame and was removed", movie);
      break;
    case fnfErr:
      snprintf(line, sizeof line, "The interrupted recording %s no longer exists; it is forgotten", movie);
      break;
    case nsvErr:
      snprintf(line, sizeof line,
               "The interrupted recording %s cannot be reached now (%s); it is finished at a start when its disk "
               "is back",
               movie, myErrorReasonText(nsvErr));
      break;
    case kMovieRecordLostErr:
      snprintf(line, sizeof line,
               "The interrupted recording %s cannot be finished: the file beside it that described its frames "
               "is gone",
               movie);
      break;
    default: {
      snprintf(line, sizeof line, "The interrupted recording %s could not be finished, Err = %d", movie,
               int(m.err));
      myAppendErrorReason(line, sizeof line, m.err);
      return std::string(line) + "; it is tried again at the next start";
    }
  }
  return line;
}

// Each on standard error; each not told before in the capture log (once one
// is open) and in one alert.
void tell(const std::vector<MyRecoveredMovie>& found, bool withPaths) {
  std::string& alert = pendingAlert().text;
  for (const MyRecoveredMovie& m : found) {
    const std::string line = whatBecameOf(m, withPaths ? m.path : m.name);
    fprintf(stderr, "%s\n", line.c_str());
    if (m.err == nsvErr && m.toldBefore) continue;
    pendingLogLines().push_back(line + "\r");
    alert += (alert.empty() ? "" : "\n") + line;
  }
  if (!pendingAlert().gathering) postPendingAlert();
}

}  // namespace

void myRecoverNotedRecordings() {
  pendingLogLines().clear();  // a run's recoveries start here
  pendingAlert() = PendingAlert{true, ""};
  std::vector<MyRecoveredMovie> found;
  ORXDCAMRecoverNotedMovies(&found);
  tell(found, true);
}

bool myRecoverInterruptedRecordings(MyCameraWindowDataStruct* r) {
  if (r == nullptr || r->mDefaultFolderValid != 1) return !pendingLogLines().empty();
  FSSpec folder;
  FSRef ref;
  Str255 empty = {0};
  UInt8 path[1024];
  if (FSMakeFSSpec(r->mDefaultFolderVRefNum, r->mDefaultFolderDirID, empty, &folder) != noErr ||
      FSpMakeFSRef(&folder, &ref) != noErr || FSRefMakePath(&ref, path, sizeof path) != noErr)
    return !pendingLogLines().empty();
  std::vector<MyRecoveredMovie> found;
  ORXDCAMRecoverMovies(reinterpret_cast<const char*>(path), &found);
  tell(found, false);
  return !pendingLogLines().empty();
}

void myTellRecoveredRecordings() {
  pendingAlert().gathering = false;
  postPendingAlert();
}

std::vector<std::string> myTakeRecoveryLogLines() {
  std::vector<std::string> lines;
  lines.swap(pendingLogLines());
  return lines;
}
