// Control frames: the writer of the wire form, the debug text and the kind names.
#include "velmora/protocol/control_frame.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "velmora/base/log.hpp"
#include "velmora/protocol/json_string.hpp"

namespace velmora::protocol {

namespace {

// Stands for the agent token wherever a frame is shown to people.
constexpr std::string_view TOKEN_MASK = "<redacted>";

// Builds one compact JSON object. The first text that is not valid UTF-8 is remembered and makes
// the whole encoding fail, the way a strict JSON writer refuses it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void open() {
    out_.push_back('{');
    first_ = true;
  }
  void close() {
    out_.push_back('}');
    first_ = false;
  }
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);  // our own keys: plain ASCII, nothing to escape
    out_ += "\":";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    const std::size_t bad = append_json_string(out_, value);
    if (bad != std::string_view::npos && error_.empty()) error_ = invalid_utf8_in_field(name, bad);
  }
  // One member of any field type the frames and assignments use.
  template <class Value>
  void value(std::string_view name, const Value& v) {
    if constexpr (std::is_same_v<Value, std::string>) {
      text(name, v);
    } else if constexpr (std::is_same_v<Value, bool>) {
      key(name);
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_same_v<Value, GameProtocol>) {
      text(name, json_text(v));
    } else if constexpr (std::is_unsigned_v<Value>) {
      key(name);
      fmt::format_to(std::back_inserter(out_), "{}", v);
    } else {
      static_assert(std::is_same_v<Value, std::vector<AgentTunnelAssignment>>, "no wire form for this field type");
      key(name);
      out_.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out_.push_back(',');
        open();
        members(v[i]);
        close();
      }
      out_.push_back(']');
    }
  }
  // Every field of a frame or an assignment, in wire order.
  template <class Record>
  void members(const Record& record) {
    std::apply([&](const auto&... f) { (value(f.key, record.*f.member), ...); }, Record::fields());
  }

  const std::string& error() const { return error_; }

 private:
  // Held by reference, so the string must outlive the writer.
  std::string& out_;
  bool first_ = true;
  std::string error_;
};

// The debug form `Name { field: value, ... }`.
class DebugWriter {
 public:
  explicit DebugWriter(std::string_view name) : out_(name) { out_ += " { "; }
  DebugWriter& raw(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_.append(name);
    out_ += ": ";
    out_.append(value);
    return *this;
  }
  template <class Value>
  DebugWriter& value(std::string_view name, const Value& v) {
    if constexpr (std::is_same_v<Value, std::string>) {
      return raw(name, log::debug_quote(v));
    } else if constexpr (std::is_same_v<Value, bool>) {
      return raw(name, v ? "true" : "false");
    } else if constexpr (std::is_same_v<Value, GameProtocol>) {
      return raw(name, debug_text(v));
    } else if constexpr (std::is_unsigned_v<Value>) {
      return raw(name, std::to_string(v));
    } else {
      std::string items = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) items += ", ";
        items += debug_text(v[i]);
      }
      items += "]";
      return raw(name, items);
    }
  }
  std::string done() && {
    out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

template <class Record>
std::string debug_fields(const Record& record) {
  DebugWriter w(Record::NAME);
  std::apply(
      [&](const auto&... f) { ((f.secret ? w.raw(f.key, TOKEN_MASK) : w.value(f.key, record.*f.member)), ...); },
      Record::fields());
  return std::move(w).done();
}

}  // namespace

std::string_view type_tag(const ControlFrame& frame) { return CONTROL_FRAME_TAGS[frame.index()]; }

std::string_view kind_name(const ControlFrame& frame) { return CONTROL_FRAME_NAMES[frame.index()]; }

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_control_frame(const ControlFrame& frame) {
  // Most frames (ping, pong, probe reports) fit the first 128 bytes; the text then gets exactly one
  // copy into the wire buffer, which goes out in a single write.
  std::string text;
  text.reserve(128);
  JsonWriter w(text);
  w.open();
  w.text("type", type_tag(frame));
  std::visit([&](const auto& f) { w.members(f); }, frame);
  w.close();
  if (!w.error().empty()) return std::unexpected(ProtocolError::json(w.error()));
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    // The prefix could not say how long the text is; writing it would break the stream's framing.
    return std::unexpected(ProtocolError::json(fmt::format("frame of {} bytes does not fit a 32-bit length", text.size())));
  }

  const auto len = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> out(CONTROL_FRAME_PREFIX_LEN + text.size());
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  std::memcpy(out.data() + CONTROL_FRAME_PREFIX_LEN, text.data(), text.size());
  return out;
}

std::string debug_text(const AgentTunnelAssignment& a) { return debug_fields(a); }

std::string debug_text(const ControlFrame& frame) {
  return std::visit([](const auto& f) { return debug_fields(f); }, frame);
}

}  // namespace velmora::protocol
