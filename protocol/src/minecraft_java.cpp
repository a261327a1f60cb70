/*
 * Asks a Java server for its status over TCP and turns the answer into a pass or fail outcome,
 * with the status JSON on request. Both public probes go through the same steps on their own
 * strand: connect, send handshake and status request together, read once, then judge that first
 * read with check_status_response. Only the variant that wants the text reads on and has
 * status_json_text cut the JSON out. The parsers rest on read_varint, whose results keep malformed
 * input apart from input that is merely cut short, so a partial but plausible answer still passes.
 */
#include "velmora/protocol/minecraft_java.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <string>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "step_deadline.hpp"
#include "velmora/protocol/abuse.hpp"

namespace velmora::protocol {
namespace {

using detail::CANCELLED;
using detail::failed;

// 32 bits in groups of 7 need five bytes, since four carry only 28.
constexpr std::size_t VARINT_MAX_BYTES = 5;
constexpr std::uint8_t HANDSHAKE_PACKET_ID = 0x00;
constexpr std::int32_t NEXT_STATE_STATUS = 1;

constexpr std::string_view VARINT_TOO_LONG = "varint exceeds 5 bytes";
constexpr std::string_view LENGTH_OUT_OF_RANGE = "server packet length out of range";
constexpr std::string_view BAD_PACKET_ID = "invalid server packet id";
constexpr std::string_view UNEXPECTED_PACKET_ID = "unexpected status response packet id";
constexpr std::string_view BAD_JSON_LENGTH = "invalid status json length";
constexpr std::string_view NOT_JSON = "status response is not JSON";

constexpr std::string_view STATUS_VERIFIED = "minecraft_java status verified";
constexpr std::string_view PARTIAL_STATUS_VERIFIED = "minecraft_java partial status verified";
constexpr std::string_view CONNECT_TIMEOUT = "connect timeout";
constexpr std::string_view WRITE_TIMEOUT = "write timeout";
constexpr std::string_view READ_TIMEOUT = "read timeout";
constexpr std::string_view EMPTY_RESPONSE = "empty response from local backend";

// Reads on after the first answer until the status packet whose first bytes are in `answer` is
// whole, each read within the step limit; gives what arrived (the packet may still be cut short
// when the server stops or the cap is reached).
asio::awaitable<std::vector<std::uint8_t>> read_rest_of_status(asio::ip::tcp::socket& socket,
                                                              std::vector<std::uint8_t> answer) {
  using detail::as_value;
  using detail::step_within;
  // Without a readable length there is no size to wait for, so the bytes go back as they are.
  const auto length = read_varint(answer);
  if (!length || !*length) co_return answer;
  // The length prefix does not count itself: a 2-byte prefix holding 300 makes a packet of 302
  // bytes. check_status_response has already refused lengths below 1, so the cast cannot turn a
  // negative value into a huge size.
  const std::size_t whole =
      std::min((*length)->length + static_cast<std::size_t>((*length)->value), MAX_WHOLE_STATUS_ANSWER);
  std::array<std::uint8_t, JAVA_READ_BUFFER_SIZE> chunk;
  while (answer.size() < whole) {
    auto read_once = socket.async_read_some(asio::buffer(chunk), as_value);
    auto read = co_await step_within(std::move(read_once), PROBE_STEP_TIMEOUT);
    // A timeout, error or close here is not a failure of the probe, because the verdict was
    // reached on the first read. status_json_text later turns down a packet that stayed short.
    if (!read) break;
    auto [ec, n] = *read;
    if (ec || n == 0) break;
    answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return answer;
}

asio::awaitable<JavaStatusReply> java_probe_steps(asio::ip::tcp::endpoint target, bool whole_answer) {
  using detail::as_value;
  using detail::step_within;
  // Cancellation ends the probe at its next step as a not-ok outcome, never as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);

  // Every awaitable is named before it is awaited: GCC 12 may destroy temporaries of a co_await
  // expression twice when the coroutine resumes on another thread.
  auto connect = socket.async_connect(target, as_value);
  auto connected = co_await step_within(std::move(connect), PROBE_STEP_TIMEOUT);
  // Two layers of failure, here and in the later steps: an empty result means the step ran out of
  // time, otherwise the result carries the operation's own error code.
  if (!connected) co_return JavaStatusReply{failed(std::string(CONNECT_TIMEOUT))};
  if (auto [ec] = *connected; ec) co_return JavaStatusReply{failed(fmt::format("connect error: {}", ec.message()))};

  // The buffers below only point at these bytes, so the vector must live until the write has
  // finished.
  const std::vector<std::uint8_t> handshake = build_status_handshake(target.port());
  const std::array<asio::const_buffer, 2> request = {asio::buffer(handshake), asio::buffer(STATUS_REQUEST)};
  auto write = asio::async_write(socket, request, as_value);
  auto written = co_await step_within(std::move(write), PROBE_STEP_TIMEOUT);
  if (!written) co_return JavaStatusReply{failed(std::string(WRITE_TIMEOUT))};
  if (auto [ec, n] = *written; ec) co_return JavaStatusReply{failed(fmt::format("write error: {}", ec.message()))};

  std::array<std::uint8_t, JAVA_READ_BUFFER_SIZE> answer;
  auto read_once = socket.async_read_some(asio::buffer(answer), as_value);
  auto read = co_await step_within(std::move(read_once), PROBE_STEP_TIMEOUT);
  if (!read) co_return JavaStatusReply{failed(std::string(READ_TIMEOUT))};
  auto [ec, n] = *read;
  // A peer that closes without sending anything is reported as an empty response, not as a read
  // error.
  if (ec == asio::error::eof || (!ec && n == 0)) co_return JavaStatusReply{failed(std::string(EMPTY_RESPONSE))};
  if (ec) co_return JavaStatusReply{failed(fmt::format("read error: {}", ec.message()))};

  auto verdict = check_status_response(std::span(answer.data(), n));
  if (!verdict) co_return JavaStatusReply{failed(fmt::format("non-minecraft backend: {}", verdict.error().message()))};
  // Incomplete also counts as success and differs only in its text.
  JavaStatusReply reply{
      ProbeOutcome{true, std::string(*verdict == ResponseVerdict::Verified ? STATUS_VERIFIED : PARTIAL_STATUS_VERIFIED)}};
  if (whole_answer) {
    auto rest = read_rest_of_status(socket, std::vector<std::uint8_t>(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n)));
    const auto whole = co_await std::move(rest);
    // Missing or cut-short JSON leaves the text empty while the outcome stays ok.
    reply.status_json = status_json_text(whole).value_or("");
  }
  co_return reply;
  // The socket closes as it goes out of scope; nothing more is sent or read.
}

}  // namespace

// Three results: an error for a number that is too long, an empty optional when the bytes end
// before the number does, or the value with the count of bytes used. AC 02 gives 0x2C + (2 << 7) =
// 300, length 2.
std::expected<std::optional<VarInt>, GameTrafficError> read_varint(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= bytes.size()) return std::optional<VarInt>{};
    // This also keeps the shift below at 28 or less; shifting a 32-bit value by 35 would be
    // undefined.
    if (i == VARINT_MAX_BYTES) return std::unexpected(GameTrafficError::invalid_handshake(VARINT_TOO_LONG));
    // Groups past bit 31 fall off: a fifth byte contributes only its low four bits.
    value |= static_cast<std::uint32_t>(bytes[i] & 0x7F) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return VarInt{static_cast<std::int32_t>(value), i + 1};
  }
}

