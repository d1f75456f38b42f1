// Carbon events: targets and their handler chains, event records and
// parameters, dispatch, commands, and event-loop timers on the main run loop.
#include <algorithm>
#include <cstring>

#include "platform/hitoolbox/ModelInternal.h"

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

// A snapshot of the handlers matching one send, with next indexing the next one to call. The
// shared_ptrs keep records alive even if their handlers are removed during dispatch.
struct OpaqueEventHandlerCallRef {
  std::vector<std::shared_ptr<OpaqueEventHandlerRef>> chain;  // matching handlers, in calling order
  size_t next = 0;
};

// One global loop stands for both the main and the current loop; it carries no state.
struct OpaqueEventLoopRef {
  int unused;
};

namespace {

bool targetIsLive(EventTargetRef t) {
  // The application target is always live; the others are live while their owner is in its
  // registry.
  if (!t) return false;
  switch (t->kind) {
    case OpaqueEventTargetRef::Kind::Application: return true;
    case OpaqueEventTargetRef::Kind::Window: return isLiveWindow(static_cast<WindowRef>(t->owner));
    case OpaqueEventTargetRef::Kind::Control: return isLiveControl(static_cast<ControlRef>(t->owner));
    case OpaqueEventTargetRef::Kind::Menu: return isLiveMenu(static_cast<MenuRef>(t->owner));
  }
  return false;
}

// The target an unhandled event moves on to.
EventTargetRef containingTarget(EventTargetRef t) {
  switch (t->kind) {
    case OpaqueEventTargetRef::Kind::Control: {
      auto c = static_cast<ControlRef>(t->owner);
      if (c->parent) return &c->parent->target;
      return c->window ? &c->window->target : &model().appTarget;
    }
    case OpaqueEventTargetRef::Kind::Window:
    case OpaqueEventTargetRef::Kind::Menu:
      return &model().appTarget;
    case OpaqueEventTargetRef::Kind::Application:
      return nullptr;
  }
  return nullptr;
}

bool wants(const OpaqueEventHandlerRef& h, EventClass cls, EventKind kind) {
  // Only an exact class-and-kind pair matches; a handler with no types matches nothing.
  return std::any_of(h.types.begin(), h.types.end(),
                     [&](const EventTypeSpec& s) { return s.eventClass == cls && s.eventKind == kind; });
}

OSStatus runChain(OpaqueEventHandlerCallRef& call, EventRef e) {
  while (call.next < call.chain.size()) {
    // A handler that called CallNextEventHandler has already advanced next, so the handlers it ran
    // are not run again when it returns. Removed handlers are skipped, and the first status other
    // than eventNotHandledErr ends the chain.
    std::shared_ptr<OpaqueEventHandlerRef> h = call.chain[call.next++];
    if (h->removed) continue;
    OSStatus s = h->proc(&call, e, h->userData);
    if (s != eventNotHandledErr) return s;
  }
  return eventNotHandledErr;
}

}  // namespace

namespace skyloom::ui::internal {

void clearHandlers(OpaqueEventTargetRef& target) {
  for (auto& h : target.handlers) {
    // The flag makes chains already built skip the handler, and leaving the registry makes its
    // EventHandlerRef refused from now on.
    h->removed = true;
    model().liveHandlers.erase(h.get());
  }
  target.handlers.clear();
}

OSStatus sendSimpleEvent(EventTargetRef target, EventClass cls, EventKind kind, EventParamName directName,
                         EventParamType directType, const void* direct, ByteCount directSize) {
  EventRef e = nullptr;
  OSStatus s = CreateEvent(nullptr, cls, kind, GetCurrentEventTime(), 0, &e);
  if (s) return s;
  // With a null direct object the event is sent with no parameters.
  if (direct) SetEventParameter(e, directName, directType, directSize, direct);
  s = SendEventToEventTarget(e, target);
  ReleaseEvent(e);
  return s;
}

OSStatus sendCommand(EventTargetRef target, UInt32 commandID, UInt32 attributes, ControlRef control, WindowRef window,
                     MenuRef menu, MenuItemIndex item) {
  HICommandExtended cmd;
  // Zeroing leaves the unused source fields null. The source is filled for the first attribute
  // found, in the order menu, control, window.
  memset(&cmd, 0, sizeof cmd);
  cmd.attributes = attributes;
  cmd.commandID = commandID;
  if (attributes & kHICommandFromMenu) {
    cmd.source.menu.menuRef = menu;
    cmd.source.menu.menuItemIndex = item;
  } else if (attributes & kHICommandFromControl) {
    cmd.source.control = control;
  } else if (attributes & kHICommandFromWindow) {
    cmd.source.window = window;
  }
  OSStatus s = sendSimpleEvent(target, kEventClassCommand, kEventCommandProcess, kEventParamDirectObject,
                               typeHICommand, &cmd, sizeof cmd);
  // What the system's standard application handler does with a quit nobody took.
  if (s == eventNotHandledErr && commandID == kHICommandQuit) {
    QuitApplicationEventLoop();
    s = noErr;
  }
  return s;
}

}  // namespace skyloom::ui::internal

