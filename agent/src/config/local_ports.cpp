/*
 * Turns the text of a port list into inclusive ranges, tells whether a port lies in one of them,
 * and writes the ranges back as text. Parsing stops at the first bad item and returns its error,
 * so a caller gets the complete list or none. Ranges stay in the order given, neither sorted nor
 * merged, which is why a lookup scans them.
 */
#include "config/local_ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velmora::agent {
namespace {

constexpr std::string_view EMPTY_LIST = "the list is empty: give ports or ranges such as 25565,19132-19133";
constexpr std::string_view EMPTY_ITEM = "item {} is empty: a list is ports or ranges separated by single commas";
constexpr std::string_view NOT_A_PORT = "\"{}\" is not a port: ports are whole numbers from 1 to 65535";
constexpr std::string_view BACKWARDS_RANGE = "the range \"{}\" ends below its start";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parsing into a wider type than the result lets 65536 be seen and refused instead of wrapping to
// 0. The conversion must also reach the end of the text, so "80x" is refused.
Result<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || stop != end || value == 0 || value > 65535) {
    return fail(fmt::format(NOT_A_PORT, text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<LocalPortList> LocalPortList::parse(std::string_view text) {
  LocalPortList list;
  if (trimmed(text).empty()) return fail(std::string(EMPTY_LIST));
  std::size_t index = 0;
  // With `<=` a trailing comma yields one more item: "80," has size 3, start becomes 3, and item 2
  // is refused as empty. Otherwise the last item sets start to size + 1 and ends the loop.
  for (std::size_t start = 0; start <= text.size(); ++index) {
    const auto comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) return fail(fmt::format(EMPTY_ITEM, index + 1));
    const auto dash = item.find('-');
    auto first = port_of(trimmed(item.substr(0, dash)));
    if (!first) return fail(std::move(first.error()));
    Range range{*first, *first};
    if (dash != std::string_view::npos) {
      auto last = port_of(trimmed(item.substr(dash + 1)));
      if (!last) return fail(std::move(last.error()));
      // Equal ends pass: "80-80" is kept as one port, and text() writes it as "80".
      if (*last < *first) return fail(fmt::format(BACKWARDS_RANGE, item));
      range.last = *last;
    }
    list.ranges_.push_back(range);
  }
  return list;
}

bool LocalPortList::contains(std::uint16_t port) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [port](const Range& r) { return r.first <= port && port <= r.last; });
}

std::string LocalPortList::text() const {
  std::string out;
  for (const auto& r : ranges_) {
    if (!out.empty()) out += ',';
    out += r.first == r.last ? fmt::format("{}", r.first) : fmt::format("{}-{}", r.first, r.last);
  }
  return out;
}

}  // namespace velmora::agent
