/*
 * Implements file dialogs for choosing a folder, choosing one or more files, and naming a file to
 * save. Each dialog is an app-modal window where the user types paths, one per line. Create builds
 * the window and registers the dialog as live. NavDialogRun shows it and runs a modal loop until
 * CommandHandler calls Accept or Finish, which record the answer and quit the loop.
 * NavDialogGetReply then turns the recorded items into a file list. The calls go in the order
 * create, run, get reply, dispose reply, dispose dialog. Every entry point first checks the live
 * set, and the remembered folders are shared by every dialog.
 */
#include "platform/navigation/Navigation.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/hitoolbox/Unattended.h"

// ChooseFolder and PutFile require the typed selection to be a directory; ChooseFile requires a
// non-directory.
enum class NavKind { ChooseFolder, ChooseFile, PutFile };

// Allocated by Create and freed only by NavDialogDispose; the pointer is the NavDialogRef handed
// to callers.
struct OpaqueNavDialogRef {
  NavKind kind = NavKind::ChooseFile;
  NavDialogOptionFlags flags = kNavDefaultNavDlogOptions;
  UInt32 preferenceKey = 0;
  std::string message;
  std::string saveFileName;
  std::vector<OSType> types;  // kept for completeness; files here carry no types
  OSType fileType = 0, fileCreator = 0;
  NavEventUPP eventProc = nullptr;
  void* clientData = nullptr;
  WindowRef window = nullptr;
  EventHandlerRef handler = nullptr;
  // True for the length of NavDialogRun. CommandHandler ignores commands and NavDialogDispose
  // refuses while it is false or true respectively.
  bool running = false;
  // The answer of the last run.
  NavUserAction action = kNavUserActionNone;
  // Resolved absolute paths. For PutFile, items[0] is the folder and name holds the file.
  std::vector<std::string> items;  // chosen items, or the folder to save into
  std::string name;                // put-file: the file name
  bool replacing = false;
  // Reset to 0 at each run, and read from the pop-up's value on accept; it stays 0 when there is
  // no pop-up.
  UInt16 popupItem = 0;  // put-file with a pop-up extension: the item chosen
};

