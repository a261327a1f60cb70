// Where log events go: the console for `login`, `run` and `probe`, the interface's buffer in the
// full-screen mode. The filter comes from SPDLOG_LEVEL in both; items it cannot use are reported on
// standard error and skipped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/log_buffer.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

// Installs console logging: one line per event on standard output, coloured when standard output
// is a terminal, NO_COLOR is unset or empty, and the console accepts control sequences.
void init_console_logging();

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

// The capture layer's sink over `buffer`.
log::SinkFn capture_sink(std::shared_ptr<LogBuffer> buffer);

}  // namespace velmora::agent
