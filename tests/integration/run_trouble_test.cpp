// What `velmora-agent run` tells a user who got something wrong: each mistake as the real binary
// meets it on loopback, the line it logs (at which level, how soon) and the option it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_java_server.hpp"
#include "support/free_ports.hpp"
#include "support/process.hpp"
#include "support/test_edge.hpp"

namespace velmora::test::trouble {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "trouble-token-5d2e";

class RunTrouble : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-trouble-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The default level: what a user sees without asking for more.
  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", dir_.string()},
             {"XDG_CONFIG_HOME", dir_.string()},
             {"SPDLOG_LEVEL", std::nullopt},
             {"NO_COLOR", "1"},
             {"VELMORA_CONFIG", std::nullopt},
             {"VELMORA_EDGE_ADDR", std::nullopt},
             {"VELMORA_AGENT_TOKEN", std::nullopt},
             {"VELMORA_CA_CERT_PEM", std::nullopt},
             {"VELMORA_EDGE_SERVER_NAME", std::nullopt}};
    return o;
  }
  std::unique_ptr<Child> start(std::vector<std::string> args) const {
    return std::make_unique<Child>(agent_binary(), options(std::move(args)));
  }
  std::string write(const std::string& name, const std::string& text) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

// Blocked UDP: the attempt ends after the 10 s handshake deadline, not the 45 s idle timeout,
// saying what did not answer and what to check; the next attempts fail the same way.
TEST_F(RunTrouble, NothingAnsweringOverUdpIsSaidWithinSeconds) {
  SilentUdpPort silent;
  const auto started = Clock::now();
  auto agent = start({"run", "--edge", silent.address(), "--token", TOKEN});
  const std::string line = " WARN Could not connect to edge " + silent.address() + ": nothing answered over UDP at " +
                           silent.address() +
                           " within 10s: check the Edge address and port (--edge or VELMORA_EDGE_ADDR) and that no "
                           "firewall blocks UDP to it, retrying in 500ms\n";
  ASSERT_TRUE(agent->wait_for_output(line, 20s)) << agent->out() << agent->err();
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 15s);
  ASSERT_TRUE(agent->wait_for_output("nothing answered over UDP at " + silent.address() + " within 10s: check the Edge "
                                     "address and port (--edge or VELMORA_EDGE_ADDR) and that no firewall blocks UDP "
                                     "to it, retrying in 1s",
                                     15s))
      << agent->out();
  EXPECT_THAT(agent->out(), Not(HasSubstr("idle timeout")));
}

// A certificate that is not for the name asked, or from a CA not trusted: every retry line names
// the option (and its variable) to look at.
TEST_F(RunTrouble, RefusedCertificateNamesTheOptionToChange) {
  TestEdge edge({.token = TOKEN});
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string hint;
  };
  const Case cases[] = {
      {"a name the certificate does not carry",
       {"--server-name", "other.example.test", "--ca-cert", edge.ca_file()},
       "certificate is not for the name \"other.example.test\": set --server-name (or VELMORA_EDGE_SERVER_NAME) to "
       "a name it carries, retrying in 500ms\n"},
      {"a CA that is not trusted",
       {"--server-name", "localhost"},
       "no trusted CA signed the Edge's certificate: pass the PEM file of the CA that did with --ca-cert (or "
       "VELMORA_CA_CERT_PEM), retrying in 500ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"run", "--edge", edge.address(), "--token", TOKEN};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto agent = start(args);
    ASSERT_TRUE(agent->wait_for_output(c.hint, 10s)) << agent->out() << agent->err();
    const std::string out = agent->out();
    EXPECT_THAT(out, HasSubstr(" WARN Could not connect to edge " + edge.address() +
                               ": TLS handshake failed: certificate rejected"));
    EXPECT_THAT(out, Not(HasSubstr(TOKEN)));
  }
}

