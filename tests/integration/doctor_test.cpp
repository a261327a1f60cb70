// `velmora-agent doctor` against real causes made on loopback: the local Edge (with its own
// certificate, or one for another name, expired or not valid yet), a silent UDP port, a closed
// one, a rejected token, local servers that answer as the game, are down or answer as HTTP, and a
// second agent on the same token. Each gives its line, and the checks after it still run where
// they mean something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_ports.hpp"
#include "support/game_answers.hpp"
#include "support/local_edge_process.hpp"
#include "support/process.hpp"
#include "support/scripted_servers.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::test::doctor_command {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "doctor-secret-token-71c9";
constexpr std::uint32_t JAVA_TUNNEL = 4;
constexpr std::uint32_t BEDROCK_TUNNEL = 9;

// One line of the report, as the JSON form gives it.
struct Line {
  std::string level;
  std::string found;
  std::string fix;
};

struct Doctor {
  ProcessResult result;
  nlohmann::json report;  // the JSON form (null when the run was the text form)

  // The line of `check`, or a FAIL-free empty line (and a test failure) when it is not there.
  Line line(const std::string& check) const {
    for (const auto& entry : report["checks"]) {
      if (entry["check"] == check) return {entry["level"], entry["found"], entry["fix"]};
    }
    ADD_FAILURE() << "no line for " << check << " in " << report.dump(2);
    return {};
  }
  bool has(const std::string& check) const {
    for (const auto& entry : report["checks"]) {
      if (entry["check"] == check) return true;
    }
    return false;
  }
};

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-doctor-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A local Edge whose two tunnels point at `java_port` and `bedrock_port`.
  std::unique_ptr<LocalEdgeProcess> start_edge(std::uint16_t java_port, std::uint16_t bedrock_port,
                                               nlohmann::json tls = nullptr) {
    LocalEdgeOptions options;
    options.node_id = "doctor-edge";
    options.tokens = {TOKEN};
    options.tunnels = nlohmann::json::array({edge_tunnel(JAVA_TUNNEL, "minecraft_java", java_port, false, "java.doctor.test"),
                                             edge_tunnel(BEDROCK_TUNNEL, "minecraft_bedrock", bedrock_port, false,
                                                         "bedrock.doctor.test", 19132)});
    options.tls = std::move(tls);
    auto edge = std::make_unique<LocalEdgeProcess>(options);
    EXPECT_TRUE(edge->ready());
    return edge;
  }

  // The environment of every run: a home of the test's own (no saved file, no service unit), no
  // variable of ours from the test's caller, and a status endpoint nobody serves.
  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = {"doctor"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"HOME", dir_.string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"NO_COLOR", "1"},
             {"VELMORA_CONFIG", std::nullopt},
             {"VELMORA_EDGE_ADDR", std::nullopt},
             {"VELMORA_AGENT_TOKEN", std::nullopt},
             {"VELMORA_EDGE_SERVER_NAME", std::nullopt},
             {"VELMORA_CA_CERT_PEM", std::nullopt},
             {"VELMORA_METRICS", "127.0.0.1:" + std::to_string(unused_tcp_port())}};
    return o;
  }

  // `doctor --json` with `args`; its output must parse and never hold the token.
  Doctor doctor(std::vector<std::string> args) const {
    args.push_back("--json");
    Doctor d{run_process(agent_binary(), options(std::move(args)), 60s), {}};
    EXPECT_FALSE(d.result.timed_out);
    EXPECT_THAT(d.result.out, Not(HasSubstr(TOKEN)));
    EXPECT_THAT(d.result.err, Not(HasSubstr(TOKEN)));
    d.report = nlohmann::json::parse(d.result.out, nullptr, false);
    EXPECT_FALSE(d.report.is_discarded()) << d.result.out << d.result.err;
    if (d.report.is_discarded()) d.report = nlohmann::json::object({{"checks", nlohmann::json::array()}});
    EXPECT_EQ(d.report["ok"], d.result.exit_status == 0) << d.result.out;
    // Every warn and FAIL says what to change.
    for (const auto& entry : d.report["checks"]) {
      if (entry["level"] != "ok") EXPECT_NE(entry["fix"], "") << entry.dump();
    }
    return d;
  }

  std::vector<std::string> edge_args(const LocalEdgeProcess& edge) const {
    return {"--edge", edge.edge_addr(), "--token", TOKEN, "--ca-cert", edge.ca_cert_path().string()};
  }

  // A certificate for 127.0.0.1 and localhost valid from `from` to `until` (from now), signed
  // by a CA of the test's own; gives the Edge's "tls" object, and the CA file in `ca_file`.
  nlohmann::json certificate_files(std::chrono::hours from, std::chrono::hours until, std::filesystem::path& ca_file) const {
    const auto ca = tls::generate_certificate_authority("doctor test CA");
    const auto now = std::chrono::system_clock::now();
    const auto leaf = tls::issue_server_certificate(*ca, {"localhost"}, {"127.0.0.1"},
                                                    tls::CertificateValidity{now + from, now + until});
    EXPECT_TRUE(ca && leaf);
    ca_file = dir_ / "test-ca.pem";
    std::ofstream(ca_file) << ca->cert_pem;
    std::ofstream(dir_ / "leaf.pem") << leaf->cert_pem;
    std::ofstream(dir_ / "leaf-key.pem") << leaf->key_pem;
    return {{"cert_file", (dir_ / "leaf.pem").string()}, {"key_file", (dir_ / "leaf-key.pem").string()}};
  }

  std::filesystem::path dir_;
};

