// Drives the built client as its user would: real pointer clicks through
// xdotool, its console read from outside the process, and its exit status
// after the window is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorl_model/addon_index.hpp"

extern char** environ;

#include <atspi/atspi.h>

// After the test framework: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

std::string contentsOf(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
            char** environment = environ) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environment) != 0) return -1;
  return pid;
}

// This process's environment without the variables named in `unset`.
std::vector<std::string> environmentWithout(const std::vector<std::string>& unset) {
  std::vector<std::string> result;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) result.push_back(entry);
  }
  return result;
}

// Runs a tool to its end and returns what it printed.
std::string runTool(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const pid_t pid = spawn(args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return printed;
}

// Asks the window to close, as a window manager does for its close button.
void closeWindow(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
}

// How the client is started, when not as usual.
struct Start {
  bool outputClosed = false;               // standard output closed, not a file
  std::vector<std::string> environment{};  // "NAME=value" entries added
  std::vector<std::string> unset{};        // variables taken away
};

// The client process with its standard output and error going to files.
class Client {
 public:
  explicit Client(const Start& start = {}) : dir_(makeDir()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (start.outputClosed) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> entries = environmentWithout(start.unset);
    entries.insert(entries.end(), start.environment.begin(), start.environment.end());
    std::vector<char*> environment;
    for (std::string& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    pid_ = spawn({VORL_CLIENT_PATH}, &actions, environment.data());
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Client() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const { return contentsOf(dir_ + "/out"); }
  std::string error() const { return contentsOf(dir_ + "/err"); }

  // The X window id of the client's window once it is on screen; 0 if it
  // does not appear within ten seconds.
  unsigned long waitForWindow() const {
    const std::string found = runTool({"timeout", "10", "xdotool", "search", "--sync",
                                       "--onlyvisible", "--pid", std::to_string(pid_)});
    return std::strtoul(found.c_str(), nullptr, 10);
  }

  // The exit status, or -1 if the process has not ended normally within ten
  // seconds.
  int waitForExit() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

 private:
  static std::string makeDir() {
    std::string path = (std::filesystem::temp_directory_path() / "vorl_client_e2e.XXXXXX").string();
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits until `read` returns at least `expected`'s length and returns it.
std::string awaitText(const std::function<std::string()>& read, const std::string& expected,
                      std::chrono::milliseconds patience = 5s) {
  std::string text = read();
  for (auto deadline = std::chrono::steady_clock::now() + patience;
       text.size() < expected.size() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    text = read();
  }
  return text;
}

void click(unsigned long window, int x, int y) {
  runTool({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
           std::to_string(y), "click", "1"});
}

// The points clicked follow the window's layout under the test session's
// theme and fonts: toolbar buttons in the top 30 pixels, Refresh from the left
// edge and Settings to the right edge; the first row's centre 66 pixels down,
// with its Download button about 100 pixels in from the right edge.
TEST(ClientEndToEnd, ClicksReportOnTheConsoleAndClosingExitsWithZero) {
  Client client;
  ASSERT_TRUE(client.started());
  const unsigned long window = client.waitForWindow();
  ASSERT_NE(window, 0UL);
  int width = 900;
  constexpr int toolbarY = 15;
  constexpr int firstRowY = 66;

  click(window, 20, toolbarY);
  EXPECT_EQ(awaitText([&] { return client.error(); }, "Refresh\n"), "Refresh\n");
  click(window, 150, toolbarY);
  click(window, width - 140, toolbarY);
  click(window, width - 20, toolbarY);
  const std::string toolbarLines = "Refresh\nUpdate All\nAbout\nSettings\n";
  EXPECT_EQ(awaitText([&] { return client.error(); }, toolbarLines), toolbarLines);

  // A tap on a row beside its button does nothing; its Download button reports.
  click(window, width / 2, firstRowY);
  click(window, width - 100, firstRowY);
  const std::string downloadLine = "Downloading: AtlasLoot\n";
  EXPECT_EQ(awaitText([&] { return client.output(); }, downloadLine), downloadLine);

  // Widened, the window keeps Refresh at its left edge and Settings at its right.
  width = 1200;
  runTool(
      {"xdotool", "windowsize", "--sync", std::to_string(window), std::to_string(width), "600"});
  // The X server has the new size, but the toolkit lays the window out again
  // on its next frame; until then the point is still the spacer, where a
  // click does nothing. So the click is repeated until Settings answers.
  const std::string widenedLines = toolbarLines + "Settings\n";
  for (int attempt = 0; attempt < 10 && client.error().size() < widenedLines.size(); ++attempt) {
    click(window, width - 20, toolbarY);
    awaitText([&] { return client.error(); }, widenedLines, 1s);
  }
  click(window, 20, toolbarY);
  const std::string allLines = widenedLines + "Refresh\n";
  EXPECT_EQ(awaitText([&] { return client.error(); }, allLines), allLines);

  closeWindow(window);
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.output(), downloadLine);
  EXPECT_EQ(client.error(), allLines);
}

TEST(ClientEndToEnd, ControlQAndControlWCloseTheWindowWithStatusZero) {
  for (const char* keys : {"ctrl+q", "ctrl+w"}) {
    SCOPED_TRACE(keys);
    Client client;
    ASSERT_TRUE(client.started());
    const unsigned long window = client.waitForWindow();
    ASSERT_NE(window, 0UL);
    runTool({"xdotool", "windowfocus", "--sync", std::to_string(window)});
    runTool({"xdotool", "key", "--clearmodifiers", keys});
    EXPECT_EQ(client.waitForExit(), 0);
    EXPECT_EQ(client.output(), "");
    EXPECT_EQ(client.error(), "");
  }
}

TEST(ClientEndToEnd, WithoutADisplaySaysWhichInOneLineAndExitsWithOne) {
  const struct {
    Start start;
    std::string line;
  } cases[] = {
      {{.unset = {"DISPLAY", "WAYLAND_DISPLAY"}},
       "vorl_client: cannot open a display: DISPLAY and WAYLAND_DISPLAY are unset\n"},
      // No server listens on a display number this high.
      {{.environment = {"DISPLAY=:4242"}, .unset = {"DISPLAY", "WAYLAND_DISPLAY"}},
       "vorl_client: cannot open a display (DISPLAY=:4242)\n"},
  };
  for (const auto& [start, line] : cases) {
    Client client(start);
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.waitForExit(), 1);
    EXPECT_EQ(client.error(), line);
    EXPECT_EQ(client.output(), "");
  }
}

// Started without standard output, the client must not let a descriptor of
// the toolkit take its number: Download lines would go into that.
TEST(ClientEndToEnd, StartedWithStandardOutputClosedWritesDownloadsToNothingElse) {
  Client client({.outputClosed = true});
  ASSERT_TRUE(client.started());
  const unsigned long window = client.waitForWindow();
  ASSERT_NE(window, 0UL);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(client.pid()) + "/fd/1"),
            "/dev/null");

  constexpr int firstRowY = 66;
  for (int i = 0; i < 3; ++i) click(window, 900 - 100, firstRowY);
  click(window, 20, 15);
  EXPECT_EQ(awaitText([&] { return client.error(); }, "Refresh\n"), "Refresh\n");
  closeWindow(window);
  EXPECT_EQ(client.waitForExit(), 0);
}

// What a screen reader reads of one accessible object and those inside it.
struct Accessible {
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string name;
  std::vector<Accessible> children;
};

Accessible readAccessible(AtspiAccessible* object, int depth = 0) {
  Accessible result;
  result.role = atspi_accessible_get_role(object, nullptr);
  if (gchar* name = atspi_accessible_get_name(object, nullptr)) {
    result.name = name;
    g_free(name);
  }
  const int count = depth < 40 ? atspi_accessible_get_child_count(object, nullptr) : 0;
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
    if (child == nullptr) continue;
    result.children.push_back(readAccessible(child, depth + 1));
    g_object_unref(child);
  }
  return result;
}

