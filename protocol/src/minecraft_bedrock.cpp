#include "velmora/protocol/minecraft_bedrock.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>
#include <fmt/format.h>

#include "step_deadline.hpp"
#include "velmora/protocol/abuse.hpp"

namespace velmora::protocol {
namespace {

using detail::CANCELLED;
using detail::failed;

constexpr std::uint8_t UNCONNECTED_PING_ID = 0x01;
constexpr std::uint8_t UNCONNECTED_PONG_ID = 0x1C;
constexpr std::uint8_t OPEN_CONNECTION_REPLY_1_ID = 0x06;
constexpr std::uint8_t OPEN_CONNECTION_REPLY_2_ID = 0x08;
constexpr std::uint8_t NAK_ID = 0xA0;
constexpr std::uint8_t ACK_ID = 0xC0;

// Pong: id, 8-byte time, 8-byte server GUID, magic, then at least the 2-byte length of its text.
constexpr std::size_t PONG_MAGIC_OFFSET = 17;
constexpr std::size_t PONG_MIN_SIZE = 35;
// Open connection replies: id, magic, 8-byte server GUID at least.
constexpr std::size_t REPLY_MAGIC_OFFSET = 1;
constexpr std::size_t REPLY_MIN_SIZE = 25;

constexpr std::string_view EMPTY_DATAGRAM = "empty response";
constexpr std::string_view INVALID_PONG = "invalid raknet pong";
constexpr std::string_view INVALID_REPLY = "invalid raknet open connection reply";
constexpr std::string_view NOT_RAKNET = "non-raknet server response";

constexpr std::string_view PONG_VERIFIED = "minecraft_bedrock raknet pong verified";
constexpr std::string_view SEND_TIMEOUT = "udp send timeout";
constexpr std::string_view RECV_TIMEOUT = "udp recv timeout";

void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

bool magic_at(std::span<const std::uint8_t> datagram, std::size_t offset) {
  return std::equal(RAKNET_MAGIC.begin(), RAKNET_MAGIC.end(), datagram.begin() + static_cast<std::ptrdiff_t>(offset));
}

// `whole_answer`: the pong's text is kept too (doctor shows it); a periodic probe needs only the verdict.
asio::awaitable<BedrockPongReply> bedrock_probe_steps(asio::ip::udp::endpoint target, bool whole_answer) {
  using detail::as_value;
  using detail::step_within;
  // Cancellation ends the probe at its next step as a not-ok outcome, never as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);

  // The unspecified address of the target's own family, so that an IPv6 target is reachable too.
  std::error_code ec;
  const asio::ip::udp::endpoint local(target.protocol(), 0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return BedrockPongReply{failed(fmt::format("udp bind error: {}", ec.message()))};

  const UnconnectedPing ping = build_unconnected_ping();
  // Every awaitable is named before it is awaited: GCC 12 may destroy temporaries of a co_await
  // expression twice when the coroutine resumes on another thread.
  auto send = socket.async_send_to(asio::buffer(ping), target, as_value);
  auto sent = co_await step_within(std::move(send), PROBE_STEP_TIMEOUT);
  if (!sent) co_return BedrockPongReply{failed(std::string(SEND_TIMEOUT))};
  if (auto [send_ec, n] = *sent; send_ec) co_return BedrockPongReply{failed(fmt::format("udp send error: {}", send_ec.message()))};

  std::array<std::uint8_t, BEDROCK_RECV_BUFFER_SIZE> answer;
  asio::ip::udp::endpoint sender;
  auto receive = socket.async_receive_from(asio::buffer(answer), sender, as_value);
  auto received = co_await step_within(std::move(receive), PROBE_STEP_TIMEOUT);
  if (!received) co_return BedrockPongReply{failed(std::string(RECV_TIMEOUT))};
  auto [recv_ec, n] = *received;
  if (recv_ec) co_return BedrockPongReply{failed(fmt::format("udp recv error: {}", recv_ec.message()))};

  auto verdict = check_raknet_response(std::span(answer.data(), n));
  if (!verdict) co_return BedrockPongReply{failed(fmt::format("non-bedrock backend: {}", verdict.error().message()))};
  BedrockPongReply reply{ProbeOutcome{true, std::string(PONG_VERIFIED)}, {}};
  if (whole_answer) reply.server_id = pong_server_id(std::span(answer.data(), n));
  co_return reply;
}

}  // namespace

UnconnectedPing build_unconnected_ping() { return build_unconnected_ping(std::chrono::system_clock::now()); }

UnconnectedPing build_unconnected_ping(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::uint64_t millis = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;

  UnconnectedPing ping{};
  ping[0] = UNCONNECTED_PING_ID;
  put_u64(&ping[1], millis);
  std::copy(RAKNET_MAGIC.begin(), RAKNET_MAGIC.end(), ping.begin() + 9);
  put_u64(&ping[25], PROBE_CLIENT_GUID);
  return ping;
}

std::expected<ResponseVerdict, GameTrafficError> check_raknet_response(std::span<const std::uint8_t> datagram) {
  const auto invalid = [](std::string_view text) {
    return std::unexpected(GameTrafficError::invalid_server_response(text));
  };
  if (datagram.empty()) return invalid(EMPTY_DATAGRAM);
  if (auto forbidden = detect_forbidden_protocol(datagram)) return std::unexpected(*forbidden);

  const std::uint8_t id = datagram[0];
  if (id == UNCONNECTED_PONG_ID) {
    if (datagram.size() >= PONG_MIN_SIZE && magic_at(datagram, PONG_MAGIC_OFFSET)) return ResponseVerdict::Verified;
    return invalid(INVALID_PONG);
  }
  if (id == OPEN_CONNECTION_REPLY_1_ID || id == OPEN_CONNECTION_REPLY_2_ID) {
    if (datagram.size() >= REPLY_MIN_SIZE && magic_at(datagram, REPLY_MAGIC_OFFSET)) return ResponseVerdict::Verified;
    return invalid(INVALID_REPLY);
  }
  // A server that already holds a session with this address may answer with session traffic.
  if ((id >= 0x80 && id <= 0x8F) || id == NAK_ID || id == ACK_ID) return ResponseVerdict::Verified;
  return invalid(NOT_RAKNET);
}

std::string pong_server_id(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < PONG_MIN_SIZE || datagram[0] != UNCONNECTED_PONG_ID || !magic_at(datagram, PONG_MAGIC_OFFSET)) {
    return {};
  }
  const std::size_t length = (static_cast<std::size_t>(datagram[PONG_MIN_SIZE - 2]) << 8) | datagram[PONG_MIN_SIZE - 1];
  const std::size_t available = std::min(length, datagram.size() - PONG_MIN_SIZE);
  return std::string(reinterpret_cast<const char*>(datagram.data() + PONG_MIN_SIZE), available);
}

namespace {

asio::awaitable<BedrockPongReply> read_bedrock_pong_steps(asio::ip::udp::endpoint target, bool whole_answer) {
  return detail::on_own_strand(bedrock_probe_steps(target, whole_answer),
                               BedrockPongReply{failed(fmt::format("udp send error: {}", CANCELLED.message()))});
}

}  // namespace

asio::awaitable<ProbeOutcome> probe_bedrock_pong(asio::ip::udp::endpoint target) {
  // Named before it is awaited: GCC 12 may destroy temporaries of a co_await expression twice.
  auto probing = read_bedrock_pong_steps(target, false);
  auto reply = co_await std::move(probing);
  co_return std::move(reply.outcome);
}

asio::awaitable<BedrockPongReply> read_bedrock_pong(asio::ip::udp::endpoint target) {
  return read_bedrock_pong_steps(target, true);
}

}  // namespace velmora::protocol
