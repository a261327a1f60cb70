// The heartbeat and probe task against local servers: the first pass leaves at once, starts with the
// ping and reports every tunnel once, live or dead; cancelling ends it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "lib/probe_task.hpp"
#include "support/fake_java_server.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
namespace frames = protocol::frames;

// A send half that decodes and keeps every frame written to it.
struct FrameSink {
  std::mutex mutex;
  std::vector<protocol::ControlFrame> frames;
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) {
    auto frame = protocol::decode_control_frame(data.subspan(4));
    std::lock_guard lock(mutex);
    if (frame) frames.push_back(*frame);
    co_return Result<void>{};
  }
  std::vector<protocol::ControlFrame> seen() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

TEST(ProbeTask, FirstPassPingsThenReportsEveryTunnel) {
  test::FakeJavaStatusServer live;
  const auto dead = test::unused_tcp_port();
  auto tunnels = std::make_shared<TunnelTable>();
  tunnels->insert_or_assign(1, {1, protocol::GameProtocol::MinecraftJava, live.port(), "a.example.net", 25565, false});
  tunnels->insert_or_assign(2, {2, protocol::GameProtocol::MinecraftJava, dead, "b.example.net", 25565, false});
  // Same local port as tunnel 1: probed and reported on its own.
  tunnels->insert_or_assign(3, {3, protocol::GameProtocol::MinecraftJava, live.port(), "c.example.net", 25565, false});

  asio::io_context io;
  auto sink = std::make_shared<FrameSink>();
  auto writer = std::make_shared<ControlWriter>(io.get_executor(), sink);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, run_probe_task(30s, writer, tunnels, asio::ip::make_address("127.0.0.1")),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sink->seen().size() < 4 && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
  // No second pass before the period is over.
  io.run_for(300ms);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(1s);
  EXPECT_TRUE(ended);

  auto seen = sink->seen();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<frames::Ping>(seen[0]));
  std::map<std::uint32_t, frames::ProbeReport> reports;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto& report = std::get<frames::ProbeReport>(seen[i]);
    reports.emplace(report.tunnel_id, report);
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1], (frames::ProbeReport{1, true, "minecraft_java status verified"}));
  EXPECT_EQ(reports[3], (frames::ProbeReport{3, true, "minecraft_java status verified"}));
  EXPECT_FALSE(reports[2].ok);
  EXPECT_EQ(reports[2].detail.rfind("connect error: ", 0), 0u) << reports[2].detail;
}

}  // namespace
}  // namespace velmora::agent
