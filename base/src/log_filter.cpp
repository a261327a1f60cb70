#include "velmora/base/log_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "velmora/base/ascii.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::log {
namespace {

struct LevelName {
  std::string_view name;
  Level level;
};

// The names people write; "warning" and "err" because spdlog's own level names use them.
constexpr std::array<LevelName, 8> LEVEL_NAMES{{
    {"trace", Level::trace},
    {"debug", Level::debug},
    {"info", Level::info},
    {"warn", Level::warn},
    {"warning", Level::warn},
    {"error", Level::error},
    {"err", Level::error},
    {"off", Level::off},
}};

std::optional<Level> level_from_name(std::string_view text) {
  for (const auto& entry : LEVEL_NAMES) {
    if (equals_ignoring_ascii_case(text, entry.name)) return entry.level;
  }
  return std::nullopt;
}

// A target is a path of identifiers joined by "::", like "velmora_agent::tunnels".
bool is_valid_target(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = text.find("::", start);
    const std::string_view segment = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (segment.empty()) return false;
    for (unsigned char c : segment) {
      if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    }
    if (sep == std::string_view::npos) return true;
    // After a trailing "::" start equals the text's size, which substr accepts, so "a::" ends in
    // an empty segment and is refused.
    start = sep + 2;
  }
}

// Whether a directive for `directive_target` covers events of `target`: the same target or a
// child of it ("a" covers "a::b" but not "ab").
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<FilterDirective> parse_filter_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // Level names win over targets: a bare "error" sets the level for every target, while
    // "error=debug" still names a target.
    if (auto level = level_from_name(text)) return FilterDirective{"", *level};
    if (is_valid_target(text)) return FilterDirective{std::string(text), Level::trace};
    return fail(fmt::format("invalid target name `{}`", text));
  }
  const std::string_view target = text.substr(0, eq);
  // Splits at the first "=" and trims neither side: "a=b=info" fails on the level "b=info", and "a
  // = info" on the target "a ".
  const std::string_view level_text = text.substr(eq + 1);
  if (target.empty()) return fail("missing target name before `=`");
  if (!is_valid_target(target)) return fail(fmt::format("invalid target name `{}`", target));
  const auto level = level_from_name(level_text);
  if (!level) {
    return fail(fmt::format("invalid level `{}` (expected trace, debug, info, warn, error or off)", level_text));
  }
  return FilterDirective{std::string(target), *level};
}

LogFilter LogFilter::everything_at(Level level) { return from_directives({FilterDirective{"", level}}); }

LogFilter LogFilter::from_directives(std::vector<FilterDirective> directives) {
  LogFilter filter;
  for (auto& directive : directives) {
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const FilterDirective& d) { return d.target == directive.target; });
    // Keeps targets unique, so two rules of equal length cannot both cover one event and their
    // relative order does not matter.
    if (same != filter.directives_.end()) {
      same->level = directive.level;
    } else {
      filter.directives_.push_back(std::move(directive));
    }
  }
  // Longest target first: the first directive that covers an event is the most specific one.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const FilterDirective& a, const FilterDirective& b) { return a.target.size() > b.target.size(); });
  // For "warn,a=debug" this gives debug, so a trace event is refused without a scan. With no
  // directives it stays off and nothing passes.
  for (const auto& d : filter.directives_) filter.lowest_ = std::min(filter.lowest_, d.level);
  return filter;
}

bool LogFilter::admits(Level level, std::string_view target) const {
  if (level < lowest_ || level == Level::off) return false;
  for (const auto& d : directives_) {
    // The first covering rule decides even when it refuses: with "a=debug,a::b=error", an info
    // event of "a::b::c" is dropped.
    if (covers(d.target, target)) return level >= d.level;
  }
  return false;
}

ParsedFilter parse_log_filter(std::optional<std::string_view> list) {
  ParsedFilter parsed{LogFilter::everything_at(Level::info), {}};
  if (!list || !is_valid_utf8(*list)) return parsed;
  std::vector<FilterDirective> directives;
  std::size_t start = 0;
  while (start <= list->size()) {
    // Clamping npos to the size lets the last item end the loop: in "a,b" start goes 0, 2, 4.
    // Unclamped, npos + 1 would wrap to 0 and repeat the list.
    const std::size_t comma = std::min(list->find(',', start), list->size());
    const std::string_view item = trim(list->substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    auto directive = parse_filter_directive(item);
    if (directive) {
      directives.push_back(std::move(*directive));
    } else {
      parsed.skipped.push_back(SkippedDirective{std::string(item), directive.error().message()});
    }
  }
  // Replaces the default instead of extending it: with just "a=debug", info events of "b" are not
  // written.
  if (!directives.empty()) parsed.filter = LogFilter::from_directives(std::move(directives));
  return parsed;
}

}  // namespace velmora::log
