#include "vorl_client/layout.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>

#include "tests/client_test_support.hpp"

namespace layout = vorl::layout;
using vorl::test::childrenOf;
using vorl::test::placed;
using vorl::test::Placed;

namespace {

constexpr int pad = layout::padding;

class Layout : public vorl::test::WithToolkit, public testing::Test {
 protected:
  // A widget whose minimum size is exactly width by height.
  static Gtk::Widget* block(int width, int height) {
    auto* widget = Gtk::make_managed<Gtk::Box>();
    widget->set_size_request(width, height);
    return widget;
  }

  static void allocate(Gtk::Widget& widget, int width, int height) {
    int minimum, natural, minimumBaseline, naturalBaseline;
    widget.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, minimumBaseline,
                   naturalBaseline);
    widget.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, minimumBaseline,
                   naturalBaseline);
    widget.size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  }

  static int minimum(Gtk::Widget& widget, Gtk::Orientation orientation) {
    int result, natural, minimumBaseline, naturalBaseline;
    widget.measure(orientation, -1, result, natural, minimumBaseline, naturalBaseline);
    return result;
  }

  // Owns what the test builds; a managed widget without a parent would leak.
  void own(Gtk::Widget& widget) { holder_.append(widget); }

 private:
  Gtk::Box holder_;
};

TEST_F(Layout, BorderPlacesEachRegionAtItsMinimumSizeOnePaddingFromTheCentre) {
  Gtk::Widget* top = block(50, 10);
  Gtk::Widget* bottom = block(50, 20);
  Gtk::Widget* left = block(30, 5);
  Gtk::Widget* right = block(40, 5);
  Gtk::Widget* centre = block(10, 15);
  layout::Border* border = layout::border(
      {.top = top, .bottom = bottom, .left = left, .right = right, .centre = centre});
  own(*border);

  EXPECT_EQ(minimum(*border, Gtk::Orientation::HORIZONTAL), 30 + pad + 10 + pad + 40);
  EXPECT_EQ(minimum(*border, Gtk::Orientation::VERTICAL), 10 + pad + 15 + pad + 20);

  allocate(*border, 300, 200);
  const int middleY = 10 + pad;
  const int middleHeight = 200 - middleY - pad - 20;
  EXPECT_EQ(placed(*top), (Placed{0, 0, 300, 10}));
  EXPECT_EQ(placed(*bottom), (Placed{0, 180, 300, 20}));
  EXPECT_EQ(placed(*left), (Placed{0, middleY, 30, middleHeight}));
  EXPECT_EQ(placed(*right), (Placed{260, middleY, 40, middleHeight}));
  EXPECT_EQ(placed(*centre), (Placed{30 + pad, middleY, 300 - 30 - 40 - 2 * pad, middleHeight}));
  EXPECT_EQ(childrenOf(*border), (std::vector{top, left, centre, right, bottom}));
}

TEST_F(Layout, BorderLeavesNoPaddingForARegionNeverAssigned) {
  Gtk::Widget* top = block(50, 10);
  Gtk::Widget* centre = block(10, 15);
  layout::Border* border = layout::border({.top = top, .centre = centre});
  own(*border);

  allocate(*border, 300, 200);
  EXPECT_EQ(placed(*centre), (Placed{0, 10 + pad, 300, 200 - 10 - pad}));
}

TEST_F(Layout, BorderEmptiedOfItsChildrenStillReservesItsSides) {
  layout::Border* border = layout::border({.left = block(30, 5), .right = block(40, 5)});
  own(*border);

  border->removeAll();
  EXPECT_TRUE(childrenOf(*border).empty());
  Gtk::Widget* added = block(10, 15);
  border->add(*added);

  EXPECT_EQ(childrenOf(*border), std::vector{added});
  EXPECT_EQ(minimum(*border, Gtk::Orientation::HORIZONTAL), 30 + pad + 10 + pad + 40);
  allocate(*border, 300, 40);
  EXPECT_EQ(placed(*added), (Placed{30 + pad, 0, 300 - 30 - 40 - 2 * pad, 40}));
}

// Right to left, the left region starts the line at the right edge, also when
// only the space of a removed widget is reserved there.
TEST_F(Layout, BorderSwapsLeftAndRightInARightToLeftDirection) {
  Gtk::Widget* left = block(30, 5);
  Gtk::Widget* right = block(40, 5);
  Gtk::Widget* centre = block(10, 15);
  layout::Border* full = layout::border({.left = left, .right = right, .centre = centre});
  layout::Border* emptied = layout::border({.left = block(30, 5), .right = block(40, 5)});
  emptied->removeAll();
  Gtk::Widget* added = block(10, 15);
  emptied->add(*added);

  const Placed betweenTheSides{40 + pad, 0, 300 - 30 - 40 - 2 * pad, 40};
  for (layout::Border* border : {full, emptied}) {
    own(*border);
    border->set_direction(Gtk::TextDirection::RTL);
    allocate(*border, 300, 40);
  }
  EXPECT_EQ(placed(*left), (Placed{270, 0, 30, 40}));
  EXPECT_EQ(placed(*right), (Placed{0, 0, 40, 40}));
  EXPECT_EQ(placed(*centre), betweenTheSides);
  EXPECT_EQ(placed(*added), betweenTheSides);
}

TEST_F(Layout, HboxSpacerTakesTheWidthTheOthersLeave) {
  Gtk::Widget* first = block(20, 10);
  Gtk::Widget* second = block(30, 10);
  Gtk::Widget* spacer = layout::spacer();
  Gtk::Widget* last = block(25, 10);
  Gtk::Box* row = layout::hbox({first, second, spacer, last});
  own(*row);

  allocate(*row, 300, 40);
  EXPECT_EQ(placed(*first), (Placed{0, 0, 20, 40}));
  EXPECT_EQ(placed(*second), (Placed{20 + pad, 0, 30, 40}));
  EXPECT_EQ(placed(*spacer), (Placed{50 + 2 * pad, 0, 300 - 75 - 3 * pad, 40}));
  EXPECT_EQ(placed(*last), (Placed{275, 0, 25, 40}));
}

TEST_F(Layout, VboxStacksChildrenAtTheirMinimumHeightsOnePaddingApart) {
  Gtk::Widget* upper = block(20, 10);
  Gtk::Widget* lower = block(30, 15);
  Gtk::Box* column = layout::vbox({upper, lower});
  own(*column);

  EXPECT_EQ(minimum(*column, Gtk::Orientation::VERTICAL), 10 + pad + 15);
  allocate(*column, 100, 10 + pad + 15);
  EXPECT_EQ(placed(*upper), (Placed{0, 0, 100, 10}));
  EXPECT_EQ(placed(*lower), (Placed{0, 10 + pad, 100, 15}));
}

TEST_F(Layout, StackGivesEveryChildTheWholeArea) {
  Gtk::Widget* under = block(20, 10);
  Gtk::Widget* over = block(30, 5);
  Gtk::Widget* stack = layout::stack({under, over});
  own(*stack);

  allocate(*stack, 200, 100);
  EXPECT_EQ(placed(*under), (Placed{0, 0, 200, 100}));
  EXPECT_EQ(placed(*over), (Placed{0, 0, 200, 100}));
}

}  // namespace
