// Runs the client's own main in this process (compiled with its entry renamed)
// and checks the window it shows.
#include <fcntl.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/binlayout.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/client_test_support.hpp"
#include "version/vorl_version.hpp"
#include "vorl_client/layout.hpp"
#include "vorl_model/addon_index.hpp"

int vorlClientMain();

using vorl::AddonIndex;
using vorl::test::ButtonFace;
using vorl::test::childrenOf;
using vorl::test::Console;
using vorl::test::consoleOf;
using vorl::test::placed;
using vorl::test::Placed;
using vorl::test::placedIn;
using vorl::test::press;
using vorl::test::runUntil;

namespace {

// Runs main until `drive` has acted on its window once the window is shown,
// then closes the window as its user would. Returns main's exit status.
int runClient(const std::function<void(Gtk::Window&)>& drive) {
  bool driven = false;
  Glib::signal_timeout().connect(
      [&] {
        const std::vector<Gtk::Window*> windows = Gtk::Window::list_toplevels();
        if (windows.empty()) return true;
        Gtk::Window& window = *windows.front();
        EXPECT_TRUE(runUntil([&] { return window.get_mapped() && window.get_width() > 0; }));
        drive(window);
        window.close();
        driven = true;
        return false;
      },
      10);
  const int status = vorlClientMain();
  EXPECT_TRUE(driven);
  return status;
}

// The parts of the window the tests act on, found where the window's tree
// puts them; the first test checks the tree itself.
struct Parts {
  std::vector<Gtk::Widget*> toolbar;
  Gtk::ScrolledWindow* addonList = nullptr;
  Gtk::ListView* view = nullptr;
};

Parts partsOf(Gtk::Window& window) {
  Parts parts;
  std::vector<Gtk::Widget*> regions = childrenOf(*window.get_child());
  if (regions.size() != 2) return parts;
  std::vector<Gtk::Widget*> header = childrenOf(*regions[0]);
  if (!header.empty()) parts.toolbar = childrenOf(*header[0]);
  Gtk::Widget* stacked = regions[1]->get_first_child();
  parts.addonList = dynamic_cast<Gtk::ScrolledWindow*>(stacked);
  if (parts.addonList != nullptr)
    parts.view = dynamic_cast<Gtk::ListView*>(parts.addonList->get_child());
  return parts;
}

Gtk::Button& toolbarButton(const Parts& parts, std::size_t index) {
  return dynamic_cast<Gtk::Button&>(*parts.toolbar.at(index));
}

// One row of the list: its name and its Download button, and for a row on
// screen its top edge in the scrolled window's coordinates.
struct ListRow {
  Gtk::Widget* item;
  Gtk::Label* name;
  Gtk::Button* download;
  int top = 0;
};

// Every row the list made and bound. Each list item holds a row whose only
// child is the bound arrangement of name and button.
std::vector<ListRow> listRows(Gtk::ListView& view) {
  std::vector<ListRow> rows;
  for (Gtk::Widget* item : childrenOf(view)) {
    auto* row = dynamic_cast<vorl::layout::Border*>(item->get_first_child());
    if (row == nullptr || row->get_first_child() == nullptr) continue;
    const std::vector<Gtk::Widget*> parts = childrenOf(*row->get_first_child());
    if (parts.size() != 2) continue;
    rows.push_back(
        {item, dynamic_cast<Gtk::Label*>(parts[0]), dynamic_cast<Gtk::Button*>(parts[1])});
  }
  return rows;
}

// The rows on screen, top to bottom.
std::vector<ListRow> shownRows(Gtk::ListView& view, Gtk::ScrolledWindow& scrolled) {
  std::vector<ListRow> shown;
  for (ListRow& row : listRows(view)) {
    if (!row.item->get_mapped()) continue;
    row.top = placedIn(*row.item, scrolled).y;
    if (row.top + row.item->get_height() > 0 && row.top < scrolled.get_height()) {
      shown.push_back(row);
    }
  }
  std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.top < b.top; });
  return shown;
}

std::string downloadLine(std::size_t position) {
  return "Downloading: " + std::string(AddonIndex[position]) + "\n";
}

