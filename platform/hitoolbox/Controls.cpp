// Controls: lookup by (signature, id), values and limits, text and other
// control data, enable, visibility, keyboard focus and drawing.
#include <algorithm>
#include <cstring>

#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/hitoolbox/ModelInternal.h"

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

namespace {

// Static text shares the "cfst" and "text" data of the edit kinds but takes no selection, key
// filter or focus.
bool hasText(OSType kind) {
  return kind == kControlKindEditText || kind == kControlKindEditUnicodeText || kind == kControlKindStaticText;
}

bool isEditText(OSType kind) { return kind == kControlKindEditText || kind == kControlKindEditUnicodeText; }

// Characters (code points) in UTF-8 text.
SInt32 charCount(const std::string& s) {
  SInt32 n = 0;
  // A byte of the form 10xxxxxx continues a character, so every other byte starts one: "aé" is the
  // three bytes 0x61 0xC3 0xA9 and counts 2.
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// Tells the model's observers that the control, in its window, changed; no Carbon event is sent.
void changed(ControlRef c) { notify(Change::ControlChanged, c->window, c); }

// The event goes to the control's own target and, when unhandled, moves on to its embedder, window
// and the application; a failed CreateEvent drops it quietly.
void sendControlEvent(ControlRef c, EventKind kind) {
  EventRef e = nullptr;
  if (CreateEvent(nullptr, kEventClassControl, kind, GetCurrentEventTime(), 0, &e) != noErr) return;
  SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof c, &c);
  SendEventToEventTarget(e, &c->target);
  ReleaseEvent(e);
}

// Every change of a value is announced, whoever made it.
void valueMayHaveChanged(ControlRef c, SInt32 before) {
  // Observers hear of every call, but the value-changed event is sent only for a real change: at
  // maximum 100 with value 100, setting 150 clamps back to 100 and sends no event.
  changed(c);
  if (c->value != before) sendControlEvent(c, kEventControlValueFieldChanged);
}

}  // namespace

namespace skyloom::ui::internal {

// A popup's range follows its menu: 1 through the item count, or 0..0 for an empty menu, and the
// value is clamped into it. With 3 items and value 5, the value becomes 3. With no menu the range
// is left alone.
void syncPopupRange(ControlRef c) {
  if (!c->menu) return;
  SInt32 n = SInt32(c->menu->items.size());
  c->minimum = n ? 1 : 0;
  c->maximum = n;
  c->value = std::clamp(c->value, c->minimum, c->maximum);
}

void menuChanged(MenuRef m) {
  // The registry holds untyped pointers, so each is cast back; every popup that shows this menu is
  // resynced before observers hear of the change.
  for (const void* p : model().liveControls) {
    ControlRef c = const_cast<ControlRef>(static_cast<const OpaqueControlRef*>(p));
    if (c->menu == m) syncPopupRange(c);
  }
  notify(Change::MenuChanged, nullptr, nullptr, m);
}

}  // namespace skyloom::ui::internal

// The window owns the record through its controls vector, and the liveControls registry lets every
// other call refuse a stale ControlRef. The target's owner points back at the control so that
// event dispatch can find it. A null bounds or ID keeps the record's defaults.
OSStatus SkyloomCreateControl(WindowRef w, const Rect* bounds, OSType kind, const ControlID* inID,
                              ControlRef* outControl) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!outControl) return paramErr;
  auto c = std::make_unique<OpaqueControlRef>();
  c->target.owner = c.get();
  c->window = w;
  c->kind = kind;
  if (bounds) c->bounds = *bounds;
  if (inID) {
    c->signature = inID->signature;
    c->id = inID->id;
  }
  // Check boxes and radio buttons get the range 0..1, and progress bars get 0..100.
  if (kind == kControlKindCheckBox || kind == kControlKindRadioButton) c->maximum = 1;
  if (kind == kControlKindProgressBar) c->maximum = 100;
  *outControl = c.get();
  // The pointer is handed out and registered before the unique_ptr is moved into the window, while
  // c.get() is still valid.
  model().liveControls.insert(c.get());
  w->controls.push_back(std::move(c));
  return noErr;
}

