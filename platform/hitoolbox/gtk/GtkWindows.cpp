// Window mirroring: one GTK window for each model window, placed, sized and
// shown as the model has it, its backing image drawn from the window's port;
// the clicks, keys and moves it receives are queued as the user's actions.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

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
    if (const WindowView* view = viewOf(front); view && view->shown) {
      gtk_window_present(GTK_WINDOW(view->window));
      restacked_ = true;
    }
  }
  if (restacked_) keepDialogsInFront();
}

// A window shown or brought forward goes above every other on the screen:
// the X server stacks the window mapped or raised last on top, and a window
// manager puts it above a dialog that hangs on another window. An alert or a
// notice up at the time would be covered and go unread (a notice of the
// start, under the preview that a script's StartCamera opens): each now
// hangs on the front window and is raised again, the alert last. The alert
// keeps the keyboard; a notice leaves it where it is.
void Backend::keepDialogsInFront() {
  restacked_ = false;
  GtkWindow* front = frontShown();
  for (GtkWidget* dialog : {noticeDialog_, alertDialog_}) {
    if (!dialog) continue;
    if (gtk_window_get_transient_for(GTK_WINDOW(dialog)) != front)
      gtk_window_set_transient_for(GTK_WINDOW(dialog), front);
    GdkWindow* g = gtk_widget_get_window(dialog);
    if (!g || !gtk_widget_get_mapped(dialog)) continue;
    if (dialog == alertDialog_ && GDK_IS_X11_WINDOW(g))
      gdk_window_focus(g, gdk_x11_get_server_time(g));
    else
      gdk_window_raise(g);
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
  // The content scrolls where the window is larger than the work area; the
  // scroll bars take room of their own rather than covering controls.
  v->scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(v->scroller), "skyloom-content");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(v->scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(v->scroller), FALSE);
  gtk_container_add(GTK_CONTAINER(v->scroller), overlay);
  // A control given the keyboard (by Tab) is scrolled into sight.
  gtk_container_set_focus_vadjustment(GTK_CONTAINER(v->fixed),
                                      gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(v->scroller)));
  gtk_container_set_focus_hadjustment(GTK_CONTAINER(v->fixed),
                                      gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(v->scroller)));
  gtk_container_add(GTK_CONTAINER(v->window), v->scroller);
  gtk_widget_show(v->area);
  gtk_widget_show(v->fixed);
  gtk_widget_show(overlay);
  gtk_widget_show_all(v->scroller);
  WindowView* raw = v.get();
  g_signal_connect(v->area, "draw", G_CALLBACK(onDraw), raw);
  g_signal_connect(v->area, "button-press-event", G_CALLBACK(onButton), raw);
  g_signal_connect(v->area, "button-release-event", G_CALLBACK(onButton), raw);
  g_signal_connect(v->area, "motion-notify-event", G_CALLBACK(onMotion), raw);
  g_signal_connect(v->window, "delete-event", G_CALLBACK(onDelete), raw);
  g_signal_connect(v->window, "configure-event", G_CALLBACK(onConfigure), raw);
  g_signal_connect(v->window, "window-state-event", G_CALLBACK(onWindowState), raw);
  g_signal_connect(v->window, "key-press-event", G_CALLBACK(onKey), raw);
  v->press = gtk_gesture_multi_press_new(v->window);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(v->press), GTK_PHASE_CAPTURE);
  g_signal_connect(v->press, "pressed", G_CALLBACK(onAnyPress), raw);
  windows_[w] = std::move(v);
  return raw;
}

void Backend::destroyWindow(WindowRef w) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  std::unique_ptr<WindowView> v = std::move(it->second);
  windows_.erase(it);
  if (v->chooser) gtk_widget_destroy(v->chooser);
  if (v->press) g_object_unref(v->press);
  gtk_widget_destroy(v->window);
  for (auto& [parent, none] : v->radioNone) g_object_unref(none);
  if (front_ == w) front_ = nullptr;
  for (auto& [other, view] : windows_)
    if (view->openedOver == w) view->openedOver = nullptr;
}

void Backend::destroyControl(WindowRef w, ControlRef c) {
  WindowView* v = viewOf(w);
  if (!v) return;
  if (auto cv = v->controls.find(c); cv != v->controls.end()) {
    if (cv->second.widget) gtk_widget_destroy(cv->second.widget);
    v->controls.erase(cv);
  }
}

