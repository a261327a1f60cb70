// The small HTTP server against real loopback clients: answers, the cap on open connections, the
// deadline for clients that never finish, and requests that are too large or malformed.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmora/http/server.hpp"

namespace velmora::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A server on 127.0.0.1 with its own thread; clients are blocking sockets of the test thread.
class Server {
 public:
  explicit Server(HttpServerOptions options) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::function<HttpReply(const HttpRequest&)> handler = [](const HttpRequest& request) {
      return HttpReply{200, "text/plain", request.method + " " + request.path + " [" + request.body + "]"};
    };
    asio::co_spawn(io_, serve_http(std::move(acceptor_), std::move(handler), options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }

  // A connected client socket.
  std::unique_ptr<tcp::socket> connect() {
    auto socket = std::make_unique<tcp::socket>(client_io_);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  // Sends `request` and reads until the server closes; empty when it closed without a word.
  std::string exchange(const std::string& request) {
    auto socket = connect();
    asio::error_code ec;  // a refused connection may be reset before the request is out
    asio::write(*socket, asio::buffer(request), ec);
    return read_all(*socket);
  }

  static std::string read_all(tcp::socket& socket) {
    std::string answer;
    asio::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }

 private:
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpServer, AnswersRequestAfterRequestWithItsPathAndBody) {
  Server server({.max_open = 2});
  // Many more requests than open places: each one gives its place back when it ends.
  for (int i = 0; i < 10; ++i) {
    const std::string answer = server.exchange("POST /pair?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << "request " << i << ": " << answer;
    EXPECT_NE(answer.find("Content-Length: 16\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST /pair [abc]")) << answer;
  }
}

TEST(HttpServer, RefusesConnectionsBeyondTheCapAndServesAgainOnceOneEnds) {
  Server server({.deadline = 60s, .max_open = 2});
  auto idle1 = server.connect();
  auto idle2 = server.connect();
  // The server has taken both idle clients before it sees the third; give it a moment to do so.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.exchange("GET /a HTTP/1.1\r\n\r\n"), "");
  idle1->close();  // a client that goes away frees its place
  std::string answer;
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    answer = server.exchange("GET /b HTTP/1.1\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

TEST(HttpServer, ClosesAClientThatDoesNotFinishItsRequestInTime) {
  Server server({.deadline = 300ms, .max_open = 1});
  for (const std::string partial : {"", "GET /slow HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    auto slow = server.connect();
    asio::write(*slow, asio::buffer(partial));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Server::read_all(*slow), "") << partial;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << partial;
  }
  // Its place is free again.
  EXPECT_TRUE(server.exchange("GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

TEST(HttpServer, ClosesOversizedAndMalformedRequestsWithoutAnAnswer) {
  Server server({.max_head = 1024, .max_body = 16});
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nX-Filler: " + std::string(2000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GARBAGE\r\n\r\n",
  };
  for (const auto& request : cases) EXPECT_EQ(server.exchange(request), "") << request.substr(0, 60);
  EXPECT_TRUE(server.exchange("POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'c'))
                  .starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace velmora::http
