// The model of what a user (scripted or real) does: typing and focus in edit
// fields, clicks on controls and their arrows, menu choices and menu keys,
// the mouse in a window, and answers to alerts. Each action goes through the
// same checks a person meets (the window reachable, the control usable).
#include <string>
#include <vector>

#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/hitoolbox/ModelInternal.h"

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

namespace {

// Whether the user can reach the window now: no alert is up, and when a
// modal loop runs, the window is the modal one (or a sheet on it).
bool reachable(WindowRef w) {
  Model& m = model();
  if (!m.alertStack.empty()) return false;
  if (!w->visible) return false;
  if (m.modalStack.empty()) return true;
  WindowRef top = m.modalStack.back();
  return w == top || w->sheetParent == top;
}

OSStatus checkUsable(ControlRef c) {
  if (!isLiveControl(c)) return errUnknownControl;
  if (!c->window || !IsControlVisible(c) || !IsControlEnabled(c) || !reachable(c->window))
    return errControlHiddenOrDisabled;
  return noErr;
}

OSStatus sendHit(ControlRef c, ControlPartCode part) {
  EventRef e = nullptr;
  OSStatus s = CreateEvent(nullptr, kEventClassControl, kEventControlHit, GetCurrentEventTime(), 0, &e);
  if (s) return s;
  SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof c, &c);
  SetEventParameter(e, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
  s = SendEventToEventTarget(e, &c->target);
  ReleaseEvent(e);
  return s;
}

// After the control changed as the user made it: the hit, then the command.
OSStatus hitAndCommand(ControlRef c, ControlPartCode part, UInt32 command) {
  WindowRef w = c->window;
  sendHit(c, part);
  if (command == 0) return noErr;
  if (isLiveControl(c))
    sendCommand(&c->target, command, kHICommandFromControl, c, w, nullptr, 0);
  else if (isLiveWindow(w)) sendCommand(&w->target, command, kHICommandFromWindow, nullptr, w, nullptr, 0);
  return noErr;
}

size_t byteOffset(const std::string& s, SInt32 chars) {
  size_t i = 0;
  SInt32 n = 0;
  while (i < s.size()) {
    if ((UInt8(s[i]) & 0xC0) != 0x80) {
      if (n == chars) return i;
      ++n;
    }
    ++i;
  }
  return s.size();
}

SInt32 charCount(const std::string& s) {
  SInt32 n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

bool isEditField(ControlRef c) {
  return c->kind == kControlKindEditText || c->kind == kControlKindEditUnicodeText;
}

// The field's key filter sees a key before anything else is done with it
// and may block it or change it; false when it blocked the key.
bool passesFilter(ControlRef c, char* ch, SInt16 keyCode, EventModifiers mods) {
  SInt16 charCode = SInt16(UInt8(*ch));
  if (c->keyFilter && c->keyFilter(c, &keyCode, &charCode, &mods) == kControlKeyFilterBlockKey) return false;
  *ch = char(charCode);
  return true;
}

// A key that passed the filter changes the text: a backspace deletes the
// selection or the character before the insertion point, anything else
// replaces the selection.
void insertKey(ControlRef c, const std::string& ch) {
  SInt32 len32 = charCount(c->text);
  SInt32 a = std::clamp<SInt32>(std::min(c->selStart, c->selEnd), 0, len32);
  SInt32 b = std::clamp<SInt32>(std::max(c->selStart, c->selEnd), 0, len32);
  size_t from = byteOffset(c->text, a), to = byteOffset(c->text, b);
  if (ch == "\b") {
    if (a == b && a > 0) {
      from = byteOffset(c->text, a - 1);
      --a;
    }
    c->text.erase(from, to - from);
  } else {
    c->text.replace(from, to - from, ch);
    ++a;
  }
  c->selStart = c->selEnd = SInt16(std::min<SInt32>(a, 32767));
  notify(Change::ControlChanged, c->window, c);
}

// One character typed into an edit field (a multi-byte one is offered to
// the filter as '?' and goes in whole).
void typeKey(ControlRef c, std::string ch, SInt16 keyCode, EventModifiers mods) {
  char single = ch.size() == 1 ? ch[0] : '?';
  if (!passesFilter(c, &single, keyCode, mods) || !isLiveControl(c)) return;
  if (ch.size() == 1) ch = std::string(1, single);
  insertKey(c, ch);
}

// The focused edit field that keys go into, or null.
ControlRef typingField(WindowRef w) {
  ControlRef f = w->focus;
  return f && isLiveControl(f) && f->window == w && f->enabled && IsControlVisible(f) && isEditField(f) ? f : nullptr;
}

// Tab and Shift-Tab: the focus goes to the next (previous) edit field in the
// window's order, round the end, with its whole text selected.
void moveFocus(WindowRef w, bool backwards) {
  std::vector<ControlRef> fields;
  for (auto& c : w->controls)
    if (isEditField(c.get()) && c->enabled && IsControlVisible(c.get())) fields.push_back(c.get());
  if (fields.empty()) return;
  auto at = std::find(fields.begin(), fields.end(), w->focus);
  size_t next = 0;
  if (at == fields.end())
    next = backwards ? fields.size() - 1 : 0;
  else
    next = (size_t(at - fields.begin()) + (backwards ? fields.size() - 1 : 1)) % fields.size();
  ControlRef c = fields[next];
  if (SetKeyboardFocus(w, c, kControlFocusNextPart) != noErr) return;
  c->selStart = 0;
  c->selEnd = SInt16(std::min<SInt32>(charCount(c->text), 32767));
  notify(Change::ControlChanged, w, c);
}

// The key code of the keys that act rather than type (0 for the others).
UInt32 keyCodeOf(char ch) {
  switch (ch) {
    case '\r': return 36;
    case 3: return 76;
    case '\t': return 48;
    case 27: return 53;
    default: return 0;
  }
}

// The button a key stands for: the window's default (or cancel) button, else
// the one carrying the command. Null when there is none; a button that is
// there but disabled or hidden takes the key without acting.
ControlRef buttonFor(WindowRef w, bool cancel, bool* found) {
  const UInt32 command = cancel ? kHICommandCancel : kHICommandOK;
  ControlRef marked = nullptr, carrying = nullptr;
  for (auto& c : w->controls) {
    if (!marked && (cancel ? c->isCancel : c->isDefault)) marked = c.get();
    if (!carrying && c->command == command) carrying = c.get();
  }
  ControlRef b = marked ? marked : carrying;
  *found = b != nullptr;
  return b && IsControlVisible(b) && IsControlEnabled(b) ? b : nullptr;
}

// A mouse event at a point of the window's content, with the parameters the
// standard handlers give it.
OSStatus makeMouseEvent(WindowRef w, EventKind kind, Point where, UInt32 modifiers, UInt32 clickCount,
                        ControlRef over, EventRef* out) {
  EventRef e = nullptr;
  if (OSStatus s = CreateEvent(nullptr, kEventClassMouse, kind, GetCurrentEventTime(), 0, &e)) return s;
  Point global{short(w->bounds.top + where.v), short(w->bounds.left + where.h)};
  EventMouseButton button = kEventMouseButtonPrimary;
  SetEventParameter(e, kEventParamMouseLocation, typeQDPoint, sizeof global, &global);
  SetEventParameter(e, kEventParamWindowMouseLocation, typeQDPoint, sizeof where, &where);
  SetEventParameter(e, kEventParamWindowRef, typeWindowRef, sizeof w, &w);
  SetEventParameter(e, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
  SetEventParameter(e, kEventParamMouseButton, typeMouseButton, sizeof button, &button);
  SetEventParameter(e, kEventParamClickCount, typeUInt32, sizeof clickCount, &clickCount);
  if (over) SetEventParameter(e, kEventParamControlRef, typeControlRef, sizeof over, &over);
  *out = e;
  return noErr;
}

// Where a key moves a slider from its value, as a screen slider does: the
// arrows one step (Right and Up towards the maximum), Page Up and Page Down
// ten steps, Home and End to its ends. False for a key that does not move one.
bool sliderKeyTarget(ControlRef c, char charCode, UInt32 keyCode, SInt32* value) {
  enum { kLeft, kRight, kDown, kUp, kHome, kEnd, kPageUp, kPageDown, kNone } key = kNone;
  switch (keyCode) {
    case 123: key = kLeft; break;
    case 124: key = kRight; break;
    case 125: key = kDown; break;
    case 126: key = kUp; break;
    case 115: key = kHome; break;
    case 119: key = kEnd; break;
    case 116: key = kPageUp; break;
    case 121: key = kPageDown; break;
    default:
      switch (charCode) {
        case 0x1C: key = kLeft; break;
        case 0x1D: key = kRight; break;
        case 0x1F: key = kDown; break;
        case 0x1E: key = kUp; break;
        case 0x01: key = kHome; break;
        case 0x04: key = kEnd; break;
        case 0x0B: key = kPageUp; break;
        case 0x0C: key = kPageDown; break;
        default: break;
      }
  }
  const SInt64 low = c->minimum, high = std::max(c->maximum, c->minimum), now = c->value;
  SInt64 to = now;
  switch (key) {
    case kLeft: case kDown: to = now - 1; break;
    case kRight: case kUp: to = now + 1; break;
    case kPageDown: to = now - 10; break;
    case kPageUp: to = now + 10; break;
    case kHome: to = low; break;
    case kEnd: to = high; break;
    case kNone: return false;
  }
  *value = SInt32(std::clamp(to, low, high));
  return true;
}


// Every click on a control begins as a press in its window: the window's
// handlers hear kEventMouseDown at the control's middle before the control
// reacts (an edit field being left is applied then). False when the click
// goes no further: a handler took the press, or the control went.
bool pressOn(ControlRef c) {
  WindowRef w = c->window;
  const Point middle{short((c->bounds.top + c->bounds.bottom) / 2), short((c->bounds.left + c->bounds.right) / 2)};
  EventRef e = nullptr;
  if (makeMouseEvent(w, kEventMouseDown, middle, 0, 1, c, &e) != noErr) return true;
  model().lastMouse = middle;
  const OSStatus s = SendEventToEventTarget(e, &w->target);
  ReleaseEvent(e);
  return s == eventNotHandledErr && isLiveControl(c) && checkUsable(c) == noErr;
}

// The click itself, once pressed: what the control's kind does.
OSStatus clickControl(ControlRef c) {
  ControlPartCode part = kControlButtonPart;
  switch (c->kind) {
    case kControlKindCheckBox:
      SetControl32BitValue(c, c->value ? 0 : 1);
      part = kControlCheckBoxPart;
      break;
    case kControlKindRadioButton:
      for (ControlRef other : RadioSet(c))
        if (other != c) SetControl32BitValue(other, 0);
      SetControl32BitValue(c, 1);
      break;
    case kControlKindEditText:
    case kControlKindEditUnicodeText:
      SetKeyboardFocus(c->window, c, kControlFocusNextPart);
      part = kControlEditTextPart;
      break;
    case kControlKindUserPane:
    case kControlKindHIView:
    case kControlKindImageWell:
      part = kControlNoPart;
      break;
    case kControlKindSlider:
      SetKeyboardFocus(c->window, c, kControlFocusNextPart);  // the keys that follow move it
      break;
    default:
      break;
  }
  return hitAndCommand(c, part, c->command);
}

}  // namespace

namespace skyloom::ui {

OSStatus UserClick(ControlRef c) {
  if (OSStatus s = checkUsable(c)) return s;
  if (!pressOn(c)) return noErr;
  return clickControl(c);
}

OSStatus UserType(ControlRef c, const std::string& text) {
  if (OSStatus s = checkUsable(c)) return s;
  if (!isEditField(c)) return errDataNotSupported;
  // Going to another field is a click in it.
  if (c->window->focus != c && !pressOn(c)) return noErr;
  if (OSStatus s = SetKeyboardFocus(c->window, c, kControlFocusNextPart)) return s;
  c->selStart = 0;
  c->selEnd = SInt16(std::min<SInt32>(charCount(c->text), 32767));
  WindowRef w = c->window;
  size_t i = 0;
  while (i < text.size() && isLiveWindow(w)) {
    size_t len = 1;
    UInt8 lead = UInt8(text[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    std::string ch = text.substr(i, len);
    i += len;
    // Return, Enter, Tab and Escape are pressed as keys: the window may act
    // on them and the focus may move; later characters go where it is then.
    if (const UInt32 code = len == 1 ? keyCodeOf(ch[0]) : 0) {
      UserKey(w, ch[0], code);
      continue;
    }
    ControlRef field = typingField(w);
    if (!field) break;
    typeKey(field, ch, 0, 0);
  }
  return noErr;
}

OSStatus UserChooseItem(ControlRef c, SInt32 item) {
  if (OSStatus s = checkUsable(c)) return s;
  UInt32 command = c->command;
  if (c->kind == kControlKindPopupButton) {
    if (!c->menu || item < 1 || size_t(item) > c->menu->items.size()) return menuItemNotFoundErr;
    const MenuItemRec& it = c->menu->items[size_t(item) - 1];
    if (!it.enabled || !c->menu->enabled) return errControlHiddenOrDisabled;
    if (it.command) command = it.command;
  } else if (c->kind == kControlKindRadioGroup || c->kind == kControlKindTabs) {
    if (item < 1 || item > c->maximum) return menuItemNotFoundErr;
  } else {
    return errDataNotSupported;
  }
  if (!pressOn(c)) return noErr;
  SetControl32BitValue(c, item);
  return hitAndCommand(c, kControlButtonPart, command);
}

OSStatus UserSetValue(ControlRef c, SInt32 value) {
  if (OSStatus s = checkUsable(c)) return s;
  if (!pressOn(c)) return noErr;
  // The slider the user dragged takes the keys that follow.
  if (c->kind == kControlKindSlider) SetKeyboardFocus(c->window, c, kControlFocusNextPart);
  SetControl32BitValue(c, value);
  if (c->action) c->action(c, kControlIndicatorPart);
  if (!isLiveControl(c)) return noErr;
  return hitAndCommand(c, kControlIndicatorPart, c->command);
}

OSStatus UserClickArrow(ControlRef c, bool up) {
  if (OSStatus s = checkUsable(c)) return s;
  if (c->kind != kControlKindLittleArrows) return errDataNotSupported;
  if (!pressOn(c)) return noErr;
  ControlPartCode part = up ? kControlUpButtonPart : kControlDownButtonPart;
  // With a live action procedure the procedure steps the value.
  if (c->action)
    c->action(c, part);
  else
    SetControl32BitValue(c, up ? (c->value < c->maximum ? c->value + 1 : c->value)
                               : (c->value > c->minimum ? c->value - 1 : c->value));
  if (!isLiveControl(c)) return noErr;
  return hitAndCommand(c, part, c->command);
}

namespace {

// The menus the user opens on the way to menu: from the menu bar down.
bool pathTo(MenuRef from, MenuRef menu, std::vector<MenuRef>& path) {
  path.push_back(from);
  if (from == menu) return true;
  if (path.size() <= 8)
    for (MenuItemRec& i : from->items) {
      MenuRef sub = submenuOf(i);
      if (sub && pathTo(sub, menu, path)) return true;
    }
  path.pop_back();
  return false;
}

}  // namespace

OSStatus UserChooseMenuItem(MenuRef menu, MenuItemIndex item) {
  Model& m = model();
  if (!isLiveMenu(menu)) return menuInvalidErr;
  if (!m.alertStack.empty()) return errControlHiddenOrDisabled;
  std::vector<MenuRef> path;
  for (MenuRef top : m.menuBar)
    if (pathTo(top, menu, path)) break;
  if (path.empty()) path.push_back(menu);
  // Each menu on the way is asked to enable its items as it opens; a menu
  // or item it disables stops the way.
  for (size_t k = 0; k < path.size(); ++k) {
    MenuRef p = path[k];
    if (!isLiveMenu(p)) return menuInvalidErr;
    sendSimpleEvent(&p->target, kEventClassMenu, kEventMenuEnableItems, kEventParamDirectObject, typeMenuRef, &p,
                    sizeof p);
    if (!isLiveMenu(p) || !p->enabled) return errControlHiddenOrDisabled;
    if (k + 1 < path.size()) {
      auto it = std::find_if(p->items.begin(), p->items.end(), [&](const MenuItemRec& i) { return submenuOf(i) == path[k + 1]; });
      if (it == p->items.end() || !it->enabled) return errControlHiddenOrDisabled;
    }
  }
  if (!isLiveMenu(menu)) return menuInvalidErr;
  if (item < 1 || item > menu->items.size()) return menuItemNotFoundErr;
  const MenuItemRec& it = menu->items[item - 1];
  if (!menu->enabled || !it.enabled || it.separator || submenuOf(it)) return errControlHiddenOrDisabled;
  EventTargetRef target = &m.appTarget;
  if (!m.modalStack.empty())
    target = &m.modalStack.back()->target;
  else if (WindowRef w = FrontNonFloatingWindow())
    target = &w->target;
  sendCommand(target, it.command, kHICommandFromMenu, nullptr, nullptr, menu, item);
  return noErr;
}

OSStatus UserSendCommand(WindowRef w, UInt32 command) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!reachable(w)) return errControlHiddenOrDisabled;
  for (auto& c : w->controls)
    if (c->command == command && IsControlVisible(c.get()) && IsControlEnabled(c.get())) return clickControl(c.get());
  sendCommand(&w->target, command, kHICommandFromWindow, nullptr, w, nullptr, 0);
  return noErr;
}

OSStatus UserCloseWindow(WindowRef w) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!reachable(w)) return errControlHiddenOrDisabled;
  OSStatus s = sendSimpleEvent(&w->target, kEventClassWindow, kEventWindowClose, kEventParamDirectObject,
                               typeWindowRef, &w, sizeof w);
  // The standard window handler closes what nobody else took.
  if (s == eventNotHandledErr && isLiveWindow(w)) DisposeWindow(w);
  return noErr;
}

namespace {

// Hit-tests the press at where (window content) on the view, then tracks
// the part it names.
void trackViewClick(ControlRef view, Point where, UInt32 modifiers) {
  HIPoint local = CGPointMake(where.h - view->bounds.left, where.v - view->bounds.top);
  EventRef e = nullptr;
  if (CreateEvent(nullptr, kEventClassControl, kEventControlHitTest, GetCurrentEventTime(), 0, &e) != noErr) return;
  SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof view, &view);
  SetEventParameter(e, kEventParamMouseLocation, typeHIPoint, sizeof local, &local);
  SetEventParameter(e, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
  ControlPartCode part = kControlNoPart;
  if (SendEventToEventTarget(e, &view->target) != noErr ||
      GetEventParameter(e, kEventParamControlPart, typeControlPartCode, nullptr, sizeof part, nullptr, &part) !=
          noErr)
    part = kControlNoPart;
  ReleaseEvent(e);
  if (part == kControlNoPart || !isLiveControl(view)) return;
  if (CreateEvent(nullptr, kEventClassControl, kEventControlTrack, GetCurrentEventTime(), 0, &e) != noErr) return;
  SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof view, &view);
  SetEventParameter(e, kEventParamMouseLocation, typeHIPoint, sizeof local, &local);
  SetEventParameter(e, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
  SetEventParameter(e, kEventParamControlPart, typeControlPartCode, sizeof part, &part);
  SendEventToEventTarget(e, &view->target);
  ReleaseEvent(e);
}

}  // namespace

OSStatus UserMouseInWindow(WindowRef w, EventKind kind, Point where, UInt32 modifiers, UInt32 clickCount,
                           ControlRef over) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!reachable(w)) return errControlHiddenOrDisabled;
  if (kind != kEventMouseDown && kind != kEventMouseDragged && kind != kEventMouseUp && kind != kEventMouseMoved)
    return paramErr;
  if (over && (!isLiveControl(over) || over->window != w)) return errUnknownControl;
  // A press in a window behind the front one brings it forward and then acts
  // in it like any other.
  if (kind == kEventMouseDown && FrontWindow() != w && model().modalStack.empty()) {
    SelectWindow(w);
    if (!isLiveWindow(w) || !reachable(w)) return noErr;
  }
  EventRef e = nullptr;
  OSStatus s = makeMouseEvent(w, kind, where, modifiers, clickCount, over, &e);
  if (s) return s;
  model().lastMouse = where;
  s = SendEventToEventTarget(e, &w->target);
  // What the standard window handler does with a press nobody took: the
  // window hears it again as a click in its content region, then as a
  // content click to handle, then the control under it hears it.
  if (kind == kEventMouseDown && s == eventNotHandledErr && isLiveWindow(w)) {
    e->kind = kEventWindowClickContentRgn;
    e->eventClass = kEventClassWindow;
    s = SendEventToEventTarget(e, &w->target);
  }
  if (kind == kEventMouseDown && s == eventNotHandledErr && isLiveWindow(w)) {
    e->kind = kEventWindowHandleContentClick;
    s = SendEventToEventTarget(e, &w->target);
  }
  ReleaseEvent(e);
  if (kind == kEventMouseDown && s == eventNotHandledErr && over && isLiveControl(over) && isLiveWindow(w)) {
    if (CreateEvent(nullptr, kEventClassControl, kEventControlClick, GetCurrentEventTime(), 0, &e) == noErr) {
      Point local{short(where.v - over->bounds.top), short(where.h - over->bounds.left)};
      SetEventParameter(e, kEventParamDirectObject, typeControlRef, sizeof over, &over);
      SetEventParameter(e, kEventParamMouseLocation, typeQDPoint, sizeof local, &local);
      SetEventParameter(e, kEventParamWindowMouseLocation, typeQDPoint, sizeof where, &where);
      SetEventParameter(e, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
      SetEventParameter(e, kEventParamClickCount, typeUInt32, sizeof clickCount, &clickCount);
      s = SendEventToEventTarget(e, &over->target);
      ReleaseEvent(e);
    }
    // A custom view nobody clicked for finds the part under the mouse and
    // tracks it, as the base view's click handling does.
    if (s == eventNotHandledErr && isLiveControl(over) && over->kind == kControlKindHIView)
      trackViewClick(over, where, modifiers);
  }
  return noErr;
}

