// Widget creation: the GTK widget that mirrors each control of a window, built
// for its kind and kept in line with its value, title, items and state.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

// Drops the view of every control the window no longer lists, destroying its widget first, and
// then syncs each listed control in the model's order; erase returns the next iterator, so the
// loop stays valid while it removes entries.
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

// False exactly for the kinds buildControl makes a GTK widget for; every other kind gets no
// widget, and syncControl only rebuilds a missing widget for the false kinds.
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

// Each item is followed by a newline, so {"A", "B"} gives "A\nB\n", and an empty list ("") differs
// from one empty item ("\n").
std::string itemsKeyOf(ControlRef c) {
  std::string k;
  for (const std::string& s : ControlItems(c)) k += s + '\n';
  return k;
}

// Throws away any old widget and builds a new one for the control's kind, then sizes it to the
// bounds and places it in the window's fixed at the bounds' top left; a kind with no case keeps a
// null widget and nothing is placed.
void Backend::buildControl(WindowView& v, ControlRef c, ControlView& cv) {
  if (cv.widget) gtk_widget_destroy(cv.widget);
  // A fresh view, so parts and placement from an earlier build do not carry over.
  cv = ControlView{};
  cv.kind = c->kind;
  cv.itemsKey = itemsKeyOf(c);
  // These sizes also choose the orientation of radio groups, sliders, scroll bars and separators
  // below.
  const int width = c->bounds.right - c->bounds.left, height = c->bounds.bottom - c->bounds.top;
  const std::vector<std::string> items = ControlItems(c);
  GtkWidget* w = nullptr;
  switch (c->kind) {
    case kControlKindPushButton:
    case kControlKindBevelButton: {
      w = gtk_button_new_with_label("");
      if (c->isDefault) gtk_style_context_add_class(gtk_widget_get_style_context(w), "suggested-action");
      // The backend and control travel in a heap pair that the destroy notify frees when the
      // handler goes with the widget.
      struct Ctx { Backend* b; ControlRef c; };
      g_signal_connect_data(w, "clicked", CB(+[](GtkButton*, gpointer d) {
        auto* x = static_cast<Ctx*>(d);
        // While syncing_ is set, the widget is being changed by syncControl, not by the user, so
        // nothing is reported.
        if (x->b->syncing_) return;
        ControlRef c = x->c;
        // The click is only queued; it reaches the model later from the run loop, and only if the
        // control is still the same live record.
        x->b->queue([h = Held(c)] { if (h.Live()) UserClick(h.ref); });
      }), new Ctx{this, c}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); }, GConnectFlags(0));
      break;
    }
    case kControlKindCheckBox:
    case kControlKindRadioButton: {
      if (c->kind == kControlKindCheckBox) {
        w = gtk_check_button_new_with_label("");
      } else {
        // Radio buttons embedded in the same control share one hidden member, made the first time;
        // the sunk reference keeps it alive outside any container.
        GtkWidget*& none = v.radioNone[c->parent];
        if (!none) none = GTK_WIDGET(g_object_ref_sink(gtk_radio_button_new(nullptr)));
        w = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(none), "");
        // The hidden member is the first part, which syncControl turns on to turn this button off.
        cv.parts.push_back(none);
      }
      g_object_set_data(G_OBJECT(w), "skyloom-control", c);
      g_signal_connect(w, "toggled", CB(+[](GtkToggleButton* t, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        // A radio button going off is another of its set coming on.
        if (GTK_IS_RADIO_BUTTON(t) && !gtk_toggle_button_get_active(t)) return;
        ControlRef c = static_cast<ControlRef>(d);
        gBackend->queue([h = Held(c)] { if (h.Live()) UserClick(h.ref); });
      }), c);
      break;
    }
    case kControlKindRadioGroup:
    case kControlKindTabs: {
      const bool tabs = c->kind == kControlKindTabs;
      // Tabs are always a row; a radio group is a row only when wider than twice its height: 200
      // by 60 gives a row, 100 by 60 a column.
      w = gtk_box_new(tabs || width > height * 2 ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 0);
      if (tabs) gtk_widget_set_valign(w, GTK_ALIGN_START);
      GSList* group = nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        // Tabs are ungrouped toggle buttons, so GTK does not keep just one on; syncControl sets
        // each from the value. Each radio button joins the group taken from the one before.
        GtkWidget* b = tabs ? gtk_toggle_button_new_with_label(items[i].c_str())
                            : gtk_radio_button_new_with_label(group, items[i].c_str());
        if (!tabs) group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(b));
        // The handler only gets the control, so each button carries its item number, counted from
        // 1.
        g_object_set_data(G_OBJECT(b), "skyloom-item", GINT_TO_POINTER(int(i + 1)));
        g_signal_connect(b, "toggled", CB(+[](GtkToggleButton* t, gpointer d) {
          // Only the button coming on reports; the one going off in the same change is ignored.
          if (!gBackend || gBackend->syncing_ || !gtk_toggle_button_get_active(t)) return;
          ControlRef c = static_cast<ControlRef>(d);
          const SInt32 item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(t), "skyloom-item"));
          gBackend->queue([h = Held(c), item] { if (h.Live()) UserChooseItem(h.ref, item); });
        }), c);
        // Radio items share the box's space; tabs keep their natural width.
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
        // No active row gives -1, so item 0, which is dropped; row 0 is item 1.
        const SInt32 item = gtk_combo_box_get_active(box) + 1;
        if (item < 1) return;
        gBackend->queue([h = Held(c), item] { if (h.Live()) UserChooseItem(h.ref, item); });
      }), c);
      break;
    }
    case kControlKindSlider: {
      // The range set here is only a start; syncControl sets the model's minimum and maximum. A
      // vertical scale is inverted so that its minimum sits at the bottom.
      w = gtk_scale_new_with_range(width >= height ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 0, 1, 1);
      gtk_scale_set_draw_value(GTK_SCALE(w), FALSE);
      if (width < height) gtk_range_set_inverted(GTK_RANGE(w), TRUE);
      g_signal_connect(w, "value-changed", CB(+[](GtkRange* r, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        ControlRef c = static_cast<ControlRef>(d);
        const SInt32 value = SInt32(std::lround(gtk_range_get_value(r)));
        gBackend->queue([h = Held(c), value] { if (h.Live()) UserSetValue(h.ref, value); });
      }), c);
      // A press on the slider gives it the model's focus even where it does
      // not move it (on the thumb): the arrow, page, Home and End keys then
      // move it through the window's key handler.
      g_signal_connect(w, "button-press-event", CB(+[](GtkWidget*, GdkEventButton*, gpointer d) {
        // Returning FALSE lets GTK handle the press as well, so a drag still moves the thumb.
        if (!gBackend) return FALSE;
        ControlRef c = static_cast<ControlRef>(d);
        gBackend->queue([h = Held(c)] {
          if (h.Live() && FocusedControl(h.ref->window) != h.ref)
            SetKeyboardFocus(h.ref->window, h.ref, kControlFocusNextPart);
        });
        return FALSE;
      }), c);
      break;
    }
    case kControlKindScrollBar: {
      w = gtk_scrollbar_new(width >= height ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, nullptr);
      g_signal_connect(w, "change-value", CB(+[](GtkRange*, GtkScrollType type, gdouble value, gpointer d) {
        if (!gBackend || gBackend->syncing_) return TRUE;
        ControlRef c = static_cast<ControlRef>(d);
        // Step and page scrolls become arrow and page parts; any other scroll type counts as a
        // drag of the thumb to the given value.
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
        gBackend->queue([h = Held(c), part, v] {
          if (!h.Live()) return;
          if (part == kControlIndicatorPart) UserDragScrollThumb(h.ref, v);
          else UserClickScrollBarPart(h.ref, part);
        });
        return TRUE;  // the value moves when the model's does
      }), c);
      break;
    }
    case kControlKindLittleArrows: {
      w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_style_context_add_class(gtk_widget_get_style_context(w), "skyloom-arrows");
      // The up arrow is packed first, so it sits above the down arrow.
      for (int up = 1; up >= 0; --up) {
        GtkWidget* b = gtk_button_new_with_label(up ? "\u25B4" : "\u25BE");
        g_object_set_data(G_OBJECT(b), "skyloom-up", GINT_TO_POINTER(up));
        g_signal_connect(b, "clicked", CB(+[](GtkButton* b, gpointer d) {
          if (!gBackend || gBackend->syncing_) return;
          ControlRef c = static_cast<ControlRef>(d);
          const bool up = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "skyloom-up")) != 0;
          gBackend->queue([h = Held(c), up] { if (h.Live()) UserClickArrow(h.ref, up); });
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
      gtk_entry_set_width_chars(GTK_ENTRY(w), 0);  // as wide as its bounds, not GTK's usual 150 pixels
      // A click gives the model's focus to the field (keys then go there
      // through the window's key handler).
      g_signal_connect(w, "button-press-event", CB(+[](GtkWidget*, GdkEventButton*, gpointer d) {
        if (!gBackend) return FALSE;
        ControlRef c = static_cast<ControlRef>(d);
        gBackend->queue([h = Held(c)] { if (h.Live()) UserClick(h.ref); });
        // The press stops here, so GTK does not place its own caret; the model's focus and
        // selection come back to the entry through syncControl.
        return TRUE;
      }), c);
      g_signal_connect(w, "changed", CB(+[](GtkEditable*, gpointer d) {
        if (!gBackend || gBackend->syncing_) return;
        // Edits are not reported as input: the control is marked for the next sync, which sets the
        // entry's text from the model again whenever the two differ.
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
    // A zero or negative width or height from empty or inverted bounds becomes 1, so the size
    // request stays positive.
    gtk_widget_set_size_request(w, std::max(1, width), std::max(1, height));
    gtk_fixed_put(GTK_FIXED(v.fixed), w, c->bounds.left, c->bounds.top);
    // The placed bounds let syncControl move the widget only when the bounds change.
    cv.placed = c->bounds;
  }
}

void Backend::syncControl(WindowView& v, ControlRef c) {
  // Root controls never get a widget.
  if (!isLiveControl(c) || c->isRoot) return;
  // A control seen for the first time gets a default view here, with a null widget, so the test
  // below builds one when its kind has a widget.
  ControlView& cv = v.controls[c];
  // Rebuilt when the kind changed, when a widget kind lacks its widget, or when the items of a
  // kind that builds them into the widget changed.
  if (cv.kind != c->kind || (!drawnByOwner(c->kind) && !cv.widget) ||
      ((c->kind == kControlKindRadioGroup || c->kind == kControlKindTabs || c->kind == kControlKindPopupButton) &&
       cv.itemsKey != itemsKeyOf(c)))
    buildControl(v, c, cv);
  GtkWidget* w = cv.widget;
  if (!w) return;
  // The previous value is restored at the end, so a call made while already syncing leaves the
  // flag on for its caller.
  const bool wasSyncing = syncing_;
  syncing_ = true;
  const int width = c->bounds.right - c->bounds.left, height = c->bounds.bottom - c->bounds.top;
  // Rects are compared byte for byte.
  if (std::memcmp(&cv.placed, &c->bounds, sizeof(Rect)) != 0) {
    gtk_widget_set_size_request(w, std::max(1, width), std::max(1, height));
    gtk_fixed_move(GTK_FIXED(v.fixed), w, c->bounds.left, c->bounds.top);
    cv.placed = c->bounds;
  }
  // The widget takes input only when the control is both enabled and active.
  gtk_widget_set_sensitive(w, c->enabled && c->active);
  // The help tag is the widget's tool tip while help tags are displayed.
  const char* tip = HMAreHelpTagsDisplayed() && !c->help.empty() ? c->help.c_str() : nullptr;
  gchar* shownTip = gtk_widget_get_tooltip_text(w);
  // g_strcmp0 also compares null tips, so an unchanged tip, or a missing one, is not set again.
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
      // A value of 2 shows the mixed state.
      gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(w), c->value == 2);
      // A check box is always set from the value, and a radio button is turned on when its value
      // is nonzero; GTK cannot turn a grouped radio button off directly, so a button at 0 that is
      // still on is turned off by switching the hidden member on.
      if (c->value != 0 || c->kind == kControlKindCheckBox)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), c->value != 0);
      else if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(cv.parts.front()), TRUE);  // the set's hidden member
      break;
    case kControlKindRadioGroup:
    case kControlKindTabs:
      for (size_t i = 0; i < cv.parts.size(); ++i)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(cv.parts[i]), c->value == SInt32(i + 1));
      break;
    case kControlKindPopupButton:
      // A value of 3 picks row 2; a value of 0 or less shows no row.
      gtk_combo_box_set_active(GTK_COMBO_BOX(w), c->value >= 1 ? c->value - 1 : -1);
      break;
    case kControlKindSlider:
      // The top is at least one above the minimum, so a minimum and maximum of 5 give the range 5
      // to 6.
      gtk_range_set_range(GTK_RANGE(w), c->minimum, std::max(c->maximum, c->minimum + 1));
      gtk_range_set_value(GTK_RANGE(w), c->value);
      if (FocusedControl(v.ref) == c && !gtk_widget_has_focus(w)) gtk_widget_grab_focus(w);
      break;
    case kControlKindScrollBar: {
      // The page is the view size, at least 1. The upper bound adds it to the maximum, so the
      // thumb reaches the end at the maximum value: minimum 0, maximum 100 and view size 20 give
      // an upper bound of 120 and a page of 20.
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
      // The control's text, or its title when the text is empty.
      gtk_label_set_text(GTK_LABEL(w), (c->text.empty() ? title : c->text).c_str());
      break;
    case kControlKindGroupBox:
      // An empty title gives the frame no label.
      gtk_frame_set_label(GTK_FRAME(w), title.empty() ? nullptr : title.c_str());
      break;
    case kControlKindProgressBar:
      // An indeterminate bar moves once each time it is synced. Otherwise the fraction is clamped:
      // minimum 0, maximum 200 and value 50 give 0.25, and a maximum no greater than the minimum
      // gives 0.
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
  // Visibility is set last, after the widget is up to date.
  gtk_widget_set_visible(w, IsControlVisible(c));
  syncing_ = wasSyncing;
}

}  // namespace mirror
}  // namespace skyloom::ui::gtk
