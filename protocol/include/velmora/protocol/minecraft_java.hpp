// The Minecraft Java Edition status exchange as far as the backend probe uses it: VarInts, the
// handshake and status request, the check of the answer, and the probe itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velmora/protocol/probe_outcome.hpp"
#include "velmora/protocol/types.hpp"

namespace velmora::protocol {

// The protocol version the handshake announces (1.21.1); servers answer status for any version.
inline constexpr std::int32_t JAVA_PROTOCOL_VERSION = 767;
// The server address the handshake names, whatever address is actually probed.
inline constexpr std::string_view STATUS_SERVER_ADDRESS = "127.0.0.1";
// The most the probe reads of the answer, in one read.
inline constexpr std::size_t JAVA_READ_BUFFER_SIZE = 4096;
// The largest packet length a server may announce (2^21 bytes).
inline constexpr std::int32_t MAX_SERVER_PACKET_LEN = 2097152;
// The status request packet: length 1, packet id 0x00, no fields.
inline constexpr std::array<std::uint8_t, 2> STATUS_REQUEST = {0x01, 0x00};

// A decoded VarInt and the number of bytes it took.
struct VarInt {
  std::int32_t value = 0;
  std::size_t length = 0;

  friend bool operator==(const VarInt&, const VarInt&) = default;
};

// Reads a VarInt from the start of `bytes`: nothing when the bytes end inside it, or
// `InvalidHandshake` "varint exceeds 5 bytes" when a sixth byte would be needed and is present.
std::expected<std::optional<VarInt>, GameTrafficError> read_varint(std::span<const std::uint8_t> bytes);

// Appends `value` as a VarInt, taken as unsigned 32-bit (a negative value takes five bytes).
void append_varint(std::vector<std::uint8_t>& out, std::int32_t value);

// The handshake packet announcing the status state for `port` (17 bytes for 25565).
std::vector<std::uint8_t> build_status_handshake(std::uint16_t port);

// Checks the first bytes of a status answer, after screening them for non-game protocols.
std::expected<ResponseVerdict, GameTrafficError> check_status_response(std::span<const std::uint8_t> bytes);

// Connects to `target`, sends the handshake and status request, reads once and judges the answer.
// Each step is limited to PROBE_STEP_TIMEOUT. Never fails otherwise: every problem is a not-ok
// outcome. Runs on the caller's executor (one thread or many); the socket is closed on every path.
asio::awaitable<ProbeOutcome> probe_java_status(asio::ip::tcp::endpoint target);

// The most of a status answer `read_java_status` takes in: far beyond any real server's status,
// icon included.
inline constexpr std::size_t MAX_WHOLE_STATUS_ANSWER = 256 * 1024;

// A status probe's outcome with the server's own status JSON text (empty when the answer was
// not a whole status packet).
struct JavaStatusReply {
  ProbeOutcome outcome;
  std::string status_json;
};

// As `probe_java_status`, then, when the answer looks right, reads on (each read within
// PROBE_STEP_TIMEOUT, at most MAX_WHOLE_STATUS_ANSWER bytes) until the status packet is whole.
asio::awaitable<JavaStatusReply> read_java_status(asio::ip::tcp::endpoint target);

// The JSON text of a whole status response packet (length, id 0, the text's length, the text);
// none when the packet is cut short or is something else.
std::optional<std::string> status_json_text(std::span<const std::uint8_t> packet);

}  // namespace velmora::protocol
