#include "commands/log_sinks.hpp"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <thread>
#ifdef _WIN32
#include <share.h>
#else
#include <unistd.h>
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

  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const log::Level level = facade_level(msg.level);
    const std::string_view name = log::level_name(level);
    const std::size_t pad = padinfo_.width_ > name.size() ? padinfo_.width_ - name.size() : 0;
    const bool pad_before = padinfo_.side_ == spdlog::details::padding_info::pad_side::left;
    if (colour_) append(dest, level_colour(level));
    if (pad_before) dest.append(std::string(pad, ' '));
    append(dest, name);
    if (!pad_before) dest.append(std::string(pad, ' '));
    if (colour_) append(dest, RESET);
  }

  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(colour_); }

 private:
  static void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }
  bool colour_;
};

std::unique_ptr<spdlog::formatter> pattern(const char* text, bool colour, std::string eol) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, std::move(eol));
  formatter->add_flag<LevelName>(LEVEL_FLAG, colour);
  formatter->set_pattern(text);
  return formatter;
}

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
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    open();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (!file_) open();  // a reopen after rotating failed: try again
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size()) throw_error("write");
    size_ += line.size();
  }
  void flush_() override {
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
    file_.reset();
    std::error_code ec;
    std::filesystem::remove(numbered(keep_), ec);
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

// Says on standard error that a sink failed, the first time only (`reported` remembers): a full
// disk would otherwise say so at every line.
void report_sink_failure(bool& reported, const std::exception& e) {
  if (std::exchange(reported, true)) return;
  const std::string text = fmt::format(SINK_FAILED, e.what());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

#ifndef _WIN32
// Standard output through its descriptor. Unlocked: one writer at a time (`sink_function` holds a
// lock, `queued_sinks` has one thread).
class StandardOutputSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw spdlog::spdlog_ex(fmt::format("cannot write to standard output: {}", std::generic_category().message(errno)));
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}
};
#endif

// A rendered event waiting for the writer thread.
struct QueuedLine {
  log::Level level;
  std::string target;
  std::string payload;
  std::chrono::system_clock::time_point time;
};

// What a queued line counts against the queue's bound: its texts and the record that holds them.
std::size_t queue_cost(const QueuedLine& line) { return line.target.size() + line.payload.size() + sizeof(QueuedLine); }

struct LogQueue {
  explicit LogQueue(std::vector<spdlog::sink_ptr> s, std::size_t max) : sinks(std::move(s)), max_bytes(max) {}

  std::mutex mutex;
  std::condition_variable wake;     // a line (or a drop) for the writer
  std::condition_variable written;  // the writer finished what it had taken
  std::deque<QueuedLine> lines;
  std::size_t bytes = 0;          // what `lines` and the writer's batch hold, against max_bytes
  std::uint64_t queued = 0;       // lines accepted so far
  std::uint64_t done = 0;         // lines written (or failed) so far
  std::uint64_t dropped = 0;      // lines refused since the last report
  bool writing = false;           // the writer holds a batch
  const std::vector<spdlog::sink_ptr> sinks;  // touched by the writer thread only
  const std::size_t max_bytes;
  bool failure_reported = false;  // writer thread only
};

// Runs `step` on every sink; a sink that fails (a full disk) is reported once on standard error
// and the others go on.
template <class Step>
void on_each_sink(LogQueue& queue, Step step) {
  for (const auto& sink : queue.sinks) {
    try {
      step(*sink);
    } catch (const std::exception& e) {
      report_sink_failure(queue.failure_reported, e);
    }
  }
}

void write_line(LogQueue& queue, const QueuedLine& line) {
  const auto msg = spdlog::details::log_msg(line.time, spdlog::source_loc{}, line.target, spdlog_level(line.level),
                                            line.payload);
  on_each_sink(queue, [&](spdlog::sinks::sink& sink) { sink.log(msg); });
}

void flush_sinks(LogQueue& queue) {
  on_each_sink(queue, [](spdlog::sinks::sink& sink) { sink.flush(); });
}