OSStatus UserModifiersChanged(WindowRef w, UInt32 modifiers) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!reachable(w)) return errControlHiddenOrDisabled;
  EventRef e = nullptr;
  OSStatus s = CreateEvent(nullptr, kEventClassKeyboard, kEventRawKeyModifiersChanged, GetCurrentEventTime(), 0, &e);
  if (s) return s;
  SetEventParameter(e, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
  SendEventToEventTarget(e, w->focus ? &w->focus->target : &w->target);
  ReleaseEvent(e);
  return noErr;
}

OSStatus UserScrollTo(ControlRef scrollView, HIPoint origin) {
  if (OSStatus s = checkUsable(scrollView)) return s;
  if (scrollView->kind != kControlKindHIScrollView) return errUnknownControl;
  std::vector<ControlRef> content;
  for (auto& c : scrollView->window->controls)
    if (c->parent == scrollView) content.push_back(c.get());
  if (content.empty()) return errUnknownControl;
  for (ControlRef c : content) {
    if (!isLiveControl(c)) continue;
    EventRef e = nullptr;
    if (OSStatus s = CreateEvent(nullptr, kEventClassScrollable, kEventScrollableScrollTo, GetCurrentEventTime(), 0, &e))
      return s;
    SetEventParameter(e, kEventParamOrigin, typeHIPoint, sizeof origin, &origin);
    SendEventToEventTarget(e, &c->target);
    ReleaseEvent(e);
  }
  readScrollBars(scrollView);
  return noErr;
}

