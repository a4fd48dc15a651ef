#include "vorl_client/layout.hpp"

#include <gtkmm/binlayout.h>

#include <algorithm>

namespace vorl::layout {
namespace {

struct Size {
  int minimum = 0;
  int natural = 0;
};

Size measured(const Gtk::Widget& widget, Gtk::Orientation orientation) {
  Size size;
  int minimumBaseline = -1;
  int naturalBaseline = -1;
  widget.measure(orientation, -1, size.minimum, size.natural, minimumBaseline, naturalBaseline);
  return size;
}

Gtk::Box* box(Gtk::Orientation orientation, std::initializer_list<Gtk::Widget*> children) {
  auto* result = Gtk::make_managed<Gtk::Box>(orientation, padding);
  for (Gtk::Widget* child : children) result->append(*child);
  return result;
}

void unparentChildren(Gtk::Widget& parent) {
  // A managed widget's toolkit object is gone before its destructor runs.
  if (parent.gobj() == nullptr) return;
  while (Gtk::Widget* child = parent.get_first_child()) child->unparent();
}

// A widget that holds children must let go of them when it is disposed, which
// for a managed widget happens before its destructor runs.
void unparentChildrenOnDispose(Gtk::Widget& parent) {
  parent.signal_destroy().connect([&parent] { unparentChildren(parent); });
}

// A plain widget would be announced to screen readers by its type name; an
// arrangement has no meaning of its own, so it says it is a generic container,
// which has no name. The role must be set before the widget is realized.
void markAsArrangement(Gtk::Widget& widget) {
  widget.property_accessible_role() = Gtk::Accessible::Role::GENERIC;
}

// Children of a plain widget whose layout manager places them all over the
// whole area.
class Stack : public Gtk::Widget {
 public:
  explicit Stack(std::initializer_list<Gtk::Widget*> children) {
    markAsArrangement(*this);
    set_layout_manager(Gtk::BinLayout::create());
    for (Gtk::Widget* child : children) child->set_parent(*this);
    unparentChildrenOnDispose(*this);
  }

