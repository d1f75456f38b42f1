#include "app/FrameGrabs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/FramePipeline.h"
#include "app/HistogramViews.h"
#include "app/InterruptedRecordings.h"
#include "app/QuitRequests.h"
#include "app/RecordAtomics.h"
#include "guiding/CameraSettingsLog.h"
#include "media/MovieRecorder.h"
#include "media/RecordingRecovery.h"
#include "media/TimeCode.h"
#include "platform/appleevents/AppleEvents.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/hitoolbox/Unattended.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"
#include "utilities/LogFiles.h"
#include "utilities/ErrorReasons.h"

char gNoteString[1024];

namespace {

using record_atomics::ld;
using record_atomics::st;

// The recording being finished (its note held until its capture-log entry
// is written), while myDoFileFinnishUp writes that entry; null otherwise.
MyFinishingRecording* gFinishing = nullptr;

std::atomic<void (*)(int)> gFinishPause{nullptr};

void finishPause(MyRecordingFinishStep step) {
  if (auto pause = gFinishPause.load()) pause(step);
}

constexpr OSType kValueSignature = FOUR_CHAR_CODE("VALU");
constexpr OSType kNoteSignature = FOUR_CHAR_CODE("NOTE");
constexpr UInt32 kSaveLocationPrefKey = 17;
constexpr MenuID kCameraMenu = 2;
constexpr UniCharCount kMaxNameUnits = 255;  // the file system's longest name

// The rename sheet's record, one block for the sheet's life.
struct MyRenameFileStruct {
  WindowRef mWindow;
  FSRef mNewRef;   // the file under its new name
  FSRef mOldRef;   // the file as saved
  SInt32 mResult;  // 0 renamed, -128 cancelled, -1 name too short, else the File Manager's
};

// The note sheet's record.
struct MyAddANoteStruct {
  WindowRef mWindow;
  SInt32 mResult;  // 0 accepted, -128 cancelled or empty, -1 not convertible
  char mNote[1024];
};

void zeroPad(char* s) {
  for (; *s; ++s)
    if (*s == ' ') *s = '0';
}

const char* extensionPattern(OSType kind) {
  switch (kind) {
    case FOUR_CHAR_CODE("TIFF"): return "%s.tiff";
    case FOUR_CHAR_CODE("PNGf"): return "%s.png";
    case FOUR_CHAR_CODE("BMPf"): return "%s.bmp";
    case FOUR_CHAR_CODE("8BPS"): return "%s.psd";
    case FOUR_CHAR_CODE("PICT"): return "%s.pict";
    case FOUR_CHAR_CODE("JPEG"): return "%s.jpeg";
    case FOUR_CHAR_CODE("FITS"): return "%s.fits";
    default: return nullptr;
  }
}

// A C string into a Pascal string (cut to 255 bytes; the File Manager
// shortens long names itself).
void toPascal(const char* s, Str255 out) {
  size_t n = strlen(s);
  if (n > 255) n = 255;
  out[0] = UInt8(n);
  memcpy(out + 1, s, n);
}

void setMenu2Items(MyCameraWindowDataStruct* r, bool recording) {
  MenuRef menu = GetMenuHandle(kCameraMenu);
  if (menu == nullptr) return;
  if (recording) {
    for (MenuItemIndex i = 15; i <= 17; i++) DisableMenuItem(menu, i);
    return;
  }
  EnableMenuItem(menu, 15);
  if (r->mPGRLongExposureOn == 1 && r->mLongExposure != 0)
    DisableMenuItem(menu, 16);
  else
    EnableMenuItem(menu, 16);
  EnableMenuItem(menu, 17);
}

void enable(WindowRef w, OSType signature, bool on) {
  myEnableDisableControl(w, signature, 0, on ? 1 : 0);
}

// The front window a sheet is shown on, or null (then a window of its own).
WindowRef sheetParent() {
  WindowRef front = FrontNonFloatingWindow();
  return front;
}

// Runs a command-handled window from the nib modally, as a sheet on the front
// window when there is one. fill runs once the handler is installed. false
// when the window could not be had (nothing shown).
template <typename Fill>
bool runSheet(CFStringRef sheetName, CFStringRef windowName, EventHandlerProcPtr handler, void* rec,
              WindowRef* windowOut, Fill fill) {
  return myRunNibWindowModally(sheetParent(), sheetName, windowName, handler, rec, windowOut, fill) == noErr;
}

HICommand commandOf(EventRef event, bool* ok) {
  HICommand command{};
  *ok = GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr,
                          &command) == noErr;
  return command;
}

// When a grab is finished, the sheet that offers to rename the saved file.
// On a rename, *ref names the file under its new name. The sheet is skipped when it cannot be had.
void runRenameSheet(FSRef* ref, CFStringRef name) {
  auto* rec = static_cast<MyRenameFileStruct*>(calloc(1, sizeof(MyRenameFileStruct)));
  if (rec == nullptr) return;
  rec->mOldRef = *ref;
  rec->mResult = userCanceledErr;  // closed any other way: the old name stays
  SetThemeCursor(kThemeArrowCursor);
  bool shown = runSheet(CFSTR("RenameFileSheet"), CFSTR("RenameFile"), myReNameFileProcHandler, rec,
                        &rec->mWindow, [&](WindowRef window) {
                          mySetControlCFString(window, kValueSignature, 0, name);
                          mySetEditTextSelectionAndFocus(window, kValueSignature, 0);
                        });
  if (shown && rec->mResult == noErr) *ref = rec->mNewRef;
  free(rec);
}

