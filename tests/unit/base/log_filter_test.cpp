/*
 * Checks how a filter text turns into decisions about log events. One test parses single
 * directives, the next parses a comma-separated list, and the last runs parsed lists against a
 * level and a target. A refused item lands in the skipped list with its reason, and the remaining
 * items still form the filter.
 */
#include <gtest/gtest.h>

#include "velmora/base/log_filter.hpp"

namespace velmora::log {
namespace {

// A bare word is first tried as a level, in upper or lower case, and then has an empty target.
// Otherwise it is a target at trace, so "velmora_agent" admits everything below that name. A
// refused text must also come with a non-empty reason.
TEST(LogFilterTest, DirectiveParsing) {
  struct Case {
    const char* text;
    std::optional<FilterDirective> directive;  // absent: refused
  };
  const Case cases[] = {
      {"warn", FilterDirective{"", Level::warn}},
      {"WARN", FilterDirective{"", Level::warn}},
      {"warning", FilterDirective{"", Level::warn}},
      {"off", FilterDirective{"", Level::off}},
      {"velmora_agent=debug", FilterDirective{"velmora_agent", Level::debug}},
      {"velmora_agent::tunnels=off", FilterDirective{"velmora_agent::tunnels", Level::off}},
      {"velmora_agent", FilterDirective{"velmora_agent", Level::trace}},
      {"velmora_agent=loud", std::nullopt},
      {"velmora_agent=", std::nullopt},
      {"=debug", std::nullopt},
      {"a=b=c", std::nullopt},
      {"velmora agent", std::nullopt},
      {"velmora_agent:::x=info", std::nullopt},
      {"::x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_filter_directive(c.text);
    if (c.directive) {
      // The assertion stops the test here, before an absent result is dereferenced on the next
      // check.
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.directive);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }
}

// Blanks around an item are trimmed and empty items are dropped without a report. The four commas
// therefore leave two items: the bad level, which is skipped, and "warn", which is kept.
TEST(LogFilterTest, ListReportsBadItemsAndKeepsTheRest) {
  auto parsed = parse_log_filter(" velmora_agent=loud , ,warn,");
  ASSERT_EQ(parsed.skipped.size(), 1u);
  EXPECT_EQ(parsed.skipped[0].text, "velmora_agent=loud");
  EXPECT_NE(parsed.skipped[0].reason.find("loud"), std::string::npos);
  EXPECT_TRUE(parsed.filter.admits(Level::warn, "velmora_agent"));
  // The default filter would admit info, as the unset case in the next test shows. Refusing it
  // here proves that one valid item is enough to replace the default.
  EXPECT_FALSE(parsed.filter.admits(Level::info, "velmora_agent"));
}

TEST(LogFilterTest, WhichEventsPass) {
  struct Case {
    const char* list;  // nullptr: the variable is unset
    Level level;
    const char* target;
    bool admitted;
  };
  // The longest target that covers the event decides, wherever it stands in the list:
  // "velmora_agent=trace,warn" admits debug for velmora_agent although "warn" comes later. Order
  // matters just between directives for the same target. With no covering directive, even an error
  // is refused.
  const Case cases[] = {
      {nullptr, Level::info, "velmora_agent", true},
      {nullptr, Level::debug, "velmora_agent", false},
      {"", Level::info, "velmora_agent", true},
      {"nonsense=", Level::info, "velmora_agent", true},  // nothing valid: the default
      {"\xff", Level::info, "velmora_agent", true},       // not UTF-8: the default
      {"\xff", Level::debug, "velmora_agent", false},
      {"warn", Level::info, "velmora_agent", false},
      {"warn", Level::error, "velmora_local_edge", true},
      {"velmora_agent=debug", Level::debug, "velmora_agent", true},
      {"velmora_agent=debug", Level::debug, "velmora_agent::tui", true},  // a child of the target
      {"velmora_agent=debug", Level::error, "velmora_local_edge", false},  // no directive covers it
      {"velmora_agent=debug", Level::error, "velmora_agentx", false},      // a prefix is not a child
      {"info,velmora_agent::tunnels=off", Level::error, "velmora_agent::tunnels", false},
      {"info,velmora_agent::tunnels=off", Level::info, "velmora_agent", true},
      {"velmora_agent::tunnels=off,velmora_agent=trace", Level::trace, "velmora_agent::tui", true},
      {"velmora_agent::tunnels=off,velmora_agent=trace", Level::warn, "velmora_agent::tunnels", false},
      {"velmora_agent=trace,warn", Level::debug, "velmora_agent", true},  // the more specific one decides
      {"velmora_agent=error,velmora_agent=debug", Level::debug, "velmora_agent", true},  // the later one replaces
      {"velmora_agent", Level::trace, "velmora_agent::tunnels", true},
      {"off", Level::error, "velmora_agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(unset)");
    SCOPED_TRACE(c.target);
    // A string_view must not be built from a null pointer, so the unset variable is passed as
    // nullopt, which is distinct from an empty list.
    auto list = c.list ? std::optional<std::string_view>(c.list) : std::nullopt;
    EXPECT_EQ(parse_log_filter(list).filter.admits(c.level, c.target), c.admitted);
  }
}

}  // namespace
}  // namespace velmora::log