TEST(ClientWindow, ShowsTheTitledWindowWithTheToolbarOverTheList) {
  const int status = runClient([](Gtk::Window& window) {
    EXPECT_EQ(window.get_title().raw(), "Vorlmark " + std::string(vorl::vorl_version));
    int width = 0, height = 0;
    window.get_default_size(width, height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 600);
    EXPECT_EQ(window.get_width(), 900);
    EXPECT_EQ(window.get_height(), 600);
    EXPECT_TRUE(window.get_resizable());

    auto* content = dynamic_cast<vorl::layout::Border*>(window.get_child());
    ASSERT_NE(content, nullptr);
    const std::vector<Gtk::Widget*> regions = childrenOf(*content);
    ASSERT_EQ(regions.size(), 2U);

    auto* headerBar = dynamic_cast<Gtk::Box*>(regions[0]);
    ASSERT_NE(headerBar, nullptr);
    EXPECT_EQ(headerBar->get_orientation(), Gtk::Orientation::VERTICAL);
    EXPECT_EQ(placed(*regions[0]).y, 0);
    const std::vector<Gtk::Widget*> header = childrenOf(*headerBar);
    ASSERT_EQ(header.size(), 2U);
    auto* toolbarRow = dynamic_cast<Gtk::Box*>(header[0]);
    auto* separator = dynamic_cast<Gtk::Separator*>(header[1]);
    ASSERT_NE(toolbarRow, nullptr);
    ASSERT_NE(separator, nullptr);
    EXPECT_EQ(toolbarRow->get_orientation(), Gtk::Orientation::HORIZONTAL);
    EXPECT_EQ(separator->get_orientation(), Gtk::Orientation::HORIZONTAL);

    const std::vector<Gtk::Widget*> toolbar = childrenOf(*toolbarRow);
    ASSERT_EQ(toolbar.size(), 5U);
    const struct {
      std::size_t index;
      ButtonFace face;
    } buttons[] = {
        {0, {"view-refresh-symbolic", "Refresh", true}},
        {1, {"folder-download-symbolic", "Update All", true}},
        {3, {"help-about-symbolic", "About", true}},
        {4, {"emblem-system-symbolic", "Settings", true}},
    };
    for (const auto& [index, face] : buttons) {
      auto* button = dynamic_cast<Gtk::Button*>(toolbar[index]);
      ASSERT_NE(button, nullptr) << "toolbar child " << index;
      EXPECT_EQ(vorl::test::faceOf(*button), face);
      EXPECT_EQ(vorl::test::accessibleNameMismatch(*button, face.text.c_str()), "");
    }
    EXPECT_EQ(dynamic_cast<Gtk::Button*>(toolbar[2]), nullptr);
    EXPECT_TRUE(toolbar[2]->get_hexpand());
    EXPECT_EQ(toolbar[2]->get_first_child(), nullptr);

    Gtk::Widget* stack = regions[1];
    EXPECT_NE(std::dynamic_pointer_cast<Gtk::BinLayout>(stack->get_layout_manager()), nullptr);
    const std::vector<Gtk::Widget*> stacked = childrenOf(*stack);
    ASSERT_EQ(stacked.size(), 1U);
    auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(stacked[0]);
    ASSERT_NE(scrolled, nullptr);
    EXPECT_NE(dynamic_cast<Gtk::ListView*>(scrolled->get_child()), nullptr);

    // The list takes all the window below the header bar and one padding.
    const Placed list = placed(*stack);
    EXPECT_EQ(list.y, headerBar->get_height() + vorl::layout::padding);
    EXPECT_EQ(list.width, 900);
    EXPECT_EQ(list.y + list.height, 600);
  });
  EXPECT_EQ(status, 0);
}

TEST(ClientWindow, ToolbarKeepsTwoButtonsAtEachEdge) {
  runClient([](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_EQ(parts.toolbar.size(), 5U);
    const auto left = [&](std::size_t i) { return placed(*parts.toolbar[i]).x; };
    const auto right = [&](std::size_t i) { return placed(*parts.toolbar[i]).right(); };
    EXPECT_EQ(left(0), 0);
    EXPECT_EQ(left(1), right(0) + vorl::layout::padding);
    EXPECT_EQ(right(4), window.get_width());
    EXPECT_EQ(right(3) + vorl::layout::padding, left(4));
    // The spacer takes what the buttons and paddings leave.
    EXPECT_EQ(left(2), right(1) + vorl::layout::padding);
    EXPECT_EQ(right(2) + vorl::layout::padding, left(3));
  });
}

