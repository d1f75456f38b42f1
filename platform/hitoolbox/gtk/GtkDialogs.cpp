// Alerts, the colour chooser and the cursor: the model's alert and colour
// picker shown as GTK dialogs, and the theme cursor over the windows.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

// ---- Dialogs of GTK's own: kept in the work area, given the keyboard ----

namespace {

// Centres the dialog in the work area at the size it has now.
void centreInWorkArea(GtkWidget* dialog, int width, int height) {
  const Rect& a = model().availableScreen;
  const int x = a.left + std::max(0, (a.right - a.left - width) / 2);
  const int y = a.top + std::max(0, (a.bottom - a.top - height) / 2);
  gint atX = 0, atY = 0;
  gtk_window_get_position(GTK_WINDOW(dialog), &atX, &atY);
  if (atX != x || atY != y) gtk_window_move(GTK_WINDOW(dialog), x, y);
}

}  // namespace

// GTK's own dialogs (the file and colour choosers, alerts) size themselves,
// the file chooser from the size it last had: none may grow past the work
// area, and each stays centred in it whatever size it takes.
void fitInWorkArea(GtkWidget* dialog) {
  const Rect& a = model().availableScreen;
  GdkGeometry most{};
  most.max_width = std::max(1, a.right - a.left);
  most.max_height = std::max(1, a.bottom - a.top);
  gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &most, GDK_HINT_MAX_SIZE);
  gint width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(dialog), &width, &height);
  if (width > most.max_width || height > most.max_height)
    gtk_window_set_default_size(GTK_WINDOW(dialog), std::min(width, most.max_width),
                                std::min(height, most.max_height));
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_NONE);
  g_signal_connect(dialog, "size-allocate", CB(+[](GtkWidget* d, GdkRectangle*, gpointer) {
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(d), &width, &height);
    centreInWorkArea(d, width, height);
  }), nullptr);
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(dialog), &w, &h);
  centreInWorkArea(dialog, std::min(w, int(most.max_width)), std::min(h, int(most.max_height)));
}

// Hands the keyboard to a dialog once it is on the screen (asking for it
// before the server has mapped the window does nothing). A window manager
// does that on the dialog's request; without one GDK raises the window and
// sets the X input focus itself.
void takeKeyboardWhenShown(GtkWidget* dialog) {
  g_signal_connect(dialog, "map-event", CB(+[](GtkWidget* d, GdkEvent*, gpointer) {
    GdkWindow* g = gtk_widget_get_window(d);
    if (g && GDK_IS_X11_WINDOW(g))
      gdk_window_focus(g, gdk_x11_get_server_time(g));
    else
      gtk_window_present(GTK_WINDOW(d));
    return FALSE;
  }), nullptr);
}

// ---- Alerts, notices, the colour chooser and the cursor ----

