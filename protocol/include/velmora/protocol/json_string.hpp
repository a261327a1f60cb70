// JSON string literals for our own compact writers (control frames, the saved configuration):
// escaping and UTF-8 checking in one pass, since a strict reader refuses text that is not UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::protocol {

// Appends `text` as a JSON string literal (quotes included) with the standard escapes: quotation
// mark, backslash and control characters; everything else is copied as it is. Gives the offset of
// the first byte that is not valid UTF-8 (nothing useful is appended then), or npos.
std::size_t append_json_string(std::string& out, std::string_view text);

// The error of a writer that met such a byte in the value of `field`.
std::string invalid_utf8_in_field(std::string_view field, std::size_t offset);

}  // namespace velmora::protocol