// The sheet that asks for a note for the capture log. true with the note in
// gNoteString.
bool runNoteSheet() {
  auto* rec = static_cast<MyAddANoteStruct*>(calloc(1, sizeof(MyAddANoteStruct)));
  if (rec == nullptr) return false;
  rec->mResult = userCanceledErr;
  SetThemeCursor(kThemeIBeamCursor);
  bool shown = runSheet(CFSTR("AddANote"), CFSTR("AddANote"), myAddANoteEventHandlerProc, rec, &rec->mWindow,
                        [&](WindowRef window) {
                          gNoteString[sizeof gNoteString - 1] = '\0';
                          myChangeControlTxt(window, kNoteSignature, 0, gNoteString);
                          mySetEditTextSelectionAndFocus(window, kNoteSignature, 0);
                        });
  SetThemeCursor(kThemeArrowCursor);
  bool accepted = shown && rec->mResult == noErr;
  if (accepted) {
    memcpy(gNoteString, rec->mNote, sizeof gNoteString);
    gNoteString[sizeof gNoteString - 1] = '\0';
  }
  free(rec);
  return accepted;
}

// The entry title, at most 255 bytes: the file name is cut (at a character
// boundary) so that the frame count always shows.
void entryTitle(UInt32 kind, const char* name, UInt32 count, char title[256]) {
  char tail[64];
  if (kind == kMyCaptureAveraged)
    snprintf(tail, sizeof tail, " # averaged frames %d", int(count));
  else if (kind == kMyCaptureSummed)
    snprintf(tail, sizeof tail, " # summed frames %d", int(count));
  else
    snprintf(tail, sizeof tail, " #frames %d", int(count));
  size_t room = 255 - strlen(tail);
  size_t n = strlen(name);
  if (n > room) {
    n = room;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  }
  memcpy(title, name, n);
  strcpy(title + n, tail);
}

// A capture log that could not be made: said on standard error each time,
// and, where a capture was saved without its entry, in an alert the first
// time for each folder and reason, since every capture tries again (a night
// of grabs into a folder that takes no log must not be a night of alerts). A
// capture that failed itself says why already. The captures go on.
void tellNoCaptureLog(SInt32 dirID, const char* name, OSStatus err, bool alert) {
  static SInt32 toldFolder = 0;
  static OSStatus toldReason = noErr;
  std::string where = SkyloomPathOfDirectoryID(dirID);
  if (where.empty()) where = "the save folder";
  const std::string words = myNotWrittenWords((where == "/" ? where : where + "/") + name, err);
  fprintf(stderr, "Capture log not written: %s\n", words.c_str());
  if (!alert || (dirID == toldFolder && err == toldReason)) return;
  toldFolder = dirID;
  toldReason = err;
  myPostAlert("", words.c_str());
}

// Opens a new capture log; the lines of this run's recoveries go in first.
// A log is never opened again nor replaced: when its name is taken (another
// program logging in the same second, an earlier night whose clock read this
// second, this run's own log of a camera stopped and started), the log is a
// new one beside it under a counter ("CAP_<stamp>_L-2.txt"). The name is
// taken by creating the file, which fails when it exists, so two programs
// never take the same one. true when the log is open. tell: a failure is
// also told in an alert (for a capture saved without its entry).
bool openCaptureLog(MyCameraWindowDataStruct* r, bool tell = true) {
  SInt16 vRefNum = 0;
  SInt32 dirID = 0;
  if (myFindDefaultSaveFileLocation(r, &vRefNum, &dirID) != noErr) return false;
  char stamp[32];
  const char* zone = r->mFileNaming == 1 ? "L" : "U";
  myGetDateTimePaddedString(stamp, r->mFileNaming == 1 ? 0 : 1, 0, 1);
  FSSpec fileSpec;
  OSErr err = dupFNErr;
  char name[64] = "";
  for (int counter = 1; err == dupFNErr && counter < 1000; ++counter) {
    if (counter == 1)
      snprintf(name, sizeof name, "CAP_%s_%s.txt", stamp, zone);
    else
      snprintf(name, sizeof name, "CAP_%s_%s-%d.txt", stamp, zone, counter);
    Str255 pname;
    toPascal(name, pname);
    err = FSMakeFSSpec(vRefNum, dirID, pname, &fileSpec);
    if (err != noErr && err != fnfErr) break;
    err = FSpCreate(&fileSpec, FOUR_CHAR_CODE("ttxt"), FOUR_CHAR_CODE("TEXT"), smSystemScript);
  }
  if (err != noErr) {
    tellNoCaptureLog(dirID, name, err, tell);
    return false;
  }
  errno = 0;
  FILE* file = myFSp_fopenRW(&fileSpec);
  if (file == nullptr) {
    const OSStatus why = errno != 0 ? OSStatus(SkyloomOSErrFromErrno(errno)) : OSStatus(ioErr);
    FSpDelete(&fileSpec);  // the empty file made above: the next capture tries again
    tellNoCaptureLog(dirID, name, why, tell);
    return false;
  }
  r->mCaptureLogFile = file;
  r->mCaptureLogOpen = 1;
  for (const std::string& line : myTakeRecoveryLogLines()) fputs(line.c_str(), file);
  fflush(file);
  return true;
}