namespace {

// Holds each dialog from a successful Create until NavDialogDispose. It is heap-allocated and
// never destroyed, so lookups during process exit stay valid.
std::set<NavDialogRef>& LiveDialogs() {
  static auto* live = new std::set<NavDialogRef>;
  return *live;
}

// The folder last accepted per preference key (0: not remembered).
std::map<UInt32, std::string>& Locations() {
  static auto* locations = new std::map<UInt32, std::string>;
  return *locations;
}

// The folder of the dialog the user answered last, whatever its key.
std::string& LastLocation() {
  static auto* location = new std::string;
  return *location;
}

// A null, already disposed or foreign pointer is not live, so the public calls answer paramErr,
// null or kNavUserActionNone instead of dereferencing it.
bool IsLive(NavDialogRef d) { return d != nullptr && LiveDialogs().count(d) != 0; }

// Set by SkyloomNavFailNextRun; the next NavDialogRun returns it once and clears it before
// touching the dialog.
OSStatus gFailNextRun = noErr;

// Sizes the buffer for the worst-case UTF-8 length plus a terminator, then trims it at the first
// NUL. A null string or a failed conversion gives "".
std::string Utf8(CFStringRef s) {
  if (s == nullptr) return "";
  const CFIndex n = CFStringGetLength(s);
  std::string out(size_t(CFStringGetMaximumSizeForEncoding(n, kCFStringEncodingUTF8)) + 1, '\0');
  if (!CFStringGetCString(s, out.data(), CFIndex(out.size()), kCFStringEncodingUTF8)) return "";
  out.resize(strlen(out.c_str()));
  return out;
}

CFStringRef NewString(const std::string& s) {
  return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
}

void SetText(ControlRef c, const std::string& text) {
  CFStringRef s = NewString(text);
  if (s == nullptr) return;
  SetControlData(c, kControlEntireControl, kControlEditTextCFStringTag, sizeof s, &s);
  CFRelease(s);
}

// Returns "" when the control is missing or holds no text. The string obtained from the control is
// released once it has been converted.
std::string GetText(WindowRef w, OSType signature) {
  const ControlID id{signature, 0};
  ControlRef c = nullptr;
  if (GetControlByID(w, &id, &c) != noErr) return "";
  CFStringRef s = nullptr;
  if (GetControlData(c, kControlEntireControl, kControlEditTextCFStringTag, sizeof s, &s, nullptr) != noErr) return "";
  std::string text = Utf8(s);
  if (s) CFRelease(s);
  return text;
}

// Does nothing without an event proc. Otherwise it sends a zeroed record carrying the dialog as
// context, its window and the action.
void Notify(NavDialogRef d, NavEventCallbackMessage message, NavUserAction action) {
  if (d->eventProc == nullptr) return;
  NavCBRec rec;
  memset(&rec, 0, sizeof rec);
  rec.version = kNavCBRecVersion;
  rec.context = d;
  rec.window = d->window;
  rec.userAction = action;
  d->eventProc(message, &rec, d->clientData);
}

// The absolute, symlink-free path of an existing object; empty when there is none.
std::string Existing(const std::string& path, bool* isDirectory) {
  if (path.empty()) return "";
  char resolved[PATH_MAX];
  // realpath fails for a missing object and resolves symlinks. isDirectory is written only on
  // success, so callers start it at false.
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  struct stat st;
  if (stat(resolved, &st) != 0) return "";
  *isDirectory = S_ISDIR(st.st_mode);
  return resolved;
}

// Splits on '\n', drops one trailing '\r' per line and skips empty lines. For example,
// "a\r\n\nb\n" gives {"a", "b"} and "" gives nothing. The <= lets the segment after the last
// newline be examined.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Cancel sends kNavCBCancel before kNavCBUserAction. Quitting the loop makes
// RunAppModalLoopForWindow in NavDialogRun return.
void Finish(NavDialogRef d, NavUserAction action) {
  d->action = action;
  if (action == kNavUserActionCancel) Notify(d, kNavCBCancel, action);
  Notify(d, kNavCBUserAction, action);
  QuitAppModalLoopForWindow(d->window);
}

// "Replace" (1) or "Cancel" (2, the default).
bool ConfirmReplace(const std::string& name, const std::string& folder) {
  AlertStdCFStringAlertParamRec params;
  GetStandardAlertDefaultParams(&params, kStdCFStringAlertVersionOne);
  CFStringRef replace = NewString("Replace");
  params.defaultText = replace;
  params.cancelText = kAlertDefaultCancelText;
  // Both roles name the Cancel button, so Return and Escape both decline; only a click on Replace
  // returns true.
  params.defaultButton = kAlertStdAlertCancelButton;
  params.cancelButton = kAlertStdAlertCancelButton;
  const size_t slash = folder.rfind('/');
  // The folder's last path component, e.g. "/data/Pictures" gives "Pictures". A path with no slash
  // or a trailing slash, such as "/", is used whole.
  const std::string folderName = slash == std::string::npos || slash + 1 == folder.size() ? folder : folder.substr(slash + 1);
  CFStringRef title = NewString("\xE2\x80\x9C" + name + "\xE2\x80\x9D already exists. Do you want to replace it?");
  CFStringRef text = NewString("A file or folder with the same name already exists in the folder \xE2\x80\x9C" +
                               folderName + "\xE2\x80\x9D. Replacing it will overwrite its current contents.");
  DialogRef alert = nullptr;
  DialogItemIndex hit = kAlertStdAlertCancelButton;
  // When the alert cannot be created, hit stays Cancel and the answer is no.
  if (title && CreateStandardAlert(kAlertCautionAlert, title, text, &params, &alert) == noErr)
    RunStandardAlert(alert, nullptr, &hit);
  if (replace) CFRelease(replace);
  if (title) CFRelease(title);
  if (text) CFRelease(text);
  return hit == kAlertStdAlertOKButton;
}

// The action button: accept what a user could have picked, else beep.
void Accept(NavDialogRef d) {
  // Every line must name an existing object of the right kind. For example, in a folder dialog a
  // line naming a file makes ok false and the button only beeps.
  const std::vector<std::string> lines = Lines(GetText(d->window, kSkyloomNavSelectionSignature));
  std::vector<std::string> items;
  bool ok = !lines.empty();
  for (const auto& line : lines) {
    bool isDirectory = false;
    const std::string path = Existing(line, &isDirectory);
    if (path.empty() || isDirectory != (d->kind != NavKind::ChooseFile)) ok = false;
    items.push_back(path);
  }
  // Only ChooseFile with kNavAllowMultipleFiles may return several items; every other case needs
  // exactly one.
  if (d->kind != NavKind::ChooseFile || !(d->flags & kNavAllowMultipleFiles)) ok = ok && items.size() == 1;
  if (!ok) {
    SysBeep(1);
    return;
  }
  d->replacing = false;
  d->name.clear();
  if (d->kind == NavKind::PutFile) {
    d->name = GetText(d->window, kSkyloomNavNameSignature);
    // Names that would reach outside the chosen folder are rejected with a beep, and the dialog
    // stays open.
    if (d->name.find('/') != std::string::npos || d->name == "." || d->name == "..") {
      SysBeep(1);
      return;
    }
    struct stat st;
    // lstat makes a dangling symlink with that name count as existing, so it too asks before
    // replacement.
    if (!d->name.empty() && lstat((items[0] + "/" + d->name).c_str(), &st) == 0) {
      // Declining the replacement returns with the dialog still running, so the user can type
      // another name.
      if (!(d->flags & kNavDontConfirmReplacement) && !ConfirmReplace(d->name, items[0])) return;
      d->replacing = true;
    }
  }
  d->items = items;
  const ControlID popupID{kSkyloomNavPopupExtensionSignature, 0};
  ControlRef popup = nullptr;
  if (GetControlByID(d->window, &popupID, &popup) == noErr)
    d->popupItem = UInt16(GetControl32BitValue(popup));
  // The place to open in next time for the same key: the folder saved into
  // or chosen, else the chosen file's folder.
  {
    const std::string& first = items[0];
    // For a chosen file, the folder is the path up to its last slash, e.g. "/data/m31.fits" gives
    // "/data".
    const std::string folder = d->kind != NavKind::ChooseFile ? first : first.substr(0, first.rfind('/'));
    // Only non-zero keys are stored, so key 0 never has an entry. LastLocation is updated whatever
    // the key.
    if (d->preferenceKey != 0) Locations()[d->preferenceKey] = folder;
    LastLocation() = folder;
  }
  Finish(d, d->kind == NavKind::PutFile ? kNavUserActionSaveAs : kNavUserActionChoose);
}

// Acts only for a live, running dialog. Commands other than OK and Cancel return
// eventNotHandledErr so other handlers can take them.
OSStatus CommandHandler(EventHandlerCallRef, EventRef event, void* userData) {
  NavDialogRef d = static_cast<NavDialogRef>(userData);
  HICommand command;
  if (!IsLive(d) || !d->running ||
      GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
          noErr)
    return eventNotHandledErr;
  if (command.commandID == kHICommandOK) {
    Accept(d);
    return noErr;
  }
  if (command.commandID == kHICommandCancel) {
    Finish(d, kNavUserActionCancel);
    return noErr;
  }
  return eventNotHandledErr;
}

OSStatus AddControl(WindowRef w, OSType kind, OSType signature, const Rect& bounds, ControlRef* out) {
  const ControlID id{signature, 0};
  return SkyloomCreateControl(w, &bounds, kind, &id, out);
}

// roleTag marks the button as default or cancel. The result is the first failing step's status, or
// that of setting the role.
OSStatus AddButton(WindowRef w, OSType signature, const Rect& bounds, const std::string& title, UInt32 command,
                   OSType roleTag) {
  ControlRef c = nullptr;
  if (OSStatus err = AddControl(w, kControlKindPushButton, signature, bounds, &c)) return err;
  CFStringRef t = NewString(title);
  SetControlTitleWithCFString(c, t);
  if (t) CFRelease(t);
  SetControlCommandID(c, command);
  const Boolean yes = true;
  return SetControlData(c, kControlEntireControl, roleTag, sizeof yes, &yes);
}

// The folder a dialog opens in: the one remembered for its preference key
// while it is still there, else the folder of the last dialog the user
// answered (the capture folder just chosen, say), else the home folder.
std::string StartFolder(const NavDialogRef d) {
  bool isDirectory = false;
  if (d->preferenceKey != 0) {
    auto it = Locations().find(d->preferenceKey);
    if (it != Locations().end()) {
      const std::string path = Existing(it->second, &isDirectory);
      if (!path.empty() && isDirectory) return path;
    }
  }
  if (!LastLocation().empty()) {
    const std::string path = Existing(LastLocation(), &isDirectory);
    if (!path.empty() && isDirectory) return path;
  }
  const char* home = getenv("HOME");
  const std::string path = Existing(home ? home : "", &isDirectory);
  // Falls back to "/" when HOME is unset, missing or not a directory.
  return !path.empty() && isDirectory ? path : "/";
}

// The window is 160 points high, 190 for a save dialog, plus 30 with a pop-up. For example, a save
// dialog with a pop-up is 220 high with its buttons at top 180. Each step runs only while err is
// noErr, so the first failure stops the build and Create disposes the window.
OSStatus BuildWindow(NavDialogRef d, const NavDialogCreationOptions& o) {
  const bool put = d->kind == NavKind::PutFile;
  const CFIndex popupItems = put && o.popupExtension ? CFArrayGetCount(o.popupExtension) : 0;
  const SInt16 extra = popupItems > 0 ? 30 : 0;
  const Rect bounds{0, 0, SInt16((put ? 190 : 160) + extra), 480};
  if (OSStatus err = CreateNewWindow(kMovableModalWindowClass, kWindowNoAttributes, &bounds, &d->window)) return err;
  std::string title = o.windowTitle ? Utf8(o.windowTitle)
                      : d->kind == NavKind::ChooseFolder ? "Choose a Folder"
                      : put ? "Save" : "Choose a File";
  if (o.clientName && !o.windowTitle) title = Utf8(o.clientName) + ": " + title;
  CFStringRef t = NewString(title);
  SetWindowTitleWithCFString(d->window, t);
  if (t) CFRelease(t);

  ControlRef c = nullptr;
  OSStatus err = AddControl(d->window, kControlKindStaticText, kSkyloomNavMessageSignature, Rect{10, 20, 40, 460}, &c);
  if (err == noErr) SetText(c, d->message);
  if (err == noErr)
    err = AddControl(d->window, kControlKindStaticText, kSkyloomNavLocationSignature, Rect{42, 20, 48, 460}, &c);
  // The hidden location control carries the start folder for the window to read.
  if (err == noErr) {
    SetText(c, StartFolder(d));
    SetControlVisibility(c, false, false);
  }
  if (err == noErr)
    err = AddControl(d->window, kControlKindEditUnicodeText, kSkyloomNavSelectionSignature, Rect{50, 20, 100, 460}, &c);
  // A save dialog prefills the selection with the raw remembered folder for its key, without
  // resolving it.
  if (err == noErr && put) {
    auto it = Locations().find(d->preferenceKey);
    if (d->preferenceKey != 0 && it != Locations().end()) SetText(c, it->second);
    err = AddControl(d->window, kControlKindEditUnicodeText, kSkyloomNavNameSignature, Rect{110, 20, 130, 460}, &c);
    if (err == noErr) SetText(c, d->saveFileName);
  }
  if (err == noErr && popupItems > 0) {
    // The format pop-up: the caller's items, the first one chosen.
    err = AddControl(d->window, kControlKindPopupButton, kSkyloomNavPopupExtensionSignature, Rect{140, 20, 160, 300},
                     &c);
    MenuRef menu = nullptr;
    if (err == noErr) err = CreateNewMenu(0, 0, &menu);
    for (CFIndex i = 0; err == noErr && i < popupItems; ++i) {
      auto item = static_cast<CFStringRef>(CFArrayGetValueAtIndex(o.popupExtension, i));
      err = AppendMenuItemTextWithCFString(menu, item, 0, 0, nullptr);
    }
    if (err == noErr) {
      SetControlPopupMenuHandle(c, menu);
      SetControl32BitValue(c, 1);
    }
    if (menu) ReleaseMenu(menu);
  }
  const SInt16 top = SInt16((put ? 150 : 120) + extra);
  const std::string action = o.actionButtonLabel ? Utf8(o.actionButtonLabel) : put ? "Save" : "Choose";
  const std::string cancel = o.cancelButtonLabel ? Utf8(o.cancelButtonLabel) : "Cancel";
  if (err == noErr)
    err = AddButton(d->window, kHICommandOK, Rect{top, 380, SInt16(top + 20), 460}, action, kHICommandOK,
                    kControlPushButtonDefaultTag);
  if (err == noErr)
    err = AddButton(d->window, kHICommandCancel, Rect{top, 290, SInt16(top + 20), 370}, cancel, kHICommandCancel,
                    kControlPushButtonCancelTag);
  static const EventTypeSpec kCommands[] = {{kEventClassCommand, kEventCommandProcess}};
  // The dialog itself is the handler's user data, which is why CommandHandler rechecks liveness.
  if (err == noErr) err = InstallWindowEventHandler(d->window, CommandHandler, 1, kCommands, d, &d->handler);
  return err;
}

// *outDialog is nulled first, so any failure leaves it null. The dialog joins the live set only
// after its window is fully built.
OSStatus Create(NavKind kind, const NavDialogCreationOptions* o, NavEventUPP proc, void* clientData,
                NavDialogRef* outDialog) {
  if (outDialog == nullptr) return paramErr;
  *outDialog = nullptr;
  NavDialogCreationOptions defaults;
  if (o == nullptr) {
    NavGetDefaultDialogCreationOptions(&defaults);
    o = &defaults;
  }
  auto* d = new OpaqueNavDialogRef;
  d->kind = kind;
  d->flags = o->optionFlags;
  d->preferenceKey = o->preferenceKey;
  d->message = Utf8(o->message);
  d->saveFileName = Utf8(o->saveFileName);
  d->eventProc = proc;
  d->clientData = clientData;
  if (OSStatus err = BuildWindow(d, *o)) {
    if (d->window) DisposeWindow(d->window);
    delete d;
    return err;
  }
  LiveDialogs().insert(d);
  *outDialog = d;
  return noErr;
}

}  // namespace

