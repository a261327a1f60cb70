/*
 * Decodes, checks, repairs, cuts and encodes UTF-8. Decoding goes through decode_utf8_front, which
 * looks at the first character and says how many bytes to skip. That length is at least 1 even for
 * bad input, so the loops built on it end.
 */
#include "velmora/base/utf8.hpp"

namespace velmora {
namespace {

// The length a lead byte announces (0: not a lead byte), the bits it contributes, and the range its
// first continuation byte must lie in, which rules out overlong forms, surrogates and code points
// above U+10FFFF without decoding them first.
struct Utf8Lead {
  std::size_t length;
  char32_t bits;
  unsigned char low;
  unsigned char high;
};

Utf8Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, b & 0x1Fu, 0x80, 0xBF};
  if (b == 0xE0) return {3, b & 0x0Fu, 0xA0, 0xBF};
  // Must come before the E1 to EF test, which also covers ED. ED A0 80 would decode to the
  // surrogate U+D800, hence the upper limit 9F.
  if (b == 0xED) return {3, b & 0x0Fu, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, b & 0x0Fu, 0x80, 0xBF};
  if (b == 0xF0) return {4, b & 0x07u, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, b & 0x07u, 0x80, 0xBF};
  if (b == 0xF4) return {4, b & 0x07u, 0x80, 0x8F};
  return {0, 0, 0, 0};
}

}  // namespace

// The input must not be empty, since the first byte is read unchecked. E2 82 AC starts with the
// bits 2, grows to 0x82 and ends as 0x20AC, length 3.
Utf8Step decode_utf8_front(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {Utf8Step::Kind::scalar, b0, 1};
  const Utf8Lead lead = lead_of(b0);
  if (lead.length == 0) return {Utf8Step::Kind::invalid, UTF8_REPLACEMENT, 1};
  char32_t value = lead.bits;
  for (std::size_t n = 1; n < lead.length; ++n) {
    // The text ended inside a character that was well formed so far; the length covers all the
    // bytes that are left.
    if (n == bytes.size()) return {Utf8Step::Kind::incomplete, UTF8_REPLACEMENT, n};
    const auto c = static_cast<unsigned char>(bytes[n]);
    const bool fits = n == 1 ? c >= lead.low && c <= lead.high : c >= 0x80 && c <= 0xBF;
    // The byte that did not fit is left out of the length, so it is looked at again as a possible
    // lead byte: E2 41 gives an invalid step of 1, then the letter A.
    if (!fits) return {Utf8Step::Kind::invalid, UTF8_REPLACEMENT, n};
    value = (value << 6) | (c & 0x3Fu);
  }
  return {Utf8Step::Kind::scalar, value, lead.length};
}

std::size_t find_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_front(text.substr(i));
    // A character cut off at the end counts as invalid too.
    if (step.kind != Utf8Step::Kind::scalar) return i;
    i += step.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8_front(bytes);
    if (step.kind == Utf8Step::Kind::scalar) {
      out.append(bytes.substr(0, step.length));
    } else {
      append_utf8(out, UTF8_REPLACEMENT);
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::u32string utf8_scalars(std::string_view text) {
  std::u32string out;
  // Enough for the worst case, as each step takes at least one byte and yields one scalar.
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_front(text);
    out.push_back(step.scalar);
    text.remove_prefix(step.length);
  }
  return out;
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (; !text.empty(); ++n) text.remove_prefix(decode_utf8_front(text).length);
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back from the limit to a byte that starts a character. For 61 E2 82 AC and a limit of 3,
  // cut goes 3, 2, 1 and only 61 is kept.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
  return text.substr(0, cut);
}

// Picks the shortest form by value and does not check for surrogates or values above U+10FFFF.
// 0x20AC becomes E2 82 AC.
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

}  // namespace velmora
