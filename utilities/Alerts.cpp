/*
 * Shows stop alerts and modal questions built from the main bundle's localized strings, and writes
 * the localized messages about files that could not be opened, written or found.
 * myGetLocalizedCFString looks up every key. Both questions go through runQuestion, which skips
 * the window when nobody can answer and otherwise calls myRunNibWindowModally. Their command
 * handlers end the modal loop through myEndModalOnOKCancel and leave the answer in a calloc'd
 * MyUserDialogStruct, which the caller reads and then frees. The file messages put the quoted name
 * of a file or folder in place of the "%@" in the localized text.
 */
#include "utilities/Alerts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utilities/Controls.h"
#include "utilities/EditText.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileAlerts.h"
#include "platform/appleevents/AppleEvents.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/hitoolbox/Unattended.h"
#include "platform/launchservices/LaunchServices.h"

namespace {

// With id 0, these signatures find the prompt, units and value controls of the question windows.
constexpr OSType kNameSignature = FOUR_CHAR_CODE("NAME");
constexpr OSType kUnitSignature = FOUR_CHAR_CODE("UNIT");
constexpr OSType kValueSignature = FOUR_CHAR_CODE("VALU");

// The alert runs until it is dismissed, and which button was hit is not used. If the alert cannot
// be created, nothing is shown.
void showStopAlert(CFStringRef title, CFStringRef message) {
  DialogRef alert = nullptr;
  if (CreateStandardAlert(kAlertStopAlert, title, message, nullptr, &alert) == noErr) {
    DialogItemIndex hit = 0;
    RunStandardAlert(alert, nullptr, &hit);
  }
}

// OK or Cancel stores the answer in the record and ends the loop. Any other command returns
// eventNotHandledErr so that the standard handling still runs.
OSStatus myOkayCancelEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* rec = static_cast<MyUserDialogStruct*>(userData);
  HICommand command;
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
      noErr)
    return eventNotHandledErr;
  return myEndModalOnOKCancel(rec->mWindow, command.commandID, &rec->mResult) ? noErr : eventNotHandledErr;
}

// On OK the value field is parsed and checked against the record's decimals and range first.
// Returning noErr after the alert uses up the command, so the window stays open.
OSStatus myGetAUserValueEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* rec = static_cast<MyUserDialogStruct*>(userData);
  HICommand command;
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
      noErr)
    return eventNotHandledErr;
  if (command.commandID == kHICommandOK) {
    if (myTestFloatEditTxt(rec->mWindow, kValueSignature, 0, rec->mDecimals, rec->mCheckRange, rec->mMin, rec->mMax,
                           &rec->mValue) != noErr) {
      // The field already shows the nearest allowed value; the user looks again.
      myPostAlertByKeyString("USRER", "OUTOFRANGEERR");
      return noErr;
    }
  }
  return myEndModalOnOKCancel(rec->mWindow, command.commandID, &rec->mResult) ? noErr : eventNotHandledErr;
}

// What the two questions share: the window from the nib with the command
// handler, the modal run and the clean-up. Before the handler sees anything
// the record learns its window, the question beeps when asked to, and fill
// sets the window's texts. A question that nobody would answer (no screen,
// a script waiting on the command that asks it) is cancelled at once and
// only written to standard error.
template <typename Fill>
OSStatus runQuestion(WindowRef parent, CFStringRef sheetName, CFStringRef windowName, bool beep,
                     EventHandlerProcPtr handler, MyUserDialogStruct* rec, const char* title, const char* text,
                     Fill fill) {
  // This is checked before any window is made. The record says cancelled but the function returns
  // noErr, so the caller learns of the cancel from mResult just as it would from the Cancel
  // button.
  if (SkyloomNobodyToAnswer()) {
    fprintf(stderr, "skyloom: question cancelled, nobody to answer it: %s: %s\n", title ? title : "",
            text ? text : "");
    rec->mResult = userCanceledErr;
    return noErr;
  }
  SetThemeCursor(kThemeArrowCursor);
  // The record must learn its window before the window is shown, because the handler ends the
  // modal loop on rec->mWindow.
  return myRunNibWindowModally(parent, sheetName, windowName, handler, rec, nullptr, [&](WindowRef window) {
    rec->mWindow = window;
    if (beep) SysBeep(1);
    SetWRefCon(window, 0);
    fill(window);
  });
}

}  // namespace

