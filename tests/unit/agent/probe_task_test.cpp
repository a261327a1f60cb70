// The heartbeat and probe task against local servers: the first pass leaves at once, starts with the
// ping and reports every tunnel once, live or dead; cancelling ends it. Table changes during a pass
// count from the next pass, and ticks missed during a long pass fire at once after it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "java_tunnel.hpp"
#include "probes/probe_task.hpp"
#include "support/fake_java_server.hpp"
#include "support/free_ports.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_servers.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
namespace frames = protocol::frames;

using Clock = std::chrono::steady_clock;

// A send half that decodes and keeps every frame written to it, with the time it was written.
struct FrameSink {
  std::mutex mutex;
  std::vector<protocol::ControlFrame> frames;
  std::vector<Clock::time_point> times;
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) {
    auto frame = protocol::decode_control_frame(data.subspan(4));
    std::lock_guard lock(mutex);
    if (frame) {
      frames.push_back(*frame);
      times.push_back(Clock::now());
    }
    co_return Result<void>{};
  }
  std::vector<protocol::ControlFrame> seen() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::vector<Clock::time_point> seen_at() {
    std::lock_guard lock(mutex);
    return times;
  }
};

bool is_ping(const protocol::ControlFrame& f) { return std::holds_alternative<frames::Ping>(f); }

// The reports of each pass, in order: a pass is what follows one Ping up to the next.
std::vector<std::vector<std::uint32_t>> reports_by_pass(const std::vector<protocol::ControlFrame>& seen) {
  std::vector<std::vector<std::uint32_t>> passes;
  for (const auto& f : seen) {
    if (is_ping(f)) {
      passes.emplace_back();
    } else if (!passes.empty()) {
      passes.back().push_back(std::get<frames::ProbeReport>(f).tunnel_id);
    }
  }
  return passes;
}

using test::java_tunnel;

// Polls `pred` until it holds, at most `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The probe task on a runtime thread of its own, with a table the test changes while it runs.
class RunningProbeTask {
 public:
  RunningProbeTask(std::chrono::milliseconds interval, std::shared_ptr<TunnelTable> tunnels)
      : sink_(std::make_shared<FrameSink>()), work_(asio::make_work_guard(io_)) {
    auto writer = std::make_shared<ControlWriter>(io_.get_executor(), sink_);
    asio::co_spawn(io_, run_probe_task(interval, writer, std::move(tunnels), asio::ip::make_address("127.0.0.1")),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { ended_ = true; }));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningProbeTask() {
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(eventually([this] { return ended_.load(); }, 10s)) << "the cancelled probe task did not end";
    work_.reset();
    io_.stop();
    thread_.join();
  }
  FrameSink& sink() { return *sink_; }

