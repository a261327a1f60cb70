/*
 * Feeds raw terminal bytes to KeyDecoder and compares the keys that come out. The table test takes
 * a fresh decoder for each row. The later tests keep one decoder over several calls, because they
 * check what it holds between reads: feed returns the keys completed so far, pending tells whether
 * bytes are still held, and flush turns held bytes into keys.
 */
#include "tui/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::agent::tui {
namespace {

Key ch(char32_t c, Modifiers m = {}) { return Key{KeyCode::Char, c, m}; }
Key code(KeyCode k, Modifiers m = {}) { return Key{k, 0, m}; }
// The flags stand in the order ctrl, alt, shift.
constexpr Modifiers CTRL{true, false, false};
constexpr Modifiers ALT{false, true, false};
constexpr Modifiers SHIFT{false, false, true};

struct Case {
  const char* name;
  std::string bytes;
  std::vector<Key> keys;
};

TEST(KeyDecoder, DecodesTheBytesTerminalsSend) {
  const std::vector<Case> cases = {
      {"letters", "qo", {ch('q'), ch('o')}},
      {"capital letter carries shift", "Q", {ch('Q', SHIFT)}},
      {"ctrl c", "\x03", {ch('c', CTRL)}},
      {"ctrl q", "\x11", {ch('q', CTRL)}},
      {"enter as carriage return", "\r", {code(KeyCode::Enter)}},
      {"enter as line feed", "\n", {code(KeyCode::Enter)}},
      {"tab and backspace", "\t\x7f", {code(KeyCode::Tab), code(KeyCode::Backspace)}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {code(KeyCode::Up), code(KeyCode::Down), code(KeyCode::Right), code(KeyCode::Left)}},
      {"application-mode arrows", "\x1bOA\x1bOB", {code(KeyCode::Up), code(KeyCode::Down)}},
      {"ctrl up", "\x1b[1;5A", {code(KeyCode::Up, CTRL)}},
      {"page and delete keys", "\x1b[5~\x1b[6~\x1b[3~",
       {code(KeyCode::PageUp), code(KeyCode::PageDown), code(KeyCode::Delete)}},
      {"home and end", "\x1b[H\x1b[4~", {code(KeyCode::Home), code(KeyCode::End)}},
      {"back tab", "\x1b[Z", {code(KeyCode::BackTab, SHIFT)}},
      {"alt letter", "\x1bq", {ch('q', ALT)}},
      {"two escapes", "\x1b\x1b[A", {code(KeyCode::Esc), code(KeyCode::Up)}},
      {"unknown sequence skipped", "\x1b[200xq", {ch('q')}},
      {"focus report skipped", "\x1b[Iq", {ch('q')}},
      {"utf-8 character", "\xc3\xa9", {ch(U'\u00e9')}},
      {"invalid utf-8 byte skipped", "\xffq", {ch('q')}},
  };
  for (const auto& c : cases) {
    // A new decoder keeps bytes left over by one row from changing the next; the pending check
    // then shows that the row left none.
    KeyDecoder decoder;
    EXPECT_EQ(decoder.feed(c.bytes), c.keys) << c.name;
    EXPECT_FALSE(decoder.pending()) << c.name;
  }
}

TEST(KeyDecoder, SequenceSplitAcrossReadsIsJoined) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.pending());
  EXPECT_TRUE(decoder.feed("[").empty());
  EXPECT_EQ(decoder.feed("B"), std::vector<Key>{code(KeyCode::Down)});
  // The euro sign's three bytes e2 82 ac arrive as two and one: 0x2000 + 0x80 + 0x2c = 0x20ac.
  EXPECT_TRUE(decoder.feed("\xe2\x82").empty());
  EXPECT_EQ(decoder.feed("\xac"), std::vector<Key>{ch(U'\u20ac')});
}

TEST(KeyDecoder, LoneEscapeBecomesEscOnFlush) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_EQ(decoder.flush(), std::vector<Key>{code(KeyCode::Esc)});
  EXPECT_FALSE(decoder.pending());
  // An ESC and '[' with nothing after: the user pressed Esc, then '['.
  EXPECT_TRUE(decoder.feed("\x1b[").empty());
  EXPECT_EQ(decoder.flush(), (std::vector<Key>{code(KeyCode::Esc), ch('[')}));
}

TEST(KeyDecoder, OverlongSequenceIsDroppedNotWaitedFor) {
  KeyDecoder decoder;
  // Forty digits without a final byte must not stay held, or the 'q' below would be taken as the
  // end of the sequence instead of a letter.
  EXPECT_TRUE(decoder.feed("\x1b[" + std::string(40, '1')).empty());
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(decoder.feed("q"), std::vector<Key>{ch('q')});
}

}  // namespace
}  // namespace velmora::agent::tui
