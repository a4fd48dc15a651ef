// Drives the built client as its user would: real pointer clicks through
// xdotool, its console read from outside the process, and its exit status
// after the window is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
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

// The client process with its standard output and error going to files.
class Client {
 public:
  Client() : dir_(makeDir()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn({VORL_CLIENT_PATH}, &actions);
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

}  // namespace
