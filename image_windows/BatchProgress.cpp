/*
 * Runs the progress window of a batch job. It is built on the main thread from a nib, with a
 * handler that turns a close or the 'clos' command into a stop request, and a repeating timer that
 * copies the worker's progress and status text into the bar and the static text. The worker
 * touches only atomics: mProgress is stored relaxed, and mStatusText holds at most one retained
 * string, put in by compare-exchange and taken out by the timer with exchange. The close handler
 * keeps the window alive, so it goes only through myFinnishOffBatchWindow, which also enables
 * 'PRBI'.
 */
#include "image_windows/BatchProgress.h"

#include <new>

#include "utilities/Alerts.h"
#include "utilities/Controls.h"

namespace {

constexpr OSType kBar = FOUR_CHAR_CODE("BARR");
constexpr OSType kStatus = FOUR_CHAR_CODE("STTX");
constexpr UInt32 kStopCommand = FOUR_CHAR_CODE("clos");
constexpr MenuCommand kProcessImagesCommand = FOUR_CHAR_CODE("PRBI");
// The timer fires once at install time (kEventDurationNoWait) and then every 0.3 s.
constexpr EventTimerInterval kRefreshInterval = 0.3;

OSStatus sendCloseToWindow(WindowRef window) {
  EventRef close = nullptr;
  OSStatus err = CreateEvent(nullptr, kEventClassWindow, kEventWindowClose, GetCurrentEventTime(), 0, &close);
  if (err != noErr) return err;
  err = SetEventParameter(close, kEventParamDirectObject, typeWindowRef, sizeof window, &window);
  // To the batch window itself: the focused window's own close handler could
  // close it.
  if (err == noErr) err = SendEventToEventTarget(close, GetWindowEventTarget(window));
  ReleaseEvent(close);
  return err;
}

}  // namespace

MyBatchWindowStruct* mySetUpBatchWindow(const char* titleKey) {
  // Value-initialisation zeroes every reference, so myFinnishOffBatchWindow on a half-built window
  // undoes only what was made.
  auto* w = new (std::nothrow) MyBatchWindowStruct{};
  if (w == nullptr) return nullptr;
  w->mBusy.store(0);
  w->mStopRequested.store(0);
  w->mProgress.store(0);
  w->mStatusText.store(nullptr);

  IBNibRef nib = nullptr;
  OSStatus err = CreateNibReference(CFSTR("ORX_DCAM"), &nib);
  if (err == noErr) {
    err = CreateWindowFromNib(nib, CFSTR("BatchProcessing"), &w->mWindow);
    DisposeNibReference(nib);
  }
  if (err != noErr || w->mWindow == nullptr) {
    // This also enables 'PRBI', even though no window was shown.
    myFinnishOffBatchWindow(w);
    return nullptr;
  }
  SetWRefCon(w->mWindow, 0);
  if (titleKey != nullptr && titleKey[0] != '\0') mySetCWindowTitleByKeyString(w->mWindow, titleKey);

  static const EventTypeSpec kEvents[] = {{kEventClassCommand, kEventCommandProcess},
                                          {kEventClassWindow, kEventWindowClose}};
  w->mHandlerUPP = NewEventHandlerUPP(myDoBatchEventHandlerProc);
  // Without its handler a close would leave the window to the standard
  // handler, which disposes it under the job's feet: no window then.
  if (InstallWindowEventHandler(w->mWindow, w->mHandlerUPP, 2, kEvents, w, &w->mHandlerRef) != noErr) {
    w->mHandlerRef = nullptr;
    myFinnishOffBatchWindow(w);
    return nullptr;
  }
  ShowWindow(w->mWindow);
  SelectWindow(w->mWindow);

  w->mTimerUPP = NewEventLoopTimerUPP(myBatchBarUpdateTimerProc);
  // Without a timer UPP the window is still returned, but its bar and text never change.
  if (w->mTimerUPP == nullptr) return w;  // shown without refreshes
  err = InstallEventLoopTimer(GetMainEventLoop(), kEventDurationNoWait, kRefreshInterval, w->mTimerUPP, w, &w->mTimer);
  if (err != noErr) {
    DisposeEventLoopTimerUPP(w->mTimerUPP);
    w->mTimerUPP = nullptr;
    w->mTimer = nullptr;
    myFinnishOffBatchWindow(w);
    return nullptr;
  }
  SetEventLoopTimerNextFireTime(w->mTimer, kEventDurationNoWait);
  return w;
}

