// The local ports the agent may relay to and probe (`run --local-ports`): without the option the
// Edge's tunnel list chooses every tunnel's local port; with it, only ports of this list are used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::agent {

class LocalPortList {
 public:
  struct Range {
    std::uint16_t first = 0;
    std::uint16_t last = 0;  // inclusive
    friend bool operator==(const Range&, const Range&) = default;
  };

  // Comma-separated ports and ranges: "25565,19132-19133". Blanks around the items are allowed;
  // empty items, a range whose start is above its end, ports outside 1..65535 and anything that
  // is not a decimal number are refused, with an error that says which item and why.
  static Result<LocalPortList> parse(std::string_view text);

  bool contains(std::uint16_t port) const;
  // The list as it was given, in its canonical form: the items in their order, without blanks.
  std::string text() const;

  friend bool operator==(const LocalPortList&, const LocalPortList&) = default;

 private:
  std::vector<Range> ranges_;
};

}  // namespace velmora::agent
