/*
 * Converts between UTF-8 bytes and scalar values. Reading and counting share one decoder, so they
 * agree on malformed input as well.
 */
#include "tui/unicode_text.hpp"

namespace velmora::agent::tui {
namespace {

// Decodes one scalar at the front of `text`, giving it and the bytes it took.
std::pair<char32_t, std::size_t> decode_scalar(std::string_view text) {
  // The text must not be empty; both callers check that first.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 only values past
  // U+10FFFF, so the ranges leave them out.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {REPLACEMENT, 1};
  }
  if (text.size() < len) return {REPLACEMENT, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A failure consumes one byte, so decoding resumes at the next: E2 82 41 gives two
    // replacements and then "A".
    if ((b & 0xC0) != 0x80) return {REPLACEMENT, 1};
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 80 for zero, and surrogates.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {REPLACEMENT, 1};
  return {value, len};
}

}  // namespace

std::u32string utf8_scalars(std::string_view text) {
  std::u32string out;
  // Each scalar takes at least one byte, so this is always enough.
  out.reserve(text.size());
  while (!text.empty()) {
    auto [scalar, used] = decode_scalar(text);
    out.push_back(scalar);
    text.remove_prefix(used);
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(decode_scalar(text).second);
    ++n;
  }
  return n;
}

// Expects a valid scalar value and does not check for surrogates or values past U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace velmora::agent::tui