namespace skyloom::ui {

std::vector<EventHandlerUPP> InstalledEventHandlers(EventTargetRef target) {
  std::vector<EventHandlerUPP> out;
  if (!targetIsLive(target)) return out;
  // Installation order, without removed handlers; a dead target gives an empty list.
  for (auto& h : target->handlers)
    if (!h->removed) out.push_back(h->proc);
  return out;
}

}  // namespace skyloom::ui

void DisposeEventHandlerUPP(EventHandlerUPP upp) {
  // The UPP is not freed, only recorded in the model's disposed list.
  if (upp) model().disposedHandlerUPPs.push_back(upp);
}

EventTargetRef GetApplicationEventTarget() { return &model().appTarget; }
EventTargetRef GetWindowEventTarget(WindowRef w) { return isLiveWindow(w) ? &w->target : nullptr; }
EventTargetRef GetControlEventTarget(ControlRef c) { return isLiveControl(c) ? &c->target : nullptr; }
EventTargetRef GetMenuEventTarget(MenuRef m) { return isLiveMenu(m) ? &m->target : nullptr; }

EventTargetRef GetUserFocusEventTarget() {
  Model& m = model();
  // The topmost modal entry comes first, then the front non-floating window, then the application.
  if (!m.modalStack.empty()) return &m.modalStack.back()->target;
  if (WindowRef w = FrontNonFloatingWindow()) return &w->target;
  return &m.appTarget;
}

OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef) {
  // *outRef is null on every failure, including a failure injected through takeFailure.
  if (outRef) *outRef = nullptr;
  if (!targetIsLive(target) || !handler || (numTypes && !list)) return paramErr;
  if (OSStatus s = takeFailure("InstallEventHandler")) return s;
  auto h = std::make_shared<OpaqueEventHandlerRef>();
  h->target = target;
  h->proc = handler;
  // numTypes 0 installs a handler that matches nothing until AddEventTypesToHandler gives it
  // types.
  h->types.assign(list, list + numTypes);
  h->userData = userData;
  // It is appended, but dispatch walks each target's handlers backwards, so the newest is called
  // first.
  target->handlers.push_back(h);
  model().liveHandlers.insert(h.get());
  if (outRef) *outRef = h.get();
  return noErr;
}

namespace {

// The installed handler behind ref, or null when it was removed (or its
// target went away), so that a stale reference is refused, not followed.
std::shared_ptr<OpaqueEventHandlerRef> findHandler(EventHandlerRef ref, EventTargetRef* where) {
  // The registry is checked before ref is followed, so a freed handler is never dereferenced.
  if (!ref || !model().liveHandlers.count(ref)) return nullptr;
  EventTargetRef t = ref->target;
  for (auto& h : t->handlers)
    if (h.get() == ref) {
      *where = t;
      return h;
    }
  return nullptr;
}

}  // namespace

OSStatus RemoveEventHandler(EventHandlerRef ref) {
  EventTargetRef t = nullptr;
  auto h = findHandler(ref, &t);
  if (!h) return paramErr;
  // A chain already running skips the handler, and its shared_ptr keeps the record alive until
  // that dispatch ends. Removing it a second time gives paramErr.
  h->removed = true;
  model().liveHandlers.erase(h.get());
  t->handlers.erase(std::remove(t->handlers.begin(), t->handlers.end(), h), t->handlers.end());
  return noErr;
}

OSStatus AddEventTypesToHandler(EventHandlerRef ref, ItemCount numTypes, const EventTypeSpec* list) {
  EventTargetRef t = nullptr;
  auto h = findHandler(ref, &t);
  if (!h || (numTypes && !list)) return paramErr;
  // Duplicates are kept. Only later sends see the new types, since each send takes its snapshot at
  // the start.
  h->types.insert(h->types.end(), list, list + numTypes);
  return noErr;
}

