// Loops that wait for the user (application, app-modal, alerts), sheets,
// standard alerts, the theme cursor and the URL opener. What the user does in
// them (typing, clicks, menus, the mouse) is in UserActions.cpp.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/coreservices/ErrnoReasons.h"
#include "platform/coreservices/Threads.h"
#include "platform/appleevents/AppleEvents.h"
#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/hitoolbox/ModelInternal.h"
#include "platform/hitoolbox/Unattended.h"

extern char** environ;

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

namespace skyloom::ui::internal {

void runReadyWork() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false); }

bool letUserAct(const LoopState& state) {
  if (UserAgent* a = model().agent) return a->Act(state);
  // Nobody scripted: wait on the run loop for whatever ends the loop.
  if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.25, true) == kCFRunLoopRunFinished) usleep(10000);
  return true;
}

void wakeMainLoop() {
  CFRunLoopRef main = CFRunLoopGetMain();
  // Only a run in progress is stopped: a stop kept for later would cut short
  // an unrelated run.
  if (CFStringRef mode = CFRunLoopCopyCurrentMode(main)) {
    CFRelease(mode);
    CFRunLoopStop(main);
  }
}

}  // namespace skyloom::ui::internal

// ---- Application loop ----

void RunApplicationEventLoop() {
  Model& m = model();
  m.quitAppLoop = false;
  ++m.appLoopRuns;
  // As at a launch: the application hears that it was opened once its loop
  // first runs (nothing happens when no handler is installed).
  if (m.appLoopEntries++ == 0) {
    AppleEvent open;
    AEInitializeDesc(&open);
    if (AECreateAppleEvent(FOUR_CHAR_CODE("aevt"), FOUR_CHAR_CODE("oapp"), nullptr, 0, 0, &open) == noErr) {
      AESend(&open, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
      AEDisposeDesc(&open);
    }
  }
  while (!m.quitAppLoop) {
    runReadyWork();
    if (m.quitAppLoop) break;
    // A quit asked for from outside runs here, once the loops that waited
    // for the user inside handlers have ended and their callers unwound.
    if (m.quitRequested && m.modalStack.empty() && m.alertStack.empty()) {
      m.quitRequested = false;
      HICommand quit{};
      quit.commandID = kHICommandQuit;
      ProcessHICommand(&quit);
      continue;
    }
    if (!letUserAct(LoopState{LoopKind::Application, nullptr, nullptr})) break;
  }
  --m.appLoopRuns;
  m.quitAppLoop = false;
}

void QuitApplicationEventLoop() {
  model().quitAppLoop = true;
  wakeMainLoop();
}

Boolean SkyloomNobodyToAnswer() {
  const Model& m = model();
  return !m.agent || SkyloomWorkingForScript() || m.quitAskedFromOutside;
}

void SkyloomRequestApplicationQuit() {
  model().quitRequested = true;
  model().quitAskedFromOutside = true;
  wakeMainLoop();
}

OSStatus RunCurrentEventLoop(EventTimeout timeout) {
  if (model().agent) model().agent->Act(LoopState{LoopKind::Poll, nullptr, nullptr});
  CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, timeout < 0 ? 1.0e10 : timeout, true);
  return r == kCFRunLoopRunTimedOut || r == kCFRunLoopRunFinished ? OSStatus(eventLoopTimedOutErr) : OSStatus(noErr);
}

// ---- Pumping events from a long job ----

OSStatus ReceiveNextEvent(ItemCount, const EventTypeSpec*, EventTimeout timeout, Boolean, EventRef* outEvent) {
  if (outEvent) *outEvent = nullptr;
  if (timeout != 0) {
    RunCurrentEventLoop(timeout);
    return eventLoopTimedOutErr;
  }
  runReadyWork();
  if (model().agent) model().agent->Act(LoopState{LoopKind::Poll, nullptr, nullptr});
  return eventLoopTimedOutErr;
}

EventTargetRef GetEventDispatcherTarget() { return GetApplicationEventTarget(); }

namespace {

// Cooperative threads ask how many modal loops are open, so that a thread
// that opened one is not switched away from while it serves the user; the
// scripting service asks too, and carries out no call inside one.
int openModalLoops() {
  Model& m = model();
  return int(m.modalStack.size() + m.alertStack.size()) + (m.colorPicker.shown ? 1 : 0);
}

[[maybe_unused]] const bool gModalProbeInstalled = (SkyloomSetModalLoopDepthProbe(openModalLoops), true);

}  // namespace

OSStatus QuitEventLoop(EventLoopRef) {
  CFRunLoopStop(CFRunLoopGetMain());
  return noErr;
}

// ---- App-modal loops and sheets ----

