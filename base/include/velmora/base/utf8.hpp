// UTF-8 validity, for texts that come from outside the program (arguments, environment).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogate code points, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 when it starts with a
// malformed one (or `text` is empty).
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace velmora
