// GTK 3 mirror of the window model and the real user's agent.
//
// Mirroring is lazy: the model's change notes only mark what is stale and
// signal a run-loop source; the source (and the agent, each time it acts)
// brings the widgets in line with the model. GTK's signal handlers never run
// application code: they queue User* actions, which the agent runs when the
// loop that waits for the user asks it to act, outside any GTK dispatch.
#include "platform/hitoolbox/gtk/GtkBackend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/hitoolbox/ModelInternal.h"
#include "platform/navigation/Navigation.h"

// A signal handler written in place (a lambda, whose commas a macro would split).
#define CB(...) reinterpret_cast<GCallback>(__VA_ARGS__)

namespace skyloom::ui::gtk {
namespace {

using internal::isLiveControl;
using internal::isLiveMenu;
using internal::isLiveWindow;
using internal::model;

// Controls are laid out at their model bounds in the model's small system
// font; GTK's own paddings and minimum sizes would not fit them.
const char kStyle[] =
    "window.skyloom * { font-family: \"DejaVu Sans\"; font-size: 8pt; min-height: 0; min-width: 0; }\n"
    "window.skyloom button, window.skyloom entry, window.skyloom combobox button { padding: 0 4px; }\n"
    "window.skyloom checkbutton, window.skyloom radiobutton { padding: 0; }\n"
    "window.skyloom scale { padding: 2px; }\n"
    "window.skyloom-menubar menubar { min-height: 0; padding: 0; }\n"
    "window.skyloom-menubar menubar > menuitem { min-height: 0; padding: 2px 9px; font-family: \"DejaVu Sans\"; "
    "font-size: 9pt; }\n";

constexpr int kMenuBarHeight = 22;

struct ControlView {
  GtkWidget* widget = nullptr;          // placed in the window's fixed
  std::vector<GtkWidget*> parts;        // items of radio groups and tabs, arrows
  OSType kind = 0;
  std::string itemsKey;                 // the items it was built with
  Rect placed{0, 0, 0, 0};
};

struct WindowView {
  WindowRef ref = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;   // the backing image
  GtkWidget* fixed = nullptr;  // the controls
  std::map<ControlRef, ControlView> controls;
  GdkRectangle applied{0, 0, 0, 0};  // the screen geometry last given to it
  gint64 settleUntil = 0;            // configure events before this are ours
  bool shown = false;
  WindowRef sheetParent = nullptr;
  guint32 lastPressTime = 0;
  int lastPressX = -100, lastPressY = -100;
  UInt32 clickCount = 1;
  bool pressTaken = false;  // the press brought the window forward
  GtkWidget* chooser = nullptr;  // a file dialog's GTK chooser, while it is up
  bool chooserAnswered = false;  // its answer waits to be given to the model
  WindowRef openedOver = nullptr;  // the front window when it first showed
  Rect placedFrom{0, 0, 0, 0};     // the model bounds its place was worked out from
  GdkRectangle placed{0, 0, 0, 0};
};

class Backend;
Backend* gBackend = nullptr;

class Backend : public UserAgent, public Observer {
 public:
  Backend();
  ~Backend() override;

  bool Act(const LoopState& state) override;
  void Changed(const ChangeNote& note) override;

  void Sync();
  void Settle();
  // The widget mirroring the control, with its parts (null when it has none).
  const ControlView* ViewOf(ControlRef c) {
    if (!isLiveControl(c)) return nullptr;
    auto it = windows_.find(c->window);
    if (it == windows_.end()) return nullptr;
    auto cv = it->second->controls.find(c);
    return cv == it->second->controls.end() || !cv->second.widget ? nullptr : &cv->second;
  }
  GtkWidget* WindowOf(WindowRef w) {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : it->second->window;
  }
  GtkWidget* ChooserOf(WindowRef w) {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : it->second->chooser;
  }
  // The GtkMenu that shows the model menu, and the menu-bar item that opens it.
  GtkWidget* GtkMenuOf(MenuRef m) {
    for (auto& [g, menu] : gtkMenus_)
      if (menu == m) return g;
    return nullptr;
  }
  unsigned long XidOf(WindowRef w) {
    auto it = windows_.find(w);
    if (it == windows_.end() || !gtk_widget_get_realized(it->second->window)) return 0;
    GdkWindow* g = gtk_widget_get_window(it->second->window);
    return GDK_IS_X11_WINDOW(g) ? gdk_x11_window_get_xid(g) : 0;
  }

 private:
  // ---- Waiting ----
  void pumpGtk();
  void runQueued();
  void queue(std::function<void()> action) {
    actions_.push_back(std::move(action));
    CFRunLoopSourceSignal(syncSource_);
    CFRunLoopWakeUp(CFRunLoopGetMain());
  }
  void waitForInput(double seconds);
  void watchDescriptors(const GPollFD* fds, int n);
  static void descriptorReady(CFFileDescriptorRef f, CFOptionFlags, void* info);
  static void performSync(void* info);
  static void portChanged(CGrafPtr port, void* info);

  // ---- Windows ----
  void syncWindows();
  WindowView* ensureWindow(WindowRef w);
  void destroyWindow(WindowRef w);
  void syncWindow(WindowView& v);
  GdkRectangle placement(WindowView& v);
  void applyGeometry(WindowView& v);
  void syncControls(WindowView& v);
  void syncControl(WindowView& v, ControlRef c);
  void buildControl(WindowView& v, ControlRef c, ControlView& cv);
  ControlRef paneAt(WindowView& v, Point where);
  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data);
  static gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer data);
  static gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer data);
  static gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer data);

  // ---- Menus, alerts, colour chooser, cursor ----
  void syncMenuBar();
  void fillMenu(GtkWidget* gtkMenu, MenuRef menu);
  // Hangs gtkMenu under item; selecting item brings the menu's items up to date.
  static void attachMenu(GtkWidget* item, GtkWidget* gtkMenu);
  void syncMenuItems(GtkWidget* gtkMenu, MenuRef menu);
  std::string menuKey(MenuRef menu, int depth = 0);
  void openMenu(MenuRef menu, GtkWidget* gtkMenu);
  void syncAlert();
  void syncColorPicker();
  bool isFileDialog(WindowRef w);
  void syncFileChooser(WindowView& v);
  void syncCursor();

  std::map<WindowRef, std::unique_ptr<WindowView>> windows_;
  std::set<WindowRef> dirtyWindows_;
  std::set<ControlRef> dirtyControls_;
  std::set<CGrafPtr> dirtyPorts_;
  std::set<WindowRef> drawnWindows_;
  bool allDirty_ = true, menusDirty_ = true, alertDirty_ = true, cursorDirty_ = true;
  bool syncing_ = false;  // widgets are being set from the model: their signals are ours
  int waitDepth_ = 0;
  WindowRef front_ = nullptr;
  std::deque<std::function<void()>> actions_;

  CFRunLoopSourceRef syncSource_ = nullptr;
  std::map<int, std::pair<CFFileDescriptorRef, CFRunLoopSourceRef>> descriptors_;
  std::vector<GPollFD> pollFds_;

  GtkWidget* menuWindow_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  std::string menuBarKey_;
  std::map<GtkWidget*, MenuRef> gtkMenus_;  // each GtkMenu and the model menu it shows
  int openMenus_ = 0;

  DialogRef alertShown_ = nullptr;
  GtkWidget* alertDialog_ = nullptr;
  GtkWidget* colorDialog_ = nullptr;
  ThemeCursor cursor_ = kThemeArrowCursor;
  GtkCssProvider* css_ = nullptr;
};