OSStatus RunAppModalLoopForWindow(WindowRef w) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  Model& m = model();
  m.modalStack.push_back(w);
  ++w->modalRuns;
  w->quitModal = false;
  while (isLiveWindow(w) && !w->quitModal && !m.quitRequested) {
    runReadyWork();
    if (!isLiveWindow(w) || w->quitModal || m.quitRequested) break;
    if (!letUserAct(LoopState{LoopKind::AppModal, w, nullptr})) {
      fprintf(stderr, "RunAppModalLoopForWindow: nobody ended the loop of \"%s\"\n", w->nibName.c_str());
      break;
    }
  }
  if (isLiveWindow(w)) {
    w->quitModal = false;
    --w->modalRuns;
    auto it = std::find(m.modalStack.rbegin(), m.modalStack.rend(), w);
    if (it != m.modalStack.rend()) m.modalStack.erase(std::next(it).base());
  }
  return noErr;
}

OSStatus QuitAppModalLoopForWindow(WindowRef w) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (w->modalRuns > 0) {
    w->quitModal = true;
    wakeMainLoop();
  }
  return noErr;
}

OSStatus BeginAppModalStateForWindow(WindowRef w) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  ++w->modalState;
  model().modalStack.push_back(w);
  return noErr;
}

OSStatus EndAppModalStateForWindow(WindowRef w) {
  if (!isLiveWindow(w) || w->modalState == 0) return paramErr;
  --w->modalState;
  auto& v = model().modalStack;
  auto it = std::find(v.rbegin(), v.rend(), w);
  if (it != v.rend()) v.erase(std::next(it).base());
  return noErr;
}

OSStatus ShowSheetWindow(WindowRef sheet, WindowRef parent) {
  if (!isLiveWindow(sheet) || !isLiveWindow(parent)) return errInvalidWindowRef;
  if (sheet->windowClass != kSheetWindowClass && sheet->windowClass != kSheetAlertWindowClass) return paramErr;
  if (sheet == parent || (parent->sheet && parent->sheet != sheet) || sheet->sheetParent) return paramErr;
  if (OSStatus s = takeFailure("ShowSheetWindow")) return s;
  parent->sheet = sheet;
  sheet->sheetParent = parent;
  ShowWindow(sheet);
  return noErr;
}

OSStatus HideSheetWindow(WindowRef sheet) {
  if (!isLiveWindow(sheet)) return errInvalidWindowRef;
  if (!sheet->sheetParent) return paramErr;
  if (isLiveWindow(sheet->sheetParent) && sheet->sheetParent->sheet == sheet) sheet->sheetParent->sheet = nullptr;
  sheet->sheetParent = nullptr;
  HideWindow(sheet);
  return noErr;
}

OSStatus GetSheetWindowParent(WindowRef sheet, WindowRef* outParent) {
  if (!isLiveWindow(sheet)) return errInvalidWindowRef;
  if (!outParent) return paramErr;
  *outParent = sheet->sheetParent;
  return noErr;
}

// ---- Standard alerts ----

namespace {

// "skyloom: alert: <title>: <text>" on one line; line breaks in the text
// become blanks.
void copyToStandardError(const AlertRecord& rec) {
  std::string text = rec.message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.empty())
    fprintf(stderr, "skyloom: alert: %s\n", rec.title.c_str());
  else
    fprintf(stderr, "skyloom: alert: %s: %s\n", rec.title.c_str(), text.c_str());
}

std::string buttonText(CFStringRef s, const char* standard) {
  if (s == reinterpret_cast<CFStringRef>(intptr_t(-1))) return standard;
  return toUtf8(s);
}

}  // namespace

OSStatus GetStandardAlertDefaultParams(AlertStdCFStringAlertParamRec* p, UInt32 version) {
  if (!p || version != kStdCFStringAlertVersionOne) return paramErr;
  *p = AlertStdCFStringAlertParamRec{};
  p->version = version;
  p->movable = false;
  p->defaultText = kAlertDefaultOKText;
  p->defaultButton = kAlertStdAlertOKButton;
  return noErr;
}

OSStatus CreateStandardAlert(AlertType type, CFStringRef error, CFStringRef explanation,
                             const AlertStdCFStringAlertParamRec* param, DialogRef* outAlert) {
  if (!outAlert) return paramErr;
  *outAlert = nullptr;
  if (!error) return paramErr;
  if (OSStatus s = takeFailure("CreateStandardAlert")) return s;
  AlertRecord rec;
  rec.type = type;
  rec.title = toUtf8(error);
  rec.message = toUtf8(explanation);
  auto* d = new OpaqueDialogPtr;
  if (param) {
    rec.buttons.push_back(param->defaultText ? buttonText(param->defaultText, "OK") : std::string("OK"));
    rec.buttons.push_back(param->cancelText ? buttonText(param->cancelText, "Cancel") : std::string());
    rec.buttons.push_back(param->otherText ? buttonText(param->otherText, "Don't Save") : std::string());
    while (!rec.buttons.empty() && rec.buttons.back().empty()) rec.buttons.pop_back();
    if (param->defaultButton >= 1) d->defaultButton = param->defaultButton;
    d->cancelButton = param->cancelButton;
  } else {
    rec.buttons.push_back("OK");
  }
  Model& m = model();
  d->logIndex = m.alerts.size();
  m.alerts.push_back(std::move(rec));
  m.liveDialogs.insert(d);
  *outAlert = d;
  return noErr;
}

