// Measures desktop programs from outside: the time from starting one to its
// first top-level window being mapped, and its resident memory once that
// window has drawn and the program has gone idle. Runs each program in turn,
// several times, on the X display in DISPLAY.
//   startup_probe RUNS PROGRAM [PROGRAM...]
// The first program is compared with the last, the floor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the first frames to be drawn and start-up work to finish.
constexpr auto settle = std::chrono::milliseconds(1000);
constexpr auto mapTimeout = std::chrono::seconds(10);

struct Sample {
  double mapMs = 0;
  double rssMiB = 0;
};

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

bool waitForMap(Display* display, Clock::time_point deadline) {
  const int fd = ConnectionNumber(display);
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify) return true;
    }
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, 50);
  }
  return false;
}

bool measure(const char* program, Sample& sample) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "startup_probe: cannot open the display\n");
    return false;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  const bool spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);

  const bool mapped = spawned && waitForMap(display, start + mapTimeout);
  sample.mapMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  XCloseDisplay(display);
  if (mapped) {
    std::this_thread::sleep_for(settle);
    sample.rssMiB = residentMiB(pid);
  }
  if (spawned) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  if (!mapped) std::fprintf(stderr, "startup_probe: %s mapped no window\n", program);
  return mapped;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_probe RUNS PROGRAM [PROGRAM...]\n");
    return 2;
  }
  const int runs = std::clamp(std::atoi(argv[1]), 1, 100);
  const std::vector<const char*> programs(argv + 2, argv + argc);

  // Programs alternate within each run so that drift hits them alike.
  std::vector<std::vector<Sample>> samples(programs.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      Sample sample;
      if (!measure(programs[p], sample)) return 1;
      samples[p].push_back(sample);
    }
  }

  std::vector<double> mapMedian, rssMedian;
  std::printf("%-28s %10s %10s %10s %12s\n", "program", "map med ms", "map min ms", "map max ms",
              "RSS med MiB");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> maps, rss;
    for (const Sample& s : samples[p]) {
      maps.push_back(s.mapMs);
      rss.push_back(s.rssMiB);
    }
    mapMedian.push_back(median(maps));
    rssMedian.push_back(median(rss));
    std::string name = programs[p];
    name = name.substr(name.rfind('/') + 1);
    std::printf("%-28s %10.1f %10.1f %10.1f %12.1f\n", name.c_str(), mapMedian.back(),
                *std::min_element(maps.begin(), maps.end()),
                *std::max_element(maps.begin(), maps.end()), rssMedian.back());
  }
  std::printf("ratio to the floor (%d runs): map %.2f, RSS %.2f\n", runs,
              mapMedian.front() / mapMedian.back(), rssMedian.front() / rssMedian.back());
  return 0;
}
