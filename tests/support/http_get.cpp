/*
 * Sends one HTTP request over loopback and splits the reply at the first blank line into status,
 * head and body. Connect, write and read are chained as completion handlers on a private
 * io_context, so a single run_for bounds the whole exchange.
 */
#include "support/http_get.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace velmora::test {

HttpAnswer http_request(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::string text;
  socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](const asio::error_code& ec) {
    if (ec) return;
    asio::async_write(socket, asio::buffer(request), [&](const asio::error_code& written, std::size_t) {
      // The read ends with an error when the server closes; it is ignored because the bytes are
      // already in text.
      if (!written) asio::async_read(socket, asio::dynamic_buffer(text), [](const asio::error_code&, std::size_t) {});
    });
  });
  io.run_for(timeout);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos || !text.starts_with("HTTP/1.1 ") || text.size() < 12) return {};
  // "HTTP/1.1 404 Not Found" gives 404.
  return {std::stoi(text.substr(9, 3)), text.substr(0, end), text.substr(end + 4)};
}

HttpAnswer http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout) {
  return http_request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeout);
}

}  // namespace velmora::test
