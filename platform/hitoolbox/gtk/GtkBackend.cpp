// GTK 3 mirror of the window model and the real user's agent.
//
// Mirroring is lazy: the model's change notes only mark what is stale and
// signal a run-loop source; the source (and the agent, each time it acts)
// brings the widgets in line with the model. GTK's signal handlers never run
// application code: they queue User* actions, which the agent runs when the
// loop that waits for the user asks it to act, outside any GTK dispatch.
//
// This file owns the agent, the run loop and the calls of GtkBackend.h; the
// rest of the mirror is in the files that GtkBackendInternal.h names.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

#include "platform/coreservices/CNumericLocale.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

// Controls are laid out at their model bounds in the model's small system
// font; GTK's own paddings and minimum sizes would not fit them.
const char kStyle[] =
    "window.skyloom * { font-family: \"DejaVu Sans\"; font-size: 8pt; min-height: 0; min-width: 0; }\n"
    "window.skyloom button, window.skyloom entry, window.skyloom combobox button { padding: 0 4px; }\n"
    "window.skyloom checkbutton, window.skyloom radiobutton { padding: 0; }\n"
    "window.skyloom scale { padding: 2px; }\n"
    "window.skyloom .skyloom-arrows button { padding: 0; }\n"
    "window.skyloom .skyloom-arrows button:first-child { border-bottom-width: 0; }\n"
    "window.skyloom .skyloom-arrows button:last-child { border-top-width: 0; }\n"
    "window.skyloom .skyloom-arrows button label { font-size: 5pt; }\n"
    "window.skyloom .skyloom-content > scrollbar slider { min-width: 10px; min-height: 10px; }\n"
    "window.skyloom-menubar menubar { min-height: 0; padding: 0; }\n"
    "window.skyloom-menubar menubar > menuitem { min-height: 0; padding: 2px 9px; font-family: \"DejaVu Sans\"; "
    "font-size: 9pt; }\n";

Backend* gBackend = nullptr;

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
  GtkSettings* settings = gtk_settings_get_default();
  for (const char* setting : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
    themeSignals_.push_back(g_signal_connect(settings, setting, G_CALLBACK(onThemeSetting), this));
  followTheme();
}

Backend::~Backend() {
  GtkSettings* settings = gtk_settings_get_default();
  for (gulong id : themeSignals_) g_signal_handler_disconnect(settings, id);
  if (themeIdle_) g_source_remove(themeIdle_);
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
  if (noticeDialog_) gtk_widget_destroy(noticeDialog_);
  if (colorDialog_) gtk_widget_destroy(colorDialog_);
  if (menuWindow_) gtk_widget_destroy(menuWindow_);
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
  g_object_unref(css_);
  SkyloomSetWindowBackground(kSkyloomWindowBackground);
  pumpGtk();
  g_main_context_release(g_main_context_default());
  gBackend = nullptr;
}

// ---- Watching the model ----

void Backend::Changed(const ChangeNote& note) {
  switch (note.change) {
    case Change::WindowCreated:
      allDirty_ = true;
      break;
    case Change::WindowDisposed:
      // Its view goes now, before a window made in its memory (with no sync
      // in between) could be taken for it.
      destroyWindow(note.window);
      allDirty_ = true;
      break;
    case Change::WindowShown:
    case Change::WindowHidden:
    case Change::WindowTitle:
    case Change::WindowBounds:
      dirtyWindows_.insert(note.window);
      break;
    case Change::ControlChanged:
      if (note.control) dirtyControls_.insert(note.control);
      dirtyWindows_.insert(note.window);
      break;
    case Change::ControlDisposed:
      destroyControl(note.window, note.control);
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
    case Change::NoticeChanged:
      noticeDirty_ = true;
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
  if (noticeDirty_) syncNotice();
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

// ---- The theme ----

// What GTK paints behind a window of ours: a window styled as ours, never
// shown, renders its background into a small image.
void Backend::followTheme() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(probe), "skyloom");
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  gtk_render_background(gtk_widget_get_style_context(probe), cr, 0, 0, 8, 8);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  UInt32 word = 0;
  std::memcpy(&word, cairo_image_surface_get_data(image) + 4 * cairo_image_surface_get_stride(image) + 4 * 4, 4);
  cairo_surface_destroy(image);
  gtk_widget_destroy(probe);
  // Redrawn through the port-change calls of every backing image it recolours.
  SkyloomSetWindowBackground(word);
}

