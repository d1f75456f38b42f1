// The file dialogs on the screen: GTK's file chooser stands for a model file
// dialog and answers through its fields and commands.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

// The file dialogs (Navigation.h) are model windows with a selection field,
// a name field when saving, and OK and Cancel: GTK's file chooser stands
// for them on the screen and answers through those fields and commands.
bool Backend::isFileDialog(WindowRef w) {
  return FindControl(w, kSkyloomNavSelectionSignature, 0) != nullptr && w->windowClass == kMovableModalWindowClass;
}

void Backend::syncFileChooser(WindowView& v) {
  WindowRef w = v.ref;
  const bool runs = w->visible && w->modalRuns > 0;
  // A run that ended has given its answer; a next run of the dialog asks anew.
  if (!runs) v.chooserAnswered = false;
  const bool waiting = runs && !v.chooserAnswered;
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
  ++choosersMade_;
  v.chooser = gtk_file_chooser_dialog_new(w->title.c_str(), nullptr, action,
                                          cancel ? cancel->title.c_str() : "Cancel", GTK_RESPONSE_CANCEL,
                                          ok ? ok->title.c_str() : "OK", GTK_RESPONSE_ACCEPT, nullptr);
  // What the dialog asks for, above the files.
  if (ControlRef message = FindControl(w, kSkyloomNavMessageSignature, 0); message && !message->text.empty()) {
    GtkWidget* prompt = gtk_label_new(message->text.c_str());
    gtk_label_set_xalign(GTK_LABEL(prompt), 0);
    gtk_label_set_line_wrap(GTK_LABEL(prompt), TRUE);
    gtk_widget_set_margin_bottom(prompt, 6);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(v.chooser));
    gtk_box_pack_start(GTK_BOX(box), prompt, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box), prompt, 0);
    gtk_widget_show(prompt);
    g_object_set_data(G_OBJECT(v.chooser), "skyloom-prompt", prompt);
  }
  GtkFileChooser* fc = GTK_FILE_CHOOSER(v.chooser);
  gtk_file_chooser_set_select_multiple(fc, action == GTK_FILE_CHOOSER_ACTION_OPEN);
  // It opens in the dialog's folder (the one last used for its purpose, else
  // home), never on GTK's list of recent files; a save dialog in the folder
  // it names.
  ControlRef location = FindControl(w, kSkyloomNavLocationSignature, 0);
  const std::string start = name && !selection->text.empty() ? selection->text
                            : location                       ? location->text
                                                             : std::string();
  if (!start.empty()) gtk_file_chooser_set_current_folder(fc, start.c_str());
  if (name) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, FALSE);  // the dialog asks itself
    gtk_file_chooser_set_current_name(fc, name->text.c_str());
  }
  g_signal_connect(v.chooser, "response", CB(+[](GtkDialog* d, gint response, gpointer data) {
    if (!gBackend) return;
    auto* v = static_cast<WindowView*>(data);
    const Held dialog(v->ref);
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
    if (accepted && FindControl(v->ref, kSkyloomNavNameSignature, 0)) {
      // Saving: the folder goes in the selection, the file's name in its field.
      const size_t slash = paths.rfind('/');
      fileName = paths.substr(slash + 1);
      paths = slash == 0 ? "/" : paths.substr(0, slash);
    }
    gtk_widget_destroy(v->chooser);
    v->chooser = nullptr;
    // Answered: while the dialog takes the answer and ends its run, no sync
    // makes another chooser for it.
    v->chooserAnswered = true;
    gBackend->queue([dialog, accepted, paths, fileName] {
      if (!dialog.Live()) return;
      WindowRef w = dialog.ref;
      if (!accepted) {
        UserSendCommand(w, kHICommandCancel);
      } else {
        UserType(FindControl(w, kSkyloomNavSelectionSignature, 0), paths);
        if (ControlRef name = FindControl(w, kSkyloomNavNameSignature, 0)) UserType(name, fileName);
        UserSendCommand(w, kHICommandOK);
      }
      // The dialog refused the answer (nothing there by that path, a
      // replacement not confirmed) and still waits: the chooser comes back.
      // One that took it has ended its run, or ends it as this returns.
      if (dialog.Live() && w->visible && w->modalRuns > 0 && !w->quitModal)
        if (WindowView* view = gBackend->viewOf(w)) view->chooserAnswered = false;
    });
  }), &v);
  gtk_dialog_set_default_response(GTK_DIALOG(v.chooser), GTK_RESPONSE_ACCEPT);
  // Escape and the close box cancel.
  g_signal_connect(v.chooser, "delete-event", CB(+[](GtkWidget* d, GdkEvent*, gpointer) {
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    return TRUE;
  }), nullptr);
  fitInWorkArea(v.chooser);
  takeKeyboardWhenShown(v.chooser);
  gtk_widget_show(v.chooser);
  gtk_window_present(GTK_WINDOW(v.chooser));
}

}  // namespace mirror
}  // namespace skyloom::ui::gtk
