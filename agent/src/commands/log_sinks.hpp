// The log's destinations, built on spdlog: the console, the interface's capture buffer and a
// rotating file. Our facade (base/log.hpp) decides what passes and renders the message with its
// fields once; spdlog's formatters add the time and the level, and its sinks do the writing and
// the file rotation. The sinks are unlocked: `sink_function` holds one lock around all of them.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "tui/log_buffer.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

// Console and file line: "05-14 14:03:07  INFO message key=value", the level right-aligned in five
// columns; with `colour`, the time dimmed and the level coloured. `eol` ends each line.
std::unique_ptr<spdlog::formatter> console_formatter(bool colour, std::string eol = "\n");

// The interface's line: "14:03:07  INFO  message key=value", the level left-aligned in five
// columns. No line end.
std::unique_ptr<spdlog::formatter> captured_formatter();

// Standard output, one whole line per write, flushed. On POSIX written to the descriptor itself,
// never through stdio, so that a write blocked on a full pipe holds no lock that the rest of the
// program (its own prints, its exit) needs.
spdlog::sink_ptr console_sink(bool colour);

// `buffer`, for every event except those of `log::targets::tunnels` (the interface draws the
// tunnel table itself).
spdlog::sink_ptr capture_buffer_sink(std::shared_ptr<LogBuffer> buffer);

// `path`, appended to, its parent folders made. When a line would take it past `max_bytes` it
// becomes "<stem>.1<ext>" (the older ones move up to "<stem>.<keep><ext>", the oldest is dropped)
// and a new file starts.
Result<spdlog::sink_ptr> rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes, std::size_t keep);

// A facade destination that hands every event to `sinks` under one lock, each line flushed, so
// every sink sees the lines whole and in the same order. A sink that fails (a full disk) is
// reported once on standard error and the others go on.
log::SinkFn sink_function(std::vector<spdlog::sink_ptr> sinks);

// The facade's destination for sinks that may block (a console or a pipe that nobody reads, a
// slow disk): events are rendered by the caller and queued, and a thread of its own writes them
// through `sinks` in order. The queue holds at most `max_bytes` of text; a line that does not fit
// is dropped, and once the writer has caught up a WARN line says how many were. So no caller (a
// relay among them) ever waits for the output, and a stalled output costs a fixed amount of memory.
struct QueuedSinks {
  log::SinkFn sink;
  log::FlushFn flush;  // waits, at most its timeout, until everything queued so far is written
};
QueuedSinks queued_sinks(std::vector<spdlog::sink_ptr> sinks, std::size_t max_bytes);

// The WARN line after dropped lines; {} is their number.
inline constexpr std::string_view LOG_LINES_DROPPED =
    "{} log lines were dropped: the log's output (standard output or the log file) did not take them fast enough";

// One event as `formatter` writes it, without the line end.
std::string format_event(spdlog::formatter& formatter, const log::Event& event);

}  // namespace velmora::agent
