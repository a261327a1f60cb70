/*
 * Carries log events to spdlog sinks: the console, an in-memory buffer and a file that rotates by
 * size. The function built by `sink_function` renders an event's message once, wraps it in an
 * spdlog message and hands that to each sink in turn, which lays it out with its own formatter.
 * The sinks take no locks themselves, so they rely on that function's lock, and one sink must not
 * be shared between two such functions. Sinks report failed writes by throwing, and
 * `sink_function` catches that; a log file that cannot be opened at creation comes back as an
 * error result.
 */
#include "main/log_sinks.hpp"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <cstdio>
#ifdef _WIN32
#include <share.h>
#endif
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "velmora/base/text_file.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view RESET = "\x1b[0m";
// The flag of our level names in the patterns below; spdlog's own names are lower-case.
constexpr char LEVEL_FLAG = '*';
// An info event reads "03-09 14:05:07  INFO text" here and "14:05:07  INFO  text" in the captured
// form, so the messages line up whatever the level.
constexpr const char* CONSOLE_PATTERN = "%m-%d %H:%M:%S %5* %v";
constexpr const char* COLOUR_CONSOLE_PATTERN = "\x1b[2m%m-%d %H:%M:%S\x1b[0m %5* %v";
constexpr const char* CAPTURED_PATTERN = "%H:%M:%S  %-5* %v";
constexpr std::string_view SINK_FAILED = "failed to write a log line: {}\n";

spdlog::level::level_enum spdlog_level(log::Level level) {
  switch (level) {
    case log::Level::trace: return spdlog::level::trace;
    case log::Level::debug: return spdlog::level::debug;
    case log::Level::info: return spdlog::level::info;
    case log::Level::warn: return spdlog::level::warn;
    case log::Level::error: return spdlog::level::err;
    case log::Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The way back from `spdlog_level`. spdlog has a critical level that the facade lacks; it falls to
// the default and becomes error.
log::Level facade_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return log::Level::trace;
    case spdlog::level::debug: return log::Level::debug;
    case spdlog::level::info: return log::Level::info;
    case spdlog::level::warn: return log::Level::warn;
    case spdlog::level::off: return log::Level::off;
    default: return log::Level::error;
  }
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::trace: return "\x1b[35m";
    case log::Level::debug: return "\x1b[34m";
    case log::Level::info: return "\x1b[32m";
    case log::Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// "TRACE" ... "ERROR", padded as the pattern says ("%5*" right-aligns, "%-5*" left-aligns), and
// coloured inside the padding when asked.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelName(bool colour) : colour_(colour) {}

  // spdlog leaves the padding of a custom flag to the flag itself. With width 5, "INFO" gets one
  // space and "ERROR" none; a name longer than the width is written whole.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const log::Level level = facade_level(msg.level);
    const std::string_view name = log::level_name(level);
    const std::size_t pad = padinfo_.width_ > name.size() ? padinfo_.width_ - name.size() : 0;
    const bool pad_before = padinfo_.side_ == spdlog::details::padding_info::pad_side::left;
    // The colour codes go around both the name and its spaces and are not counted in `pad`, so
    // coloured and plain lines have the same visible width.
    if (colour_) append(dest, level_colour(level));
    if (pad_before) dest.append(std::string(pad, ' '));
    append(dest, name);
    if (!pad_before) dest.append(std::string(pad, ' '));
    if (colour_) append(dest, RESET);
  }

  // spdlog clones the flag for each use in a pattern and when a formatter is cloned, so the copy
  // must keep the colour choice.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(colour_); }

 private:
  static void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }
  bool colour_;
};

std::unique_ptr<spdlog::formatter> pattern(const char* text, bool colour, std::string eol) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, std::move(eol));
  // The flag must be known before `set_pattern`, which compiles the pattern; an unknown "*" would
  // not be turned into a level name.
  formatter->add_flag<LevelName>(LEVEL_FLAG, colour);
  formatter->set_pattern(text);
  return formatter;
}

// The result only refers to `payload` and the event's target, so both must outlive it. Passing the
// event's own time makes the sinks agree on it, however late they write.
spdlog::details::log_msg spdlog_message(const log::Event& event, std::string_view payload) {
  // The target travels as the logger name: the capture sink leaves the tunnel listing out by it.
  return spdlog::details::log_msg(event.time, spdlog::source_loc{}, event.target, spdlog_level(event.level), payload);
}

// Unlocked: `sink_function` holds one lock around all its sinks.
class CaptureSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {
    set_formatter_(captured_formatter());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) == log::targets::tunnels) return;
    // The formatter was made with an empty line end, so each buffer entry is the bare line without
    // a newline.
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    buffer_->push(LogLine{facade_level(msg.level), fmt::to_string(text)});
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogBuffer> buffer_;
};