// The feature flags are ignored, and the pane gets no ID.
OSStatus CreateUserPaneControl(WindowRef w, const Rect* bounds, UInt32, ControlRef* out) {
  return SkyloomCreateControl(w, bounds, kControlKindUserPane, nullptr, out);
}

void DisposeControl(ControlRef c) {
  // Root views are never disposed of this way.
  if (!isLiveControl(c) || c->isRoot) return;
  WindowRef w = c->window;
  // Embedded controls go with their embedder.
  std::vector<ControlRef> doomed{c};
  // Embedded controls are collected breadth first: doomed grows while it is walked, so an index is
  // used. For c, child A and A's child B, pass 0 adds A and pass 1 adds B.
  if (w)
    for (size_t i = 0; i < doomed.size(); ++i)
      for (auto& o : w->controls)
        if (o->parent == doomed[i]) doomed.push_back(o.get());
  // All views are torn down before any record is unregistered or freed.
  for (ControlRef d : doomed) destructView(d);
  for (ControlRef d : doomed) {
    // This releases the reference that SetControlPopupMenuHandle retained.
    if (d->menu) ReleaseMenu(d->menu);
    if (w && w->focus == d) w->focus = nullptr;
    // Once it is out of the registry, every later call with this ref is refused.
    model().liveControls.erase(d);
    notify(Change::ControlDisposed, w, d);
  }
  // Windowless controls live in the model's loose views. Erasing the unique_ptrs frees the records
  // last, after every notification.
  auto& v = w ? w->controls : model().looseViews;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::unique_ptr<OpaqueControlRef>& o) {
                           return std::find(doomed.begin(), doomed.end(), o.get()) != doomed.end();
                         }),
          v.end());
}

OSStatus GetControlByID(WindowRef w, const ControlID* inID, ControlRef* outControl) {
  // Null arguments give paramErr before the window is checked; after that, *outControl is null on
  // every failure.
  if (!inID || !outControl) return paramErr;
  *outControl = nullptr;
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  // With duplicate IDs, the first control in creation order wins.
  for (auto& c : w->controls) {
    if (c->signature == inID->signature && c->id == inID->id) {
      *outControl = c.get();
      return noErr;
    }
  }
  return errUnknownControl;
}

OSStatus GetControlID(ControlRef c, ControlID* out) {
  // A null out pointer gives errUnknownControl as well, not paramErr.
  if (!isLiveControl(c) || !out) return errUnknownControl;
  *out = ControlID{c->signature, c->id};
  return noErr;
}

OSStatus SetControlID(ControlRef c, const ControlID* in) {
  if (!isLiveControl(c) || !in) return errUnknownControl;
  c->signature = in->signature;
  c->id = in->id;
  return noErr;
}

OSStatus GetControlKind(ControlRef c, ControlKind* out) {
  if (!isLiveControl(c) || !out) return errUnknownControl;
  *out = ControlKind{kControlKindSignatureApple, c->kind};
  return noErr;
}

WindowRef GetControlOwner(ControlRef c) { return isLiveControl(c) ? c->window : nullptr; }

OSStatus GetSuperControl(ControlRef c, ControlRef* out) {
  if (!isLiveControl(c) || !out) return errUnknownControl;
  *out = c->parent;
  // *out is written even without an embedder, so it is null along with errControlIsNotEmbedder.
  return c->parent ? OSStatus(noErr) : errControlIsNotEmbedder;
}

namespace {
std::map<OSType, BuiltInDrawer>& builtInDrawers() {
  // It is made on first use, so it exists whenever a drawer is registered, whatever the order of
  // static initialisation.
  static std::map<OSType, BuiltInDrawer> drawers;
  return drawers;
}
}  // namespace

namespace skyloom::ui::internal {
DrawContextProvider& defaultDrawContextProvider() {
  static DrawContextProvider provider;
  return provider;
}
void setDefaultDrawContextProvider(DrawContextProvider provider) { defaultDrawContextProvider() = std::move(provider); }
void setBuiltInDrawer(OSType kind, BuiltInDrawer drawer) { builtInDrawers()[kind] = drawer; }
// Null when no drawer was registered for the kind.
BuiltInDrawer builtInDrawer(OSType kind) {
  auto it = builtInDrawers().find(kind);
  return it == builtInDrawers().end() ? nullptr : it->second;
}
}  // namespace skyloom::ui::internal

