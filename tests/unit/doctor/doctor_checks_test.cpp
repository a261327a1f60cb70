// The doctor's verdicts, one table per check: what was found in, the level and what to change out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "doctor/doctor_checks.hpp"
#include "doctor/doctor_report.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent::doctor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

// Feeds made-up findings to the doctor's check functions and compares the level, the text and the
// advice that come back, so no Edge, game server or installed service is needed. Small builders
// make the tunnels, Edge settings, certificates and metric samples that the tables vary. Most
// checks turn one finding into one line with a level, and the tests sit on both sides of each
// boundary between Ok, Warn and Fail. The last test takes finished lines through token scrubbing
// and then through the JSON and text forms.
protocol::AgentTunnelAssignment tunnel(std::uint32_t id, protocol::GameProtocol protocol, std::uint16_t port) {
  return {id, protocol, port, "play.example.test", protocol == protocol::GameProtocol::MinecraftJava ? std::uint16_t{25565} : std::uint16_t{19132}};
}

// The address is the same in each use; only the name to verify and the choice to skip verification
// matter to the certificate check.
EdgeSettings settings_for(std::string server_name, bool skip_verify = false) {
  EdgeSettings s;
  s.edge_addr = {asio::ip::make_address("127.0.0.1"), 7000};
  s.server_name = std::move(server_name);
  s.insecure_skip_verify = skip_verify;
  return s;
}

TEST(DoctorTls, DatesAndRefusalsGiveTheirLevelAndWhatToChange) {
  // Taken once and passed to tls_line as well, so the day counts do not depend on how long the
  // test runs.
  const auto now = Clock::now();
  const auto certificate = [&](std::chrono::hours from, std::chrono::hours until) {
    return tls::CertificateSummary{"CN=edge", "CN=Test CA", {"edge.example.test"}, now + from, now + until};
  };
  // The two refusals differ in which flag is set: the third for a certificate outside its dates,
  // the first for a name that does not match.
  quic::CertificateRejected expired{"TLS handshake failed: certificate rejected: expired", false, false, true, {}};
  quic::CertificateRejected wrong_name{"TLS handshake failed: certificate rejected: name", true, false, false, {}};
  struct Case {
    std::string name;
    std::optional<tls::CertificateSummary> certificate;
    // Null when the handshake was not refused, which is also the case when verification was
    // skipped.
    const quic::CertificateRejected* rejected;
    bool skip_verify;
    CheckLevel level;
    std::string found, fix;
  };
  // The thirteen-day row has an extra hour so that it lies clearly past 13 whole days: 313 hours
  // divided by 24 is 13. "Expired" and "not valid yet" share one refusal, so only the
  // certificate's dates compared with now can tell them apart and choose the advice.
  const std::vector<Case> cases = {
      {"valid for a year", certificate(-1h, 24h * 365), nullptr, false, CheckLevel::Ok, "issued by CN=Test CA", ""},
      {"expires in 13 days", certificate(-1h, 24h * 13 + 1h), nullptr, false, CheckLevel::Warn, "expires in 13 days",
       "renew"},
      {"expires in 15 days", certificate(-1h, 24h * 15), nullptr, false, CheckLevel::Ok, "verifies for", ""},
      {"expired", certificate(-48h, -24h), &expired, false, CheckLevel::Fail, "expired on", "check this computer's clock"},
      {"not valid yet", certificate(24h, 48h), &expired, false, CheckLevel::Fail, "not valid yet",
       "set this computer's clock right"},
      {"another name", certificate(-1h, 24h * 365), &wrong_name, false, CheckLevel::Fail, "for edge.example.test",
       "--server-name (or VELMORA_EDGE_SERVER_NAME)"},
      {"not verified", certificate(-1h, 24h * 365), nullptr, true, CheckLevel::Warn, "was not verified",
       "--insecure-skip-verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckLine line = tls_line(settings_for("edge.example.test", c.skip_verify), c.certificate, c.rejected, now);
    EXPECT_EQ(line.level, c.level) << line.found;
    EXPECT_THAT(line.found, HasSubstr(c.found));
    // An empty expected fix matches any text, so the Ok rows put no demand on it.
    EXPECT_THAT(line.fix, HasSubstr(c.fix));
  }
}

TEST(DoctorUdp, SilenceClosedPortAndAnswerAreToldApart) {
  const asio::ip::udp::endpoint edge{asio::ip::make_address("127.0.0.1"), 7000};
  // The last cause attached to the error is what the line must offer as its fix, while the message
  // goes into what was found.
  const Error silent = Error("nothing answered over UDP at 127.0.0.1:7000 within 10s").with_last_cause("check --edge");
  // No error and no closed port stands for an Edge that answered, here after 12 ms.
  EXPECT_EQ(udp_line(edge, std::nullopt, false, 12ms).level, CheckLevel::Ok);
  // The closed-port flag alone makes the check fail, even though no error is passed.
  const auto closed = udp_line(edge, std::nullopt, true, {});
  EXPECT_EQ(closed.level, CheckLevel::Fail);
  EXPECT_THAT(closed.found, HasSubstr("port is closed"));
  const auto unanswered = udp_line(edge, silent, false, 10s);
  EXPECT_EQ(unanswered.level, CheckLevel::Fail);
  EXPECT_THAT(unanswered.found, HasSubstr("nothing answered"));
  EXPECT_EQ(unanswered.fix, "check --edge");
  // A refused certificate means the Edge did answer over UDP.
  const auto refused = udp_line(edge, Error::of(quic::CertificateRejected{"TLS handshake failed", true, false, false, {}}), false, 5ms);
  EXPECT_EQ(refused.level, CheckLevel::Ok);
}

TEST(DoctorTunnels, OutcomesAndTheAllowList) {
  const auto java = tunnel(3, protocol::GameProtocol::MinecraftJava, 25565);
  const auto bedrock = tunnel(5, protocol::GameProtocol::MinecraftBedrock, 19132);
  const auto host = asio::ip::make_address("127.0.0.1");
  // The players appear as online of max, so max 8 and online 2 read "2 of 8" although max comes
  // first in the JSON.
  const auto ok_java = tunnel_line(java, host, {true, "minecraft_java status verified"},
                                   R"({"version":{"name":"1.20.4"},"players":{"max":8,"online":2}})");
  EXPECT_EQ(ok_java.level, CheckLevel::Ok);
  EXPECT_THAT(ok_java.found, HasSubstr("version 1.20.4, 2 of 8 players"));
  // The pong is split at semicolons: the second field is the name, the fourth the version, the
  // fifth and sixth the players online and the maximum. The third field is not shown.
  const auto ok_bedrock = tunnel_line(bedrock, host, {true, "pong"}, "MCPE;My World;766;1.21.50;1;10;123;x;");
  EXPECT_THAT(ok_bedrock.found, HasSubstr("\"My World\" (version 1.21.50, 1 of 10 players)"));
  const auto down = tunnel_line(java, host, {false, "connect error: Connection refused"}, "");
  EXPECT_EQ(down.level, CheckLevel::Fail);
  // The advice names the host that was tried, so the user sees which value to change.
  EXPECT_THAT(down.fix, HasSubstr("--local-host (127.0.0.1)"));
  // Something did answer on the port, so the text must blame the kind of server and not a missing
  // one.
  const auto other = tunnel_line(java, host, {false, "non-minecraft backend: forbidden protocol: http"}, "");
  EXPECT_THAT(other.found, HasSubstr("not as a Minecraft Java server"));

  // Without an allow list there is nothing to object to; no verdict means the tunnel may be probed
  // as usual.
  EXPECT_FALSE(tunnel_port_verdict(java, std::nullopt));
  // 25565 is not listed by itself but lies inside the range 25560-25570.
  EXPECT_FALSE(tunnel_port_verdict(java, LocalPortList::parse("19132,25560-25570").value()));
  const auto refused = tunnel_port_verdict(java, LocalPortList::parse("19132").value());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, CheckLevel::Fail);
  EXPECT_THAT(refused->fix, HasSubstr("add 25565 to --local-ports (or VELMORA_LOCAL_PORTS)"));
}

