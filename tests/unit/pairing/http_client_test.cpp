// post_json over real loopback sockets: the bytes on the wire, the response, connection failures,
// a silent server, and the TLS path refusing a certificate that is not from the public roots.
#include <gtest/gtest.h>
#include <poll.h>
#include <fmt/format.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <thread>

#include "fake_control_plane.hpp"
#include "pairing/http_client.hpp"
#include "support/free_ports.hpp"
#include "support/tls_test_server.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::http_reply;
using test::run_on;
using velmora::test::TlsTestServer;
using velmora::test::ClosedTcpPort;

TEST(HttpClientTest, SendsTheRequestAndReadsTheResponse) {
  asio::io_context io;
  // The body arrives as one chunk of 2 bytes and an end chunk, so the {} expected below also shows
  // that the framing was removed.
  FakeControlPlane server(io, {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"});
  auto got = run_on(io, post_json("  " + server.url() + "/base/  ", "/api/pairing/start", {{"agentName", "x"}}));
  // There are two layers to check: the outer optional is empty when the deadline passed, the inner
  // result holds either a response or an error. Hence the double dereference below.
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error().message() : "");
  EXPECT_EQ(**got, (HttpResponse{201, "{}"}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The blanks and the closing slash of the URL are gone from the request line. {"agentName":"x"}
  // is 17 bytes; the doubled braces are fmt's way to write single ones.
  EXPECT_EQ(server.requests()[0], fmt::format("POST /base/api/pairing/start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                              "Content-Type: application/json\r\nContent-Length: 17\r\n"
                                              "Connection: close\r\n\r\n{{\"agentName\":\"x\"}}",
                                              server.port()));
}

TEST(HttpClientTest, AnyStatusIsAResult) {
  asio::io_context io;
  FakeControlPlane server(io, {http_reply(503, "busy")});
  // A 503 is handed over as a response with its body, so judging the status is up to the caller.
  auto got = run_on(io, post_json(server.url(), "/p", nlohmann::json::object()));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, (HttpResponse{503, "busy"}));
}

TEST(HttpClientTest, Failures) {
  asio::io_context io;
  // Sends a status line and closes without the blank line that ends a head.
  FakeControlPlane half(io, {std::string("HTTP/1.1 200 OK\r\n")});
  FakeControlPlane silent(io, {std::nullopt});
  const ClosedTcpPort closed_port;
  const std::uint16_t closed = closed_port.port();
  struct Case {
    std::string url;
    std::string error;  // the whole chain
  };
  const Case cases[] = {
      {"", "control URL must start with http:// or https://"},
      {fmt::format("http://127.0.0.1:{}", closed), fmt::format("failed to connect to 127.0.0.1:{}: ", closed)},
      {fmt::format("http://[::1]:{}", closed), fmt::format("failed to connect to [::1]:{}: ", closed)},
      {half.url(), "malformed HTTP response from control plane"},
      {silent.url(), "the control plane made no progress for 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // 300 ms is the client's own limit on silence, far below the 10 seconds of run_on, so the
    // silent server ends in the client's error and not in a missed deadline.
    auto got = run_on(io, post_json(c.url, "/p", nlohmann::json::object(), 300ms));
    // run_on leaves the context stopped, and a stopped context would return at once from the next
    // run.
    io.restart();
    ASSERT_TRUE(got && !got->has_value());
    // Only the start is compared because a failed connect goes on with the system's own wording.
    EXPECT_TRUE(format_error_chain(got->error()).starts_with(c.error)) << format_error_chain(got->error());
  }
}

TEST(HttpClientTest, TlsTrustsOnlyThePublicRoots) {
  auto pair = tls::generate_self_signed_server({"localhost"}, {"127.0.0.1"}).value();
  asio::io_context io;
  TlsTestServer server(&pair);
  auto got = run_on(io, post_json(fmt::format("https://127.0.0.1:{}", server.port()), "/p", {{"a", 1}}));
  ASSERT_TRUE(got && !got->has_value());
  // A fragment is enough here, as the full wording belongs to the TLS library.
  EXPECT_NE(format_error_chain(got->error()).find("verif"), std::string::npos) << format_error_chain(got->error());
}

TEST(HttpClientTest, TlsHangUpDuringHandshake) {
  asio::io_context io;
  TlsTestServer server(nullptr);
  auto got = run_on(io, post_json(fmt::format("https://127.0.0.1:{}", server.port()), "/p", {{"a", 1}}));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error().message(), "tls handshake eof");
  // The outermost message stays short; the explanation for the user sits deeper in the chain.
  EXPECT_NE(format_error_chain(got->error()).find("closed the connection instead of answering the TLS handshake"),
            std::string::npos)
      << format_error_chain(got->error());
}

// A server that reads what arrives first, answers `reply` and hangs up: a plain HTTP server
// meeting a TLS handshake.
class RawServer {
 public:
  // The acceptor listens before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread uses members through `this` and keeps its own copy of the
  // reply, since the parameter is gone by then.
  explicit RawServer(std::string reply) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply] {
      pollfd p{acceptor_.native_handle(), POLLIN, 0};
      // Limits the wait for a client to 10 seconds. Without it a test that never connects would
      // block in accept, and the destructor would wait for the thread forever.
      if (::poll(&p, 1, 10000) != 1) return;
      asio::ip::tcp::socket socket = acceptor_.accept();
      char buffer[4096];
      std::error_code ec;
      socket.read_some(asio::buffer(buffer), ec);
      // Failures of the read and this write land in `ec` and are ignored. The socket closes when
      // the lambda ends, which is the hang-up.
      asio::write(socket, asio::buffer(reply), ec);
    });
  }
  // The thread uses the acceptor, so it has to finish before the members go; destroying a thread
  // not yet joined would also end the program.
  ~RawServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which refers to it and so must be built later and destroyed
  // earlier.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The scheme of the URL does not match the server: the error says which one to use.
TEST(HttpClientTest, SchemeMismatchNamesTheOtherScheme) {
  asio::io_context io;
  // Plain HTTP is suggested only where it would be used: not for an address that is not a
  // loopback one (0.0.0.0 reaches this machine on Linux, so the server can be ours).
  struct PlainCase {
    const char* host;
    const char* hint;  // after "https:// expects TLS from HOST:PORT"
  };
  const PlainCase plain_cases[] = {
      {"127.0.0.1", "; for this server use http:// in the control URL"},
      {"0.0.0.0", ", and plain http:// is only for a control plane on this machine: check the control URL"},
  };
  for (const auto& c : plain_cases) {
    SCOPED_TRACE(c.host);
    RawServer plain("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    auto got = run_on(io, post_json(fmt::format("https://{}:{}", c.host, plain.port()), "/p", {{"a", 1}}));
    io.restart();
    ASSERT_TRUE(got && !got->has_value());
    EXPECT_EQ(format_error_chain(got->error()),
              fmt::format("the server answered in plain HTTP, not TLS: https:// expects TLS from {}:{}{}", c.host,
                          plain.port(), c.hint));
  }
  {
    auto pair = tls::generate_self_signed_server({"localhost"}, {"127.0.0.1"}).value();
    TlsTestServer secure(&pair);
    auto got = run_on(io, post_json(fmt::format("http://127.0.0.1:{}", secure.port()), "/p", {{"a", 1}}));
    ASSERT_TRUE(got && !got->has_value());
    const std::string chain = format_error_chain(got->error());
    // The server hangs up on the request, with an alert or a reset depending on timing.
    EXPECT_TRUE(chain.ends_with("use https:// in the control URL")) << chain;
  }
}

}  // namespace
}  // namespace velmora::agent
