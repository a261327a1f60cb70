// The datagram relay over a real QUIC connection on loopback: malformed and unknown frames, empty
// payloads, flows per (tunnel, session), oversized replies, the idle end of a flow, the flow cap, the
// end of every flow with the task, IPv6. Then over an in-memory link: a reply the connection
// refuses, and a seeded link that drops, delays and reorders, which a real connection does not do
// at a chosen moment.
#include "relays/udp_relay.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "byte_text.hpp"
#include "support/descriptors.hpp"
#include "support/log_capture.hpp"
#include "support/lossy_link.hpp"
#include "support/quic_loopback.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::make_address;
using asio::ip::udp;
using test::Bytes;
using test::bytes;
using Clock = std::chrono::steady_clock;

// A local UDP server: records every datagram with its source port and answers with what `reply`
// gives (nothing for nullopt).
class UdpServer {
 public:
  struct Received {
    std::uint16_t source_port;
    Bytes payload;
    Clock::time_point at;
  };
  using Reply = std::function<std::optional<Bytes>(const Received&, std::size_t index)>;

  UdpServer(asio::io_context& io, Reply reply, asio::ip::address address = make_address("127.0.0.1"))
      : socket_(asio::make_strand(io), udp::endpoint(address, 0)), reply_(std::move(reply)) {
    asio::co_spawn(socket_.get_executor(), serve(), asio::detached);
  }
  ~UdpServer() {
    asio::post(socket_.get_executor(), [this] { socket_.close(); });
    closed_.get_future().wait_for(5s);
  }

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::set<std::uint16_t> source_ports() const {
    std::set<std::uint16_t> out;
    for (const auto& r : received()) out.insert(r.source_port);
    return out;
  }

 private:
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 2048> buffer;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, as_value);
      if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
      if (ec) continue;  // an ICMP error from an earlier reply
      Received r{from.port(), Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), Clock::now()};
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(r);
        index = received_.size() - 1;
      }
      if (auto answer = reply_(r, index)) co_await socket_.async_send_to(asio::buffer(*answer), from, as_value);
    }
    closed_.set_value();
  }

  udp::socket socket_;
  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::promise<void> closed_;
};

class UdpRelayTest : public ::testing::Test {
 protected:
  void assign(std::uint32_t id, std::uint16_t port) {
    table->insert_or_assign(id, {id, protocol::GameProtocol::MinecraftBedrock, port, "play.example.test", 19132, false});
  }
  // The datagram task as the session starts it, on a strand; flows idle out after `idle` (the
  // product uses 60 s; a shorter one lets the runtime wind down quickly at the end of a test).
  std::future<void> start(asio::ip::address local_host = make_address("127.0.0.1"),
                          std::chrono::milliseconds idle = 1s) {
    return asio::co_spawn(asio::make_strand(link.io()), relay_datagrams(link.agent, table, flows, local_host, idle),
                          asio::use_future);
  }
  void send(std::uint32_t tunnel, std::uint32_t session, const Bytes& payload) {
    auto frame = protocol::encode_datagram(tunnel, session, payload);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(link.edge->send_datagram(*frame));
  }
  // The next datagram the agent sends back, or nothing within `timeout`.
  std::optional<Bytes> next_reply(std::chrono::milliseconds timeout = 5s) {
    return link.run([&]() -> asio::awaitable<std::optional<Bytes>> {
      auto got = co_await (link.edge->receive_datagram() || test::sleep_for(timeout));
      if (got.index() == 0 && std::get<0>(got)) co_return std::move(*std::get<0>(got));
      co_return std::nullopt;
    }());
  }

  test::QuicLoopback link;
  std::shared_ptr<TunnelTable> table = make_tunnel_table();
  std::shared_ptr<UdpFlowMap> flows = std::make_shared<UdpFlowMap>();
};

std::optional<Bytes> echo(const UdpServer::Received& r, std::size_t) { return r.payload; }