// Drawing runs in three stages: the user-pane draw procedure, the built-in drawer for the kind,
// then a draw event to the control's handlers. The draw count and the notification happen even
// when no stage draws. Any stage may dispose of the control, so it is checked again after each
// one.
void Draw1Control(ControlRef c) {
  if (!isLiveControl(c)) return;
  ++c->drawCount;
  notify(Change::ControlDrawn, c->window, c);
  if (c->drawProc) c->drawProc(c, kControlEntireControl);
  if (!isLiveControl(c)) return;
  if (BuiltInDrawer draw = builtInDrawer(c->kind)) draw(c);
  if (!isLiveControl(c)) return;
  // Only the control's own handlers draw it.
  if (c->target.handlers.empty()) return;
  ControlPartCode part = kControlEntireControl;
  EventRef e = nullptr;
  if (CreateEvent(nullptr, kEventClassControl, kEventControlDraw, GetCurrentEventTime(), 0, &e) != noErr) return;
  SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof c, &c);
  SetEventParameter(e, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
  // The model's provider is used when it has a begin function, else the default one. The context
  // is attached only when begin gives one, and end is called only for such a context.
  DrawContextProvider drawing = model().drawing;
  if (!drawing.begin) drawing = defaultDrawContextProvider();
  void* context = drawing.begin ? drawing.begin(c) : nullptr;
  if (context) SetEventParameter(e, kEventParamCGContextRef, typeCGContextRef, sizeof context, &context);
  SendEventToEventTarget(e, &c->target);
  if (context && drawing.end) drawing.end(c, context);
  ReleaseEvent(e);
}

// A dead control reads as 0.
SInt32 GetControl32BitValue(ControlRef c) { return isLiveControl(c) ? c->value : 0; }

void SetControl32BitValue(ControlRef c, SInt32 v) {
  if (!isLiveControl(c)) return;
  SInt32 before = c->value;
  // A check box (0..1) set to 5 stores 1.
  c->value = std::clamp(v, c->minimum, c->maximum);
  valueMayHaveChanged(c, before);
}

SInt32 GetControl32BitMinimum(ControlRef c) { return isLiveControl(c) ? c->minimum : 0; }

void SetControl32BitMinimum(ControlRef c, SInt32 v) {
  if (!isLiveControl(c)) return;
  SInt32 before = c->value;
  // Raising the minimum drags the maximum and the value up with it. With 0..10 and value 3, a
  // minimum of 20 gives 20..20 with value 20, and the value-changed event is sent.
  c->minimum = v;
  if (c->maximum < v) c->maximum = v;
  if (c->value < v) c->value = v;
  valueMayHaveChanged(c, before);
}

SInt32 GetControl32BitMaximum(ControlRef c) { return isLiveControl(c) ? c->maximum : 0; }

void SetControl32BitMaximum(ControlRef c, SInt32 v) {
  if (!isLiveControl(c)) return;
  SInt32 before = c->value;
  // This mirrors SetControl32BitMinimum: lowering the maximum pulls the minimum and the value down
  // to it.
  c->maximum = v;
  if (c->minimum > v) c->minimum = v;
  if (c->value > v) c->value = v;
  valueMayHaveChanged(c, before);
}

SRefCon GetControlReference(ControlRef c) { return isLiveControl(c) ? c->reference : 0; }

void SetControlReference(ControlRef c, SRefCon data) {
  if (isLiveControl(c)) c->reference = data;
}

ControlActionUPP GetControlAction(ControlRef c) { return isLiveControl(c) ? c->action : nullptr; }

void SetControlAction(ControlRef c, ControlActionUPP proc) {
  if (isLiveControl(c)) c->action = proc;
}

OSStatus EnableControl(ControlRef c) {
  if (!isLiveControl(c)) return errUnknownControl;
  // Only the control's own flag changes; IsControlEnabled also looks at its embedders. No Carbon
  // event is sent.
  c->enabled = true;
  changed(c);
  return noErr;
}

