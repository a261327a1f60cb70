// JSON string literals for the control-frame writer: escaping and UTF-8 checking in one pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::protocol::detail {

// Appends `text` as a JSON string literal (quotes included) with the standard escapes: quotation mark,
// backslash and control characters; everything else is copied as it is. Gives the offset of the first
// byte that is not part of valid UTF-8 (nothing useful is appended then), or npos.
std::size_t append_json_string(std::string& out, std::string_view text);

// The offset of the first byte of `text` that is not valid UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace velmora::protocol::detail