TEST_F(UdpRelayTest, DropsShortAndUnknownFramesAndSendsAnEmptyPayloadAsAnEmptyDatagram) {
  UdpServer server(link.io(), [](const UdpServer::Received&, std::size_t) { return bytes("pong"); });
  assign(1, server.port());
  auto task = start();

  const Bytes seven{0, 0, 0, 1, 0, 0, 0};
  ASSERT_TRUE(link.edge->send_datagram(seven));
  send(9, 1, bytes("for a tunnel nobody assigned"));
  send(1, 5, {});

  // Datagrams are handled in arrival order, so once the empty one is answered the others are done.
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  auto frame = protocol::decode_datagram(*reply);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->tunnel_id, 1u);
  EXPECT_EQ(frame->session_id, 5u);
  EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), bytes("pong"));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(server.received()[0].payload.empty());
  EXPECT_EQ(flows->size(), 1u);
  EXPECT_TRUE(flows->contains({1, 5}));
  EXPECT_FALSE(flows->contains({9, 1}));

  // The task ends when the connection stops delivering datagrams.
  link.agent->close();
  EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

TEST_F(UdpRelayTest, TwoPlayersOnOneTunnelUseTwoSourcePortsAndGetTheirOwnReplies) {
  UdpServer server(link.io(), echo);
  assign(3, server.port());
  auto task = start();

  for (int round = 0; round < 3; ++round) {
    send(3, 1, bytes("player one"));
    send(3, 2, bytes("player two"));
  }
  int seen = 0;
  while (seen < 6) {
    auto reply = next_reply();
    ASSERT_TRUE(reply) << "after " << seen << " replies";
    auto frame = protocol::decode_datagram(*reply);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->tunnel_id, 3u);
    const Bytes payload(frame->payload.begin(), frame->payload.end());
    EXPECT_EQ(payload, frame->session_id == 1 ? bytes("player one") : bytes("player two"));
    ++seen;
  }
  EXPECT_EQ(server.source_ports().size(), 2u);
  EXPECT_EQ(flows->size(), 2u);
}

TEST_F(UdpRelayTest, DropsAReplyOf1351BytesAndForwardsOneOf1350AsA1358ByteDatagram) {
  UdpServer server(link.io(), [](const UdpServer::Received& r, std::size_t) -> std::optional<Bytes> {
    if (r.payload == bytes("too big")) return Bytes(1351, 0xAB);
    if (r.payload == bytes("largest")) return Bytes(1350, 0xCD);
    return r.payload;
  });
  assign(1, server.port());
  auto task = start();

  send(1, 7, bytes("too big"));
  send(1, 7, bytes("largest"));
  send(1, 7, bytes("still here"));
  auto largest = next_reply();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 1358u);
  auto frame = protocol::decode_datagram(*largest);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->session_id, 7u);
  EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), Bytes(1350, 0xCD));
  auto last = next_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), protocol::DATAGRAM_HEADER_LEN + 10);
  EXPECT_EQ(server.source_ports().size(), 1u) << "the flow went on after the dropped reply";
}

TEST_F(UdpRelayTest, AFlowEndsWhenTheServerIsSilentEvenWhileThePlayerKeepsSending) {
  // The server answers only the first datagram from each source port, then stays silent.
  std::mutex mutex;
  std::set<std::uint16_t> answered;
  UdpServer server(link.io(), [&](const UdpServer::Received& r, std::size_t) -> std::optional<Bytes> {
    std::lock_guard lock(mutex);
    if (!answered.insert(r.source_port).second) return std::nullopt;
    return bytes("welcome");
  });
  assign(1, server.port());
  constexpr auto IDLE = 300ms;
  auto task = start(make_address("127.0.0.1"), IDLE);

  const auto until = Clock::now() + 1200ms;
  while (Clock::now() < until && server.source_ports().size() < 2) {
    send(1, 1, bytes("still playing"));
    std::this_thread::sleep_for(30ms);
  }
  const auto received = server.received();
  ASSERT_GE(server.source_ports().size(), 2u) << "the player's datagrams kept the silent flow alive";
  // The first flow lasted its idle time counted from the server's only reply, not from the player.
  const auto first_port = received.front().source_port;
  auto second = std::find_if(received.begin(), received.end(), [&](const auto& r) { return r.source_port != first_port; });
  EXPECT_GE(second->at - received.front().at, IDLE - 20ms);

  // Once the player stops too, the flow ends and its entry goes.
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return flows->empty(); }, 3s));
}

TEST_F(UdpRelayTest, ReachesAnIpv6LocalServerFromAnIpv6Socket) {
  UdpServer server(link.io(), echo, make_address("::1"));
  assign(1, server.port());
  auto task = start(make_address("::1"));

  send(1, 1, bytes("over ipv6"));
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  auto frame = protocol::decode_datagram(*reply);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), bytes("over ipv6"));
}