// A theme setting changed (the desktop switched themes): GTK loads the
// theme in its own handler of the change; the background is read after it.
void Backend::onThemeSetting(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Backend*>(data);
  if (self->themeIdle_) return;
  self->themeIdle_ = g_idle_add(+[](gpointer d) -> gboolean {
    auto* b = static_cast<Backend*>(d);
    b->themeIdle_ = 0;
    b->followTheme();
    return G_SOURCE_REMOVE;
  }, self);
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

}  // namespace mirror

bool AttachBackend() {
  if (gBackend) return true;
  // GTK would set the user's locale whole, numbers too, and it does so
  // before it looks for a display, so a run without one would keep the
  // user's decimal comma. The locale is set as the program sets it (by the
  // program's start already), and GTK leaves it alone; it must be told so
  // before it first starts, and only then.
  SkyloomUseUserLocaleWithCNumbers();
  [[maybe_unused]] static const bool gtkLeavesTheLocale = (gtk_disable_setlocale(), true);
  if (!gtk_init_check(nullptr, nullptr)) return false;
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

bool WidgetLayout(ControlRef control, int allocation[4], int wanted[2]) {
  const ControlView* cv = gBackend ? gBackend->ViewOf(control) : nullptr;
  if (!cv || !gtk_widget_get_mapped(cv->widget)) return false;
  GtkWidget* w = cv->widget;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y)) return false;
  allocation[0] = x;
  allocation[1] = y;
  allocation[2] = a.width;
  allocation[3] = a.height;
  GtkRequisition natural;
  gtk_widget_get_preferred_size(w, nullptr, &natural);
  wanted[0] = natural.width;
  wanted[1] = natural.height;
  if (GTK_IS_LABEL(w) && gtk_label_get_line_wrap(GTK_LABEL(w))) {
    // A wrapping text may take as many lines as its height holds.
    int longestWord = 0, height = 0;
    gtk_widget_get_preferred_width(w, &longestWord, nullptr);
    gtk_widget_get_preferred_height_for_width(w, a.width, nullptr, &height);
    wanted[0] = std::max(longestWord, std::min(natural.width, a.width));
    wanted[1] = height;
  } else if (GTK_IS_ENTRY(w)) {
    // A field scrolls its text: it wants room for the text it holds.
    GdkRectangle area;
    gtk_entry_get_text_area(GTK_ENTRY(w), &area);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(gtk_entry_get_layout(GTK_ENTRY(w)), &textWidth, &textHeight);
    wanted[0] = a.width - area.width + textWidth + 1;
    wanted[1] = a.height - area.height + textHeight;
  }
  return true;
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

// Where a mapped widget's window lies on the screen: x, y, width, height.
bool mappedRect(GtkWidget* w, int rect[4]) {
  if (!w || !gtk_widget_get_mapped(w)) return false;
  GdkWindow* g = gtk_widget_get_window(w);
  gdk_window_get_origin(g, &rect[0], &rect[1]);
  rect[2] = gdk_window_get_width(g);
  rect[3] = gdk_window_get_height(g);
  return true;
}
}  // namespace

bool WindowOnScreen(WindowRef window, int rect[4]) {
  return gBackend && mappedRect(gBackend->WindowOf(window), rect);
}

