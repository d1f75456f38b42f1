/*
 * Keeps one process-wide table from an event's class and id to its handler and refcon, guarded by
 * a mutex. Beside it sits a map of one-shot failure statuses that the next install for that key
 * returns instead of installing. AESend copies the matching entry out under the lock, then calls
 * the handler without it, building a reply event only when the send mode waits. Two nesting
 * counters, kept without a lock, record whether a remote event or work it started is in progress.
 */
#include "platform/appleevents/AppleEvents.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/appleevents/AEInternal.h"

namespace {

struct Installed {
  AEEventHandlerUPP handler;
  SRefCon refcon;
};

// failures holds at most one pending status per key; a later SkyloomFailNextAEInstall replaces it.
struct HandlerTable {
  std::mutex lock;
  std::map<std::pair<AEEventClass, AEEventID>, Installed> handlers;
  std::map<std::pair<AEEventClass, AEEventID>, OSErr> failures;
};

// Built on first use; C++ runs a function-local static's construction once even when first calls
// race.
HandlerTable& table() {
  static HandlerTable t;
  return t;
}

}  // namespace

OSErr AEInstallEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler, SRefCon refcon,
                            Boolean) {
  if (handler == nullptr) return paramErr;
  std::lock_guard<std::mutex> g(table().lock);
  // A pending failure is consumed here. This install fails and leaves any earlier handler in
  // place; the next one succeeds.
  auto failure = table().failures.find({eventClass, eventID});
  if (failure != table().failures.end()) {
    const OSErr status = failure->second;
    table().failures.erase(failure);
    return status;
  }
  table().handlers[{eventClass, eventID}] = Installed{handler, refcon};
  return noErr;
}

void SkyloomFailNextAEInstall(AEEventClass eventClass, AEEventID eventID, OSErr status) {
  std::lock_guard<std::mutex> g(table().lock);
  if (status == noErr)
    table().failures.erase({eventClass, eventID});
  else
    table().failures[{eventClass, eventID}] = status;
}

void SkyloomRemoveAllAEHandlers() {
  std::lock_guard<std::mutex> g(table().lock);
  table().handlers.clear();
  table().failures.clear();
}

OSErr AERemoveEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler, Boolean) {
  std::lock_guard<std::mutex> g(table().lock);
  auto it = table().handlers.find({eventClass, eventID});
  // The handler must match: a different handler under the same key stays installed.
  if (it == table().handlers.end() || it->second.handler != handler) return errAEHandlerNotFound;
  table().handlers.erase(it);
  return noErr;
}

OSErr AEGetEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP* handler, SRefCon* refcon,
                        Boolean) {
  std::lock_guard<std::mutex> g(table().lock);
  auto it = table().handlers.find({eventClass, eventID});
  if (it == table().handlers.end()) return errAEHandlerNotFound;
  if (handler) *handler = it->second.handler;
  if (refcon) *refcon = it->second.refcon;
  return noErr;
}

OSErr AESend(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode, AESendPriority, SInt32, void*, void*) {
  // Cleared first, so every early return leaves *reply empty.
  if (reply) AEInitializeDesc(reply);
  if (event == nullptr || event->descriptorType != typeAppleEvent || event->dataHandle == nullptr)
    return errAENotAEDesc;
  // kAEWaitReply is both bits of the other two modes, so only a mode with both bits waits.
  // kAEQueueReply (2) gives 2 & 3 = 2 and gets no reply.
  const bool waits = (sendMode & kAEWaitReply) == kAEWaitReply;
  if (waits && reply == nullptr) return paramErr;
  Installed found{};
  {
    std::lock_guard<std::mutex> g(table().lock);
    auto it = table().handlers.find({event->dataHandle->eventClass, event->dataHandle->eventID});
    if (it == table().handlers.end()) return errAEEventNotHandled;
    found = it->second;
  }
  // The handler runs unlocked: it may install or remove handlers itself.
  AppleEvent answer;
  AEInitializeDesc(&answer);
  // Without a wait, answer keeps no data handle, so a handler's AEPutParamPtr on it gets
  // errAENotAEDesc.
  if (waits) AECreateAppleEvent(FOUR_CHAR_CODE("aevt"), FOUR_CHAR_CODE("ansr"), nullptr, 0, 0, &answer);
  const OSErr err = found.handler(event, &answer, found.refcon);
  if (waits) {
    if (err != noErr) {
      const SInt32 code = err;
      // Put after the handler ran, so it replaces any keyErrorNumber the handler stored.
      AEPutParamPtr(&answer, keyErrorNumber, typeSInt32, &code, sizeof code);
    }
    *reply = answer;
  }
  return err;
}

namespace {
// Plain counters with no lock: they stay consistent only while all callers are on the main thread.
int gRemoteDepth = 0;      // main thread
int gScriptWorkDepth = 0;  // main thread
}  // namespace

void SkyloomBeginRemoteAppleEvent() { ++gRemoteDepth; }

void SkyloomEndRemoteAppleEvent() {
  // An unmatched End leaves the depth at 0 rather than going negative, so a later Begin still
  // counts as active.
  if (gRemoteDepth > 0) --gRemoteDepth;
}

bool SkyloomHandlingRemoteAppleEvent() { return gRemoteDepth > 0; }

void SkyloomBeginScriptWork() { ++gScriptWorkDepth; }

void SkyloomEndScriptWork() {
  if (gScriptWorkDepth > 0) --gScriptWorkDepth;
}

bool SkyloomWorkingForScript() { return gRemoteDepth > 0 || gScriptWorkDepth > 0; }