TEST(ClientWindow, ToolbarActionsWriteTheirTextToStandardErrorOnly) {
  runClient([](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_EQ(parts.toolbar.size(), 5U);
    EXPECT_EQ(consoleOf([&] {
                for (int i = 0; i < 3; ++i) press(toolbarButton(parts, 0));
                for (std::size_t i : {1U, 3U, 4U}) press(toolbarButton(parts, i));
              }),
              (Console{"", "Refresh\nRefresh\nRefresh\nUpdate All\nAbout\nSettings\n"}));
  });
}

TEST(AddonList, ShowsOneRowPerAddonFromTheFirst) {
  runClient([](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_NE(parts.view, nullptr);
    ASSERT_TRUE(runUntil([&] { return !shownRows(*parts.view, *parts.addonList).empty(); }));

    std::multiset<std::string> names;
    for (const ListRow& row : listRows(*parts.view)) names.insert(row.name->get_text());
    EXPECT_EQ(names, std::multiset<std::string>(AddonIndex.begin(), AddonIndex.end()));

    const std::vector<ListRow> shown = shownRows(*parts.view, *parts.addonList);
    EXPECT_GT(shown.size(), 5U);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].name->get_text().raw(), AddonIndex[i]) << "row " << i;
    }
    EXPECT_EQ(consoleOf([&] { press(*shown.front().download); }), (Console{downloadLine(0), ""}));
  });
}

// Rows that scroll out of view and back must still name their own position,
// in their label and in their button's line.
TEST(AddonList, ScrollingToTheEndAndBackKeepsEveryRowOnItsOwnAddon) {
  runClient([](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_NE(parts.view, nullptr);
    const Glib::RefPtr<Gtk::Adjustment> scroll = parts.addonList->get_vadjustment();
    const auto shown = [&] { return shownRows(*parts.view, *parts.addonList); };
    const auto checkShownFrom = [&](std::size_t first) {
      const std::vector<ListRow> rows = shown();
      EXPECT_GT(rows.size(), 5U);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name->get_text().raw(), AddonIndex[first + i]) << "row " << first + i;
        EXPECT_EQ(consoleOf([&] { press(*rows[i].download); }),
                  (Console{downloadLine(first + i), ""}));
      }
    };

    ASSERT_TRUE(runUntil([&] { return scroll->get_upper() > scroll->get_page_size(); }));
    scroll->set_value(scroll->get_upper() - scroll->get_page_size());
    ASSERT_TRUE(runUntil([&] {
      const std::vector<ListRow> rows = shown();
      return !rows.empty() && rows.back().name->get_text().raw() == AddonIndex.back() &&
             rows.back().top + rows.back().item->get_height() <= parts.addonList->get_height();
    }));
    checkShownFrom(AddonIndex.size() - shown().size());

    scroll->set_value(0);
    ASSERT_TRUE(runUntil([&] {
      const std::vector<ListRow> rows = shown();
      return !rows.empty() && rows.front().name->get_text().raw() == AddonIndex.front() &&
             rows.front().top >= 0;
    }));
    checkShownFrom(0);
  });
}

// Right to left, the rows mirror as the toolbar does: each row's Download
// button starts the line at the right and its name ends it at the left.
TEST(ClientWindow, MirrorsToolbarAndRowsInARightToLeftDirection) {
  runClient([](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_EQ(parts.toolbar.size(), 5U);
    ASSERT_NE(parts.view, nullptr);
    const auto xOf = [&](Gtk::Widget& widget) { return placedIn(widget, window).x; };
    Gtk::Widget::set_default_direction(Gtk::TextDirection::RTL);
    const bool mirrored = runUntil([&] {
      const std::vector<ListRow> rows = shownRows(*parts.view, *parts.addonList);
      return !rows.empty() && xOf(*rows.front().download) < xOf(*rows.front().name) &&
             xOf(*parts.toolbar[0]) > xOf(*parts.toolbar[4]);
    });
    const std::vector<ListRow> rows = shownRows(*parts.view, *parts.addonList);
    Gtk::Widget::set_default_direction(Gtk::TextDirection::LTR);
    ASSERT_TRUE(mirrored);

    for (const ListRow& row : rows) {
      EXPECT_LT(placed(*row.download).right(), placed(*row.name).x) << row.name->get_text();
    }
    const Placed settings = placed(*parts.toolbar[4]);
    EXPECT_EQ(settings.x, 0);
    EXPECT_GT(placed(*parts.toolbar[0]).x, settings.right());
  });
}

