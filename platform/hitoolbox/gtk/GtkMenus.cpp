// The menu bar: a strip along the top of the screen whose GTK menus mirror
// the model's menus and bring their items up to date as they open.
#include "platform/hitoolbox/gtk/GtkBackendInternal.h"

namespace skyloom::ui::gtk {
inline namespace mirror {

// ---- The menu bar ----

std::string Backend::menuKey(MenuRef m, int depth) {
  // Builds a key from the menu's shape only: its serial, its item count, then "-" for each
  // separator and "i" for each other item, with each submenu's key nested inside, down to depth 8.
  // For example, serial 5 with a separator and one plain item gives "5:2[-i]". Item text and
  // enabling are left out, so only a change of shape makes syncMenuBar rebuild the widgets.
  std::string k = std::to_string(m->serial) + ":" + std::to_string(m->items.size()) + "[";
  if (depth < 8)
    for (const MenuItemRec& it : m->items) {
      k += it.separator ? "-" : "i";
      if (MenuRef sub = internal::submenuOf(it)) k += menuKey(sub, depth + 1);
    }
  return k + "]";
}

void Backend::openMenu(MenuRef menu, GtkWidget* gtkMenu) {
  // The enable handlers may dispose of the menu, so it is checked again before its items are read.
  if (!isLiveMenu(menu)) return;
  // Opening a menu asks its handlers to enable its items first.
  MenuRef p = menu;
  internal::sendSimpleEvent(&p->target, kEventClassMenu, kEventMenuEnableItems, kEventParamDirectObject,
                            typeMenuRef, &p, sizeof p);
  if (isLiveMenu(menu)) syncMenuItems(gtkMenu, menu);
}

void Backend::attachMenu(GtkWidget* item, GtkWidget* gtkMenu) {
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtkMenu);
  // "select" fires when the item is highlighted, before its submenu shows, so the items are
  // enabled and updated in time; gtkMenus_ maps the GTK menu back to the model menu.
  g_signal_connect(item, "select", CB(+[](GtkMenuItem* mi, gpointer) {
    if (!gBackend) return;
    GtkWidget* sm = gtk_menu_item_get_submenu(mi);
    auto f = gBackend->gtkMenus_.find(sm);
    if (f != gBackend->gtkMenus_.end()) gBackend->openMenu(f->second, sm);
  }), nullptr);
}

// Only an item that carries a mark shows a check box.
bool showsMark(const MenuItemRec& it) { return it.mark != noMark && it.cmdChar != hMenuCmd; }

// The item's index is stored plus one, so a missing value (0) is never taken for an item. For
// example, index 2 stores 3, which becomes MenuItemIndex 3.
GtkWidget* Backend::commandItem(GtkWidget* gtkMenu, size_t index, bool check) {
  GtkWidget* item = check ? gtk_check_menu_item_new_with_label("") : gtk_menu_item_new_with_label("");
  gtk_menu_shell_insert(GTK_MENU_SHELL(gtkMenu), item, gint(index));
  gtk_widget_show(item);
  g_object_set_data(G_OBJECT(item), "skyloom-item", GINT_TO_POINTER(int(index + 1)));
  g_signal_connect(item, "activate", CB(+[](GtkMenuItem* mi, gpointer d) {
    // Activations raised while items are being updated from the model are ignored; a real choice
    // is queued and dropped if the menu is gone by then.
    if (!gBackend || gBackend->syncing_) return;
    auto f = gBackend->gtkMenus_.find(static_cast<GtkWidget*>(d));
    if (f == gBackend->gtkMenus_.end()) return;
    MenuRef m = f->second;
    const MenuItemIndex index = MenuItemIndex(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "skyloom-item")));
    gBackend->queue([h = Held(m), index] { if (h.Live()) UserChooseMenuItem(h.ref, index); });
  }), gtkMenu);
  return item;
}

// Command items are inserted at position i and others are appended; because the loop runs in
// order, both land at position i. syncMenuItems relies on child order matching item order.
void Backend::fillMenu(GtkWidget* gtkMenu, MenuRef menu) {
  gtkMenus_[gtkMenu] = menu;
  for (size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItemRec& it = menu->items[i];
    MenuRef sub = it.separator ? nullptr : internal::submenuOf(it);
    if (!it.separator && !sub) {
      commandItem(gtkMenu, i, showsMark(it));
      continue;
    }
    GtkWidget* item = it.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label("");
    gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), item);
    gtk_widget_show(item);
    if (sub) {
      GtkWidget* subMenu = gtk_menu_new();
      fillMenu(subMenu, sub);
      attachMenu(item, subMenu);
    }
  }
  // openMenus_ counts the menus on screen. Closing one signals syncSource_ so that a sync follows.
  g_signal_connect(gtkMenu, "show", CB(+[](GtkWidget*, gpointer) { if (gBackend) ++gBackend->openMenus_; }),
                   nullptr);
  g_signal_connect(gtkMenu, "hide", CB(+[](GtkWidget*, gpointer) {
    if (!gBackend) return;
    --gBackend->openMenus_;
    CFRunLoopSourceSignal(gBackend->syncSource_);
  }), nullptr);
  syncMenuItems(gtkMenu, menu);
}

// Walks the GTK children and the model items side by side, by position, and stops at the shorter
// list. syncing_ is saved and restored because this recurses into submenus and may run inside
// another sync.
void Backend::syncMenuItems(GtkWidget* gtkMenu, MenuRef menu) {
  const bool wasSyncing = syncing_;
  syncing_ = true;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtkMenu));
  size_t i = 0;
  for (GList* l = children; l && i < menu->items.size(); l = l->next, ++i) {
    const MenuItemRec& it = menu->items[i];
    if (it.separator) continue;
    GtkWidget* item = GTK_WIDGET(l->data);
    if (!internal::submenuOf(it) && bool(GTK_IS_CHECK_MENU_ITEM(item)) != showsMark(it)) {
      // The mark came or went: the item turns into the other kind in place.
      gtk_widget_destroy(item);
      item = commandItem(gtkMenu, i, showsMark(it));
      // The list is a copy taken before the change, so the link is pointed at the new widget for
      // the steps below.
      l->data = item;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), it.text.c_str());
    gtk_widget_set_sensitive(item, menu->enabled && it.enabled);
    // A check item exists only while the item shows a mark, so it is always ticked.
    if (GTK_IS_CHECK_MENU_ITEM(item)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_ACCEL_LABEL(label)) {
      // A one-character key is shown as Control plus its lowercase form, the same mask onKey reads
      // as the command key; any other key clears the accelerator.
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
  // The strip is made once: an undecorated dock window as wide as the screen. Returning TRUE from
  // delete-event keeps it from being closed.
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
  // Any change of shape or title rebuilds every GTK menu, so the old map is cleared first.
  // Otherwise only the live menus are updated in place.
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
    // Moved again after showing, so it sits at the screen's corner once it is on screen.
    gtk_window_move(GTK_WINDOW(menuWindow_), model().screen.left, model().screen.top);
  }
}

}  // namespace mirror
}  // namespace skyloom::ui::gtk