// Where the window shows. A sheet hangs from the top of its parent, centred,
// unless the application put it in the work area itself (beside the window it
// belongs to). A window whose corner the application put in the work area
// stays there; one
// left outside it (at the nib's origin under the menu strip, or off the
// screen) is centred on the window it opened over, else on the work area.
// Every window is then kept inside the work area where it fits.
GdkRectangle Backend::placement(WindowView& v) {
  WindowRef w = v.ref;
  const Rect& b = w->bounds;
  const Rect& a = model().availableScreen;
  GdkRectangle want{b.left, b.top, std::max(1, b.right - b.left), std::max(1, b.bottom - b.top)};
  auto shownRect = [this](WindowRef o, GdkRectangle* r) {
    const WindowView* view = viewOf(o);
    if (!view || !view->shown) return false;
    *r = view->applied;
    return true;
  };
  GdkRectangle parent{0, 0, 0, 0};
  const bool cornerInside = b.left >= a.left && b.left < a.right && b.top >= a.top && b.top < a.bottom;
  if (w->sheetParent && isLiveWindow(w->sheetParent) && !cornerInside) {
    if (!shownRect(w->sheetParent, &parent)) {
      const Rect& p = w->sheetParent->bounds;
      parent = GdkRectangle{p.left, p.top, p.right - p.left, p.bottom - p.top};
    }
    want.x = parent.x + (parent.width - want.width) / 2;
    want.y = parent.y;
  } else if (!v.shown && w->visible && !v.openedOver) {
    for (WindowRef o : Windows())
      if (const WindowView* view = viewOf(o); o != w && o->visible && view && view->shown) {
        v.openedOver = o;
        break;
      }
  }
  if (!w->sheetParent) {
    if (std::memcmp(&v.placedFrom, &b, sizeof b) == 0 && v.placed.width > 0) return v.placed;
    if (!cornerInside) {
      if (!shownRect(v.openedOver, &parent))
        parent = GdkRectangle{a.left, a.top, a.right - a.left, a.bottom - a.top};
      want.x = parent.x + (parent.width - want.width) / 2;
      want.y = parent.y + (parent.height - want.height) / 2;
    }
  }
  want = fitted(v, want);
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

GdkRectangle Backend::fitted(WindowView& v, GdkRectangle want) {
  const Rect& a = model().availableScreen;
  const int room[2] = {std::max(1, a.right - a.left), std::max(1, a.bottom - a.top)};
  int size[2] = {want.width, want.height};
  bool scrolls[2] = {false, false};
  // The bars' thickness, as the window draws them.
  int bar[2] = {0, 0};
  GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(v.scroller);
  gtk_widget_get_preferred_width(gtk_scrolled_window_get_vscrollbar(scroller), nullptr, &bar[0]);
  gtk_widget_get_preferred_height(gtk_scrolled_window_get_hscrollbar(scroller), nullptr, &bar[1]);
  // A bar along one side takes room from the other direction, which may then
  // need its own bar.
  for (int round = 0; round < 2; ++round)
    for (int d = 0; d < 2; ++d)
      if (!scrolls[d] && size[d] > room[d]) {
        scrolls[d] = true;
        size[d] = room[d];
        size[1 - d] += bar[1 - d];
      }
  want.width = std::min(size[0], room[0]);
  want.height = std::min(size[1], room[1]);
  return want;
}

void Backend::applyGeometry(WindowView& v) {
  // The content keeps the model's size; the window shows what fits of it.
  const Rect& b = v.ref->bounds;
  gtk_widget_set_size_request(v.area, std::max(1, b.right - b.left), std::max(1, b.bottom - b.top));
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
    GtkWidget* parent = WindowOf(w->sheetParent);
    // Not modal on GTK's side: the model's loops decide which window takes
    // input, and a window opened by a sheet's loop must take it.
    gtk_window_set_transient_for(GTK_WINDOW(v.window), parent ? GTK_WINDOW(parent) : nullptr);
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
    restacked_ = true;
  } else if (!w->visible && v.shown) {
    v.shown = false;
    gtk_widget_hide(v.window);
  }
  if (v.shown) gtk_widget_queue_draw(v.area);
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

GtkWindow* Backend::frontShown() {
  for (WindowRef w : Windows()) {
    const WindowView* view = viewOf(w);
    if (!w->visible || !view) continue;
    if (view->chooser) return GTK_WINDOW(view->chooser);
    if (view->shown) return GTK_WINDOW(view->window);
  }
  return nullptr;
}

gboolean Backend::onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  if (!isLiveWindow(v->ref)) return TRUE;
  auto* surface = static_cast<cairo_surface_t*>(SkyloomPortSurface(GetWindowPort(v->ref)));
  if (surface) {
    // The port's pixels as they are: on a scaled display each one becomes a
    // block rather than a blend of its neighbours.
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
  }
  return TRUE;
}

gboolean Backend::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  const auto* v = static_cast<WindowView*>(data);
  gBackend->queue([h = Held(v->ref)] { if (h.Live()) UserCloseWindow(h.ref); });
  return TRUE;  // the window goes when the model's does
}

gboolean Backend::onConfigure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  int x = e->x, y = e->y;
  if (GdkWindow* g = gtk_widget_get_window(widget)) gdk_window_get_origin(g, &x, &y);
  const GdkRectangle now{x, y, e->width, e->height};
  if (sameRect(now, v->applied) || !v->shown || g_get_monotonic_time() < v->settleUntil) return FALSE;
  if (v->ref->sheetParent) return FALSE;
  const Rect proposed{SInt16(now.y), SInt16(now.x), SInt16(now.y + now.height), SInt16(now.x + now.width)};
  // The user moved or sized it: the model decides, and the window then
  // takes the bounds the model kept.
  v->applied = now;
  gBackend->queue([h = Held(v->ref), proposed] {
    if (h.Live()) UserResizeWindow(h.ref, proposed);
  });
  return FALSE;
}