void DisposeDialog(DialogRef d) {
  if (!d || !model().liveDialogs.count(d) || d->running) return;
  model().liveDialogs.erase(d);
  delete d;
}

OSStatus RunStandardAlert(DialogRef d, ModalFilterUPP, DialogItemIndex* outItemHit) {
  Model& m = model();
  if (!d || !m.liveDialogs.count(d) || d->running) return paramErr;
  // Every alert leaves its words on standard error too, where the log of an
  // unattended run finds them.
  copyToStandardError(m.alerts[d->logIndex]);
  if (SkyloomNobodyToAnswer()) {
    // Nobody would answer: no user at all (no screen), a script waiting on
    // the command that raised it, or a quit on its way. The default button
    // answers at once (the cancel button once quitting), nothing is shown.
    AlertRecord& rec = m.alerts[d->logIndex];
    rec.answer = m.quitAskedFromOutside && d->cancelButton ? d->cancelButton : d->defaultButton;
    if (outItemHit) *outItemHit = rec.answer;
    // What a script's work raised, a person at the screen still sees: as a
    // notice, which holds up nothing (the script goes on while it shows).
    if (m.agent && !m.quitAskedFromOutside && SkyloomWorkingForScript()) {
      rec.notice = true;
      m.notice = long(d->logIndex);
      notify(Change::NoticeChanged);
    }
    DisposeDialog(d);
    return noErr;
  }
  d->running = true;
  m.alertStack.push_back(d);
  notify(Change::AlertShown, nullptr, nullptr, nullptr, d);
  auto answer = [&]() -> DialogItemIndex& { return m.alerts[d->logIndex].answer; };
  while (answer() == 0) {
    runReadyWork();
    if (answer() != 0) break;
    if (m.quitRequested) {
      answer() = d->cancelButton ? d->cancelButton : d->defaultButton;
      break;
    }
    if (!letUserAct(LoopState{LoopKind::Alert, nullptr, d})) {
      fprintf(stderr, "RunStandardAlert: nobody answered \"%s\"\n", m.alerts[d->logIndex].title.c_str());
      answer() = d->cancelButton ? d->cancelButton : d->defaultButton;
    }
  }
  m.alertStack.erase(std::find(m.alertStack.begin(), m.alertStack.end(), d));
  if (outItemHit) *outItemHit = answer();
  notify(Change::AlertClosed, nullptr, nullptr, nullptr, d);
  d->running = false;
  DisposeDialog(d);
  return noErr;
}

namespace skyloom::ui {

const std::vector<AlertRecord>& Alerts() { return model().alerts; }

DialogRef CurrentAlert() { return model().alertStack.empty() ? nullptr : model().alertStack.back(); }

const AlertRecord* AlertInfo(DialogRef d) {
  if (!d || !model().liveDialogs.count(d)) return nullptr;
  return &model().alerts[d->logIndex];
}

const AlertRecord* CurrentNotice() {
  const Model& m = model();
  return m.notice >= 0 && size_t(m.notice) < m.alerts.size() ? &m.alerts[size_t(m.notice)] : nullptr;
}

OSStatus UserCloseNotice() {
  Model& m = model();
  if (!CurrentNotice()) return paramErr;
  m.notice = -1;
  notify(Change::NoticeChanged);
  return noErr;
}

}  // namespace skyloom::ui

// ---- Cursor ----

OSStatus HMSetHelpTagsDisplayed(Boolean inDisplayTags) {
  const bool on = inDisplayTags != 0;
  if (model().helpTagsDisplayed == on) return noErr;
  model().helpTagsDisplayed = on;
  notify(Change::HelpTagsChanged);
  return noErr;
}

Boolean HMAreHelpTagsDisplayed() { return model().helpTagsDisplayed; }

OSStatus SetThemeCursor(ThemeCursor c) {
  model().cursor = c;
  ++model().cursorChanges;
  notify(Change::CursorChanged);
  return noErr;
}

void InitCursor() { SetThemeCursor(kThemeArrowCursor); }

// ---- URLs ----

OSStatus SkyloomOpenURL(const char* url) {
  if (!url || !*url) return paramErr;
  Model& m = model();
  m.openedURLs.push_back(url);
  if (m.urlOpener) return m.urlOpener(url);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url), nullptr};
  int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (err) {
    fprintf(stderr, "SkyloomOpenURL xdg-open failed Err = 0x%x %d%s\n", err, err,
            SkyloomErrnoReasonSuffix(err).c_str());
    return err == ENOENT ? fnfErr : ioErr;
  }
  // The opener hands the address to the browser and exits; reap it aside.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return noErr;
}
