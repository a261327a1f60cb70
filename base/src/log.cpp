#include "velmora/base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "velmora/base/utf8.hpp"

namespace velmora::log {
namespace {

struct Destination {
  FilterFn filter;
  SinkFn sink;
  FlushFn flush;
};

// Every log call reads the destination, so it is one atomic pointer: no lock and no reference
// count on the hot path. A destination is never freed once installed, because a thread may still
// be writing through the previous one when a new one arrives; it is installed once per process.
std::atomic<const Destination*> g_destination{nullptr};
std::mutex g_install_mutex;

// Keeps every installed destination reachable, so that leak checkers see them as live.
std::vector<const Destination*>& installed() {
  static auto* all = new std::vector<const Destination*>();
  return *all;
}

const Destination* destination() { return g_destination.load(std::memory_order_acquire); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

namespace {

// Appends `text` with control characters and malformed bytes escaped; with `quoted`, also the
// double quote and the backslash, which delimit a quoted value.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_front(text);
    const std::size_t length = step.length;
    if (step.kind != Utf8Step::Kind::scalar) {
      for (char b : text.substr(0, length)) out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(b));
      text.remove_prefix(length);
      continue;
    }
    const char32_t c = step.scalar;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      default:
        // C0, DEL and the C1 controls (U+0080..U+009F, which some terminals obey too).
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string Field::value() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return debug_quote(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return std::to_string(v);
        }
      },
      value_);
}

std::string render_message(const Event& event) {
  std::string out = escape_control(event.message);
  for (const auto& field : event.fields) {
    out.push_back(' ');
    out.append(field.name);
    out.push_back('=');
    out.append(field.value());
  }
  return out;
}

void install(FilterFn filter, SinkFn sink, FlushFn flush) {
  std::lock_guard lock(g_install_mutex);
  auto* d = new Destination{std::move(filter), std::move(sink), std::move(flush)};
  installed().push_back(d);
  g_destination.store(d, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  const Destination* d = destination();
  return d && d->filter(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Destination* d = destination();
  if (!d || !d->filter(level, target)) return;
  d->sink(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                std::chrono::system_clock::now()});
}

void flush(std::chrono::milliseconds timeout) {
  const Destination* d = destination();
  if (d && d->flush) d->flush(timeout);
}

}  // namespace velmora::log
