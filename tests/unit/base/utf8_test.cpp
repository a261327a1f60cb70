/*
 * Checks the UTF-8 helpers against well-formed, malformed and cut-short byte sequences.
 * Validation, lossy conversion, single-step decoding, counting and prefix cutting have to agree on
 * where a character begins and ends. One test ties several of them together by decoding a text to
 * scalars and encoding it back.
 */
#include <gtest/gtest.h>

#include "velmora/base/utf8.hpp"

namespace velmora {
namespace {

TEST(Utf8Test, WellFormedAndMalformedTexts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The text with an embedded NUL gives its length, since a view made from the bare literal would
  // stop after "a". Lead and continuation bytes of the right shape are not enough: overlong forms,
  // surrogates and values above U+10FFFF are refused too.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x8e\xae", true},      // U+1F3AE
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\xff", false},
      {"\x80", false},                 // continuation without a lead
      {"\xc3", false},                 // cut short
      {"\xe2\x82", false},
      {"\xc3\x28", false},             // bad continuation
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

// Bytes that could begin a character share one replacement, and a byte that can't continue it
// starts a new one. So e2 82 gives one, but ed a0 80 gives three, because a0 can't follow ed and
// neither a0 nor 80 can start a character.
TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // This is U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},  // four-byte character kept
      {"\xC0\xAF", r + r},                       // overlong: two stray bytes
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xE2\x82", r},                           // cut short at the end: one replacement
      {"\xE2\x82x", r + "x"},                    // cut short before ASCII
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Utf8Test, FrontStepTellsACutShortCharacterFromABrokenOne) {
  using Kind = Utf8Step::Kind;
  // For input that gives no character, length covers the bytes of the broken or unfinished start.
  // With e2 82 followed by "x" it is 2, so "x" is left to be decoded next.
  struct Case {
    std::string_view bytes;
    Kind kind;
    char32_t scalar;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", Kind::scalar, U'a', 1},
      {"\xe2\x82\xac!", Kind::scalar, U'\u20ac', 3},
      {"\xe2", Kind::incomplete, UTF8_REPLACEMENT, 1},          // the rest may still come
      {"\xf0\x9f\x8e", Kind::incomplete, UTF8_REPLACEMENT, 3},
      {"\xe2\x82x", Kind::invalid, UTF8_REPLACEMENT, 2},       // broken by the byte after it
      {"\xe0\x80", Kind::invalid, UTF8_REPLACEMENT, 1},        // can only be overlong: never waited for
      {"\xed\xa0", Kind::invalid, UTF8_REPLACEMENT, 1},        // a surrogate's start
      {"\x80", Kind::invalid, UTF8_REPLACEMENT, 1},
  };
  for (const auto& c : cases) {
    const Utf8Step step = decode_utf8_front(c.bytes);
    EXPECT_EQ(step.kind, c.kind) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(step.scalar, c.scalar) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8Test, ScalarsAndCountAgreeAndRoundTrip) {
  // The characters take 1, 2, 3 and 4 bytes, so the stray ff sits at index 10, the last of 11
  // bytes.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae\xff";
  const std::u32string scalars = utf8_scalars(text);
  EXPECT_EQ(scalars, (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F3AE', UTF8_REPLACEMENT}));
  EXPECT_EQ(utf8_scalar_count(text), scalars.size());
  std::string back;
  for (char32_t c : scalars) append_utf8(back, c);
  // The round trip matches the lossy form and not the input, because ff was decoded to the
  // replacement character and is written back as three bytes.
  EXPECT_EQ(back, utf8_lossy(text));
  EXPECT_EQ(find_invalid_utf8(text), text.size() - 1);
}

TEST(Utf8Test, PrefixNeverCutsACharacterInTwo) {
  const std::string text = "ab\xe2\x82\xac";  // "ab€": the euro sign takes bytes 2 to 4
  struct Case {
    std::size_t max;
    std::string_view prefix;
  };
  // A limit of 3 or 4 falls inside the euro sign and backs up to 2, while 5 just fits it. A limit
  // past the end gives the whole text.
  for (const auto& c : {Case{0, ""}, Case{2, "ab"}, Case{3, "ab"}, Case{4, "ab"}, Case{5, text}, Case{9, text}}) {
    EXPECT_EQ(utf8_prefix(text, c.max), c.prefix) << c.max;
  }
}

}  // namespace
}  // namespace velmora
