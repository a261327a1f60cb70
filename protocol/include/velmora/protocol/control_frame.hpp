// Control frames: the JSON messages of the control stream, and their codec.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/protocol/types.hpp"

namespace velmora::protocol {

// Largest JSON text a receiver accepts in one frame (1 MiB).
inline constexpr std::uint32_t MAX_CONTROL_FRAME_LEN = 1048576;

// One member of a frame (or of a tunnel assignment) on the wire: its JSON key and the member it
// fills. The writer, the reader and the debug text are all made from these lists, so a field is
// named once.
template <class Record, class Value>
struct WireField {
  std::string_view key;
  Value Record::*member;
  // Never shown to people: the debug text writes a mask in its place.
  bool secret = false;
};

template <class Record, class Value>
constexpr WireField<Record, Value> field(std::string_view key, Value Record::*member) {
  return {key, member, false};
}
template <class Record, class Value>
constexpr WireField<Record, Value> secret_field(std::string_view key, Value Record::*member) {
  return {key, member, true};
}

// One tunnel the Edge assigns to this agent.
struct AgentTunnelAssignment {
  std::uint32_t tunnel_id = 0;
  GameProtocol protocol = GameProtocol::MinecraftJava;
  std::uint16_t local_port = 0;
  std::string public_host;
  std::uint16_t public_port = 0;
  // The Edge's PROXY v2 setting for the tunnel; stored and compared, the stream header decides.
  bool proxy_protocol_v2 = false;

  static constexpr std::string_view NAME = "AgentTunnelAssignment";
  static constexpr auto fields() {
    using A = AgentTunnelAssignment;
    return std::tuple{field("tunnel_id", &A::tunnel_id),     field("protocol", &A::protocol),
                      field("local_port", &A::local_port),   field("public_host", &A::public_host),
                      field("public_port", &A::public_port), field("proxy_protocol_v2", &A::proxy_protocol_v2)};
  }

