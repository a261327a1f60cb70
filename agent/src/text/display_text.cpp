#include "text/display_text.hpp"

#include <fmt/format.h>

namespace velmora::agent {
namespace {

// `whole` units plus `fraction` / `scale` of one unit, trailing zeros of the fraction dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
      digits.push_back(static_cast<char>('0' + (fraction / s) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

std::string magnitude_text(std::uint64_t ns) {
  constexpr std::uint64_t second = 1'000'000'000, milli = 1'000'000, micro = 1'000;
  if (ns >= second) return with_fraction(ns / second, ns % second, second, "s");
  if (ns >= milli) return with_fraction(ns / milli, ns % milli, milli, "ms");
  if (ns >= micro) return with_fraction(ns / micro, ns % micro, micro, "us");
  return std::to_string(ns) + "ns";
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  std::int64_t count = duration.count();
  // Unsigned negation, so that even the most negative value does not overflow.
  if (count < 0) return "-" + magnitude_text(0 - static_cast<std::uint64_t>(count));
  return magnitude_text(static_cast<std::uint64_t>(count));
}

std::string byte_count_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  constexpr std::string_view UNITS[] = {"kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // 999.95 would print as 1000.0 in the smaller unit.
  while (value >= 999.95 && unit + 1 < std::size(UNITS)) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

}  // namespace velmora::agent
