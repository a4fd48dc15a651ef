// Push buttons that show a theme icon before their text.
#pragma once

#include <gtkmm/button.h>
#include <sigc++/slot.h>

namespace vorl::client {

enum class Importance {
  Medium,  // the toolkit's normal button
  Low,     // no background at rest; the theme's on hover or focus
};

// The button's accessible name is its text: a button whose child is a box
// has none of its own, and a screen reader would only announce "button".
Gtk::Button* button(const Glib::ustring& text, const Glib::ustring& iconName, Importance importance,
                    const sigc::slot<void()>& onTap);

}  // namespace vorl::client
