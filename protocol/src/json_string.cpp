/*
 * Writes text as a quoted JSON string literal while checking its UTF-8, and words the error for a
 * bad byte. append_json_string reports failure only as a byte offset, which invalid_utf8_in_field
 * can put into a message with the field's name.
 */
#include "velmora/protocol/json_string.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "velmora/base/utf8.hpp"

namespace velmora::protocol {

std::size_t append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes that are copied unchanged
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = decode_utf8_front(text.substr(i));
      // The opening quote and any runs already flushed stay in `out` here.
      if (step.kind != Utf8Step::Kind::scalar) return i;
      i += step.length;
      continue;
    }
    // Pending bytes go out before the escape: for a"b, `a` is copied, then the escaped quote, and
    // the run restarts at `b`.
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    run = ++i;
  }
  out.append(text.substr(run));
  out.push_back('"');
  return std::string_view::npos;
}

std::string invalid_utf8_in_field(std::string_view field, std::size_t offset) {
  return fmt::format("invalid UTF-8 in field `{}` at byte {}", field, offset);
}

}  // namespace velmora::protocol
