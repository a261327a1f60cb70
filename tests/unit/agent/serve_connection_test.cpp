// One served connection to the Edge over an in-memory link, where the test plays the Edge: the
// failures of each step before the auth completes (opening the control stream, writing the Auth,
// each read of the reply, the stream or the connection ending under it), the ways a served
// connection ends (a control read failing after the auth, a lost connection, a Revoke, a stop
// request), and a refused datagram reply while the session serves. A real connection cannot be
// made to fail at these moments.
#include "session/serve_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/auth_rejected.hpp"
#include "support/echo_servers.hpp"
#include "support/log_capture.hpp"
#include "support/memory_edge_link.hpp"
#include "support/quic_loopback.hpp"
#include "support/test_runtime.hpp"
#include "velmora/base/task_handle.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace frames = protocol::frames;
using test::MemoryEdgeLink;
using test::MemoryStream;

// Writes one frame from the Edge's end of the control stream. Callers name the call before awaiting
// it: GCC 12 can destroy the temporaries of a co_await expression twice.
asio::awaitable<void> edge_sends(MemoryStream& edge, protocol::ControlFrame frame) {
  auto sent = co_await protocol::send_control_frame(edge, frame);
  EXPECT_TRUE(sent) << sent.error().message();
}

// Reads frames at the Edge's end until one of kind `Frame` arrives; fails the test when the stream
// ends first.
template <class Frame>
asio::awaitable<Frame> edge_reads(MemoryStream& edge) {
  for (;;) {
    auto frame = co_await protocol::read_control_frame(edge);
    if (!frame) {
      ADD_FAILURE() << "the control stream ended at the Edge: " << frame.error().message();
      co_return Frame{};
    }
    if (auto* wanted = std::get_if<Frame>(&*frame)) co_return std::move(*wanted);
  }
}

// The session's side and the Edge's side of one connection on a single-threaded runtime.
struct Harness {
  Harness() {
    settings.token = "agent-token";
    settings.local_host = asio::ip::make_address("127.0.0.1");
    settings.auth_reply_timeout = 300ms;
    settings.probe_interval = std::chrono::hours(1);  // one heartbeat at the start, then quiet
  }
  ~Harness() {
    // Whatever still waits on the link ends with it before the runtime winds down.
    try {
      runtime.run([this]() -> asio::awaitable<void> {
        link->end(Error("test over"));
        co_return;
      }());
    } catch (const std::exception&) {
      // reported by `run` as a failure of the test
    }
  }

  // Serves the connection while `edge` plays the Edge beside it; the session's result.
  Result<ServedConnection> serve(std::function<asio::awaitable<void>(MemoryEdgeLink&)> edge) {
    return runtime.run([&]() -> asio::awaitable<Result<ServedConnection>> {
      asio::co_spawn(runtime.executor(), edge(*link), asio::detached);
      co_return co_await serve_edge_connection(link, settings, status);
    }());
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const auto& e : logs.events_for(log::targets::agent)) {
      if (e.level == log::Level::warn) texts.push_back(e.message);
    }
    return texts;
  }

  test::TestRuntime runtime{1};
  std::shared_ptr<MemoryEdgeLink> link = std::make_shared<MemoryEdgeLink>(runtime.executor());
  std::pair<SessionStatusSender, SessionStatusReceiver> channel = make_session_status_channel(initial_session_status());
  SessionStatusSender& status = channel.first;
  EdgeSettings settings;
  test::LogCapture logs;
};

// What the test does as the Edge.
using EdgeSteps = std::function<asio::awaitable<void>(MemoryEdgeLink&)>;

// Takes the agent's Auth, then runs `steps`; the steps are the coroutine's own copy, since the
// Edge's side may outlive the caller's.
asio::awaitable<void> auth_then(MemoryEdgeLink& link, EdgeSteps steps) {
  const auto auth = co_await edge_reads<frames::Auth>(*link.edge_control());
  EXPECT_EQ(auth.token, "agent-token");
  co_await steps(link);
}

EdgeSteps after_auth(EdgeSteps steps) {
  return [steps = std::move(steps)](MemoryEdgeLink& link) { return auth_then(link, steps); };
}

EdgeSteps answers(protocol::ControlFrame reply) {
  return after_auth([reply = std::move(reply)](MemoryEdgeLink& link) { return edge_sends(*link.edge_control(), reply); });
}

