// The real velmora-local-edge, driven by a small QUIC agent and plain loopback players.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/local_edge_process.hpp"
#include "support/test_agent.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace frames = protocol::frames;
using protocol::AgentTunnelAssignment;
using protocol::GameProtocol;

// A player's socket on loopback, closed when the test is done with it.
class PlayerSocket {
 public:
  // Works for both socket types. A stream connects for real; for a datagram socket, connect only
  // fixes the peer and picks a local port, so connected_ says nothing there about whether anyone
  // listens.
  PlayerSocket(int type, std::uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PlayerSocket() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Asks the kernel for the port it picked during connect. Tests compare it with the client
  // address the Edge reports for this player.
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // One call has to take all the bytes; a short count fails the test. MSG_NOSIGNAL turns a write
  // to a closed stream into an error, where SIGPIPE would otherwise end the whole test program.
  // ASSERT_EQ returns from this method only, so the calling test carries on after a failure.
  void send(std::span<const std::uint8_t> bytes) const { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  void send(std::string_view text) const { send(bytes_of(text)); }
  void shutdown_send() const { ::shutdown(fd_, SHUT_WR); }

  // One read (a datagram, or what a stream has), or nullopt after the timeout; "" is end of stream.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both end as nullopt, so a caller can tell silence from
    // the empty string of an ended stream.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP datagram over IPv4, so a datagram is never cut short here.
    char buffer[65536];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Stream bytes until `n` have arrived or the stream ends.
  std::string receive_stream(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::string out;
    // The timeout counts for each read, not for the whole loop. The last read takes whatever has
    // arrived, so the result may be longer than `n`; it is shorter when the stream ends, fails or
    // falls silent first.
    while (out.size() < n) {
      auto part = receive(timeout);
      if (!part || part->empty()) break;
      out += *part;
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

asio::ip::udp::endpoint edge_endpoint(const LocalEdgeProcess& edge) {
  return {asio::ip::make_address_v4("127.0.0.1"), edge.quic_port()};
}

// Returns nullptr after recording a failure, because ASSERT macros cannot be used in a function
// that returns a value. Callers must therefore check the pointer before they use it.
std::unique_ptr<TestAgent> connected_agent(LocalEdgeProcess& edge, const std::string& token = "test-token") {
  auto agent = TestAgent::connect(edge_endpoint(edge), edge.ca_cert_pem());
  if (!agent) {
    ADD_FAILURE() << "connect: " << format_error_chain(agent.error());
    return nullptr;
  }
  auto answer = (*agent)->authenticate(token);
  if (!answer || !std::holds_alternative<frames::AuthOk>(*answer)) {
    ADD_FAILURE() << "no auth_ok: " << (answer ? protocol::debug_text(*answer) : format_error_chain(answer.error()));
    return nullptr;
  }
  return std::move(*agent);
}

TEST(LocalEdge, AuthenticatesAnswersPingsAndRecordsProbeReports) {
  LocalEdgeOptions options;
  options.node_id = "edge-7";
  // Tunnel 3 is listed before tunnel 1 on purpose of the comparison below: auth_ok has to carry
  // the list in the configured order, not sorted by id.
  options.tunnels = {edge_tunnel(3, "minecraft_bedrock", 19132, false, "b.test", 19132),
                     edge_tunnel(1, "minecraft_java", 25565, true, "j.test", 25600)};
  LocalEdgeProcess edge(options);
  ASSERT_TRUE(edge.ready());

  auto agent = TestAgent::connect(edge_endpoint(edge), edge.ca_cert_pem());
  ASSERT_TRUE(agent) << format_error_chain(agent.error());
  auto answer = (*agent)->authenticate("test-token");
  ASSERT_TRUE(answer) << format_error_chain(answer.error());
  auto expected = frames::AuthOk{"edge-7",
                                 {AgentTunnelAssignment{3, GameProtocol::MinecraftBedrock, 19132, "b.test", 19132, false},
                                  AgentTunnelAssignment{1, GameProtocol::MinecraftJava, 25565, "j.test", 25600, true}}};
  EXPECT_EQ(*answer, protocol::ControlFrame(expected));

  // Zero, an ordinary millisecond time and 2^64 - 1, the largest value of the type. The last one
  // would come back changed if the timestamp passed through a signed integer or a double on its
  // way.
  for (std::uint64_t ts : {std::uint64_t{0}, std::uint64_t{1712345678901}, std::uint64_t{18446744073709551615u}}) {
    ASSERT_TRUE((*agent)->send(frames::Ping{ts}));
    auto pong = (*agent)->next_frame();
    ASSERT_TRUE(pong) << format_error_chain(pong.error());
    EXPECT_EQ(*pong, protocol::ControlFrame(frames::Pong{ts}));
  }

  ASSERT_TRUE((*agent)->send(frames::ProbeReport{1, false, "connection refused"}));
  ASSERT_TRUE((*agent)->send(frames::ProbeReport{3, true, "ok"}));
  auto first = edge.wait_event("probe_report", 10s);
  ASSERT_TRUE(first);
  // Passing the first event's sequence number makes this wait for a later report, so the same one
  // is not matched twice.
  auto second = edge.wait_event("probe_report", 10s, (*first)["seq"]);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)["tunnel_id"], 1);
  EXPECT_EQ((*first)["ok"], false);
  EXPECT_EQ((*first)["detail"], "connection refused");
  EXPECT_EQ((*second)["tunnel_id"], 3);
  EXPECT_EQ((*second)["ok"], true);

  auto auth = edge.events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["ok"], true);
  EXPECT_EQ(auth[0]["agent_version"], "0.1.0");
  EXPECT_EQ(edge.events("ping").size(), 3u);
}

TEST(LocalEdge, RefusesUnknownTokensAndOnceOnAdminRequest) {
  LocalEdgeProcess edge;
  ASSERT_TRUE(edge.ready());
  // Each call makes a connection of its own and drops it on return. Every outcome becomes a
  // string, so a failed comparison shows whether connecting, reading or the answer itself went
  // wrong.
  auto refused_with = [&](const std::string& token) -> std::string {
    auto agent = TestAgent::connect(edge_endpoint(edge), edge.ca_cert_pem());
    if (!agent) return "connect failed: " + format_error_chain(agent.error());
    auto answer = (*agent)->authenticate(token);
    if (!answer) return "read failed: " + format_error_chain(answer.error());
    if (auto* err = std::get_if<frames::AuthErr>(&*answer)) return err->reason;
    return "accepted";
  };
  EXPECT_EQ(refused_with("wrong-token"), "unknown agent token");
  // The refusal holds for one attempt: the same valid token is turned away with this reason first
  // and accepted on the next try.
  ASSERT_EQ(edge.admin({{"cmd", "refuse_next_auth"}, {"reason", "maintenance"}})["ok"], true);
  EXPECT_EQ(refused_with("test-token"), "maintenance");
  EXPECT_EQ(refused_with("test-token"), "accepted");
}

TEST(LocalEdge, AdminPushesTunnelSyncRevokeAndRawFrames) {
  LocalEdgeProcess edge;
  ASSERT_TRUE(edge.ready());
  auto agent = connected_agent(edge);
  ASSERT_TRUE(agent);

  auto answer = edge.admin({{"cmd", "tunnel_sync"}, {"tunnels", {edge_tunnel(5, "minecraft_java", 25570, true)}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["agents_notified"], 1);
  auto sync = agent->next_frame();
  ASSERT_TRUE(sync) << format_error_chain(sync.error());
  // Host and public port were not given in the admin command; they are the defaults of
  // edge_tunnel.
  EXPECT_EQ(*sync, protocol::ControlFrame(frames::TunnelSync{
                       {AgentTunnelAssignment{5, GameProtocol::MinecraftJava, 25570, "play.example.test", 25565, true}}}));
  EXPECT_TRUE(edge.tunnel_port(5).value_or(0) != 0);

  // A list the Edge cannot serve is refused whole and changes nothing.
  auto bad = edge.admin({{"cmd", "tunnel_sync"}, {"tunnels", {{{"tunnel_id", 6}}}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(edge.tunnel_port(5));

  ASSERT_EQ(edge.admin({{"cmd", "revoke"}, {"reason", "abuse"}})["agents_notified"], 1);
  auto revoke = agent->next_frame();
  ASSERT_TRUE(revoke);
  EXPECT_EQ(*revoke, protocol::ControlFrame(frames::Revoke{"abuse"}));

  // The JSON text arrives as a complete frame that decodes normally, although this agent never
  // sent a ping to be answered.
  ASSERT_EQ(edge.admin({{"cmd", "send_raw"}, {"json", R"({"type":"pong","ts_ms":5})"}})["agents_notified"], 1);
  auto pong = agent->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, protocol::ControlFrame(frames::Pong{5}));

  // Hex bytes go out without framing: the agent reads these four zero bytes as a length prefix of
  // 0 and reports an error. This step comes last because the control stream is not read again
  // after it.
  ASSERT_EQ(edge.admin({{"cmd", "send_raw"}, {"hex", "00000000"}})["agents_notified"], 1);
  auto zero = agent->next_frame();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid control frame length: 0");
}

TEST(LocalEdge, ClosingAgentsAndANewerConnectionOfTheSameTokenEndTheOldOne) {
  LocalEdgeProcess edge;
  ASSERT_TRUE(edge.ready());
  auto old_agent = connected_agent(edge);
  ASSERT_TRUE(old_agent);
  // Both agents use the helper's default token, which is what makes the second connection replace
  // the first.
  auto new_agent = connected_agent(edge);
  ASSERT_TRUE(new_agent);
  EXPECT_FALSE(old_agent->next_frame(10s));
  // A ping answered on the new connection shows that only the old one was ended.
  ASSERT_TRUE(new_agent->send(frames::Ping{1}));
  EXPECT_TRUE(new_agent->next_frame());

  auto status = edge.admin({{"cmd", "status"}});
  ASSERT_EQ(status["agents"].size(), 1u) << status.dump();
  EXPECT_EQ(edge.admin({{"cmd", "close_agents"}})["agents_closed"], 1);
  EXPECT_FALSE(new_agent->next_frame(10s));
}

TEST(LocalEdge, JavaPlayerBecomesAStreamWithItsHeaderRelayedBothWaysWithHalfClose) {
  LocalEdgeOptions options;
  options.tunnels = {edge_tunnel(7, "minecraft_java", 25565, true)};
  LocalEdgeProcess edge(options);
  ASSERT_TRUE(edge.ready());
  auto port = edge.tunnel_port(7);
  ASSERT_TRUE(port);

  // Without an agent a player is turned away at once rather than left hanging.
  {
    PlayerSocket early(SOCK_STREAM, *port);
    ASSERT_TRUE(early.connected());
    EXPECT_EQ(early.receive(), std::optional<std::string>(""));
  }

  auto agent = connected_agent(edge);
  ASSERT_TRUE(agent);
  PlayerSocket player(SOCK_STREAM, *port);
  ASSERT_TRUE(player.connected());
  player.send("hello");

  auto stream = agent->accept_stream();
  ASSERT_TRUE(stream) << format_error_chain(stream.error());
  // 14 bytes of stream header for an IPv4 client, then the 5 bytes of "hello". Reading both at
  // once shows that the payload follows the header directly.
  auto header = agent->read_exact(*stream, 14 + 5);
  ASSERT_TRUE(header) << format_error_chain(header.error());
  auto decoded = protocol::decode_stream_header(*header);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tunnel_id, 7u);
  EXPECT_EQ(decoded->client_addr,
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), player.local_port()));
  EXPECT_TRUE(decoded->proxy_v2);
  EXPECT_EQ(decoded->header_len, 14u);
  EXPECT_EQ(text_of(std::span(*header).subspan(14)), "hello");

  ASSERT_TRUE(agent->write(*stream, bytes_of("world")));
  EXPECT_EQ(player.receive_stream(5), "world");

  // The player half-closes: the agent sees the end, and can still answer.
  player.shutdown_send();
  // Returns once the agent's side of the stream has ended. Nothing is left to read, since "hello"
  // was consumed together with the header.
  auto rest = agent->read_to_end(*stream);
  ASSERT_TRUE(rest) << format_error_chain(rest.error());
  EXPECT_TRUE(rest->empty());
  std::string big(100000, 'x');
  ASSERT_TRUE(agent->write(*stream, bytes_of(big)));
  ASSERT_TRUE(agent->finish(*stream));
  // Asks for 100001 bytes when 100000 were sent, so reading goes on past the last expected byte
  // and a surplus one would show up in the comparison.
  EXPECT_EQ(player.receive_stream(big.size() + 1), big);

  auto closed = edge.wait_event("stream_closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["bytes_to_agent"], 5);
  // 5 bytes of "world" and the 100000 after the half-close make 100005. The stream header is not
  // counted in the other direction, where only "hello" gives 5.
  EXPECT_EQ((*closed)["bytes_to_player"], 5 + big.size());
  EXPECT_EQ((*closed)["aborted"], false);
}

TEST(LocalEdge, BedrockPlayersGetAStableSessionIdEachAndRepliesFindThem) {
  LocalEdgeOptions options;
  options.tunnels = {edge_tunnel(9, "minecraft_bedrock", 19132)};
  LocalEdgeProcess edge(options);
  ASSERT_TRUE(edge.ready());
  auto port = edge.tunnel_port(9);
  ASSERT_TRUE(port);
  auto agent = connected_agent(edge);
  ASSERT_TRUE(agent);

  PlayerSocket a(SOCK_DGRAM, *port), b(SOCK_DGRAM, *port);
  // Takes the next datagram and splits it into session id and payload. A failure comes back as
  // session 0 with the reason as text, so the comparison of the payload fails and prints it.
  auto next = [&]() -> std::pair<std::uint32_t, std::string> {
    auto datagram = agent->receive_datagram();
    if (!datagram) return {0, "no datagram: " + format_error_chain(datagram.error())};
    auto frame = protocol::decode_datagram(*datagram);
    if (!frame || frame->tunnel_id != 9) return {0, "bad frame"};
    return {frame->session_id, text_of(frame->payload)};
  };
  // One datagram at a time: datagrams may be reordered, and each must be matched to its player.
  a.send("a1");
  auto [session_a, a1] = next();
  EXPECT_EQ(a1, "a1");
  b.send("b1");
  auto [session_b, b1] = next();
  EXPECT_EQ(b1, "b1");
  a.send("a2");
  auto [session_a2, a2] = next();
  EXPECT_EQ(a2, "a2");
  EXPECT_NE(session_a, 0u);
  EXPECT_NE(session_a, session_b);
  EXPECT_EQ(session_a2, session_a);

  // The reply names only tunnel and session; the Edge has to find the player's address from them.
  auto reply = protocol::encode_datagram(9, session_b, bytes_of("to-b"));
  ASSERT_TRUE(agent->send_datagram(*reply));
  EXPECT_EQ(b.receive(), std::optional<std::string>("to-b"));
  // An empty payload is still a datagram and must be delivered. On this socket "" means a datagram
  // of length zero, not an end of stream.
  auto reply_a = protocol::encode_datagram(9, session_a, {});
  ASSERT_TRUE(agent->send_datagram(*reply_a));
  EXPECT_EQ(a.receive(), std::optional<std::string>(""));

  // The largest payload a frame may carry passes; one byte more is dropped whole.
  a.send(std::string(1351, 'y'));
  // Sent after the oversized one, yet the next datagram the agent gets is this one at its full
  // 1350 bytes: the other was neither cut to fit nor split.
  a.send(std::string(1350, 'z'));
  auto [session_big, big] = next();
  EXPECT_EQ(session_big, session_a);
  EXPECT_EQ(big, std::string(1350, 'z'));
  auto dropped = edge.wait_event("udp_dropped", 10s);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["bytes"], 1351);
  // Five datagrams came from two sockets, and only the first from each opened a session.
  EXPECT_EQ(edge.events("udp_session_opened").size(), 2u);
}

}  // namespace
}  // namespace velmora::test