bool ContentShown(WindowRef window, int shown[4], bool bars[2]) {
  if (!gBackend || !isLiveWindow(window)) return false;
  GtkWidget* top = gBackend->WindowOf(window);
  if (!top || !gtk_widget_get_mapped(top)) return false;
  auto* scroller = GTK_SCROLLED_WINDOW(gtk_bin_get_child(GTK_BIN(top)));
  GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(scroller);
  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(scroller);
  shown[0] = int(std::lround(gtk_adjustment_get_value(h)));
  shown[1] = int(std::lround(gtk_adjustment_get_value(v)));
  shown[2] = int(std::lround(gtk_adjustment_get_page_size(h)));
  shown[3] = int(std::lround(gtk_adjustment_get_page_size(v)));
  GtkWidget* hbar = gtk_scrolled_window_get_hscrollbar(scroller);
  GtkWidget* vbar = gtk_scrolled_window_get_vscrollbar(scroller);
  bars[0] = gtk_widget_get_mapped(hbar) && gtk_widget_get_child_visible(hbar);
  bars[1] = gtk_widget_get_mapped(vbar) && gtk_widget_get_child_visible(vbar);
  return true;
}

bool TextOnScreen(ControlRef control, int rect[4]) {
  const ControlView* cv = gBackend ? gBackend->ViewOf(control) : nullptr;
  if (!cv) return false;
  GtkWidget* label = nullptr;
  if (GTK_IS_LABEL(cv->widget))
    label = cv->widget;
  else if (GTK_IS_CHECK_BUTTON(cv->widget))
    label = gtk_bin_get_child(GTK_BIN(cv->widget));
  else if (GTK_IS_FRAME(cv->widget))
    label = gtk_frame_get_label_widget(GTK_FRAME(cv->widget));
  return label && GTK_IS_LABEL(label) && screenRectOf(label, rect);
}

bool FileChooserOnScreen(WindowRef dialogWindow, int rect[4]) {
  return gBackend && mappedRect(gBackend->ChooserOf(dialogWindow), rect);
}

std::string FileChooserFolder(WindowRef dialogWindow) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  gchar* folder = w ? gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w)) : nullptr;
  std::string path = folder ? folder : "";
  g_free(folder);
  return path;
}

bool AlertOnScreen(int rect[4]) {
  return gBackend && mappedRect(gBackend->AlertDialog(), rect);
}

bool NoticeOnScreen(int rect[4]) {
  return gBackend && mappedRect(gBackend->NoticeDialog(), rect);
}

std::string FileChooserPrompt(WindowRef dialogWindow) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  auto* prompt = w ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "skyloom-prompt")) : nullptr;
  return prompt && gtk_widget_get_mapped(prompt) ? gtk_label_get_text(GTK_LABEL(prompt)) : "";
}

std::string FileChooserTitle(WindowRef dialogWindow) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  const gchar* title = w ? gtk_window_get_title(GTK_WINDOW(w)) : nullptr;
  return title ? title : "";
}

long FileChoosersMade() { return gBackend ? gBackend->ChoosersMade() : 0; }

bool PickInFileChooser(WindowRef dialogWindow, const std::string& path) {
  GtkWidget* w = gBackend ? gBackend->ChooserOf(dialogWindow) : nullptr;
  if (!w) return false;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
  if (gtk_file_chooser_get_action(fc) != GTK_FILE_CHOOSER_ACTION_SAVE)
    return gtk_file_chooser_set_filename(fc, path.c_str());
  // Saving, the user goes to the folder and types the name (GTK selects
  // only names that are there already).
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (!gtk_file_chooser_set_current_folder(fc, folder.c_str())) return false;
  gtk_file_chooser_set_current_name(fc, path.substr(slash + 1).c_str());
  return true;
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

bool MenuItemShown(MenuRef menu, MenuItemIndex item, std::string* text, bool* checkBox) {
  GtkWidget* gtkMenu = gBackend ? gBackend->GtkMenuOf(menu) : nullptr;
  if (!gtkMenu || item < 1) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtkMenu));
  GList* l = g_list_nth(children, item - 1);
  GtkWidget* target = l ? GTK_WIDGET(l->data) : nullptr;
  g_list_free(children);
  if (!target || GTK_IS_SEPARATOR_MENU_ITEM(target)) return false;
  const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(target));
  *text = label ? label : "";
  *checkBox = GTK_IS_CHECK_MENU_ITEM(target);
  return true;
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
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pb) return false;
  // The screen's own pixels: on a scaled screen, the scale's times GTK's.
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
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