// Tab from Refresh stops at each toolbar button and then at each row's
// Download button, one stop per row all the way down, each with its name.
TEST(ClientWindow, TabStopsOnceOnEveryButtonDownTheWholeList) {
  runClient([](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_EQ(parts.toolbar.size(), 5U);
    std::vector<std::string> expected = {"Refresh", "Update All", "About", "Settings"};
    for (std::string_view name : AddonIndex) expected.push_back("Download " + std::string(name));

    // A stop is named by what its button shows: a toolbar button's text, or
    // "Download" and the name beside a row's button.
    const auto stopName = [](Gtk::Widget* focus) -> std::string {
      auto* button = dynamic_cast<Gtk::Button*>(focus);
      if (button == nullptr) return focus == nullptr ? "(none)" : G_OBJECT_TYPE_NAME(focus->gobj());
      auto* beside = dynamic_cast<Gtk::Label*>(button->get_parent()->get_first_child());
      const std::string text = vorl::test::faceOf(*button).text;
      if (beside == nullptr || beside == button->get_child()) return text;
      return text + " " + beside->get_text().raw();
    };

    ASSERT_TRUE(parts.toolbar[0]->grab_focus());
    std::vector<std::string> stops;
    for (std::size_t step = 0; step < expected.size() + 5 && stops.size() < expected.size();
         ++step) {
      Gtk::Widget* focus = window.get_focus();
      stops.push_back(stopName(focus));
      if (focus != nullptr) {
        EXPECT_EQ(vorl::test::accessibleNameMismatch(*focus, stops.back().c_str()), "");
      }
      // What the Tab key does; the list makes and binds the next rows.
      g_signal_emit_by_name(window.gobj(), "move-focus", GTK_DIR_TAB_FORWARD);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    EXPECT_EQ(stops, expected);
  });
}

// With standard output a pipe nobody reads, Download presses queue their lines
// instead of blocking the window: a toolbar press still reports at once, and
// once the pipe is read every Download line arrives whole and in order.
TEST(ClientWindow, AnUnreadOutputPipeNeitherBlocksTheWindowNorLosesLines) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  std::fflush(stdout);
  const int savedOutput = ::dup(STDOUT_FILENO);
  ::dup2(pipeEnds[1], STDOUT_FILENO);
  ::close(pipeEnds[1]);

  std::string expected;
  std::string received;
  runClient([&](Gtk::Window& window) {
    const Parts parts = partsOf(window);
    ASSERT_EQ(parts.toolbar.size(), 5U);
    ASSERT_NE(parts.view, nullptr);
    ASSERT_TRUE(runUntil([&] { return !shownRows(*parts.view, *parts.addonList).empty(); }));
    const std::vector<ListRow> rows = shownRows(*parts.view, *parts.addonList);

    // About 30 bytes a line: several times what a pipe holds.
    constexpr std::size_t presses = 8000;
    for (std::size_t i = 0; i < presses; ++i) {
      press(*rows[i % rows.size()].download);
      expected += downloadLine(i % rows.size());
    }
    EXPECT_EQ(consoleOf([&] { press(toolbarButton(parts, 0)); }).error, "Refresh\n");

    char buffer[65536];
    runUntil([&] {
      for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, n);
      return received.size() >= expected.size();
    });
  });
  std::fflush(stdout);
  ::dup2(savedOutput, STDOUT_FILENO);
  ::close(savedOutput);
  ::close(pipeEnds[0]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the lines differ from the presses";
}

}  // namespace
