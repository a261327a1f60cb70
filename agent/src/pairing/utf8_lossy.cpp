#include "pairing/utf8_lossy.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length a lead byte announces (0: not a lead byte) and the range its first continuation byte
// must lie in, which rules out overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const Lead lead = lead_of(b);
    if (lead.length == 1) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Take as many continuation bytes as fit the sequence; a short one is one invalid subpart.
    std::size_t n = 1;
    while (n < static_cast<std::size_t>(lead.length) && i + n < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + n]);
      const bool ok = n == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++n;
    }
    if (n == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, n));
    } else {
      out += REPLACEMENT;
    }
    i += n;
  }
  return out;
}

}  // namespace velmora::agent