bool sameRect(const GdkRectangle& a, const GdkRectangle& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

UInt32 macModifiers(guint state) {
  UInt32 m = 0;
  if (state & GDK_SHIFT_MASK) m |= shiftKey;
  if (state & GDK_CONTROL_MASK) m |= cmdKey;
  if (state & GDK_MOD1_MASK) m |= optionKey;
  return m;
}

Backend::Backend() {
  gBackend = this;
  css_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css_, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_main_context_acquire(g_main_context_default());
  CFRunLoopSourceContext ctx{};
  ctx.info = this;
  ctx.perform = performSync;
  syncSource_ = CFRunLoopSourceCreate(nullptr, 0, &ctx);
  CFRunLoopAddSource(CFRunLoopGetMain(), syncSource_, kCFRunLoopCommonModes);
  SkyloomSetPortChangeProc(portChanged, this);
  AddObserver(this);
}

Backend::~Backend() {
  RemoveObserver(this);
  SkyloomSetPortChangeProc(nullptr, nullptr);
  CFRunLoopSourceInvalidate(syncSource_);
  CFRelease(syncSource_);
  for (auto& [fd, d] : descriptors_) {
    CFRunLoopSourceInvalidate(d.second);
    CFRelease(d.second);
    CFFileDescriptorInvalidate(d.first);
    CFRelease(d.first);
  }
  std::vector<WindowRef> all;
  for (auto& [w, v] : windows_) all.push_back(w);
  for (WindowRef w : all) destroyWindow(w);
  if (alertDialog_) gtk_widget_destroy(alertDialog_);
  if (colorDialog_) gtk_widget_destroy(colorDialog_);
  if (menuWindow_) gtk_widget_destroy(menuWindow_);
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
  g_object_unref(css_);
  pumpGtk();
  g_main_context_release(g_main_context_default());
  gBackend = nullptr;
}

// ---- Watching the model ----

void Backend::Changed(const ChangeNote& note) {
  switch (note.change) {
    case Change::WindowCreated:
    case Change::WindowDisposed:
      allDirty_ = true;
      break;
    case Change::WindowShown:
    case Change::WindowHidden:
    case Change::WindowTitle:
    case Change::WindowBounds:
      dirtyWindows_.insert(note.window);
      break;
    case Change::ControlChanged:
    case Change::ControlDisposed:
      if (note.control && note.change == Change::ControlChanged) dirtyControls_.insert(note.control);
      dirtyWindows_.insert(note.window);
      break;
    case Change::ControlDrawn:
      if (note.window) drawnWindows_.insert(note.window);
      break;
    case Change::MenuChanged:
      menusDirty_ = true;
      break;
    case Change::AlertShown:
    case Change::AlertClosed:
      alertDirty_ = true;
      break;
    case Change::CursorChanged:
      cursorDirty_ = true;
      break;
    case Change::HelpTagsChanged:
      allDirty_ = true;  // every widget's tool tip comes or goes
      break;
  }
  CFRunLoopSourceSignal(syncSource_);
}

void Backend::portChanged(CGrafPtr port, void* info) {
  auto* self = static_cast<Backend*>(info);
  self->dirtyPorts_.insert(port);
  CFRunLoopSourceSignal(self->syncSource_);
}

void Backend::performSync(void* info) { static_cast<Backend*>(info)->Sync(); }

void Backend::Sync() {
  if (syncing_) return;
  syncing_ = true;
  syncWindows();
  if (menusDirty_ && openMenus_ == 0) syncMenuBar();
  if (alertDirty_) syncAlert();
  syncColorPicker();
  if (cursorDirty_) syncCursor();
  for (auto& [w, v] : windows_) {
    if (!v->shown) continue;
    if (drawnWindows_.count(w) || dirtyPorts_.count(GetWindowPort(w))) gtk_widget_queue_draw(v->area);
  }
  dirtyPorts_.clear();
  drawnWindows_.clear();
  syncing_ = false;
}

// ---- Acting for the user ----

void Backend::pumpGtk() {
  for (int n = 0; n < 200 && g_main_context_iteration(g_main_context_default(), FALSE); ++n) {
  }
}

void Backend::runQueued() {
  while (!actions_.empty()) {
    std::function<void()> a = std::move(actions_.front());
    actions_.pop_front();
    a();
    // Whatever the handlers did or refused, the widgets show the model.
    allDirty_ = menusDirty_ = true;
    for (auto& [w, v] : windows_) dirtyWindows_.insert(w);
  }
}

bool Backend::Act(const LoopState& state) {
  pumpGtk();
  runQueued();
  Sync();
  if (state.kind == LoopKind::Poll || !actions_.empty()) return true;
  // GTK's sources are asked what they wait for; nothing else runs in between,
  // so a nested loop started while this one waits finds GLib free.
  GMainContext* ctx = g_main_context_default();
  gint priority = 0;
  const gboolean ready = g_main_context_prepare(ctx, &priority);
  gint timeout = -1;
  pollFds_.resize(8);
  gint n = g_main_context_query(ctx, priority, &timeout, pollFds_.data(), gint(pollFds_.size()));
  if (n > gint(pollFds_.size())) {
    pollFds_.resize(size_t(n));
    n = g_main_context_query(ctx, priority, &timeout, pollFds_.data(), n);
  }
  pollFds_.resize(size_t(n));
  for (GPollFD& f : pollFds_) f.revents = 0;
  if (g_main_context_check(ctx, priority, pollFds_.data(), n) || ready) {
    g_main_context_dispatch(ctx);
    return true;
  }
  watchDescriptors(pollFds_.data(), n);
  waitForInput(timeout < 0 ? 0.5 : std::min(0.5, timeout / 1000.0));
  return true;
}

void Backend::watchDescriptors(const GPollFD* fds, int n) {
  std::set<int> wanted;
  for (int i = 0; i < n; ++i) {
    const int fd = fds[i].fd;
    wanted.insert(fd);
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end()) {
      CFFileDescriptorContext ctx{};
      ctx.info = this;
      CFFileDescriptorRef f = CFFileDescriptorCreate(nullptr, fd, false, descriptorReady, &ctx);
      if (!f) continue;
      CFRunLoopSourceRef s = CFFileDescriptorCreateRunLoopSource(nullptr, f, 0);
      CFRunLoopAddSource(CFRunLoopGetMain(), s, kCFRunLoopCommonModes);
      it = descriptors_.emplace(fd, std::make_pair(f, s)).first;
    }
    CFOptionFlags types = 0;
    if (fds[i].events & (G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_PRI)) types |= kCFFileDescriptorReadCallBack;
    if (fds[i].events & G_IO_OUT) types |= kCFFileDescriptorWriteCallBack;
    CFFileDescriptorEnableCallBacks(it->second.first, types);
  }
  for (auto it = descriptors_.begin(); it != descriptors_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    CFRunLoopSourceInvalidate(it->second.second);
    CFRelease(it->second.second);
    CFFileDescriptorInvalidate(it->second.first);
    CFRelease(it->second.first);
    it = descriptors_.erase(it);
  }
}

void Backend::descriptorReady(CFFileDescriptorRef, CFOptionFlags, void* info) {
  auto* self = static_cast<Backend*>(info);
  // Heard while another loop runs (a job pumping events): GTK gets its turn
  // there too, so the windows stay live.
  if (self->waitDepth_ == 0) self->pumpGtk();
}

void Backend::waitForInput(double seconds) {
  ++waitDepth_;
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true);
  --waitDepth_;
}

// ---- Windows ----

void Backend::syncWindows() {
  const std::vector<WindowRef> live = Windows();
  if (allDirty_) {
    std::vector<WindowRef> gone;
    for (auto& [w, v] : windows_)
      if (std::find(live.begin(), live.end(), w) == live.end()) gone.push_back(w);
    for (WindowRef w : gone) destroyWindow(w);
  }
  for (WindowRef w : live) {
    auto it = windows_.find(w);
    if (it == windows_.end()) {
      WindowView* v = ensureWindow(w);
      if (v) syncWindow(*v);
    } else if (allDirty_ || dirtyWindows_.count(w)) {
      syncWindow(*it->second);
    } else {
      for (ControlRef c : dirtyControls_)
        if (isLiveControl(c) && c->window == w) syncControl(*it->second, c);
    }
  }
  allDirty_ = false;
  dirtyWindows_.clear();
  dirtyControls_.clear();
  // The model's front window is the front one on the screen.
  WindowRef front = nullptr;
  for (WindowRef w : live)
    if (w->visible) {
      front = w;
      break;
    }
  if (front != front_) {
    front_ = front;
    auto it = windows_.find(front);
    if (it != windows_.end() && it->second->shown) gtk_window_present(GTK_WINDOW(it->second->window));
  }
}

