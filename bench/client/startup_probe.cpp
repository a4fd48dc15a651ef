// Measures desktop programs from outside: the time from starting one to its
// first top-level window being mapped, the time to that window's first frame
// (the first drawing into it the X server reports), and its resident memory
// once it has drawn and the program has gone idle. Runs each program in turn,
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
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the first frames to be drawn and start-up work to finish.
constexpr auto settle = std::chrono::milliseconds(1000);
constexpr auto mapTimeout = std::chrono::seconds(10);

struct Sample {
  double mapMs = 0;
  double frameMs = 0;
  double rssMiB = 0;
};

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Whether the window shows anything but one colour: the server fills a window
// with one colour when it is mapped or cleared, a frame draws its content.
bool showsContent(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes,
                            ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool content = false;
  for (int y = 0; y < image->height && !content; ++y) {
    for (int x = 0; x < image->width && !content; ++x) content = XGetPixel(image, x, y) != first;
  }
  XDestroyImage(image);
  return content;
}

// Waits for the program's window to be mapped and then to show its first
// frame. Each top-level window is watched for drawing from its creation on,
// so a frame drawn right after the map is not missed; the window is read
// back after each drawing into it, which is not the first frame until it
// shows content.
bool waitForFirstFrame(Display* display, int damageEvent, Clock::time_point start,
                       Sample& sample) {
  const int fd = ConnectionNumber(display);
  Window mapped = 0;
  while (Clock::now() < start + mapTimeout) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify) {
        XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
      } else if (event.type == MapNotify && mapped == 0) {
        mapped = event.xmap.window;
        sample.mapMs = msSince(start);
      } else if (event.type == damageEvent + XDamageNotify) {
        const auto& damage = reinterpret_cast<XDamageNotifyEvent&>(event);
        // Cleared first, so that drawing while the window is read is reported.
        XDamageSubtract(display, damage.damage, 0, 0);
        if (mapped != 0 && damage.drawable == mapped && showsContent(display, mapped)) {
          sample.frameMs = msSince(start);
          return true;
        }
      }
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
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
    std::fprintf(stderr, "startup_probe: the X server has no DAMAGE extension\n");
    XCloseDisplay(display);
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

  const bool drawn = spawned && waitForFirstFrame(display, damageEvent, start, sample);
  XCloseDisplay(display);
  if (drawn) {
    std::this_thread::sleep_for(settle);
    sample.rssMiB = residentMiB(pid);
  }
  if (spawned) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  if (!drawn) std::fprintf(stderr, "startup_probe: %s drew no window\n", program);
  return drawn;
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

  // Median, minimum and maximum of one figure of one program's samples.
  struct Spread {
    double median, min, max;
  };
  const auto spreadOf = [&](std::size_t p, double Sample::*figure) {
    std::vector<double> values;
    for (const Sample& s : samples[p]) values.push_back(s.*figure);
    return Spread{median(values), *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end())};
  };

  std::printf("%-20s %24s %24s %8s\n", "", "map ms", "first frame ms", "RSS MiB");
  std::printf("%-20s %8s %7s %7s %8s %7s %7s %8s\n", "program", "median", "min", "max", "median",
              "min", "max", "median");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const Spread map = spreadOf(p, &Sample::mapMs);
    const Spread frame = spreadOf(p, &Sample::frameMs);
    std::string name = programs[p];
    name = name.substr(name.rfind('/') + 1);
    std::printf("%-20s %8.1f %7.1f %7.1f %8.1f %7.1f %7.1f %8.1f\n", name.c_str(), map.median,
                map.min, map.max, frame.median, frame.min, frame.max,
                spreadOf(p, &Sample::rssMiB).median);
  }
  const std::size_t floor = programs.size() - 1;
  const auto ratio = [&](double Sample::*figure) {
    return spreadOf(0, figure).median / spreadOf(floor, figure).median;
  };
  std::printf("ratio to the floor (%d runs): map %.2f, first frame %.2f, RSS %.2f\n", runs,
              ratio(&Sample::mapMs), ratio(&Sample::frameMs), ratio(&Sample::rssMiB));
  return 0;
}