class UdpFlowCap : public UdpRelayTest {
 protected:
  // A table of four flows, as a hostile Edge would fill one of 4096.
  void SetUp() override { flows = std::make_shared<UdpFlowMap>(4); }
};

TEST_F(UdpFlowCap, AFloodOfSessionIdsPushesOutTheLeastRecentlyUsedFlowsAndWarnsOnce) {
  test::LogCapture log;
  UdpServer server(link.io(), echo);
  assign(1, server.port());
  const auto before = test::open_descriptors();
  auto task = start(make_address("127.0.0.1"), 30s);

  // Player 1 keeps playing while ids 2..20 flood in: each new id pushes out the flow used least
  // recently, never player 1's, and every new id still gets its answer.
  for (std::uint32_t id = 2; id <= 20; ++id) {
    send(1, 1, bytes("player one"));
    ASSERT_TRUE(next_reply());
    send(1, id, bytes("flood"));
    auto reply = next_reply();
    ASSERT_TRUE(reply) << "session " << id;
    auto frame = protocol::decode_datagram(*reply);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->session_id, id);
  }
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return flows->size() == 4; }, 3s)) << flows->size();
  EXPECT_TRUE(flows->contains({1, 1}));
  EXPECT_TRUE(flows->contains({1, 20}));
  EXPECT_FALSE(flows->contains({1, 2}));
  // The pushed-out flows gave their sockets back: four flow sockets at most remain.
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return test::open_descriptors() <= before + 4; }, 3s))
      << test::open_descriptors() << " open, " << before << " before";

  std::size_t warnings = 0;
  for (const auto& e : log.events()) {
    if (e.level == log::Level::warn && e.message.starts_with("UDP flow limit of 4 reached")) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(UdpRelayTest, EveryFlowEndsWithTheTaskInsteadOfAtItsIdleEnd) {
  UdpServer server(link.io(), echo);
  assign(1, server.port());
  const auto before = test::open_descriptors();
  auto task = start(make_address("127.0.0.1"), 60s);
  for (std::uint32_t id = 1; id <= 8; ++id) send(1, id, bytes("hello"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(next_reply()) << "reply " << i;
  EXPECT_EQ(flows->size(), 8u);

  link.agent->close();
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  // Gone with the task, not 60 s later.
  EXPECT_TRUE(flows->empty());
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return test::open_descriptors() <= before; }, 3s))
      << test::open_descriptors() << " open, " << before << " before";
}

// The relay on one end of an in-memory link (the other end is the Edge's), toward a real local
// server on loopback, all on one thread.
class UdpRelayInMemoryTest : public ::testing::Test {
 protected:
  ~UdpRelayInMemoryTest() override {
    runtime.run([&]() -> asio::awaitable<void> {
      if (agent) agent->close();
      co_return;
    }());
  }
  // The datagram task on a link with `conditions` both ways, toward a server on 127.0.0.1:`port`;
  // flows end after `idle` of silence from the server.
  std::future<void> start(std::uint16_t port, test::LinkConditions conditions = {},
                          std::chrono::milliseconds idle = 300ms) {
    std::tie(agent, edge) = test::make_lossy_link_pair(runtime.executor(), conditions);
    table->insert_or_assign(1, {1, protocol::GameProtocol::MinecraftBedrock, port, "play.example.test", 19132, false});
    return asio::co_spawn(asio::make_strand(runtime.io()),
                          relay_datagrams(agent, table, flows, make_address("127.0.0.1"), idle), asio::use_future);
  }
  // Sends each datagram from the Edge's end, on the runtime's thread.
  void send_frames(const std::vector<Bytes>& frames) {
    runtime.run([&]() -> asio::awaitable<void> {
      for (const auto& frame : frames) EXPECT_TRUE(edge->send_datagram(frame));
      co_return;
    }());
  }
  static Bytes frame(std::uint32_t session, const Bytes& payload) { return *protocol::encode_datagram(1, session, payload); }
  // The replies that reach the Edge's end until none has come for `quiet`.
  std::vector<Bytes> replies(std::chrono::milliseconds quiet = 1s) {
    return runtime.run([&]() -> asio::awaitable<std::vector<Bytes>> {
      std::vector<Bytes> got;
      std::array<std::uint8_t, 2048> buffer;
      for (;;) {
        auto next = co_await (edge->receive_datagram_into(buffer) || test::sleep_for(quiet));
        if (next.index() == 1 || !std::get<0>(next)) co_return got;
        got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*std::get<0>(next)));
      }
    }());
  }

  test::TestRuntime runtime{1};
  std::shared_ptr<TunnelTable> table = make_tunnel_table();
  std::shared_ptr<UdpFlowMap> flows = std::make_shared<UdpFlowMap>();
  std::shared_ptr<test::LossyLinkEnd> agent;  // the relay's end
  std::shared_ptr<test::LossyLinkEnd> edge;   // the Edge's end
};