OSStatus CallNextEventHandler(EventHandlerCallRef call, EventRef e) {
  if (!call || !e) return paramErr;
  return runChain(*call, e);
}

OSStatus CreateEvent(CFAllocatorRef, EventClass cls, EventKind kind, EventTime when, EventAttributes,
                     EventRef* outEvent) {
  if (!outEvent) return paramErr;
  // The allocator and attributes are ignored; the event stays registered until its count falls to
  // zero.
  auto* e = new OpaqueEventRef;
  e->eventClass = cls;
  e->kind = kind;
  // A time of 0 means now.
  e->when = when ? when : GetCurrentEventTime();
  model().liveEvents.insert(e);
  *outEvent = e;
  return noErr;
}

EventRef RetainEvent(EventRef e) {
  // An unregistered event is returned without being counted.
  if (e && model().liveEvents.count(e)) ++e->refCount;
  return e;
}

void ReleaseEvent(EventRef e) {
  if (!e || !model().liveEvents.count(e)) return;
  if (--e->refCount > 0) return;
  model().liveEvents.erase(e);
  delete e;
}

EventClass GetEventClass(EventRef e) { return e ? e->eventClass : 0; }
EventKind GetEventKind(EventRef e) { return e ? e->kind : 0; }
EventTime GetEventTime(EventRef e) { return e ? e->when : 0; }

// Seconds as a double, from the microsecond clock.
EventTime GetCurrentEventTime() { return double(SkyloomMicroseconds()) / 1e6; }

OSStatus SetEventParameter(EventRef e, EventParamName name, EventParamType type, ByteCount size, const void* data) {
  if (!e || (size && !data)) return paramErr;
  const UInt8* p = static_cast<const UInt8*>(data);
  // The bytes are copied; a parameter of the same name is replaced, type and all.
  e->params[name] = EventParam{type, std::vector<UInt8>(p, p + size)};
  return noErr;
}

OSStatus GetEventParameter(EventRef e, EventParamName name, EventParamType desiredType, EventParamType* outActualType,
                           ByteCount bufferSize, ByteCount* outActualSize, void* outData) {
  if (!e) return paramErr;
  auto it = e->params.find(name);
  if (it == e->params.end()) return eventParameterNotFoundErr;
  const EventParam& p = it->second;
  // No coercions: asking for another type than the one stored finds nothing.
  if (desiredType != typeWildCard && desiredType != p.type) return eventParameterNotFoundErr;
  if (outActualType) *outActualType = p.type;
  ByteCount n = ByteCount(p.bytes.size());
  // The full size is reported even when the buffer is short; a null outData makes the call a size
  // query.
  if (outActualSize) *outActualSize = n;
  if (outData) {
    if (bufferSize < n) {
      // HICommand and HICommandExtended share a size, so a short buffer is
      // the caller's mistake: copy what fits and report it.
      if (bufferSize) memcpy(outData, p.bytes.data(), bufferSize);
      return errDataSizeMismatch;
    }
    if (n) memcpy(outData, p.bytes.data(), n);
  }
  return noErr;
}

OSStatus SendEventToEventTarget(EventRef e, EventTargetRef target) {
  if (!e || !targetIsLive(target)) return paramErr;
  OpaqueEventHandlerCallRef call;
  // The chain is fixed before any handler runs: for a control in a window, its handlers newest
  // first, then its embedders', the window's, then the application's. A handler installed during
  // dispatch misses this event.
  for (EventTargetRef t = target; t; t = containingTarget(t)) {
    for (auto it = t->handlers.rbegin(); it != t->handlers.rend(); ++it)
      if (wants(**it, e->eventClass, e->kind)) call.chain.push_back(*it);
  }
  // A handler may dispose of the target: what the standard handling needs is
  // taken first.
  WindowRef closing = e->eventClass == kEventClassWindow && e->kind == kEventWindowClose &&
                              target->kind == OpaqueEventTargetRef::Kind::Window
                          ? static_cast<WindowRef>(target->owner)
                          : nullptr;
  // The extra reference keeps the event alive if a handler releases it.
  RetainEvent(e);
  OSStatus s = runChain(call, e);
  ReleaseEvent(e);
  // The standard window handler of a window that asked for one disposes of
  // it when nobody else took its close event.
  if (s == eventNotHandledErr && closing && isLiveWindow(closing) &&
      (closing->attributes & kWindowStandardHandlerAttribute)) {
    DisposeWindow(closing);
    s = noErr;
  }
  return s;
}

