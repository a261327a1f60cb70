// The probes as the backend prober runs them: on a multi-threaded io_context, many at once,
// against real loopback sockets. The outcome texts for each kind of backend are covered through
// the binary (probe_command_test.cpp); here it is the wire bytes, the sockets and cancellation.
#include <gtest/gtest.h>


#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/descriptors.hpp"
#include "support/game_answers.hpp"
#include "support/free_ports.hpp"
#include "support/scripted_servers.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::protocol {
namespace {

using namespace std::chrono_literals;
using test::ByteString;
using test::descriptors_added;
using test::open_descriptor_set;
using test::ScriptedTcpServer;
using test::ScriptedUdpServer;
using test::TcpScript;

// An io_context run by several threads, as in the agent.
class Runtime {
 public:
  explicit Runtime(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs every probe at once and waits for all outcomes (bounded by the probes' own limits).
  std::vector<ProbeOutcome> run_all(std::vector<asio::awaitable<ProbeOutcome>> probes) {
    std::vector<std::future<ProbeOutcome>> futures;
    for (auto& p : probes) futures.push_back(asio::co_spawn(io_, std::move(p), asio::use_future));
    std::vector<ProbeOutcome> outcomes;
    for (auto& f : futures) {
      if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "probe did not finish";
        outcomes.push_back({});
        continue;
      }
      outcomes.push_back(f.get());
    }
    return outcomes;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

asio::ip::tcp::endpoint tcp_target(std::uint16_t port, const char* address = "127.0.0.1") {
  return {asio::ip::make_address(address), port};
}
asio::ip::udp::endpoint udp_target(std::uint16_t port, const char* address = "127.0.0.1") {
  return {asio::ip::make_address(address), port};
}

TEST(JavaProbeTest, SendsHandshakeAndStatusRequestThenCloses) {
  ScriptedTcpServer server({.read_before_reply = 19, .reply = test::java_status_answer(test::SAMPLE_STATUS_JSON)});
  Runtime rt(2);
  std::vector<asio::awaitable<ProbeOutcome>> probes;
  probes.push_back(probe_java_status(tcp_target(server.port())));
  auto outcomes = rt.run_all(std::move(probes));
  EXPECT_EQ(outcomes[0], (ProbeOutcome{true, "minecraft_java status verified"}));

  ASSERT_TRUE(server.wait_for_ended(1, 5s)) << "the probe left its connection open";
  ByteString expected = build_status_handshake(server.port());
  expected.insert(expected.end(), STATUS_REQUEST.begin(), STATUS_REQUEST.end());
  EXPECT_EQ(server.received().at(0), expected);
}

TEST(JavaProbeTest, ReachesAnIpv6Backend) {
  ScriptedTcpServer server({.read_before_reply = 19, .reply = test::java_status_answer(test::SAMPLE_STATUS_JSON)}, "::1");
  Runtime rt(1);
  std::vector<asio::awaitable<ProbeOutcome>> probes;
  probes.push_back(probe_java_status(tcp_target(server.port(), "::1")));
  EXPECT_EQ(rt.run_all(std::move(probes))[0], (ProbeOutcome{true, "minecraft_java status verified"}));
}

// The doctor reads the whole status, an icon of many kilobytes included, past the probe's single
// read; the verdict is the probe's own.
TEST(JavaProbeTest, ReadsAWholeStatusLargerThanOneRead) {
  const std::string json = R"({"version":{"name":"1.21.1","protocol":767},"favicon":"data:image/png;base64,)" +
                           std::string(3 * JAVA_READ_BUFFER_SIZE, 'A') + R"("})";
  ScriptedTcpServer server({.read_before_reply = 19, .reply = test::java_status_answer(json)});
  Runtime rt(2);
  auto reading = asio::co_spawn(rt.io(), read_java_status(tcp_target(server.port())), asio::use_future);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const JavaStatusReply reply = reading.get();
  EXPECT_EQ(reply.outcome, (ProbeOutcome{true, "minecraft_java status verified"}));
  EXPECT_EQ(reply.status_json, json);
}

// The prober runs every 30 s per tunnel for months: no outcome may leave a socket behind, and
// probes of many tunnels run side by side on the same threads.
TEST(JavaProbeTest, ManyConcurrentProbesOnManyThreadsReleaseEverySocket) {
  ScriptedTcpServer answering({.read_before_reply = 19, .reply = test::java_status_answer(test::SAMPLE_STATUS_JSON)});
  ScriptedTcpServer closing({.close_after_reply = true});
  test::ClosedTcpPort closed;
  const std::uint16_t closed_port = closed.port();
  const auto before = open_descriptor_set();
  {
    Runtime rt(4);
    std::vector<asio::awaitable<ProbeOutcome>> probes;
    constexpr int ROUNDS = 40;
    for (int i = 0; i < ROUNDS; ++i) {
      probes.push_back(probe_java_status(tcp_target(answering.port())));
      probes.push_back(probe_java_status(tcp_target(closing.port())));
      probes.push_back(probe_java_status(tcp_target(closed_port)));
    }
    auto outcomes = rt.run_all(std::move(probes));
    for (int i = 0; i < ROUNDS; ++i) {
      EXPECT_EQ(outcomes[3 * i], (ProbeOutcome{true, "minecraft_java status verified"}));
      EXPECT_FALSE(outcomes[3 * i + 1].ok);
      EXPECT_EQ(outcomes[3 * i + 2], (ProbeOutcome{false, "connect error: Connection refused"}));
    }
    EXPECT_TRUE(answering.wait_for_ended(ROUNDS, 5s));
    EXPECT_TRUE(closing.wait_for_ended(ROUNDS, 5s));
  }
  EXPECT_EQ(descriptors_added(before, open_descriptor_set()), "");
}

// A caller like the prober: it wants the outcome of a cancelled probe, not an exception.
asio::awaitable<ProbeOutcome> outcome_of(asio::awaitable<ProbeOutcome> probe) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(probe);
}

