#include "vorl_server/timing.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace vorl::timing {

namespace {

constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats into a fixed field, cutting what does not fit (a year past 9999).
template <std::size_t N, typename... Args>
void formatInto(std::array<char, N>& field, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to_n(field.data(), field.size(), format, std::forward<Args>(args)...);
}

void fill(SecondTexts& texts, std::time_t second) {
  std::tm local{};
  std::tm utc{};
  localtime_r(&second, &local);
  gmtime_r(&second, &utc);
  const int year = local.tm_year + 1900;
  const int month = local.tm_mon + 1;
  formatInto(texts.logPrefix, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", year, month, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
  formatInto(texts.localTime, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
  formatInto(texts.httpDate, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekdays[utc.tm_wday],
             utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
             utc.tm_sec);
  texts.second = second;
}

// Writes the decimals of value below 10^precision in front of end, without
// trailing zeros (and without the point when none are left); returns the new
// front and the whole part of value.
std::pair<char*, std::uint64_t> writeFraction(char* end, std::uint64_t value, int precision) {
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(value % 10);
    significant = significant || digit != 0;
    if (significant) *--end = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (significant) *--end = '.';
  return {end, value};
}

char* writeWhole(char* end, std::uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  return end;
}

char* writeUnit(char* end, std::string_view unit) {
  end -= unit.size();
  std::copy(unit.begin(), unit.end(), end);
  return end;
}

}  // namespace

const SecondTexts& currentSecond() {
  thread_local SecondTexts texts;
  const std::time_t now = std::time(nullptr);
  if (now != texts.second) fill(texts, now);
  return texts;
}

StartTime StartTime::now() {
  StartTime start;
  start.monotonic_ = std::chrono::steady_clock::now();
  start.localTime_ = currentSecond().localTime;
  return start;
}

std::string_view formatElapsed(Elapsed elapsed, ElapsedBuffer& buffer) {
  constexpr std::uint64_t second = 1'000'000'000;
  std::uint64_t value = static_cast<std::uint64_t>(elapsed.duration.count());
  char* const end = buffer.data() + buffer.size();
  if (value == 0) return "0s";

  char* front = nullptr;
  if (value < second) {
    // Below a second, one unit with its decimals: ns, µs (U+00B5) or ms.
    const auto [unit, precision] = value < 1'000       ? std::pair{std::string_view("ns"), 0}
                                   : value < 1'000'000 ? std::pair{std::string_view("\u00B5s"), 3}
                                                       : std::pair{std::string_view("ms"), 6};
    std::tie(front, value) = writeFraction(writeUnit(end, unit), value, precision);
    front = writeWhole(front, value);
  } else {
    // From a second on, seconds with their decimals, then minutes and hours
    // once the duration reaches them.
    std::tie(front, value) = writeFraction(writeUnit(end, "s"), value, 9);
    front = writeWhole(front, value % 60);
    if (value >= 60) {
      value /= 60;
      front = writeWhole(writeUnit(front, "m"), value % 60);
      if (value >= 60) front = writeWhole(writeUnit(front, "h"), value / 60);
    }
  }
  return {front, static_cast<std::size_t>(end - front)};
}

}  // namespace vorl::timing
