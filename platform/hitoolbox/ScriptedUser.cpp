/*
 * Plays a queued script of user actions (typing, clicks, menu choices, drags, keys, alert and
 * colour answers, waits and test callbacks) against the toolbox's user-agent hooks. Construction
 * installs the object as the current user agent and destruction puts back whichever agent was
 * installed before, so the lifetimes of several instances must nest. The builder methods each fill
 * one Step and append it, returning *this so calls chain. Event loops call Act with their
 * LoopState: it takes the front step, checks that it suits the loop, hands it to Perform and
 * records any failure in errors_. When the script runs dry, Escape ends the loop that asked.
 */
#include "platform/hitoolbox/ScriptedUser.h"

#include <cstdio>

namespace skyloom::ui {

namespace {

// Prints the four bytes from most to least significant between single quotes, with any byte
// outside printable ASCII shown as '?', so a corrupt code still yields a four-character, one-line
// message.
std::string code(UInt32 c) {
  std::string s = "'";
  for (int sh = 24; sh >= 0; sh -= 8) {
    char ch = char((c >> sh) & 0xFF);
    s += (ch >= 32 && ch < 127) ? ch : '?';
  }
  return s + "'";
}

// Only used to name the loop in Escape's message; a kind not listed yields an empty string.
const char* loopName(LoopKind k) {
  switch (k) {
    case LoopKind::Application: return "the application loop";
    case LoopKind::AppModal: return "an app-modal loop";
    case LoopKind::Alert: return "an alert";
    case LoopKind::Poll: return "a poll";
    case LoopKind::ColorPicker: return "the colour chooser";
  }
  return "";
}

}  // namespace

ScriptedUser::ScriptedUser() : previous_(GetUserAgent()) { SetUserAgent(this); }

ScriptedUser::~ScriptedUser() { SetUserAgent(previous_); }

// Text used in error messages only. The window is named only when the step gives one, and a
// ChooseItem by text is shown with "..." because Perform matches that text as a prefix.
std::string ScriptedUser::Step::Describe() const {
  std::string where = window.empty() ? std::string() : " in \"" + window + "\"";
  std::string control = code(signature) + " " + std::to_string(id);
  switch (kind) {
    case Kind::Type: return "type \"" + text + "\" into " + control + where;
    case Kind::Click: return "click " + control + where;
    case Kind::Command: return "command " + code(UInt32(number)) + where;
    case Kind::ChooseItem:
      return (text.empty() ? "choose item " + std::to_string(number) : "choose the item \"" + text + "...\"") +
             " of " + control + where;
    case Kind::SetValue: return "set " + control + " to " + std::to_string(number) + where;
    case Kind::ClickArrow: return std::string("click the ") + (number ? "up" : "down") + " arrow of " + control + where;
    case Kind::MenuItem: return "choose item " + std::to_string(number) + " of menu " + std::to_string(id);
    case Kind::MenuCommand: return "choose the menu command " + code(UInt32(number));
    case Kind::MenuKey: return std::string("press command-") + char(number);
    case Kind::ClickAt:
      return "click " + control + " at (" + std::to_string(from.h) + ", " + std::to_string(from.v) + ")" + where;
    case Kind::Drag:
      return "drag in " + control + " from (" + std::to_string(from.h) + ", " + std::to_string(from.v) + ") to (" +
             std::to_string(to.h) + ", " + std::to_string(to.v) + ")" + where;
    case Kind::DragPath:
      return "drag in " + control + " from (" + std::to_string(from.h) + ", " + std::to_string(from.v) + ") through " +
             std::to_string(path.size()) + " points" + where;
    case Kind::Key: return "press key " + std::to_string(number) + where;
    case Kind::Close: return "close the window" + where;
    case Kind::MoveMouse:
      return "move the mouse to (" + std::to_string(from.h) + ", " + std::to_string(from.v) + ")" + where;
    case Kind::Alert: return "answer the alert with button " + std::to_string(number);
    case Kind::Modifiers: return "hold the modifier keys " + std::to_string(number) + where;
    case Kind::ScrollTo:
      return "scroll the view around " + control + " to (" + std::to_string(origin.x) + ", " +
             std::to_string(origin.y) + ")" + where;
    case Kind::Wait: return "wait " + std::to_string(seconds) + " s";
    case Kind::Color:
      return number ? "choose the colour (" + std::to_string(colour.red) + ", " + std::to_string(colour.green) + ", " +
                          std::to_string(colour.blue) + ")"
                    : std::string("cancel the colour chooser");
    case Kind::Do: return "a test step";
  }
  return "";
}

// Every builder funnels through here, so steps run strictly in the order they were added.
ScriptedUser& ScriptedUser::Add(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

// Step fields are shared across kinds: number holds a command, item, value, arrow direction,
// modifiers, key code, alert button or colour flag, depending on the kind.
ScriptedUser& ScriptedUser::Type(OSType sig, SInt32 id, const std::string& text, const std::string& window) {
  Step s = NewStep(Kind::Type, window);
  s.signature = sig;
  s.id = id;
  s.text = text;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::Click(OSType sig, SInt32 id, const std::string& window) {
  Step s = NewStep(Kind::Click, window);
  s.signature = sig;
  s.id = id;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::Command(UInt32 command, const std::string& window) {
  Step s = NewStep(Kind::Command, window);
  s.number = SInt32(command);
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ChooseItem(OSType sig, SInt32 id, SInt32 item, const std::string& window) {
  Step s = NewStep(Kind::ChooseItem, window);
  s.signature = sig;
  s.id = id;
  s.number = item;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ChooseItem(OSType sig, SInt32 id, const std::string& text, const std::string& window) {
  Step s = NewStep(Kind::ChooseItem, window);
  s.signature = sig;
  s.id = id;
  s.text = text;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::SetValue(OSType sig, SInt32 id, SInt32 value, const std::string& window) {
  Step s = NewStep(Kind::SetValue, window);
  s.signature = sig;
  s.id = id;
  s.number = value;
  return Add(std::move(s));
}

// The direction travels as number 1 for up and 0 for down; Perform reads any non-zero number as
// up.
ScriptedUser& ScriptedUser::ClickArrow(OSType sig, SInt32 id, bool up, const std::string& window) {
  Step s = NewStep(Kind::ClickArrow, window);
  s.signature = sig;
  s.id = id;
  s.number = up ? 1 : 0;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ChooseMenuItem(MenuID menuID, MenuItemIndex item) {
  Step s = NewStep(Kind::MenuItem, "");
  s.id = menuID;
  s.number = item;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ChooseMenuCommand(MenuCommand command) {
  Step s = NewStep(Kind::MenuCommand, "");
  s.number = SInt32(command);
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::PressMenuKey(char key) {
  Step s = NewStep(Kind::MenuKey, "");
  s.number = key;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ClickAt(OSType sig, SInt32 id, Point where, UInt32 modifiers, const std::string& window) {
  Step s = NewStep(Kind::ClickAt, window);
  s.signature = sig;
  s.id = id;
  // from and to are the same point, so Perform presses and releases at that spot; the modifiers
  // ride in number and go with both events.
  s.from = s.to = where;
  s.number = SInt32(modifiers);
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::Drag(OSType sig, SInt32 id, Point from, Point to, const std::string& window) {
  Step s = NewStep(Kind::Drag, window);
  s.signature = sig;
  s.id = id;
  s.from = from;
  s.to = to;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::DragPath(OSType sig, SInt32 id, Point from, std::vector<Point> path,
                                   const std::string& window) {
  Step s = NewStep(Kind::DragPath, window);
  s.signature = sig;
  s.id = id;
  s.from = from;
  s.path = std::move(path);
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::Key(char charCode, UInt32 keyCode, bool repeat, const std::string& window) {
  Step s = NewStep(Kind::Key, window);
  s.number = SInt32(keyCode);
  s.text = std::string(1, charCode);
  // The repeat flag is kept in seconds as 1 or 0; Perform passes seconds != 0 as the auto-repeat
  // argument.
  s.seconds = repeat ? 1 : 0;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::CloseWindow(const std::string& window) { return Add(NewStep(Kind::Close, window)); }

ScriptedUser& ScriptedUser::MoveMouse(Point where, const std::string& window) {
  Step s = NewStep(Kind::MoveMouse, window);
  s.from = s.to = where;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::Modifiers(UInt32 modifiers, const std::string& window) {
  Step s = NewStep(Kind::Modifiers, window);
  s.number = SInt32(modifiers);
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ScrollTo(OSType signature, SInt32 id, HIPoint origin, const std::string& window) {
  Step s = NewStep(Kind::ScrollTo, window);
  s.signature = signature;
  s.id = id;
  s.origin = origin;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::AnswerAlert(DialogItemIndex item) {
  Step s = NewStep(Kind::Alert, "");
  s.number = item;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::ChooseColor(RGBColor colour) {
  Step s = NewStep(Kind::Color, "");
  // Perform answers with the colour only while number is non-zero; CancelColor sets no colour and
  // no number.
  s.number = 1;
  s.colour = colour;
  return Add(std::move(s));
}

ScriptedUser& ScriptedUser::CancelColor() { return Add(NewStep(Kind::Color, "")); }

ScriptedUser& ScriptedUser::Wait(double seconds) {
  Step s = NewStep(Kind::Wait, "");
  s.seconds = seconds;
  return Add(std::move(s));
}

// The callback runs at its turn in the queue, so a test can inspect or change state between user
// actions.
ScriptedUser& ScriptedUser::Do(std::function<void()> step) {
  Step s = NewStep(Kind::Do, "");
  s.fn = std::move(step);
  return Add(std::move(s));
}

// A name given with the step wins. Otherwise, inside an app-modal loop the loop's window is used,
// or its sheet when one is attached; outside that the modal window, then the front window. A null
// result makes the caller fail with errInvalidWindowRef.
WindowRef ScriptedUser::Facing(const LoopState& state, const std::string& name) const {
  if (!name.empty()) return FindWindow(name);
  if (state.kind == LoopKind::AppModal && state.window) {
    if (WindowRef sheet = SheetOf(state.window)) return sheet;
    return state.window;
  }
  if (WindowRef modal = ModalWindow()) return modal;
  return FrontWindow();
}

OSStatus ScriptedUser::Perform(const Step& s, const LoopState& state) {
  // Finds the step's control by signature and id in the facing window; a non-zero status stops the
  // step before any event is sent.
  auto control = [&](ControlRef* out) -> OSStatus {
    WindowRef w = Facing(state, s.window);
    if (!w) return errInvalidWindowRef;
    ControlID id{s.signature, s.id};
    return GetControlByID(w, &id, out);
  };
  ControlRef c = nullptr;
  switch (s.kind) {
    case Kind::Type:
      if (OSStatus st = control(&c)) return st;
      return UserType(c, s.text);
    case Kind::Click:
      if (OSStatus st = control(&c)) return st;
      return UserClick(c);
    case Kind::ChooseItem: {
      if (OSStatus st = control(&c)) return st;
      // With no text the item number is used as it stands. Otherwise the first item whose text
      // begins with the step's text is chosen, e.g. "Fa" against "Slow", "Fast" selects item 2; a
      // control without a pop-up menu counts zero items and fails with menuItemNotFoundErr.
      if (s.text.empty()) return UserChooseItem(c, s.number);
      MenuRef menu = GetControlPopupMenuHandle(c);
      const UInt16 count = menu ? CountMenuItems(menu) : 0;
      for (UInt16 item = 1; item <= count; item++)
        if (MenuItemText(menu, item).compare(0, s.text.size(), s.text) == 0) return UserChooseItem(c, item);
      return menuItemNotFoundErr;
    }
    case Kind::SetValue:
      if (OSStatus st = control(&c)) return st;
      return UserSetValue(c, s.number);
    case Kind::ClickArrow:
      if (OSStatus st = control(&c)) return st;
      return UserClickArrow(c, s.number != 0);
    case Kind::Command: {
      WindowRef w = Facing(state, s.window);
      if (!w) return errInvalidWindowRef;
      return UserSendCommand(w, UInt32(s.number));
    }
    case Kind::Close: {
      WindowRef w = Facing(state, s.window);
      if (!w) return errInvalidWindowRef;
      return UserCloseWindow(w);
    }
    case Kind::Modifiers: {
      WindowRef w = Facing(state, s.window);
      if (!w) return errInvalidWindowRef;
      // Remembered so later Key steps are sent with these modifiers held, until another Modifiers
      // step replaces them.
      held_ = UInt32(s.number);
      return UserModifiersChanged(w, held_);
    }
    case Kind::ScrollTo: {
      WindowRef w = Facing(state, s.window);
      if (!w) return errInvalidWindowRef;
      // The view of that ID that sits in a scroll view (a placeholder may
      // carry the same ID).
      for (ControlRef v : Controls(w)) {
        ControlID id{0, 0};
        ControlRef parent = nullptr;
        // The match must sit directly inside an HIScrollView; the scroll view, not the matched
        // view, is what gets scrolled.
        if (GetControlID(v, &id) == noErr && id.signature == s.signature && id.id == s.id &&
            GetSuperControl(v, &parent) == noErr && ControlKindOf(parent) == kControlKindHIScrollView)
          return UserScrollTo(parent, s.origin);
      }
      return errUnknownControl;
    }
    case Kind::MoveMouse: {
      WindowRef w = Facing(state, s.window);
      if (!w) return errInvalidWindowRef;
      return UserMouseInWindow(w, kEventMouseMoved, s.from);
    }
    case Kind::MenuItem: {
      MenuRef m = GetMenuRef(MenuID(s.id));
      if (!m) return menuNotFoundErr;
      return UserChooseMenuItem(m, MenuItemIndex(s.number));
    }
    case Kind::MenuCommand: {
      MenuRef m = nullptr;
      MenuItemIndex i = 0;
      // Asks for the first item (index 1) carrying the command; its status is returned unchanged
      // when no item is found.
      if (OSStatus st = GetIndMenuItemWithCommandID(nullptr, MenuCommand(s.number), 1, &m, &i)) return st;
      return UserChooseMenuItem(m, i);
    }
    case Kind::MenuKey:
      return UserPressMenuKey(char(s.number));
    case Kind::ClickAt: {
      if (OSStatus st = control(&c)) return st;
      const UInt32 mods = UInt32(s.number);
      if (OSStatus st = UserMouse(c, kEventMouseDown, s.from, mods)) return st;
      // A press may close what was pressed; the rest of the gesture is then moot.
      return ControlKindOf(c) ? UserMouse(c, kEventMouseUp, s.to, mods) : OSStatus(noErr);
    }
    case Kind::Drag: {
      // One step to `to`, which a tracking handler sees as a drag there
      // followed by the release; otherwise it arrives as one drag event.
      if (OSStatus st = control(&c)) return st;
      if (!IsControlVisible(c) || !IsControlEnabled(c)) return errControlHiddenOrDisabled;
      Rect b;
      GetControlBounds(c, &b);
      // Point lists v before h. The step's points are relative to the control, so its bounds' top
      // and left are added: with bounds top 20, left 40, a step point h 5, v 3 becomes v 23, h 45.
      const Point from{short(b.top + s.from.v), short(b.left + s.from.h)};
      const Point to{short(b.top + s.to.v), short(b.left + s.to.h)};
      // The path holds the end point twice, so the tracking handler sees a move to it and then the
      // release there.
      return UserDragPath(GetControlOwner(c), from, {to, to}, c);
    }
    case Kind::DragPath: {
      if (OSStatus st = control(&c)) return st;
      Rect b;
      GetControlBounds(c, &b);
      Point from{short(b.top + s.from.v), short(b.left + s.from.h)};
      std::vector<Point> path;
      // Each path point is shifted by the control's top-left, just as from is.
      for (Point p : s.path) path.push_back(Point{short(b.top + p.v), short(b.left + p.h)});
      return UserDragPath(GetControlOwner(c), from, path, c);
    }
    case Kind::Key: {
      WindowRef w = Facing(state, s.window);
      if (!w) return errInvalidWindowRef;
      // An empty text sends character code 0; the modifiers are those from the latest Modifiers
      // step.
      return UserKey(w, s.text.empty() ? 0 : s.text[0], UInt32(s.number), held_, s.seconds != 0);
    }
    case Kind::Alert: {
      DialogRef a = CurrentAlert();
      // No alert on screen means the step cannot be answered and fails with paramErr.
      if (!a) return paramErr;
      return UserAnswerAlert(a, DialogItemIndex(s.number));
    }
    case Kind::Color:
      return UserAnswerColorPicker(s.number ? &s.colour : nullptr);
    case Kind::Wait:
      // Runs the default run-loop mode for the whole interval, not returning after the first
      // source, so timers and queued work get their turn.
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, s.seconds, false);
      return noErr;
    case Kind::Do:
      s.fn();
      return noErr;
  }
  // Reached only by a kind the switch does not list.
  return paramErr;
}

// Identifies the loop by its alert, the colour chooser's address or its window. Returns false when
// the same loop asks again with no step taken in between, since the previous escape did not end
// it; Act clears escaped_ whenever a step is taken, which re-arms this check.
bool ScriptedUser::Escape(const LoopState& state) {
  const void* loop = state.kind == LoopKind::Alert         ? static_cast<const void*>(state.alert)
                     : state.kind == LoopKind::ColorPicker ? static_cast<const void*>(&ColorPicker())
                                                           : static_cast<const void*>(state.window);
  if (state.kind == LoopKind::Application) {
    QuitApplicationEventLoop();
    return true;
  }
  if (escaped_ == loop) return false;  // escaping did not end it: give up
  escaped_ = loop;
  errors_.push_back(std::string("nothing left to do in ") + loopName(state.kind));
  fprintf(stderr, "ScriptedUser: %s\n", errors_.back().c_str());
  if (state.kind == LoopKind::ColorPicker) {
    UserAnswerColorPicker(nullptr);
  } else if (state.kind == LoopKind::Alert) {
    const AlertRecord* info = AlertInfo(state.alert);
    DialogItemIndex item = kAlertStdAlertOKButton;
    // Cancel is chosen only when the alert has a second button with a non-empty title; otherwise
    // OK is pressed.
    if (info && info->buttons.size() >= 2 && !info->buttons[1].empty()) item = kAlertStdAlertCancelButton;
    UserAnswerAlert(state.alert, item);
  } else if (state.window) {
    // A window with an attached sheet gets the cancel command on the sheet, so the sheet is
    // dismissed first.
    UserSendCommand(SheetOf(state.window) ? SheetOf(state.window) : state.window, kHICommandCancel);
  }
  return true;
}

// Returns true when it took a step or escaped the loop, and false when it left the loop to wait. A
// poll never escapes: with no steps, or a step not fit for it, Act returns false and the job keeps
// running.
bool ScriptedUser::Act(const LoopState& state) {
  if (state.kind == LoopKind::Poll) {
    // While the application polls (a long job pumping events), only a step
    // aimed at a menu, or at a named window that is on screen now, is taken.
    if (steps_.empty()) return false;
    const Step& s = steps_.front();
    // Waits, callbacks and alert answers are left for a real loop, since a poll may run them at an
    // unexpected time.
    if (s.kind == Kind::Wait || s.kind == Kind::Do || s.kind == Kind::Alert) return false;
    bool menu = s.kind == Kind::MenuItem || s.kind == Kind::MenuCommand || s.kind == Kind::MenuKey;
    if (!menu && (s.window.empty() || !IsWindowVisible(FindWindow(s.window))))
      return false;
  }
  if (steps_.empty()) return Escape(state);
  Step s = std::move(steps_.front());
  steps_.pop_front();
  ++done_;
  escaped_ = nullptr;
  // The step has already been popped, so a step that does not fit an open alert is dropped with an
  // error, never performed, and the script moves on.
  if (state.kind == LoopKind::Alert && s.kind != Kind::Alert && s.kind != Kind::Wait && s.kind != Kind::Do) {
    errors_.push_back("step " + std::to_string(done_) + " (" + s.Describe() + "): an alert is up");
    fprintf(stderr, "ScriptedUser: %s\n", errors_.back().c_str());
    return true;
  }
  if (state.kind == LoopKind::ColorPicker && s.kind != Kind::Color && s.kind != Kind::Wait && s.kind != Kind::Do) {
    errors_.push_back("step " + std::to_string(done_) + " (" + s.Describe() + "): the colour chooser is up");
    fprintf(stderr, "ScriptedUser: %s\n", errors_.back().c_str());
    return true;
  }
  OSStatus st = Perform(s, state);
  if (st != noErr) {
    // A failing step does not stop the script; its status is recorded and the next call takes the
    // following step.
    errors_.push_back("step " + std::to_string(done_) + " (" + s.Describe() + ") failed: " + std::to_string(st));
    fprintf(stderr, "ScriptedUser: %s\n", errors_.back().c_str());
  }
  return true;
}

}  // namespace skyloom::ui