// Returns true only for OK or Cancel, after storing noErr or userCanceledErr and quitting the
// window's modal loop. For any other command, result is left as it was.
bool myEndModalOnOKCancel(WindowRef window, UInt32 commandID, SInt32* result) {
  if (commandID == kHICommandOK) {
    *result = noErr;
  } else if (commandID == kHICommandCancel) {
    *result = userCanceledErr;
  } else {
    return false;
  }
  QuitAppModalLoopForWindow(window);
  return true;
}

// Same as above, except the answer is stored as 1 for OK and 0 for Cancel.
bool myEndModalOnOKCancel(WindowRef window, UInt32 commandID, UInt8* accepted) {
  if (commandID != kHICommandOK && commandID != kHICommandCancel) return false;
  *accepted = commandID == kHICommandOK ? 1 : 0;
  QuitAppModalLoopForWindow(window);
  return true;
}

// With a parent, the window named by sheetName is run as a sheet on that parent; otherwise the
// window named by windowName runs on its own. The nib is released as soon as the window exists.
// From then on, every path removes the handler, disposes of the UPP and the window, and returns
// the first error met.
OSStatus myRunNibWindowModally(WindowRef parent, CFStringRef sheetName, CFStringRef windowName,
                               EventHandlerProcPtr handler, void* userData, WindowRef* windowOut,
                               const std::function<void(WindowRef)>& fill) {
  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err != noErr) return err;
  WindowRef window = nullptr;
  err = CreateWindowFromNib(nib, parent ? sheetName : windowName, &window);
  DisposeNibReference(nib);
  if (err != noErr) return err;
  // A nib call that succeeds but gives no window counts as paramErr.
  if (!window) return paramErr;
  if (windowOut) *windowOut = window;
  EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
  EventHandlerUPP upp = NewEventHandlerUPP(handler);
  EventHandlerRef handlerRef = nullptr;
  err = InstallWindowEventHandler(window, upp, 1, &commandEvent, userData, &handlerRef);
  // The handler is installed and removed here, but fill never runs and nothing is shown.
  if (err == noErr && SkyloomNobodyToAnswer()) {
    // Nobody would answer: not shown, the caller's answer stays as it set
    // it before (its "closed any other way").
    char name[64] = "";
    // The name is cut at 63 bytes, and it stays empty if it cannot be converted.
    CFStringGetCString(parent ? sheetName : windowName, name, sizeof name, kCFStringEncodingUTF8);
    fprintf(stderr, "skyloom: dialog \"%s\" closed, nobody to answer it\n", name);
    RemoveEventHandler(handlerRef);
  } else if (err == noErr) {
    // fill runs before showing, so the window appears with its texts already set.
    if (fill) fill(window);
    if (parent) {
      // If the sheet fails to show, the modal loop is skipped and that error is returned.
      err = ShowSheetWindow(window, parent);
    } else {
      ShowWindow(window);
    }
    if (err == noErr) {
      // This blocks until a command handler calls QuitAppModalLoopForWindow.
      RunAppModalLoopForWindow(window);
      if (parent)
        HideSheetWindow(window);
      else
        HideWindow(window);
    }
    RemoveEventHandler(handlerRef);
  }
  DisposeEventHandlerUPP(upp);
  DisposeWindow(window);
  return err;
}

// The caller releases the result. A key missing from the table comes back as itself, because the
// key is also given as the default value. A null key, or one that cannot be converted in the
// application's text encoding, gives null.
CFStringRef myGetLocalizedCFString(const char* key) {
  if (!key) return nullptr;
  CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, GetApplicationTextEncoding());
  if (!k) return nullptr;
  CFStringRef s = CFBundleCopyLocalizedString(CFBundleGetMainBundle(), k, k, nullptr);
  CFRelease(k);
  return s;
}