OSStatus DisableControl(ControlRef c) {
  if (!isLiveControl(c)) return errUnknownControl;
  c->enabled = false;
  changed(c);
  return noErr;
}

Boolean IsControlEnabled(ControlRef c) {
  if (!isLiveControl(c)) return false;
  // A disabled embedder disables everything embedded in it, at any depth, without touching their
  // flags.
  for (ControlRef p = c; p; p = p->parent)
    if (!p->enabled) return false;
  return true;
}

OSStatus ActivateControl(ControlRef c) {
  if (!isLiveControl(c)) return errUnknownControl;
  // Observers always hear of it, but the activate event is sent only when the control was
  // inactive.
  bool was = c->active;
  c->active = true;
  changed(c);
  if (!was) sendControlEvent(c, kEventControlActivate);
  return noErr;
}

OSStatus DeactivateControl(ControlRef c) {
  if (!isLiveControl(c)) return errUnknownControl;
  bool was = c->active;
  c->active = false;
  changed(c);
  if (was) sendControlEvent(c, kEventControlDeactivate);
  return noErr;
}

Boolean IsControlActive(ControlRef c) { return isLiveControl(c) && c->active; }

OSStatus SetControlVisibility(ControlRef c, Boolean visible, Boolean doDraw) {
  if (!isLiveControl(c)) return errUnknownControl;
  c->visible = visible;
  // Hiding drops the window's focus when the focused control is c or is embedded in c at any
  // depth. The walk goes from the focus up through its embedders. No focus-part event is sent
  // here.
  if (!visible && c->window && c->window->focus) {
    for (ControlRef f = c->window->focus; f; f = f->parent)
      if (f == c) c->window->focus = nullptr;
  }
  changed(c);
  // doDraw draws even a hidden control; HideControl passes false.
  if (doDraw) Draw1Control(c);
  return noErr;
}

void ShowControl(ControlRef c) { SetControlVisibility(c, true, true); }
void HideControl(ControlRef c) { SetControlVisibility(c, false, false); }

Boolean IsControlVisible(ControlRef c) {
  if (!isLiveControl(c)) return false;
  for (ControlRef p = c; p; p = p->parent)
    if (!p->visible) return false;
  return true;
}

void GetControlBounds(ControlRef c, Rect* b) {
  if (isLiveControl(c) && b) *b = c->bounds;
}

void SetControlBounds(ControlRef c, const Rect* b) {
  if (isLiveControl(c) && b) {
    c->bounds = *b;
    changed(c);
  }
}

void MoveControl(ControlRef c, SInt16 h, SInt16 v) {
  if (!isLiveControl(c)) return;
  const SInt16 width = SInt16(c->bounds.right - c->bounds.left), height = SInt16(c->bounds.bottom - c->bounds.top);
  // Rect order is top, left, bottom, right, and the size is kept: bounds {10,20,30,70} moved to h
  // 100, v 5 become {5,100,25,150}. Sums are truncated to SInt16.
  c->bounds = Rect{v, h, SInt16(v + height), SInt16(h + width)};
  changed(c);
}

void SizeControl(ControlRef c, SInt16 w, SInt16 h) {
  if (!isLiveControl(c)) return;
  // The top-left corner stays, and the size is measured from it.
  c->bounds.right = SInt16(c->bounds.left + w);
  c->bounds.bottom = SInt16(c->bounds.top + h);
  changed(c);
}

OSStatus SetControlTitleWithCFString(ControlRef c, CFStringRef s) {
  if (!isLiveControl(c)) return errUnknownControl;
  if (!s) return paramErr;
  // The title is kept as UTF-8 and converted back on each copy.
  c->title = toUtf8(s);
  changed(c);
  return noErr;
}

OSStatus CopyControlTitleAsCFString(ControlRef c, CFStringRef* out) {
  if (!isLiveControl(c)) return errUnknownControl;
  if (!out) return paramErr;
  *out = fromUtf8(c->title);
  // memFullErr when no CFString could be made from the stored title.
  return *out ? OSStatus(noErr) : memFullErr;
}

