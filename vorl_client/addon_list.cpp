#include "vorl_client/addon_list.hpp"

#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/noselection.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/stringlist.h>

#include <string>
#include <vector>

#include "vorl_client/accessible.hpp"
#include "vorl_client/button.hpp"
#include "vorl_client/console.hpp"
#include "vorl_client/toolkit_compat.hpp"

namespace vorl::client {
namespace {

Glib::ustring ustring(std::string_view text) {
  return {text.data(), text.size()};
}

}  // namespace

layout::Border* createAddonRow() {
  return layout::border({
      .left = Gtk::make_managed<Gtk::Label>(),
      .right = Gtk::make_managed<Gtk::Button>(),
  });
}

void bindAddonRow(layout::Border& row, AddonNames addons, std::size_t position) {
  row.removeAll();

  const std::string_view name = addons[position];
  auto* download =
      button("Download", "folder-download-symbolic", Importance::Low, [addons, position] {
        writeLine(Stream::Output, "Downloading: " + std::string(addons[position]));
      });
  setAccessibleName(*download, "Download " + ustring(name));
  auto* label = Gtk::make_managed<Gtk::Label>(ustring(name));

  row.add(*layout::border({.left = label, .right = download}));
}

Gtk::Widget* createAddonList(AddonNames addons) {
  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    // Only the row's button acts: the row itself takes no taps, cannot be
    // selected, and is no stop of its own for the keyboard.
    makeItemAHolderOnly(*item);
    item->set_child(*createAddonRow());
  });
  factory->signal_bind().connect([addons](const Glib::RefPtr<Gtk::ListItem>& item) {
    // The toolkit binds only rows that setup made.
    auto& row = dynamic_cast<layout::Border&>(*item->get_child());
    const std::size_t position = item->get_position();
    bindAddonRow(row, addons, position);
    // Screen readers announce the list's own item that holds the row.
    setAccessibleName(*row.get_parent(), ustring(addons[position]));
  });

  // The model only gives the list its length: rows read their names from
  // `addons` when bound, so the catalogue is not copied into the model.
  auto rows = Gtk::StringList::create(std::vector<Glib::ustring>(addons.size()));
  auto* view = Gtk::make_managed<Gtk::ListView>(Gtk::NoSelection::create(rows), factory);
  setAccessibleName(*view, "Add-ons");

  auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
  scrolled->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrolled->set_child(*view);
  return scrolled;
}

}  // namespace vorl::client
