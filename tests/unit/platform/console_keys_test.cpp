// The console's key records become the bytes the interface's key decoder reads on every system.
#ifdef _WIN32
#include <gtest/gtest.h>

#include "platform/windows/console_keys.hpp"
#include "tui/key_decoder.hpp"

namespace velmora::platform {
namespace {

using agent::tui::Key;
using agent::tui::KeyCode;
using agent::tui::KeyDecoder;

// Builds one console input record; the defaults describe a single press without modifiers. A ch of
// 0 stands for a key that carries no character, so the translator has only the virtual key code to
// go by.
KEY_EVENT_RECORD key(WORD virtual_key, wchar_t ch, DWORD state = 0, BOOL down = TRUE, WORD repeat = 1) {
  KEY_EVENT_RECORD r{};
  r.bKeyDown = down;
  r.wRepeatCount = repeat;
  r.wVirtualKeyCode = virtual_key;
  r.uChar.UnicodeChar = ch;
  r.dwControlKeyState = state;
  return r;
}

TEST(ConsoleKeys, RecordsBecomeTheKeysOfTheTerminalDecoder) {
  struct Case {
    const char* name;
    KEY_EVENT_RECORD record;
    Key expected;
  };
  // AltGr is reported as right Alt together with left Ctrl. Neither may reach the result when the
  // key produced a character, while left Alt with a letter does count as Alt.
  const Case cases[] = {
      {"letter", key('Q', L'q'), Key{KeyCode::Char, U'q', {}}},
      {"Ctrl+C with processed input off", key('C', 0x03, LEFT_CTRL_PRESSED), Key{KeyCode::Char, U'c', {.ctrl = true}}},
      {"Enter", key(VK_RETURN, L'\r'), Key{KeyCode::Enter, 0, {}}},
      {"Esc", key(VK_ESCAPE, 0x1b), Key{KeyCode::Esc, 0, {}}},
      {"Backspace", key(VK_BACK, 0x08), Key{KeyCode::Backspace, 0, {}}},
      {"Up", key(VK_UP, 0), Key{KeyCode::Up, 0, {}}},
      {"Down", key(VK_DOWN, 0), Key{KeyCode::Down, 0, {}}},
      {"Page Down", key(VK_NEXT, 0), Key{KeyCode::PageDown, 0, {}}},
      {"Delete", key(VK_DELETE, 0), Key{KeyCode::Delete, 0, {}}},
      {"Shift+Tab", key(VK_TAB, L'\t', SHIFT_PRESSED), Key{KeyCode::BackTab, 0, {.shift = true}}},
      {"Alt+o", key('O', L'o', LEFT_ALT_PRESSED), Key{KeyCode::Char, U'o', {.alt = true}}},
      {"AltGr character is no Alt", key('Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED), Key{KeyCode::Char, U'@', {}}},
      {"non-ASCII", key(0, L'\u00e9'), Key{KeyCode::Char, U'\u00e9', {}}},
      // Wine's console gives these keys by their virtual key code alone, with character 0.
      {"Esc without character", key(VK_ESCAPE, 0), Key{KeyCode::Esc, 0, {}}},
      {"Enter without character", key(VK_RETURN, 0), Key{KeyCode::Enter, 0, {}}},
      {"Backspace without character", key(VK_BACK, 0), Key{KeyCode::Backspace, 0, {}}},
      {"Tab without character", key(VK_TAB, 0), Key{KeyCode::Tab, 0, {}}},
      {"Ctrl+C without character", key('C', 0, LEFT_CTRL_PRESSED), Key{KeyCode::Char, U'c', {.ctrl = true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects can hold input back, the first half of a character or a lone ESC. Fresh ones
    // for each case keep such a remainder out of the next.
    ConsoleKeyTranslator translator;
    KeyDecoder decoder;
    auto keys = decoder.feed(translator.bytes(c.record));
    if (keys.empty()) keys = decoder.flush();  // a lone ESC is the Esc key once nothing follows
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], c.expected);
  }
}

TEST(ConsoleKeys, ReleasesAndKeysWithoutCharacterGiveNothingAndRepeatsAreWrittenOut) {
  ConsoleKeyTranslator translator;
  EXPECT_EQ(translator.bytes(key('Q', L'q', 0, FALSE)), "");
  EXPECT_EQ(translator.bytes(key(VK_SHIFT, 0, SHIFT_PRESSED)), "");
  EXPECT_EQ(translator.bytes(key(VK_F5, 0)), "");
  // One record can stand for several presses. A repeat count of 3 must give the whole three-byte
  // sequence three times.
  EXPECT_EQ(translator.bytes(key(VK_DOWN, 0, 0, TRUE, 3)), "\x1b[B\x1b[B\x1b[B");
}

TEST(ConsoleKeys, CharacterInTwoRecordsIsJoined) {
  // The halves arrive in separate calls, so all three calls must use the same translator, which
  // remembers the first half.
  ConsoleKeyTranslator translator;
  EXPECT_EQ(translator.bytes(key(0, 0xD83D)), "");
  // The halves combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Joining also clears the
  // remembered half, so the same second half sent again becomes the replacement character U+FFFD.
  EXPECT_EQ(translator.bytes(key(0, 0xDE00)), "\xF0\x9F\x98\x80");  // U+1F600
  // A second half without its first is no character of its own.
  EXPECT_EQ(translator.bytes(key(0, 0xDE00)), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora::platform
#endif