OSStatus GetControlCommandID(ControlRef c, UInt32* out) {
  if (!isLiveControl(c) || !out) return errUnknownControl;
  *out = c->command;
  return noErr;
}

OSStatus SetControlCommandID(ControlRef c, UInt32 cmd) {
  if (!isLiveControl(c)) return errUnknownControl;
  c->command = cmd;
  return noErr;
}

// The part code is ignored. Each tag checks the kind first (errDataNotSupported), then the size
// (errDataSizeMismatch). Null data is allowed only with size 0.
OSStatus SetControlData(ControlRef c, ControlPartCode, OSType tag, Size size, const void* data) {
  if (!isLiveControl(c)) return errUnknownControl;
  if (!data && size) return paramErr;
  switch (tag) {
    // The data is a CFStringRef, not characters. The text is replaced and the insertion point goes
    // to its end in characters, capped at 32767 for SInt16: "héllo" (6 bytes) gives selection
    // 5..5.
    case FOUR_CHAR_CODE("cfst"): {
      if (!hasText(c->kind)) return errDataNotSupported;
      if (size != Size(sizeof(CFStringRef))) return errDataSizeMismatch;
      CFStringRef s = *static_cast<const CFStringRef*>(data);
      if (!s) return paramErr;
      c->text = toUtf8(s);
      c->selStart = c->selEnd = SInt16(std::min<SInt32>(charCount(c->text), 32767));
      changed(c);
      return noErr;
    }
    case FOUR_CHAR_CODE("text"): {
      if (!hasText(c->kind)) return errDataNotSupported;
      if (size < 0) return paramErr;
      // The raw bytes are taken as UTF-8; size 0 with null data empties the text.
      c->text.assign(static_cast<const char*>(data), size_t(size));
      c->selStart = c->selEnd = SInt16(std::min<SInt32>(charCount(c->text), 32767));
      changed(c);
      return noErr;
    }
    case FOUR_CHAR_CODE("sele"): {
      if (!isEditText(c->kind)) return errDataNotSupported;
      if (size != Size(sizeof(ControlEditTextSelectionRec))) return errDataSizeMismatch;
      auto sel = *static_cast<const ControlEditTextSelectionRec*>(data);
      // The selection is stored as given; GetControlData clamps it when read.
      c->selStart = sel.selStart;
      c->selEnd = sel.selEnd;
      changed(c);
      return noErr;
    }
    case FOUR_CHAR_CODE("fltr"): {
      if (!isEditText(c->kind)) return errDataNotSupported;
      if (size != Size(sizeof(ControlKeyFilterUPP))) return errDataSizeMismatch;
      // The filter is stored without a change notification.
      c->keyFilter = *static_cast<const ControlKeyFilterUPP*>(data);
      return noErr;
    }
    case FOUR_CHAR_CODE("draw"): {
      if (c->kind != kControlKindUserPane && c->kind != kControlKindHIView) return errDataNotSupported;
      if (size != Size(sizeof(ControlUserPaneDrawUPP))) return errDataSizeMismatch;
      // Draw1Control calls this procedure first.
      c->drawProc = *static_cast<const ControlUserPaneDrawUPP*>(data);
      return noErr;
    }
    case FOUR_CHAR_CODE("dflt"):
    case FOUR_CHAR_CODE("cncl"): {
      if (c->kind != kControlKindPushButton) return errDataNotSupported;
      if (size != Size(sizeof(Boolean))) return errDataSizeMismatch;
      // One Boolean byte: any nonzero value turns it on.
      bool on = *static_cast<const Boolean*>(data) != 0;
      (tag == FOUR_CHAR_CODE("dflt") ? c->isDefault : c->isCancel) = on;
      changed(c);
      return noErr;
    }
    case FOUR_CHAR_CODE("inde"):
    case FOUR_CHAR_CODE("anim"): {
      // "inde" applies only to progress bars; "anim" applies to progress bars and chasing arrows.
      bool ok = c->kind == kControlKindProgressBar ||
                (tag == FOUR_CHAR_CODE("anim") && c->kind == kControlKindChasingArrows);
      if (!ok) return errDataNotSupported;
      if (size != Size(sizeof(Boolean))) return errDataSizeMismatch;
      bool on = *static_cast<const Boolean*>(data) != 0;
      (tag == FOUR_CHAR_CODE("inde") ? c->indeterminate : c->animating) = on;
      changed(c);
      return noErr;
    }
    case FOUR_CHAR_CODE("mhan"): {
      if (c->kind != kControlKindPopupButton) return errDataNotSupported;
      if (size != Size(sizeof(MenuRef))) return errDataSizeMismatch;
      // noErr is returned even when the setter ignores a dead menu.
      SetControlPopupMenuHandle(c, *static_cast<const MenuRef*>(data));
      return noErr;
    }
    default:
      return errDataNotSupported;
  }
}