// The numbers that numbered captures in the folder carry: names of ten
// digits and "_S", then the extension or a counter ("0000000042_S.tiff",
// "0000000042_S-2.mov"). Empty when the folder cannot be read.
std::set<UInt32> numbersInFolder(SInt16 vRefNum, SInt32 dirID) {
  std::set<UInt32> numbers;
  FSSpec folder;
  FSRef ref;
  Str255 empty = {0};
  std::string path;
  if (FSMakeFSSpec(vRefNum, dirID, empty, &folder) != noErr || FSpMakeFSRef(&folder, &ref) != noErr ||
      SkyloomFSRefPath(&ref, &path) != noErr)
    return numbers;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = readdir(dir)) {
    const char* n = entry->d_name;
    int digits = 0;
    while (digits < 10 && n[digits] >= '0' && n[digits] <= '9') digits++;
    if (digits != 10 || n[10] != '_' || n[11] != 'S' || (n[12] != '.' && n[12] != '-')) continue;
    const unsigned long long number = strtoull(std::string(n, 10).c_str(), nullptr, 10);
    if (number <= 0xFFFFFFFFull) numbers.insert(UInt32(number));
  }
  closedir(dir);
  return numbers;
}

// Names a new capture's file in the folder into *out, by the naming mode,
// with the extension pattern ("%s.tiff"): "<stamp>_L", "<stamp>_U" (the stamp
// with hundredths when fractional) or "<ten digits>_S". No name of a file in
// the folder is made again: a taken stamped name gets a counter ("-2",
// "-3", ...), and a numbered name takes a number after the highest a capture
// in the folder carries, so the numbers go on from one night to the next in
// the order they were taken, also where an earlier capture was deleted
// (mFileCounter goes on after it). fnfErr for the new name, paramErr for a
// mode outside 1..4, else the File Manager's failure.
OSErr nameNewCapture(MyCameraWindowDataStruct* r, SInt16 vRefNum, SInt32 dirID, bool fractional, const char* pattern,
                     FSSpec* out) {
  const bool numbered = r->mFileNaming == 3;
  char base[48] = "";
  if (!numbered) {
    if (r->mFileNaming < 1 || r->mFileNaming > 4) return paramErr;
    const bool local = r->mFileNaming == 1;
    char stamp[32];
    myGetDateTimePaddedString(stamp, local ? 0 : 1, fractional ? 1 : 0, 1);
    snprintf(base, sizeof base, "%s_%s", stamp, local ? "L" : "U");
  }
  std::set<UInt32> taken;
  if (numbered) taken = numbersInFolder(vRefNum, dirID);
  for (int counter = 1; counter < 10000; ++counter) {
    char stem[64];
    if (numbered) {
      UInt32 number = r->mFileCounter;
      if (!taken.empty() && *taken.rbegin() != 0xFFFFFFFFu) number = std::max(number, *taken.rbegin() + 1);
      while (taken.count(number) != 0) number++;
      taken.insert(number);
      r->mFileCounter = number + 1;
      snprintf(stem, sizeof stem, "%10u_S", unsigned(number));
      zeroPad(stem);
    } else if (counter == 1) {
      snprintf(stem, sizeof stem, "%s", base);
    } else {
      snprintf(stem, sizeof stem, "%s-%d", base, counter);
    }
    char name[80];
    snprintf(name, sizeof name, pattern, stem);
    Str255 pname;
    toPascal(name, pname);
    const OSErr err = FSMakeFSSpec(vRefNum, dirID, pname, out);
    if (err != noErr) return err;  // fnfErr: a new name
  }
  return dupFNErr;
}

// The file name an FSSpec holds, as text.
void captureName(const FSSpec& movie, char* out, size_t size) {
  const size_t n = std::min<size_t>(movie.name[0], size - 1);
  memcpy(out, movie.name + 1, n);
  out[n] = 0;
}

// A line of the capture log (opened when it is not yet), when the log is on.
// Only the folder already known is written into: a line never asks for one
// (it may tell that the folder has gone).
__attribute__((format(printf, 2, 3))) void writeCaptureLogLine(MyCameraWindowDataStruct* r, const char* format,
                                                              ...) {
  if (r->mCaptureLogOn != 1) return;
  if (r->mCaptureLogOpen == 0) {
    FSSpec folder;
    Str255 empty = {0};
    if (r->mDefaultFolderValid != 1 ||
        FSMakeFSSpec(r->mDefaultFolderVRefNum, r->mDefaultFolderDirID, empty, &folder) != noErr)
      return;
    openCaptureLog(r, false);  // what such a line says (a failure, a recovery) is told elsewhere too
  }
  if (r->mCaptureLogOpen != 1 || r->mCaptureLogFile == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(r->mCaptureLogFile, format, args);
  va_end(args);
  fflush(r->mCaptureLogFile);
}

// What the capture log holds so far is on the disk (a recording's entry,
// before its note says so).
void syncCaptureLog(MyCameraWindowDataStruct* r) {
  if (r->mCaptureLogOpen != 1 || r->mCaptureLogFile == nullptr) return;
  fflush(r->mCaptureLogFile);
  fsync(fileno(r->mCaptureLogFile));
}

// A failure's text, and on a line of its own the words that name the chosen
// save folder when it is the folder that cannot be found, or one whose path
// leaves no room for a name (a person who cancelled the chooser was told
// already).
std::string withMissingFolder(const MyCameraWindowDataStruct* r, const char* text, OSStatus err) {
  std::string message = text;
  if (err == userCanceledErr) return message;
  // A folder so deep that no name fits in its path is named as well.
  const std::string words = err == pathTooLongErr && r->mDefaultFolderValid == 1
                                ? myLocalizedWithFileName("SAVEFOLDERTOODEEP",
                                                          SkyloomPathOfDirectoryID(r->mDefaultFolderDirID))
                                : myMissingSaveFolderWords(r);
  if (words.empty()) return message;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message + "\n" + words;
}

}  // namespace

