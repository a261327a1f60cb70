// What the session publishes for the front ends, observed in-process against an Edge on loopback;
// and what its attempts leave behind (sockets, descriptors) over many reconnects.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/edge_session.hpp"
#include "support/descriptors.hpp"
#include "support/log_capture.hpp"
#include "support/test_edge.hpp"
#include "velmora/base/task_handle.hpp"
#include "velmora/quic/endpoint.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
namespace frames = protocol::frames;
using test::open_descriptors;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

EdgeSettings settings_for(const test::TestEdge& edge) {
  EdgeSettings settings;
  settings.edge_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), edge.port());
  settings.server_name = "localhost";
  settings.token = "agent-token";
  settings.ca_cert_pem = edge.ca_pem();
  settings.local_host = asio::ip::make_address("127.0.0.1");
  return settings;
}

// `run_edge_session` as a task on a runtime thread of its own. Cancelled (and awaited, bounded)
// at the end, so nothing it made outlives the test.
class RunningSession {
 public:
  RunningSession(EdgeSettings settings, SessionStatusSender status)
      : task_(TaskHandle<void>::start(io_.get_executor(), run_edge_session(std::move(settings), std::move(status)))) {
    runner_ = std::thread([this] { io_.run(); });
  }
  ~RunningSession() {
    if (task_.running()) cancel();
    work_.reset();
    io_.stop();
    runner_.join();
  }
  // Cancels the session and waits for its end; gives whether it ended.
  bool cancel() {
    task_.cancel();
    return eventually([this] { return !task_.running(); }, 5s);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  TaskHandle<void> task_;
  std::thread runner_;
};

TEST(EdgeSessionStatus, FollowsAuthenticationRevocationAndRefusal) {
  const protocol::AgentTunnelAssignment tunnel{9, protocol::GameProtocol::MinecraftJava, 25565, "play.example.net", 25565, false};
  test::TestEdge edge({.tunnels = {tunnel}});
  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  EXPECT_EQ(receiver.snapshot(), initial_session_status());
  RunningSession session(settings_for(edge), sender);

  const SessionStatus connected{connection_state::Connected{"edge-test-1"}, {tunnel}};
  EXPECT_TRUE(eventually([&] { return receiver.snapshot() == connected; }, 10s));

  // Revoked, and refused on the way back: the tunnels of the last connection stay listed.
  edge.set_reject_reason("no longer welcome");
  ASSERT_TRUE(edge.send(frames::Revoke{"bye"}));
  EXPECT_TRUE(eventually([&] {
    auto s = receiver.snapshot();
    return std::holds_alternative<connection_state::AccessRejected>(s.state) && s.tunnels == connected.tunnels;
  }, 10s));

  // Accepted again.
  edge.set_reject_reason(std::nullopt);
  EXPECT_TRUE(eventually([&] { return receiver.snapshot() == connected; }, 10s));
  EXPECT_TRUE(session.cancel());
}

// An Edge that completes the handshake, reads the auth and then says nothing: our own keep-alives
// hold the connection open, so only the auth deadline ends the attempt, as a failure with back-off.
TEST(EdgeSessionStatus, AnUnansweredAuthFailsTheAttemptAtItsDeadline) {
  test::LogCapture logs;
  test::TestEdge edge({.answer_auth = false});
  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  EdgeSettings settings = settings_for(edge);
  settings.auth_reply_timeout = 300ms;
  RunningSession session(std::move(settings), sender);

  // The first attempt times out, and the next one (500 ms later) authenticates again.
  EXPECT_TRUE(edge.wait_for_frames<frames::Auth>(2, 10s)) << edge.frames_of<frames::Auth>().size() << " auth frames";
  EXPECT_TRUE(std::holds_alternative<connection_state::Reconnecting>(receiver.snapshot().state) ||
              std::holds_alternative<connection_state::Connecting>(receiver.snapshot().state));
  EXPECT_TRUE(session.cancel());
  const std::string said = "Could not connect to edge " + edge.address() +
                           ": the edge did not answer the auth within 300ms, retrying in 500ms";
  bool found = false;
  for (const auto& e : logs.events_for(log::targets::agent)) found = found || e.message == said;
  EXPECT_TRUE(found) << "missing: " << said;
}

// The session makes a fresh endpoint for every attempt and runs for months: refused, revoked and
// ended attempts, and an Edge that goes away and comes back, must each leave nothing behind.
TEST(EdgeSessionResources, EveryAttemptReleasesItsEndpoint) {
  const std::size_t endpoints_before = quic::live_endpoints();
  const protocol::AgentTunnelAssignment tunnel{9, protocol::GameProtocol::MinecraftJava, 25565, "play.example.net", 25565, false};
  test::TestEdge edge({.tunnels = {tunnel}});
  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  // The rounds end connections right after their auth on purpose; the back-off for that is not
  // what this test is about.
  EdgeSettings settings = settings_for(edge);
  settings.quick_end = 0ms;
  RunningSession session(std::move(settings), sender);

  auto connected = [&] { return std::holds_alternative<connection_state::Connected>(receiver.snapshot().state); };
  auto rejected = [&] { return std::holds_alternative<connection_state::AccessRejected>(receiver.snapshot().state); };
  // Connected: the Edge's socket and the one attempt's.
  auto endpoints_are = [&](std::size_t n) {
    return eventually([&] { return quic::live_endpoints() == endpoints_before + n; }, 5s);
  };
  ASSERT_TRUE(eventually(connected, 10s));
  ASSERT_TRUE(endpoints_are(2)) << quic::live_endpoints();
  const std::size_t fds_connected = open_descriptors();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Revoked, then refused once: two attempts end.
    edge.set_reject_reason("not now");
    ASSERT_TRUE(edge.send(frames::Revoke{"bye"}));
    ASSERT_TRUE(eventually(rejected, 10s));
    edge.set_reject_reason(std::nullopt);
    ASSERT_TRUE(eventually(connected, 10s));
    // The Edge goes away and comes back on the same port.
    edge.shut_down();
    ASSERT_TRUE(eventually([&] { return !connected(); }, 10s));
    edge.start();
    ASSERT_TRUE(eventually(connected, 20s));
    EXPECT_TRUE(endpoints_are(2)) << quic::live_endpoints();
    // At most what was open then: a probe of the tunnel may have had its socket open at that moment.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds_connected; }, 5s)) << open_descriptors() << " vs " << fds_connected;
  }

  // Cancelled: the last attempt's endpoint goes too.
  EXPECT_TRUE(session.cancel());
  EXPECT_TRUE(endpoints_are(1)) << quic::live_endpoints();
}

}  // namespace
}  // namespace velmora::agent