OSStatus GetControlData(ControlRef c, ControlPartCode, OSType tag, Size bufferSize, void* buffer, Size* actualSize) {
  if (!isLiveControl(c)) return errUnknownControl;
  // Fixed-size items: the size is reported first, a null buffer just asks for it, and a buffer
  // must be exactly that size.
  auto fixed = [&](const void* src, Size n) -> OSStatus {
    if (actualSize) *actualSize = n;
    if (!buffer) return noErr;
    if (bufferSize != n) return errDataSizeMismatch;
    memcpy(buffer, src, size_t(n));
    return noErr;
  };
  switch (tag) {
    case FOUR_CHAR_CODE("cfst"): {
      if (!hasText(c->kind)) return errDataNotSupported;
      if (actualSize) *actualSize = sizeof(CFStringRef);
      if (!buffer) return noErr;
      if (bufferSize != Size(sizeof(CFStringRef))) return errDataSizeMismatch;
      // Each call makes a new CFString from the stored text.
      CFStringRef s = fromUtf8(c->text);
      if (!s) return memFullErr;
      *static_cast<CFStringRef*>(buffer) = s;
      return noErr;
    }
    case FOUR_CHAR_CODE("text"): {
      if (!hasText(c->kind)) return errDataNotSupported;
      Size n = Size(c->text.size());
      if (actualSize) *actualSize = n;
      // Text is cut to the buffer rather than refused. With 10 bytes of text and a 4-byte buffer,
      // 4 bytes are copied, *actualSize is 10 and noErr is returned. A negative size copies
      // nothing, and no terminator is added.
      if (buffer) memcpy(buffer, c->text.data(), size_t(std::min(n, std::max<Size>(bufferSize, 0))));
      return noErr;
    }
    case FOUR_CHAR_CODE("sele"): {
      if (!isEditText(c->kind)) return errDataNotSupported;
      SInt16 len = SInt16(std::min<SInt32>(charCount(c->text), 32767));
      // Stored ends are clamped to 0..character count: with text "abc", a stored 2..9 reads as
      // 2..3.
      ControlEditTextSelectionRec sel{std::clamp<SInt16>(c->selStart, 0, len), std::clamp<SInt16>(c->selEnd, 0, len)};
      return fixed(&sel, sizeof sel);
    }
    case FOUR_CHAR_CODE("fltr"):
      if (!isEditText(c->kind)) return errDataNotSupported;
      return fixed(&c->keyFilter, sizeof c->keyFilter);
    case FOUR_CHAR_CODE("draw"):
      if (c->kind != kControlKindUserPane && c->kind != kControlKindHIView) return errDataNotSupported;
      return fixed(&c->drawProc, sizeof c->drawProc);
    case FOUR_CHAR_CODE("dflt"):
    case FOUR_CHAR_CODE("cncl"): {
      if (c->kind != kControlKindPushButton) return errDataNotSupported;
      Boolean b = (tag == FOUR_CHAR_CODE("dflt") ? c->isDefault : c->isCancel) ? 1 : 0;
      return fixed(&b, sizeof b);
    }
    case FOUR_CHAR_CODE("mhan"):
      if (c->kind != kControlKindPopupButton) return errDataNotSupported;
      return fixed(&c->menu, sizeof c->menu);
    case FOUR_CHAR_CODE("inde"):
    case FOUR_CHAR_CODE("anim"): {
      bool ok = c->kind == kControlKindProgressBar ||
                (tag == FOUR_CHAR_CODE("anim") && c->kind == kControlKindChasingArrows);
      if (!ok) return errDataNotSupported;
      Boolean b = (tag == FOUR_CHAR_CODE("inde") ? c->indeterminate : c->animating) ? 1 : 0;
      return fixed(&b, sizeof b);
    }
    default:
      return errDataNotSupported;
  }
}

