/*
 * Pins the list of names by its length, three fixed positions and the limits on each name, so that
 * a name can be put between JSON quotes as it stands.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorl_model/addon_index.hpp"

using vorl::AddonIndex;

TEST(AddonIndex, HoldsThirtyNamesInCatalogueOrder) {
  ASSERT_EQ(AddonIndex.size(), 30U);
  EXPECT_EQ(AddonIndex.front(), "AtlasLoot");
  EXPECT_EQ(AddonIndex[3], "Details! Damage Meter");
  EXPECT_EQ(AddonIndex.back(), "KuiNameplates");
}

TEST(AddonIndex, NamesAreDistinctPlainAsciiThatNeedNoEscaping) {
  std::set<std::string_view> seen;
  for (std::string_view name : AddonIndex) {
    EXPECT_TRUE(seen.insert(name).second) << "duplicate: " << name;
    EXPECT_GE(name.size(), 4U) << name;
    EXPECT_LE(name.size(), 21U) << name;
    for (char c : name) {
      // Where char is signed, bytes from 0x80 up are negative and fail the lower bound.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f &&
                  std::string_view("<>&\"'\\").find(c) == std::string_view::npos)
          << "character " << int(c) << " in " << name;
    }
  }
}