// With a null or empty titleKey, the message is shown as it is under a fixed title. Otherwise both
// arguments are keys. If either string is missing, for example when the message is null, there is
// no beep and no alert.
void myPostAlert(const char* titleKey, const char* message) {
  CFStringRef title = nullptr;
  CFStringRef text = nullptr;
  if (!titleKey || titleKey[0] == '\0') {
    title = CFStringCreateWithCString(kCFAllocatorDefault, "OSX Err", GetApplicationTextEncoding());
    text = message ? CFStringCreateWithCString(kCFAllocatorDefault, message, GetApplicationTextEncoding()) : nullptr;
  } else {
    title = myGetLocalizedCFString(titleKey);
    text = myGetLocalizedCFString(message);
  }
  if (title && text) {
    SysBeep(1);
    showStopAlert(title, text);
  }
  if (title) CFRelease(title);
  if (text) CFRelease(text);
}

namespace {

// When choosing a reason, this code counts the same as permErr.
constexpr OSStatus kAccessDenied = -5000;

std::string cString(CFStringRef s) {
  if (!s) return "";
  // The buffer is sized for the longest possible UTF-8 form plus its terminator, so it is always
  // large enough. A conversion that fails still gives "".
  std::vector<char> buffer(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1);
  if (CFStringGetCString(s, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8)) return buffer.data();
  return "";
}

// The localized text (released here) with the name in place of its "%@".
std::string withName(CFStringRef text, const std::string& name) {
  std::string s = cString(text);
  if (text) CFRelease(text);
  const std::string quoted = "\xE2\x80\x9C" + name + "\xE2\x80\x9D";
  const size_t at = s.find("%@");
  // Only the first "%@" is replaced. A text without one comes back without the name.
  if (at != std::string::npos) s.replace(at, 2, quoted);
  return s;
}

// The last part of a path: the file's name.
std::string fileName(const std::string& path) {
  // A path with no slash, or ending in one, is returned whole: "/a/b.fit" gives "b.fit", but "/a/"
  // gives "/a/".
  const size_t slash = path.rfind('/');
  return slash != std::string::npos && slash + 1 < path.size() ? path.substr(slash + 1) : path;
}


}  // namespace

// The reasons are tried in order and the first match wins: not found (no path, fnfErr or a failing
// stat), an empty regular file, unreadable (permErr, kAccessDenied or a failing access check),
// memFullErr as too big, and otherwise not a movie or not a picture by kind. For example, a
// readable 0-byte file gives FILEISEMPTY whatever err is.
std::string myOpenFailureReason(const FSRef& file, OSStatus err, MyFileKind kind) {
  std::string path;
  const bool havePath = SkyloomFSRefPath(&file, &path) == noErr;
  const std::string name = fileName(path);
  struct stat st;
  CFStringRef text = nullptr;
  if (!havePath || err == fnfErr || stat(path.c_str(), &st) != 0)
    text = myGetLocalizedCFString("FILENOTFOUND");
  else if (S_ISREG(st.st_mode) && st.st_size == 0)
    text = myGetLocalizedCFString("FILEISEMPTY");
  else if (err == permErr || err == kAccessDenied || access(path.c_str(), R_OK) != 0)
    text = myGetLocalizedCFString("FILENOTREADABLE");
  else if (err == memFullErr)
    text = myGetLocalizedCFString("FILETOOBIG");
  else if (kind == MyFileKind::kMovie)
    text = myGetLocalizedCFString("NOTAMOVIE");
  else
    text = myGetLocalizedCFString("NOTAPICTURE");
  return withName(text, name);
}

void myPostOpenFailureAlert(const FSRef& file, OSStatus err, MyFileKind kind, const char* detail) {
  std::string message = myOpenFailureReason(file, err, kind);
  // The detail is added on its own line only when it is not empty.
  if (detail && detail[0]) message += std::string("\n") + detail;
  myPostTitledAlert("CANTOPENFILE", message.c_str());
}

std::string myLocalizedWithFileName(const char* key, const std::string& name) {
  return withName(myGetLocalizedCFString(key), name);
}

// The localized text, with the name put in, becomes a printf format for the extra arguments. A
// name such as "50%.fit" is first doubled to "50%%.fit" so that it prints as it is.
std::string myLocalizedWithFileNameF(const char* key, const std::string& name, ...) {
  // The name goes into the format as plain text: a "%" in it is no conversion.
  std::string escaped;
  for (char c : name) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  const std::string format = withName(myGetLocalizedCFString(key), escaped);
  // Sized from the text: a name may be a path of thousands of bytes.
  std::vector<char> text(format.size() + 512);
  // The second attempt uses the full length that the first one reported, with room for the
  // terminator. The va_list is started again each time because a used one cannot be reused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    va_list args;
    va_start(args, name);
    const int n = vsnprintf(text.data(), text.size(), format.c_str(), args);
    va_end(args);
    // If formatting fails, the format text is returned with the name but without the arguments.
    if (n < 0) return format;
    if (size_t(n) < text.size()) return std::string(text.data(), size_t(n));
    text.resize(size_t(n) + 1);
  }
  return std::string(text.data());
}