OSStatus GetControlDataSize(ControlRef c, ControlPartCode part, OSType tag, Size* outMaxSize) {
  if (!outMaxSize) return paramErr;
  // The null buffer makes GetControlData only report the size: the pointer size for "cfst", the
  // byte length for "text".
  return GetControlData(c, part, tag, 0, nullptr, outMaxSize);
}

namespace {

// Asks a custom view to focus the part (0: to lose the focus); its answer.
OSStatus sendFocusPart(ControlRef c, ControlFocusPart part) {
  // Without a handler that takes it, the answer is eventNotHandledErr, which callers treat as a
  // refusal.
  EventRef e = nullptr;
  OSStatus s = CreateEvent(nullptr, kEventClassControl, kEventControlSetFocusPart, GetCurrentEventTime(), 0, &e);
  if (s != noErr) return s;
  ControlPartCode code = part;
  SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof c, &c);
  SetEventParameter(e, kEventParamControlPart, typeControlPartCode, sizeof code, &code);
  s = SendEventToEventTarget(e, &c->target);
  ReleaseEvent(e);
  return s;
}

}  // namespace

OSStatus SetKeyboardFocus(WindowRef w, ControlRef c, ControlFocusPart part) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  // Clearing needs no control, so c is not checked.
  if (part == kControlFocusNoPart) return ClearKeyboardFocus(w);
  if (!isLiveControl(c) || c->window != w) return errUnknownControl;
  // An HIView can take focus only when it has handlers to answer the focus event.
  const bool view = c->kind == kControlKindHIView && !c->target.handlers.empty();
  // Edit fields take typing, sliders their arrow, Home, End and page keys.
  if (!isEditText(c->kind) && c->kind != kControlKindSlider && !view) return errControlDoesntSupportFocus;
  // A control hidden or disabled through an embedder is refused as well.
  if (!IsControlVisible(c) || !IsControlEnabled(c)) return errCouldntSetFocus;
  // The view is asked before anything changes, so a refusal leaves the old focus in place.
  if (view && sendFocusPart(c, part) != noErr) return errControlDoesntSupportFocus;
  // Only an HIView hears of losing focus. The focus is cleared before it is told, so its handler
  // sees no focus. Refocusing the same control sends nothing.
  if (w->focus != c && w->focus != nullptr && w->focus->kind == kControlKindHIView) {
    ControlRef before = w->focus;
    w->focus = nullptr;
    sendFocusPart(before, kControlFocusNoPart);
  }
  w->focus = c;
  changed(c);
  return noErr;
}

OSStatus GetKeyboardFocus(WindowRef w, ControlRef* out) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!out) return paramErr;
  *out = w->focus;
  return noErr;
}

OSStatus ClearKeyboardFocus(WindowRef w) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  ControlRef before = w->focus;
  w->focus = nullptr;
  // The old focus is checked for liveness before anything is sent to it.
  if (before != nullptr && isLiveControl(before) && before->kind == kControlKindHIView)
    sendFocusPart(before, kControlFocusNoPart);
  return noErr;
}

MenuRef GetControlPopupMenuHandle(ControlRef c) { return isLiveControl(c) ? c->menu : nullptr; }

// Non-popups and dead menus are ignored silently, and null detaches the menu. The new menu is
// retained before the old one is released, so setting the same menu again never drops its last
// reference in between. Detaching keeps the current range, since syncPopupRange stops without a
// menu.
void SetControlPopupMenuHandle(ControlRef c, MenuRef m) {
  if (!isLiveControl(c) || c->kind != kControlKindPopupButton) return;
  if (m && !isLiveMenu(m)) return;
  if (m) RetainMenu(m);
  if (c->menu) ReleaseMenu(c->menu);
  c->menu = m;
  syncPopupRange(c);
  changed(c);
}
