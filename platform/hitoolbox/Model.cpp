// The model's state, resource lookup, nib references and the window records.
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/corefoundation/CFBundle.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/hitoolbox/HIViewEvents.h"
#include "platform/hitoolbox/ModelInternal.h"

using namespace skyloom::ui;
using namespace skyloom::ui::internal;

namespace skyloom::ui::internal {

// Returns the one process-wide Model, made on the first call and never deleted. Each thread checks
// once, on its own first call, whether it is the main thread, and warns if it is not.
Model& model() {
  // Windows belong to the main thread; say so once per thread that forgets it.
  thread_local int checked = 0;
  if (!checked) {
    checked = 1;
    // On Linux the main thread's thread id equals the process id, so only other threads print the
    // warning. The thread_local flag limits the message to one per thread.
    if (pid_t(syscall(SYS_gettid)) != getpid())
      fprintf(stderr, "HIToolbox called off the main thread (thread %ld); the window model is not locked\n",
              long(syscall(SYS_gettid)));
  }
  // Never destroyed: the menu bar and the windows live as long as the
  // process, and nothing is torn down behind code that runs at exit.
  static Model& m = *new Model;
  return m;
}

// The counter is pre-incremented from 0, so the first serial is 1 and 0 is never handed out until
// the 64-bit counter wraps. The atomic keeps serials distinct even across threads.
UInt64 newSerial() {
  static std::atomic<UInt64> last{0};
  return ++last;
}

// Liveness is checked by address in the model's sets. While ReuseDisposedWindowMemory is on, a ref
// to a disposed window equals the next window built in the same memory and passes this check.
bool isLiveWindow(WindowRef w) { return w && model().liveWindows.count(w); }
bool isLiveControl(ControlRef c) { return c && model().liveControls.count(c); }
bool isLiveMenu(MenuRef m) { return m && model().liveMenus.count(m); }

// Consumes one step of the failure injected for this call name. Traced: InjectFailureAt("X", s, 3,
// 2) stores pass 2 and count 2. The first two calls return noErr, the third and fourth return s,
// and the fourth erases the entry, so the fifth succeeds again.
OSStatus takeFailure(const char* call) {
  auto& f = model().failures;
  auto it = f.find(call);
  if (it == f.end()) return noErr;
  Model::Failure& failure = it->second;
  // An entry with no failures left is dropped and the call succeeds.
  if (failure.count <= 0) {
    f.erase(it);
    return noErr;
  }
  if (failure.pass > 0) {
    --failure.pass;
    return noErr;
  }
  OSStatus s = failure.status;
  if (--failure.count == 0) f.erase(it);
  return s;
}

// Iterates over a copy of the observer list, so an observer may add or remove observers inside
// Changed without breaking the loop. Such changes apply from the next note on, and an observer
// removed mid-loop still gets this one.
void notify(Change change, WindowRef w, ControlRef c, MenuRef m, DialogRef a) {
  ChangeNote note{change, w, c, m, a};
  std::vector<Observer*> obs = model().observers;
  for (Observer* o : obs) o->Changed(note);
}

// The buffer holds the encoding's upper bound plus one byte for the terminator, and strlen then
// trims the unused tail. A null string, an empty one and one that fails to convert all give "".
std::string toUtf8(CFStringRef s) {
  if (!s) return {};
  CFIndex len = CFStringGetLength(s);
  CFIndex max = CFStringGetMaximumSizeForEncoding(len, kCFStringEncodingUTF8) + 1;
  std::string buf(size_t(max), '\0');
  if (!CFStringGetCString(s, buf.data(), max, kCFStringEncodingUTF8)) return {};
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// Creates a new CFString the caller must release. Bytes that are not valid UTF-8 can give null,
// which CopyWindowTitleAsCFString reports as memFullErr.
CFStringRef fromUtf8(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()),
                                 kCFStringEncodingUTF8, false);
}

}  // namespace skyloom::ui::internal