 private:
  // The signal outlives the runtime, whose destruction may still touch the task's slot.
  asio::cancellation_signal cancel_;
  std::atomic<bool> ended_{false};
  asio::io_context io_;
  std::shared_ptr<FrameSink> sink_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(ProbeTask, FirstPassPingsThenReportsEveryTunnel) {
  test::FakeJavaStatusServer live;
  const test::ClosedTcpPort dead_port;
  const auto dead = dead_port.port();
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

TEST(ProbeTask, TableChangesDuringAPassCountFromTheNextPass) {
  // Servers that accept and never answer: each probe of them takes its full 2s receive limit,
  // which holds the pass while the table changes.
  test::ScriptedTcpServer silent_a({}), silent_b({});
  test::FakeJavaStatusServer live;
  auto tunnels = std::make_shared<TunnelTable>();
  tunnels->insert_or_assign(1, java_tunnel(1, silent_a.port()));
  tunnels->insert_or_assign(2, java_tunnel(2, silent_b.port()));
  RunningProbeTask task(100ms, tunnels);

  // Whichever silent tunnel the pass probes first, the other one is removed while it waits.
  ASSERT_TRUE(eventually([&] { return !silent_a.received().empty() || !silent_b.received().empty(); }, 10s));
  // One probe at a time: the other silent server hears nothing until this probe's limit is up.
  EXPECT_TRUE(silent_a.received().empty() || silent_b.received().empty());
  const std::uint32_t first = silent_a.received().empty() ? 2 : 1;
  const std::uint32_t removed = first == 1 ? 2 : 1;
  tunnels->erase(removed);
  tunnels->insert_or_assign(3, java_tunnel(3, live.port()));

  // The next pass (started at once: its tick fell due long ago) reports the live tunnel too.
  ASSERT_TRUE(eventually([&] { auto p = reports_by_pass(task.sink().seen()); return p.size() >= 2 && p[1].size() == 2; }, 20s))
      << ::testing::PrintToString(reports_by_pass(task.sink().seen()));
  auto passes = reports_by_pass(task.sink().seen());
  EXPECT_EQ(passes[0], (std::vector<std::uint32_t>{first, removed}));  // removed, still probed
  std::sort(passes[1].begin(), passes[1].end());
  EXPECT_EQ(passes[1], (std::vector<std::uint32_t>{std::min(first, 3u), std::max(first, 3u)}));
}

TEST(ProbeTask, TicksMissedDuringALongPassFireAtOnceAfterIt) {
  constexpr auto interval = 300ms;
  test::ScriptedTcpServer silent({});
  auto tunnels = std::make_shared<TunnelTable>();
  tunnels->insert_or_assign(1, java_tunnel(1, silent.port()));
  RunningProbeTask task(interval, tunnels);

  // The first pass waits about 2s on the silent server; later passes have nothing to probe.
  ASSERT_TRUE(eventually([&] { return !silent.received().empty(); }, 10s));
  tunnels->erase(1);
  // Wait for the report and for pings well past the catch-up.
  ASSERT_TRUE(eventually([&] { return task.sink().seen().size() >= 2 + 6 + 3; }, 20s));
  const auto seen = task.sink().seen();
  const auto at = task.sink().seen_at();
  ASSERT_TRUE(is_ping(seen[0]));
  ASSERT_TRUE(std::holds_alternative<frames::ProbeReport>(seen[1]));
  const auto pass = at[1] - at[0];
  ASSERT_GE(pass, 1500ms);  // the probe's own limit held the pass

  // Every tick that fell due during the pass follows the report without waiting for the period;
  // without the catch-up only one ping could come within a period of it.
  const auto missed = static_cast<std::size_t>(pass / interval);
  std::size_t right_after = 0;
  for (std::size_t i = 2; i < seen.size(); ++i) {
    ASSERT_TRUE(is_ping(seen[i]));
    if (at[i] - at[1] < interval / 2) ++right_after;
  }
  EXPECT_GE(right_after, std::min<std::size_t>(missed, 3)) << "pass took " << (pass / 1ms) << " ms";
  EXPECT_LE(right_after, missed + 1);
  // Caught up: the last pings are a period apart again.
  EXPECT_GE(at[seen.size() - 1] - at[seen.size() - 2], interval / 2);
}

}  // namespace
}  // namespace velmora::agent

namespace velmora::agent {
namespace {

TEST(ProbeTask, ALongListIsSpreadOverThePeriodAndItsStateChangesAreSaidInAFewLines) {
  test::LogCapture logs;
  const test::ClosedTcpPort dead;
  constexpr std::uint32_t COUNT = 100;
  constexpr auto INTERVAL = 1000ms;
  auto tunnels = std::make_shared<TunnelTable>();
  for (std::uint32_t id = 1; id <= COUNT; ++id) tunnels->insert_or_assign(id, java_tunnel(id, dead.port()));
  auto figures = std::make_shared<SessionFigures>();

  asio::io_context io;
  auto sink = std::make_shared<FrameSink>();
  auto writer = std::make_shared<ControlWriter>(io.get_executor(), sink);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, run_probe_task(INTERVAL, writer, tunnels, asio::ip::make_address("127.0.0.1"), figures),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  const auto deadline = Clock::now() + 10s;
  while (sink->seen().size() < 1 + COUNT && Clock::now() < deadline) io.run_for(20ms);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(1s);
  EXPECT_TRUE(ended);

  const auto seen = sink->seen();
  const auto at = sink->seen_at();
  ASSERT_GE(seen.size(), 1 + COUNT);
  ASSERT_TRUE(is_ping(seen[0]));
  // The first PROBES_AT_ONCE go at once, the rest one every INTERVAL / COUNT: the pass fills most
  // of the period instead of a burst of a hundred connections.
  EXPECT_LT(at[PROBES_AT_ONCE] - at[0], INTERVAL / 4);
  EXPECT_GE(at[COUNT] - at[0], (INTERVAL / COUNT) * (COUNT - PROBES_AT_ONCE - 1));
  EXPECT_LT(at[COUNT] - at[0], INTERVAL * 3);

  std::size_t down = 0, summaries = 0;
  for (const auto& e : logs.events_for(log::targets::agent)) {
    if (e.level != log::Level::warn) continue;
    if (e.message.find("is not answering") != std::string::npos) ++down;
    if (e.message == "... and 80 more tunnels' local servers changed state in this probe pass (the interface and "
                     "`status` show each)") {
      ++summaries;
    }
  }
  EXPECT_EQ(down, PROBE_CHANGES_LOGGED);
  EXPECT_EQ(summaries, 1u);
  for (std::uint32_t id = 1; id <= COUNT; ++id) {
    EXPECT_EQ(figures->tunnel(id)->local_server.load(), LocalServerState::Down) << "every tunnel's state is kept";
  }
}

}  // namespace
}  // namespace velmora::agent