std::string myNotWrittenWords(const std::string& path, OSStatus err) {
  const char* reason = myErrorReasonText(err);
  char code[48];
  snprintf(code, sizeof code, "error %d", int(err));
  // An error with no known reason is described by its number, for example "error -36". The reason
  // is passed as the format's one extra argument.
  return myLocalizedWithFileNameF("FILENOTWRITTEN", path, reason != nullptr ? reason : code);
}

// An empty name makes FSMakeFSSpec name the folder itself, so success means the folder exists and
// the result is "". Otherwise the folder is named by its path, or failing that as in "volume -100,
// folder 42".
std::string myMissingFolderWords(SInt16 vRefNum, SInt32 dirID) {
  FSSpec folder;
  const UInt8 empty[1] = {0};
  if (FSMakeFSSpec(vRefNum, dirID, empty, &folder) == noErr) return "";
  std::string where = SkyloomPathOfDirectoryID(dirID);
  if (where.empty()) where = "volume " + std::to_string(vRefNum) + ", folder " + std::to_string(dirID);
  return myLocalizedWithFileName("CHOSENFOLDERNOTFOUND", where);
}

std::string myNoViewerReason(const std::string& path) {
  // The file's name goes in the text, and the whole path follows on the next line.
  return withName(myGetLocalizedCFString("NOVIEWER"), fileName(path)) + "\n" + path;
}

OSStatus myOpenFileInViewer(const FSRef& file) {
  // SkyloomLSOpenFSRefWatched calls the callback with the path. Its int argument is not used.
  return SkyloomLSOpenFSRefWatched(&file, [](const std::string& path, int) {
    myPostTitledAlert("CANTOPENFILE", myNoViewerReason(path).c_str());
  });
}

OSStatus myOpenCaptureInViewer(const FSRef& file) {
  // Same as myOpenFileInViewer, but shown through myPostTitledNotice.
  return SkyloomLSOpenFSRefWatched(&file, [](const std::string& path, int) {
    myPostTitledNotice("CANTOPENFILE", myNoViewerReason(path).c_str());
  });
}

// Only the title is a key. The message is shown as given in UTF-8, and a null message shows as
// empty text.
void myPostTitledAlert(const char* titleKey, const char* message) {
  CFStringRef title = myGetLocalizedCFString(titleKey);
  CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, message ? message : "", kCFStringEncodingUTF8);
  if (title && text) {
    SysBeep(1);
    showStopAlert(title, text);
  }
  if (title) CFRelease(title);
  if (text) CFRelease(text);
}

void myPostTitledNotice(const char* titleKey, const char* message) {
  // The alert is shown between SkyloomBeginScriptWork and SkyloomEndScriptWork.
  SkyloomBeginScriptWork();
  myPostTitledAlert(titleKey, message);
  SkyloomEndScriptWork();
}

// Both arguments are keys. Unlike myPostAlert and myPostTitledAlert, this does not beep.
void myPostAlertByKeyString(const char* titleKey, const char* messageKey) {
  CFStringRef title = myGetLocalizedCFString(titleKey);
  CFStringRef text = myGetLocalizedCFString(messageKey);
  if (title && text) showStopAlert(title, text);
  if (title) CFRelease(title);
  if (text) CFRelease(text);
}

void mySetCWindowTitleByKeyString(WindowRef window, const char* key) {
  if (!window) return;
  CFStringRef s = myGetLocalizedCFString(key);
  if (!s) return;
  SetWindowTitleWithCFString(window, s);
  CFRelease(s);
}

