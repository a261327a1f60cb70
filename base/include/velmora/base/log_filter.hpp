// Which log events are written, from a list of directives such as "warn,velmora_agent=debug".
//
// A directive is a level ("warn": every target), a target and a level ("velmora_agent=debug"), or a
// bare target ("velmora_agent": that target at every level). A target directive covers the target
// and everything below it ("velmora_agent" covers "velmora_agent::tunnels"); when several cover an
// event, the most specific one decides. An event no directive covers is not written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"

namespace velmora::log {

// The environment variable the filter is read from.
inline constexpr std::string_view FILTER_ENV_VAR = "SPDLOG_LEVEL";

// One rule: events of `target` and its children, or of every target when `target` is empty, are
// written at `level` and above (`Level::off`: not at all).
struct FilterDirective {
  std::string target;
  Level level;

  friend bool operator==(const FilterDirective&, const FilterDirective&) = default;
};

// Parses one directive, already trimmed; the error explains what is wrong with it.
Result<FilterDirective> parse_filter_directive(std::string_view text);

class LogFilter {
 public:
  // The filter that writes every target at `level` and above.
  static LogFilter everything_at(Level level);
  // A filter from directives; a later directive for the same target replaces an earlier one.
  static LogFilter from_directives(std::vector<FilterDirective> directives);

  bool admits(Level level, std::string_view target) const;

  // The rules, most specific first.
  const std::vector<FilterDirective>& directives() const { return directives_; }

 private:
  std::vector<FilterDirective> directives_;
  Level lowest_ = Level::off;  // nothing below this level can pass, whatever the target
};

// An item of the list that was skipped: its text and why.
struct SkippedDirective {
  std::string text;
  std::string reason;
};

struct ParsedFilter {
  LogFilter filter;
  std::vector<SkippedDirective> skipped;
};

// Parses the comma-separated list (empty items are skipped). Without a list, with a list that is
// not UTF-8, or with no valid directive in it, the filter writes everything at INFO and above.
ParsedFilter parse_log_filter(std::optional<std::string_view> list);

}  // namespace velmora::log
