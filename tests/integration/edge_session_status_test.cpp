// What the session publishes for the front ends, observed in-process against an Edge on loopback.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <thread>

#include "lib/edge_session.hpp"
#include "support/test_edge.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
namespace frames = protocol::frames;

bool eventually(const SessionStatusReceiver& receiver, const std::function<bool(const SessionStatus&)>& pred,
                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(receiver.snapshot())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred(receiver.snapshot());
}

TEST(EdgeSessionStatus, FollowsAuthenticationRevocationAndRefusal) {
  const protocol::AgentTunnelAssignment tunnel{9, protocol::GameProtocol::MinecraftJava, 25565, "play.example.net", 25565, false};
  test::TestEdge edge({.tunnels = {tunnel}});

  EdgeSettings settings;
  settings.edge_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), edge.port());
  settings.server_name = "localhost";
  settings.token = "agent-token";
  settings.ca_cert_pem = edge.ca_pem();
  settings.local_host = asio::ip::make_address("127.0.0.1");

  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  EXPECT_EQ(receiver.snapshot(), initial_session_status());

  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, run_edge_session(settings, sender),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  const SessionStatus connected{connection_state::Connected{"edge-test-1"}, {tunnel}};
  EXPECT_TRUE(eventually(receiver, [&](const SessionStatus& s) { return s == connected; }, 10s));

  // Revoked, and refused on the way back: the tunnels of the last connection stay listed.
  edge.set_reject_reason("no longer welcome");
  ASSERT_TRUE(edge.send(frames::Revoke{"bye"}));
  EXPECT_TRUE(eventually(receiver, [&](const SessionStatus& s) {
    return std::holds_alternative<connection_state::AccessRejected>(s.state) && s.tunnels == connected.tunnels;
  }, 10s));

  // Accepted again.
  edge.set_reject_reason(std::nullopt);
  EXPECT_TRUE(eventually(receiver, [&](const SessionStatus& s) { return s == connected; }, 10s));

  asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace velmora::agent