namespace skyloom::ui {

// The folder is read again by every CreateNibReference, so changing it affects only nib references
// made afterwards.
void SetResourceDirectory(const std::string& folder) { SkyloomSetBundleResourceDirectory(folder); }

std::string ResourceDirectory() { return SkyloomBundleResourceDirectory(); }

// GetRegionBounds reads the full rectangle for the gray region, and
// GetAvailableWindowPositioningBounds returns the available one.
void SetScreenBounds(const Rect& full, const Rect& available) {
  model().screen = full;
  model().availableScreen = available;
}

// nth 1 means no passes, so the very next call of that name fails, count times in a row.
void InjectFailure(const std::string& call, OSStatus status, int count) { InjectFailureAt(call, status, 1, count); }

// Replaces any earlier entry for the call, resetting its passes. nth 3 stores 2 passes, and nth 0
// or 1 stores none. A count of zero or less only clears the entry.
void InjectFailureAt(const std::string& call, OSStatus status, int nth, int count) {
  if (count <= 0) {
    model().failures.erase(call);
    return;
  }
  model().failures[call] = {status, nth > 1 ? nth - 1 : 0, count};
}

long ApplicationLoopEntries() { return model().appLoopEntries; }
// Returns a copy of the recorded list, so later disposals do not change the caller's vector.
std::vector<EventHandlerUPP> DisposedEventHandlerUPPs() { return model().disposedHandlerUPPs; }

// A copy in stacking order: index 0 is the front, since bringToFront inserts at the start and new
// windows are appended. Hidden windows are included.
std::vector<WindowRef> Windows() { return model().windows; }

// The first match from front to back wins when several windows came from the same nib name.
WindowRef FindWindow(const std::string& nibName) {
  for (WindowRef w : model().windows)
    if (w->nibName == nibName) return w;
  return nullptr;
}

std::string WindowName(WindowRef w) { return isLiveWindow(w) ? w->nibName : std::string(); }
std::string WindowTitle(WindowRef w) { return isLiveWindow(w) ? w->title : std::string(); }
WindowRef SheetOf(WindowRef parent) { return isLiveWindow(parent) ? parent->sheet : nullptr; }
// The back of the modal stack is the innermost modal window.
WindowRef ModalWindow() { return model().modalStack.empty() ? nullptr : model().modalStack.back(); }
long WindowDrawCount(WindowRef w) { return isLiveWindow(w) ? w->drawCount : 0; }
long WindowIdleCount(WindowRef w) { return isLiveWindow(w) ? w->idleCount : 0; }

// Any status other than noErr from GetControlByID, including a dead window, gives null.
ControlRef FindControl(WindowRef w, OSType signature, SInt32 id) {
  ControlID cid{signature, id};
  ControlRef c = nullptr;
  return GetControlByID(w, &cid, &c) == noErr ? c : nullptr;
}

// Raw pointers in creation order. The window's owning pointers keep the controls, so the pointers
// are valid only until the window or control is disposed.
std::vector<ControlRef> Controls(WindowRef w) {
  std::vector<ControlRef> out;
  if (!isLiveWindow(w)) return out;
  for (auto& c : w->controls) out.push_back(c.get());
  return out;
}

// The set is every radio button of the same window with the same parent, c itself included. Radios
// with no parent form one set together.
std::vector<ControlRef> RadioSet(ControlRef c) {
  std::vector<ControlRef> out;
  if (!isLiveControl(c) || c->kind != kControlKindRadioButton || !c->window) return out;
  for (auto& other : c->window->controls)
    if (other->kind == kControlKindRadioButton && other->parent == c->parent) out.push_back(other.get());
  return out;
}

OSType ControlKindOf(ControlRef c) { return isLiveControl(c) ? c->kind : 0; }
std::string ControlText(ControlRef c) { return isLiveControl(c) ? c->text : std::string(); }
std::string ControlTitle(ControlRef c) { return isLiveControl(c) ? c->title : std::string(); }
std::string ControlHelpText(ControlRef c) { return isLiveControl(c) ? c->help : std::string(); }
long ControlDrawCount(ControlRef c) { return isLiveControl(c) ? c->drawCount : 0; }
ControlEditTextSelectionRec ControlSelection(ControlRef c) {
  return isLiveControl(c) ? ControlEditTextSelectionRec{c->selStart, c->selEnd} : ControlEditTextSelectionRec{0, 0};
}
ControlKeyFilterUPP ControlKeyFilter(ControlRef c) { return isLiveControl(c) ? c->keyFilter : nullptr; }
ControlRef FocusedControl(WindowRef w) { return isLiveWindow(w) ? w->focus : nullptr; }
UInt32 ControlCommand(ControlRef c) { return isLiveControl(c) ? c->command : 0; }

// A control with a menu reports that menu's item texts and ignores its plain item list.
std::vector<std::string> ControlItems(ControlRef c) {
  std::vector<std::string> out;
  if (!isLiveControl(c)) return out;
  if (c->menu) {
    for (auto& i : c->menu->items) out.push_back(i.text);
    return out;
  }
  return c->items;
}

ThemeCursor CurrentCursor() { return model().cursor; }
long CursorChangeCount() { return model().cursorChanges; }
const std::vector<std::string>& OpenedURLs() { return model().openedURLs; }
const std::vector<MenuID>& HilitedMenus() { return model().hilitedMenus; }

void SetDrawContextProvider(DrawContextProvider provider) { model().drawing = std::move(provider); }

// No duplicate check: an observer added twice hears each change twice, and RemoveObserver drops
// every copy at once.
void AddObserver(Observer* o) { model().observers.push_back(o); }
void RemoveObserver(Observer* o) {
  auto& v = model().observers;
  v.erase(std::remove(v.begin(), v.end(), o), v.end());
}

void SetUserAgent(UserAgent* agent) { model().agent = agent; }
UserAgent* GetUserAgent() { return model().agent; }

void SetURLOpener(std::function<OSStatus(const std::string&)> opener) { model().urlOpener = std::move(opener); }

namespace {

// Renders a four-byte code from the high byte down, putting '?' for any byte outside printable
// ASCII. Bytes 0x41, 0x42, 0x00, 0x43 give 'AB?C' with the quotes.
std::string codeText(UInt32 c) {
  std::string s = "'";
  for (int sh = 24; sh >= 0; sh -= 8) {
    char ch = char((c >> sh) & 0xFF);
    s += (ch >= 32 && ch < 127) ? ch : '?';
  }
  return s + "'";
}

}  // namespace

// Writes one header line for the window, then one indented line per control in creation order.
// Edit-text controls always show text=, even when it is empty.
std::string DescribeWindow(WindowRef w) {
  if (!isLiveWindow(w)) return "(no window)\n";
  std::string out = "window \"" + w->nibName + "\" title=\"" + w->title + "\"" + (w->visible ? " shown" : " hidden");
  if (w->sheetParent) out += " sheet-on=\"" + w->sheetParent->nibName + "\"";
  if (w->modalRuns) out += " modal";
  out += "\n";
  for (auto& c : w->controls) {
    out += "  " + codeText(c->signature) + " " + std::to_string(c->id) + " " + codeText(c->kind);
    out += " value=" + std::to_string(c->value) + " [" + std::to_string(c->minimum) + "," +
           std::to_string(c->maximum) + "]";
    if (!c->title.empty()) out += " title=\"" + c->title + "\"";
    if (!c->text.empty() || c->kind == kControlKindEditUnicodeText) out += " text=\"" + c->text + "\"";
    if (!IsControlEnabled(c.get())) out += " disabled";
    if (!IsControlVisible(c.get())) out += " hidden";
    if (w->focus == c.get()) out += " focus";
    if (c->command) out += " command=" + codeText(c->command);
    std::vector<std::string> items = ControlItems(c.get());
    for (size_t i = 0; i < items.size(); ++i) {
      out += i ? "|" : " items=";
      out += items[i];
      // When the control has a menu, ControlItems came from that menu, so index i names the same
      // menu item and a marked item gets a trailing star.
      if (c->menu && c->menu->items[i].mark) out += "*";
    }
    out += "\n";
  }
  return out;
}

// Windows are listed front to back, then the recorded alerts in their stored order.
std::string DescribeModel() {
  std::string out;
  for (WindowRef w : model().windows) out += DescribeWindow(w);
  for (const AlertRecord& a : model().alerts)
    out += std::string(a.notice ? "notice" : "alert") + " \"" + a.title + "\" \"" + a.message +
           "\" answer=" + std::to_string(a.answer) + "\n";
  return out;
}

// Windows are disposed from the rear, each DisposeWindow removing its entry so the loop shrinks.
// Loose views go next, then classes, menus, timers and application handlers, and only then the
// plain fields return to their starting values.
void ResetModel() {
  Model& m = model();
  while (!m.windows.empty()) DisposeWindow(m.windows.back());
  while (!m.looseViews.empty()) DisposeControl(m.looseViews.back().get());
  // Classes are gathered first so HIObjectUnregisterClass is not called while the loop still walks
  // the map.
  std::vector<HIObjectClassRef> classes;
  for (auto& [id, cls] : m.classes) classes.push_back(cls);
  for (HIObjectClassRef cls : classes) HIObjectUnregisterClass(cls);
  // The bar and hierarchical lists are copied and emptied before any release, so release code
  // never finds a half-released menu still listed there.
  std::vector<MenuRef> bar = m.menuBar, hier = m.hierMenus;
  m.menuBar.clear();
  m.hierMenus.clear();
  for (MenuRef menu : bar) ReleaseMenu(menu);
  for (MenuRef menu : hier) ReleaseMenu(menu);
  std::vector<EventLoopTimerRef> timers;
  // Timers are copied out of the live set before removal, and each stored const void* is cast back
  // to the timer ref it was stored as.
  for (const void* t : m.liveTimers) timers.push_back(const_cast<EventLoopTimerRef>(static_cast<const OpaqueEventLoopTimerRef*>(t)));
  for (EventLoopTimerRef t : timers) RemoveEventLoopTimer(t);
  clearHandlers(m.appTarget);
  m.alerts.clear();
  m.notice = -1;
  m.cursor = kThemeArrowCursor;
  m.cursorChanges = 0;
  m.helpTagsDisplayed = true;
  m.failures.clear();
  m.openedURLs.clear();
  m.hilitedMenus.clear();
  m.urlOpener = nullptr;
  m.quitAppLoop = false;
  m.quitRequested = false;
  m.quitAskedFromOutside = false;
  m.appLoopEntries = 0;
  m.disposedHandlerUPPs.clear();
  m.trackFeed.clear();
  m.lastMouse = Point{0, 0};
  m.colorPicker = ColorPickerRecord{};
  m.colorPickerAnswered = false;
  // Turning reuse off also frees any window memory still kept.
  ReuseDisposedWindowMemory(false);
}

}  // namespace skyloom::ui