WindowView* Backend::ensureWindow(WindowRef w) {
  auto v = std::make_unique<WindowView>();
  v->ref = w;
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(v->window), "skyloom");
  gtk_window_set_gravity(GTK_WINDOW(v->window), GDK_GRAVITY_STATIC);
  GtkWidget* overlay = gtk_overlay_new();
  v->area = gtk_drawing_area_new();
  gtk_widget_set_size_request(v->area, 1, 1);
  gtk_widget_add_events(v->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  v->fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(overlay), v->area);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), v->fixed);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), v->fixed, TRUE);
  gtk_container_add(GTK_CONTAINER(v->window), overlay);
  gtk_widget_show(v->area);
  gtk_widget_show(v->fixed);
  gtk_widget_show(overlay);
  WindowView* raw = v.get();
  g_signal_connect(v->area, "draw", G_CALLBACK(onDraw), raw);
  g_signal_connect(v->area, "button-press-event", G_CALLBACK(onButton), raw);
  g_signal_connect(v->area, "button-release-event", G_CALLBACK(onButton), raw);
  g_signal_connect(v->area, "motion-notify-event", G_CALLBACK(onMotion), raw);
  g_signal_connect(v->window, "delete-event", G_CALLBACK(onDelete), raw);
  g_signal_connect(v->window, "configure-event", G_CALLBACK(onConfigure), raw);
  g_signal_connect(v->window, "window-state-event", G_CALLBACK(onWindowState), raw);
  g_signal_connect(v->window, "key-press-event", G_CALLBACK(onKey), raw);
  windows_[w] = std::move(v);
  return raw;
}

void Backend::destroyWindow(WindowRef w) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  if (it->second->chooser) gtk_widget_destroy(it->second->chooser);
  gtk_widget_destroy(it->second->window);
  windows_.erase(it);
  if (front_ == w) front_ = nullptr;
}

// Where the window shows. A sheet hangs from the top of its parent, centred.
// A window whose corner the application put in the work area stays there; one
// left outside it (at the nib's origin under the menu strip, or off the
// screen) is centred on the window it opened over, else on the work area.
// Every window is then kept inside the work area where it fits.
GdkRectangle Backend::placement(WindowView& v) {
  WindowRef w = v.ref;
  const Rect& b = w->bounds;
  const Rect& a = model().availableScreen;
  GdkRectangle want{b.left, b.top, std::max(1, b.right - b.left), std::max(1, b.bottom - b.top)};
  auto shownRect = [this](WindowRef o, GdkRectangle* r) {
    auto it = windows_.find(o);
    if (!isLiveWindow(o) || it == windows_.end() || !it->second->shown) return false;
    *r = it->second->applied;
    return true;
  };
  GdkRectangle parent{0, 0, 0, 0};
  if (w->sheetParent && isLiveWindow(w->sheetParent)) {
    if (!shownRect(w->sheetParent, &parent)) {
      const Rect& p = w->sheetParent->bounds;
      parent = GdkRectangle{p.left, p.top, p.right - p.left, p.bottom - p.top};
    }
    want.x = parent.x + (parent.width - want.width) / 2;
    want.y = parent.y;
  } else if (!v.shown && w->visible && !v.openedOver) {
    for (WindowRef o : Windows())
      if (o != w && o->visible && windows_.count(o) && windows_[o]->shown) {
        v.openedOver = o;
        break;
      }
  }
  if (!w->sheetParent) {
    if (std::memcmp(&v.placedFrom, &b, sizeof b) == 0 && v.placed.width > 0) return v.placed;
    const bool cornerInside = b.left >= a.left && b.left < a.right && b.top >= a.top && b.top < a.bottom;
    if (!cornerInside) {
      if (!shownRect(v.openedOver, &parent))
        parent = GdkRectangle{a.left, a.top, a.right - a.left, a.bottom - a.top};
      want.x = parent.x + (parent.width - want.width) / 2;
      want.y = parent.y + (parent.height - want.height) / 2;
    }
  }
  auto keep = [](int at, int size, int low, int high) {
    return size >= high - low ? low : std::clamp(at, low, high - size);
  };
  want.x = keep(want.x, want.width, a.left, a.right);
  want.y = keep(want.y, want.height, a.top, a.bottom);
  if (!w->sheetParent && w->visible) {
    v.placedFrom = b;
    v.placed = want;
  }
  return want;
}

void Backend::applyGeometry(WindowView& v) {
  const GdkRectangle want = placement(v);
  if (sameRect(want, v.applied)) return;
  v.applied = want;
  v.settleUntil = g_get_monotonic_time() + 300000;
  gtk_window_set_default_size(GTK_WINDOW(v.window), want.width, want.height);
  gtk_window_resize(GTK_WINDOW(v.window), want.width, want.height);
  gtk_window_move(GTK_WINDOW(v.window), want.x, want.y);
}

void Backend::syncWindow(WindowView& v) {
  WindowRef w = v.ref;
  gtk_window_set_title(GTK_WINDOW(v.window), w->title.c_str());
  const bool sheet = w->windowClass == kSheetWindowClass || w->windowClass == kSheetAlertWindowClass;
  if (w->sheetParent != v.sheetParent) {
    v.sheetParent = w->sheetParent;
    auto p = windows_.find(w->sheetParent);
    // Not modal on GTK's side: the model's loops decide which window takes
    // input, and a window opened by a sheet's loop must take it.
    gtk_window_set_transient_for(GTK_WINDOW(v.window),
                                 p != windows_.end() ? GTK_WINDOW(p->second->window) : nullptr);
  }
  if (sheet) gtk_window_set_decorated(GTK_WINDOW(v.window), FALSE);
  applyGeometry(v);
  syncControls(v);
  if (isFileDialog(w)) {
    syncFileChooser(v);
    return;
  }
  if (w->visible && !v.shown) {
    v.shown = true;
    gtk_widget_show(v.window);
    gtk_window_move(GTK_WINDOW(v.window), v.applied.x, v.applied.y);
    cursorDirty_ = true;
  } else if (!w->visible && v.shown) {
    v.shown = false;
    gtk_widget_hide(v.window);
  }
  if (v.shown) gtk_widget_queue_draw(v.area);
}

// The file dialogs (Navigation.h) are model windows with a selection field,
// a name field when saving, and OK and Cancel: GTK's file chooser stands
// for them on the screen and answers through those fields and commands.
bool Backend::isFileDialog(WindowRef w) {
  return FindControl(w, kSkyloomNavSelectionSignature, 0) != nullptr && w->windowClass == kMovableModalWindowClass;
}