OSStatus NavGetDefaultDialogCreationOptions(NavDialogCreationOptions* o) {
  if (o == nullptr) return paramErr;
  memset(o, 0, sizeof *o);
  o->version = kNavDialogCreationOptionsVersion;
  o->optionFlags = kNavDefaultNavDlogOptions;
  o->location = Point{-1, -1};
  o->modality = kWindowModalityAppModal;
  return noErr;
}

OSStatus NavCreateChooseFolderDialog(const NavDialogCreationOptions* o, NavEventUPP proc, NavObjectFilterUPP,
                                     void* clientData, NavDialogRef* outDialog) {
  return Create(NavKind::ChooseFolder, o, proc, clientData, outDialog);
}

OSStatus NavCreateChooseFileDialog(const NavDialogCreationOptions* o, NavTypeListHandle typeList, NavEventUPP proc,
                                   NavPreviewUPP, NavObjectFilterUPP, void* clientData, NavDialogRef* outDialog) {
  OSStatus err = Create(NavKind::ChooseFile, o, proc, clientData, outDialog);
  if (err == noErr && typeList != nullptr && *typeList != nullptr) {
    const NavTypeList* list = *typeList;
    // osTypeCount entries are copied from the locked-in type list into the dialog.
    for (SInt16 i = 0; i < list->osTypeCount; ++i) (*outDialog)->types.push_back(list->osType[i]);
  }
  return err;
}