// The alert's title over its text, centred on the window the user sees in
// front, as a sheet hangs on its window (a file dialog's own window never
// shows: its chooser does). No buttons yet. The window is named by the
// title too, so that the window list shows what it is about.
GtkWidget* Backend::messageDialog(const AlertRecord& info) {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (info.type) {
    case kAlertStopAlert: type = GTK_MESSAGE_ERROR; break;
    case kAlertNoteAlert: type = GTK_MESSAGE_INFO; break;
    case kAlertCautionAlert: type = GTK_MESSAGE_WARNING; break;
    default: break;
  }
  GtkWindow* parent = frontShown();
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", info.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_window_set_title(GTK_WINDOW(dialog), info.title.c_str());
  if (!info.message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", info.message.c_str());
  return dialog;
}

void Backend::syncAlert() {
  alertDirty_ = false;
  DialogRef current = CurrentAlert();
  if (current == alertShown_) return;
  const bool closing = alertDialog_ != nullptr;
  if (alertDialog_) {
    gtk_widget_destroy(alertDialog_);
    alertDialog_ = nullptr;
  }
  alertShown_ = current;
  const AlertRecord* info = current ? AlertInfo(current) : nullptr;
  if (!info) {
    // The keyboard goes back to the window the alert was over.
    WindowRef back = ModalWindow() ? ModalWindow() : front_;
    if (WindowRef sheet = back ? SheetOf(back) : nullptr) back = sheet;
    const WindowView* view = viewOf(back);
    if (closing && view && view->shown)
      if (GdkWindow* g = gtk_widget_get_window(view->window)) {
        gdk_window_focus(g, gdk_x11_get_server_time(g));  // which raises it too
        keepDialogsInFront();
      }
    return;
  }
  alertDialog_ = messageDialog(*info);
  for (size_t i = info->buttons.size(); i-- > 0;)
    if (!info->buttons[i].empty())
      gtk_dialog_add_button(GTK_DIALOG(alertDialog_), info->buttons[i].c_str(), int(i + 1));
  // Return presses the alert's default button, which has the focus; Escape
  // its cancel button, when it has one.
  const gint defaultItem =
      current->defaultButton >= 1 && size_t(current->defaultButton) <= info->buttons.size() &&
              !info->buttons[size_t(current->defaultButton) - 1].empty()
          ? gint(current->defaultButton)
          : gint(kAlertStdAlertOKButton);
  gtk_dialog_set_default_response(GTK_DIALOG(alertDialog_), defaultItem);
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(alertDialog_), defaultItem))
    gtk_widget_grab_focus(button);
  g_signal_connect(alertDialog_, "response", CB(+[](GtkDialog*, gint response, gpointer d) {
    if (!gBackend || response < 1) return;
    gBackend->queue([alert = Held(static_cast<DialogRef>(d)), response] {
      if (alert.Live() && CurrentAlert() == alert.ref) UserAnswerAlert(alert.ref, DialogItemIndex(response));
    });
  }), current);
  g_signal_connect(alertDialog_, "close", CB(+[](GtkDialog* dialog, gpointer d) {
    auto alert = static_cast<DialogRef>(d);
    if (alert->cancelButton >= 1 && gtk_dialog_get_widget_for_response(dialog, alert->cancelButton))
      gtk_dialog_response(dialog, alert->cancelButton);
  }), current);
  g_signal_connect(alertDialog_, "delete-event", G_CALLBACK(gtk_true), nullptr);
  fitInWorkArea(alertDialog_);
  takeKeyboardWhenShown(alertDialog_);
  gtk_widget_show(alertDialog_);
}

// A notice is a window like an alert's with only an OK button that closes
// it; nothing waits for it, and it leaves the keyboard where it is.
void Backend::syncNotice() {
  noticeDirty_ = false;
  const long current = CurrentNotice() ? model().notice : -1;
  if (current == noticeShown_) return;
  if (noticeDialog_) {
    gtk_widget_destroy(noticeDialog_);
    noticeDialog_ = nullptr;
  }
  noticeShown_ = current;
  const AlertRecord* info = CurrentNotice();
  if (!info) return;
  noticeDialog_ = messageDialog(*info);
  gtk_window_set_focus_on_map(GTK_WINDOW(noticeDialog_), FALSE);
  gtk_dialog_add_button(GTK_DIALOG(noticeDialog_), "OK", kAlertStdAlertOKButton);
  gtk_dialog_set_default_response(GTK_DIALOG(noticeDialog_), kAlertStdAlertOKButton);
  g_signal_connect(noticeDialog_, "response", CB(+[](GtkDialog*, gint, gpointer index) {
    if (!gBackend) return;
    const long shown = long(reinterpret_cast<intptr_t>(index));
    gBackend->queue([shown] {
      if (model().notice == shown) UserCloseNotice();
    });
  }), reinterpret_cast<gpointer>(intptr_t(current)));
  // The close box closes it as OK does.
  g_signal_connect(noticeDialog_, "delete-event", CB(+[](GtkWidget* d, GdkEvent*, gpointer) {
    gtk_dialog_response(GTK_DIALOG(d), kAlertStdAlertOKButton);
    return TRUE;
  }), nullptr);
  fitInWorkArea(noticeDialog_);
  gtk_widget_show(noticeDialog_);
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
  fitInWorkArea(colorDialog_);
  takeKeyboardWhenShown(colorDialog_);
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

}  // namespace mirror
}  // namespace skyloom::ui::gtk
