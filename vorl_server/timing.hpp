// Clock readings as the logs and responses write them. The texts of a second
// are formatted once per second and thread, not once per line or request.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace vorl::timing {

// The current second as every text needs it.
struct SecondTexts {
  std::time_t second = -1;
  std::array<char, 20> logPrefix{};  // local "2006/01/02 15:04:05 "
  std::array<char, 19> localTime{};  // local "2006-01-02 15:04:05"
  std::array<char, 29> httpDate{};   // "Mon, 02 Jan 2006 22:04:05 GMT"

  std::string_view logPrefixText() const { return {logPrefix.data(), logPrefix.size()}; }
  std::string_view localTimeText() const { return {localTime.data(), localTime.size()}; }
  std::string_view httpDateText() const { return {httpDate.data(), httpDate.size()}; }
};

// This thread's texts for the current second; valid until the thread's next
// call.
const SecondTexts& currentSecond();

// A span of time, formatted as hours, minutes, seconds and decimals the way
// people read them: "0s", "42ns", "250µs", "1.5ms", "1.5s", "1h0m0s".
struct Elapsed {
  std::chrono::nanoseconds duration;  // not negative
};

// The start of a timed piece of work: when it began on the local wall clock,
// for people, and on the monotonic clock, for measuring.
class StartTime {
 public:
  static StartTime now();

  std::string_view localTime() const { return {localTime_.data(), localTime_.size()}; }
  Elapsed elapsed() const { return {std::chrono::steady_clock::now() - monotonic_}; }

 private:
  std::chrono::steady_clock::time_point monotonic_;
  std::array<char, 19> localTime_{};
};

// Writes the text of elapsed into buffer and returns it.
using ElapsedBuffer = std::array<char, 32>;
std::string_view formatElapsed(Elapsed elapsed, ElapsedBuffer& buffer);

}  // namespace vorl::timing

template <>
struct fmt::formatter<vorl::timing::Elapsed> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(vorl::timing::Elapsed elapsed, FormatContext& context) const {
    vorl::timing::ElapsedBuffer buffer;
    return fmt::formatter<std::string_view>::format(vorl::timing::formatElapsed(elapsed, buffer),
                                                    context);
  }
};

template <>
struct fmt::formatter<vorl::timing::StartTime> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vorl::timing::StartTime& start, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(start.localTime(), context);
  }
};