// A Java server answering the status query, and a Bedrock one answering the ping.
struct GameServers {
  ScriptedTcpServer java{TcpScript{.read_before_reply = 1, .reply = java_status_answer(SAMPLE_STATUS_JSON)}};
  ScriptedUdpServer bedrock{bedrock_pong(SAMPLE_BEDROCK_STATUS)};
};

TEST_F(DoctorTest, EverythingRightGivesOnlyOkLinesAndStatusZero) {
  GameServers servers;
  auto edge = start_edge(servers.java.port(), servers.bedrock.port());
  const auto started = std::chrono::steady_clock::now();
  const Doctor d = doctor(edge_args(*edge));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "within the set-up's deadlines";
  EXPECT_EQ(d.result.exit_status, 0) << d.result.out;
  for (const auto& entry : d.report["checks"]) EXPECT_EQ(entry["level"], "ok") << entry.dump();
  for (const char* check : {"configuration", "edge address", "other agent", "udp to the edge", "tls", "authentication",
                            "bedrock packet size", "service"}) {
    EXPECT_TRUE(d.has(check)) << check;
  }
  EXPECT_THAT(d.line("udp to the edge").found, HasSubstr("QUIC handshake with " + edge->edge_addr() + " completed in"));
  EXPECT_THAT(d.line("tls").found, HasSubstr("issued by CN=velmora local edge CA"));
  EXPECT_THAT(d.line("authentication").found, HasSubstr("node doctor-edge, 2 tunnels"));
  EXPECT_THAT(d.line("tunnel 4").found, HasSubstr("version 1.21.1, 0 of 20 players"));
  EXPECT_THAT(d.line("tunnel 9").found, HasSubstr("\"Dedicated Server\" (version 1.21.50, 0 of 10 players)"));
  EXPECT_THAT(d.line("configuration").found, HasSubstr("token present"));

  // The form for a person says the same, one line per check.
  const auto text = run_process(agent_binary(), options(edge_args(*edge)), 60s);
  EXPECT_EQ(text.exit_status, 0) << text.out;
  EXPECT_THAT(text.out, HasSubstr("ok    tunnel 4: Java java.doctor.test -> 127.0.0.1:"));
  EXPECT_THAT(text.out, Not(HasSubstr("FAIL")));
  EXPECT_THAT(text.out, Not(HasSubstr(TOKEN)));
}