gboolean Backend::onWindowState(GtkWidget* widget, GdkEventWindowState* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  if ((e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
    v->applied = GdkRectangle{0, 0, 0, 0};
    gBackend->queue([h = Held(v->ref)] { if (h.Live()) UserZoomWindow(h.ref); });
  }
  return FALSE;
}

gboolean Backend::onKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  const auto* v = static_cast<WindowView*>(data);
  struct Named { guint keyval; char ch; UInt32 code; };
  static const Named named[] = {
      {GDK_KEY_Return, '\r', 36}, {GDK_KEY_KP_Enter, 3, 76}, {GDK_KEY_Escape, 27, 53},
      {GDK_KEY_BackSpace, '\b', 51}, {GDK_KEY_Tab, '\t', 48}, {GDK_KEY_ISO_Left_Tab, '\t', 48},
      {GDK_KEY_Delete, 127, 117}, {GDK_KEY_Left, 28, 123}, {GDK_KEY_Right, 29, 124},
      {GDK_KEY_Down, 31, 125}, {GDK_KEY_Up, 30, 126}, {GDK_KEY_Home, 1, 115}, {GDK_KEY_End, 4, 119},
      {GDK_KEY_Page_Up, 11, 116}, {GDK_KEY_Page_Down, 12, 121}, {GDK_KEY_KP_Left, 28, 123},
      {GDK_KEY_KP_Right, 29, 124}, {GDK_KEY_KP_Down, 31, 125}, {GDK_KEY_KP_Up, 30, 126},
      {GDK_KEY_KP_Home, 1, 115}, {GDK_KEY_KP_End, 4, 119}, {GDK_KEY_KP_Page_Up, 11, 116},
      {GDK_KEY_KP_Page_Down, 12, 121},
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
  gBackend->queue([h = Held(v->ref), ch, code, modifiers, repeat] {
    if (h.Live()) UserKey(h.ref, ch, code, modifiers, repeat);
  });
  return TRUE;  // the field shows what the model typed
}

// A press anywhere in a window that does not have the keyboard gives it the
// keyboard, as a click-to-focus window manager does; without a window manager
// nothing else would, and the keys typed after clicking a slider or a field
// would go on to the window that had them before. An alert, or another
// window's modal run, keeps the keyboard.
void Backend::onAnyPress(GtkGestureMultiPress*, gint, gdouble, gdouble, gpointer data) {
  const auto* v = static_cast<const WindowView*>(data);
  if (gtk_window_is_active(GTK_WINDOW(v->window)) || CurrentAlert()) return;
  if (WindowRef modal = ModalWindow(); modal && modal != v->ref) return;
  GdkWindow* g = gtk_widget_get_window(v->window);
  if (!g) return;
  const guint32 time = gtk_get_current_event_time();
  gdk_window_focus(g, time ? time : (GDK_IS_X11_WINDOW(g) ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME));
}

// The content pixel under the pointer. On a scaled screen GTK gives the
// pointer in fractions of its pixels (x.5 on the second screen pixel of one
// at twice the scale): the pixel is the one the place lies in, not the
// nearest.
Point contentPoint(gdouble x, gdouble y) {
  return Point{SInt16(std::floor(y)), SInt16(std::floor(x))};
}

gboolean Backend::onButton(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  if (e->button != 1 || (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE)) return TRUE;
  const Point where = contentPoint(e->x, e->y);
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
  // A press in a window behind the front one is the model's to bring it
  // forward; the click then acts in it as any other does.
  const Held over(gBackend->paneAt(*v, where));
  const EventKind kind = e->type == GDK_BUTTON_PRESS ? kEventMouseDown : kEventMouseUp;
  const UInt32 modifiers = macModifiers(e->state), clicks = v->clickCount;
  gBackend->queue([h = Held(v->ref), kind, where, modifiers, clicks, over] {
    if (h.Live()) UserMouseInWindow(h.ref, kind, where, modifiers, clicks, over.Live() ? over.ref : nullptr);
  });
  return TRUE;
}

gboolean Backend::onMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* v = static_cast<WindowView*>(data);
  const Point where = contentPoint(e->x, e->y);
  const EventKind kind = (e->state & GDK_BUTTON1_MASK) ? kEventMouseDragged : kEventMouseMoved;
  const UInt32 modifiers = macModifiers(e->state);
  const Held over(gBackend->paneAt(*v, where));
  // Only the latest position matters while the handlers are busy.
  gBackend->queue([h = Held(v->ref), kind, where, modifiers, over] {
    if (h.Live()) UserMouseInWindow(h.ref, kind, where, modifiers, 1, over.Live() ? over.ref : nullptr);
  });
  return TRUE;
}

}  // namespace mirror
}  // namespace skyloom::ui::gtk
