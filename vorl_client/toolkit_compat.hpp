// What differs between the toolkit versions the client is built with (GTK 4.8
// on Debian 12, GTK 4.18 on Debian 13), behind names that say what the client
// needs, so that the rest of the client does not know which one it has.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/listitem.h>

namespace vorl::client {

// Makes a list item a plain holder of its row: it cannot be selected or
// activated, and it is no stop for the keyboard, whose focus goes to the row's
// own widgets. Before GTK 4.12 an item that cannot be selected or activated
// takes no focus; from 4.12 on, items take focus unless told otherwise.
inline void makeItemAHolderOnly(Gtk::ListItem& item) {
  item.set_activatable(false);
  item.set_selectable(false);
#if GTK_CHECK_VERSION(4, 12, 0)
  gtk_list_item_set_focusable(item.gobj(), FALSE);
#endif
}

}  // namespace vorl::client