OSStatus UserMouse(ControlRef c, EventKind kind, Point where, UInt32 modifiers, UInt32 clickCount) {
  if (OSStatus s = checkUsable(c)) return s;
  Point inWindow{short(c->bounds.top + where.v), short(c->bounds.left + where.h)};
  return UserMouseInWindow(c->window, kind, inWindow, modifiers, clickCount, c);
}

OSStatus UserKey(WindowRef w, char charCode, UInt32 keyCode, UInt32 modifiers, bool repeat) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!reachable(w)) return errControlHiddenOrDisabled;
  EventRef e = nullptr;
  OSStatus s = CreateEvent(nullptr, kEventClassKeyboard, repeat ? kEventRawKeyRepeat : kEventRawKeyDown,
                           GetCurrentEventTime(), 0, &e);
  if (s) return s;
  SetEventParameter(e, kEventParamKeyMacCharCodes, typeChar, 1, &charCode);
  SetEventParameter(e, kEventParamKeyCode, typeUInt32, sizeof keyCode, &keyCode);
  SetEventParameter(e, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
  ControlRef focus = w->focus;
  s = SendEventToEventTarget(e, focus ? &focus->target : &w->target);
  ReleaseEvent(e);
  if (s != eventNotHandledErr || !isLiveWindow(w)) return noErr;
  // What the standard handlers do with a key nobody took. The focused edit
  // field's key filter sees every key first and may swallow or change it;
  // what it passes on is the window's: Return and Enter press the default
  // button, Escape the cancel button, Tab and Shift-Tab move to the next or
  // previous field, and other keys are typed into the field.
  if (ControlRef field = typingField(w))
    if (!passesFilter(field, &charCode, SInt16(keyCode), EventModifiers(modifiers))) return noErr;
  if (!isLiveWindow(w)) return noErr;
  // A focused slider moves under its keys as under the mouse: the new value,
  // its live action, then its hit and command.
  SInt32 to = 0;
  if (focus && isLiveControl(focus) && w->focus == focus && focus->kind == kControlKindSlider &&
      checkUsable(focus) == noErr && sliderKeyTarget(focus, charCode, keyCode, &to)) {
    if (to == focus->value) return noErr;
    SetControl32BitValue(focus, to);
    if (focus->action) focus->action(focus, kControlIndicatorPart);
    if (!isLiveControl(focus)) return noErr;
    return hitAndCommand(focus, kControlIndicatorPart, focus->command);
  }
  if (charCode == '\r' || charCode == 3 || charCode == 27) {
    const bool cancel = charCode == 27;
    bool found = false;
    if (ControlRef button = buttonFor(w, cancel, &found)) return clickControl(button);
    if (!found)
      sendCommand(&w->target, cancel ? kHICommandCancel : kHICommandOK, kHICommandFromWindow, nullptr, w, nullptr, 0);
    return noErr;
  }
  if (charCode == '\t') {
    moveFocus(w, (modifiers & shiftKey) != 0);
    return noErr;
  }
  ControlRef field = typingField(w);
  if (field && (UInt8(charCode) >= 0x20 || charCode == '\b') && charCode != 127)
    insertKey(field, std::string(1, charCode));
  return noErr;
}