  friend bool operator==(const AgentTunnelAssignment&, const AgentTunnelAssignment&) = default;
};

// The frame kinds. Each one is its whole entry: the `type` tag on the wire, the name people and
// logs see, and its fields in wire order (the order of the JSON members the writer puts out).
// A new kind is a struct like these plus its place in `ControlFrame`.
namespace frames {
struct Auth {
  std::string token;
  std::string agent_version;
  static constexpr std::string_view TAG = "auth";
  static constexpr std::string_view NAME = "Auth";
  static constexpr auto fields() {
    return std::tuple{secret_field("token", &Auth::token), field("agent_version", &Auth::agent_version)};
  }
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct AuthOk {
  std::string edge_node_id;
  std::vector<AgentTunnelAssignment> tunnels;
  static constexpr std::string_view TAG = "auth_ok";
  static constexpr std::string_view NAME = "AuthOk";
  static constexpr auto fields() {
    return std::tuple{field("edge_node_id", &AuthOk::edge_node_id), field("tunnels", &AuthOk::tunnels)};
  }
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
struct AuthErr {
  std::string reason;
  static constexpr std::string_view TAG = "auth_err";
  static constexpr std::string_view NAME = "AuthErr";
  static constexpr auto fields() { return std::tuple{field("reason", &AuthErr::reason)}; }
  friend bool operator==(const AuthErr&, const AuthErr&) = default;
};
struct Ping {
  std::uint64_t ts_ms = 0;
  static constexpr std::string_view TAG = "ping";
  static constexpr std::string_view NAME = "Ping";
  static constexpr auto fields() { return std::tuple{field("ts_ms", &Ping::ts_ms)}; }
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint64_t ts_ms = 0;
  static constexpr std::string_view TAG = "pong";
  static constexpr std::string_view NAME = "Pong";
  static constexpr auto fields() { return std::tuple{field("ts_ms", &Pong::ts_ms)}; }
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct ProbeReport {
  std::uint32_t tunnel_id = 0;
  bool ok = false;
  std::string detail;
  static constexpr std::string_view TAG = "probe_report";
  static constexpr std::string_view NAME = "ProbeReport";
  static constexpr auto fields() {
    return std::tuple{field("tunnel_id", &ProbeReport::tunnel_id), field("ok", &ProbeReport::ok),
                      field("detail", &ProbeReport::detail)};
  }
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};
struct TunnelSync {
  std::vector<AgentTunnelAssignment> tunnels;
  static constexpr std::string_view TAG = "tunnel_sync";
  static constexpr std::string_view NAME = "TunnelSync";
  static constexpr auto fields() { return std::tuple{field("tunnels", &TunnelSync::tunnels)}; }
  friend bool operator==(const TunnelSync&, const TunnelSync&) = default;
};
struct Revoke {
  std::string reason;
  static constexpr std::string_view TAG = "revoke";
  static constexpr std::string_view NAME = "Revoke";
  static constexpr auto fields() { return std::tuple{field("reason", &Revoke::reason)}; }
  friend bool operator==(const Revoke&, const Revoke&) = default;
};
}  // namespace frames

using ControlFrame = std::variant<frames::Auth, frames::AuthOk, frames::AuthErr, frames::Ping, frames::Pong,
                                  frames::ProbeReport, frames::TunnelSync, frames::Revoke>;

// What every alternative of `ControlFrame` must declare to be a frame kind.
template <class Frame>
concept FrameKind = requires {
  { Frame::TAG } -> std::convertible_to<std::string_view>;
  { Frame::NAME } -> std::convertible_to<std::string_view>;
  Frame::fields();
};

namespace detail {
template <std::size_t... I>
constexpr bool all_frame_kinds(std::index_sequence<I...>) {
  return (FrameKind<std::variant_alternative_t<I, ControlFrame>> && ...);
}
template <std::size_t... I>
constexpr auto frame_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, ControlFrame>::TAG...};
}
template <std::size_t... I>
constexpr auto frame_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, ControlFrame>::NAME...};
}
template <std::size_t N>
constexpr bool all_distinct(const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (texts[i] == texts[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

inline constexpr std::size_t CONTROL_FRAME_KINDS = std::variant_size_v<ControlFrame>;
static_assert(detail::all_frame_kinds(std::make_index_sequence<CONTROL_FRAME_KINDS>{}),
              "every ControlFrame alternative declares TAG, NAME and fields()");

// The `type` tags and the kind names, in the order of the variant's alternatives.
inline constexpr std::array<std::string_view, CONTROL_FRAME_KINDS> CONTROL_FRAME_TAGS =
    detail::frame_tags(std::make_index_sequence<CONTROL_FRAME_KINDS>{});
inline constexpr std::array<std::string_view, CONTROL_FRAME_KINDS> CONTROL_FRAME_NAMES =
    detail::frame_names(std::make_index_sequence<CONTROL_FRAME_KINDS>{});
static_assert(detail::all_distinct(CONTROL_FRAME_TAGS), "two frame kinds share a `type` tag");

// Bytes of the big-endian length that precedes every frame's JSON text.
inline constexpr std::size_t CONTROL_FRAME_PREFIX_LEN = 4;

// The complete wire form of a frame: the 4-byte big-endian length of the JSON text, then the compact
// JSON text (`type` first, fields in declaration order). Fails with `Json` when a text is not valid
// UTF-8 or the text does not fit a 32-bit length.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_control_frame(const ControlFrame& frame);

// Parses one JSON text (without the length prefix) into a frame. Strict: members in any order,
// unknown keys skipped, repeated keys refused, every field required, unsigned integers of the field's
// width only, nothing but white space after the object. Every failure is `Json`.
std::expected<ControlFrame, ProtocolError> decode_control_frame(std::span<const std::uint8_t> json);

// The frame for people and logs: `Pong { ts_ms: 7 }`. The token of an `Auth` frame is masked.
std::string debug_text(const ControlFrame& frame);
// An assignment in the same form: `AgentTunnelAssignment { tunnel_id: 1, ... }`.
std::string debug_text(const AgentTunnelAssignment& assignment);

// The frame's `type` tag on the wire: "auth", "auth_ok", ..., "revoke".
std::string_view type_tag(const ControlFrame& frame);
// The frame's kind as a variant name: "Auth", "AuthOk", ..., "Revoke".
std::string_view kind_name(const ControlFrame& frame);

}  // namespace velmora::protocol
