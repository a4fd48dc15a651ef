// vorl_client: one window with a toolbar over the list of add-ons. Every
// action only reports itself with a line on the console.
#include <gtkmm/application.h>
#include <gtkmm/separator.h>
#include <gtkmm/window.h>

#include <string>

#include "version/vorl_version.hpp"
#include "vorl_client/addon_list.hpp"
#include "vorl_client/button.hpp"
#include "vorl_client/console.hpp"
#include "vorl_client/layout.hpp"
#include "vorl_model/addon_index.hpp"

namespace client = vorl::client;
namespace layout = vorl::layout;

int main() {
  auto app = Gtk::Application::create();

  app->signal_activate().connect([&app] {
    auto* window = Gtk::make_managed<Gtk::Window>();
    window->set_title("Vorlmark " + std::string(vorl::vorl_version));
    window->set_default_size(900, 600);

    auto* addonList = client::createAddonList(vorl::AddonIndex);

    const auto toolbarButton = [](const char* text, const char* iconName) {
      return client::button(text, iconName, client::Importance::Medium,
                            [text] { client::writeLine(client::Stream::Error, text); });
    };
    auto* refresh = toolbarButton("Refresh", "view-refresh-symbolic");
    auto* updateAll = toolbarButton("Update All", "folder-download-symbolic");
    auto* about = toolbarButton("About", "help-about-symbolic");
    auto* settings = toolbarButton("Settings", "emblem-system-symbolic");

    auto* toolbarRow = layout::hbox({refresh, updateAll, layout::spacer(), about, settings});
    auto* headerBar =
        layout::vbox({toolbarRow, Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL)});

    auto* content = layout::border({.top = headerBar, .centre = layout::stack({addonList})});

    window->set_child(*content);
    app->add_window(*window);
    window->show();
  });

  // The program takes no arguments of its own, so none reach the toolkit.
  return app->run();
}
