// `velmora-agent probe` against every kind of local backend: the real binary, real loopback
// servers, the OK or FAILED line, the exit status, and the 2 s step limits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/game_answers.hpp"
#include "support/process.hpp"
#include "support/free_ports.hpp"
#include "support/scripted_servers.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ByteString;
using test::ScriptedTcpServer;
using test::ScriptedUdpServer;
using test::TcpScript;

ByteString raw(std::string_view s) { return ByteString(s.begin(), s.end()); }

// The size of the handshake and status request the Java probe sends: a server that reads them
// before answering behaves like a real one.
constexpr std::size_t JAVA_REQUEST_SIZE = 19;

// One probe run and what it should print.
struct ProbeCase {
  const char* name;
  const char* protocol;      // command-line text
  std::function<std::uint16_t()> backend;  // starts the backend (kept alive by the case) and gives its port
  bool ok;
  std::string detail;        // the exact detail, or its start when `detail_is_prefix`
  bool detail_is_prefix = false;
  bool waits_for_a_limit = false;  // the outcome comes from a 2 s step limit
};

struct ProbeRun {
  test::ProcessResult result;
  std::chrono::milliseconds elapsed;
};

ProbeRun run_probe(const char* protocol, std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  auto result = test::run_process(test::agent_binary(),
                                  {.args = {"probe", "--protocol", protocol, "--port", std::to_string(port)},
                                   .env = {{"SPDLOG_LEVEL", std::nullopt}}},
                                  15s);
  return {std::move(result),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST(ProbeCommandTest, EveryKindOfBackendGivesItsLine) {
  // Backends stay up until every probe has run. The cases that wait for a limit run side by side
  // in the background; the others one after another meanwhile, so that a loaded machine cannot
  // starve a backend for the 2s a probe gives it.
  std::vector<std::shared_ptr<void>> backends;
  const auto tcp = [&](TcpScript script) {
    return [&backends, script] {
      auto server = std::make_shared<ScriptedTcpServer>(script);
      backends.push_back(server);
      return server->port();
    };
  };
  const auto udp = [&](std::optional<ByteString> reply) {
    return [&backends, reply] {
      auto server = std::make_shared<ScriptedUdpServer>(reply);
      backends.push_back(server);
      return server->port();
    };
  };
  const auto closed_tcp_port = [&backends] {
    auto reserved = std::make_shared<test::ClosedTcpPort>();
    backends.push_back(reserved);
    return reserved->port();
  };
  const auto answers = [](ByteString reply) {
    return TcpScript{.read_before_reply = JAVA_REQUEST_SIZE, .reply = std::move(reply)};
  };
  const std::string non_mc = "non-minecraft backend: ";
  const std::string bad_answer = non_mc + "invalid server response: ";

  const ProbeCase cases[] = {
      {"java server", "minecraft-java", tcp(answers(test::java_status_answer(test::SAMPLE_STATUS_JSON))), true,
       "minecraft_java status verified"},
      {"answer cut inside the length", "minecraft-java", tcp(answers({0x80})), true,
       "minecraft_java partial status verified"},
      {"answer of length and id only", "minecraft-java", tcp(answers({0x7F, 0x00})), true,
       "minecraft_java partial status verified"},
      // The system's text follows; Windows words it its own way.
      {"closed port", "minecraft-java", closed_tcp_port, false,
       test::agent_is_windows_build() ? "connect error: " : "connect error: Connection refused",
       test::agent_is_windows_build()},
      {"port 0", "minecraft-java", [] { return std::uint16_t{0}; }, false, "connect error: ", true},
      {"accepts and never answers", "minecraft-java", tcp({}), false, "read timeout", false, true},
      {"http server", "minecraft-java", tcp(answers(raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"))),
       false, non_mc + "forbidden non-game protocol detected: http"},
      {"ssh server", "minecraft-java", tcp({.reply = raw("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")}), false,
       non_mc + "forbidden non-game protocol detected: ssh"},
      {"garbage", "minecraft-java", tcp(answers(raw("garbage, not a game\n"))), false,
       bad_answer + "unexpected status response packet id"},
      {"six-byte varint", "minecraft-java", tcp(answers({0x80, 0x80, 0x80, 0x80, 0x80, 0x01})), false,
       non_mc + "invalid handshake: varint exceeds 5 bytes"},
      {"huge length", "minecraft-java", tcp(answers({0x81, 0x80, 0x80, 0x01, 0x00, 0x02, '{', '}'})), false,
       bad_answer + "server packet length out of range"},
      {"json array", "minecraft-java", tcp(answers({0x06, 0x00, 0x04, '[', '1', ']', ' '})), false,
       bad_answer + "status response is not JSON"},
      {"closes after the request", "minecraft-java", tcp({.read_before_reply = JAVA_REQUEST_SIZE, .close_after_reply = true}),
       false, "empty response from local backend"},
      // The close may beat the request: then the write or the read fails instead.
      {"closes at once", "minecraft-java", tcp({.close_after_reply = true}), false, "", true},
      {"bedrock server", "minecraft-bedrock", udp(test::bedrock_pong(test::SAMPLE_BEDROCK_STATUS)), true,
       "minecraft_bedrock raknet pong verified"},
      {"silent udp port", "minecraft-bedrock", udp(std::nullopt), false, "udp recv timeout", false, true},
      {"udp echo of garbage", "minecraft-bedrock", udp(raw("\x90garbage")), false,
       "non-bedrock backend: invalid server response: non-raknet server response"},
      {"udp empty datagram", "minecraft-bedrock", udp(ByteString{}), false,
       "non-bedrock backend: invalid server response: empty response"},
      {"bedrock port 0", "minecraft-bedrock", [] { return std::uint16_t{0}; }, false, "udp send error: ", true},
  };

  std::vector<std::future<ProbeRun>> runs;
  for (const auto& c : cases) {
    const std::uint16_t port = c.backend();
    if (c.waits_for_a_limit) {
      runs.push_back(std::async(std::launch::async, [&c, port] { return run_probe(c.protocol, port); }));
    } else {
      std::promise<ProbeRun> done;
      done.set_value(run_probe(c.protocol, port));
      runs.push_back(done.get_future());
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ProbeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const ProbeRun run = runs[i].get();
    const auto& r = run.result;
    ASSERT_FALSE(r.timed_out) << "the probe hung";
    const std::string& line = c.ok ? r.out : r.err;
    const std::string& other = c.ok ? r.err : r.out;
    const std::string head = c.ok ? "OK: " : "FAILED: ";
    EXPECT_EQ(r.exit_status, c.ok ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(other, "");
    if (c.detail_is_prefix) {
      EXPECT_TRUE(line.starts_with(head + c.detail)) << line;
      EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << line;
    } else {
      EXPECT_EQ(line, head + c.detail + "\n");
    }
    if (c.waits_for_a_limit) {
      EXPECT_GE(run.elapsed, 1900ms) << "gave up before the 2s limit";
    }
    // No step waits past its own limit: even the slowest outcome is in well before two limits.
    EXPECT_LT(run.elapsed, 6s);
  }
}

}  // namespace
}  // namespace velmora