void SkyloomSetRecordingFinishPausePoint(void (*pause)(int step)) { gFinishPause.store(pause); }

std::string myCaptureLogEntryLine(UInt32 kind, const char* name, UInt32 count) {
  char title[256];
  entryTitle(kind, name ? name : "", count, title);
  return std::string("=================== File:") + title + "\r";
}

void myWriteCaptureLog(MyCameraWindowDataStruct* r, const char* text) {
  if (r == nullptr) return;
  writeCaptureLogLine(r, "%s", text ? text : "");
}

void myCloseCaptureLog(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return;
  if (r->mCaptureLogOpen && r->mCaptureLogFile) fclose(r->mCaptureLogFile);
  r->mCaptureLogOpen = 0;
  r->mCaptureLogFile = nullptr;
}

std::string myMissingSaveFolderWords(const MyCameraWindowDataStruct* r) {
  if (r == nullptr || r->mDefaultFolderValid != 1) return "";
  return myMissingFolderWords(r->mDefaultFolderVRefNum, r->mDefaultFolderDirID);
}

OSStatus myFindDefaultSaveFileLocation(MyCameraWindowDataStruct* r, SInt16* vRefNum, SInt32* dirID) {
  if (r == nullptr) return -1;
  // The folder the user chose stays the save folder until the user chooses
  // another: one that cannot be found now (its disk not mounted yet, or
  // away for a moment) is looked for again at the next capture, and the
  // preferences keep it as chosen.
  std::string why;
  if (r->mDefaultFolderValid == 1) {
    FSSpec folder;
    Str255 empty = {0};
    const OSErr found = FSMakeFSSpec(r->mDefaultFolderVRefNum, r->mDefaultFolderDirID, empty, &folder);
    if (found == noErr) {
      if (vRefNum) *vRefNum = r->mDefaultFolderVRefNum;
      if (dirID) *dirID = r->mDefaultFolderDirID;
      return noErr;
    }
    // Nobody would choose another (a script's capture, no screen): the
    // capture is refused as not found, and the callers' words name the
    // folder (myMissingSaveFolderWords).
    if (SkyloomNobodyToAnswer()) return found;
    why = myMissingSaveFolderWords(r);
  }
  // The person at the screen chooses, told first why when the chosen folder
  // is missing; cancelling keeps the chosen folder for later captures.
  std::string prompt = "Select the Folder for Saved Frames and Movies:";
  if (!why.empty()) prompt = why + " " + prompt;
  CFStringRef message = CFStringCreateWithCString(nullptr, prompt.c_str(), kCFStringEncodingUTF8);
  FSSpec folder;
  const OSStatus chosen = myUseNavServSelectLocationFSSpec(
      &folder, kSaveLocationPrefKey, message ? message : CFSTR("Select the Folder for Saved Frames and Movies:"));
  if (message) CFRelease(message);
  if (chosen != noErr) return userCanceledErr;
  // The chosen folder's own volume and id: the folder the FSSpec names.
  FSRef ref;
  FSCatalogInfo info;
  if (FSpMakeFSRef(&folder, &ref) != noErr ||
      FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr) != noErr ||
      info.nodeID == 0)
    return userCanceledErr;
  r->mDefaultFolderVRefNum = info.volume;
  r->mDefaultFolderDirID = SInt32(info.nodeID);
  r->mDefaultFolderValid = 1;
  if (vRefNum) *vRefNum = r->mDefaultFolderVRefNum;
  if (dirID) *dirID = r->mDefaultFolderDirID;
  return noErr;
}

OSStatus myFillInFSSpec(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return paramErr;
  const char* pattern = extensionPattern(r->mSaveFileType);
  if (pattern == nullptr || r->mFileNaming < 1 || r->mFileNaming > 4) return paramErr;
  SInt16 vRefNum = 0;
  SInt32 dirID = 0;
  OSStatus err = myFindDefaultSaveFileLocation(r, &vRefNum, &dirID);
  if (err != noErr) return err;
  return nameNewCapture(r, vRefNum, dirID, true, pattern, &r->mFrameFileSpec);
}

OSStatus myWriteCaptureFile(MyCameraWindowDataStruct* r, const std::function<OSStatus()>& write) {
  if (r == nullptr || !write) return paramErr;
  // The name is taken by making the file, which fails when the name exists;
  // one taken since it was made (another program's capture, a file of the
  // same name written meanwhile) is left as it is and the next free name
  // tried.
  OSErr err = FSpCreate(&r->mFrameFileSpec, 0, 0, 0);
  for (int tries = 0; err == dupFNErr && tries < 100; ++tries) {
    const char* pattern = extensionPattern(r->mSaveFileType);
    if (pattern == nullptr) return paramErr;
    err = nameNewCapture(r, r->mFrameFileSpec.vRefNum, r->mFrameFileSpec.parID, true, pattern, &r->mFrameFileSpec);
    if (err == fnfErr) err = FSpCreate(&r->mFrameFileSpec, 0, 0, 0);
  }
  if (err != noErr) return err;
  const OSStatus written = write();
  // The name goes back when nothing was written into it (a write that failed).
  FSRef ref;
  FSCatalogInfo info;
  if (FSpMakeFSRef(&r->mFrameFileSpec, &ref) == noErr &&
      FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags | kFSCatInfoDataSizes, &info, nullptr, nullptr, nullptr) == noErr &&
      (info.nodeFlags & kFSNodeIsDirectoryMask) == 0 && info.dataLogicalSize == 0)
    FSDeleteObject(&ref);
  return written;
}

