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
      {Field("a", true), "true"},
      {Field("a", false), "false"},
      {Field("a", -42), "-42"},
      {Field("a", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Field("a", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Field("a", static_cast<std::uint16_t>(25565)), "25565"},
  };
  for (const auto& [field, rendered] : cases) EXPECT_EQ(field.value(), rendered);
}

TEST(LogTest, RenderedMessageListsFieldsInOrder) {
  const Field fields[] = {{"tunnel_id", "t-1"}, {"ok", true}, {"rtt_ms", 7}};
  const Event event{Level::info, targets::agent, "probe", fields, {}};
  EXPECT_EQ(render_message(event), "probe tunnel_id=\"t-1\" ok=true rtt_ms=7");
}

}  // namespace
}  // namespace velmora::log