TEST(DoctorTunnels, StatusTextsThatSayLessGiveLess) {
  EXPECT_EQ(java_status_summary(R"({"description":"x"})"), "");
  EXPECT_EQ(java_status_summary("not json"), "");
  // A player count that is not a number drops the whole players part, but the version read beside
  // it is kept.
  EXPECT_EQ(java_status_summary(R"({"version":{"name":"1.8"},"players":{"online":"many","max":2}})"), "version 1.8");
  // A pong cut off after the name still gives the name; text that does not begin as a Bedrock pong
  // gives nothing.
  EXPECT_EQ(bedrock_pong_summary("MCPE;Only A Name"), "\"Only A Name\"");
  EXPECT_EQ(bedrock_pong_summary("HTTP/1.1 200 OK"), "");
}

TEST(DoctorPacketSize, ASmallPathFailsOnlyWhereBedrockNeedsIt) {
  EXPECT_EQ(datagram_size_line(1404, true).level, CheckLevel::Ok);
  EXPECT_EQ(datagram_size_line(protocol::MAX_DATAGRAM_FRAME_LEN, true).level, CheckLevel::Ok);
  // One byte below the largest datagram frame is already too small, while exactly that size
  // passes.
  EXPECT_EQ(datagram_size_line(protocol::MAX_DATAGRAM_FRAME_LEN - 1, true).level, CheckLevel::Fail);
  // With no Bedrock tunnel a path of 1200 bytes is enough, so the same check does not fail.
  EXPECT_EQ(datagram_size_line(1200, false).level, CheckLevel::Ok);
}

