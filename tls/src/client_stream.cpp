// GnuTLS runs on memory buffers here: its pull and push callbacks only move bytes between the
// session and two buffers, and the coroutines move those buffers to and from the socket. GnuTLS never
// touches the socket, so it never blocks the event loop.
#include "velmora/tls/client_stream.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "gnutls_error.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"

namespace velmora::tls {

struct ClientStream::State {
  asio::ip::tcp::socket socket;
  std::shared_ptr<const ClientConfig> config;
  ClientCredentials credentials;  // the session's own; freed after the session
  std::chrono::milliseconds no_progress_limit;
  gnutls_session_t session = nullptr;
  std::vector<std::uint8_t> in;  // received, not yet taken by GnuTLS
  std::size_t in_pos = 0;
  bool eof = false;               // the server closed its side of the TCP connection
  std::vector<std::uint8_t> out;  // produced by GnuTLS, not yet written
  std::string first_bytes;        // the first few bytes received, to recognise a plain HTTP answer

  State(asio::ip::tcp::socket s, std::shared_ptr<const ClientConfig> c, std::chrono::milliseconds limit)
      : socket(std::move(s)), config(std::move(c)), no_progress_limit(limit) {}
  ~State() {
    if (session) gnutls_deinit(session);
  }
};

namespace {

using State = ClientStream::State;

constexpr std::size_t READ_CHUNK = 16 * 1024;
// How every HTTP/1.x response starts; no TLS record can.
constexpr std::string_view HTTP_PREFIX = "HTTP/";

Error no_progress(std::chrono::milliseconds limit) {
  return Error(fmt::format("the connection made no progress for {}", limit));
}

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, std::size_t size) {
  auto* s = static_cast<State*>(ptr);
  const std::size_t available = s->in.size() - s->in_pos;
  if (available == 0) {
    if (s->eof) return 0;
    gnutls_transport_set_errno(s->session, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(size, available);
  std::memcpy(data, s->in.data() + s->in_pos, n);
  s->in_pos += n;
  if (s->in_pos == s->in.size()) {
    s->in.clear();
    s->in_pos = 0;
  }
  return static_cast<ssize_t>(n);
}

ssize_t push(gnutls_transport_ptr_t ptr, const void* data, std::size_t size) {
  auto* s = static_cast<State*>(ptr);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  s->out.insert(s->out.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

// GnuTLS asks whether data is waiting before it reads; "yes" lets it call pull, which reports
// EAGAIN or the end itself.
int pull_timeout(gnutls_transport_ptr_t ptr, unsigned) {
  auto* s = static_cast<State*>(ptr);
  return s->in_pos < s->in.size() || s->eof ? 1 : 0;
}

// Writes what GnuTLS produced.
asio::awaitable<Result<void>> flush(State& s) {
  if (s.out.empty()) co_return Result<void>{};
  std::error_code ec;
  if (s.no_progress_limit.count() == 0) {
    auto [e, n] = co_await asio::async_write(s.socket, asio::buffer(s.out), as_value);
    ec = e;
  } else {
    auto writing = within(asio::async_write(s.socket, asio::buffer(s.out), as_value), s.no_progress_limit);
    auto written = co_await std::move(writing);
    if (!written) co_return fail(no_progress(s.no_progress_limit));
    ec = std::get<0>(*written);
  }
  s.out.clear();
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// Reads what the socket has (at least one byte) into the input buffer; sets `eof` at its end.
asio::awaitable<Result<void>> fill(State& s) {
  std::uint8_t chunk[READ_CHUNK];
  std::error_code ec;
  std::size_t n = 0;
  if (s.no_progress_limit.count() == 0) {
    std::tie(ec, n) = co_await s.socket.async_read_some(asio::buffer(chunk), as_value);
  } else {
    auto reading = within(s.socket.async_read_some(asio::buffer(chunk), as_value), s.no_progress_limit);
    auto got = co_await std::move(reading);
    if (!got) co_return fail(no_progress(s.no_progress_limit));
    std::tie(ec, n) = *got;
  }
  s.in.insert(s.in.end(), chunk, chunk + n);
  if (s.first_bytes.size() < HTTP_PREFIX.size()) {
    s.first_bytes.append(reinterpret_cast<const char*>(chunk), std::min(n, HTTP_PREFIX.size() - s.first_bytes.size()));
  }
  // A reset is the server ending the connection too, only less politely; which of the two a
  // hang-up shows as depends on timing, so both must read the same (during the handshake
  // "tls handshake eof"; afterwards the missing close_notify fails the read).
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    s.eof = true;
  } else if (ec) {
    co_return fail(ec.message());
  }
  co_return Result<void>{};
}

bool retry(int rc) { return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED; }

Error handshake_error(gnutls_session_t session, int rc) {
  Error e = gnutls_error(rc);
  if (rc != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return e;
  // Say why the certificate was refused, not just that it was.
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(session), GNUTLS_CRT_X509,
                                                   &text, 0) < 0) {
    return e;
  }
  Error detailed = Error(std::string(reinterpret_cast<const char*>(text.data), text.size)).context(e.message());
  gnutls_free(text.data);
  return detailed;
}

}  // namespace

ClientStream::ClientStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

asio::awaitable<Result<ClientStream>> ClientStream::handshake(asio::ip::tcp::socket socket,
                                                               std::shared_ptr<const ClientConfig> config,
                                                               std::string_view server_name,
                                                               std::chrono::milliseconds no_progress_limit) {
  auto state = std::make_unique<State>(std::move(socket), std::move(config), no_progress_limit);
  if (int rc = gnutls_init(&state->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0) {
    state->session = nullptr;
    co_return fail(gnutls_error(rc));
  }
  auto credentials = configure_client_session(state->session, *state->config, server_name);
  if (!credentials) co_return fail(std::move(credentials.error()));
  state->credentials = std::move(*credentials);
  gnutls_transport_set_ptr(state->session, state.get());
  gnutls_transport_set_push_function(state->session, push);
  gnutls_transport_set_pull_function(state->session, pull);
  gnutls_transport_set_pull_timeout_function(state->session, pull_timeout);
  // Time limits are ours (no_progress_limit); GnuTLS's own would count from the wrong moment.
  gnutls_handshake_set_timeout(state->session, 0);

  for (;;) {
    const int rc = gnutls_handshake(state->session);
    if (auto flushed = co_await flush(*state); !flushed) co_return fail(std::move(flushed.error()));
    if (rc == 0) break;
    if (!retry(rc)) {
      // Told first: such a server usually hangs up right after its answer.
      if (state->first_bytes == HTTP_PREFIX) co_return fail(std::string(TLS_PLAIN_HTTP_REPLY));
      // A server that hangs up mid-handshake shows as a pull of 0 bytes.
      if (state->eof && (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH)) {
        co_return fail(std::string(TLS_HANDSHAKE_EOF));
      }
      co_return fail(handshake_error(state->session, rc));
    }
    if (state->eof) co_return fail(std::string(TLS_HANDSHAKE_EOF));
    if (auto filled = co_await fill(*state); !filled) co_return fail(std::move(filled.error()));
  }
  co_return ClientStream(std::move(state));
}

asio::awaitable<Result<void>> ClientStream::write_all(std::span<const std::uint8_t> data) {
  State& s = *state_;
  while (!data.empty()) {
    const ssize_t n = gnutls_record_send(s.session, data.data(), data.size());
    if (n < 0) {
      if (retry(static_cast<int>(n))) continue;
      co_return fail(gnutls_error(static_cast<int>(n)));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    // Written record by record, so a large body never piles up in memory twice.
    if (auto flushed = co_await flush(s); !flushed) co_return fail(std::move(flushed.error()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> ClientStream::read_some() {
  State& s = *state_;
  char chunk[READ_CHUNK];
  for (;;) {
    const ssize_t n = gnutls_record_recv(s.session, chunk, sizeof chunk);
    // Anything GnuTLS answered on its own (a key update, an alert) goes out first.
    if (auto flushed = co_await flush(s); !flushed) co_return fail(std::move(flushed.error()));
    if (n > 0) co_return std::string(chunk, static_cast<std::size_t>(n));
    if (n == 0) co_return std::string();  // close_notify
    if (!retry(static_cast<int>(n))) co_return fail(gnutls_error(static_cast<int>(n)));
    if (auto filled = co_await fill(s); !filled) co_return fail(std::move(filled.error()));
  }
}

asio::awaitable<Result<std::string>> ClientStream::read_to_end() {
  std::string body;
  for (;;) {
    auto got = co_await read_some();
    if (!got) co_return fail(std::move(got.error()));
    if (got->empty()) co_return body;
    body += *got;
  }
}

}  // namespace velmora::tls
