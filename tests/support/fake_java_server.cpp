/*
 * Answers each loopback connection with one fixed, length-prefixed status packet, whatever the
 * client sent. The accept loop starts a separate coroutine for each connection, so a silent client
 * does not hold up the others. The constructor queues that loop before starting the thread that
 * runs it, and the destructor stops the io_context before joining.
 */
#include "support/fake_java_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <string_view>
#include <vector>

namespace velmora::test {

namespace {

// The top bit marks that more bytes follow: 300 becomes 0xAC 0x02. The do-while makes 0 produce
// one byte rather than none.
void append_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

std::vector<std::uint8_t> status_response() {
  constexpr std::string_view json = R"({"version":{"name":"1.21.1","protocol":767},"description":{"text":"test"}})";
  // The body is built first because the outer length counts the id and the inner length too: 74
  // bytes of JSON give a body of 76 and a packet of 77.
  std::vector<std::uint8_t> body{0x00};
  append_varint(body, json.size());
  body.insert(body.end(), json.begin(), json.end());
  std::vector<std::uint8_t> packet;
  append_varint(packet, body.size());
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
  std::array<std::uint8_t, 512> buf;
  asio::error_code ec;
  // The handshake and request arrive first; one read is enough for the probe's two small packets.
  co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto reply = status_response();
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    asio::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeJavaStatusServer::FakeJavaStatusServer(std::uint16_t port)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, serve(acceptor_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeJavaStatusServer::~FakeJavaStatusServer() {
  io_.stop();
  thread_.join();
}

}  // namespace velmora::test
