// Strict decoding of one flat JSON object (the control plane's replies, the saved configuration
// file): members in any order, unknown keys skipped (however deep their values), a repeated key
// refused, and each known key checked for its type.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/base/error.hpp"

namespace velmora::agent {

enum class JsonKind { text, unsigned_integer };

// One known member: its key, its type, whether it must be present and whether null may stand for
// absent (optional members only).
struct JsonMember {
  std::string_view key;
  JsonKind kind;
  bool required;
};

using JsonValue = std::variant<std::string, std::uint64_t>;

// The known members that were present with a value (null counts as absent). `what` names the
// object in type errors ("a pairing start reply").
Result<std::map<std::string, JsonValue, std::less<>>> read_json_object(std::string_view text,
                                                                       std::span<const JsonMember> members,
                                                                       std::string_view what);

}  // namespace velmora::agent
