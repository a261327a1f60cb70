// Player traffic through the real `velmora-agent run`: TCP streams with the PROXY v2 header and early
// data, refused streams, and UDP flows that keep their session ids apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/echo_servers.hpp"
#include "support/process.hpp"
#include "support/test_edge.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "velmora/protocol/proxy_v2.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;
using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

class TunnelRelay : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start_agent(const TestEdge& edge) {
    ProcessOptions o;
    o.args = agent_run_args(edge.address(), "agent-token", edge.ca_file());
    o.env = {{"SPDLOG_LEVEL", "debug"}, {"NO_COLOR", "1"}};
    auto agent = std::make_unique<Child>(agent_binary(), o);
    EXPECT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out() << agent->err();
    return agent;
  }
};

TEST_F(TunnelRelay, TcpStreamCarriesProxyHeaderEarlyDataAndBothDirections) {
  TcpEchoServer server;
  TestEdge edge({.tunnels = {{1, GameProtocol::MinecraftJava, server.port(), "play.example.net", 25565, false}}});
  auto agent = start_agent(edge);

  const asio::ip::tcp::endpoint player(asio::ip::make_address("203.0.113.9"), 40000);
  auto opening = protocol::encode_stream_header(1, player, true);
  for (auto b : bytes_of("hello")) opening.push_back(b);
  // The header and the player's first bytes arrive in one piece.
  int stream = edge.open_stream(opening);
  ASSERT_GE(stream, 0);

  const auto proxy = protocol::encode_proxy_v2_tcp_header(
      player, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ASSERT_EQ(proxy.size(), 28u);
  const std::string expected = text_of(proxy) + "hello";
  EXPECT_EQ(edge.read_stream(stream, expected.size(), 5s), expected);

  ASSERT_TRUE(edge.write_stream(stream, bytes_of(" world")));
  EXPECT_EQ(edge.read_stream(stream, 6, 5s), " world");

  // The player finishes; the server sees end of input, closes, and the agent finishes the stream.
  ASSERT_TRUE(edge.finish_stream(stream));
  bool finished = false;
  EXPECT_EQ(edge.read_stream(stream, 1, 5s, &finished), "");
  EXPECT_TRUE(finished);
}

TEST_F(TunnelRelay, StreamWithoutProxyBitGetsOnlyPlayerBytes) {
  TcpEchoServer server;
  // The tunnel's own setting says PROXY v2; the stream header decides.
  TestEdge edge({.tunnels = {{1, GameProtocol::MinecraftJava, server.port(), "play.example.net", 25565, true}}});
  auto agent = start_agent(edge);
  auto opening = protocol::encode_stream_header(
      1, asio::ip::tcp::endpoint(asio::ip::make_address("2001:db8::7"), 41000), false);
  // The header in two pieces.
  std::vector<std::uint8_t> first(opening.begin(), opening.begin() + 7), rest(opening.begin() + 7, opening.end());
  int stream = edge.open_stream(first);
  ASSERT_GE(stream, 0);
  for (auto b : bytes_of("abc")) rest.push_back(b);
  ASSERT_TRUE(edge.write_stream(stream, rest));
  EXPECT_EQ(edge.read_stream(stream, 3, 5s), "abc");
}

TEST_F(TunnelRelay, StreamForUnassignedTunnelEndsWithoutConnecting) {
  TcpEchoServer server;
  TestEdge edge({.tunnels = {{1, GameProtocol::MinecraftJava, server.port(), "play.example.net", 25565, false}}});
  auto agent = start_agent(edge);
  int stream = edge.open_stream(
      protocol::encode_stream_header(42, asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.1"), 1), false));
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(agent->wait_for_output("tcp stream relay ended error=\"unassigned tunnel_id 42\"", 5s)) << agent->out();
  bool finished = false;
  EXPECT_EQ(edge.read_stream(stream, 1, 5s, &finished), "");
}

TEST_F(TunnelRelay, UdpFlowsKeepTheirSessionIds) {
  UdpEchoServer server;
  TestEdge edge({.tunnels = {{5, GameProtocol::MinecraftBedrock, server.port(), "pe.example.net", 19132, false}}});
  auto agent = start_agent(edge);

  auto frame = [](std::uint32_t tunnel, std::uint32_t session, std::string_view payload) {
    return *protocol::encode_datagram(tunnel, session, bytes_of(payload));
  };
  ASSERT_TRUE(edge.send_datagram({1, 2, 3, 4, 5, 6, 7}));  // too short: ignored
  ASSERT_TRUE(edge.send_datagram(frame(9, 1, "unknown tunnel")));
  ASSERT_TRUE(edge.send_datagram(frame(5, 1, "from one")));
  ASSERT_TRUE(edge.send_datagram(frame(5, 2, "from two")));
  ASSERT_TRUE(edge.wait_for_datagrams(2, 5s));

  std::map<std::uint32_t, std::string> replies;
  for (const auto& d : edge.datagrams()) {
    auto decoded = protocol::decode_datagram(d);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->tunnel_id, 5u);
    replies[decoded->session_id] = text_of(decoded->payload);
  }
  EXPECT_EQ(replies, (std::map<std::uint32_t, std::string>{{1, "from one"}, {2, "from two"}}));
  // One local socket per flow: more datagrams of a flow come from the port it already has.
  const auto ports = server.source_ports();

  // A reply of the largest payload still fits a tunnel datagram once each side's path MTU has
  // grown past the 1200 bytes a QUIC path starts with; until then either side drops it (datagrams
  // are unreliable), so it is sent again until its echo arrives.
  const auto largest = frame(5, 1, std::string(protocol::MAX_UDP_PAYLOAD, 'x'));
  bool echoed = false;
  for (int attempt = 0; attempt < 25 && !echoed; ++attempt) {
    (void)edge.send_datagram(largest);
    echoed = edge.wait_for_datagrams(3, 200ms);
  }
  ASSERT_TRUE(echoed) << "no echo of a datagram of the largest payload";
  EXPECT_EQ(edge.datagrams().back().size(), protocol::MAX_UDP_PAYLOAD + protocol::DATAGRAM_HEADER_LEN);
  EXPECT_EQ(server.source_ports(), ports);
}

}  // namespace
}  // namespace velmora::test
