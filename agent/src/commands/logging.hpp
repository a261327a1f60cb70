// Where log events go: the console for `login`, `run` and `probe` (and a rotating file with
// `--log-file`), the interface's buffer in the full-screen mode. The filter comes from SPDLOG_LEVEL
// in both; items it cannot use are reported on standard error and skipped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tui/log_buffer.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

// The log file is rotated when it would pass LOG_FILE_ROTATE_BYTES; LOG_FILE_KEEP older files are
// kept beside it (agent.1.log is the newest of them). LOG_FILE_ROTATION_NOTE says so in the help.
inline constexpr std::size_t LOG_FILE_ROTATE_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t LOG_FILE_KEEP = 5;
inline constexpr std::string_view LOG_FILE_ROTATION_NOTE = "[rotated at 10 MiB, 5 older files kept]";

// How much rendered text the console log holds for its writer thread before it drops lines (see
// queued_sinks): some thousands of lines, many seconds of the busiest logging.
inline constexpr std::size_t LOG_QUEUE_BYTES = 1024 * 1024;

// Installs console logging: one line per event on standard output, coloured when standard output
// is a terminal, NO_COLOR is unset or empty, and the console accepts control sequences. With
// `log_file`, the same lines (never coloured) also go to that file; an error when it cannot be
// opened, and then nothing is installed. The lines are written by a thread of their own through a
// bounded queue (queued_sinks): logging never waits for the console or the file.
Result<void> init_console_logging(const std::optional<std::filesystem::path>& log_file = std::nullopt);

// Installs the capture layer: every event that passes the filter, except those of
// `log::targets::tunnels`, becomes a line in `buffer`; nothing is written to the console.
void init_interface_logging(std::shared_ptr<LogBuffer> buffer);

// Whether console lines should be coloured, before asking the console itself.
bool console_colour_wanted(bool stdout_is_terminal, std::optional<std::string_view> no_color);

// "05-14 14:03:07  INFO message key=value": local time, the level right-aligned in five columns,
// the message and its fields. With `colour`, the time is dimmed and the level coloured. No newline.
std::string format_console_line(const log::Event& event, bool colour);

// "14:03:07  INFO  message key=value": local time, two spaces, the level left-aligned in five
// columns, one space, the message and its fields.
std::string format_captured_line(const log::Event& event);

// The capture layer's destination over `buffer`.
log::SinkFn capture_sink(std::shared_ptr<LogBuffer> buffer);

}  // namespace velmora::agent