// The accessible application of process `pid` as the accessibility bus knows
// it; empty (no role) if it has not registered within ten seconds.
Accessible accessibleApplication(pid_t pid) {
  atspi_init();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (application == nullptr) continue;
      std::optional<Accessible> found;
      if (static_cast<pid_t>(atspi_accessible_get_process_id(application, nullptr)) == pid) {
        found = readAccessible(application);
      }
      g_object_unref(application);
      if (found && !found->children.empty()) {
        g_object_unref(desktop);
        return *found;
      }
    }
    g_object_unref(desktop);
  }
  return {};
}

void collect(const Accessible& node, AtspiRole role, std::vector<const Accessible*>& found) {
  if (node.role == role) found.push_back(&node);
  for (const Accessible& child : node.children) collect(child, role, found);
}

std::vector<const Accessible*> allOf(const Accessible& root, AtspiRole role) {
  std::vector<const Accessible*> found;
  collect(root, role, found);
  return found;
}

std::vector<std::string> namesOf(const std::vector<const Accessible*>& nodes) {
  std::vector<std::string> names;
  for (const Accessible* node : nodes) names.push_back(node->name);
  return names;
}

// The window as a screen reader walks it: no internal type names, a named
// toolbar, the list named "Add-ons" and each of its rows by its add-on.
TEST(ClientEndToEnd, ScreenReadersFindNamedToolbarListAndRows) {
  Client client;
  ASSERT_TRUE(client.started());
  ASSERT_NE(client.waitForWindow(), 0UL);
  const Accessible application = accessibleApplication(client.pid());
  ASSERT_FALSE(application.children.empty());

  std::vector<const Accessible*> everything;
  std::function<void(const Accessible&)> gather = [&](const Accessible& node) {
    everything.push_back(&node);
    for (const Accessible& child : node.children) gather(child);
  };
  gather(application);
  for (const Accessible* node : everything) {
    EXPECT_EQ(node->name.find("gtkmm__"), std::string::npos) << node->name;
  }

  const std::vector<const Accessible*> toolbars = allOf(application, ATSPI_ROLE_TOOL_BAR);
  ASSERT_EQ(toolbars.size(), 1U);
  EXPECT_EQ(toolbars[0]->name, "Toolbar");
  EXPECT_EQ(namesOf(allOf(*toolbars[0], ATSPI_ROLE_PUSH_BUTTON)),
            (std::vector<std::string>{"Refresh", "Update All", "About", "Settings"}));

  const std::vector<const Accessible*> lists = allOf(application, ATSPI_ROLE_LIST);
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0]->name, "Add-ons");
  const std::vector<const Accessible*> rows = allOf(*lists[0], ATSPI_ROLE_LIST_ITEM);
  ASSERT_GT(rows.size(), 5U);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name(vorl::AddonIndex[i]);
    EXPECT_EQ(rows[i]->name, name) << "row " << i;
    EXPECT_EQ(namesOf(allOf(*rows[i], ATSPI_ROLE_PUSH_BUTTON)),
              std::vector<std::string>{"Download " + name});
  }
}

}  // namespace
