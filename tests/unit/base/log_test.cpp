/*
 * Checks how log events become text that is fit for a terminal. Field values are rendered in a
 * quoted debug form, while message text keeps its quotes and backslashes and has just its control
 * characters and malformed bytes escaped. The rendered line is the message followed by its fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "velmora/base/log.hpp"

namespace velmora::log {
namespace {

TEST(LogTest, FieldValuesInDebugForm) {
  const std::string owned = "owned text";
  const std::vector<std::pair<Field, std::string>> cases = {
      {Field("a", "plain"), "\"plain\""},
      {Field("a", owned), "\"owned text\""},
      {Field("a", std::string_view("q\"b\\s")), "\"q\\\"b\\\\s\""},
      {Field("a", "line\nnext\ttab\r"), "\"line\\nnext\\ttab\\r\""},
      {Field("a", "\x01\x7f"), "\"\\u{1}\\u{7f}\""},
      {Field("a", "\x1b[31mred\xc2\x9b" "2J\xff"), "\"\\u{1b}[31mred\\u{9b}2J\\x{ff}\""},
      {Field("a", true), "true"},
      {Field("a", false), "false"},
      {Field("a", -42), "-42"},
      {Field("a", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Field("a", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Field("a", static_cast<std::uint16_t>(25565)), "25565"},
  };
  for (const auto& [field, rendered] : cases) EXPECT_EQ(field.value(), rendered);
}

// Text values are quoted, while booleans and numbers stand bare.
TEST(LogTest, RenderedMessageListsFieldsInOrder) {
  const Field fields[] = {{"tunnel_id", "t-1"}, {"ok", true}, {"rtt_ms", 7}};
  const Event event{Level::info, targets::agent, "probe", fields, {}};
  EXPECT_EQ(render_message(event), "probe tunnel_id=\"t-1\" ok=true rtt_ms=7");
}

// Texts from peers end up in messages ("Connected to {node id}"): nothing in them may steer the
// terminal or forge a line, while ordinary text, quotes and non-ASCII letters stay as they are.
TEST(LogTest, MessagesAreEscapedForControlCharacters) {
  struct Case {
    std::string_view text;
    std::string escaped;
  };
  // The last case gives its length of 4 because a view built from the plain literal would end
  // before the NUL.
  const Case cases[] = {
      {"Connected to edge-1 (127.0.0.1:4433)", "Connected to edge-1 (127.0.0.1:4433)"},
      {"say \"hi\" \\ caf\xc3\xa9 \xf0\x9f\x8e\xae", "say \"hi\" \\ caf\xc3\xa9 \xf0\x9f\x8e\xae"},
      {"node\n05-14 14:03:07 ERROR forged", "node\\n05-14 14:03:07 ERROR forged"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"cr\rtab\tdel\x7f", "cr\\rtab\\tdel\\u{7f}"},
      {"c1 \xc2\x9b" "31m \xc2\x85 next \xc2\xa0", "c1 \\u{9b}31m \\u{85} next \xc2\xa0"},  // NBSP is text
      {"bad \xff\xfe and cut \xe2\x82", "bad \\x{ff}\\x{fe} and cut \\x{e2}\\x{82}"},
      {std::string_view("nul\0", 4), "nul\\u{0}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control(c.text), c.escaped) << c.text;
    // Without fields, the rendered line must equal the escaped message exactly, with no trailing
    // space.
    const Event event{Level::info, targets::agent, c.text, {}, {}};
    EXPECT_EQ(render_message(event), c.escaped);
  }
}

}  // namespace
}  // namespace velmora::log