// Returns the control lookup's error, or memFullErr when the key gives no string, or else the
// result of setting the title. The control is redrawn in that last case.
OSStatus mySetControlTitleByKeyString(WindowRef window, OSType signature, SInt32 id, const char* key) {
  ControlID cid = {signature, id};
  ControlRef control = nullptr;
  OSStatus err = GetControlByID(window, &cid, &control);
  if (err != noErr) return err;
  CFStringRef s = myGetLocalizedCFString(key);
  if (!s) return memFullErr;
  err = SetControlTitleWithCFString(control, s);
  CFRelease(s);
  Draw1Control(control);
  return err;
}

OSStatus myChangeControlTxtKeyString(WindowRef window, OSType signature, SInt32 id, const char* key) {
  ControlID cid = {signature, id};
  ControlRef control = nullptr;
  OSStatus err = GetControlByID(window, &cid, &control);
  if (err != noErr) return err;
  CFStringRef s = myGetLocalizedCFString(key);
  if (!s) return memFullErr;
  // SetControlData is given the address of the CFStringRef, not the characters. The local
  // reference is released after the call.
  err = SetControlData(control, kControlEntireControl, kControlEditTextCFStringTag, sizeof s, &s);
  CFRelease(s);
  Draw1Control(control);
  return err;
}

// calloc zeroes the whole record, and mResult is set to cancelled in advance. The result is the
// window's error, noErr for OK, or userCanceledErr for Cancel, another close, or nobody to answer.
OSStatus myGetUserOkayCancel(WindowRef parent, const char* title, const char* message) {
  auto* rec = static_cast<MyUserDialogStruct*>(calloc(1, sizeof(MyUserDialogStruct)));
  if (!rec) return memFullErr;
  // A question closed any other way than by its buttons counts as cancelled.
  rec->mResult = userCanceledErr;
  OSStatus err = runQuestion(parent, CFSTR("WarningSheet"), CFSTR("Warning"), true, myOkayCancelEventHandler, rec,
                             title, message, [&](WindowRef window) {
                               mySetCWindowTitle(window, title ? title : "");
                               myChangeControlTxt(window, kNameSignature, 0, message ? message : "");
                             });
  OSStatus result = err != noErr ? err : rec->mResult;
  free(rec);
  SetThemeCursor(kThemeArrowCursor);
  return result;
}

OSStatus myGetAUserValue(WindowRef parent, const char* title, const char* prompt, const char* units, float* value,
                         float min, float max, UInt8 decimals, UInt8 checkRange) {
  // The value is both the value shown and the answer, so it must not be null.
  if (!value) return paramErr;
  auto* rec = static_cast<MyUserDialogStruct*>(calloc(1, sizeof(MyUserDialogStruct)));
  if (!rec) return memFullErr;
  rec->mValue = *value;
  rec->mMin = min;
  rec->mMax = max;
  rec->mDecimals = decimals;
  rec->mCheckRange = checkRange;
  rec->mResult = userCanceledErr;
  OSStatus err = runQuestion(parent, CFSTR("GetAUserValueSheet"), CFSTR("GetAUserValue"), false,
                             myGetAUserValueEventHandler, rec, title, prompt, [&](WindowRef window) {
                               // A sheet has no title bar.
                               if (!parent) mySetCWindowTitle(window, title ? title : "");
                               myChangeControlTxt(window, kNameSignature, 0, prompt ? prompt : "");
                               myChangeControlTxt(window, kUnitSignature, 0, units ? units : "");
                               char text[64];
                               myFormatEditTextValue(*value, decimals, text, sizeof text);
                               myChangeControlTxt(window, kValueSignature, 0, text);
                               mySetEditTextSelectionAndFocus(window, kValueSignature, 0);
                             });
  OSStatus result = err != noErr ? err : rec->mResult;
  // The value is written back only when OK accepted it. A cancel or a window error leaves the
  // caller's value as it was.
  if (result == noErr) *value = rec->mValue;
  free(rec);
  SetThemeCursor(kThemeArrowCursor);
  return result;
}

// A null or empty address gives -1. The address is copied with its terminator into a handle that
// SkyloomOpenURL reads, and the handle is disposed of afterwards.
OSStatus mySendBrowserToURL(const char* address) {
  if (!address || address[0] == '\0') return -1;
  Handle h = nullptr;
  OSErr err = PtrToHand(address, &h, long(strlen(address) + 1));
  if (err != noErr) return err;
  OSStatus status = SkyloomOpenURL(*h);
  DisposeHandle(h);
  return status;
}
