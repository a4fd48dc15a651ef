// The bookkeeping of one serving thread's connections, without sockets: the
// pool their slots come from and the lists of their phases, from 1,000 to
// 10,000,000 connections. No operation walks the connections, so none should
// cost more with more of them, but for the time to fetch a connection that
// no longer fits in the caches, which the `step` row measures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "vorl_server/http/connection_lists.hpp"
#include "vorl_server/http/slot_pool.hpp"

namespace vorl::http {
namespace {

// Laid out as a connection is: its links at the front, its phase and time at
// the back, 64 bytes in all.
struct StandIn {
  StandIn* previous = nullptr;
  StandIn* next = nullptr;
  std::byte rest[39]{};
  Phase phase : 2 = Phase::busy;
  Stamp since = 0;
  int fd = -1;
};
static_assert(sizeof(StandIn) == 64);

// Operations are timed in batches: a clock read costs about as much as one.
constexpr std::size_t batch = 128;

// A thread's connections: half of them busy, a quarter idle and a quarter
// with a request head arriving. They entered their phases in random order,
// so that neighbours in a list lie apart in memory, as they come to in a
// server whose clients each take their own time.
class Connections {
 public:
  explicit Connections(std::size_t count) {
    all_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) all_.push_back(pool_.make());
    std::shuffle(all_.begin(), all_.end(), std::mt19937_64{});
    for (std::size_t i = 0; i < count; ++i) {
      const Phase phase = i % 4 == 0 ? Phase::idle : i % 4 == 1 ? Phase::incomplete : Phase::busy;
      phases_.add(*all_[i], phase, ++now_);
    }
  }

  // Accepted.
  StandIn& add(Phase phase) {
    StandIn* c = pool_.make();
    phases_.add(*c, phase, ++now_);
    return *c;
  }

  // Closed.
  void remove(StandIn& c) {
    phases_.remove(c);
    pool_.destroy(&c);
  }

  // Waits in another phase: busy, then idle, then with a head arriving.
  void advance(StandIn& c) {
    const Phase next = c.phase == Phase::busy   ? Phase::idle
                       : c.phase == Phase::idle ? Phase::incomplete
                                                : Phase::busy;
    phases_.enter(c, next, ++now_);
  }

  // Closed to free its descriptor, having waited the longest in phase.
  void reclaimOldest(Phase phase) { remove(*phases_.oldest(phase)); }

  // Goes on to the next busy connection: a step of a walk along a list.
  void step() {
    walker_ = walker_ && walker_->next ? walker_->next : phases_.oldest(Phase::busy);
    benchmark::DoNotOptimize(walker_);
  }

  // One of the connections, taken in turn; they lie in random order.
  StandIn*& nextInTurn() { return all_[turn_++ % all_.size()]; }

 private:
  SlotPool<StandIn> pool_;
  PhaseLists<StandIn> phases_;
  std::vector<StandIn*> all_;
  std::size_t turn_ = 0;
  StandIn* walker_ = nullptr;
  Stamp now_ = 0;
};

// Runs op on batch connections at a time and undo after it, untimed, so
// that the count stays as it was; reports the time each op took.
template <typename Op, typename Undo>
void timeInBatches(benchmark::State& state, Op op, Undo undo) {
  using Clock = std::chrono::steady_clock;
  Clock::duration timed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) op(i);
    const auto elapsed = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    timed += elapsed;
    undo();
  }
  state.counters["ns/op"] = static_cast<double>(std::chrono::nanoseconds(timed).count()) /
                            static_cast<double>(state.iterations() * batch);
}

std::size_t countOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void add(benchmark::State& state) {
  Connections connections(countOf(state));
  std::array<StandIn*, batch> added;
  timeInBatches(
      state, [&](std::size_t i) { added[i] = &connections.add(Phase::busy); },
      [&] {
        for (StandIn* c : added) connections.remove(*c);
      });
}

void changePhase(benchmark::State& state) {
  Connections connections(countOf(state));
  timeInBatches(
      state, [&](std::size_t) { connections.advance(*connections.nextInTurn()); }, [] {});
}

void reclaimOldest(benchmark::State& state, Phase phase) {
  Connections connections(countOf(state));
  timeInBatches(
      state, [&](std::size_t) { connections.reclaimOldest(phase); },
      [&] {
        for (std::size_t i = 0; i < batch; ++i) connections.add(phase);
      });
}

// Closed wherever it stands in its list, as when its peer closes.
void remove(benchmark::State& state) {
  Connections connections(countOf(state));
  // Each is replaced by a new one in its phase.
  std::array<std::pair<StandIn**, Phase>, batch> removed;
  timeInBatches(
      state,
      [&](std::size_t i) {
        StandIn*& c = connections.nextInTurn();
        removed[i] = {&c, Phase{c->phase}};
        connections.remove(*c);
      },
      [&] {
        for (const auto& [place, phase] : removed) *place = &connections.add(phase);
      });
}

// What a search would pay for each connection it passes, and what the
// operations above pay for each connection they reach that is not in the
// caches: the memory's latency, not the bookkeeping's.
void step(benchmark::State& state) {
  Connections connections(countOf(state));
  timeInBatches(state, [&](std::size_t) { connections.step(); }, [] {});
}

void atEachCount(benchmark::internal::Benchmark* benchmark) {
  // Ten million as well, to show that the cost stops growing once the
  // connections are out of the caches.
  benchmark->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime();
}

BENCHMARK(add)->Apply(atEachCount);
BENCHMARK(changePhase)->Apply(atEachCount);
BENCHMARK_CAPTURE(reclaimOldest, idle, Phase::idle)->Apply(atEachCount);
BENCHMARK_CAPTURE(reclaimOldest, incomplete, Phase::incomplete)->Apply(atEachCount);
BENCHMARK(remove)->Apply(atEachCount);
BENCHMARK(step)->Apply(atEachCount);

}  // namespace
}  // namespace vorl::http

BENCHMARK_MAIN();
