// A TLS client session over a connected TCP socket, for one request and its response (the
// control-plane HTTPS client): handshake, write everything, read until the server closes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"
#include "velmora/tls/client_config.hpp"

namespace velmora::tls {

// The display text of a connection that ends during the handshake.
inline constexpr std::string_view TLS_HANDSHAKE_EOF = "tls handshake eof";
// The display text of a handshake that got a plain HTTP response instead of TLS.
inline constexpr std::string_view TLS_PLAIN_HTTP_REPLY = "the server answered in plain HTTP, not TLS";

class ClientStream {
 public:
  // Runs the client handshake for `server_name` over `socket` with a session made by
  // configure_client_session. `no_progress_limit` (zero: none) bounds every wait for the socket:
  // an operation that moves no byte for that long fails. Fails with TLS_HANDSHAKE_EOF when the
  // server closes the connection during the handshake, TLS_PLAIN_HTTP_REPLY when it answers with
  // plain HTTP, or with the TLS library's error.
  static asio::awaitable<Result<ClientStream>> handshake(asio::ip::tcp::socket socket,
                                                         std::shared_ptr<const ClientConfig> config,
                                                         std::string_view server_name,
                                                         std::chrono::milliseconds no_progress_limit = {});

  // Sends all of `data`.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);

  // Reads the next bytes the server sent (at least one), or nothing once the server has ended the
  // session with its closure alert (close_notify). A connection that ends without the alert is an
  // error, so a cut-off response is never taken for a whole one.
  asio::awaitable<Result<std::string>> read_some();

  // Reads until the server ends the session with its closure alert, as read_some does.
  asio::awaitable<Result<std::string>> read_to_end();

  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  struct State;

 private:
  explicit ClientStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::tls