// Appends to a file and starts a new one when a line would take it past `max_bytes`. The file is
// opened by its wide name on Windows, so any folder name works (a narrow name would go through
// the ANSI code page). Unlocked: `sink_function` holds one lock around all its sinks.
class RotatingFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t keep)
      : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {
    set_formatter_(console_formatter(false));
    std::error_code ec;
    // A failure here is left to `open`, which then fails as well and throws with the reason.
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    open();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (!file_) open();  // a reopen after rotating failed: try again
    // The size check comes before the write, so a line is never split between files. With a limit
    // of 100 and 90 bytes written, a line of 10 still fits and one of 20 rotates first. A line
    // longer than the limit goes whole into an empty file, since rotating could not make room for
    // it.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size()) throw_error("write");
    size_ += line.size();
  }
  void flush_() override {
    // The write above may only fill the stdio buffer, so a full disk often shows up here first.
    if (file_ && std::fflush(file_.get()) != 0) throw_error("write");
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  void open() {
#ifdef _WIN32
    // Others may read the log while it grows.
    file_.reset(_wfsopen(path_.c_str(), L"ab", _SH_DENYNO));
#else
    file_.reset(std::fopen(path_.c_str(), "ab"));
#endif
    if (!file_) throw_error("open");
    // Append mode keeps what an earlier run wrote, so counting starts from the size on disk. If
    // that cannot be read, it starts from 0 and the file may outgrow the limit.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
  }

  // "<stem>.<n><ext>": agent.log, agent.1.log, agent.2.log ...
  std::filesystem::path numbered(std::size_t n) const {
    if (n == 0) return path_;
    auto name = path_.stem();
    name += "." + std::to_string(n);
    name += path_.extension();
    return path_.parent_path() / name;
  }

  void rotate() {
    // Closed first because Windows does not rename a file that is still open this way.
    file_.reset();
    std::error_code ec;
    std::filesystem::remove(numbered(keep_), ec);
    // Goes from the oldest down so that no file lands on one still to be moved. With `keep_` 2,
    // agent.2.log is removed, agent.1.log becomes agent.2.log and agent.log becomes agent.1.log.
    // With `keep_` 0 the removal above deletes the log itself and the loop does nothing. Errors
    // are ignored: if agent.log could not be moved, `open` goes on appending to it.
    for (std::size_t n = keep_; n > 0; --n) {
      if (std::filesystem::exists(numbered(n - 1), ec)) std::filesystem::rename(numbered(n - 1), numbered(n), ec);
    }
    open();
  }

  [[noreturn]] void throw_error(const char* what) const {
    throw spdlog::spdlog_ex(fmt::format("cannot {} {}: {}", what, path_text(path_), std::generic_category().message(errno)));
  }

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t keep_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::size_t size_ = 0;
};

}  // namespace

std::unique_ptr<spdlog::formatter> console_formatter(bool colour, std::string eol) {
  return pattern(colour ? COLOUR_CONSOLE_PATTERN : CONSOLE_PATTERN, colour, std::move(eol));
}

std::unique_ptr<spdlog::formatter> captured_formatter() { return pattern(CAPTURED_PATTERN, false, ""); }

spdlog::sink_ptr console_sink(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_st>();
  sink->set_formatter(console_formatter(colour));
  return sink;
}

spdlog::sink_ptr capture_buffer_sink(std::shared_ptr<LogBuffer> buffer) {
  return std::make_shared<CaptureSink>(std::move(buffer));
}

Result<spdlog::sink_ptr> rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes, std::size_t keep) {
  try {
    // The constructor opens the file, so a bad path is known here and not at the first log line.
    return std::make_shared<RotatingFileSink>(path, max_bytes, keep);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

log::SinkFn sink_function(std::vector<spdlog::sink_ptr> sinks) {
  // Held through a shared pointer so that copies of the returned function use the same lock and
  // the same `reported` flag.
  struct Shared {
    std::mutex mutex;
    bool reported = false;
  };
  auto shared = std::make_shared<Shared>();
  return [sinks = std::move(sinks), shared](const log::Event& event) {
    // Rendered before the lock is taken, so threads wait for each other only while writing. `msg`
    // points into this string, which therefore has to live until the last sink is done.
    const std::string payload = log::render_message(event);
    const auto msg = spdlog_message(event, payload);
    // One lock around every sink: each line is written whole, and the console and the file get
    // the lines in the same order.
    std::lock_guard lock(shared->mutex);
    for (const auto& sink : sinks) {
      // Caught per sink, so a full disk does not keep the line from the sinks after it, nor does
      // the exception reach the code that logged.
      try {
        sink->log(msg);
        // Flushed after every line, so a crash of the process does not lose lines already logged.
        sink->flush();
      } catch (const std::exception& e) {
        // Only the first failure of any sink is reported, on stderr directly; otherwise a lasting
        // fault would print a message for every event.
        if (!std::exchange(shared->reported, true)) {
          const std::string line = fmt::format(SINK_FAILED, e.what());
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        }
      }
    }
  };
}

// Uses the same conversion as `sink_function`, so the text is what a sink with this formatter
// would write, its line end included.
std::string format_event(spdlog::formatter& formatter, const log::Event& event) {
  const std::string payload = log::render_message(event);
  spdlog::memory_buf_t text;
  formatter.format(spdlog_message(event, payload), text);
  return fmt::to_string(text);
}

}  // namespace velmora::agent