void Backend::syncFileChooser(WindowView& v) {
  WindowRef w = v.ref;
  const bool waiting = w->visible && w->modalRuns > 0 && !v.chooserAnswered;
  if (!waiting || v.chooser) {
    if (!waiting && v.chooser) {
      gtk_widget_destroy(v.chooser);
      v.chooser = nullptr;
    }
    return;
  }
  ControlRef selection = FindControl(w, kSkyloomNavSelectionSignature, 0);
  ControlRef name = FindControl(w, kSkyloomNavNameSignature, 0);
  std::string lower = w->title;
  for (char& ch : lower) ch = char(g_ascii_tolower(ch));
  const GtkFileChooserAction action = name ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : lower.find("folder") != std::string::npos
                                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  ControlRef ok = nullptr, cancel = nullptr;
  for (ControlRef c : Controls(w)) {
    if (c->command == kHICommandOK) ok = c;
    if (c->command == kHICommandCancel) cancel = c;
  }
  v.chooser = gtk_file_chooser_dialog_new(w->title.c_str(), nullptr, action,
                                          cancel ? cancel->title.c_str() : "Cancel", GTK_RESPONSE_CANCEL,
                                          ok ? ok->title.c_str() : "OK", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_position(GTK_WINDOW(v.chooser), GTK_WIN_POS_CENTER);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(v.chooser);
  gtk_file_chooser_set_select_multiple(fc, action == GTK_FILE_CHOOSER_ACTION_OPEN);
  if (name) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, FALSE);  // the dialog asks itself
    if (!selection->text.empty()) gtk_file_chooser_set_current_folder(fc, selection->text.c_str());
    gtk_file_chooser_set_current_name(fc, name->text.c_str());
  }
  g_signal_connect(v.chooser, "response", CB(+[](GtkDialog* d, gint response, gpointer data) {
    if (!gBackend) return;
    auto* v = static_cast<WindowView*>(data);
    WindowRef w = v->ref;
    std::string paths, fileName;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* l = files; l; l = l->next) {
        auto* path = static_cast<gchar*>(l->data);
        if (!paths.empty()) paths += "\n";
        paths += path;
        g_free(path);
      }
      g_slist_free(files);
    }
    const bool accepted = response == GTK_RESPONSE_ACCEPT && !paths.empty();
    if (accepted && FindControl(w, kSkyloomNavNameSignature, 0)) {
      // Saving: the folder goes in the selection, the file's name in its field.
      const size_t slash = paths.rfind('/');
      fileName = paths.substr(slash + 1);
      paths = slash == 0 ? "/" : paths.substr(0, slash);
    }
    gtk_widget_destroy(v->chooser);
    v->chooser = nullptr;
    v->chooserAnswered = true;
    gBackend->queue([w, accepted, paths, fileName] {
      if (!isLiveWindow(w)) return;
      if (!accepted) {
        UserSendCommand(w, kHICommandCancel);
      } else {
        UserType(FindControl(w, kSkyloomNavSelectionSignature, 0), paths);
        if (ControlRef name = FindControl(w, kSkyloomNavNameSignature, 0)) UserType(name, fileName);
        UserSendCommand(w, kHICommandOK);
      }
      // Still waiting (a refused answer): the chooser comes back.
      auto it = gBackend->windows_.find(w);
      if (it != gBackend->windows_.end()) it->second->chooserAnswered = false;
    });
  }), &v);
  gtk_dialog_set_default_response(GTK_DIALOG(v.chooser), GTK_RESPONSE_ACCEPT);
  // Escape and the close box cancel.
  g_signal_connect(v.chooser, "delete-event", CB(+[](GtkWidget* d, GdkEvent*, gpointer) {
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    return TRUE;
  }), nullptr);
  gtk_widget_show(v.chooser);
  gtk_window_present(GTK_WINDOW(v.chooser));
}

void Backend::syncControls(WindowView& v) {
  const std::vector<ControlRef> list = Controls(v.ref);
  for (auto it = v.controls.begin(); it != v.controls.end();) {
    if (std::find(list.begin(), list.end(), it->first) == list.end()) {
      if (it->second.widget) gtk_widget_destroy(it->second.widget);
      it = v.controls.erase(it);
    } else {
      ++it;
    }
  }
  for (ControlRef c : list) syncControl(v, c);
}

bool drawnByOwner(OSType kind) {
  switch (kind) {
    case kControlKindPushButton:
    case kControlKindBevelButton:
    case kControlKindCheckBox:
    case kControlKindRadioButton:
    case kControlKindRadioGroup:
    case kControlKindPopupButton:
    case kControlKindSlider:
    case kControlKindLittleArrows:
    case kControlKindEditText:
    case kControlKindEditUnicodeText:
    case kControlKindStaticText:
    case kControlKindGroupBox:
    case kControlKindProgressBar:
    case kControlKindChasingArrows:
    case kControlKindTabs:
    case kControlKindSeparator:
    case kControlKindScrollBar:
      return false;
    default:
      return true;
  }
}

std::string itemsKeyOf(ControlRef c) {
  std::string k;
  for (const std::string& s : ControlItems(c)) k += s + '\n';
  return k;
}