// ---- Nib references ----

TextEncoding GetApplicationTextEncoding() { return kCFStringEncodingUTF8; }

// The output is cleared first so every failure leaves null. The name must be non-empty and free of
// '/', so it names a folder directly in the resource directory: "Main" is looked up as
// <dir>/Main.nib.
OSStatus CreateNibReference(CFStringRef inNibName, IBNibRef* outNibRef) {
  if (!inNibName || !outNibRef) return paramErr;
  *outNibRef = nullptr;
  if (OSStatus s = takeFailure("CreateNibReference")) return s;
  std::string name = toUtf8(inNibName);
  if (name.empty() || name.find('/') != std::string::npos) return kIBCarbonRuntimeCantFindNibFile;
  std::string folder = ResourceDirectory() + "/" + name + ".nib";
  std::string error;
  std::shared_ptr<const NibDescription> desc = LoadSharedNibDescription(folder, error);
  if (!desc) {
    fprintf(stderr, "CreateNibReference %s failed: %s\n", name.c_str(), error.c_str());
    // A folder that exists but does not load is reported as the wrong kind of object; a missing
    // one as a file not found.
    return access(folder.c_str(), F_OK) == 0 ? kIBCarbonRuntimeObjectNotOfRequestedType
                                             : kIBCarbonRuntimeCantFindNibFile;
  }
  *outNibRef = new OpaqueIBNibRef{name, std::move(desc)};
  return noErr;
}

