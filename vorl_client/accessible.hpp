// What screen readers announce for the client's widgets.
#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/widget.h>

namespace vorl::client {

// Replaces the name a screen reader announces for the widget.
void setAccessibleName(Gtk::Widget& widget, const Glib::ustring& name);

// Tells screen readers what the widget is, and names it. The toolkit fixes a
// widget's role when the widget is first shown, so this comes before that.
void setAccessibleRole(Gtk::Widget& widget, Gtk::Accessible::Role role, const Glib::ustring& name);

// Leaves a decorative widget, such as an icon beside a text, unannounced.
void hideFromScreenReaders(Gtk::Widget& widget);

}  // namespace vorl::client
