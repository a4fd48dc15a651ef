// The arrangements the client's window is built from: border, horizontal and
// vertical boxes, a flexible spacer and a stack. Each returns a managed widget
// that owns the children given to it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace vorl::layout {

// The theme's standard padding, in device-independent pixels: the space
// between the regions of a border and between the children of a box.
inline constexpr int padding = 6;

// Places one widget in each of the top, bottom, left and right regions and
// the rest in the centre. Top and bottom span the full width at their minimum
// heights; left and right sit between them at their minimum widths; the
// centre takes what remains, one padding away from each occupied region. In a
// right-to-left text direction left and right change places, as in a box.
class Border : public Gtk::Widget {
 public:
  struct Regions {
    Gtk::Widget* top = nullptr;
    Gtk::Widget* bottom = nullptr;
    Gtk::Widget* left = nullptr;
    Gtk::Widget* right = nullptr;
    Gtk::Widget* centre = nullptr;
  };

  explicit Border(const Regions& regions);
  ~Border() override;

  // Adds a widget that fills the centre region, over any already there.
  void add(Gtk::Widget& widget);

  // Removes every child. A side region stays assigned to the widget last
  // placed in it: it goes on reserving that widget's minimum size, so what is
  // added afterwards fills the centre between the reserved sides.
  void removeAll();

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                     int& minimumBaseline, int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  // Focus given to the arrangement goes to the first child that takes it, as
  // in a box: a list row that is focused focuses its Download button.
  bool grab_focus_vfunc() override;

 private:
  // One of the four outer regions. Its extent is a height for top and bottom
  // and a width for left and right.
  struct Side {
    Gtk::Widget* widget = nullptr;
    std::optional<int> reservedExtent;  // the removed widget's minimum extent

    bool occupied() const;
    int extent(Gtk::Orientation across) const;
    int gap() const;  // one padding if occupied
  };

  Side top_, bottom_, left_, right_;
  std::vector<Gtk::Widget*> centre_;
};

// Children left to right, each at its minimum width and the full height, one
// padding apart.
Gtk::Box* hbox(std::initializer_list<Gtk::Widget*> children);

// Children top to bottom, each at its minimum height and the full width, one
// padding apart.
Gtk::Box* vbox(std::initializer_list<Gtk::Widget*> children);

// An empty widget that takes the space its box leaves over.
Gtk::Widget* spacer();

Border* border(const Border::Regions& regions);

// Children stacked on one another, each filling the whole area.
Gtk::Widget* stack(std::initializer_list<Gtk::Widget*> children);

}  // namespace vorl::layout