// Deletes only the reference. The description is held through a shared_ptr and stays alive for any
// other holder.
OSStatus DisposeNibReference(IBNibRef inNibRef) {
  delete inNibRef;
  return noErr;
}

// A name the nib holds as a menu or menu bar gives ObjectNotOfRequestedType; a name unknown to the
// nib gives CantFindObject.
OSStatus CreateWindowFromNib(IBNibRef inNibRef, CFStringRef inName, WindowRef* outWindow) {
  if (!inNibRef || !inName || !outWindow) return paramErr;
  *outWindow = nullptr;
  if (OSStatus s = takeFailure("CreateWindowFromNib")) return s;
  std::string name = toUtf8(inName);
  auto it = inNibRef->desc->windows.find(name);
  if (it == inNibRef->desc->windows.end()) {
    bool other = inNibRef->desc->menus.count(name) || inNibRef->desc->menuBars.count(name);
    return other ? kIBCarbonRuntimeObjectNotOfRequestedType : kIBCarbonRuntimeCantFindObject;
  }
  return buildWindow(*inNibRef->desc, it->second, outWindow);
}

// Two injection keys are checked: the general one first, then one per menu such as
// "CreateMenuFromNib:File". The name is converted first because it forms the second key, and a
// general failure returns before the per-name entry is touched.
OSStatus CreateMenuFromNib(IBNibRef inNibRef, CFStringRef inName, MenuRef* outMenuRef) {
  if (!inNibRef || !inName || !outMenuRef) return paramErr;
  *outMenuRef = nullptr;
  std::string name = toUtf8(inName);
  if (OSStatus s = takeFailure("CreateMenuFromNib")) return s;
  if (OSStatus s = takeFailure(("CreateMenuFromNib:" + name).c_str())) return s;
  auto it = inNibRef->desc->menus.find(name);
  if (it == inNibRef->desc->menus.end()) {
    bool other = inNibRef->desc->windows.count(name) || inNibRef->desc->menuBars.count(name);
    return other ? kIBCarbonRuntimeObjectNotOfRequestedType : kIBCarbonRuntimeCantFindObject;
  }
  return buildMenu(*inNibRef->desc, it->second, outMenuRef);
}

// All menus are built before the bar changes. If any one fails, those already built are released
// and the old bar stays as it was.
OSStatus SetMenuBarFromNib(IBNibRef inNibRef, CFStringRef inName) {
  if (!inNibRef || !inName) return paramErr;
  if (OSStatus s = takeFailure("SetMenuBarFromNib")) return s;
  std::string name = toUtf8(inName);
  auto it = inNibRef->desc->menuBars.find(name);
  if (it == inNibRef->desc->menuBars.end()) return kIBCarbonRuntimeCantFindObject;
  std::vector<MenuRef> made;
  for (const MenuDesc& md : it->second.menus) {
    MenuRef m = nullptr;
    if (OSStatus s = buildMenu(*inNibRef->desc, md, &m)) {
      for (MenuRef x : made) ReleaseMenu(x);
      return s;
    }
    made.push_back(m);
  }
  Model& mdl = model();
  std::vector<MenuRef> old = mdl.menuBar;
  mdl.menuBar = made;  // the bar keeps the creation reference
  // The old menus are released only after the new bar is in place, so the model never lists a
  // released menu.
  for (MenuRef x : old) ReleaseMenu(x);
  return noErr;
}

// ---- Windows ----

namespace {

// The memory of the window disposed last, kept for the next window while
// ReuseDisposedWindowMemory is on.
bool gReuseWindowMemory = false;
// Raw storage of at most one disposed window, with its destructor already run, waiting for
// newWindowRecord.
void* gKeptWindowMemory = nullptr;

// Builds the record with placement new, in the kept block if there is one, else in fresh memory.
// Its event target points back at it. With windows [A, B], a new C gives [A, B, C].
WindowRef newWindowRecord(WindowClass cls, WindowAttributes attrs, const Rect& bounds) {
  void* memory = gKeptWindowMemory ? gKeptWindowMemory : ::operator new(sizeof(OpaqueWindowPtr));
  gKeptWindowMemory = nullptr;
  auto* w = new (memory) OpaqueWindowPtr;
  w->target.owner = w;
  w->windowClass = cls;
  w->attributes = attrs;
  w->bounds = bounds;
  Model& m = model();
  m.liveWindows.insert(w);
  // A new window comes behind the others until it is shown.
  m.windows.push_back(w);
  return w;
}

// Deleting a null pointer does nothing, so this is harmless when nothing is kept.
void forgetKeptWindowMemory() {
  ::operator delete(gKeptWindowMemory);
  gKeptWindowMemory = nullptr;
}

// Moves w to index 0 and keeps the others in their order; a window not in the list is left alone.
void bringToFront(WindowRef w) {
  auto& v = model().windows;
  auto it = std::find(v.begin(), v.end(), w);
  if (it != v.end()) {
    v.erase(it);
    v.insert(v.begin(), w);
  }
}

}  // namespace