// A CA file that trusts nothing is refused at start, naming the file; nothing is sent. With
// --insecure-skip-verify nothing is checked, and the WARN says so at every start.
TEST_F(RunTrouble, CaFileWithoutCertificateIsRefusedNamingIt) {
  TestEdge edge({.token = TOKEN});
  const std::string key_only = write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
  for (const std::string& file : {write("empty.pem", ""), key_only}) {
    SCOPED_TRACE(file);
    const auto started = Clock::now();
    auto result = run_process(agent_binary(), options({"run", "--edge", edge.address(), "--token", TOKEN, "--ca-cert", file}), 10s);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("Error: the CA file " + file +
                                      " holds no certificate: --ca-cert (or VELMORA_CA_CERT_PEM) needs a PEM file with a "
                                      "\"-----BEGIN CERTIFICATE-----\" section"));
    EXPECT_THAT(result.out, Not(HasSubstr("Connecting to edge")));
  }
  EXPECT_TRUE(edge.events().empty());
}

TEST_F(RunTrouble, InsecureSkipVerifyWarnsAtEveryStart) {
  TestEdge edge({.token = TOKEN});
  for (int start_number = 1; start_number <= 2; ++start_number) {
    SCOPED_TRACE(start_number);
    auto agent = start({"run", "--edge", edge.address(), "--token", TOKEN, "--server-name", "other.example.test",
                        "--insecure-skip-verify"});
    ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out() << agent->err();
    const std::string out = agent->out();
    const auto warning = out.find(
        " WARN --insecure-skip-verify is set: the Edge's certificate is not checked, so anyone on the network path "
        "can pose as the Edge and receive the agent token\n");
    ASSERT_NE(warning, std::string::npos) << out;
    EXPECT_LT(warning, out.find("Connecting to edge"));
  }
}

// A tunnel whose local server is not running: one WARN at the default level naming the tunnel and
// its local address as soon as the first probe fails, not one per probe, and an INFO at the first
// probe that finds it back (probes run every 30 s).
TEST_F(RunTrouble, SlowLocalServerGoingDownAndComingBackIsSaidOnceEach) {
  const std::uint16_t local_port = unused_tcp_port();
  const protocol::AgentTunnelAssignment tunnel{4, protocol::GameProtocol::MinecraftJava, local_port, "play.example.net",
                                               25570, false};
  TestEdge edge({.token = TOKEN, .tunnels = {tunnel}});
  auto agent = start(agent_run_args(edge.address(), TOKEN, edge.ca_file()));
  const std::string local = "127.0.0.1:" + std::to_string(local_port);
  const std::string down = " WARN Local server of tunnel 4 (play.example.net:25570) at " + local + " is not answering: connect error: ";
  ASSERT_TRUE(agent->wait_for_output("Connected to edge-test-1", 10s)) << agent->out() << agent->err();
  ASSERT_TRUE(agent->wait_for_output(down, 5s)) << agent->out();
  EXPECT_THAT(agent->out(), HasSubstr("; players of this tunnel cannot join until it runs\n"));

  FakeJavaStatusServer server(local_port);
  const std::string back = " INFO Local server of tunnel 4 (play.example.net:25570) at " + local + " answers again\n";
  ASSERT_TRUE(agent->wait_for_output(back, 40s)) << agent->out();
  const std::string out = agent->out();
  EXPECT_EQ(out.find(down), out.rfind(down)) << out;
  EXPECT_TRUE(edge.wait_for_frames<protocol::frames::ProbeReport>(2, 5s));  // the Edge heard both probes too
}

