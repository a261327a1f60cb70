#include "commands/logging.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "commands/log_sinks.hpp"
#include "platform/console.hpp"
#include "velmora/base/log_filter.hpp"
#include "velmora/base/text_file.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view LOG_FILE_FAILED = "cannot write the log file {}; choose another --log-file (or VELMORA_LOG_FILE)";

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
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
  return std::move(parsed.filter);
}

log::FilterFn filter_function(log::LogFilter filter) {
  return [filter = std::move(filter)](log::Level level, std::string_view target) {
    return filter.admits(level, target);
  };
}

}  // namespace

bool console_colour_wanted(bool stdout_is_terminal, std::optional<std::string_view> no_color) {
  return stdout_is_terminal && (!no_color || no_color->empty());
}

std::string format_console_line(const log::Event& event, bool colour) {
  return format_event(*console_formatter(colour, ""), event);
}

std::string format_captured_line(const log::Event& event) { return format_event(*captured_formatter(), event); }

log::SinkFn capture_sink(std::shared_ptr<LogBuffer> buffer) {
  return sink_function({capture_buffer_sink(std::move(buffer))});
}

Result<void> init_console_logging(const std::optional<std::filesystem::path>& log_file) {
  auto filter = filter_from_environment();
  const bool colour = console_colour_wanted(platform::stdout_is_terminal(), environment("NO_COLOR")) &&
                      platform::enable_console_control_sequences();
  std::vector<spdlog::sink_ptr> sinks{console_sink(colour)};
  if (log_file) {
    auto file = rotating_file_sink(*log_file, LOG_FILE_ROTATE_BYTES, LOG_FILE_KEEP);
    if (!file) return fail(std::move(file.error()).context(fmt::format(LOG_FILE_FAILED, path_text(*log_file))));
    sinks.push_back(std::move(*file));
  }
  auto queued = queued_sinks(std::move(sinks), LOG_QUEUE_BYTES);
  log::install(filter_function(std::move(filter)), std::move(queued.sink), std::move(queued.flush));
  return {};
}

void init_interface_logging(std::shared_ptr<LogBuffer> buffer) {
  log::install(filter_function(filter_from_environment()), capture_sink(std::move(buffer)));
}

}  // namespace velmora::agent
