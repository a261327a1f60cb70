// Control frames: the writer of the wire form, the debug text and the kind names.
#include "velmora/protocol/control_frame.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

#include "velmora/base/log.hpp"
#include "velmora/protocol/json_string.hpp"

namespace velmora::protocol {

namespace {

// Turns a control frame into its length-prefixed JSON form, and separately into a debug text for
// people. Both paths use std::visit to pick the overload for the frame's alternative:
// `write_fields` feeds a JsonWriter, `debug_fields` a DebugWriter. The JSON form holds the agent
// token in full, while the debug form shows a mask in its place. Tags and names are looked up by
// the variant's index, so both tables must keep the order of the ControlFrame alternatives.
constexpr std::array<std::string_view, std::variant_size_v<ControlFrame>> TYPE_TAGS = {
    "auth", "auth_ok", "auth_err", "ping", "pong", "probe_report", "tunnel_sync", "revoke"};
// The array's length follows the variant, so a new alternative without an entry here still
// compiles and gets an empty name.
constexpr std::array<std::string_view, std::variant_size_v<ControlFrame>> KIND_NAMES = {
    "Auth", "AuthOk", "AuthErr", "Ping", "Pong", "ProbeReport", "TunnelSync", "Revoke"};

// Stands for the agent token wherever a frame is shown to people.
constexpr std::string_view TOKEN_MASK = "<redacted>";

// Builds one compact JSON object. The first text that is not valid UTF-8 is remembered and makes
// the whole encoding fail, the way a strict JSON writer refuses it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Resetting `first_` keeps the comma away from the first key of this object, also when the
  // object is nested in another one.
  void open() {
    out_.push_back('{');
    first_ = true;
  }
  void close() {
    out_.push_back('}');
    // The object just closed was itself a value of the enclosing one, so a key that follows there
    // needs its comma.
    first_ = false;
  }
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);  // our own keys: plain ASCII, nothing to escape
    out_ += "\":";
  }
  // A bad value does not stop the writing; only the first error is kept. The text built after that
  // is of no use, so the caller must look at `error()` before using it.
  void text(std::string_view name, std::string_view value) {
    key(name);
    const std::size_t bad = append_json_string(out_, value);
    if (bad != std::string_view::npos && error_.empty()) error_ = invalid_utf8_in_field(name, bad);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  // `first_` is shared by all nesting levels, which works because `open` sets it and `close`
  // clears it for each element. The commas between elements come from the index instead. An empty
  // list gives `[]`.
  void tunnels(std::string_view name, const std::vector<AgentTunnelAssignment>& list) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.push_back(',');
      const auto& a = list[i];
      open();
      number("tunnel_id", a.tunnel_id);
      text("protocol", json_text(a.protocol));
      number("local_port", a.local_port);
      text("public_host", a.public_host);
      number("public_port", a.public_port);
      boolean("proxy_protocol_v2", a.proxy_protocol_v2);
      close();
    }
    out_.push_back(']');
  }

  const std::string& error() const { return error_; }

 private:
  // Held by reference, so the string must outlive the writer.
  std::string& out_;
  bool first_ = true;
  std::string error_;
};

// These overloads fix the key names and their order on the wire. The names must match the
// decoder's key tables, or the decoder reports the field as missing.
void write_fields(JsonWriter& w, const frames::Auth& f) {
  w.text("token", f.token);
  w.text("agent_version", f.agent_version);
}
void write_fields(JsonWriter& w, const frames::AuthOk& f) {
  w.text("edge_node_id", f.edge_node_id);
  w.tunnels("tunnels", f.tunnels);
}
void write_fields(JsonWriter& w, const frames::AuthErr& f) { w.text("reason", f.reason); }
void write_fields(JsonWriter& w, const frames::Ping& f) { w.number("ts_ms", f.ts_ms); }
void write_fields(JsonWriter& w, const frames::Pong& f) { w.number("ts_ms", f.ts_ms); }
void write_fields(JsonWriter& w, const frames::ProbeReport& f) {
  w.number("tunnel_id", f.tunnel_id);
  w.boolean("ok", f.ok);
  w.text("detail", f.detail);
}
void write_fields(JsonWriter& w, const frames::TunnelSync& f) { w.tunnels("tunnels", f.tunnels); }
void write_fields(JsonWriter& w, const frames::Revoke& f) { w.text("reason", f.reason); }

