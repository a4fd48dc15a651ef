// Helpers for tests of the desktop client's widgets: console capture, running
// the event loop until something holds, and reading the widget tree.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vorl::test {

// Widgets can only be made once the toolkit has its display and the C++
// wrappers are registered (the application object does both in the client);
// a fixture that holds widgets inherits this first.
struct WithToolkit {
  WithToolkit() {
    gtk_init();
    Gtk::init_gtkmm_internals();
  }
};

// Sends everything written to a file descriptor to a temporary file for as
// long as the capture lives, so exact lines can be compared.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    std::fflush(nullptr);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedOutput() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string text() const {
    std::string result;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) return result;
      result.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

// What one action wrote to standard output and standard error.
struct Console {
  std::string output;
  std::string error;
  bool operator==(const Console&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Console& console) {
  return out << "{output \"" << console.output << "\", error \"" << console.error << "\"}";
}

// Presses a button as a tap would, without the toolkit's delay between
// keyboard activation and the click.
inline void press(Gtk::Button& button) {
  g_signal_emit_by_name(button.gobj(), "clicked");
}

inline Console consoleOf(const std::function<void()>& action) {
  const CapturedOutput output(STDOUT_FILENO);
  const CapturedOutput error(STDERR_FILENO);
  action();
  return {output.text(), error.text()};
}

// Runs the default main loop until `done` holds; false if it still does not
// after `timeout`.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Where a widget lies, in whole pixels of another widget's coordinates.
struct Placed {
  int x, y, width, height;
  bool operator==(const Placed&) const = default;
  int right() const { return x + width; }
};

inline std::ostream& operator<<(std::ostream& out, const Placed& p) {
  return out << p.width << "x" << p.height << "+" << p.x << "+" << p.y;
}

// GTK 4.12 deprecated reading a widget's allocation and translating
// coordinates; computing its bounds works on every version. The two agree for
// widgets without CSS margins, which the client's widgets have none of.
inline Placed placedIn(const Gtk::Widget& widget, const Gtk::Widget& target) {
  graphene_rect_t bounds;
  if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(widget.gobj()),
                                 const_cast<GtkWidget*>(target.gobj()), &bounds)) {
    return {};
  }
  const auto pixels = [](float value) { return static_cast<int>(std::lround(value)); };
  return {pixels(bounds.origin.x), pixels(bounds.origin.y), pixels(bounds.size.width),
          pixels(bounds.size.height)};
}

// Where a widget lies in its parent.
inline Placed placed(const Gtk::Widget& widget) {
  return placedIn(widget, *widget.get_parent());
}

inline std::vector<Gtk::Widget*> childrenOf(Gtk::Widget& parent) {
  std::vector<Gtk::Widget*> children;
  for (Gtk::Widget* child = parent.get_first_child(); child != nullptr;
       child = child->get_next_sibling()) {
    children.push_back(child);
  }
  return children;
}

// What a button shows: the icon and text of its image-and-label box, and
// whether it has the frame of a medium-importance button.
struct ButtonFace {
  std::string iconName;
  std::string text;
  bool hasFrame = true;
  bool operator==(const ButtonFace&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ButtonFace& face) {
  return out << "{icon " << face.iconName << ", text \"" << face.text << "\", "
             << (face.hasFrame ? "framed" : "flat") << "}";
}

// Icon and text stay empty unless the button holds a box of an image and a
// label, in that order.
inline ButtonFace faceOf(Gtk::Button& button) {
  ButtonFace face;
  face.hasFrame = button.get_has_frame();
  auto* box = dynamic_cast<Gtk::Box*>(button.get_child());
  if (box == nullptr) return face;
  const std::vector<Gtk::Widget*> parts = childrenOf(*box);
  auto* image = parts.size() == 2 ? dynamic_cast<Gtk::Image*>(parts[0]) : nullptr;
  auto* label = parts.size() == 2 ? dynamic_cast<Gtk::Label*>(parts[1]) : nullptr;
  if (image == nullptr || label == nullptr) return face;
  face.iconName = image->get_icon_name();
  face.text = label->get_text();
  return face;
}

// Empty when the widget's accessible name is `expected`, else what differs.
inline std::string accessibleNameMismatch(Gtk::Widget& widget, const char* expected) {
  char* mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget.gobj()),
                                                      GTK_ACCESSIBLE_PROPERTY_LABEL, expected);
  std::string result = mismatch != nullptr ? mismatch : "";
  g_free(mismatch);
  return result;
}

}  // namespace vorl::test
