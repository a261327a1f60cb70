#include "main/logging.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/console.hpp"
#include "velmora/base/local_time.hpp"
#include "velmora/base/log_filter.hpp"

namespace velmora::agent {
namespace {

constexpr const char* CONSOLE_TIME_PATTERN = "%m-%d %H:%M:%S";
constexpr const char* CAPTURED_TIME_PATTERN = "%H:%M:%S";

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::trace: return "\x1b[35m";
    case log::Level::debug: return "\x1b[34m";
    case log::Level::info: return "\x1b[32m";
    case log::Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the environment itself, not into `name`, so callers may pass a temporary
  // name. A variable set to nothing gives an empty view, not nullopt.
  return std::string_view(value);
}

// Reads the filter from the environment and reports each item it skips on standard error.
log::LogFilter filter_from_environment() {
  auto parsed = log::parse_log_filter(environment(std::string(log::FILTER_ENV_VAR).c_str()));
  for (const auto& item : parsed.skipped) {
    const std::string line = fmt::format("ignoring `{}`: {}\n", item.text, item.reason);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  // A member of a local is not moved implicitly; without the move the filter would be copied.
  return std::move(parsed.filter);
}

log::FilterFn filter_function(log::LogFilter filter) {
  return [filter = std::move(filter)](log::Level level, std::string_view target) {
    return filter.admits(level, target);
  };
}

}  // namespace

bool console_colour_wanted(bool stdout_is_terminal, std::optional<std::string_view> no_color) {
  // NO_COLOR="" keeps colour, while NO_COLOR=0 turns it off: only emptiness counts, not the value.
  return stdout_is_terminal && (!no_color || no_color->empty());
}

std::string format_console_line(const log::Event& event, bool colour) {
  const std::string time = format_local_time(event.time, CONSOLE_TIME_PATTERN);
  const std::string_view level = log::level_name(event.level);
  if (!colour) return fmt::format("{} {:>5} {}", time, level, log::render_message(event));
  return fmt::format("{}{}{} {}{:>5}{} {}", DIM, time, RESET, level_colour(event.level), level, RESET,
                     log::render_message(event));
}

std::string format_captured_line(const log::Event& event) {
  return fmt::format("{}  {:<5} {}", format_local_time(event.time, CAPTURED_TIME_PATTERN),
                     log::level_name(event.level), log::render_message(event));
}

log::SinkFn capture_sink(std::shared_ptr<LogBuffer> buffer) {
  return [buffer = std::move(buffer)](const log::Event& event) {
    // The interface draws the tunnel table itself; the log lines that list it would repeat it.
    if (event.target == log::targets::tunnels) return;
    buffer->push(LogLine{event.level, format_captured_line(event)});
  };
}

void init_console_logging() {
  auto filter = filter_from_environment();
  const bool colour = console_colour_wanted(platform::stdout_is_terminal(), environment("NO_COLOR")) &&
                      platform::enable_console_control_sequences();
  // One line per write, whole, so that lines from several threads never interleave.
  auto mutex = std::make_shared<std::mutex>();
  log::install(filter_function(std::move(filter)), [colour, mutex](const log::Event& event) {
    std::string line = format_console_line(event, colour);
    line.push_back('\n');
    std::lock_guard lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

void init_interface_logging(std::shared_ptr<LogBuffer> buffer) {
  log::install(filter_function(filter_from_environment()), capture_sink(std::move(buffer)));
}

}  // namespace velmora::agent