// Turning reuse off frees the kept block, so the next window gets fresh memory.
void skyloom::ui::ReuseDisposedWindowMemory(bool on) {
  gReuseWindowMemory = on;
  if (!on) forgetKeptWindowMemory();
}

namespace skyloom::ui::internal {

// Creates each described control in order and applies its attributes. Any failure disposes the
// partly built window and returns that status with *outWindow untouched.
OSStatus buildWindow(const NibDescription& nib, const WindowDesc& desc, WindowRef* outWindow) {
  WindowRef w = newWindowRecord(desc.windowClass, desc.attributes, desc.bounds);
  w->nibName = desc.name;
  w->title = desc.title;
  for (const ControlDesc& cd : desc.controls) {
    ControlID id{cd.signature, cd.id};
    ControlRef c = nullptr;
    OSStatus s = SkyloomCreateControl(w, &cd.bounds, cd.kind, &id, &c);
    if (s == noErr && cd.embedded) {
      for (auto& p : w->controls) {
        // Only controls already created are searched, so a parent must come before its child in
        // the description. When none matches, the parent stays unset.
        if (p->signature == cd.parentSignature && p->id == cd.parentId && p.get() != c) {
          c->parent = p.get();
          break;
        }
      }
    }
    // This check comes after parent linking, which ran only when creation succeeded, so c is never
    // used null.
    if (s != noErr) {
      DisposeWindow(w);
      return s;
    }
    c->title = cd.title;
    c->text = cd.text;
    c->help = cd.help;
    c->command = cd.command;
    c->enabled = cd.enabled;
    c->visible = cd.visible;
    c->isDefault = cd.isDefault;
    c->isCancel = cd.isCancel;
    // A control naming a class gets its view constructed from the registered class. An unknown
    // class name fails the window with CantFindObject.
    if (!cd.className.empty()) {
      HIObjectClassRef cls = findClass(cd.className);
      OSStatus vs = cls ? constructView(c, cls, nullptr) : OSStatus(kIBCarbonRuntimeCantFindObject);
      if (vs != noErr) {
        fprintf(stderr, "CreateWindowFromNib %s: the view at line %d (class %s) could not be made: %d\n",
                desc.name.c_str(), cd.line, cd.className.c_str(), int(vs));
        DisposeWindow(w);
        return vs;
      }
    }
    // A pop-up uses the nib menu it names, which must exist, or else an unnamed menu built from
    // its own items.
    if (cd.kind == kControlKindPopupButton) {
      MenuRef menu = nullptr;
      if (!cd.menuName.empty()) {
        auto it = nib.menus.find(cd.menuName);
        if (it == nib.menus.end()) {
          fprintf(stderr, "CreateWindowFromNib %s: the pop-up at line %d names no menu of the nib\n",
                  desc.name.c_str(), cd.line);
          DisposeWindow(w);
          return kIBCarbonRuntimeCantFindObject;
        }
        if (OSStatus ms = buildMenu(nib, it->second, &menu)) {
          DisposeWindow(w);
          return ms;
        }
      } else {
        MenuDesc md;
        md.items = cd.items;
        if (OSStatus ms = buildMenu(nib, md, &menu)) {
          DisposeWindow(w);
          return ms;
        }
      }
      c->menu = menu;  // the control keeps the creation reference
    } else {
      for (const ItemDesc& i : cd.items) c->items.push_back(i.text);
    }
    // Limits first, then the value, which they clamp.
    if (cd.hasMinimum) c->minimum = cd.minimum;
    if (cd.hasMaximum) c->maximum = cd.maximum;
    c->viewSize = cd.viewSize;
    // A menu or item list overrides the described limits. Three items give minimum 1 and maximum
    // 3, and an empty menu gives 0 and 0.
    if (c->menu) {
      c->minimum = c->menu->items.empty() ? 0 : 1;
      c->maximum = SInt32(c->menu->items.size());
    } else if (!c->items.empty()) {
      c->minimum = 1;
      c->maximum = SInt32(c->items.size());
    }
    // std::clamp needs the low bound not above the high one, so the maximum is raised to meet the
    // minimum first.
    if (c->maximum < c->minimum) c->maximum = c->minimum;
    // Without a described value, a list control starts at its first item and any other keeps its
    // current value. A described 7 on a three-item pop-up is clamped to 3.
    c->value = cd.hasValue ? cd.value : (c->menu || !c->items.empty() ? c->minimum : c->value);
    c->value = std::clamp(c->value, c->minimum, c->maximum);
  }
  *outWindow = w;
  // Observers hear of the window only once all its controls are in place.
  notify(Change::WindowCreated, w);
  return noErr;
}

}  // namespace skyloom::ui::internal

// The window has no nib name and no controls, and sits hidden behind all others until shown. No
// failure injection applies here.
OSStatus CreateNewWindow(WindowClass windowClass, WindowAttributes attributes, const Rect* contentBounds,
                         WindowRef* outWindow) {
  if (!contentBounds || !outWindow) return paramErr;
  *outWindow = newWindowRecord(windowClass, attributes, *contentBounds);
  notify(Change::WindowCreated, *outWindow);
  return noErr;
}