// A saved configuration that cannot be used counts as absent, but `run` says which file and why
// before the error that follows from it, and leaves the file as it is.
TEST_F(RunTrouble, UnusableSavedConfigurationIsNamedWithItsReason) {
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const std::string damaged = "{\"agent_id\": \"a\", \"tok";
  std::filesystem::create_directories(dir_ / "a-directory.json");
  const Case cases[] = {
      {"cut short", write("agent.json", damaged), "parse error"},
      {"not a file", (dir_ / "a-directory.json").string(), "failed to read agent config at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_process(agent_binary(), options({"run", "--config", c.path, "--token", TOKEN}), 10s);
    EXPECT_EQ(result.exit_status, 1);
    const std::string warn = " WARN The saved configuration at " + c.path + " cannot be used and counts as absent: ";
    const auto at = result.out.find(warn);
    ASSERT_NE(at, std::string::npos) << result.out << result.err;
    EXPECT_EQ(result.out.find(c.reason, at), at + warn.size()) << result.out;
    EXPECT_THAT(result.err, HasSubstr("Error: missing --edge (run `velmora-agent login` first or pass --edge)"));
  }
  std::ifstream in(cases[0].path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  // No file at all is the first run: nothing to say about it.
  auto first_run = run_process(agent_binary(), options({"run", "--config", (dir_ / "none.json").string(), "--token", TOKEN}), 10s);
  EXPECT_THAT(first_run.out, Not(HasSubstr("saved configuration")));
}

// A file option naming what is no regular file (a FIFO, which would block the read until someone
// writes to it; a device, which may never end) or a file far larger than any configuration or CA
// bundle: refused at once, naming the file and what it is, before anything is read.
TEST_F(RunTrouble, FilesThatAreNotSmallRegularFilesAreRefusedAtOnceNamingThem) {
  TestEdge edge({.token = TOKEN});
  const std::string fifo = (dir_ / "a-fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = write("large.pem", std::string(2 * 1024 * 1024, 'x'));
  struct Case {
    const char* option;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"--ca-cert", fifo, "it is a FIFO (named pipe), not a regular file"},
      {"--ca-cert", "/dev/null", "it is a character device, not a regular file"},
      {"--ca-cert", large, "it is larger than 1 MiB"},
      {"--config", fifo, "it is a FIFO (named pipe), not a regular file"},
      {"--config", "/dev/null", "it is a character device, not a regular file"},
      {"--config", large, "it is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.path);
    const bool ca = std::string_view(c.option) == "--ca-cert";
    std::vector<std::string> args = {"run", "--token", TOKEN, c.option, c.path};
    if (ca) args.insert(args.end(), {"--edge", edge.address()});
    const auto started = Clock::now();
    auto result = run_process(agent_binary(), options(args), 10s);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(result.exit_status, 1);
    if (ca) {
      EXPECT_THAT(result.err, HasSubstr("Error: failed to read CA cert PEM: " + c.path + "\n\nCaused by:\n    " +
                                        c.reason + "\n"));
    } else {
      EXPECT_THAT(result.out, HasSubstr(" WARN The saved configuration at " + c.path +
                                        " cannot be used and counts as absent: failed to read agent config at " +
                                        c.path + ": " + c.reason + "\n"));
      EXPECT_THAT(result.err, HasSubstr("Error: missing --edge"));
    }
  }
  EXPECT_TRUE(edge.events().empty());
}

// A damaged saved file is named with the position and the kind of its error, and never with any
// of its text: the token in it stays out of the log.
TEST_F(RunTrouble, ADamagedSavedFileLeavesItsTokenOutOfTheWarning) {
  constexpr const char* SAVED_TOKEN = "saved-TOKEN-3b9f";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const std::string head = std::string("{\n  \"agent_id\": \"a\",\n  \"token\": \"") + SAVED_TOKEN;
  const Case cases[] = {
      {"cut off inside the token", head,
       "parse error at line 3, column 29: syntax error while parsing value - invalid string: missing closing quote"},
      {"a line break inside the token", head + "\nrest\"\n}",
       "parse error at line 4, column 0: syntax error while parsing value - invalid string: control character U+000A "
       "(LF) must be escaped to \\u000A or \\n"},
      {"a stray word after the token", head + "\" oops\n}",
       "parse error at line 3, column 31: syntax error while parsing object - invalid literal; expected '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("agent.json", c.text);
    auto result = run_process(agent_binary(), options({"run", "--config", path}), 10s);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.out, HasSubstr(" WARN The saved configuration at " + path + " cannot be used and counts as absent: " +
                                      c.reason + "\n"));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("TOKEN")));
  }
}

}  // namespace
}  // namespace velmora::test::trouble