TEST_F(DoctorTest, TheSavedConfigurationIsReadAsRunReadsItAndItsModeJudged) {
  GameServers servers;
  auto edge = start_edge(servers.java.port(), servers.bedrock.port());
  const auto config = dir_ / "agent.json";
  nlohmann::ordered_json saved{{"agent_id", "a-1"},
                               {"token", TOKEN},
                               {"edge_addr", edge->edge_addr()},
                               {"server_name", "localhost"},
                               {"ca_cert_pem", edge->ca_cert_pem()}};
  std::ofstream(config) << saved.dump(2);

  ::chmod(config.c_str(), 0600);
  const Doctor owner_only = doctor({"--config", config.string()});
  EXPECT_EQ(owner_only.result.exit_status, 0) << owner_only.result.out;
  EXPECT_EQ(owner_only.line("configuration").level, "ok");
  EXPECT_THAT(owner_only.line("configuration").found, HasSubstr("saved configuration " + config.string() + " loads"));
  EXPECT_THAT(owner_only.line("tls").found, HasSubstr("verifies for \"localhost\""));

  ::chmod(config.c_str(), 0644);
  const Doctor readable = doctor({"--config", config.string()});
  EXPECT_EQ(readable.line("configuration").level, "warn");
  EXPECT_THAT(readable.line("configuration").found, HasSubstr("other users of this computer may read it (mode 644)"));
  EXPECT_THAT(readable.line("configuration").fix, HasSubstr("chmod 600 " + config.string()));
  EXPECT_EQ(readable.result.exit_status, 0) << "a warn is no failure";
  EXPECT_EQ(readable.line("authentication").level, "ok");
}

TEST_F(DoctorTest, NothingToGoOnFailsTheConfigurationAndStillAsksTheService) {
  const Doctor d = doctor({});
  EXPECT_EQ(d.result.exit_status, 1);
  const Line config = d.line("configuration");
  EXPECT_EQ(config.level, "FAIL");
  EXPECT_THAT(config.found, HasSubstr("no saved configuration at"));
  EXPECT_THAT(config.fix, HasSubstr("--edge (VELMORA_EDGE_ADDR)"));
  EXPECT_THAT(config.fix, HasSubstr("--token (VELMORA_AGENT_TOKEN)"));
  EXPECT_FALSE(d.has("udp to the edge"));
  EXPECT_TRUE(d.has("service"));
}

// Each cause on the Edge's side: the line that names it, what to change, and which checks still ran.
TEST_F(DoctorTest, EachCauseOnTheWayToTheEdgeGivesItsLine) {
  GameServers servers;
  auto edge = start_edge(servers.java.port(), servers.bedrock.port());
  const SilentUdpPort silent;
  const std::string closed = "127.0.0.1:" + std::to_string(unused_udp_port());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string check, level, found, fix;
    bool tunnels_checked;
  };
  const std::vector<Case> cases = {
      {"silent UDP port", {"--edge", silent.address(), "--token", TOKEN}, "udp to the edge", "FAIL",
       "nothing answered over UDP at " + silent.address() + " within 10s", "VELMORA_EDGE_ADDR", false},
      {"closed UDP port", {"--edge", closed, "--token", TOKEN}, "udp to the edge", "FAIL",
       "the port is closed: " + closed + " answered with an ICMP \"port unreachable\"", "VELMORA_EDGE_ADDR", false},
      {"certificate for another name",
       {"--edge", edge->edge_addr(), "--token", TOKEN, "--ca-cert", edge->ca_cert_path().string(), "--server-name",
        "other.doctor.test"},
       "tls", "FAIL", "certificate for localhost, 127.0.0.1", "--server-name (or VELMORA_EDGE_SERVER_NAME)", false},
      {"private CA not given", {"--edge", edge->edge_addr(), "--token", TOKEN}, "tls", "FAIL",
       "issued by CN=velmora local edge CA", "--ca-cert (or VELMORA_CA_CERT_PEM)", false},
      {"rejected token", {"--edge", edge->edge_addr(), "--token", "not-the-token", "--ca-cert", edge->ca_cert_path().string()},
       "authentication", "FAIL", "the Edge rejects the token", "--token (or VELMORA_AGENT_TOKEN)", false},
      {"no such host", {"--edge", "no-such-host.invalid:7000", "--token", TOKEN}, "edge address", "FAIL",
       "the name no-such-host.invalid does not resolve", "--edge or VELMORA_EDGE_ADDR", false},
      // `run` takes only a numeric port, so a service name is the address's fault, not the CA's.
      {"service name for a port", {"--edge", "localhost:http", "--token", TOKEN}, "edge address", "FAIL",
       "\"localhost:http\" is not a host name or address with a port", "host:port in --edge", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Doctor d = doctor(c.args);
    EXPECT_EQ(d.result.exit_status, 1) << d.result.out;
    const Line line = d.line(c.check);
    EXPECT_EQ(line.level, c.level) << d.result.out;
    EXPECT_THAT(line.found, HasSubstr(c.found));
    EXPECT_THAT(line.fix, HasSubstr(c.fix));
    EXPECT_EQ(d.has("tunnel 4"), c.tunnels_checked) << d.result.out;
    EXPECT_TRUE(d.has("service")) << "the service is asked whatever failed";
  }
}