void myBatchBarUpdateTimerProc(EventLoopTimerRef, void* userData) {
  auto* w = static_cast<MyBatchWindowStruct*>(userData);
  if (w == nullptr || w->mWindow == nullptr) return;
  if (ControlRef bar = myFindControl(w->mWindow, kBar)) {
    SetControl32BitValue(bar, w->mProgress.load(std::memory_order_relaxed));
    Draw1Control(bar);
  }
  // Exchanging with null takes ownership of the string retained by myBatchWindowReport, so each
  // posted string is shown once and released once. The acquire pairs with the release store there.
  CFStringRef text = w->mStatusText.exchange(nullptr, std::memory_order_acquire);
  if (text != nullptr) {
    if (ControlRef status = myFindControl(w->mWindow, kStatus)) {
      SetControlData(status, 0, kControlStaticTextCFStringTag, sizeof text, &text);
      Draw1Control(status);
    }
    CFRelease(text);
  }
}

OSStatus myDoBatchEventHandlerProc(EventHandlerCallRef, EventRef event, void* userData) {
  auto* w = static_cast<MyBatchWindowStruct*>(userData);
  if (w == nullptr) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  const EventKind kind = GetEventKind(event);
  if (cls == kEventClassCommand && kind == kEventCommandProcess) {
    HICommand command{};
    if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr,
                          &command) == noErr &&
        command.commandID == kStopCommand && w->mWindow != nullptr)
      sendCloseToWindow(w->mWindow);
    // Returned as not handled, so the command still goes on to the next handlers, even after the
    // close was sent.
    return eventNotHandledErr;
  }
  if (cls == kEventClassWindow && kind == kEventWindowClose) {
    // A stop counts only while the worker has the window busy; a close before
    // myBatchWindowSetBusy(true) or after busy is cleared changes nothing.
    if (w->mBusy.load() == 1) w->mStopRequested.store(1);
    // Taken here: the window goes only when the job finishes it.
    return noErr;
  }
  return eventNotHandledErr;
}

void myFinnishOffBatchWindow(MyBatchWindowStruct* w) {
  if (w != nullptr) {
    if (w->mTimer != nullptr) {
      SetEventLoopTimerNextFireTime(w->mTimer, kEventDurationForever);
      RemoveEventLoopTimer(w->mTimer);
      w->mTimer = nullptr;
    }
    if (w->mTimerUPP != nullptr) DisposeEventLoopTimerUPP(w->mTimerUPP);
    w->mTimerUPP = nullptr;
    if (w->mHandlerRef != nullptr) RemoveEventHandler(w->mHandlerRef);
    w->mHandlerRef = nullptr;
    if (w->mHandlerUPP != nullptr) DisposeEventHandlerUPP(w->mHandlerUPP);
    w->mHandlerUPP = nullptr;
    if (CFStringRef text = w->mStatusText.exchange(nullptr, std::memory_order_acquire)) CFRelease(text);
    if (w->mWindow != nullptr) {
      HideWindow(w->mWindow);
      DisposeWindow(w->mWindow);
      w->mWindow = nullptr;
    }
    delete w;
  }
  // Runs even for a null window, so a failed start still gets 'PRBI' back.
  EnableMenuCommand(nullptr, kProcessImagesCommand);
}

void myBatchWindowSetBusy(MyBatchWindowStruct* w, Boolean busy) {
  if (w != nullptr) w->mBusy.store(busy ? 1 : 0);
}

Boolean myBatchWindowStopRequested(const MyBatchWindowStruct* w) {
  return w != nullptr && w->mStopRequested.load() == 1;
}

void myBatchWindowReport(MyBatchWindowStruct* w, SInt32 percent, CFStringRef text) {
  if (w == nullptr) return;
  w->mProgress.store(percent, std::memory_order_relaxed);
  if (text == nullptr) return;
  CFStringRef empty = nullptr;
  // Retained before it is published, because the timer releases whatever it takes. If a string
  // still waits in the slot, the new one is dropped: with "a" then "b" posted between two ticks,
  // "a" is shown and "b" is released here.
  CFRetain(text);
  if (!w->mStatusText.compare_exchange_strong(empty, text, std::memory_order_release, std::memory_order_relaxed))
    CFRelease(text);
}