TEST(DoctorOtherAgent, OnlyAnAgentConnectedToThisEdgeIsAConflict) {
  const asio::ip::udp::endpoint edge{asio::ip::make_address("127.0.0.1"), 7000};
  const auto sample = [](std::string name, std::map<std::string, std::string> labels, double value) {
    return metrics::Sample{std::move(name), std::move(labels), value};
  };
  // The same samples serve the three cases below; the connected flag must stay first because it is
  // changed by index later.
  const std::vector<metrics::Sample> here = {
      sample("velmora_edge_connected", {}, 1),
      sample("velmora_edge_info", {{"node_id", "n-1"}, {"address", "127.0.0.1:7000"}}, 1),
      sample("velmora_tunnel_info",
             {{"tunnel_id", "8"}, {"protocol", "minecraft_bedrock"}, {"public_address", "b.test"}, {"local_address", "127.0.0.1:19140"}},
             1),
  };
  const OtherAgent other = other_agent_from(here, edge);
  EXPECT_TRUE(other.connected_here);
  EXPECT_EQ(other.node_id, "n-1");
  ASSERT_EQ(other.tunnels.size(), 1u);
  EXPECT_EQ(other.tunnels[0].tunnel_id, 8u);
  EXPECT_EQ(other.tunnels[0].local_port, 19140);
  EXPECT_EQ(other_agent_line(other, "127.0.0.1:9477").level, CheckLevel::Warn);

  // Same host, other port: that is a different Edge, so an agent connected there does not get in
  // the way.
  const asio::ip::udp::endpoint elsewhere{asio::ip::make_address("127.0.0.1"), 7001};
  EXPECT_FALSE(other_agent_from(here, elsewhere).connected_here);
  auto disconnected = here;
  // The info sample still names this Edge, but a connected value of 0 outweighs it.
  disconnected[0].value = 0;
  EXPECT_FALSE(other_agent_from(disconnected, edge).connected_here);
  EXPECT_EQ(other_agent_line(OtherAgent{}, "127.0.0.1:9477").level, CheckLevel::Ok);
}

TEST(DoctorConfiguration, OthersMayNotReadTheFile) {
  // The modes are octal as stat gives them, file type included. 0600 and 0700 grant nothing to
  // group or others and so give no warning.
  EXPECT_FALSE(permissions_warning("/x/agent.json", 0100600));
  EXPECT_FALSE(permissions_warning("/x/agent.json", 0100700));
  // Group may read, others may read, and both: one such bit is enough for the warning.
  for (unsigned mode : {0100640u, 0100604u, 0100644u}) {
    const auto warning = permissions_warning("/x/agent.json", mode);
    ASSERT_TRUE(warning) << mode;
    EXPECT_EQ(warning->level, CheckLevel::Warn);
    EXPECT_THAT(warning->fix, HasSubstr("chmod 600 /x/agent.json"));
  }
}

TEST(DoctorService, AStoppedServiceIsAWarn) {
  using Running = ServiceState::Running;
  EXPECT_EQ(service_line(ServiceState{false, Running::No, "not installed\n"}).level, CheckLevel::Ok);
  EXPECT_EQ(service_line(ServiceState{true, Running::Yes, "running\n"}).level, CheckLevel::Ok);
  EXPECT_EQ(service_line(ServiceState{true, Running::No, "not running\n"}).level, CheckLevel::Warn);
  // A state that could not be read is not held against the service; only a known "No" on an
  // installed one warns.
  EXPECT_EQ(service_line(ServiceState{true, Running::Unknown, "unknown\n"}).level, CheckLevel::Ok);
  // Failing to find out the state at all gives a warning, not a failed check.
  EXPECT_EQ(service_line(Result<ServiceState>(fail(Error("no HOME")))).level, CheckLevel::Warn);
}

TEST(DoctorReportForms, JsonParsesHoldsNoSecretAndTextEscapes) {
  // Holds a token, a terminal escape sequence and a byte that is not valid UTF-8, so that each
  // output form has something to trip over.
  DoctorReport report{{{"authentication", CheckLevel::Fail, "the Edge rejects the token: bad tok-123\x1b[2J", "log in"},
                       {"service", CheckLevel::Ok, "not installed \xff", ""}}};
  // Must run before either form is made, because both print the report's texts as they then are.
  scrub(report, "tok-123");
  const std::string json = report_json(report);
  EXPECT_THAT(json, Not(HasSubstr("tok-123")));
  // Parsing without exceptions: bad JSON gives a discarded value, which the next line can report
  // with the text.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json;
  EXPECT_EQ(parsed["ok"], false);
  EXPECT_EQ(parsed["checks"][0]["level"], "FAIL");
  EXPECT_EQ(parsed["checks"].size(), 2u);
  const std::string text = report_text(report);
  EXPECT_THAT(text, HasSubstr("FAIL  authentication: the Edge rejects the token: bad [token]\\u{1b}[2J. To fix: log in\n"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  const DoctorReport warned{{{"x", CheckLevel::Warn, "w", "f"}}};
  // Warnings alone do not make the report a failed one.
  EXPECT_FALSE(warned.failed());
}

}  // namespace
}  // namespace velmora::agent::doctor
