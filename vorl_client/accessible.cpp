#include "vorl_client/accessible.hpp"

namespace vorl::client {

void setAccessibleName(Gtk::Widget& widget, const Glib::ustring& name) {
  Glib::Value<Glib::ustring> value;
  value.init(Glib::Value<Glib::ustring>::value_type());
  value.set(name);
  widget.update_property(Gtk::Accessible::Property::LABEL, value);
}

void setAccessibleRole(Gtk::Widget& widget, Gtk::Accessible::Role role, const Glib::ustring& name) {
  widget.property_accessible_role() = role;
  setAccessibleName(widget, name);
}

void hideFromScreenReaders(Gtk::Widget& widget) {
  Glib::Value<bool> value;
  value.init(Glib::Value<bool>::value_type());
  value.set(true);
  widget.update_state(Gtk::Accessible::State::HIDDEN, value);
}

}  // namespace vorl::client
