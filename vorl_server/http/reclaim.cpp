// The reclaim protocol: how a serving thread that finds no descriptor for
// the next connection frees one, by closing the connection that has waited
// the longest on any thread. Its own connections it closes itself; the
// other threads it asks with a message posted to each one's io_context, and
// each answers with a message back. The asking thread pauses accepting
// until an answer brings a freed descriptor, every thread has said it had
// none to close, or any connection anywhere closes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "vorl_server/http/worker.hpp"

namespace vorl::http {

namespace {

// How long accepting waits for a descriptor before trying again, when every
// connection is busy and none could be closed.
constexpr std::chrono::seconds busyPause{1};

}  // namespace

// Closes the longest idle of all threads' connections if there is one, else
// the one whose request head has been arriving the longest. When every
// connection is busy, waits until one closes.
net::awaitable<void> Worker::freeDescriptor() {
  for (const auto kind :
       {ConnectionSet::Reclaimable::idle, ConnectionSet::Reclaimable::incomplete}) {
    const auto mine = connections_.oldest(kind);
    if (co_await askOthersToReclaim(kind, mine.value_or(ConnectionSet::Clock::time_point::max()))) {
      co_return;
    }
    if (mine) {
      group_.budget.noteReclaimed(connections_.reclaim(kind));
      co_return;
    }
  }
  co_await pauseAccepting();
}

// Asks the other threads to close their longest waiting connection of that
// kind if it has waited since before `before`; returns whether one did.
net::awaitable<bool> Worker::askOthersToReclaim(ConnectionSet::Reclaimable kind,
                                                ConnectionSet::Clock::time_point before) {
  othersAsked_ = group_.workers.size() - 1;
  if (othersAsked_ == 0) co_return false;
  const std::size_t request = ++reclaimRequest_;
  othersReclaimed_ = false;
  for (const auto& other : group_.workers) {
    if (other.get() == this) continue;
    net::post(other->context_, [&other = *other, &asking = *this, kind, before, request] {
      const Reclaimed reclaimed = other.connections_.reclaim(kind, before);
      other.group_.budget.noteReclaimed(reclaimed);
      net::post(asking.context_, [&asking, request, closed = reclaimed.total() > 0] {
        if (request != asking.reclaimRequest_) return;  // an answer to an earlier question
        asking.othersReclaimed_ |= closed;
        if (--asking.othersAsked_ == 0 || closed) asking.resume();
      });
    });
  }
  // Any connection closing anywhere ends a pause: wait for the answers.
  while (othersAsked_ > 0 && !othersReclaimed_ && !stopping_) co_await pauseAccepting();
  co_return othersReclaimed_;
}

// Waits until resume(): a connection has closed somewhere, or the other
// threads have answered.
net::awaitable<void> Worker::pauseAccepting() {
  resume_.expires_after(busyPause);
  ++group_.pausedWorkers;
  co_await resume_.async_wait(net::as_tuple(net::use_awaitable));
  --group_.pausedWorkers;
}

}  // namespace vorl::http
