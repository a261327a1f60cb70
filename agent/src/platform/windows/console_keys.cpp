#ifdef _WIN32
#include "platform/windows/console_keys.hpp"

#include <string_view>

#include "velmora/base/utf8.hpp"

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

// The character of a key whose record carries none (Wine's console gives Esc, Enter and the
// Ctrl+letter keys so), from its virtual key code: what a terminal sends for the key.
wchar_t character_of_key(WORD virtual_key, bool ctrl) {
  switch (virtual_key) {
    case VK_ESCAPE: return 0x1b;
    case VK_RETURN: return L'\r';
    case VK_BACK: return 0x08;
    case VK_TAB: return L'\t';
    default: break;
  }
  if (ctrl && virtual_key >= 'A' && virtual_key <= 'Z') return static_cast<wchar_t>(virtual_key - 'A' + 1);
  return 0;
}

constexpr char32_t REPLACEMENT = 0xFFFD;

}  // namespace

std::string ConsoleKeyTranslator::bytes(const KEY_EVENT_RECORD& key) {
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
    const bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    const wchar_t unit = key.uChar.UnicodeChar != 0 ? key.uChar.UnicodeChar : character_of_key(key.wVirtualKeyCode, ctrl);
    if (unit == 0) return {};
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return {};
    }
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
  for (WORD i = 0; i < (key.wRepeatCount == 0 ? 1 : key.wRepeatCount); ++i) out += one;
  return out;
}

}  // namespace velmora::platform
#endif