TEST_F(DoctorTest, CertificateDatesNameTheDateAndTheClock) {
  struct Case {
    std::string name;
    std::chrono::hours from, until;
    std::string level, found, fix;
  };
  const std::vector<Case> cases = {
      {"expired", -std::chrono::hours(24 * 30), -std::chrono::hours(24), "FAIL", "the Edge's certificate expired on",
       "check this computer's clock"},
      {"not valid yet", std::chrono::hours(24), std::chrono::hours(24 * 30), "FAIL", "is not valid yet: it starts on",
       "set this computer's clock right"},
      {"expiring soon", -std::chrono::hours(1), std::chrono::hours(24 * 3 + 12), "warn", "expires in 3 days",
       "renew the Edge's certificate"},
  };
  GameServers servers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path ca;
    auto edge = start_edge(servers.java.port(), servers.bedrock.port(), certificate_files(c.from, c.until, ca));
    const Doctor d = doctor({"--edge", edge->edge_addr(), "--token", TOKEN, "--ca-cert", ca.string()});
    const Line tls = d.line("tls");
    EXPECT_EQ(tls.level, c.level) << d.result.out;
    EXPECT_THAT(tls.found, HasSubstr(c.found));
    EXPECT_THAT(tls.fix, HasSubstr(c.fix));
    EXPECT_EQ(d.line("udp to the edge").level, "ok") << "the Edge did answer";
  }
}

