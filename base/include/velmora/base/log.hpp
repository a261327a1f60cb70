// Structured logging: a level, a target, a message and named fields.
//
//   log::info(log::targets::agent, "heartbeat pong", {{"rtt_ms", rtt}});
//
// Events go to the one destination installed for the process (console or the interface's capture
// layer); until one is installed nothing is written.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velmora::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Upper-case level name: "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

namespace targets {
inline constexpr std::string_view agent = "velmora_agent";
inline constexpr std::string_view tunnels = "velmora_agent::tunnels";
inline constexpr std::string_view tui = "velmora_agent::tui";
inline constexpr std::string_view edge = "velmora_local_edge";
// The QUIC library, whichever program it runs in.
inline constexpr std::string_view quic = "velmora_quic";
}  // namespace targets

// A named field. Its value is rendered in debug form only when the event is written (texts in double
// quotes with quotes, backslashes and control characters escaped; integers in decimal; booleans as
// true/false), so a call that the filter drops costs no formatting. A field refers to its name and
// text without copying them: it lives only as long as the arguments of the log call it is part of.
struct Field {
  std::string_view name;

  Field(std::string_view n, std::string_view text) : name(n), value_(text) {}
  Field(std::string_view n, const std::string& text) : Field(n, std::string_view(text)) {}
  Field(std::string_view n, const char* text) : Field(n, std::string_view(text)) {}
  Field(std::string_view n, bool b) : name(n), value_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(v);
    } else {
      value_ = static_cast<std::uint64_t>(v);
    }
  }

  // The value in debug form.
  std::string value() const;

 private:
  std::variant<std::string_view, bool, std::int64_t, std::uint64_t> value_;
};

// Quotes a text the way field values are shown: "a \"b\"".
std::string debug_quote(std::string_view text);

// A text from outside (a peer's name, a close reason, a server's answer) made safe to print on a
// terminal or into a log file: control characters (C0, DEL and C1) become "\n", "\r", "\t" or
// "\u{1b}", and bytes that are not UTF-8 become "\x{ff}", so no text can move the cursor, colour
// the terminal or start a line that looks like one of ours. Every log line's message goes through
// it; texts printed outside the log use it too.
std::string escape_control(std::string_view text);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// The message (through `escape_control`) followed by " name=value" for every field, in order.
std::string render_message(const Event& event);

// Decides whether an event of this level and target is written.
using FilterFn = std::function<bool(Level, std::string_view target)>;
// Receives every event that passed the filter; may be called from any thread at once.
using SinkFn = std::function<void(const Event&)>;

// Waits until every event handed to the sink so far has been written, at most `timeout`. Given
// by a sink that writes from a thread of its own.
using FlushFn = std::function<void(std::chrono::milliseconds timeout)>;

// Installs the process-wide destination. Meant to be called once, before any task starts.
void install(FilterFn filter, SinkFn sink, FlushFn flush = {});

// Lets the installed destination write what it holds, waiting at most `timeout`: before the
// program writes to the console itself, and before it ends, so that its lines come in order.
void flush(std::chrono::milliseconds timeout);

// The usual wait of `flush`: long enough for any console that is read, short enough that one that
// is not never holds the program up for long.
inline constexpr std::chrono::milliseconds FLUSH_LIMIT{2000};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, t, m, f); }

}  // namespace velmora::log
