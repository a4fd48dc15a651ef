// The floor for the client's start-up benchmark: a window of the same size
// holding one label, built the way the client builds its window.
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

int main() {
  auto app = Gtk::Application::create();
  app->signal_activate().connect([&app] {
    auto* window = Gtk::make_managed<Gtk::Window>();
    window->set_title("Bare window");
    window->set_default_size(900, 600);
    window->set_child(*Gtk::make_managed<Gtk::Label>("AtlasLoot"));
    app->add_window(*window);
    window->present();
  });
  return app->run();
}
