#include "vorl_client/button.hpp"

#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "vorl_client/accessible.hpp"
#include "vorl_client/layout.hpp"

namespace vorl::client {

Gtk::Button* button(const Glib::ustring& text, const Glib::ustring& iconName, Importance importance,
                    const sigc::slot<void()>& onTap) {
  // Gtk::Image's string constructor reads a file; a theme icon needs the name.
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(iconName);
  hideFromScreenReaders(*icon);
  auto* label = Gtk::make_managed<Gtk::Label>(text);

  auto* result = Gtk::make_managed<Gtk::Button>();
  result->set_child(*layout::hbox({icon, label}));
  result->set_has_frame(importance != Importance::Low);
  result->signal_clicked().connect(onTap);
  setAccessibleName(*result, text);
  return result;
}

}  // namespace vorl::client
