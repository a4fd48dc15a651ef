#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <string>

#include "tests/client_test_support.hpp"
#include "vorl_client/addon_list.hpp"
#include "vorl_client/layout.hpp"
#include "vorl_model/addon_index.hpp"

using vorl::AddonIndex;
using vorl::test::ButtonFace;
using vorl::test::childrenOf;
using vorl::test::Console;
using vorl::test::consoleOf;
using vorl::test::placed;
using vorl::test::Placed;
using vorl::test::press;

namespace {

int minimumWidth(Gtk::Widget& widget) {
  int minimum, natural, minimumBaseline, naturalBaseline;
  widget.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, minimumBaseline,
                 naturalBaseline);
  return minimum;
}

// A row made by the row-creation callback, inside a window so that it is
// styled as in the list.
class AddonRow : public vorl::test::WithToolkit, public testing::Test {
 protected:
  void SetUp() override {
    row_ = vorl::client::createAddonRow();
    window_.set_child(*row_);
  }

  vorl::layout::Border* row_ = nullptr;

 private:
  Gtk::Window window_;
};

TEST_F(AddonRow, TemplateIsAnEmptyLabelBesideAButtonThatDoesNothing) {
  const std::vector<Gtk::Widget*> parts = childrenOf(*row_);
  ASSERT_EQ(parts.size(), 2U);
  auto* label = dynamic_cast<Gtk::Label*>(parts[0]);
  auto* button = dynamic_cast<Gtk::Button*>(parts[1]);
  ASSERT_NE(label, nullptr);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(label->get_text(), "");
  EXPECT_EQ(button->get_child(), nullptr);
  EXPECT_EQ(button->get_label(), "");
  EXPECT_EQ(button->get_icon_name(), "");
  EXPECT_EQ(consoleOf([&] { press(*button); }), (Console{}));
}

// Rows are recycled: whatever a row showed before, each binding must leave it
// naming only its new position, in its label and in its button's line.
TEST_F(AddonRow, EachBindingRebuildsTheRowForThatPositionAlone) {
  for (std::size_t position : {0U, 29U, 3U, 0U}) {
    SCOPED_TRACE("position " + std::to_string(position));
    const std::string name(AddonIndex[position]);
    vorl::client::bindAddonRow(*row_, AddonIndex, position);

    const std::vector<Gtk::Widget*> content = childrenOf(*row_);
    ASSERT_EQ(content.size(), 1U);
    ASSERT_NE(dynamic_cast<vorl::layout::Border*>(content[0]), nullptr);
    const std::vector<Gtk::Widget*> parts = childrenOf(*content[0]);
    ASSERT_EQ(parts.size(), 2U);
    auto* label = dynamic_cast<Gtk::Label*>(parts[0]);
    auto* download = dynamic_cast<Gtk::Button*>(parts[1]);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(download, nullptr);

    EXPECT_EQ(label->get_text().raw(), name);
    EXPECT_EQ(vorl::test::faceOf(*download),
              (ButtonFace{"folder-download-symbolic", "Download", false}));
    EXPECT_EQ(vorl::test::accessibleNameMismatch(*download, ("Download " + name).c_str()), "");
    EXPECT_EQ(consoleOf([&] { press(*download); }), (Console{"Downloading: " + name + "\n", ""}));
  }
}

// The emptied row keeps its sides assigned to the template's placeholders, so
// the bound content is inset by their minimum widths plus one padding each.
TEST_F(AddonRow, BoundContentSitsBetweenTheSpaceThePlaceholdersReserve) {
  const std::vector<Gtk::Widget*> placeholders = childrenOf(*row_);
  ASSERT_EQ(placeholders.size(), 2U);
  const int leftInset = minimumWidth(*placeholders[0]) + vorl::layout::padding;
  const int rightInset = minimumWidth(*placeholders[1]) + vorl::layout::padding;

  vorl::client::bindAddonRow(*row_, AddonIndex, 3);
  constexpr int width = 600;
  int minimum, natural, minimumBaseline, naturalBaseline;
  row_->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, minimumBaseline,
                naturalBaseline);
  row_->measure(Gtk::Orientation::VERTICAL, width, minimum, natural, minimumBaseline,
                naturalBaseline);
  row_->size_allocate(Gtk::Allocation(0, 0, width, minimum), -1);

  Gtk::Widget* content = row_->get_first_child();
  ASSERT_NE(content, nullptr);
  const Placed inner = placed(*content);
  EXPECT_EQ(inner.x, leftInset);
  EXPECT_EQ(inner.width, width - leftInset - rightInset);

  const std::vector<Gtk::Widget*> parts = childrenOf(*content);
  ASSERT_EQ(parts.size(), 2U);
  const Placed name = placed(*parts[0]);
  const Placed download = placed(*parts[1]);
  EXPECT_EQ(name.x, 0);
  EXPECT_EQ(name.width, minimumWidth(*parts[0]));
  EXPECT_EQ(download.width, minimumWidth(*parts[1]));
  EXPECT_EQ(download.right(), inner.width);
}

}  // namespace