OSStatus NavCreatePutFileDialog(const NavDialogCreationOptions* o, OSType fileType, OSType fileCreator,
                                NavEventUPP proc, void* clientData, NavDialogRef* outDialog) {
  OSStatus err = Create(NavKind::PutFile, o, proc, clientData, outDialog);
  if (err == noErr) {
    (*outDialog)->fileType = fileType;
    (*outDialog)->fileCreator = fileCreator;
  }
  return err;
}

// A running dialog cannot be rerun. The previous answer is cleared before anything is shown.
OSStatus NavDialogRun(NavDialogRef d) {
  if (!IsLive(d)) return paramErr;
  if (d->running) return kNavWrongDialogStateErr;
  if (const OSStatus failure = gFailNextRun) {
    gFailNextRun = noErr;
    return failure;
  }
  d->running = true;
  d->action = kNavUserActionNone;
  d->items.clear();
  d->name.clear();
  d->replacing = false;
  d->popupItem = 0;
  // In this path the callbacks still arrive in the normal order: Cancel, UserAction, then
  // Terminate once running is false.
  if (SkyloomNobodyToAnswer()) {
    // Nobody would choose: cancelled at once, nothing shown.
    fprintf(stderr, "skyloom: file dialog cancelled: nobody to answer it\n");
    d->action = kNavUserActionCancel;
    Notify(d, kNavCBCancel, kNavUserActionCancel);
    Notify(d, kNavCBUserAction, kNavUserActionCancel);
    d->running = false;
    Notify(d, kNavCBTerminate, d->action);
    return noErr;
  }
  ShowWindow(d->window);
  Notify(d, kNavCBStart, kNavUserActionNone);
  // A cancel still returns noErr; the caller reads the outcome from NavDialogGetUserAction.
  const OSStatus err = RunAppModalLoopForWindow(d->window);
  // The dialog is touched after the loop only while it is still registered.
  if (IsLive(d)) {
    HideWindow(d->window);
    d->running = false;
    Notify(d, kNavCBTerminate, d->action);
  }
  return err;
}