TEST_F(UdpRelayInMemoryTest, AFlowWhoseReplyTheConnectionRefusesEndsAndTheNextDatagramStartsANewOne) {
  UdpServer server(runtime.io(), echo);
  // Flows idle out only after 3 s here, so that the refusal alone can end the first one in time.
  auto task = start(server.port(), {}, 3s);
  agent->refuse_next_sends(1);
  send_frames({frame(5, bytes("first"))});
  // The flow is in the table before its first datagram leaves for the server.
  ASSERT_TRUE(test::TestRuntime::wait_until([&] { return server.received().size() == 1; }, 2s));
  EXPECT_TRUE(test::TestRuntime::wait_until([&] { return flows->empty(); }, 1500ms))
      << "the flow outlived the refused reply";

  send_frames({frame(5, bytes("second"))});
  EXPECT_EQ(replies(), std::vector<Bytes>{frame(5, bytes("second"))});
  EXPECT_EQ(server.source_ports().size(), 2u) << "the second datagram did not get a flow of its own";
}

TEST_F(UdpRelayInMemoryTest, ALinkThatDropsDelaysAndReordersKeepsEveryFlowsDatagramsAndRepliesToThatFlow) {
  UdpServer server(runtime.io(), echo);
  auto task = start(server.port(), {.seed = 7, .loss = 0.2, .min_delay = 0us, .max_delay = 3000us});
  constexpr std::uint32_t FLOWS = 4;
  constexpr int PER_FLOW = 40;
  std::vector<Bytes> frames;
  for (int i = 0; i < PER_FLOW; ++i) {
    for (std::uint32_t session = 1; session <= FLOWS; ++session) {
      frames.push_back(frame(session, bytes(std::to_string(session) + ":" + std::to_string(i))));
    }
  }
  send_frames(frames);
  const auto got = replies();

  // Whatever the link did not drop arrived once, each flow from a port of its own, and some out of
  // the order they were sent in.
  const auto received = server.received();
  EXPECT_EQ(received.size(), edge->sent() - edge->dropped());
  EXPECT_GT(edge->dropped(), 0u);
  std::map<std::string, std::uint16_t> port_of_flow;
  std::map<std::string, int> last_of_flow;
  bool reordered = false;
  for (const auto& r : received) {
    const std::string text(r.payload.begin(), r.payload.end());
    const auto flow = text.substr(0, text.find(':'));
    const int index = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(port_of_flow.try_emplace(flow, r.source_port).first->second, r.source_port) << text;
    if (last_of_flow.contains(flow) && index < last_of_flow[flow]) reordered = true;
    last_of_flow[flow] = index;
  }
  EXPECT_EQ(port_of_flow.size(), FLOWS);
  std::set<std::uint16_t> ports;
  for (const auto& [flow, port] : port_of_flow) ports.insert(port);
  EXPECT_EQ(ports.size(), FLOWS);
  EXPECT_TRUE(reordered) << "the link delivered every flow in order; the test shows nothing";

  // Every echo that the way back did not drop reached the Edge in its own flow's frame.
  EXPECT_EQ(got.size(), agent->sent() - agent->dropped());
  for (const auto& reply : got) {
    auto decoded = protocol::decode_datagram(reply);
    ASSERT_TRUE(decoded);
    const std::string text(decoded->payload.begin(), decoded->payload.end());
    EXPECT_EQ(text.substr(0, text.find(':')), std::to_string(decoded->session_id)) << text;
  }

  // The task ends once the link stops delivering.
  runtime.run([&]() -> asio::awaitable<void> {
    agent->close();
    co_return;
  }());
  EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::agent
