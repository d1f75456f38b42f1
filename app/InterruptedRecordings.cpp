#include "app/InterruptedRecordings.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/FrameGrabs.h"
#include "media/MovieRecorder.h"
#include "media/RecordingRecovery.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"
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
  std::vector<std::string> lines;
};
PendingAlert& pendingAlert() {
  static PendingAlert alert;
  return alert;
}

// The alert lists this many recordings at most; the rest are counted (all
// are on standard error and in the capture log).
constexpr size_t kAlertLinesAtMost = 8;
// A path longer than this is shown in the alert with its middle left out.
constexpr size_t kAlertPathAtMost = 120;

void postPendingAlert() {
  std::vector<std::string> lines;
  lines.swap(pendingAlert().lines);
  if (lines.empty()) return;
  std::string text;
  const size_t shown = lines.size() > kAlertLinesAtMost ? kAlertLinesAtMost - 1 : lines.size();
  for (size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : "\n") + lines[i];
  if (shown < lines.size())
    text += "\nand " + std::to_string(lines.size() - shown) +
            " more (all are listed on standard error and at the head of the next capture log)";
  // Nobody at the screen started this work, and a script may be waiting to
  // drive the program: the message shows as a notice, which holds nothing up.
  myPostTitledNotice("RECOVEREDRECORDINGS", text.c_str());
}

// The path as the alert shows it: a very long one loses its middle.
std::string shownInAlert(const std::string& path) {
  if (path.size() <= kAlertPathAtMost) return path;
  // Cut between characters: a folder named in Japanese or with accents is
  // still text on both sides of the ellipsis.
  auto boundary = [&](size_t at) {
    while (at > 0 && at < path.size() && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  const size_t head = boundary(kAlertPathAtMost / 2 - 10), tail = boundary(path.size() - kAlertPathAtMost / 2);
  return path.substr(0, head) + "…" + path.substr(tail);
}

// What stands under a recording's name in its place, in words.
const char* standingText(MyMovieStanding standing) {
  switch (standing) {
    case kMovieStandsAnotherFile: return "another file, not the one it recorded";
    case kMovieStandsOtherBytes: return "a file that does not hold the frames it recorded";
    case kMovieStandsLink: return "a symbolic link, which is not followed";
    case kMovieStandsPipe: return "a named pipe";
    case kMovieStandsDevice: return "a device";
    case kMovieStandsFolder: return "a folder";
    case kMovieStandsSocket: return "a socket";
    default: return "not its movie";
  }
}

// What became of one recording, in words, naming the movie as shown.
std::string whatBecameOf(const MyRecoveredMovie& m, const std::string& movie) {
  std::string line;
  switch (m.err) {
    case noErr:
      line = "Recovered the interrupted recording " + movie + ": " + std::to_string(m.frames) +
             " whole frames indexed" + (m.cutBytes != 0 ? ", the frame cut short removed" : "");
      if (m.timeCodeErr == kMovieNoStartErr)
        line += "; it has no time code, its start time was not kept";
      else if (m.timeCodeErr != noErr)
        line += "; its time code could not be added, Err = " + std::to_string(int(m.timeCodeErr)) +
                myErrorReasonSuffix(m.timeCodeErr);
      break;
    case kMovieNoFramesErr:
      line = "The interrupted recording " + movie + " held no whole frame and was removed";
      break;
    case fnfErr:
      line = "The interrupted recording " + movie + " no longer exists; it is forgotten";
      break;
    case nsvErr:
      line = "The interrupted recording " + movie + " cannot be reached now (" + myErrorReasonText(nsvErr) +
             "); it is finished at a start when its disk is back";
      break;
    case kMovieRecordLostErr:
      line = "The interrupted recording " + movie +
             " cannot be finished: the file beside it that described its frames is gone";
      break;
    case kMovieNotTheRecordingErr:
      line = "The interrupted recording " + movie + " was not finished: its name now stands for " +
             standingText(m.standing) + "; that is left as it is";
      if (m.standing == kMovieStandsLink)
        line += ", and the recording is finished at a start when its movie is back under its name";
      break;
    default:
      line = "The interrupted recording " + movie + " could not be finished, Err = " + std::to_string(int(m.err)) +
             myErrorReasonSuffix(m.err) + "; it is tried again at the next start";
  }
  if (m.noteErr != noErr)
    line += ". Its note " + m.notePath + " could not be removed" + myErrorReasonSuffix(m.noteErr);
  return line;
}

// Each on standard error, whole; each not told before in the capture log
// (once one is open) and in one alert.
void tell(const std::vector<MyRecoveredMovie>& found, bool withPaths) {
  for (const MyRecoveredMovie& m : found) {
    const std::string line = whatBecameOf(m, withPaths ? m.path : m.name);
    fprintf(stderr, "%s\n", line.c_str());
    if ((m.err == nsvErr || m.err == kMovieNotTheRecordingErr) && m.toldBefore) continue;
    // A movie whose entry its own session never wrote gets it here.
    if (m.err == noErr && m.logEntryMissing)
      pendingLogLines().push_back(myCaptureLogEntryLine(kMyCaptureMovie, m.name.c_str(), m.frames));
    pendingLogLines().push_back(line + "\r");
    pendingAlert().lines.push_back(whatBecameOf(m, withPaths ? shownInAlert(m.path) : shownInAlert(m.name)));
  }
  if (!pendingAlert().gathering) postPendingAlert();
}

}  // namespace

void myRecoverNotedRecordings() {
  pendingLogLines().clear();  // a run's recoveries start here
  pendingAlert() = PendingAlert{true, {}};
  std::vector<MyRecoveredMovie> found;
  ORXDCAMRecoverNotedMovies(&found);
  tell(found, true);
}

bool myRecoverInterruptedRecordings(MyCameraWindowDataStruct* r) {
  if (r == nullptr || r->mDefaultFolderValid != 1) return !pendingLogLines().empty();
  FSSpec folder;
  FSRef ref;
  Str255 empty = {0};
  std::string path;
  if (FSMakeFSSpec(r->mDefaultFolderVRefNum, r->mDefaultFolderDirID, empty, &folder) != noErr ||
      FSpMakeFSRef(&folder, &ref) != noErr || SkyloomFSRefPath(&ref, &path) != noErr)
    return !pendingLogLines().empty();
  std::vector<MyRecoveredMovie> found;
  ORXDCAMRecoverMovies(path.c_str(), &found);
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