OSStatus ProcessHICommand(const HICommand* cmd) {
  if (!cmd) return paramErr;
  Model& m = model();
  // The target is chosen as GetUserFocusEventTarget chooses it. The menu fields are always passed,
  // but sendCommand uses them only with kHICommandFromMenu.
  EventTargetRef target = &m.appTarget;
  if (!m.modalStack.empty())
    target = &m.modalStack.back()->target;
  else if (WindowRef w = FrontNonFloatingWindow())
    target = &w->target;
  return sendCommand(target, cmd->commandID, cmd->attributes, nullptr, nullptr, cmd->menu.menuRef,
                     cmd->menu.menuItemIndex);
}

// ---- Event-loop timers ----

namespace {

OpaqueEventLoopRef gMainLoop{0};

// One-shot timers are kept alive (far-future repeats) so that
// SetEventLoopTimerNextFireTime can arm them again, as the system allows.
constexpr CFTimeInterval kOneShotInterval = 1.0e9;

void timerCallout(CFRunLoopTimerRef, void* info) {
  auto* t = static_cast<OpaqueEventLoopTimerRef*>(info);
  // A timer no longer in the registry is ignored.
  if (!model().liveTimers.count(t)) return;
  t->proc(t, t->data);  // the procedure may remove its own timer: t is not used after this
}

}  // namespace

EventLoopRef GetMainEventLoop() { return &gMainLoop; }
EventLoopRef GetCurrentEventLoop() { return &gMainLoop; }
// Every event loop maps to the main CFRunLoop.
CFRunLoopRef GetCFRunLoopFromEventLoop(EventLoopRef) { return CFRunLoopGetMain(); }

OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval fireDelay, EventTimerInterval interval,
                               EventLoopTimerUPP proc, void* data, EventLoopTimerRef* outTimer) {
  if (outTimer) *outTimer = nullptr;
  // outTimer is required, and it is null on any failure.
  if (!loop || !proc || !outTimer) return paramErr;
  auto* t = new OpaqueEventLoopTimerRef;
  t->proc = proc;
  t->data = data;
  // Only a positive interval repeats; otherwise the timer repeats every kOneShotInterval.
  // fireDelay 0.5 with interval 0 fires after half a second, and then not again for 1e9 seconds
  // unless re-armed.
  t->repeats = interval > 0;
  CFRunLoopTimerContext ctx{0, t, nullptr, nullptr, nullptr};
  // A negative delay parks the first firing far off, to be armed later with
  // SetEventLoopTimerNextFireTime.
  CFAbsoluteTime first = CFAbsoluteTimeGetCurrent() + (fireDelay < 0 ? kOneShotInterval : fireDelay);
  t->timer = CFRunLoopTimerCreate(nullptr, first, t->repeats ? interval : kOneShotInterval, 0, 0, timerCallout, &ctx);
  if (!t->timer) {
    delete t;
    return memFullErr;
  }
  model().liveTimers.insert(t);
  // The common modes let it fire in any mode of the run loop's common set, not only the default
  // mode.
  CFRunLoopAddTimer(CFRunLoopGetMain(), t->timer, kCFRunLoopCommonModes);
  *outTimer = t;
  return noErr;
}

OSStatus RemoveEventLoopTimer(EventLoopTimerRef t) {
  if (!t || !model().liveTimers.count(t)) return paramErr;
  // It leaves the registry before the CF timer is invalidated, released and the record freed.
  model().liveTimers.erase(t);
  CFRunLoopTimerInvalidate(t->timer);
  CFRelease(t->timer);
  delete t;
  return noErr;
}

OSStatus SetEventLoopTimerNextFireTime(EventLoopTimerRef t, EventTimerInterval next) {
  if (!t || !model().liveTimers.count(t)) return paramErr;
  // A negative time parks the timer far off. One-shot timers can be re-armed, since their CF timer
  // stays valid.
  CFAbsoluteTime when = CFAbsoluteTimeGetCurrent() + (next < 0 ? kOneShotInterval : next);
  CFRunLoopTimerSetNextFireDate(t->timer, when);
  return noErr;
}