NavUserAction NavDialogGetUserAction(NavDialogRef d) { return IsLive(d) ? d->action : kNavUserActionNone; }

OSStatus NavDialogGetReply(NavDialogRef d, NavReplyRecord* reply) {
  if (!IsLive(d) || reply == nullptr) return paramErr;
  memset(reply, 0, sizeof *reply);
  reply->version = kNavReplyRecordVersion;
  // The selection is initialised before the early return, so NavDisposeReply works on an invalid
  // reply too.
  AEInitializeDesc(&reply->selection);
  const bool accepted = d->action == kNavUserActionChoose || d->action == kNavUserActionOpen ||
                        d->action == kNavUserActionSaveAs;
  reply->validRecord = accepted;
  if (!accepted) return noErr;
  if (OSErr err = SkyloomAECreateFileList(d->items, &reply->selection)) return err;
  reply->replacing = d->replacing;
  // The reply owns this new string, and NavDisposeReply releases it.
  if (d->kind == NavKind::PutFile) reply->saveFileName = NewString(d->name);
  return noErr;
}

OSStatus NavDisposeReply(NavReplyRecord* reply) {
  if (reply == nullptr) return paramErr;
  AEDisposeDesc(&reply->selection);
  if (reply->saveFileName) CFRelease(reply->saveFileName);
  reply->saveFileName = nullptr;
  reply->validRecord = false;
  return noErr;
}

// Performs no translation; it only rejects a null or invalid reply.
OSStatus NavCompleteSave(NavReplyRecord* reply, NavTranslationOptions) {
  if (reply == nullptr || !reply->validRecord) return paramErr;
  return noErr;
}

WindowRef NavDialogGetWindow(NavDialogRef d) { return IsLive(d) ? d->window : nullptr; }

void NavDialogDispose(NavDialogRef d) {
  // Unknown refs and running dialogs are ignored rather than freed.
  if (!IsLive(d) || d->running) return;
  LiveDialogs().erase(d);
  DisposeWindow(d->window);
  delete d;
}

long SkyloomNavLiveDialogCount() { return long(LiveDialogs().size()); }

void SkyloomNavForgetLocations() {
  Locations().clear();
  LastLocation().clear();
}

// A null folder clears the remembered last location.
void SkyloomNavSetLastLocation(const char* folder) { LastLocation() = folder ? folder : ""; }

void SkyloomNavFailNextRun(OSStatus err) { gFailNextRun = err; }

UInt16 SkyloomNavPopupExtensionItem(NavDialogRef d) { return IsLive(d) ? d->popupItem : 0; }
