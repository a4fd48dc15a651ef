#include "vorl_server/http/connection_lists.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vorl_server/http/slot_pool.hpp"

namespace vorl::http {
namespace {

struct Entry {
  explicit Entry(char entryName) : name(entryName) {}
  Entry* previous = nullptr;
  Entry* next = nullptr;
  Phase phase = Phase::busy;
  Stamp since = 0;
  char name;
};

// Entries from a pool, as the server's connections are, so that a slot is
// reused once its entry is gone.
class PhaseListsTest : public testing::Test {
 protected:
  Entry& add(char name, Phase phase, Stamp now = 0) {
    Entry* e = pool.make(name);
    lists.add(*e, phase, now);
    return *e;
  }

  void remove(Entry& e) {
    lists.remove(e);
    pool.destroy(&e);
  }

  // The names in the list of phase, oldest first, after checking that the
  // list reads the same backwards.
  std::string order(Phase phase) const {
    std::string forwards;
    const Entry* last = nullptr;
    for (const Entry* e = lists.oldest(phase); e != nullptr; e = e->next) {
      EXPECT_EQ(e->previous, last) << "link back to " << e->name;
      EXPECT_EQ(e->phase, phase) << e->name;
      forwards += e->name;
      last = e;
    }
    return forwards;
  }

  SlotPool<Entry, 4> pool;
  PhaseLists<Entry> lists;
};

TEST_F(PhaseListsTest, EmptyListsHaveNoOldest) {
  for (const Phase phase : {Phase::busy, Phase::idle, Phase::incomplete, Phase::lingering}) {
    EXPECT_EQ(lists.oldest(phase), nullptr);
  }
  remove(add('a', Phase::idle));
  EXPECT_EQ(lists.oldest(Phase::idle), nullptr);
  add('b', Phase::idle);
  EXPECT_EQ(order(Phase::idle), "b") << "an emptied list takes entries again";
}

TEST_F(PhaseListsTest, OldestOfEachPhaseIsTheFirstToEnterIt) {
  Entry& a = add('a', Phase::busy, 1);
  Entry& b = add('b', Phase::busy, 2);
  Entry& c = add('c', Phase::busy, 3);
  Entry& d = add('d', Phase::busy, 4);
  lists.enter(c, Phase::idle, 5);
  lists.enter(a, Phase::incomplete, 6);
  lists.enter(b, Phase::idle, 7);
  lists.enter(d, Phase::incomplete, 8);
  EXPECT_EQ(order(Phase::idle), "cb");
  EXPECT_EQ(order(Phase::incomplete), "ad");
  EXPECT_EQ(order(Phase::busy), "");

  // The oldest incomplete request completes and is answered; its connection
  // is idle from then on, the newest of the idle.
  lists.enter(a, Phase::busy, 9);
  lists.enter(a, Phase::idle, 10);
  EXPECT_EQ(order(Phase::idle), "cba");
  EXPECT_EQ(order(Phase::incomplete), "d");
  EXPECT_EQ(lists.oldest(Phase::idle)->since, 5U);
  EXPECT_EQ(a.since, 10U);
}

TEST_F(PhaseListsTest, EnteringTheSamePhaseAgainKeepsPlaceAndTime) {
  Entry& a = add('a', Phase::incomplete, 1);
  add('b', Phase::incomplete, 2);
  lists.enter(a, Phase::incomplete, 3);  // more of its head arrived
  EXPECT_EQ(order(Phase::incomplete), "ab");
  EXPECT_EQ(a.since, 1U);
}

TEST_F(PhaseListsTest, LeavingFromAnyPlaceKeepsTheRestInOrder) {
  struct Case {
    char leaving;
    const char* left;
  };
  for (const Case& test : {Case{'a', "bcd"}, Case{'b', "acd"}, Case{'d', "abc"}}) {
    SCOPED_TRACE(test.leaving);
    std::vector<Entry*> entries;
    for (const char name : std::string("abcd")) entries.push_back(&add(name, Phase::idle));
    Entry& leaving = *entries[static_cast<std::size_t>(test.leaving - 'a')];

    lists.enter(leaving, Phase::busy, 0);
    EXPECT_EQ(order(Phase::idle), test.left);
    EXPECT_EQ(order(Phase::busy), std::string(1, test.leaving));
    lists.enter(leaving, Phase::idle, 0);
    EXPECT_EQ(order(Phase::idle), test.left + std::string(1, test.leaving)) << "back, the newest";

    remove(leaving);
    EXPECT_EQ(order(Phase::idle), test.left);
    add('e', Phase::idle);
    EXPECT_EQ(order(Phase::idle), test.left + std::string("e")) << "a new one after a removal";
    while (Entry* e = lists.oldest(Phase::idle)) remove(*e);
  }
}

// A slot freed and made again holds a new entry, which the lists take as
// new, wherever the old one was.
TEST_F(PhaseListsTest, AReusedSlotJoinsAtTheBack) {
  add('a', Phase::idle, 1);
  Entry& b = add('b', Phase::idle, 2);
  add('c', Phase::idle, 3);
  add('x', Phase::incomplete, 3);
  Entry* slot = &b;
  remove(b);
  Entry& d = add('d', Phase::idle, 4);
  ASSERT_EQ(&d, slot) << "the pool gives the freed slot first";
  EXPECT_EQ(order(Phase::idle), "acd");
  EXPECT_EQ(order(Phase::incomplete), "x");
  EXPECT_EQ(d.since, 4U);
}

}  // namespace
}  // namespace vorl::http