TEST(ServeConnection, EachStepBeforeTheAuthCompletesFailsTheAttemptWithItsOwnError) {
  struct Case {
    const char* name;
    std::function<void(MemoryEdgeLink&)> arrange;
    EdgeSteps edge;
    std::string error;      // the start of the attempt's error chain
    bool rejected = false;  // an AuthRejected payload
  };
  const auto nothing = [](MemoryEdgeLink&) {};
  const auto silent = [](MemoryEdgeLink&) -> asio::awaitable<void> { co_return; };
  // The control stream's operations in order: 1 the Auth write, 2 the reply's length, 3 its body.
  const auto fail_op = [](std::size_t nth, const char* why) {
    return [nth, why](MemoryEdgeLink& link) { link.agent_control()->fail_operation(nth, Error(why)); };
  };
  const std::vector<Case> cases{
      {"opening the control stream fails",
       [](MemoryEdgeLink& link) { link.fail_next_open(Error("stream limit reached")); }, silent,
       "stream limit reached"},
      {"the Auth write fails", fail_op(1, "write refused"), silent, "write refused"},
      {"reading the reply's length fails", fail_op(2, "read refused"), answers(frames::AuthOk{"edge-1", {}}),
       "read refused"},
      {"reading the reply's body fails", fail_op(3, "body lost"), answers(frames::AuthOk{"edge-1", {}}),
       "body lost"},
      {"the Edge finishes the stream instead of answering", nothing,
       after_auth([](MemoryEdgeLink& link) -> asio::awaitable<void> { (void)co_await link.edge_control()->finish(); }),
       "stream ended early"},
      {"the connection ends during the auth", nothing,
       after_auth([](MemoryEdgeLink& link) -> asio::awaitable<void> {
         link.end(Error("peer closed the connection"));
         co_return;
       }),
       "peer closed the connection"},
      {"the Edge never answers", nothing, after_auth([](MemoryEdgeLink&) -> asio::awaitable<void> { co_return; }),
       "the edge did not answer the auth within "},
      {"the Edge refuses the token", nothing, answers(frames::AuthErr{"unknown token"}),
       "edge rejected authentication: unknown token", true},
      {"the Edge answers with another frame", nothing, answers(frames::Pong{1}), "unexpected auth response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(*h.link);
    auto result = h.serve(c.edge);
    ASSERT_FALSE(result);
    EXPECT_EQ(format_error_chain(result.error()).rfind(c.error, 0), 0u) << format_error_chain(result.error());
    EXPECT_EQ(result.error().as<AuthRejected>() != nullptr, c.rejected);
    EXPECT_EQ(h.channel.second.snapshot().state, ConnectionState{connection_state::Connecting{}})
        << "a failed attempt was published as connected";
    EXPECT_FALSE(h.status.figures()->edge().connected);
  }
}

TEST(ServeConnection, EveryEndOfAServedConnectionStopsItInOrderAndSaysWhy) {
  struct Case {
    const char* name;
    EdgeSteps ending;  // runs once the agent's heartbeat has arrived
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"a control read fails after the auth",
       [](MemoryEdgeLink& link) -> asio::awaitable<void> {
         // The session's read of the next frame's length is under way: the body read after it fails.
         link.agent_control()->fail_operation(link.agent_control()->operations() + 1, Error("control stream broke"));
         auto sending = edge_sends(*link.edge_control(), frames::TunnelSync{});
         co_await std::move(sending);
       },
       {"Connection to edge ended: control stream broke"}},
      {"the connection is lost",
       [](MemoryEdgeLink& link) -> asio::awaitable<void> {
         link.end(Error("idle timeout"));
         co_return;
       },
       {"Connection to edge ended: idle timeout"}},
      {"the Edge revokes the token",
       [](MemoryEdgeLink& link) { return edge_sends(*link.edge_control(), frames::Revoke{"token revoked"}); },
       {"Access revoked by edge: token revoked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    bool sampled_while_connected = false;
    auto result = h.serve(after_auth([&](MemoryEdgeLink& link) -> asio::awaitable<void> {
      auto sending = edge_sends(*link.edge_control(), frames::AuthOk{"edge-1", {}});
      co_await std::move(sending);
      (void)co_await edge_reads<frames::Ping>(*link.edge_control());
      // While connected, the figures read this connection's own figures.
      auto sample = h.status.figures()->edge().sample_connection;
      sampled_while_connected = sample && (co_await sample()).has_value();
      link.set_packets_lost(3);  // seen by the figures only if the session samples once more at the end
      co_await c.ending(link);
    }));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(sampled_while_connected);
    EXPECT_EQ(h.warnings(), c.warnings);
    EXPECT_EQ(h.channel.second.snapshot().state, ConnectionState{connection_state::Connected{"edge-1"}});
    EXPECT_EQ(h.link->closes(), 1u) << "the agent did not close the connection it ended";
    const auto edge = h.status.figures()->edge();
    EXPECT_FALSE(edge.connected);
    EXPECT_FALSE(edge.sample_connection) << "the figures still reach an ended connection";
    EXPECT_EQ(edge.packets_lost_before, 3u) << "the last loss count was not read before the end";
  }
}

TEST(ServeConnection, AStopRequestWhileServingEndsQuietlyWithTheWorkersStoppedAndTheConnectionClosed) {
  Harness h;
  auto serving = TaskHandle<Result<ServedConnection>>::start(
      h.runtime.executor(), serve_edge_connection(h.link, h.settings, h.status));
  h.runtime.run([&]() -> asio::awaitable<void> {
    auto& edge = *h.link->edge_control();
    (void)co_await edge_reads<frames::Auth>(edge);
    auto sending = edge_sends(edge, frames::AuthOk{"edge-1", {}});
    co_await std::move(sending);
    (void)co_await edge_reads<frames::Ping>(edge);
  }());
  serving.cancel();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = h.runtime.run(serving.wait());
  // The workers end at their next step, well before the session would give up waiting for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, WORKERS_STOP_WAIT);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(h.warnings().empty()) << "a stop was reported as a lost connection";
  EXPECT_EQ(h.link->closes(), 1u);
  EXPECT_FALSE(h.status.figures()->edge().connected);
}

// The next datagram that reaches the Edge's end, or an empty one when none comes within a second.
asio::awaitable<std::vector<std::uint8_t>> next_reply(test::LossyLinkEnd& edge) {
  std::vector<std::uint8_t> buffer(2048);
  auto got = co_await (edge.receive_datagram_into(buffer) || test::sleep_for(1s));
  if (got.index() == 1 || !std::get<0>(got)) co_return std::vector<std::uint8_t>{};
  buffer.resize(*std::get<0>(got));
  co_return buffer;
}

TEST(ServeConnection, ARefusedDatagramReplyEndsOnlyItsFlowWhileTheSessionServesOn) {
  test::UdpEchoServer server;
  Harness h;
  const protocol::AgentTunnelAssignment bedrock{7, protocol::GameProtocol::MinecraftBedrock, server.port(),
                                                "play.example.net", 19132, false};
  const auto frame = [](std::uint32_t session, std::string_view text) {
    const std::vector<std::uint8_t> payload(text.begin(), text.end());
    return *protocol::encode_datagram(7, session, payload);
  };
  std::vector<std::vector<std::uint8_t>> replies;
  const frames::AuthOk accepted{"edge-1", {bedrock}};
  const frames::Revoke revoke{"done"};
  auto result = h.serve(after_auth([&](MemoryEdgeLink& link) -> asio::awaitable<void> {
    auto sending = edge_sends(*link.edge_control(), accepted);
    co_await std::move(sending);
    (void)co_await edge_reads<frames::Ping>(*link.edge_control());
    auto& datagrams = *link.edge_datagrams();
    EXPECT_TRUE(datagrams.send_datagram(frame(1, "first")));
    replies.push_back(co_await next_reply(datagrams));
    link.agent_datagrams()->refuse_next_sends(1);
    EXPECT_TRUE(datagrams.send_datagram(frame(2, "refused")));
    replies.push_back(co_await next_reply(datagrams));
    EXPECT_TRUE(datagrams.send_datagram(frame(3, "after")));
    replies.push_back(co_await next_reply(datagrams));
    auto revoking = edge_sends(*link.edge_control(), revoke);
    co_await std::move(revoking);
  }));
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<std::vector<std::uint8_t>> expected{frame(1, "first"), {}, frame(3, "after")};
  EXPECT_EQ(replies, expected);
  // The session ended by the Revoke, not by a broken control stream (the probe of the echo server
  // warns before it: an echo is no Bedrock answer).
  ASSERT_FALSE(h.warnings().empty());
  EXPECT_EQ(h.warnings().back(), "Access revoked by edge: done");
}

// The next Ping at the Edge's end; nothing when the stream ends first.
asio::awaitable<std::optional<frames::Ping>> edge_reads_ping(MemoryStream& edge) {
  for (;;) {
    auto reading = protocol::read_control_frame(edge);
    auto frame = co_await std::move(reading);
    if (!frame) co_return std::nullopt;
    if (const auto* ping = std::get_if<frames::Ping>(&*frame)) co_return *ping;
  }
}

// The Edge of a whole connection that the agent's side may break anywhere: takes the Auth, accepts
// it, answers the heartbeat and then revokes the token. It stops at the first step that fails, and
// drops the connection when no heartbeat comes within a second (the agent's write of it failed,
// which the agent itself ignores). `finished` is set once it has stopped touching the link.
asio::awaitable<void> whole_connection_then_revoke(MemoryEdgeLink& link, std::shared_ptr<std::atomic<bool>> finished) {
  struct SetOnEnd {
    std::shared_ptr<std::atomic<bool>> flag;
    ~SetOnEnd() { *flag = true; }
  } set_on_end{std::move(finished)};
  auto& edge = *link.edge_control();
  // Each call is named before it is awaited, and the frames it sends outlive it (see edge_sends).
  const protocol::ControlFrame accepted = frames::AuthOk{"edge-1", {}};
  const protocol::ControlFrame revoke = frames::Revoke{"done"};
  auto reading_auth = protocol::read_control_frame(edge);
  if (!co_await std::move(reading_auth)) co_return;
  auto accepting = protocol::send_control_frame(edge, accepted);
  if (!co_await std::move(accepting)) co_return;
  auto heartbeat = edge_reads_ping(edge) || test::sleep_for(1s);
  auto first = co_await std::move(heartbeat);
  if (first.index() == 1) {
    link.end(Error("no heartbeat from the agent"));
    co_return;
  }
  const auto ping = std::get<0>(first);
  if (!ping) co_return;
  const protocol::ControlFrame pong = frames::Pong{ping->ts_ms};
  auto answering = protocol::send_control_frame(edge, pong);
  if (!co_await std::move(answering)) co_return;
  auto revoking = protocol::send_control_frame(edge, revoke);
  (void)co_await std::move(revoking);
}

// The whole connection with the agent's control stream failing at operation 1, then 2, and so on
// until the connection no longer reaches the failing operation: every error path of the session's
// control stream runs once. Before the auth is complete the attempt fails with the stream's error
// and is never published as connected; after it the connection ends, says why and is closed once.
TEST(ServeConnection, EveryFailingOperationOfTheControlStreamEndsTheConnectionOnceAndSaysWhy) {
  constexpr std::size_t LIMIT = 32;  // far more operations than this connection needs
  const std::string injected = "control stream broke";
  std::size_t nth = 1;
  for (; nth <= LIMIT; ++nth) {
    SCOPED_TRACE(nth);
    Harness h;
    // The Edge's side runs on the harness's runtime and holds its link by reference: it must have
    // stopped before the harness goes, whichever way this round ends.
    const auto edge_finished = std::make_shared<std::atomic<bool>>(false);
    struct EdgeStopsFirst {
      Harness& h;
      std::shared_ptr<std::atomic<bool>> finished;
      ~EdgeStopsFirst() {
        h.runtime.run([this]() -> asio::awaitable<void> {
          h.link->end(Error("round over"));
          co_return;
        }());
        EXPECT_TRUE(test::TestRuntime::wait_until([this] { return finished->load(); })) << "the Edge's side never stopped";
      }
    } edge_stops_first{h, edge_finished};
    h.link->agent_control()->fail_operation(nth, Error(injected));
    auto result = h.serve([edge_finished](MemoryEdgeLink& link) { return whole_connection_then_revoke(link, edge_finished); });
    EXPECT_FALSE(h.status.figures()->edge().connected);
    if (h.link->agent_control()->operations() < nth) {  // the connection ended before the failure
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(h.link->closes(), 1u);
      ASSERT_FALSE(h.warnings().empty());
      EXPECT_EQ(h.warnings().back(), "Access revoked by edge: done");
      break;
    }
    if (!result) {
      // A failed attempt: its connection goes with the last handle, as a QUIC connection's does.
      EXPECT_EQ(format_error_chain(result.error()).rfind(injected, 0), 0u) << format_error_chain(result.error());
      EXPECT_EQ(h.channel.second.snapshot().state, ConnectionState{connection_state::Connecting{}})
          << "a failed attempt was published as connected";
    } else {
      EXPECT_EQ(h.link->closes(), 1u) << "the served connection was not closed exactly once";
      ASSERT_FALSE(h.warnings().empty()) << "the end of the connection was not said";
      EXPECT_TRUE(h.warnings().back().starts_with("Connection to edge ended: ")) << h.warnings().back();
    }
  }
  EXPECT_GT(nth, 3u) << "the auth's operations did not all fail once";
  EXPECT_LE(nth, LIMIT) << "the connection never ended";
}

}  // namespace
}  // namespace velmora::agent