namespace {

bool findKey(MenuRef m, char key, MenuRef* outMenu, MenuItemIndex* outItem, int depth = 0) {
  if (depth > 8) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < m->items.size(); ++i) {
    const MenuItemRec& it = m->items[i];
    if (it.key.size() == 1 && lower(it.key[0]) == lower(key)) {
      *outMenu = m;
      *outItem = MenuItemIndex(i + 1);
      return true;
    }
    MenuRef sub = submenuOf(it);
    if (sub && findKey(sub, key, outMenu, outItem, depth + 1)) return true;
  }
  return false;
}

}  // namespace

OSStatus UserPressMenuKey(char key) {
  for (MenuRef m : model().menuBar) {
    MenuRef found = nullptr;
    MenuItemIndex item = 0;
    if (findKey(m, key, &found, &item)) return UserChooseMenuItem(found, item);
  }
  return menuItemNotFoundErr;
}

OSStatus UserAnswerAlert(DialogRef d, DialogItemIndex item) {
  Model& m = model();
  if (!d || !m.liveDialogs.count(d) || !d->running) return paramErr;
  if (m.alertStack.empty() || m.alertStack.back() != d) return errControlHiddenOrDisabled;
  AlertRecord& rec = m.alerts[d->logIndex];
  if (item < 1 || size_t(item) > rec.buttons.size() || rec.buttons[size_t(item) - 1].empty()) return paramErr;
  rec.answer = item;
  return noErr;
}

}  // namespace skyloom::ui
