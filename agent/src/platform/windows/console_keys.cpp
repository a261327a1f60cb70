/*
 * Translates console key records into terminal bytes. A record is first looked up as a cursor or
 * editing key; otherwise its UTF-16 unit is encoded as UTF-8. A character split over two records
 * is joined through `high_surrogate_`, so one translator has to see the records in their order.
 */
#ifdef _WIN32
#include "platform/windows/console_keys.hpp"

#include <string_view>

namespace velmora::platform {
namespace {

// The sequences an xterm sends in its normal cursor mode; the key decoder reads the same ones.
std::string_view key_sequence(WORD virtual_key, bool shift) {
  switch (virtual_key) {
    case VK_UP: return "\x1b[A";
    case VK_DOWN: return "\x1b[B";
    case VK_RIGHT: return "\x1b[C";
    case VK_LEFT: return "\x1b[D";
    case VK_HOME: return "\x1b[H";
    case VK_END: return "\x1b[F";
    case VK_INSERT: return "\x1b[2~";
    case VK_DELETE: return "\x1b[3~";
    case VK_PRIOR: return "\x1b[5~";
    case VK_NEXT: return "\x1b[6~";
    // Plain Tab has no sequence here and goes on as its character; Shift+Tab needs one to be told
    // apart.
    case VK_TAB: return shift ? std::string_view("\x1b[Z") : std::string_view();
    default: return {};
  }
}

// Writes one to four bytes by the size of `c`: U+20AC takes three, E2 82 AC, from its top 4,
// middle 6 and low 6 bits.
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

constexpr char32_t REPLACEMENT = 0xFFFD;

}  // namespace

std::string ConsoleKeyTranslator::bytes(const KEY_EVENT_RECORD& key) {
  // Releases leave before the stored first half is touched, so one that comes between the two
  // halves does not break the pair.
  if (!key.bKeyDown) return {};
  const DWORD state = key.dwControlKeyState;
  const bool shift = (state & SHIFT_PRESSED) != 0;
  // AltGr is reported as right Alt with left Ctrl: the character it gives is the key, not Alt+it.
  const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0 &&
                   (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) == 0;
  std::string one;
  if (auto sequence = key_sequence(key.wVirtualKeyCode, shift); !sequence.empty()) {
    one = sequence;
  } else {
    const wchar_t unit = key.uChar.UnicodeChar;
    if (unit == 0) return {};
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return {};
    }
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A second half without
    // a first becomes U+FFFD.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      c = high_surrogate_ != 0 ? 0x10000 + ((char32_t(high_surrogate_) - 0xD800) << 10) + (char32_t(unit) - 0xDC00)
                               : REPLACEMENT;
    } else if (high_surrogate_ != 0) {
      append_utf8(one, REPLACEMENT);  // a lone first half
    }
    high_surrogate_ = 0;
    if (alt) one += '\x1b';
    append_utf8(one, c);
  }
  std::string out;
  // A repeat count of 0 still sends the key once.
  for (WORD i = 0; i < (key.wRepeatCount == 0 ? 1 : key.wRepeatCount); ++i) out += one;
  return out;
}

}  // namespace velmora::platform
#endif
