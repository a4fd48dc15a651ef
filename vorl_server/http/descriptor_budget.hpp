// The budget of file descriptors for connections: every connection is one,
// and the process may open only so many. The serving threads count their
// connections here; when accepting finds no descriptor left, they close
// idle connections to serve new ones (the reclaim protocol, reclaim.cpp),
// and the budget says so in the log: one line when reclaiming starts and one
// when it ends, never one a connection.
#pragma once

#include <atomic>
#include <cstddef>

#include "vorl_server/http/connection.hpp"

namespace vorl::http {

// Raises the soft limit of open files to the hard limit, where it is lower.
void raiseOpenFileLimit();

// How many of the wanted serving threads the open-file limit has room for.
// Each holds a few descriptors of its own, and those of all threads take at
// most a quarter of the limit, so that a low limit on a machine of many
// cores runs fewer threads rather than leaving none for connections.
std::size_t threadsWithinOpenFileLimit(std::size_t wanted);

// Used by every serving thread at once.
class DescriptorBudget {
 public:
  // Makes room for as many connections as the open-file limit leaves, less
  // what is open now, which stays open, and a reserve for the server's own
  // needs. Until then the budget has no bound.
  void fitOpenFileLimit();

  // Accepting failed for want of descriptors: there is room for no more
  // connections than are open now.
  void noteExhausted();

  bool full() const { return open_.load(std::memory_order_relaxed) >= capacity_; }
  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed();

  // Connections closed to free descriptors.
  void noteReclaimed(Reclaimed reclaimed);

 private:
  void setCapacity(std::size_t connections);

  std::atomic<std::size_t> capacity_ = SIZE_MAX;
  std::atomic<std::size_t> relief_ = SIZE_MAX;  // pressure ends at this many open
  std::atomic<std::size_t> open_ = 0;
  std::atomic<bool> reclaiming_ = false;
  std::atomic<std::size_t> idleClosed_ = 0;
  std::atomic<std::size_t> incompleteClosed_ = 0;
};

}  // namespace vorl::http
