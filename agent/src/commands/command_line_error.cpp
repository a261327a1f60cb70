#include "commands/command_line_error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/base/log.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent::command_line_errors {
namespace {

// Longer values are described by their length: a whole file pasted into an option says nothing
// more when it is repeated back.
constexpr std::size_t SHOWN_VALUE_BYTES = 80;

// "--metrics", or "VELMORA_METRICS (for --metrics)" when the variable gave the value.
std::string where(const ValueSource& source) {
  if (source.variable.empty()) return fmt::format("--{}", source.option);
  return fmt::format("{} (for --{})", source.variable, source.option);
}

std::string shown(std::string_view value) {
  if (value.size() > SHOWN_VALUE_BYTES || !is_valid_utf8(value)) return fmt::format("of {} bytes", value.size());
  return fmt::format("'{}'", log::escape_control(value));
}

}  // namespace

CommandLineError missing_value(std::string_view option, std::string_view value_name) {
  return {fmt::format("--{0} needs a value: --{0} <{1}> (a value that starts with \"-\" is written --{0}=VALUE)", option,
                      value_name)};
}

CommandLineError empty_value(const ValueSource& source, std::string_view what) {
  return {fmt::format("{} is empty: it needs {}", where(source), what)};
}

CommandLineError invalid_value(const ValueSource& source, std::string_view value, std::string_view problem, bool secret) {
  if (secret) return {fmt::format("invalid value for {}: {}", where(source), problem)};
  return {fmt::format("invalid value {} for {}: {}", shown(value), where(source), problem)};
}

CommandLineError not_utf8(const ValueSource& source) {
  return {fmt::format("the value of {} is not valid UTF-8", where(source))};
}

CommandLineError switch_with_value(std::string_view option) {
  return {fmt::format("--{} takes no value", option)};
}

CommandLineError repeated(std::string_view option) { return {fmt::format("--{} is given more than once", option)}; }

CommandLineError missing_required(std::string_view command, std::span<const std::string> options) {
  return {fmt::format("`{}` needs {}", command, fmt::join(options, " and "))};
}

CommandLineError unknown_argument(std::string_view argument, std::string_view command) {
  if (command.empty()) {
    return {fmt::format("unexpected argument '{}'; `velmora-agent --help` lists the commands", log::escape_control(argument))};
  }
  return {fmt::format("unexpected argument '{}' for `{}`; `velmora-agent {} --help` lists its options",
                      log::escape_control(argument), command, command)};
}

CommandLineError unknown_subcommand(std::string_view word, std::string_view command,
                                    std::span<const std::string_view> known) {
  const std::string list = fmt::format("{}", fmt::join(known, ", "));
  if (command.empty()) return {fmt::format("unrecognized subcommand '{}'; the commands are {}", log::escape_control(word), list)};
  return {fmt::format("unrecognized subcommand '{}' for `{}`; it takes one of {}", log::escape_control(word), command, list)};
}

CommandLineError missing_action(std::string_view command, std::span<const std::string_view> actions) {
  return {fmt::format("`{}` needs one of {}", command, fmt::join(actions, ", "))};
}

}  // namespace velmora::agent::command_line_errors