void Backend::buildControl(WindowView& v, ControlRef c, ControlView& cv) {
  if (cv.widget) gtk_widget_destroy(cv.widget);
  cv = ControlView{};
  cv.kind = c->kind;
  cv.itemsKey = itemsKeyOf(c);
  const int width = c->bounds.right - c->bounds.left, height = c->bounds.bottom - c->bounds.top;
  const std::vector<std::string> items = ControlItems(c);
  GtkWidget* w = nullptr;
  switch (c->kind) {
    case kControlKindPushButton:
    case kControlKindBevelButton: {
      w = gtk_button_new_with_label("");
      if (c->isDefault) gtk_style_context_add_class(gtk_widget_get_style_context(w), "suggested-action");
      struct Ctx { Backend* b; ControlRef c; };
      g_signal_connect_data(w, "clicked", CB(+[](GtkButton*, gpointer d) {
        auto* x = static_cast<Ctx*>(d);
        if (x->b->syncing_) return;
        ControlRef c = x->c;
        x->b->queue([c] { if (isLiveControl(c)) UserClick(c); });
      }), new Ctx{this, c}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); }, GConnectFlags(0));
      break;
    }
    case kControlKindCheckBox:
    case kControlKindRadioButton: {
      w = c->kind == kControlKindCheckBox ? gtk_check_button_new_with_label("")
                                          : gtk_radio_button_new_with_label(nullptr, "");
      g_object_set_data(G_OBJECT(w), "skyloom-control", c);
      g_signal_connect(w, "toggled", CB(+[](GtkToggleButton*, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        ControlRef c = static_cast<ControlRef>(d);
        gBackend->queue([c] { if (isLiveControl(c)) UserClick(c); });
      }), c);
      break;
    }
    case kControlKindRadioGroup:
    case kControlKindTabs: {
      const bool tabs = c->kind == kControlKindTabs;
      w = gtk_box_new(tabs || width > height * 2 ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 0);
      if (tabs) gtk_widget_set_valign(w, GTK_ALIGN_START);
      GSList* group = nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        GtkWidget* b = tabs ? gtk_toggle_button_new_with_label(items[i].c_str())
                            : gtk_radio_button_new_with_label(group, items[i].c_str());
        if (!tabs) group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(b));
        g_object_set_data(G_OBJECT(b), "skyloom-item", GINT_TO_POINTER(int(i + 1)));
        g_signal_connect(b, "toggled", CB(+[](GtkToggleButton* t, gpointer d) {
          if (!gBackend || gBackend->syncing_ || !gtk_toggle_button_get_active(t)) return;
          ControlRef c = static_cast<ControlRef>(d);
          const SInt32 item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(t), "skyloom-item"));
          gBackend->queue([c, item] { if (isLiveControl(c)) UserChooseItem(c, item); });
        }), c);
        gtk_box_pack_start(GTK_BOX(w), b, tabs ? FALSE : TRUE, TRUE, 0);
        gtk_widget_show(b);
        cv.parts.push_back(b);
      }
      break;
    }
    case kControlKindPopupButton: {
      w = gtk_combo_box_text_new();
      for (const std::string& s : items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), s.c_str());
      g_signal_connect(w, "changed", CB(+[](GtkComboBox* box, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        ControlRef c = static_cast<ControlRef>(d);
        const SInt32 item = gtk_combo_box_get_active(box) + 1;
        if (item < 1) return;
        gBackend->queue([c, item] { if (isLiveControl(c)) UserChooseItem(c, item); });
      }), c);
      break;
    }
    case kControlKindSlider: {
      w = gtk_scale_new_with_range(width >= height ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 0, 1, 1);
      gtk_scale_set_draw_value(GTK_SCALE(w), FALSE);
      if (width < height) gtk_range_set_inverted(GTK_RANGE(w), TRUE);
      g_signal_connect(w, "value-changed", CB(+[](GtkRange* r, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        ControlRef c = static_cast<ControlRef>(d);
        const SInt32 value = SInt32(std::lround(gtk_range_get_value(r)));
        gBackend->queue([c, value] { if (isLiveControl(c)) UserSetValue(c, value); });
      }), c);
      break;
    }
    case kControlKindScrollBar: {
      w = gtk_scrollbar_new(width >= height ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, nullptr);
      g_signal_connect(w, "change-value", CB(+[](GtkRange*, GtkScrollType type, gdouble value, gpointer d) {
        if (!gBackend || gBackend->syncing_) return TRUE;
        ControlRef c = static_cast<ControlRef>(d);
        ControlPartCode part = kControlIndicatorPart;
        switch (type) {
          case GTK_SCROLL_STEP_BACKWARD: case GTK_SCROLL_STEP_UP: case GTK_SCROLL_STEP_LEFT:
            part = kControlUpButtonPart; break;
          case GTK_SCROLL_STEP_FORWARD: case GTK_SCROLL_STEP_DOWN: case GTK_SCROLL_STEP_RIGHT:
            part = kControlDownButtonPart; break;
          case GTK_SCROLL_PAGE_BACKWARD: case GTK_SCROLL_PAGE_UP: case GTK_SCROLL_PAGE_LEFT:
            part = kControlPageUpPart; break;
          case GTK_SCROLL_PAGE_FORWARD: case GTK_SCROLL_PAGE_DOWN: case GTK_SCROLL_PAGE_RIGHT:
            part = kControlPageDownPart; break;
          default: break;
        }
        const SInt32 v = SInt32(std::lround(value));
        gBackend->queue([c, part, v] {
          if (!isLiveControl(c)) return;
          if (part == kControlIndicatorPart) UserDragScrollThumb(c, v);
          else UserClickScrollBarPart(c, part);
        });
        return TRUE;  // the value moves when the model's does
      }), c);
      break;
    }
    case kControlKindLittleArrows: {
      w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      for (int up = 1; up >= 0; --up) {
        GtkWidget* b = gtk_button_new_with_label(up ? "\u25B4" : "\u25BE");
        g_object_set_data(G_OBJECT(b), "skyloom-up", GINT_TO_POINTER(up));
        g_signal_connect(b, "clicked", CB(+[](GtkButton* b, gpointer d) {
          if (!gBackend || gBackend->syncing_) return;
          ControlRef c = static_cast<ControlRef>(d);
          const bool up = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "skyloom-up")) != 0;
          gBackend->queue([c, up] { if (isLiveControl(c)) UserClickArrow(c, up); });
        }), c);
        gtk_box_pack_start(GTK_BOX(w), b, TRUE, TRUE, 0);
        gtk_widget_show(b);
        cv.parts.push_back(b);
      }
      break;
    }
    case kControlKindEditText:
    case kControlKindEditUnicodeText: {
      w = gtk_entry_new();
      // A click gives the model's focus to the field (keys then go there
      // through the window's key handler).
      g_signal_connect(w, "button-press-event", CB(+[](GtkWidget*, GdkEventButton*, gpointer d) {
        if (!gBackend) return FALSE;
        ControlRef c = static_cast<ControlRef>(d);
        gBackend->queue([c] { if (isLiveControl(c)) UserClick(c); });
        return TRUE;
      }), c);
      g_signal_connect(w, "changed", CB(+[](GtkEditable*, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        gBackend->dirtyControls_.insert(static_cast<ControlRef>(d));
        CFRunLoopSourceSignal(gBackend->syncSource_);
      }), c);
      break;
    }
    case kControlKindStaticText:
      w = gtk_label_new("");
      gtk_label_set_xalign(GTK_LABEL(w), 0);
      gtk_label_set_yalign(GTK_LABEL(w), 0);
      gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
      break;
    case kControlKindGroupBox:
      w = gtk_frame_new(nullptr);
      break;
    case kControlKindProgressBar:
      w = gtk_progress_bar_new();
      break;
    case kControlKindChasingArrows:
      w = gtk_spinner_new();
      gtk_spinner_start(GTK_SPINNER(w));
      break;
    case kControlKindSeparator:
      w = gtk_separator_new(width >= height ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
      break;
    default:
      break;
  }
  cv.widget = w;
  if (w) {
    gtk_widget_set_size_request(w, std::max(1, width), std::max(1, height));
    gtk_fixed_put(GTK_FIXED(v.fixed), w, c->bounds.left, c->bounds.top);
    cv.placed = c->bounds;
  }
}

void Backend::syncControl(WindowView& v, ControlRef c) {
  if (!isLiveControl(c) || c->isRoot) return;
  ControlView& cv = v.controls[c];
  if (cv.kind != c->kind || (!drawnByOwner(c->kind) && !cv.widget) ||
      ((c->kind == kControlKindRadioGroup || c->kind == kControlKindTabs || c->kind == kControlKindPopupButton) &&
       cv.itemsKey != itemsKeyOf(c)))
    buildControl(v, c, cv);
  GtkWidget* w = cv.widget;
  if (!w) return;
  const bool wasSyncing = syncing_;
  syncing_ = true;
  const int width = c->bounds.right - c->bounds.left, height = c->bounds.bottom - c->bounds.top;
  if (std::memcmp(&cv.placed, &c->bounds, sizeof(Rect)) != 0) {
    gtk_widget_set_size_request(w, std::max(1, width), std::max(1, height));
    gtk_fixed_move(GTK_FIXED(v.fixed), w, c->bounds.left, c->bounds.top);
    cv.placed = c->bounds;
  }
  gtk_widget_set_sensitive(w, c->enabled && c->active);
  // The help tag is the widget's tool tip while help tags are displayed.
  const char* tip = HMAreHelpTagsDisplayed() && !c->help.empty() ? c->help.c_str() : nullptr;
  gchar* shownTip = gtk_widget_get_tooltip_text(w);
  if (g_strcmp0(shownTip, tip) != 0) gtk_widget_set_tooltip_text(w, tip);
  g_free(shownTip);
  const std::string title = c->title;
  switch (c->kind) {
    case kControlKindPushButton:
    case kControlKindBevelButton:
      gtk_button_set_label(GTK_BUTTON(w), title.c_str());
      break;
    case kControlKindCheckBox:
    case kControlKindRadioButton:
      gtk_button_set_label(GTK_BUTTON(w), title.c_str());
      gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(w), c->value == 2);
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), c->value != 0);
      break;
    case kControlKindRadioGroup:
    case kControlKindTabs:
      for (size_t i = 0; i < cv.parts.size(); ++i)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(cv.parts[i]), c->value == SInt32(i + 1));
      break;
    case kControlKindPopupButton:
      gtk_combo_box_set_active(GTK_COMBO_BOX(w), c->value >= 1 ? c->value - 1 : -1);
      break;
    case kControlKindSlider:
      gtk_range_set_range(GTK_RANGE(w), c->minimum, std::max(c->maximum, c->minimum + 1));
      gtk_range_set_value(GTK_RANGE(w), c->value);
      break;
    case kControlKindScrollBar: {
      const double page = std::max<SInt32>(c->viewSize, 1);
      GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(w));
      gtk_adjustment_configure(a, c->value, c->minimum, std::max(c->maximum, c->minimum) + page, 1, page, page);
      break;
    }
    case kControlKindEditText:
    case kControlKindEditUnicodeText: {
      if (c->text != gtk_entry_get_text(GTK_ENTRY(w))) gtk_entry_set_text(GTK_ENTRY(w), c->text.c_str());
      if (FocusedControl(v.ref) == c && !gtk_widget_has_focus(w)) gtk_widget_grab_focus(w);
      // The model's selection (the whole text after a Tab), or its insertion point.
      gtk_editable_select_region(GTK_EDITABLE(w), c->selStart, c->selEnd);
      break;
    }
    case kControlKindStaticText:
      gtk_label_set_text(GTK_LABEL(w), (c->text.empty() ? title : c->text).c_str());
      break;
    case kControlKindGroupBox:
      gtk_frame_set_label(GTK_FRAME(w), title.empty() ? nullptr : title.c_str());
      break;
    case kControlKindProgressBar:
      if (c->indeterminate)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w));
      else
        gtk_progress_bar_set_fraction(
            GTK_PROGRESS_BAR(w),
            c->maximum > c->minimum ? std::clamp(double(c->value - c->minimum) / (c->maximum - c->minimum), 0.0, 1.0)
                                    : 0.0);
      break;
    default:
      break;
  }
  gtk_widget_set_visible(w, IsControlVisible(c));
  syncing_ = wasSyncing;
}