  ~Stack() override { unparentChildren(*this); }
};

}  // namespace

bool Border::Side::occupied() const {
  return widget != nullptr || reservedExtent.has_value();
}

int Border::Side::extent(Gtk::Orientation across) const {
  return widget != nullptr ? measured(*widget, across).minimum : reservedExtent.value_or(0);
}

int Border::Side::gap() const {
  return occupied() ? padding : 0;
}

Border::Border(const Regions& regions)
    : top_{regions.top, std::nullopt},
      bottom_{regions.bottom, std::nullopt},
      left_{regions.left, std::nullopt},
      right_{regions.right, std::nullopt} {
  markAsArrangement(*this);
  // Child order is reading and focus order: top, left, centre, right, bottom.
  for (Gtk::Widget* child :
       {regions.top, regions.left, regions.centre, regions.right, regions.bottom}) {
    if (child != nullptr) child->set_parent(*this);
  }
  if (regions.centre != nullptr) centre_.push_back(regions.centre);
  unparentChildrenOnDispose(*this);
}

Border::~Border() {
  unparentChildren(*this);
}

void Border::add(Gtk::Widget& widget) {
  widget.set_parent(*this);
  centre_.push_back(&widget);
}

void Border::removeAll() {
  for (auto [side, across] : {std::pair{&top_, Gtk::Orientation::VERTICAL},
                              std::pair{&bottom_, Gtk::Orientation::VERTICAL},
                              std::pair{&left_, Gtk::Orientation::HORIZONTAL},
                              std::pair{&right_, Gtk::Orientation::HORIZONTAL}}) {
    if (side->widget == nullptr) continue;
    side->reservedExtent = side->extent(across);
    side->widget = nullptr;
  }
  centre_.clear();
  unparentChildren(*this);
}

Gtk::SizeRequestMode Border::get_request_mode_vfunc() const {
  return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void Border::measure_vfunc(Gtk::Orientation orientation, int /*forSize*/, int& minimum,
                           int& natural, int& minimumBaseline, int& naturalBaseline) const {
  minimumBaseline = -1;
  naturalBaseline = -1;

  // The middle band holds left, centre and right side by side.
  Size middle;
  const auto widen = [&](const Size& size) {
    middle.minimum = std::max(middle.minimum, size.minimum);
    middle.natural = std::max(middle.natural, size.natural);
  };
  for (Gtk::Widget* child : centre_) widen(measured(*child, orientation));

  if (orientation == Gtk::Orientation::HORIZONTAL) {
    const int sides =
        left_.extent(orientation) + left_.gap() + right_.gap() + right_.extent(orientation);
    minimum = middle.minimum + sides;
    natural = middle.natural + sides;
    for (const Side* spanning : {&top_, &bottom_}) {
      if (spanning->widget == nullptr) continue;
      const Size size = measured(*spanning->widget, orientation);
      minimum = std::max(minimum, size.minimum);
      natural = std::max(natural, size.natural);
    }
    return;
  }

  for (const Side* beside : {&left_, &right_}) {
    if (beside->widget != nullptr) widen(measured(*beside->widget, orientation));
  }
  const int ends =
      top_.extent(orientation) + top_.gap() + bottom_.gap() + bottom_.extent(orientation);
  minimum = middle.minimum + ends;
  natural = middle.natural + ends;
}

void Border::size_allocate_vfunc(int width, int height, int /*baseline*/) {
  constexpr auto vertical = Gtk::Orientation::VERTICAL;
  constexpr auto horizontal = Gtk::Orientation::HORIZONTAL;

  const int topHeight = top_.extent(vertical);
  const int bottomHeight = bottom_.extent(vertical);
  const int middleY = topHeight + top_.gap();
  const int middleHeight = std::max(0, height - middleY - bottom_.gap() - bottomHeight);
  // Left and right are the start and end of a line: in a right-to-left text
  // direction the left region sits at the right edge, as a box mirrors.
  const bool mirrored = get_direction() == Gtk::TextDirection::RTL;
  const Side& atLeftEdge = mirrored ? right_ : left_;
  const Side& atRightEdge = mirrored ? left_ : right_;
  const int leftWidth = atLeftEdge.extent(horizontal);
  const int rightWidth = atRightEdge.extent(horizontal);
  const int centreX = leftWidth + atLeftEdge.gap();
  const int centreWidth = std::max(0, width - centreX - atRightEdge.gap() - rightWidth);

  const auto place = [](Gtk::Widget* child, int x, int y, int w, int h) {
    if (child != nullptr) child->size_allocate(Gtk::Allocation(x, y, w, h), -1);
  };
  place(top_.widget, 0, 0, width, topHeight);
  place(bottom_.widget, 0, height - bottomHeight, width, bottomHeight);
  place(atLeftEdge.widget, 0, middleY, leftWidth, middleHeight);
  place(atRightEdge.widget, width - rightWidth, middleY, rightWidth, middleHeight);
  for (Gtk::Widget* child : centre_) place(child, centreX, middleY, centreWidth, middleHeight);
}

bool Border::grab_focus_vfunc() {
  for (Gtk::Widget* child = get_first_child(); child != nullptr; child = child->get_next_sibling()) {
    if (child->grab_focus()) return true;
  }
  return false;
}

Gtk::Box* hbox(std::initializer_list<Gtk::Widget*> children) {
  return box(Gtk::Orientation::HORIZONTAL, children);
}

Gtk::Box* vbox(std::initializer_list<Gtk::Widget*> children) {
  return box(Gtk::Orientation::VERTICAL, children);
}

Gtk::Widget* spacer() {
  auto* result = Gtk::make_managed<Gtk::Box>();
  result->set_hexpand(true);
  result->set_vexpand(true);
  return result;
}

Border* border(const Border::Regions& regions) {
  return Gtk::make_managed<Border>(regions);
}

Gtk::Widget* stack(std::initializer_list<Gtk::Widget*> children) {
  return Gtk::make_managed<Stack>(children);
}

}  // namespace vorl::layout