// A probe started by a caller on its own strand, and a cancellation signal the caller emits from
// that strand (a signal is not thread-safe: it must be emitted where the caller runs).
class CancellableProbe {
 public:
  CancellableProbe(Runtime& rt, asio::awaitable<ProbeOutcome> probe) : strand_(asio::make_strand(rt.io())) {
    auto done = std::make_shared<std::promise<ProbeOutcome>>();
    outcome = done->get_future();
    asio::co_spawn(strand_, outcome_of(std::move(probe)),
                   asio::bind_cancellation_slot(cancel_.slot(), [done](std::exception_ptr e, ProbeOutcome o) {
                     if (e) done->set_exception(e); else done->set_value(std::move(o));
                   }));
  }

  void cancel() {
    std::promise<void> emitted;
    asio::post(strand_, [&] {
      cancel_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }

  std::future<ProbeOutcome> outcome;

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal cancel_;
};

// The session cancels its workers when the Edge connection ends; a probe waiting on a silent
// backend must give up at once (not after its 2 s limit), give an outcome rather than throw, and
// release its socket. Cancelled at once, or while waiting for the answer.
TEST(JavaProbeTest, CancellationEndsTheProbeAndReleasesTheSocket) {
  for (bool wait_for_request : {false, true}) {
    SCOPED_TRACE(wait_for_request ? "cancelled while reading" : "cancelled at once");
    ScriptedTcpServer silent({});
    Runtime rt(2);
    CancellableProbe probe(rt, probe_java_status(tcp_target(silent.port())));
    auto& outcome = probe.outcome;
    if (wait_for_request) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline &&
             (silent.received().empty() || silent.received()[0].size() < 19)) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(silent.received().size(), 1u);
    }
    probe.cancel();
    ASSERT_EQ(outcome.wait_for(1500ms), std::future_status::ready) << "cancellation was not honoured";
    ProbeOutcome o;
    ASSERT_NO_THROW(o = outcome.get());
    EXPECT_FALSE(o.ok) << o.detail;
    if (wait_for_request) {
      EXPECT_EQ(o.detail, "read error: " + std::error_code(asio::error::operation_aborted).message());
    }
    EXPECT_TRUE(silent.wait_for_ended(silent.received().size(), 1500ms)) << "socket still open after cancellation";
  }
}