ControlRef Backend::paneAt(WindowView& v, Point where) {
  const std::vector<ControlRef> list = Controls(v.ref);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    ControlRef c = *it;
    if (c->isRoot || !drawnByOwner(c->kind) || !IsControlVisible(c)) continue;
    const Rect& b = c->bounds;
    if (where.h >= b.left && where.h < b.right && where.v >= b.top && where.v < b.bottom) return c;
  }
  return nullptr;
}

gboolean Backend::onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  if (!isLiveWindow(v->ref)) return TRUE;
  auto* surface = static_cast<cairo_surface_t*>(SkyloomPortSurface(GetWindowPort(v->ref)));
  if (surface) {
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
  }
  return TRUE;
}

gboolean Backend::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowRef w = static_cast<WindowView*>(data)->ref;
  gBackend->queue([w] { if (isLiveWindow(w)) UserCloseWindow(w); });
  return TRUE;  // the window goes when the model's does
}

gboolean Backend::onConfigure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  int x = e->x, y = e->y;
  if (GdkWindow* g = gtk_widget_get_window(widget)) gdk_window_get_origin(g, &x, &y);
  const GdkRectangle now{x, y, e->width, e->height};
  if (sameRect(now, v->applied) || !v->shown || g_get_monotonic_time() < v->settleUntil) return FALSE;
  WindowRef w = v->ref;
  if (w->sheetParent) return FALSE;
  const Rect proposed{SInt16(now.y), SInt16(now.x), SInt16(now.y + now.height), SInt16(now.x + now.width)};
  // The user moved or sized it: the model decides, and the window then
  // takes the bounds the model kept.
  v->applied = now;
  gBackend->queue([w, proposed] {
    if (isLiveWindow(w)) UserResizeWindow(w, proposed);
  });
  return FALSE;
}

gboolean Backend::onWindowState(GtkWidget* widget, GdkEventWindowState* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  if ((e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
    WindowRef w = v->ref;
    v->applied = GdkRectangle{0, 0, 0, 0};
    gBackend->queue([w] { if (isLiveWindow(w)) UserZoomWindow(w); });
  }
  return FALSE;
}

gboolean Backend::onKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  WindowRef w = static_cast<WindowView*>(data)->ref;
  struct Named { guint keyval; char ch; UInt32 code; };
  static const Named named[] = {
      {GDK_KEY_Return, '\r', 36}, {GDK_KEY_KP_Enter, 3, 76}, {GDK_KEY_Escape, 27, 53},
      {GDK_KEY_BackSpace, '\b', 51}, {GDK_KEY_Tab, '\t', 48}, {GDK_KEY_ISO_Left_Tab, '\t', 48},
      {GDK_KEY_Delete, 127, 117}, {GDK_KEY_Left, 28, 123}, {GDK_KEY_Right, 29, 124},
      {GDK_KEY_Down, 31, 125}, {GDK_KEY_Up, 30, 126}, {GDK_KEY_Home, 1, 115}, {GDK_KEY_End, 4, 119},
  };
  char ch = 0;
  UInt32 code = 0;
  for (const Named& n : named)
    if (n.keyval == e->keyval) {
      ch = n.ch;
      code = n.code;
    }
  if (!ch) {
    const gunichar u = gdk_keyval_to_unicode(e->keyval);
    if (u == 0 || u >= 0x80) return TRUE;
    ch = char(u);
  }
  const UInt32 modifiers = macModifiers(e->state);
  if (modifiers & cmdKey) {
    gBackend->queue([ch] { UserPressMenuKey(ch); });
    return TRUE;
  }
  const bool repeat = false;
  gBackend->queue([w, ch, code, modifiers, repeat] {
    if (isLiveWindow(w)) UserKey(w, ch, code, modifiers, repeat);
  });
  return TRUE;  // the field shows what the model typed
}

gboolean Backend::onButton(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  if (e->button != 1 || (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE)) return TRUE;
  const Point where{SInt16(std::lround(e->y)), SInt16(std::lround(e->x))};
  if (e->type == GDK_BUTTON_PRESS) {
    gint doubleTime = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleTime, nullptr);
    const bool again = e->time - v->lastPressTime < guint32(doubleTime) && std::abs(where.h - v->lastPressX) < 5 &&
                       std::abs(where.v - v->lastPressY) < 5;
    v->clickCount = again ? v->clickCount + 1 : 1;
    v->lastPressTime = e->time;
    v->lastPressX = where.h;
    v->lastPressY = where.v;
  }
  WindowRef w = v->ref;
  // A click in a window behind the front one brings it forward, as the
  // window manager does; the click goes no further.
  if (e->type == GDK_BUTTON_PRESS && w != gBackend->front_ && model().modalStack.empty() &&
      model().alertStack.empty()) {
    v->pressTaken = true;
    gBackend->queue([w] { if (isLiveWindow(w)) SelectWindow(w); });
    return TRUE;
  }
  if (e->type == GDK_BUTTON_RELEASE && v->pressTaken) {
    v->pressTaken = false;
    return TRUE;
  }
  ControlRef over = gBackend->paneAt(*v, where);
  const EventKind kind = e->type == GDK_BUTTON_PRESS ? kEventMouseDown : kEventMouseUp;
  const UInt32 modifiers = macModifiers(e->state), clicks = v->clickCount;
  gBackend->queue([w, kind, where, modifiers, clicks, over] {
    if (isLiveWindow(w)) UserMouseInWindow(w, kind, where, modifiers, clicks, isLiveControl(over) ? over : nullptr);
  });
  return TRUE;
}

gboolean Backend::onMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  const Point where{SInt16(std::lround(e->y)), SInt16(std::lround(e->x))};
  WindowRef w = v->ref;
  const EventKind kind = (e->state & GDK_BUTTON1_MASK) ? kEventMouseDragged : kEventMouseMoved;
  const UInt32 modifiers = macModifiers(e->state);
  ControlRef over = gBackend->paneAt(*v, where);
  // Only the latest position matters while the handlers are busy.
  gBackend->queue([w, kind, where, modifiers, over] {
    if (isLiveWindow(w)) UserMouseInWindow(w, kind, where, modifiers, 1, isLiveControl(over) ? over : nullptr);
  });
  return TRUE;
}

// ---- The menu bar ----

std::string Backend::menuKey(MenuRef m, int depth) {
  std::string k = std::to_string(reinterpret_cast<uintptr_t>(m)) + ":" + std::to_string(m->items.size()) + "[";
  if (depth < 8)
    for (const MenuItemRec& it : m->items) {
      k += it.separator ? "-" : "i";
      if (MenuRef sub = internal::submenuOf(it)) k += menuKey(sub, depth + 1);
    }
  return k + "]";
}

void Backend::openMenu(MenuRef menu, GtkWidget* gtkMenu) {
  if (!isLiveMenu(menu)) return;
  // Opening a menu asks its handlers to enable its items first.
  MenuRef p = menu;
  internal::sendSimpleEvent(&p->target, kEventClassMenu, kEventMenuEnableItems, kEventParamDirectObject,
                            typeMenuRef, &p, sizeof p);
  if (isLiveMenu(menu)) syncMenuItems(gtkMenu, menu);
}

