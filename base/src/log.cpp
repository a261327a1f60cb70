#include "velmora/base/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace velmora::log {
namespace {

struct Destination {
  FilterFn filter;
  SinkFn sink;
};

// Installed once and then only read; a shared_ptr so a late reader never sees a half-built value.
std::shared_ptr<const Destination> g_destination;
std::mutex g_install_mutex;

std::shared_ptr<const Destination> destination() { return std::atomic_load(&g_destination); }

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

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

Field::Field(std::string_view n, std::string_view text) : name(n), value(debug_quote(text)) {}

std::string render_message(const Event& event) {
  std::string out(event.message);
  for (const auto& field : event.fields) {
    out.push_back(' ');
    out.append(field.name);
    out.push_back('=');
    out.append(field.value);
  }
  return out;
}

void install(FilterFn filter, SinkFn sink) {
  std::lock_guard lock(g_install_mutex);
  std::atomic_store(&g_destination, std::shared_ptr<const Destination>(
                                        std::make_shared<Destination>(Destination{std::move(filter), std::move(sink)})));
}

bool enabled(Level level, std::string_view target) {
  auto d = destination();
  return d && d->filter(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto d = destination();
  if (!d || !d->filter(level, target)) return;
  d->sink(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                std::chrono::system_clock::now()});
}

}  // namespace velmora::log
