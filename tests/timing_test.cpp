#include "vorl_server/timing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using vorl::timing::Elapsed;

TEST(Elapsed, IsWrittenInTheLargestUnitsItReaches) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00B5s"},
      {250us, "250\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {43313ns, "43.313\u00B5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ms, "1h0m0.001s"},
      {26h + 3min + 4s + 500ms, "26h3m4.5s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(fmt::format("{}", Elapsed{duration}), text) << duration.count() << "ns";
  }
}

TEST(CurrentSecond, WritesLocalAndHttpTimesOfTheSameSecond) {
  const std::time_t before = std::time(nullptr);
  const auto& texts = vorl::timing::currentSecond();
  std::tm local{};
  std::tm utc{};
  localtime_r(&texts.second, &local);
  gmtime_r(&texts.second, &utc);
  EXPECT_GE(texts.second, before);
  EXPECT_LE(texts.second, before + 1);

  char expected[64];
  std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S ", &local);
  EXPECT_EQ(texts.logPrefixText(), expected);
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(texts.localTimeText(), expected);
  std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  EXPECT_EQ(texts.httpDateText(), expected);
}

TEST(StartTime, KeepsItsLocalTimeAndMeasuresFromIt) {
  const auto start = vorl::timing::StartTime::now();
  EXPECT_TRUE(
      std::regex_match(fmt::format("{}", start), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_GE(start.elapsed().duration, 0ns);
  EXPECT_LT(start.elapsed().duration, 10s);
}

}  // namespace