void Backend::attachMenu(GtkWidget* item, GtkWidget* gtkMenu) {
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtkMenu);
  g_signal_connect(item, "select", CB(+[](GtkMenuItem* mi, gpointer) {
    if (!gBackend) return;
    GtkWidget* sm = gtk_menu_item_get_submenu(mi);
    auto f = gBackend->gtkMenus_.find(sm);
    if (f != gBackend->gtkMenus_.end()) gBackend->openMenu(f->second, sm);
  }), nullptr);
}

void Backend::fillMenu(GtkWidget* gtkMenu, MenuRef menu) {
  gtkMenus_[gtkMenu] = menu;
  for (size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItemRec& it = menu->items[i];
    GtkWidget* item = it.separator ? gtk_separator_menu_item_new() : gtk_check_menu_item_new_with_label("");
    gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), item);
    gtk_widget_show(item);
    if (it.separator) continue;
    if (MenuRef sub = internal::submenuOf(it)) {
      GtkWidget* subMenu = gtk_menu_new();
      fillMenu(subMenu, sub);
      attachMenu(item, subMenu);
      continue;
    }
    g_object_set_data(G_OBJECT(item), "skyloom-item", GINT_TO_POINTER(int(i + 1)));
    g_signal_connect(item, "activate", CB(+[](GtkMenuItem* mi, gpointer d) {
      if (!gBackend || gBackend->syncing_) return;
      auto f = gBackend->gtkMenus_.find(static_cast<GtkWidget*>(d));
      if (f == gBackend->gtkMenus_.end()) return;
      MenuRef m = f->second;
      const MenuItemIndex index = MenuItemIndex(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "skyloom-item")));
      gBackend->queue([m, index] { if (isLiveMenu(m)) UserChooseMenuItem(m, index); });
    }), gtkMenu);
  }
  g_signal_connect(gtkMenu, "show", CB(+[](GtkWidget*, gpointer) { if (gBackend) ++gBackend->openMenus_; }),
                   nullptr);
  g_signal_connect(gtkMenu, "hide", CB(+[](GtkWidget*, gpointer) {
    if (!gBackend) return;
    --gBackend->openMenus_;
    CFRunLoopSourceSignal(gBackend->syncSource_);
  }), nullptr);
  syncMenuItems(gtkMenu, menu);
}

void Backend::syncMenuItems(GtkWidget* gtkMenu, MenuRef menu) {
  const bool wasSyncing = syncing_;
  syncing_ = true;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtkMenu));
  size_t i = 0;
  for (GList* l = children; l && i < menu->items.size(); l = l->next, ++i) {
    const MenuItemRec& it = menu->items[i];
    if (it.separator) continue;
    GtkWidget* item = GTK_WIDGET(l->data);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), it.text.c_str());
    gtk_widget_set_sensitive(item, menu->enabled && it.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(item))
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                     it.mark != noMark && !(it.cmdChar == hMenuCmd));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_ACCEL_LABEL(label)) {
      if (it.key.size() == 1)
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), gdk_unicode_to_keyval(g_unichar_tolower(it.key[0])),
                                  GDK_CONTROL_MASK);
      else
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType(0));
    }
    if (MenuRef sub = internal::submenuOf(it))
      if (GtkWidget* sm = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) syncMenuItems(sm, sub);
  }
  g_list_free(children);
  syncing_ = wasSyncing;
}

void Backend::syncMenuBar() {
  menusDirty_ = false;
  if (!menuWindow_) {
    menuWindow_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(menuWindow_), "skyloom-menubar");
    gtk_window_set_decorated(GTK_WINDOW(menuWindow_), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(menuWindow_), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_title(GTK_WINDOW(menuWindow_), "Skyloom");
    const Rect& screen = model().screen;
    gtk_widget_set_size_request(menuWindow_, screen.right - screen.left, kMenuBarHeight);
    gtk_window_move(GTK_WINDOW(menuWindow_), screen.left, screen.top);
    gtk_window_set_resizable(GTK_WINDOW(menuWindow_), FALSE);
    g_signal_connect(menuWindow_, "delete-event", G_CALLBACK(gtk_true), nullptr);
  }
  std::string key;
  for (MenuRef m : MenuBar()) key += menuKey(m) + MenuTitle(m) + ";";
  if (key != menuBarKey_) {
    menuBarKey_ = key;
    if (menuBar_) gtk_widget_destroy(menuBar_);
    gtkMenus_.clear();
    menuBar_ = gtk_menu_bar_new();
    for (MenuRef m : MenuBar()) {
      GtkWidget* top = gtk_menu_item_new_with_label(MenuTitle(m).c_str());
      GtkWidget* gtkMenu = gtk_menu_new();
      fillMenu(gtkMenu, m);
      attachMenu(top, gtkMenu);
      gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
      gtk_widget_show(top);
    }
    gtk_container_add(GTK_CONTAINER(menuWindow_), menuBar_);
    gtk_widget_show(menuBar_);
  } else {
    for (auto& [gtkMenu, m] : gtkMenus_)
      if (isLiveMenu(m)) syncMenuItems(gtkMenu, m);
  }
  if (!gtk_widget_get_visible(menuWindow_)) {
    gtk_widget_show(menuWindow_);
    gtk_window_move(GTK_WINDOW(menuWindow_), model().screen.left, model().screen.top);
  }
}

// ---- Alerts, the colour chooser and the cursor ----

void Backend::syncAlert() {
  alertDirty_ = false;
  DialogRef current = CurrentAlert();
  if (current == alertShown_) return;
  if (alertDialog_) {
    gtk_widget_destroy(alertDialog_);
    alertDialog_ = nullptr;
  }
  alertShown_ = current;
  const AlertRecord* info = current ? AlertInfo(current) : nullptr;
  if (!info) return;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (info->type) {
    case kAlertStopAlert: type = GTK_MESSAGE_ERROR; break;
    case kAlertNoteAlert: type = GTK_MESSAGE_INFO; break;
    case kAlertCautionAlert: type = GTK_MESSAGE_WARNING; break;
    default: break;
  }
  GtkWindow* parent = nullptr;
  auto f = windows_.find(front_);
  if (f != windows_.end()) parent = GTK_WINDOW(f->second->window);
  alertDialog_ = gtk_message_dialog_new(parent, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", info->title.c_str());
  if (!info->message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alertDialog_), "%s", info->message.c_str());
  for (size_t i = info->buttons.size(); i-- > 0;)
    if (!info->buttons[i].empty())
      gtk_dialog_add_button(GTK_DIALOG(alertDialog_), info->buttons[i].c_str(), int(i + 1));
  gtk_dialog_set_default_response(GTK_DIALOG(alertDialog_), kAlertStdAlertOKButton);
  g_signal_connect(alertDialog_, "response", CB(+[](GtkDialog*, gint response, gpointer d) {
    if (!gBackend || response < 1) return;
    DialogRef alert = static_cast<DialogRef>(d);
    gBackend->queue([alert, response] {
      if (CurrentAlert() == alert) UserAnswerAlert(alert, DialogItemIndex(response));
    });
  }), current);
  g_signal_connect(alertDialog_, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_widget_show(alertDialog_);
}

void Backend::syncColorPicker() {
  const ColorPickerRecord& p = ColorPicker();
  const bool waiting = p.shown && !model().colorPickerAnswered;
  if (!waiting) {
    if (colorDialog_) {
      gtk_widget_destroy(colorDialog_);
      colorDialog_ = nullptr;
    }
    return;
  }
  if (colorDialog_) return;
  colorDialog_ = gtk_color_chooser_dialog_new(p.prompt.c_str(), nullptr);
  const GdkRGBA start{p.start.red / 65535.0, p.start.green / 65535.0, p.start.blue / 65535.0, 1.0};
  gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(colorDialog_), FALSE);
  gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(colorDialog_), &start);
  g_signal_connect(colorDialog_, "response", CB(+[](GtkDialog* d, gint response, gpointer) {
    if (!gBackend) return;
    if (response == GTK_RESPONSE_OK) {
      GdkRGBA c;
      gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(d), &c);
      const RGBColor colour{UInt16(std::lround(c.red * 65535)), UInt16(std::lround(c.green * 65535)),
                            UInt16(std::lround(c.blue * 65535))};
      gBackend->queue([colour] { UserAnswerColorPicker(&colour); });
    } else {
      gBackend->queue([] { UserAnswerColorPicker(nullptr); });
    }
  }), nullptr);
  g_signal_connect(colorDialog_, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_widget_show(colorDialog_);
}

