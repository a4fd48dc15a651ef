// Where a thread's connections are kept while they wait: each in the list of
// its phase, in the order it entered that phase. The one of a phase that has
// waited the longest is its list's front, and a change of phase moves a
// connection to the back of another list, so no operation walks the
// connections, however many there are. The lists are intrusive: a
// connection carries its own links, its phase and when it entered it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorl::http {

enum class Phase : std::uint8_t {
  busy,        // a request or its answer under way
  idle,        // between requests, with nothing to send
  incomplete,  // a request head arriving, with nothing to send
  lingering,   // answered for good; input is dropped until the peer closes
};

// A time as each connection keeps it: milliseconds since its set began, in
// 32 bits, which wrap after 49.7 days: a connection waiting longer than that
// is taken for one waiting 49.7 days less.
using Stamp = std::uint32_t;

// Entry has the members `Entry* previous`, `Entry* next`, `Phase phase` and
// `Stamp since`, which the lists alone use while it is in one of them.
template <typename Entry>
class PhaseLists {
 public:
  // Puts an entry that is in no list at the back of the list of phase.
  void add(Entry& entry, Phase phase, Stamp now) {
    List& list = lists_[index(phase)];
    entry.phase = phase;
    entry.since = now;
    entry.previous = list.back;
    entry.next = nullptr;
    (list.back ? list.back->next : list.front) = &entry;
    list.back = &entry;
  }

  // Moves an entry to the back of the list of phase. One already in that
  // list keeps its place and its time.
  void enter(Entry& entry, Phase phase, Stamp now) {
    if (entry.phase == phase) return;
    remove(entry);
    add(entry, phase, now);
  }

  void remove(Entry& entry) {
    List& list = lists_[index(entry.phase)];
    (entry.previous ? entry.previous->next : list.front) = entry.next;
    (entry.next ? entry.next->previous : list.back) = entry.previous;
    entry.previous = entry.next = nullptr;
  }

  // The entry of phase that entered it first, if any.
  Entry* oldest(Phase phase) const { return lists_[index(phase)].front; }

 private:
  struct List {
    Entry* front = nullptr;
    Entry* back = nullptr;
  };

  static constexpr std::size_t index(Phase phase) { return static_cast<std::size_t>(phase); }

  std::array<List, index(Phase::lingering) + 1> lists_;
};

}  // namespace vorl::http