// Detaches sheets first. Then views are destroyed and handlers cleared before any control leaves
// the live set, rear controls first. The window leaves every list, and observers are told while
// its fields are still readable.
void DisposeWindow(WindowRef w) {
  if (!isLiveWindow(w)) return;
  Model& m = model();
  if (w->sheet) HideSheetWindow(w->sheet);
  if (w->sheetParent && w->sheetParent->sheet == w) w->sheetParent->sheet = nullptr;
  // Any window that still names w as its sheet parent loses that link.
  for (WindowRef other : m.windows)
    if (other->sheetParent == w) other->sheetParent = nullptr;
  // From here on no handler of the window or its controls hears anything;
  // a dispatch still under way finds them dead by the live sets.
  for (auto it = w->controls.rbegin(); it != w->controls.rend(); ++it) destructView(it->get());
  clearHandlers(w->target);
  for (auto it = w->controls.rbegin(); it != w->controls.rend(); ++it) {
    ControlRef c = it->get();
    if (c->menu) ReleaseMenu(c->menu);
    m.liveControls.erase(c);
  }
  if (w->root) {
    clearHandlers(w->root->target);
    m.liveControls.erase(w->root.get());
  }
  m.windows.erase(std::remove(m.windows.begin(), m.windows.end(), w), m.windows.end());
  m.modalStack.erase(std::remove(m.modalStack.begin(), m.modalStack.end(), w), m.modalStack.end());
  m.liveWindows.erase(w);
  // isLiveWindow(w) is already false here, but the record is not yet destroyed, so observers can
  // still read its fields.
  notify(Change::WindowDisposed, w);
  w->~OpaqueWindowPtr();
  // At most one block is kept; a second disposal while one is kept frees its own memory.
  if (gReuseWindowMemory && !gKeptWindowMemory)
    gKeptWindowMemory = w;
  else
    ::operator delete(w);
}

// Brings the window to the front even when it is already shown. Only a change from hidden
// notifies, draws and sends the shown event. Each draw rechecks both refs, because a draw handler
// may dispose the window or a control.
void ShowWindow(WindowRef w) {
  if (!isLiveWindow(w)) return;
  bringToFront(w);
  if (w->visible) return;
  w->visible = true;
  notify(Change::WindowShown, w);
  // A window coming on the screen shows its views as they are: each one
  // drawn by its owner (a picture, a custom view) draws itself, as on the
  // window's first update.
  for (ControlRef c : Controls(w))
    if (isLiveWindow(w) && isLiveControl(c) &&
        (c->drawProc || builtInDrawer(c->kind) || !c->target.handlers.empty()))
      Draw1Control(c);
  // A draw handler that disposed the window ends the call before the shown event.
  if (!isLiveWindow(w)) return;
  sendSimpleEvent(&w->target, kEventClassWindow, kEventWindowShown, kEventParamDirectObject, typeWindowRef, &w,
                  sizeof w);
}

// Hiding changes only visibility; the window keeps its place in the stacking order.
void HideWindow(WindowRef w) {
  if (!isLiveWindow(w) || !w->visible) return;
  w->visible = false;
  notify(Change::WindowHidden, w);
  sendSimpleEvent(&w->target, kEventClassWindow, kEventWindowHidden, kEventParamDirectObject, typeWindowRef, &w,
                  sizeof w);
}

Boolean IsWindowVisible(WindowRef w) { return isLiveWindow(w) && w->visible; }

// Members of a layer group are raised in reverse so they keep their order. [X, G1, Y, G2, W], with
// W, G1 and G2 grouped, becomes [W, G1, G2, X, Y].
void SelectWindow(WindowRef w) {
  if (!isLiveWindow(w)) return;
  // A group selected as a layer comes forward whole, the chosen window first.
  WindowGroupRef g = w->group;
  if (g != nullptr && (g->attributes & kWindowGroupAttrSelectAsLayer)) {
    std::vector<WindowRef> members;
    for (WindowRef other : model().windows)
      if (other != w && other->group == g) members.push_back(other);
    for (auto it = members.rbegin(); it != members.rend(); ++it) bringToFront(*it);
  }
  bringToFront(w);
}

// The first visible window in stacking order; null when none is shown.
WindowRef FrontWindow() {
  for (WindowRef w : model().windows)
    if (w->visible) return w;
  return nullptr;
}

// Floating, utility and both sheet classes are skipped, so this returns the front document-like
// window.
WindowRef FrontNonFloatingWindow() {
  for (WindowRef w : model().windows)
    if (w->visible && w->windowClass != kFloatingWindowClass && w->windowClass != kUtilityWindowClass &&
        w->windowClass != kSheetWindowClass && w->windowClass != kSheetAlertWindowClass)
      return w;
  return nullptr;
}

// The model keeps no separate activation state, so the active window is the front non-floating
// one.
WindowRef ActiveNonFloatingWindow() { return FrontNonFloatingWindow(); }

WindowRef GetFrontWindowOfClass(WindowClass cls, Boolean mustBeVisible) {
  for (WindowRef w : model().windows)
    if (w->windowClass == cls && (!mustBeVisible || w->visible)) return w;
  return nullptr;
}