const char* cursorName(ThemeCursor c) {
  switch (c) {
    case kThemeIBeamCursor: return "text";
    case kThemeCrossCursor: return "crosshair";
    case kThemePlusCursor: return "cell";
    case kThemeWatchCursor:
    case kThemeSpinningCursor: return "wait";
    case kThemeClosedHandCursor: return "grabbing";
    case kThemeOpenHandCursor: return "grab";
    case kThemePointingHandCursor: return "pointer";
    default: return "default";
  }
}

void Backend::syncCursor() {
  cursorDirty_ = false;
  cursor_ = CurrentCursor();
  GdkDisplay* display = gdk_display_get_default();
  GdkCursor* cursor = gdk_cursor_new_from_name(display, cursorName(cursor_));
  for (auto& [w, v] : windows_)
    if (GdkWindow* g = gtk_widget_get_window(v->window)) gdk_window_set_cursor(g, cursor);
  if (cursor) g_object_unref(cursor);
}

// ---- Test support ----

void Backend::Settle() {
  GdkDisplay* display = gdk_display_get_default();
  for (int round = 0; round < 4; ++round) {
    runQueued();
    Sync();
    pumpGtk();
    gdk_display_sync(display);
    g_usleep(20000);
    pumpGtk();
  }
}

}  // namespace

bool AttachBackend() {
  if (gBackend) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // GTK takes the user's locale; numbers in logs, tables and fields stay in
  // the C form whatever it is.
  setlocale(LC_NUMERIC, "C");
  // The model's screen is the display's first monitor, the menu strip at its top.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const Rect full{SInt16(g.y), SInt16(g.x), SInt16(g.y + g.height), SInt16(g.x + g.width)};
    SetScreenBounds(full, Rect{SInt16(full.top + kMenuBarHeight), full.left, full.bottom, full.right});
  }
  auto* b = new Backend();
  SetUserAgent(b);
  b->Sync();
  return true;
}

void DetachBackend() {
  if (!gBackend) return;
  if (GetUserAgent() == gBackend) SetUserAgent(nullptr);
  delete gBackend;
}

bool IsAttached() { return gBackend != nullptr; }

UserAgent* BackendAgent() { return gBackend; }

void Settle() {
  if (gBackend) gBackend->Settle();
}

unsigned long WindowXID(WindowRef window) { return gBackend ? gBackend->XidOf(window) : 0; }

std::string WidgetToolTip(ControlRef control) {
  const ControlView* cv = gBackend ? gBackend->ViewOf(control) : nullptr;
  if (!cv) return "";
  gchar* tip = gtk_widget_get_tooltip_text(cv->widget);
  std::string out = tip ? tip : "";
  g_free(tip);
  return out;
}

bool WidgetValue(ControlRef control, SInt32* value) {
  const ControlView* cv = gBackend ? gBackend->ViewOf(control) : nullptr;
  if (!cv) return false;
  GtkWidget* w = cv->widget;
  switch (cv->kind) {
    case kControlKindCheckBox:
    case kControlKindRadioButton:
      *value = gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(w))   ? 2
               : gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? 1
                                                                    : 0;
      return true;
    case kControlKindRadioGroup:
    case kControlKindTabs:
      *value = 0;
      for (size_t i = 0; i < cv->parts.size(); ++i)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(cv->parts[i]))) *value = SInt32(i + 1);
      return true;
    case kControlKindPopupButton:
      *value = gtk_combo_box_get_active(GTK_COMBO_BOX(w)) + 1;
      return true;
    case kControlKindSlider:
    case kControlKindScrollBar:
      *value = SInt32(std::lround(gtk_range_get_value(GTK_RANGE(w))));
      return true;
    default:
      return false;
  }
}

namespace {

bool screenRectOf(GtkWidget* widget, int rect[4]) {
  if (!widget || !gtk_widget_get_mapped(widget)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* g = gtk_widget_get_window(top);
  if (!g) return false;
  int ox = 0, oy = 0, tx = 0, ty = 0;
  gdk_window_get_origin(g, &ox, &oy);
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &tx, &ty)) return false;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  rect[0] = ox + tx;
  rect[1] = oy + ty;
  rect[2] = a.width;
  rect[3] = a.height;
  return true;
}

}  // namespace

bool WindowOnScreen(WindowRef window, int rect[4]) {
  if (!gBackend) return false;
  GtkWidget* w = gBackend->WindowOf(window);
  if (!w || !gtk_widget_get_mapped(w)) return false;
  GdkWindow* g = gtk_widget_get_window(w);
  gdk_window_get_origin(g, &rect[0], &rect[1]);
  rect[2] = gdk_window_get_width(g);
  rect[3] = gdk_window_get_height(g);
  return true;
}

bool FileChooserOnScreen(WindowRef dialogWindow, int rect[4]) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  if (!w || !gtk_widget_get_mapped(w)) return false;
  GdkWindow* g = gtk_widget_get_window(w);
  gdk_window_get_origin(g, &rect[0], &rect[1]);
  rect[2] = gdk_window_get_width(g);
  rect[3] = gdk_window_get_height(g);
  return true;
}

bool PickInFileChooser(WindowRef dialogWindow, const std::string& path) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  return w && gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(w), path.c_str());
}

std::vector<std::string> FileChooserSelection(WindowRef dialogWindow) {
  std::vector<std::string> paths;
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  if (!w) return paths;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(w));
  for (GSList* l = files; l; l = l->next) {
    paths.emplace_back(static_cast<gchar*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return paths;
}

bool AnswerFileChooser(WindowRef dialogWindow, bool accept) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  if (!w) return false;
  gtk_dialog_response(GTK_DIALOG(w), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return true;
}

void RequestClose(WindowRef window) {
  if (GtkWidget* w = gBackend ? gBackend->WindowOf(window) : nullptr) gtk_window_close(GTK_WINDOW(w));
}

bool MenuItemCenter(MenuRef menu, MenuItemIndex item, int* x, int* y) {
  if (!gBackend) return false;
  GtkWidget* gtkMenu = gBackend->GtkMenuOf(menu);
  if (!gtkMenu) return false;
  GtkWidget* target = nullptr;
  if (item == 0) {
    target = gtk_menu_get_attach_widget(GTK_MENU(gtkMenu));
  } else {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtkMenu));
    if (GList* l = g_list_nth(children, item - 1)) target = GTK_WIDGET(l->data);
    g_list_free(children);
  }
  int r[4];
  if (!screenRectOf(target, r)) return false;
  *x = r[0] + r[2] / 2;
  *y = r[1] + r[3] / 2;
  return true;
}

bool GrabScreen(std::vector<unsigned>* pixels, int* width, int* height, const std::string& pngPath) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return false;
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!pb) return false;
  bool ok = true;
  if (!pngPath.empty()) ok = gdk_pixbuf_save(pb, pngPath.c_str(), "png", nullptr, nullptr) != FALSE;
  if (pixels) {
    const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    const guchar* data = gdk_pixbuf_get_pixels(pb);
    pixels->assign(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = data + size_t(y) * stride + size_t(x) * channels;
        (*pixels)[size_t(y) * w + x] = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
      }
  }
  if (width) *width = w;
  if (height) *height = h;
  g_object_unref(pb);
  return ok;
}

}  // namespace skyloom::ui::gtk
