// The session on a runtime of several threads while the Edge closes its connection again and
// again under 50 TCP and 50 UDP players: every close cancels the connection's workers while their
// streams, flows and QUIC operations are busy on other threads. Built with ThreadSanitizer, this is
// the test that shows the cancellation staying on each task's own strand; in every build it shows
// the session coming back each time with both kinds of players served.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "session/edge_session.hpp"
#include "support/echo_servers.hpp"
#include "support/test_edge.hpp"
#include "support/test_runtime.hpp"
#include "velmora/base/task_handle.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using protocol::GameProtocol;

constexpr int CLOSES = 30;
constexpr int TCP_PLAYERS = 50;
constexpr std::uint32_t UDP_PLAYERS = 50;
constexpr unsigned RUNTIME_THREADS = 4;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::size_t auth_count(const std::vector<test::EdgeEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.frame && std::holds_alternative<protocol::frames::Auth>(*e.frame);
  return n;
}

TEST(ReconnectUnderLoad, ThirtyEdgeClosesWhileFiftyTcpAndFiftyUdpPlayersAreActive) {
  test::TcpEchoServer tcp_server;
  test::UdpEchoServer udp_server;
  test::TestEdge edge({.tunnels = {{1, GameProtocol::MinecraftJava, tcp_server.port(), "java.example.net", 25565, false},
                                   {2, GameProtocol::MinecraftBedrock, udp_server.port(), "bedrock.example.net", 19132,
                                    false}}});

  EdgeSettings settings;
  settings.edge_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), edge.port());
  settings.server_name = "localhost";
  settings.token = "agent-token";
  settings.ca_cert_pem = edge.ca_pem();
  settings.local_host = asio::ip::make_address("127.0.0.1");
  settings.quick_end = 0ms;  // the closes come fast on purpose; each reconnect follows at once

  test::TestRuntime runtime(RUNTIME_THREADS);
  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  auto session = TaskHandle<void>::start(runtime.executor(), run_edge_session(std::move(settings), std::move(sender)));

  const asio::ip::tcp::endpoint player(asio::ip::make_address("127.0.0.1"), 40000);
  std::uint32_t next_session_id = 1;
  for (int round = 0; round <= CLOSES; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    ASSERT_TRUE(edge.wait_for([&](const auto& events) { return auth_count(events) >= static_cast<std::size_t>(round + 1); },
                              20s));
    // The connection is served once its first player gets an answer.
    std::vector<int> streams;
    for (int p = 0; p < TCP_PLAYERS; ++p) {
      auto opening = protocol::encode_stream_header(1, player, false);
      for (auto b : bytes_of("ping")) opening.push_back(b);
      streams.push_back(edge.open_stream(std::move(opening)));
    }
    ASSERT_GE(streams.front(), 0);
    const std::size_t replies_before = edge.datagrams().size();
    for (std::uint32_t u = 0; u < UDP_PLAYERS; ++u) {
      auto frame = protocol::encode_datagram(2, next_session_id++, bytes_of("pong"));
      ASSERT_TRUE(frame);
      edge.send_datagram(std::move(*frame));
    }
    if (round < CLOSES) {
      // Closed while the players' bytes are still on their way through the relays.
      EXPECT_EQ(edge.read_stream(streams.front(), 4, 10s), "ping");
      edge.close_connection();
      continue;
    }
    // The last connection stays: every player of both kinds is served on it.
    for (int stream : streams) EXPECT_EQ(edge.read_stream(stream, 4, 10s), "ping") << "stream " << stream;
    EXPECT_TRUE(edge.wait_for_datagrams(replies_before + UDP_PLAYERS, 10s))
        << edge.datagrams().size() - replies_before << " of " << UDP_PLAYERS << " UDP players answered";
  }

  session.cancel();
  auto ended = asio::co_spawn(runtime.io(), session.wait(), asio::use_future);
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the session did not end when cancelled";
  // The relays end on their own once the connection is closed; the runtime goes only after them,
  // so that none is left parked in a connection when it is destroyed.
  EXPECT_TRUE(runtime.stop(10s)) << "work was left on the runtime after the session ended";
}

}  // namespace
}  // namespace velmora::agent