// Searches only behind inWindow. A window missing from the list gives null.
WindowRef GetNextWindowOfClass(WindowRef inWindow, WindowClass cls, Boolean mustBeVisible) {
  auto& v = model().windows;
  auto it = std::find(v.begin(), v.end(), inWindow);
  if (it == v.end()) return nullptr;
  for (++it; it != v.end(); ++it)
    if ((*it)->windowClass == cls && (!mustBeVisible || (*it)->visible)) return *it;
  return nullptr;
}

OSStatus GetWindowClass(WindowRef w, WindowClass* outClass) {
  if (!isLiveWindow(w) || !outClass) return errInvalidWindowRef;
  *outClass = w->windowClass;
  return noErr;
}

OSStatus GetWindowAttributes(WindowRef w, WindowAttributes* outAttributes) {
  if (!isLiveWindow(w) || !outAttributes) return errInvalidWindowRef;
  *outAttributes = w->attributes;
  return noErr;
}

// A title that fails to convert is stored as empty.
OSStatus SetWindowTitleWithCFString(WindowRef w, CFStringRef s) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!s) return paramErr;
  w->title = toUtf8(s);
  notify(Change::WindowTitle, w);
  return noErr;
}

// The caller owns the returned string.
OSStatus CopyWindowTitleAsCFString(WindowRef w, CFStringRef* out) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!out) return paramErr;
  *out = fromUtf8(w->title);
  return *out ? OSStatus(noErr) : memFullErr;
}

void SetWRefCon(WindowRef w, SRefCon data) {
  if (isLiveWindow(w)) w->refCon = data;
}

SRefCon GetWRefCon(WindowRef w) { return isLiveWindow(w) ? w->refCon : 0; }

// The region code is ignored; every region reports the stored content bounds.
OSStatus GetWindowBounds(WindowRef w, WindowRegionCode, Rect* b) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!b) return paramErr;
  *b = w->bounds;
  return noErr;
}

// Local coordinates: top and left are 0, with the window's size. Bounds top 40, left 10, bottom
// 340, right 410 give bottom 300 and right 400. A dead window gives all zeros.
Rect* GetWindowPortBounds(WindowRef w, Rect* b) {
  if (!b) return b;
  *b = Rect{0, 0, 0, 0};
  if (isLiveWindow(w)) {
    b->bottom = short(w->bounds.bottom - w->bounds.top);
    b->right = short(w->bounds.right - w->bounds.left);
  }
  return b;
}

// The address of one static int serves as the only device handle.
// GetAvailableWindowPositioningBounds accepts no other.
GDHandle GetMainDevice() {
  static int mainDevice;
  return &mainDevice;
}

OSStatus GetAvailableWindowPositioningBounds(GDHandle device, Rect* out) {
  if (!device || device != GetMainDevice() || !out) return paramErr;
  if (OSStatus s = takeFailure("GetAvailableWindowPositioningBounds")) return s;
  *out = model().availableScreen;
  return noErr;
}

// A region here is a single rectangle, empty as all zeros.
struct OpaqueRgnHandle {
  Rect box{0, 0, 0, 0};
};

// The gray region is one static object. RectRgn never sets it and DisposeRgn never deletes it, and
// its bounds come from the screen on each read.
RgnHandle GetGrayRgn() {
  static OpaqueRgnHandle desktop;
  return &desktop;
}

RgnHandle NewRgn() { return new OpaqueRgnHandle; }

void DisposeRgn(RgnHandle region) {
  if (region != GetGrayRgn()) delete region;
}

// Zero or negative width or height stores the empty region: left 5 and right 5 give all zeros.
void RectRgn(RgnHandle region, const Rect* rect) {
  if (region == nullptr || region == GetGrayRgn() || rect == nullptr) return;
  // An empty rectangle makes the empty region.
  region->box = rect->right > rect->left && rect->bottom > rect->top ? *rect : Rect{0, 0, 0, 0};
}

// An ordinary region reports its box, null reports zeros, and the gray region reports the full
// screen minus the menu-bar strip. Full top 0 with available top 22 gives top 22.
Rect* GetRegionBounds(RgnHandle region, Rect* bounds) {
  if (!bounds) return nullptr;
  *bounds = Rect{0, 0, 0, 0};
  if (region != nullptr && region != GetGrayRgn()) {
    *bounds = region->box;
    return bounds;
  }
  if (region != GetGrayRgn()) return bounds;
  // The menu bar is the strip above the available area.
  const Rect& full = model().screen;
  *bounds = full;
  bounds->top = std::max(full.top, model().availableScreen.top);
  return bounds;
}

// Observers are told first, then kEventWindowBoundsChanged goes to the window's handlers. Moving
// from left 10 to 20 at the same size sets only the origin bit. The event is sent even when
// nothing changed, with attributes 0.
OSStatus SetWindowBounds(WindowRef w, WindowRegionCode, const Rect* b) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  if (!b) return paramErr;
  const Rect before = w->bounds;
  w->bounds = *b;
  notify(Change::WindowBounds, w);
  // What changed, and the new bounds, as the handlers of document windows read them.
  UInt32 attributes = 0;
  if (b->right - b->left != before.right - before.left || b->bottom - b->top != before.bottom - before.top)
    attributes |= kWindowBoundsChangeSizeChanged;
  if (b->left != before.left || b->top != before.top) attributes |= kWindowBoundsChangeOriginChanged;
  EventRef e = nullptr;
  // If the event cannot be created, handlers hear nothing, but the call still returns noErr.
  if (CreateEvent(nullptr, kEventClassWindow, kEventWindowBoundsChanged, GetCurrentEventTime(), 0, &e) == noErr) {
    SetEventParameter(e, kEventParamDirectObject, typeWindowRef, sizeof w, &w);
    SetEventParameter(e, kEventParamAttributes, typeUInt32, sizeof attributes, &attributes);
    SetEventParameter(e, kEventParamCurrentBounds, typeQDRectangle, sizeof *b, b);
    SendEventToEventTarget(e, &w->target);
    ReleaseEvent(e);
  }
  return noErr;
}