// The writer thread: takes everything queued, writes it, then reports what was dropped meanwhile.
void write_queued_lines(const std::shared_ptr<LogQueue>& queue) {
  for (;;) {
    std::deque<QueuedLine> batch;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return !queue->lines.empty() || queue->dropped > 0; });
      batch.swap(queue->lines);
      queue->writing = true;
    }
    std::size_t batch_bytes = 0;
    for (const auto& line : batch) {
      write_line(*queue, line);
      batch_bytes += queue_cost(line);
    }
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(queue->mutex);
      dropped = std::exchange(queue->dropped, 0);
    }
    if (dropped > 0) {
      const std::string text = fmt::format(LOG_LINES_DROPPED, dropped);
      write_line(*queue, QueuedLine{log::Level::warn, std::string(log::targets::agent), text, std::chrono::system_clock::now()});
    }
    flush_sinks(*queue);
    {
      std::lock_guard lock(queue->mutex);
      queue->bytes -= batch_bytes;
      queue->done += batch.size();
      queue->writing = false;
    }
    queue->written.notify_all();
  }
}

}  // namespace

QueuedSinks queued_sinks(std::vector<spdlog::sink_ptr> sinks, std::size_t max_bytes) {
  auto queue = std::make_shared<LogQueue>(std::move(sinks), max_bytes);
  // Never joined: at the end of the program it may be blocked on an output nobody reads, and the
  // program must end all the same (log::flush waits for it only so long).
  std::thread([queue] { write_queued_lines(queue); }).detach();
  QueuedSinks out;
  out.sink = [queue](const log::Event& event) {
    QueuedLine line{event.level, std::string(event.target), log::render_message(event), event.time};
    const std::size_t size = queue_cost(line);
    {
      std::lock_guard lock(queue->mutex);
      if (queue->bytes + size > queue->max_bytes) {
        ++queue->dropped;
      } else {
        queue->bytes += size;
        queue->lines.push_back(std::move(line));
        ++queue->queued;
      }
    }
    queue->wake.notify_one();
  };
  out.flush = [queue](std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue->mutex);
    const std::uint64_t target = queue->queued;
    queue->written.wait_for(lock, timeout, [&] {
      return queue->done >= target && queue->dropped == 0 && !queue->writing;
    });
  };
  return out;
}

std::unique_ptr<spdlog::formatter> console_formatter(bool colour, std::string eol) {
  return pattern(colour ? COLOUR_CONSOLE_PATTERN : CONSOLE_PATTERN, colour, std::move(eol));
}

std::unique_ptr<spdlog::formatter> captured_formatter() { return pattern(CAPTURED_PATTERN, false, ""); }

spdlog::sink_ptr console_sink(bool colour) {
#ifdef _WIN32
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_st>();
#else
  auto sink = std::make_shared<StandardOutputSink>();
#endif
  sink->set_formatter(console_formatter(colour));
  return sink;
}

spdlog::sink_ptr capture_buffer_sink(std::shared_ptr<LogBuffer> buffer) {
  return std::make_shared<CaptureSink>(std::move(buffer));
}

Result<spdlog::sink_ptr> rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes, std::size_t keep) {
  try {
    return std::make_shared<RotatingFileSink>(path, max_bytes, keep);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

log::SinkFn sink_function(std::vector<spdlog::sink_ptr> sinks) {
  struct Shared {
    std::mutex mutex;
    bool reported = false;
  };
  auto shared = std::make_shared<Shared>();
  return [sinks = std::move(sinks), shared](const log::Event& event) {
    const std::string payload = log::render_message(event);
    const auto msg = spdlog_message(event, payload);
    // One lock around every sink: each line is written whole, and the console and the file get
    // the lines in the same order.
    std::lock_guard lock(shared->mutex);
    for (const auto& sink : sinks) {
      try {
        sink->log(msg);
        sink->flush();
      } catch (const std::exception& e) {
        report_sink_failure(shared->reported, e);
      }
    }
  };
}

std::string format_event(spdlog::formatter& formatter, const log::Event& event) {
  const std::string payload = log::render_message(event);
  spdlog::memory_buf_t text;
  formatter.format(spdlog_message(event, payload), text);
  return fmt::to_string(text);
}

}  // namespace velmora::agent
