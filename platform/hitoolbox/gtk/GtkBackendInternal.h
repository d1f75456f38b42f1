// The insides of the GTK mirror, shared by its files: GtkBackend.cpp (the
// agent, the run loop and the calls of GtkBackend.h), GtkWindows.cpp (window
// mirroring and the input it queues), GtkControls.cpp (widget creation),
// GtkFileChooser.cpp, GtkMenus.cpp (the menu bar) and GtkDialogs.cpp (alerts,
// the colour chooser, the cursor). Main thread only.
#pragma once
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
inline namespace mirror {

using internal::isLiveControl;
using internal::isLiveMenu;
using internal::isLiveWindow;
using internal::model;

constexpr int kMenuBarHeight = 22;

inline bool isLive(WindowRef w) { return isLiveWindow(w); }
inline bool isLive(ControlRef c) { return isLiveControl(c); }
inline bool isLive(MenuRef m) { return isLiveMenu(m); }
inline bool isLive(DialogRef d) { return d && model().liveDialogs.count(d) != 0; }

// A window, control, menu or alert as it was when GTK reported the user's input on it.
// The input waits in the queue until a loop asks for it; by then the record
// may be disposed and another made in its memory, which must not take it.
template <typename Ref>
struct Held {
  Ref ref = nullptr;
  UInt64 serial = 0;
  explicit Held(Ref r) : ref(r), serial(isLive(r) ? r->serial : 0) {}
  // The same record, still live.
  bool Live() const { return serial != 0 && isLive(ref) && ref->serial == serial; }
};

// A control's widget; it goes when the control is disposed.
struct ControlView {
  GtkWidget* widget = nullptr;          // placed in the window's fixed
  std::vector<GtkWidget*> parts;        // items of radio groups and tabs, arrows
  OSType kind = 0;
  std::string itemsKey;                 // the items it was built with
  Rect placed{0, 0, 0, 0};
};

// The on-screen view of one model window: it goes the moment the window is
// disposed, so a window made later in the same memory gets one of its own.
struct WindowView {
  WindowRef ref = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* scroller = nullptr;  // scrolls the content where the work area cannot hold it
  GtkWidget* area = nullptr;      // the backing image, the content's size
  GtkWidget* fixed = nullptr;     // the controls
  GtkGesture* press = nullptr;  // sees every press in the window before its widgets do
  std::map<ControlRef, ControlView> controls;
  GdkRectangle applied{0, 0, 0, 0};  // the screen geometry last given to it
  gint64 settleUntil = 0;            // configure events before this are ours
  bool shown = false;
  WindowRef sheetParent = nullptr;
  guint32 lastPressTime = 0;
  int lastPressX = -100, lastPressY = -100;
  UInt32 clickCount = 1;
  GtkWidget* chooser = nullptr;  // a file dialog's GTK chooser, while it is up
  // Each radio set (by the control it is embedded in) is one GTK group with
  // a hidden member that is on while none of the set is.
  std::map<ControlRef, GtkWidget*> radioNone;
  // The user answered the chooser: none is made again for this run of the
  // dialog unless the dialog refuses the answer.
  bool chooserAnswered = false;
  WindowRef openedOver = nullptr;  // the front window when it first showed
  Rect placedFrom{0, 0, 0, 0};     // the model bounds its place was worked out from
  GdkRectangle placed{0, 0, 0, 0};
};

class Backend;
extern Backend* gBackend;

class Backend : public UserAgent, public Observer {
 public:
  Backend();
  ~Backend() override;

  bool Act(const LoopState& state) override;
  void Changed(const ChangeNote& note) override;

  void Sync();
  void Settle();
  // The window's view (null when it has none yet).
  WindowView* viewOf(WindowRef w) {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // The widget mirroring the control, with its parts (null when it has none).
  const ControlView* ViewOf(ControlRef c) {
    if (!isLiveControl(c)) return nullptr;
    WindowView* v = viewOf(c->window);
    if (!v) return nullptr;
    auto cv = v->controls.find(c);
    return cv == v->controls.end() || !cv->second.widget ? nullptr : &cv->second;
  }
  GtkWidget* WindowOf(WindowRef w) {
    WindowView* v = viewOf(w);
    return v ? v->window : nullptr;
  }
  GtkWidget* AlertDialog() { return alertDialog_; }
  GtkWidget* NoticeDialog() { return noticeDialog_; }
  GtkWidget* ChooserOf(WindowRef w) {
    WindowView* v = viewOf(w);
    return v ? v->chooser : nullptr;
  }
  long ChoosersMade() const { return choosersMade_; }
  // The GtkMenu that shows the model menu, and the menu-bar item that opens it.
  GtkWidget* GtkMenuOf(MenuRef m) {
    for (auto& [g, menu] : gtkMenus_)
      if (menu == m) return g;
    return nullptr;
  }
  unsigned long XidOf(WindowRef w) {
    WindowView* v = viewOf(w);
    if (!v || !gtk_widget_get_realized(v->window)) return 0;
    GdkWindow* g = gtk_widget_get_window(v->window);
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
  void destroyControl(WindowRef w, ControlRef c);
  void syncWindow(WindowView& v);
  GdkRectangle placement(WindowView& v);
  // The part of a window of that size that the work area holds: a window
  // too large for it keeps the work area's size, with room for the scroll
  // bars that then reach the rest.
  GdkRectangle fitted(WindowView& v, GdkRectangle want);
  void applyGeometry(WindowView& v);
  void syncControls(WindowView& v);
  void syncControl(WindowView& v, ControlRef c);
  void buildControl(WindowView& v, ControlRef c, ControlView& cv);
  ControlRef paneAt(WindowView& v, Point where);
  // The frontmost window the user sees (a file dialog's chooser while it is
  // up), which an alert is centred on; null when none shows.
  GtkWindow* frontShown();
  // Puts the alert and the notice up back above the windows (GtkWindows.cpp).
  void keepDialogsInFront();
  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data);
  static gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer data);
  static gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer data);
  static void onAnyPress(GtkGestureMultiPress* gesture, gint presses, gdouble x, gdouble y, gpointer data);
  static gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer data);

  // ---- The theme ----
  // The windows' backing images take the theme's window background, so the
  // theme's text colours stand out from it whatever the theme is.
  void followTheme();
  static void onThemeSetting(GObject*, GParamSpec*, gpointer data);
  guint themeIdle_ = 0;
  std::vector<gulong> themeSignals_;

  // ---- Menus, alerts, colour chooser, cursor ----
  void syncMenuBar();
  void fillMenu(GtkWidget* gtkMenu, MenuRef menu);
  // Hangs gtkMenu under item; selecting item brings the menu's items up to date.
  static void attachMenu(GtkWidget* item, GtkWidget* gtkMenu);
  // The item at position index (from 0) of gtkMenu; choosing it sends the
  // model item's command.
  static GtkWidget* commandItem(GtkWidget* gtkMenu, size_t index, bool check);
  void syncMenuItems(GtkWidget* gtkMenu, MenuRef menu);
  std::string menuKey(MenuRef menu, int depth = 0);
  void openMenu(MenuRef menu, GtkWidget* gtkMenu);
  GtkWidget* messageDialog(const AlertRecord& info);
  void syncAlert();
  void syncNotice();
  void syncColorPicker();
  bool isFileDialog(WindowRef w);
  void syncFileChooser(WindowView& v);
  void syncCursor();

  std::map<WindowRef, std::unique_ptr<WindowView>> windows_;
  std::set<WindowRef> dirtyWindows_;
  std::set<ControlRef> dirtyControls_;
  std::set<CGrafPtr> dirtyPorts_;
  std::set<WindowRef> drawnWindows_;
  bool allDirty_ = true, menusDirty_ = true, alertDirty_ = true, noticeDirty_ = true, cursorDirty_ = true;
  bool syncing_ = false;  // widgets are being set from the model: their signals are ours
  int waitDepth_ = 0;
  WindowRef front_ = nullptr;
  bool restacked_ = false;  // a window was shown or brought forward: it may cover the alert or notice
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
  long noticeShown_ = -1;  // the model's notice the dialog shows
  GtkWidget* noticeDialog_ = nullptr;
  GtkWidget* colorDialog_ = nullptr;
  long choosersMade_ = 0;
  ThemeCursor cursor_ = kThemeArrowCursor;
  GtkCssProvider* css_ = nullptr;
};

// Controls whose face the window's own drawing shows (GtkControls.cpp).
bool drawnByOwner(OSType kind);
// GTK's own dialogs (GtkDialogs.cpp): kept inside the work area and centred
// there, and given the keyboard once they show.
void fitInWorkArea(GtkWidget* dialog);
void takeKeyboardWhenShown(GtkWidget* dialog);

}  // namespace mirror
}  // namespace skyloom::ui::gtk