// The debug form `Name { field: value, ... }`.
class DebugWriter {
 public:
  explicit DebugWriter(std::string_view name) : out_(name) { out_ += " { "; }
  // Puts the value in as it stands, without quotes or escapes, so it suits numbers, enum names and
  // the token mask. Text from a peer goes through `text`, which quotes it.
  DebugWriter& raw(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_.append(name);
    out_ += ": ";
    out_.append(value);
    return *this;
  }
  DebugWriter& text(std::string_view name, std::string_view value) { return raw(name, log::debug_quote(value)); }
  DebugWriter& number(std::string_view name, std::uint64_t value) { return raw(name, std::to_string(value)); }
  DebugWriter& boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  DebugWriter& tunnels(std::string_view name, const std::vector<AgentTunnelAssignment>& list) {
    std::string items = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) items += ", ";
      items += debug_text(list[i]);
    }
    items += "]";
    return raw(name, items);
  }
  // Callable only on an rvalue, because it moves the string out and leaves the writer spent. The
  // chained calls return an lvalue reference, hence the std::move around each chain.
  std::string done() && {
    out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// The mask goes in without a look at `f.token`, so not even the token's length shows in the debug
// text.
std::string debug_fields(DebugWriter w, const frames::Auth& f) {
  return std::move(w.raw("token", TOKEN_MASK).text("agent_version", f.agent_version)).done();
}
std::string debug_fields(DebugWriter w, const frames::AuthOk& f) {
  return std::move(w.text("edge_node_id", f.edge_node_id).tunnels("tunnels", f.tunnels)).done();
}
std::string debug_fields(DebugWriter w, const frames::AuthErr& f) { return std::move(w.text("reason", f.reason)).done(); }
std::string debug_fields(DebugWriter w, const frames::Ping& f) { return std::move(w.number("ts_ms", f.ts_ms)).done(); }
std::string debug_fields(DebugWriter w, const frames::Pong& f) { return std::move(w.number("ts_ms", f.ts_ms)).done(); }
std::string debug_fields(DebugWriter w, const frames::ProbeReport& f) {
  return std::move(w.number("tunnel_id", f.tunnel_id).boolean("ok", f.ok).text("detail", f.detail)).done();
}
std::string debug_fields(DebugWriter w, const frames::TunnelSync& f) {
  return std::move(w.tunnels("tunnels", f.tunnels)).done();
}
std::string debug_fields(DebugWriter w, const frames::Revoke& f) { return std::move(w.text("reason", f.reason)).done(); }

}  // namespace

std::string_view type_tag(const ControlFrame& frame) { return TYPE_TAGS[frame.index()]; }

std::string_view kind_name(const ControlFrame& frame) { return KIND_NAMES[frame.index()]; }

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_control_frame(const ControlFrame& frame) {
  // Most frames (ping, pong, probe reports) fit the first 128 bytes; the text then gets exactly one
  // copy into the wire buffer, which goes out in a single write.
  std::string text;
  text.reserve(128);
  JsonWriter w(text);
  w.open();
  // `type` is written first, but the decoder does not depend on that.
  w.text("type", type_tag(frame));
  std::visit([&](const auto& f) { write_fields(w, f); }, frame);
  w.close();
  // Must come before the text is used: after invalid UTF-8 the buffer does not hold a text that
  // may be sent.
  if (!w.error().empty()) return std::unexpected(ProtocolError::json(w.error()));
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    // The prefix could not say how long the text is; writing it would break the stream's framing.
    return std::unexpected(ProtocolError::json(fmt::format("frame of {} bytes does not fit a 32-bit length", text.size())));
  }

  // The prefix counts the JSON text alone, not its own four bytes. `{"type":"ping","ts_ms":5}` has
  // 25 bytes, so the prefix is 00 00 00 19 and the whole frame takes 29 bytes.
  const auto len = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> out(CONTROL_FRAME_PREFIX_LEN + text.size());
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  std::memcpy(out.data() + CONTROL_FRAME_PREFIX_LEN, text.data(), text.size());
  return out;
}

std::string debug_text(const AgentTunnelAssignment& a) {
  return std::move(DebugWriter("AgentTunnelAssignment")
                       .number("tunnel_id", a.tunnel_id)
                       .raw("protocol", debug_text(a.protocol))
                       .number("local_port", a.local_port)
                       .text("public_host", a.public_host)
                       .number("public_port", a.public_port)
                       .boolean("proxy_protocol_v2", a.proxy_protocol_v2))
      .done();
}

// The lambda passes the kind's name to the writer, so a ping with the value 5 comes out as `Ping {
// ts_ms: 5 }`.
std::string debug_text(const ControlFrame& frame) {
  return std::visit([&](const auto& f) { return debug_fields(DebugWriter(kind_name(frame)), f); }, frame);
}

}  // namespace velmora::protocol