// The top-left corner stays put; the new size moves the bottom-right.
void SizeWindow(WindowRef w, short width, short height, Boolean) {
  if (!isLiveWindow(w)) return;
  Rect b = w->bounds;
  b.right = short(b.left + width);
  b.bottom = short(b.top + height);
  SetWindowBounds(w, kWindowContentRgn, &b);
}

// The size stays the same. The window is raised only after the bounds event, and only when front
// is set.
void MoveWindow(WindowRef w, short h, short v, Boolean front) {
  if (!isLiveWindow(w)) return;
  Rect b = w->bounds;
  short width = short(b.right - b.left), height = short(b.bottom - b.top);
  b.left = h;
  b.top = v;
  b.right = short(h + width);
  b.bottom = short(v + height);
  SetWindowBounds(w, kWindowContentRgn, &b);
  if (front) bringToFront(w);
}

namespace {

// Copies the bytes, replacing any earlier value for the same creator and tag. A size of 0 with a
// null buffer stores an empty value.
OSStatus setProperty(PropertyMap& map, PropertyCreator creator, PropertyTag tag, ByteCount size, const void* buffer) {
  if (size && !buffer) return paramErr;
  const UInt8* p = static_cast<const UInt8*>(buffer);
  map[{creator, tag}] = std::vector<UInt8>(p, p + size);
  return noErr;
}

// A null buffer asks only for the size. A stored 8 bytes with bufferSize 4 sets actualSize to 8
// before returning errDataSizeMismatch, so the caller can retry with a larger buffer.
OSStatus getProperty(const PropertyMap& map, PropertyCreator creator, PropertyTag tag, ByteCount bufferSize,
                     ByteCount* actualSize, void* buffer) {
  auto it = map.find({creator, tag});
  if (it == map.end()) return controlPropertyNotFoundErr;
  if (actualSize) *actualSize = ByteCount(it->second.size());
  if (buffer) {
    if (bufferSize < it->second.size()) return errDataSizeMismatch;
    if (!it->second.empty()) memcpy(buffer, it->second.data(), it->second.size());
  }
  return noErr;
}

}  // namespace

OSStatus SetWindowProperty(WindowRef w, PropertyCreator creator, PropertyTag tag, ByteCount size, const void* buffer) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  return setProperty(w->properties, creator, tag, size, buffer);
}

OSStatus GetWindowProperty(WindowRef w, PropertyCreator creator, PropertyTag tag, ByteCount bufferSize,
                           ByteCount* actualSize, void* buffer) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  return getProperty(w->properties, creator, tag, bufferSize, actualSize, buffer);
}

// A missing property gives controlPropertyNotFoundErr even for windows.
OSStatus RemoveWindowProperty(WindowRef w, PropertyCreator creator, PropertyTag tag) {
  if (!isLiveWindow(w)) return errInvalidWindowRef;
  return w->properties.erase({creator, tag}) ? OSStatus(noErr) : controlPropertyNotFoundErr;
}

OSStatus SetControlProperty(ControlRef c, PropertyCreator creator, PropertyTag tag, ByteCount size,
                            const void* buffer) {
  if (!isLiveControl(c)) return errUnknownControl;
  return setProperty(c->properties, creator, tag, size, buffer);
}

OSStatus GetControlProperty(ControlRef c, PropertyCreator creator, PropertyTag tag, ByteCount bufferSize,
                            ByteCount* actualSize, void* buffer) {
  if (!isLiveControl(c)) return errUnknownControl;
  return getProperty(c->properties, creator, tag, bufferSize, actualSize, buffer);
}

OSStatus RemoveControlProperty(ControlRef c, PropertyCreator creator, PropertyTag tag) {
  if (!isLiveControl(c)) return errUnknownControl;
  return c->properties.erase({creator, tag}) ? OSStatus(noErr) : controlPropertyNotFoundErr;
}

// Drawing happens at once rather than later; passing false does nothing.
OSStatus HIViewSetNeedsDisplay(HIViewRef v, Boolean needs) {
  if (!isLiveControl(v)) return errUnknownControl;
  if (needs) Draw1Control(v);
  return noErr;
}

// Counts one draw of the window, then draws from a copy of the control list. Each control is
// rechecked because a draw handler may dispose one.
void DrawControls(WindowRef w) {
  if (!isLiveWindow(w)) return;
  ++w->drawCount;
  std::vector<ControlRef> cs = Controls(w);
  for (ControlRef c : cs)
    if (isLiveControl(c)) Draw1Control(c);
}

// Only the window's idle counter moves; no control gets idle work here.
void IdleControls(WindowRef w) {
  if (isLiveWindow(w)) ++w->idleCount;
}
