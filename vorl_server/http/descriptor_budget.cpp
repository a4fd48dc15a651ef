#include "vorl_server/http/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "vorl_server/logger.hpp"

namespace vorl::http {

namespace {

// Descriptors kept free of connections for the server's own needs.
constexpr std::size_t descriptorReserve = 16;

// A serving thread's own: its reactor's epoll and eventfd, its timers' epoll
// and timerfd, and its copy of the listening socket, with one to spare.
constexpr std::size_t descriptorsPerThread = 6;

std::size_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openFileCount() {
  std::error_code ec;
  const std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still serves
  }
}

std::size_t threadsWithinOpenFileLimit(std::size_t wanted) {
  return std::clamp<std::size_t>(openFileLimit() / 4 / descriptorsPerThread, 1,
                                 std::max<std::size_t>(wanted, 1));
}

void DescriptorBudget::fitOpenFileLimit() {
  const std::size_t limit = openFileLimit();
  const std::size_t inUse = openFileCount() + descriptorReserve;
  setCapacity(limit > inUse ? limit - inUse : 1);
}

void DescriptorBudget::setCapacity(std::size_t connections) {
  capacity_ = connections;
  relief_ = connections - std::min(connections, std::max<std::size_t>(connections / 8, 1));
}

void DescriptorBudget::noteExhausted() {
  const std::size_t open = open_.load(std::memory_order_relaxed);
  if (open < capacity_) setCapacity(std::max<std::size_t>(open, 1));
}

void DescriptorBudget::noteReclaimed(Reclaimed reclaimed) {
  if (reclaimed.total() == 0) return;
  idleClosed_ += reclaimed.idle;
  incompleteClosed_ += reclaimed.incomplete;
  if (!reclaiming_.exchange(true)) {
    log::line(
        "Out of file descriptors with {} connections open: closing idle ones to serve new "
        "clients",
        open_.load());
  }
}

// Pressure ends once descriptors are plentiful again.
void DescriptorBudget::closed() {
  open_.fetch_sub(1, std::memory_order_relaxed);
  if (reclaiming_.load(std::memory_order_relaxed) &&
      open_.load(std::memory_order_relaxed) <= relief_ && reclaiming_.exchange(false)) {
    log::line("File descriptors available again: closed {} idle and {} incomplete connections",
              idleClosed_.exchange(0), incompleteClosed_.exchange(0));
  }
}

}  // namespace vorl::http