TEST(BedrockProbeTest, CancellationEndsTheProbe) {
  ScriptedUdpServer silent(std::nullopt);
  Runtime rt(2);
  CancellableProbe probe(rt, probe_bedrock_pong(udp_target(silent.port())));
  auto& outcome = probe.outcome;
  ASSERT_TRUE(silent.wait_for_datagrams(1, 5s));
  probe.cancel();
  ASSERT_EQ(outcome.wait_for(1500ms), std::future_status::ready) << "cancellation was not honoured";
  ProbeOutcome o;
  ASSERT_NO_THROW(o = outcome.get());
  EXPECT_FALSE(o.ok);
}

TEST(BedrockProbeTest, SendsOnePingAndAcceptsThePong) {
  ScriptedUdpServer server(test::bedrock_pong(test::SAMPLE_BEDROCK_STATUS));
  Runtime rt(2);
  const auto now_ms = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = now_ms();
  std::vector<asio::awaitable<ProbeOutcome>> probes;
  probes.push_back(probe_bedrock_pong(udp_target(server.port())));
  EXPECT_EQ(rt.run_all(std::move(probes))[0], (ProbeOutcome{true, "minecraft_bedrock raknet pong verified"}));
  const std::uint64_t after = now_ms();

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  const ByteString& ping = got[0];
  ASSERT_EQ(ping.size(), 33u);
  EXPECT_EQ(ping[0], 0x01);
  std::uint64_t stamp = 0;
  for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | ping[i];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(ByteString(ping.begin() + 9, ping.begin() + 25), ByteString(RAKNET_MAGIC.begin(), RAKNET_MAGIC.end()));
  EXPECT_EQ(std::string(ping.begin() + 25, ping.begin() + 32), "KORVALE");
  EXPECT_EQ(ping[32], 0x01);
}

TEST(BedrockProbeTest, ReachesAnIpv6Backend) {
  ScriptedUdpServer server(test::bedrock_pong(test::SAMPLE_BEDROCK_STATUS), "::1");
  Runtime rt(1);
  std::vector<asio::awaitable<ProbeOutcome>> probes;
  probes.push_back(probe_bedrock_pong(udp_target(server.port(), "::1")));
  EXPECT_EQ(rt.run_all(std::move(probes))[0], (ProbeOutcome{true, "minecraft_bedrock raknet pong verified"}));
}

TEST(BedrockProbeTest, ManyConcurrentProbesOnManyThreadsReleaseEverySocket) {
  ScriptedUdpServer answering(test::bedrock_pong(test::SAMPLE_BEDROCK_STATUS));
  ScriptedUdpServer silent(std::nullopt);
  const auto before = open_descriptor_set();
  {
    Runtime rt(4);
    std::vector<asio::awaitable<ProbeOutcome>> probes;
    constexpr int ROUNDS = 40;
    for (int i = 0; i < ROUNDS; ++i) {
      probes.push_back(probe_bedrock_pong(udp_target(answering.port())));
      probes.push_back(probe_bedrock_pong(udp_target(silent.port())));
    }
    auto outcomes = rt.run_all(std::move(probes));
    for (int i = 0; i < ROUNDS; ++i) {
      EXPECT_EQ(outcomes[2 * i], (ProbeOutcome{true, "minecraft_bedrock raknet pong verified"}));
      EXPECT_EQ(outcomes[2 * i + 1], (ProbeOutcome{false, "udp recv timeout"}));
    }
    EXPECT_EQ(answering.received().size(), static_cast<std::size_t>(ROUNDS)) << "exactly one ping per probe";
  }
  EXPECT_EQ(descriptors_added(before, open_descriptor_set()), "");
}

}  // namespace
}  // namespace velmora::protocol
