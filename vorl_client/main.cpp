// vorl_client: one window with a toolbar over the list of add-ons. Every
// action only reports itself with a line on the console.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/separator.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/window.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "version/vorl_version.hpp"
#include "vorl_client/accessible.hpp"
#include "vorl_client/addon_list.hpp"
#include "vorl_client/button.hpp"
#include "vorl_client/console.hpp"
#include "vorl_client/layout.hpp"
#include "vorl_model/addon_index.hpp"

namespace client = vorl::client;
namespace layout = vorl::layout;

namespace {

// A standard descriptor the program was started without would be reused by
// the first file the toolkit opens, and console lines would go into that.
void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

// Says which display could not be opened, where the toolkit would name none.
std::string noDisplayLine() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    named += (named.empty() ? "" : ", ") + std::string(variable) + "=" + value;
  }
  return named.empty() ? "vorl_client: cannot open a display: DISPLAY and WAYLAND_DISPLAY are unset"
                       : "vorl_client: cannot open a display (" + named + ")";
}

// Ctrl+Q and Ctrl+W close the window, as its close button does.
Glib::RefPtr<Gtk::ShortcutController> closeShortcuts() {
  auto controller = Gtk::ShortcutController::create();
  controller->set_scope(Gtk::ShortcutScope::GLOBAL);
  controller->add_shortcut(
      Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Control>q|<Control>w"),
                            Gtk::NamedAction::create("window.close")));
  return controller;
}

}  // namespace

int main() {
  openMissingStandardDescriptors();
  // A console whose reader has gone reports that as an error of the write.
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check()) {
    client::writeLine(client::Stream::Error, noDisplayLine());
    return 1;
  }

  auto app = Gtk::Application::create();

  app->signal_activate().connect([&app] {
    auto* window = Gtk::make_managed<Gtk::Window>();
    window->set_title("Vorlmark " + std::string(vorl::vorl_version));
    window->set_default_size(900, 600);
    window->add_controller(closeShortcuts());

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
    client::setAccessibleRole(*toolbarRow, Gtk::Accessible::Role::TOOLBAR, "Toolbar");
    auto* headerBar =
        layout::vbox({toolbarRow, Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL)});

    auto* content = layout::border({.top = headerBar, .centre = layout::stack({addonList})});

    window->set_child(*content);
    app->add_window(*window);
    window->present();
  });

  // The program takes no arguments of its own, so none reach the toolkit.
  return app->run();
}
