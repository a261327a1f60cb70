/*
 * Checks the text that shows tunnels, addresses and durations to a user. The pure formatters are
 * compared with tables of expected strings, while the tunnel table is read back through a log
 * capture, which gives level, target and rendered line. Expected strings are exact, so a change of
 * spacing, padding or port rules fails here.
 */
#include "text/tunnel_listing.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "text/display_text.hpp"
#include "support/log_capture.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;

// The parameters put the public port first, but the aggregate takes the local port before it; both
// are 16-bit, so the compiler would not notice a swap.
AgentTunnelAssignment tunnel(GameProtocol protocol, std::string host, std::uint16_t public_port,
                             std::uint16_t local_port) {
  return AgentTunnelAssignment{1, protocol, local_port, std::move(host), public_port, false};
}

TEST(PublicAddressText, OmitsOnlyTheProtocolsOwnDefaultPort) {
  struct Case {
    GameProtocol protocol;
    std::uint16_t port;
    const char* expected;
  };
  // Each default port also appears under the other protocol, where it must be printed: 19132
  // vanishes for Bedrock but stays for Java. Port 0 is printed like any other number.
  const Case cases[] = {
      {GameProtocol::MinecraftJava, 25565, "play.example.net"},
      {GameProtocol::MinecraftJava, 19132, "play.example.net:19132"},
      {GameProtocol::MinecraftJava, 30001, "play.example.net:30001"},
      {GameProtocol::MinecraftBedrock, 19132, "play.example.net"},
      {GameProtocol::MinecraftBedrock, 25565, "play.example.net:25565"},
      {GameProtocol::MinecraftBedrock, 0, "play.example.net:0"},
  };
  for (const auto& c : cases) {
    // The local port is fixed at 1, so printing it by mistake would fail every row.
    EXPECT_EQ(public_address_text(tunnel(c.protocol, "play.example.net", c.port, 1)), c.expected);
  }
}

TEST(LogTunnelTable, WritesOneAlignedLinePerTunnel) {
  test::LogCapture capture;
  const std::vector<AgentTunnelAssignment> tunnels = {
      tunnel(GameProtocol::MinecraftJava, "play.example.net", 25565, 25565),
      tunnel(GameProtocol::MinecraftBedrock, "be.example.net", 19133, 19132),
  };
  log_tunnel_table(tunnels, asio::ip::make_address("127.0.0.1"));
  log_tunnel_table(std::span(tunnels).first(1), asio::ip::make_address("::1"));

  auto events = capture.events();
  // Two lines come from the first call and one from the second, with no heading line. ASSERT stops
  // the test before the indexing below could run past the end.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::info);
    EXPECT_EQ(e.target, "velmora_agent::tunnels");
  }
  // "Java" is padded to the width of "Bedrock" plus two blanks. The local port is shown even when
  // it equals the default.
  EXPECT_EQ(events[0].rendered, "  Java     play.example.net -> 127.0.0.1:25565");
  EXPECT_EQ(events[1].rendered, "  Bedrock  be.example.net:19133 -> 127.0.0.1:19132");
  EXPECT_EQ(events[2].rendered, "  Java     play.example.net -> [::1]:25565");
}

TEST(LogTunnelTable, SaysSoWhenThereAreNoTunnels) {
  test::LogCapture capture;
  log_tunnel_table({}, asio::ip::make_address("127.0.0.1"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[0].target, "velmora_agent::tunnels");
  EXPECT_EQ(events[0].rendered, "No tunnels configured");
}

TEST(DurationText, NumberAndUnitWithoutABlank) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* expected;
  };
  // The unit follows the magnitude, with a fraction where needed: 1250us becomes 1.25ms, -500ms
  // keeps its sign, and 61s is not split into minutes.
  const Case cases[] = {
      {500ms, "500ms"}, {1s, "1s"},       {2s, "2s"},       {8s, "8s"},          {15s, "15s"},
      {5s, "5s"},       {1500ms, "1.5s"}, {1ms, "1ms"},     {1250us, "1.25ms"},  {250us, "250us"},
      {0ns, "0ns"},     {999ns, "999ns"}, {-500ms, "-500ms"}, {61s, "61s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.expected);
}

TEST(SocketAddressText, BracketsIpv6Only) {
  EXPECT_EQ(socket_address_text(asio::ip::make_address("203.0.113.7"), 7000), "203.0.113.7:7000");
  EXPECT_EQ(socket_address_text(asio::ip::make_address("2001:db8::5"), 7000), "[2001:db8::5]:7000");
  EXPECT_EQ(socket_address_text(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 443)), "[::1]:443");
}

}  // namespace
}  // namespace velmora::agent
