// Alerts, the colour chooser and the cursor: the model's alert and colour
// picker shown as GTK dialogs, and the theme cursor over the windows.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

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
  // Centred on the window the user sees in front, as a sheet hangs on its
  // window (a file dialog's own window never shows: its chooser does).
  GtkWindow* parent = frontShown();
  alertDialog_ = gtk_message_dialog_new(parent, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", info->title.c_str());
  gtk_window_set_position(GTK_WINDOW(alertDialog_), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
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

}  // namespace mirror
}  // namespace skyloom::ui::gtk
