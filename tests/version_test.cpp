#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "version/vorl_version.hpp"

TEST(Version, HasTheFormTagCountAndAbbreviatedCommit) {
  const std::string version(vorl::vorl_version);
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(v[0-9][^ ]*-[0-9]+-g[0-9a-f]{7,})")))
      << version;
}