TEST_F(DoctorTest, EachTunnelSaysWhatAnswersOnItsLocalPort) {
  ScriptedTcpServer http{TcpScript{.read_before_reply = 1,
                                   .reply = ByteString{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', ' ', 'B',
                                                       'a', 'd', '\r', '\n', '\r', '\n'},
                                   .close_after_reply = true}};
  const ClosedTcpPort down;
  struct Case {
    std::string name;
    std::uint16_t java_port;
    std::string found;
    std::string fix;
  };
  const std::vector<Case> cases = {
      {"server down", down.port(), "no Minecraft Java server answers (connect error: Connection refused",
       "start the game server"},
      {"answers as HTTP", http.port(), "something answers, but not as a Minecraft Java server (non-minecraft backend",
       "another program answers on that port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edge = start_edge(c.java_port, unused_udp_port());
    const Doctor d = doctor(edge_args(*edge));
    EXPECT_EQ(d.result.exit_status, 1);
    const Line java = d.line("tunnel 4");
    EXPECT_EQ(java.level, "FAIL") << d.result.out;
    EXPECT_THAT(java.found, HasSubstr(c.found));
    EXPECT_THAT(java.fix, HasSubstr(c.fix));
    EXPECT_EQ(d.line("tunnel 9").level, "FAIL") << "the next tunnel is still checked";
    EXPECT_EQ(d.line("authentication").level, "ok");
    EXPECT_TRUE(d.has("bedrock packet size"));
  }
}

// A path that carries smaller packets than Bedrock needs: the Edge and doctor in a network
// namespace of the test's own whose loopback has an MTU of 1300 bytes and which drops IP
// fragments, as many paths on the internet do (a fragmented datagram would still arrive).
TEST_F(DoctorTest, APathTooSmallForBedrockFailsThePacketSize) {
  const nlohmann::json config{{"listen", "127.0.0.1:7000"},
                              {"node_id", "small-path-edge"},
                              {"tokens", {TOKEN}},
                              {"tunnels", {edge_tunnel(BEDROCK_TUNNEL, "minecraft_bedrock", 19140, false, "b.test", 19132)}},
                              {"state_dir", "state"}};
  std::ofstream(dir_ / "edge.json") << config.dump();
  const std::string d = dir_.string();
  const std::string script =
      "ip link set lo mtu 1300 up || exit 90\n"
      "sysctl -q -w net.ipv4.ipfrag_low_thresh=0 net.ipv4.ipfrag_high_thresh=0 || exit 90\n"
      "'" + edge_binary() + "' --config '" + d + "/edge.json' > '" + d + "/edge.log' 2>&1 &\n"
      "edge=$!\n"
      "i=0; while ! grep -q 'edge ready' '" + d + "/edge.log'; do i=$((i+1)); [ $i -gt 400 ] && break; sleep 0.05; done\n"
      "'" + agent_binary() + "' doctor --json --edge 127.0.0.1:7000 --token " + TOKEN + " --ca-cert '" + d +
      "/state/ca.pem' --metrics 127.0.0.1:9\n"
      "status=$?\nkill $edge\nexit $status\n";
  ProcessOptions o = options({});
  o.args = {"-n", "/bin/sh", "-c", script};
  const auto result = run_process("/usr/bin/unshare", o, 60s);
  if (result.exit_status == 90 || result.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no network namespace here: " << result.err;
  }
  EXPECT_THAT(result.out, Not(HasSubstr(TOKEN)));
  Doctor d2{result, nlohmann::json::parse(result.out, nullptr, false)};
  ASSERT_FALSE(d2.report.is_discarded()) << result.out << result.err;
  const Line size = d2.line("bedrock packet size");
  EXPECT_EQ(size.level, "FAIL") << result.out;
  EXPECT_THAT(size.found, HasSubstr("carries datagrams of only"));
  EXPECT_THAT(size.found, HasSubstr("Bedrock needs 1358"));
  EXPECT_THAT(size.fix, HasSubstr("MTU"));
  EXPECT_EQ(d2.line("authentication").level, "ok") << "the small path carries everything else";
  EXPECT_EQ(result.exit_status, 1);
}

TEST_F(DoctorTest, ASecondAgentOnTheSameTokenIsNamedAndNotPushedOff) {
  GameServers servers;
  auto edge = start_edge(servers.java.port(), servers.bedrock.port());
  ProcessOptions run;
  run.args = edge_args(*edge);
  run.args.insert(run.args.begin(), "run");
  const std::string status = "127.0.0.1:" + std::to_string(unused_tcp_port());
  run.args.insert(run.args.end(), {"--metrics", status});
  run.env = {{"NO_COLOR", "1"}, {"HOME", dir_.string()}, {"VELMORA_METRICS", std::nullopt}};
  Child agent(agent_binary(), run);
  ASSERT_TRUE(edge->wait_event("auth", 20s)) << agent.out() << agent.err();
  ASSERT_TRUE(agent.wait_for_output("/metrics", 10s)) << agent.out() << agent.err();
  // The Edge has the Auth once it is sent; the agent counts as connected once it has the answer.
  ASSERT_TRUE(agent.wait_for_output("Connected to doctor-edge", 10s)) << agent.out() << agent.err();

  auto args = edge_args(*edge);
  args.insert(args.end(), {"--metrics", status});
  const Doctor d = doctor(args);
  const Line other = d.line("other agent");
  EXPECT_EQ(other.level, "warn") << d.result.out;
  EXPECT_THAT(other.found, HasSubstr("already connected to this Edge (node doctor-edge)"));
  EXPECT_THAT(other.found, HasSubstr(status));
  EXPECT_THAT(other.fix, HasSubstr("one connection per token"));
  EXPECT_EQ(d.line("authentication").level, "warn");
  // Its tunnel list stands in for the one the Edge would have given.
  EXPECT_EQ(d.line("tunnel 4").level, "ok") << d.result.out;
  EXPECT_EQ(d.result.exit_status, 0) << d.result.out;
  EXPECT_TRUE(edge->events("agent_replaced").empty()) << "doctor must not take the running agent's place";

  // Without the running agent's endpoint in view, doctor authenticates, and the Edge shows why
  // that is worth avoiding: it drops the older connection.
  const Doctor blind = doctor(edge_args(*edge));
  EXPECT_EQ(blind.line("authentication").level, "ok");
  EXPECT_FALSE(edge->events("agent_replaced").empty());
}

}  // namespace
}  // namespace velmora::test::doctor_command