OSStatus mySaveAFrameToDisk(MyCameraWindowDataStruct* r, UInt8 timeoutOn) {
  if (r == nullptr) return paramErr;
  // A new grab: the one before it is told no more, and one armed here is
  // no script's unless the script's call says so.
  r->mGrabForScript = 0;
  r->mLastGrabStatus = noErr;
  OSStatus err = myFillInFSSpec(r);
  if (err != noErr && err != fnfErr) {
    char text[128];
    snprintf(text, sizeof text, "FSMakeFSSpec Failed with Err = %d 0x%x - Frame not saved", int(err),
             unsigned(err));
    myAppendErrorReason(text, sizeof text, err);
    myPostAlert(nullptr, withMissingFolder(r, text, err).c_str());
    return err;
  }
  err = myArmGrabBuffer(r, timeoutOn);
  if (err == memFullErr) {
    myPostAlert(nullptr, "mySaveAFrameToDisk Failed - Not enough memory left");
    return memFullErr;
  }
  if (err != noErr) return err;
  WindowRef w = r->mControlWindow;
  if (w != nullptr) {
    mySetControlTitleByKeyString(w, FOUR_CHAR_CODE("GRFR"), 0, "CANCELGRABKEY");
    enable(w, FOUR_CHAR_CODE("GMOV"), false);
    enable(w, FOUR_CHAR_CODE("GRAV"), false);
    enable(w, FOUR_CHAR_CODE("GRSM"), false);
  }
  if (MenuRef menu = GetMenuHandle(kCameraMenu))
    for (MenuItemIndex i = 15; i <= 17; i++) DisableMenuItem(menu, i);
  return noErr;
}

OSStatus myReNameFileProcHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* rec = static_cast<MyRenameFileStruct*>(userData);
  bool ok = false;
  HICommand command = commandOf(event, &ok);
  if (!ok) return eventNotHandledErr;
  if (command.commandID == kHICommandCancel) {
    rec->mResult = userCanceledErr;
    QuitAppModalLoopForWindow(rec->mWindow);
    return noErr;
  }
  if (command.commandID != kHICommandOK) return eventNotHandledErr;
  CFStringRef text = myGetControlCFString(rec->mWindow, kValueSignature, 0);
  if (text == nullptr) return noErr;  // nothing to read: the sheet stays
  const CFIndex length = CFStringGetLength(text);
  if (length <= 4 || UniCharCount(length) > kMaxNameUnits) {
    CFRelease(text);
    rec->mResult = -1;
    myPostAlertByKeyString("USRER", "BADFILENAME");
    return noErr;
  }
  UniChar units[kMaxNameUnits];
  CFStringGetCharacters(text, CFRangeMake(0, length), units);
  CFRelease(text);
  OSErr err = FSRenameUnicode(&rec->mOldRef, UniCharCount(length), units, kTextEncodingUnknown, &rec->mNewRef);
  rec->mResult = err;
  if (err == dupFNErr) {
    myPostAlertByKeyString("USRER", "DUPLICATEFILENAME");
    return noErr;
  }
  if (err != noErr) {
    myPostAlertByKeyString("USRER", "BADFILENAME");
    return noErr;
  }
  QuitAppModalLoopForWindow(rec->mWindow);
  return noErr;
}

OSStatus myAddANoteEventHandlerProc(EventHandlerCallRef, EventRef event, void* userData) {
  auto* rec = static_cast<MyAddANoteStruct*>(userData);
  bool ok = false;
  HICommand command = commandOf(event, &ok);
  if (!ok) return eventNotHandledErr;
  if (command.commandID == kHICommandCancel) {
    rec->mResult = userCanceledErr;
    QuitAppModalLoopForWindow(rec->mWindow);
    return noErr;
  }
  if (command.commandID != kHICommandOK) return noErr;  // swallowed: the sheet stays
  CFStringRef text = nullptr;
  ControlID id = {kNoteSignature, 0};
  ControlRef control = nullptr;
  if (GetControlByID(rec->mWindow, &id, &control) == noErr)
    GetControlData(control, kControlEntireControl, kControlEditTextCFStringTag, sizeof text, &text, nullptr);
  if (text == nullptr || !CFStringGetCString(text, rec->mNote, sizeof rec->mNote, GetApplicationTextEncoding())) {
    rec->mResult = -1;
  } else {
    rec->mResult = rec->mNote[0] == '\0' ? userCanceledErr : noErr;
  }
  if (text) CFRelease(text);
  QuitAppModalLoopForWindow(rec->mWindow);
  return noErr;
}

