// The TLS client stream over loopback TCP against a blocking GnuTLS server in a thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>

#include "tls_loopback.hpp"
#include "velmora/tls/client_stream.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::tls {
namespace {

using namespace std::chrono_literals;

enum class Behaviour {
  answer,              // read the request, answer, send close_notify
  answer_without_bye,  // read the request, answer, close TCP without close_notify
  hang_up_in_handshake,
  silent,              // say nothing until the client gives up
};

struct Server {
  PemPair pair;
  std::shared_ptr<const ServerConfig> config;
};

const Server& test_server() {
  static const Server s = [] {
    Server s;
    auto ca = generate_certificate_authority("stream test CA").value();
    s.pair = issue_server_certificate(ca, {"cp.test"}, {}).value();
    s.pair.cert_pem += ca.cert_pem;  // lets the tests trust the chain through `ca_pem()`
    s.config = build_tls_server_config(s.pair.cert_pem, s.pair.key_pem).value();
    return s;
  }();
  return s;
}

// The CA certificate is the last one of the served chain.
std::string ca_pem() {
  const auto& chain = test_server().pair.cert_pem;
  return chain.substr(chain.rfind("-----BEGIN CERTIFICATE-----"));
}

void serve(int fd, Behaviour behaviour, const std::string& response, std::string& request) {
  if (behaviour == Behaviour::hang_up_in_handshake) {
    char buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);
    return;
  }
  if (behaviour == Behaviour::silent) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_SERVER);
  configure_server_session(session, *test_server().config).value();
  gnutls_transport_set_int(session, fd);
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc == 0) {
    char buf[4096];
    while (!request.ends_with("\r\n\r\n")) {
      ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
      if (n <= 0) break;  // the request ends with an empty line
      request.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < response.size();) {
      ssize_t n = gnutls_record_send(session, response.data() + at, response.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (behaviour == Behaviour::answer) gnutls_bye(session, GNUTLS_SHUT_WR);
  }
  gnutls_deinit(session);
}

struct Exchange {
  Result<std::string> response;
  std::string request_seen;
};

Exchange exchange(Behaviour behaviour, const TlsTrust& trust, const std::string& request, const std::string& response,
                  std::chrono::milliseconds limit = {}) {
  auto pair = test::connect_loopback();
  Exchange out;
  std::thread server([&, fd = pair.server.get()] {
    serve(fd, behaviour, response, out.request_seen);
    ::shutdown(fd, SHUT_RDWR);
  });

  {
    asio::io_context ctx;
    asio::ip::tcp::socket socket(ctx);
    socket.assign(asio::ip::tcp::v4(), pair.client.release());
    auto config = build_tls_client_config(trust).value();
    auto body = [&]() -> asio::awaitable<Result<std::string>> {
      auto stream = co_await ClientStream::handshake(std::move(socket), config, "cp.test", limit);
      if (!stream) co_return fail(std::move(stream.error()));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
      if (auto written = co_await stream->write_all({bytes, request.size()}); !written) {
        co_return fail(std::move(written.error()));
      }
      co_return co_await stream->read_to_end();
    };
    auto future = asio::co_spawn(ctx, body(), asio::use_future);
    ctx.run_for(test::IO_TIMEOUT);
    if (future.wait_for(0s) == std::future_status::ready) {
      out.response = future.get();
    } else {
      ADD_FAILURE() << "the exchange did not end in time";
      out.response = fail("timed out");
    }
    // Leaving the scope destroys the context and closes the client socket, which ends a silent
    // server's wait.
  }
  server.join();
  return out;
}

TEST(ClientStreamTest, RequestAndWholeResponse) {
  // A body much larger than one TLS record, both ways.
  const std::string request = "POST /api HTTP/1.1\r\n" + std::string(100'000, 'q') + "\r\n\r\n";
  std::string response = "HTTP/1.1 200 OK\r\n\r\n";
  for (int i = 0; response.size() < 300'000; ++i) response += std::to_string(i) + ",";
  auto got = exchange(Behaviour::answer, PublicRootsAndPem{ca_pem()}, request, response);
  ASSERT_TRUE(got.response.has_value()) << format_error_chain(got.response.error());
  EXPECT_EQ(*got.response, response);
  EXPECT_EQ(got.request_seen, request);
}

TEST(ClientStreamTest, Failures) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    TlsTrust trust;
    std::chrono::milliseconds limit;
    const char* error;  // a part of the error chain
  };
  const Case cases[] = {
      {"end without close_notify", Behaviour::answer_without_bye, PublicRootsAndPem{ca_pem()}, {}, "terminated"},
      {"hang-up during the handshake", Behaviour::hang_up_in_handshake, PublicRootsAndPem{ca_pem()}, {},
       "tls handshake eof"},
      {"untrusted certificate", Behaviour::answer, PublicRoots{}, {}, "verif"},
      {"silent server", Behaviour::silent, PublicRoots{}, 200ms, "the connection made no progress for 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exchange(c.behaviour, c.trust, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n{}", c.limit);
    ASSERT_FALSE(got.response.has_value());
    EXPECT_NE(format_error_chain(got.response.error()).find(c.error), std::string::npos)
        << format_error_chain(got.response.error());
  }
}

}  // namespace
}  // namespace velmora::tls