void append_varint(std::vector<std::uint8_t>& out, std::int32_t value) {
  // Unsigned, so the shift brings in zeros and a negative value ends after five bytes: -1 becomes
  // FF FF FF FF 0F.
  auto rest = static_cast<std::uint32_t>(value);
  while (rest >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((rest & 0x7F) | 0x80));
    rest >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
}

std::vector<std::uint8_t> build_status_handshake(std::uint16_t port) {
  std::vector<std::uint8_t> body;
  body.push_back(HANDSHAKE_PACKET_ID);
  append_varint(body, JAVA_PROTOCOL_VERSION);
  append_varint(body, static_cast<std::int32_t>(STATUS_SERVER_ADDRESS.size()));
  body.insert(body.end(), STATUS_SERVER_ADDRESS.begin(), STATUS_SERVER_ADDRESS.end());
  // High byte first: port 25565 (0x63DD) goes out as 63 DD.
  body.push_back(static_cast<std::uint8_t>(port >> 8));
  body.push_back(static_cast<std::uint8_t>(port & 0xFF));
  append_varint(body, NEXT_STATE_STATUS);

  // The body is built first because its size, packet id included, has to precede it.
  std::vector<std::uint8_t> packet;
  packet.reserve(body.size() + VARINT_MAX_BYTES);
  append_varint(packet, static_cast<std::int32_t>(body.size()));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// Judges as much as has arrived and never waits for the whole packet. 0A 00 08 is Incomplete, 0A
// 00 08 7B is already Verified, and 0A 00 01 is refused for its JSON length.
std::expected<ResponseVerdict, GameTrafficError> check_status_response(std::span<const std::uint8_t> bytes) {
  if (auto forbidden = detect_forbidden_protocol(bytes)) return std::unexpected(*forbidden);
  const auto invalid = [](std::string_view text) {
    return std::unexpected(GameTrafficError::invalid_server_response(text));
  };

  auto length = read_varint(bytes);
  // Keeps read_varint's own error, while the later fields replace it with an invalid server
  // response.
  if (!length) return std::unexpected(length.error());
  if (!*length) return ResponseVerdict::Incomplete;
  if ((*length)->value < 1 || (*length)->value > MAX_SERVER_PACKET_LEN) return invalid(LENGTH_OUT_OF_RANGE);
  std::size_t offset = (*length)->length;
  if (offset == bytes.size()) return ResponseVerdict::Incomplete;

  auto id = read_varint(bytes.subspan(offset));
  if (!id) return invalid(BAD_PACKET_ID);
  if (!*id) return ResponseVerdict::Incomplete;
  if ((*id)->value != 0) return invalid(UNEXPECTED_PACKET_ID);
  offset += (*id)->length;

  // The status answer's only field is its JSON text, a VarInt length and the UTF-8 bytes; a JSON
  // object needs at least the two bytes "{}".
  auto json_length = read_varint(bytes.subspan(offset));
  if (!json_length || (*json_length && (*json_length)->value <= 1)) return invalid(BAD_JSON_LENGTH);
  if (!*json_length) return ResponseVerdict::Incomplete;
  offset += (*json_length)->length;

  if (offset == bytes.size()) return ResponseVerdict::Incomplete;
  if (bytes[offset] != '{') return invalid(NOT_JSON);
  return ResponseVerdict::Verified;
}

namespace {

asio::awaitable<JavaStatusReply> read_java_status_steps(asio::ip::tcp::endpoint target, bool whole_answer) {
  // The second argument is the ready reply for a cancelled probe, worded like a failed connect.
  return detail::on_own_strand(java_probe_steps(target, whole_answer),
                               JavaStatusReply{failed(fmt::format("connect error: {}", CANCELLED.message()))});
}

}  // namespace

std::optional<std::string> status_json_text(std::span<const std::uint8_t> packet) {
  auto length = read_varint(packet);
  if (!length || !*length || (*length)->value < 1) return std::nullopt;
  std::size_t offset = (*length)->length;
  // The offset never passes the end of the packet, so the subtraction cannot wrap.
  if (packet.size() - offset < static_cast<std::size_t>((*length)->value)) return std::nullopt;
  auto id = read_varint(packet.subspan(offset));
  if (!id || !*id || (*id)->value != 0) return std::nullopt;
  offset += (*id)->length;
  auto json_length = read_varint(packet.subspan(offset));
  if (!json_length || !*json_length || (*json_length)->value < 0) return std::nullopt;
  offset += (*json_length)->length;
  const auto size = static_cast<std::size_t>((*json_length)->value);
  // The JSON length is a separate number from the server, so the packet check above does not bound
  // it: 02 00 7F passes that one, but claims 127 bytes with none left.
  if (packet.size() - offset < size) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(packet.data() + offset), size);
}

asio::awaitable<ProbeOutcome> probe_java_status(asio::ip::tcp::endpoint target) {
  // Named before it is awaited: GCC 12 may destroy temporaries of a co_await expression twice.
  auto probing = read_java_status_steps(target, false);
  auto reply = co_await std::move(probing);
  co_return std::move(reply.outcome);
}

asio::awaitable<JavaStatusReply> read_java_status(asio::ip::tcp::endpoint target) {
  // Not a coroutine itself: it hands the caller the awaitable to await.
  return read_java_status_steps(target, true);
}

}  // namespace velmora::protocol