OSStatus myDoFileFinnishUp(MyCameraWindowDataStruct* r, UInt32 kind, UInt32 count) {
  if (r == nullptr) return paramErr;
  FSRef ref;
  const FSSpec* fileSpec = kind == kMyCaptureMovie ? &r->mMovieFileSpec : &r->mFrameFileSpec;
  OSErr err = FSpMakeFSRef(fileSpec, &ref);
  if (err != noErr) {
    fprintf(stderr, "FSpMakeFSRef failed Err = %d 0x%x%s\n", int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    return err;
  }
  CFStringRef name = myFSRefGetCFStringName(&ref);
  if (name == nullptr) {
    fprintf(stderr, "theFileNameCF == NULL\n");
    return noErr;
  }
  if (r->mFileNaming == 4) {
    runRenameSheet(&ref, name);
    if (CFStringRef renamed = myFSRefGetCFStringName(&ref)) {
      CFRelease(name);
      name = renamed;
    }
    // A recording being finished is looked for under its new name.
    std::string path;
    if (kind == kMyCaptureMovie && gFinishing != nullptr && SkyloomFSRefPath(&ref, &path) == noErr)
      myNoteMovieRenamed(gFinishing, path.c_str());
  }
  char cname[254];
  if (!CFStringGetCString(name, cname, sizeof cname, GetApplicationTextEncoding())) {
    CFRelease(name);
    return noErr;
  }
  if (r->mCaptureLogOn == 1) {
    if (r->mCaptureLogOpen == 0) openCaptureLog(r);
    if (r->mCaptureLogOpen == 1 && r->mCaptureLogFile != nullptr) {
      FILE* log = r->mCaptureLogFile;
      // A recording's note says where its entry starts, so that a start
      // after a kill finds it written and writes no second one.
      if (kind == kMyCaptureMovie && gFinishing != nullptr) {
        fflush(log);
        myNoteCaptureLogEntryAt(gFinishing, fileno(log));
      }
      fputs(myCaptureLogEntryLine(kind, cname, count).c_str(), log);
      if (r->mTemperatureMode != 0 && r->mShowTemperature == 0) {
        float kelvin = 0.0f;
        if (myGetCurrentTemperature(r->mCameraHandle, r->mTemperatureMode, &kelvin) == noErr)
          r->mShownTemperatureK = kelvin;
      }
      myPrintCameraSettingsToLogFile(r, log);
      if (r->mAddNoteOn == 1 && runNoteSheet()) fprintf(log, "Note: %s\r", gNoteString);
      fflush(log);
      if (kind == kMyCaptureMovie && gFinishing != nullptr) syncCaptureLog(r);
    }
  }
  // A capture a script started is the script's, like its rename and note
  // sheets: nothing is opened for a person who may not be there (a night of
  // scripted grabs would fill the machine with viewers).
  const UInt8 openAfter = kind == kMyCaptureMovie ? r->mOpenMovieAfterSave : r->mOpenFrameAfterSave;
  if (openAfter == 1 && !SkyloomWorkingForScript()) myOpenCaptureInViewer(ref);
  CFRelease(name);
  return noErr;
}

void myReportGrabNotSaved(MyCameraWindowDataStruct* r, OSStatus err) {
  if (r == nullptr) return;
  r->mLastGrabStatus = err;
  char text[160];
  snprintf(text, sizeof text, "ORXDCAMSaveRAWFrametoDisk Failed with Err = %d 0x%X - Frame not saved", int(err),
           unsigned(err));
  myAppendErrorReason(text, sizeof text, err);
  // The log (when it can be written) names the frame that is missing.
  char name[64];
  captureName(r->mFrameFileSpec, name, sizeof name);
  writeCaptureLogLine(r, "%s: %s\r", name, text);
  myPostAlert("", withMissingFolder(r, text, err).c_str());
}

void myReportGrabTimedOut(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return;
  r->mLastGrabStatus = errAETimeout;
  // The log names the frame that is missing, in the alert's words.
  char text[256] = "GRABTIMEOUT";
  if (CFStringRef words = myGetLocalizedCFString("GRABTIMEOUT")) {
    if (!CFStringGetCString(words, text, sizeof text, kCFStringEncodingUTF8)) snprintf(text, sizeof text, "GRABTIMEOUT");
    CFRelease(words);
  }
  char name[64];
  captureName(r->mFrameFileSpec, name, sizeof name);
  writeCaptureLogLine(r, "%s: %s (Err = %d)\r", name, text, int(errAETimeout));
  myPostAlertByKeyString("HWERR", "GRABTIMEOUT");
}

// ---- recording

UInt32 myRecordPixelFormatCode(const MyCameraWindowDataStruct* r) {
  if (r->mDisplayFormat == FOUR_CHAR_CODE("ARGB")) return r->mPixelFormat;
  if (r->mColourDisplay == 1 && r->mHighQualityBayer == 1) {
    switch (r->mBayerFormat) {
      case 1: return FOUR_CHAR_CODE("bhRG");
      case 2: return FOUR_CHAR_CODE("bhBG");
      case 3: return FOUR_CHAR_CODE("bhGR");
      case 4: return FOUR_CHAR_CODE("bhGB");
      default: break;
    }
  }
  return r->mDisplayFormat;
}

SInt32 myRecordTimeScale(const MyCameraWindowDataStruct* r) {
  if (r->mExposureMS >= 300.0) return 600;
  return SInt32(r->mFrameRate * 100.0);
}

void mySetRecordingControls(MyCameraWindowDataStruct* r, bool recording) {
  if (r == nullptr) return;
  WindowRef w = r->mControlWindow;
  if (w != nullptr) {
    const bool on = !recording;
    const bool grabs = recording ? false : r->mGrabControlsEnabled != 0;
    if (r->mLongExposure == 0) enable(w, FOUR_CHAR_CODE("FRAM"), grabs);
    enable(w, FOUR_CHAR_CODE("GRFR"), grabs);
    enable(w, FOUR_CHAR_CODE("GRAV"), grabs);
    enable(w, FOUR_CHAR_CODE("GRSM"), grabs);
    enable(w, FOUR_CHAR_CODE("FORT"), on);
    enable(w, FOUR_CHAR_CODE("STRT"), on);
    enable(w, FOUR_CHAR_CODE("CCDB"), on);
    enable(w, FOUR_CHAR_CODE("GSHR"), on);
    enable(w, FOUR_CHAR_CODE("GDKF"), on);
    enable(w, FOUR_CHAR_CODE("GBRF"), on);
    if (r->mSharpnessAvailable) enable(w, FOUR_CHAR_CODE("USHR"), on);
    if (r->mDarkFrameAvailable) enable(w, FOUR_CHAR_CODE("UDKF"), on);
    if (r->mFlatFrameAvailable) enable(w, FOUR_CHAR_CODE("UBRF"), on);
  }
  setMenu2Items(r, recording);
  if (recording)
    DisableMenuCommand(nullptr, FOUR_CHAR_CODE("SROI"));
  else
    EnableMenuCommand(nullptr, FOUR_CHAR_CODE("SROI"));
}

namespace {

// A recording that could not start: the alert a person answers, with the
// reason; nothing of the movie is kept.
void tellRecordingNotStarted(const MyCameraWindowDataStruct* r, OSStatus err) {
  char text[128];
  snprintf(text, sizeof text, "ORXDCAMCreateMovie Failed with Err = %d\n", int(err));
  myAppendErrorReason(text, sizeof text, err);
  myPostAlert(nullptr, withMissingFolder(r, text, err).c_str());
}

}  // namespace

OSStatus mySetUpRecordMovie(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return paramErr;
  st(r->mRecordStatus, OSErr(noErr));
  r->mRecordFirstFrame = 1;
  r->mRecordFrameCounter = 0;
  st(r->mRecording, UInt8(0));
  st(r->mRecordStopRequested, UInt8(0));
  r->mFrameTimeBase = 0.0;
  r->mRecordNextFrameTime = -1.0;
  r->mRecordingForScript = 0;
  r->mLastRecordingStatus = noErr;

  OSStatus err = noErr;
  SInt16 vRefNum = 0;
  SInt32 dirID = 0;
  MyMovieRecorderStruct* movie = nullptr;
  if (ld(r->mMovie) != nullptr) {
    err = -9074;  // the last recording's recorder is still to be closed
  } else if (r->mFileNaming < 1 || r->mFileNaming > 4) {
    err = paramErr;
  } else {
    err = myFindDefaultSaveFileLocation(r, &vRefNum, &dirID);
  }
  if (err == noErr) {
    const UInt32 code = myRecordPixelFormatCode(r);
    const SInt32 timeScale = myRecordTimeScale(r);
    UInt32 width = r->mWidth;
    UInt32 height = r->mHeight;
    // The crop applies as the pipeline applies it: only when it lies inside
    // the frame.
    if (r->mSoftROIEnabled != 0 && r->mSoftROIActive != 0 &&
        UInt64(r->mSoftROILeft) + r->mSoftROIWidth <= r->mWidth &&
        UInt64(r->mSoftROITop) + r->mSoftROIHeight <= r->mHeight) {
      width = r->mSoftROIWidth;
      height = r->mSoftROIHeight;
    }
    const UInt32 rowBytes = r->mBitsPerPixel == 12 ? r->mWidth * 2 : r->mWidth * r->mBitsPerPixel / 8;
    const UInt32 depth = r->mBitsPerPixel == 12 ? 16 : r->mBitsPerPixel;
    // A new recording never replaces a movie: the name is free when it is
    // made, and the recorder creates the file only under a free name; one
    // taken in between (by another program) gets the next free name.
    err = dupFNErr;
    for (int tries = 0; err == dupFNErr && tries < 100; ++tries) {
      err = nameNewCapture(r, vRefNum, dirID, false, "%s.mov", &r->mMovieFileSpec);
      if (err != fnfErr) break;
      // The recorder takes frames from here on; its reserve and note are made
      // on its writer thread while the first frames wait in its ring, so the
      // movie holds the frames from the click on and this thread answers the
      // user meanwhile. A failure there ends the recording as a failed start
      // (myStopRecordMovie).
      OSErr createErr = noErr;
      movie = myCreateMovieInBackground(r->mCameraHandle, 0.0, timeScale, width, height, code, depth, rowBytes,
                                        r->mMovieFileSpec, &createErr);
      err = createErr;
    }
    if (err == noErr && movie == nullptr) err = memFullErr;
  }
  r->mRecordFrameCounter = r->mRecordFrameLimit + 1;
  if (err == noErr) {
    r->mRecordWidth = r->mWidth;
    r->mRecordHeight = r->mHeight;
    r->mRecordBitsPerPixel = r->mBitsPerPixel;
    myNoteRecordingTimeCodeShown(movie, r->mShowTimeCode);
    st(r->mMovie, movie);
    st(r->mRecording, UInt8(1));
    if (r->mControlWindow != nullptr)
      mySetControlTitleByKeyString(r->mControlWindow, FOUR_CHAR_CODE("GMOV"), 0, "STOPRECORDKEY");
    mySetRecordingControls(r, true);
    return noErr;
  }
  tellRecordingNotStarted(r, err);
  mySetRecordingControls(r, false);
  return err;
}

OSStatus myWaitForRecordingPrepared(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return paramErr;
  MyMovieRecorderStruct* movie = ld(r->mMovie);
  if (ld(r->mRecording) != 1 || movie == nullptr) return noErr;
  const OSErr prepared = myWaitForMoviePreparation(movie);
  if (prepared == noErr) return noErr;
  myStopRecordMovie(r);  // told as a start that failed
  return prepared;
}

bool myRecordingFailedToStart(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return false;
  OSErr prepared = noErr;
  MyMovieRecorderStruct* movie = ld(r->mMovie);
  return movie != nullptr && myMovieRecorderPrepared(movie, &prepared) && prepared != noErr;
}

OSStatus myStopRecordMovie(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return paramErr;
  OSStatus result = noErr;
  char failed[128] = "";
  // A recorder that an earlier stop could not detach yet is closed now.
  if (ld(r->mRecording) == 1 || ld(r->mMovie) != nullptr) {
    MyMovieRecorderStruct* movie = myDetachMovieFromFrames(r);
    if (movie == nullptr && ld(r->mMovie) != nullptr) return noErr;  // still in use: the next stop closes it
    // A recorder that could not prepare its movie (its reserve) never
    // recorded: that is told as the start's failure, and close removes what
    // was made of the movie.
    const OSErr prepared = movie != nullptr ? myWaitForMoviePreparation(movie) : OSErr(noErr);
    if (prepared != noErr) {
      ORXDCAMCloseMovie(movie);
      tellRecordingNotStarted(r, prepared);
      if (r->mControlWindow != nullptr)
        mySetControlTitleByKeyString(r->mControlWindow, FOUR_CHAR_CODE("GMOV"), 0, "STARTRECORDKEY");
      mySetRecordingControls(r, false);
      return prepared;
    }
    // What ended the recording early, told on standard error now and in the
    // capture log after the movie's entry.
    const OSErr status = ld(r->mRecordStatus);
    if (status != noErr) {
      r->mLastRecordingStatus = status;
      snprintf(failed, sizeof failed, "Recording Failed Err = %d 0x%x", int(status), unsigned(status));
      myAppendErrorReason(failed, sizeof failed, status);
      fprintf(stderr, "%s\n", failed);
    }
    if (movie != nullptr) {
      // From the close to the last line in the capture log the movie is
      // covered by its note, which goes last; a second quit request waits
      // for it meanwhile.
      myHoldOffImmediateQuit();
      char cname[64];
      captureName(r->mMovieFileSpec, cname, sizeof cname);
      MyFinishingRecording finishing;
      const OSErr err = myCloseMovieKeepingNote(movie, &finishing);
      if (err == kMovieNoFramesErr) {
        fprintf(stderr, "Recording %s ended before its first frame: no movie was kept\n", cname);
        writeCaptureLogLine(r, "Recording %s ended before its first frame: no movie was kept\r", cname);
        result = err;
      } else if (err != noErr) {
        // Said by the recorder on standard error; the log says it too.
        char text[128];
        snprintf(text, sizeof text, "ORXDCAMCloseMovie Failed with Err = %d 0x%x", int(err), unsigned(err));
        myAppendErrorReason(text, sizeof text, err);
        writeCaptureLogLine(r, "%s: %s\r", cname, text);
        result = err;
      } else if (finishing.writerErr != noErr) {
        // The movie could not be written and close deleted it: there is
        // nothing to stamp, and the log says why.
        char text[128];
        snprintf(text, sizeof text, "Recording Failed Err = %d 0x%x", int(finishing.writerErr),
                 unsigned(finishing.writerErr));
        myAppendErrorReason(text, sizeof text, finishing.writerErr);
        writeCaptureLogLine(r, "%s: %s, movie deleted\r", cname, text);
      }
      if (err == noErr && finishing.writerErr == noErr) {
        finishPause(kMyRecordingClosed);
        char stamp[32];
        myMakeStartStampUTC(r->mRecordStartUTC, stamp);
        SInt32 frames = 0;
        const OSErr tc = myAddInATC(r->mRecordStartUTC, r->mMovieFileSpec, stamp, r->mShowTimeCode, &frames);
        if (tc != noErr) {
          char text[128];
          snprintf(text, sizeof text, "Adding TimeCode failed Err = %d 0x%x", int(tc), unsigned(tc));
          myAppendErrorReason(text, sizeof text, tc);
          fprintf(stderr, "%s\n", text);
          writeCaptureLogLine(r, "%s: %s\r", cname, text);
        } else {
          myNoteTimeCodeAdded(&finishing);
          finishPause(kMyRecordingTimeCodeAdded);
          gFinishing = &finishing;
          const OSStatus fin = myDoFileFinnishUp(r, kMyCaptureMovie, UInt32(frames));
          gFinishing = nullptr;
          if (fin != noErr)
            fprintf(stderr, "myDoFileFinnishUp failed Err = %d 0x%x%s\n", int(fin), unsigned(fin),
                    myErrorReasonSuffix(fin).c_str());
        }
        if (failed[0] != '\0') writeCaptureLogLine(r, "%s\r", failed);
        syncCaptureLog(r);
        finishPause(kMyRecordingLogWritten);
        myNoteCaptureLogged(&finishing);
        finishPause(kMyRecordingLogged);
      } else if (failed[0] != '\0') {
        writeCaptureLogLine(r, "%s\r", failed);
      }
      myForgetFinishedRecording(&finishing);
      myAllowImmediateQuit();
    } else if (failed[0] != '\0') {
      writeCaptureLogLine(r, "%s\r", failed);
    }
  }
  if (r->mControlWindow != nullptr)
    mySetControlTitleByKeyString(r->mControlWindow, FOUR_CHAR_CODE("GMOV"), 0, "STARTRECORDKEY");
  mySetRecordingControls(r, false);
  // A person who started the recording saw it end at the Record button; one
  // at the screen while a script records would see nothing of it.
  if (failed[0] != '\0' && r->mRecordingForScript == 1) myPostAlert("", failed);
  return result;
}
