// The real `velmora-agent run --metrics` and `velmora-agent status`: figures that follow players
// through the local Edge, a page that a Prometheus parser reads line by line, readiness that
// follows the Edge, the status report and its exit status, and the endpoint's errors.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/echo_servers.hpp"
#include "support/http_get.hpp"
#include "support/local_edge_process.hpp"
#include "support/process.hpp"
#include "support/test_edge.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::test::metrics_endpoint {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "metrics-secret-token-5e2a";

// The value of the sample whose line starts with `series` (name and labels as written), if any.
std::optional<double> sample(const std::string& page, const std::string& series) {
  for (std::size_t at = 0; at < page.size();) {
    auto end = page.find('\n', at);
    if (end == std::string::npos) end = page.size();
    const std::string line = page.substr(at, end - at);
    at = end + 1;
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// Polls /metrics until `holds` is true for the page, at most `timeout`; gives the last page.
std::string wait_for_page(std::uint16_t port, const std::function<bool(const std::string&)>& holds,
                          std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string page;
  do {
    page = http_get(port, "/metrics").body;
    if (holds(page)) return page;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  ADD_FAILURE() << "the metrics page did not reach the expected figures:\n" << page;
  return page;
}

int wait_for_ready(std::uint16_t port, int wanted, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  do {
    status = http_get(port, "/ready").status;
    if (status == wanted) return status;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return status;
}

// Every line of `page` read by the prometheus_client parser (Debian's python3-prometheus-client);
// gives the parser's complaint, or the names of the families it read.
std::string parsed_by_prometheus_client(const std::string& page) {
  const auto file = std::filesystem::temp_directory_path() / ("velmora-metrics-page-" + std::to_string(getpid()));
  std::ofstream(file) << page;
  ProcessOptions options;
  options.args = {"-c",
                  "import sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families\n"
                  "text = open(sys.argv[1]).read()\n"
                  "for line in text.splitlines():\n"
                  "    list(text_string_to_metric_families(line + '\\n'))\n"
                  "print(' '.join(sorted(f.name for f in text_string_to_metric_families(text))))\n",
                  file.string()};
  auto result = run_process("/usr/bin/python3", options, 30s);
  std::filesystem::remove(file);
  if (result.exit_status != 0) return "parser failed: " + result.err;
  return result.out;
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  // `run` with the endpoint on a port the system picks; gives the agent once it serves.
  std::unique_ptr<Child> start_agent(std::vector<std::string> args) {
    args.insert(args.end(), {"--metrics", "127.0.0.1:0"});
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"SPDLOG_LEVEL", "debug"}, {"NO_COLOR", "1"}, {"VELMORA_METRICS", std::nullopt}};
    auto agent = std::make_unique<Child>(agent_binary(), o);
    EXPECT_TRUE(agent->wait_for_output("/metrics", 10s)) << agent->out() << agent->err();
    std::smatch m;
    const std::string out = agent->out();
    if (std::regex_search(out, m, std::regex(R"(Serving metrics on http://127\.0\.0\.1:(\d+)/metrics)"))) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    }
    EXPECT_NE(port_, 0) << out;
    return agent;
  }

  // `status` asking this test's agent.
  ProcessResult status() const { return status_of({"--metrics", "127.0.0.1:" + std::to_string(port_)}); }

  static ProcessResult status_of(std::vector<std::string> args, std::optional<std::string> variable = std::nullopt) {
    ProcessOptions o;
    o.args = {"status"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"NO_COLOR", "1"}, {"VELMORA_METRICS", std::move(variable)}};
    return run_process(agent_binary(), o, 20s);
  }

  std::uint16_t port_ = 0;
};

TEST_F(MetricsEndpoint, FiguresFollowPlayersThroughTheLocalEdge) {
  TcpEchoServer java_server;
  UdpEchoServer bedrock_server;
  LocalEdgeOptions options;
  options.tokens = {TOKEN};
  options.node_id = "edge-metrics-1";
  options.tunnels = {edge_tunnel(7, "minecraft_java", java_server.port()),
                     edge_tunnel(9, "minecraft_bedrock", bedrock_server.port(), false, "pe.example.test", 19132)};
  LocalEdgeProcess edge(options);
  ASSERT_TRUE(edge.ready());
  auto agent = start_agent(agent_run_args(edge.edge_addr(), TOKEN, edge.ca_cert_path().string()));
  ASSERT_NE(port_, 0);
  ASSERT_EQ(wait_for_ready(port_, 200, 10s), 200) << agent->out();

  const std::string java_players = R"(velmora_tunnel_players{tunnel_id="7",protocol="minecraft_java"})";
  const std::string bedrock_players = R"(velmora_tunnel_players{tunnel_id="9",protocol="minecraft_bedrock"})";
  const std::string java_to_local = R"(velmora_tunnel_bytes_total{tunnel_id="7",direction="to_local"})";
  const std::string java_to_edge = R"(velmora_tunnel_bytes_total{tunnel_id="7",direction="to_edge"})";
  const std::string bedrock_datagrams_in = R"(velmora_tunnel_datagrams_total{tunnel_id="9",direction="to_local"})";
  const std::string bedrock_datagrams_out = R"(velmora_tunnel_datagrams_total{tunnel_id="9",direction="to_edge"})";
  std::string page = wait_for_page(port_, [&](const std::string& p) { return sample(p, java_players) == 0.0; });
  EXPECT_EQ(sample(page, "velmora_edge_connected"), 1.0);
  EXPECT_EQ(sample(page, bedrock_players), 0.0);

  {
    // A Java player: counted while connected, with its bytes both ways.
    const auto player_port = edge.tunnel_port(7);
    ASSERT_TRUE(player_port);
    asio::io_context io;
    asio::ip::tcp::socket player(io);
    player.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *player_port));
    asio::write(player, asio::buffer(std::string("hello, server")));
    std::string echoed(13, '\0');
    asio::read(player, asio::buffer(echoed));
    EXPECT_EQ(echoed, "hello, server");
    page = wait_for_page(port_, [&](const std::string& p) {
      return sample(p, java_players) == 1.0 && sample(p, java_to_local) >= 13 && sample(p, java_to_edge) >= 13;
    });

    // `status` tells the same for a person, and exits 0 while connected.
    const auto report = status();
    EXPECT_EQ(report.exit_status, 0) << report.out << report.err;
    EXPECT_THAT(report.out, HasSubstr("Connected to edge edge-metrics-1 at " + edge.edge_addr() + ", up "));
    EXPECT_THAT(report.out, HasSubstr("-> 127.0.0.1:" + std::to_string(java_server.port()) + "  1 player, local server "));
    EXPECT_THAT(report.out, HasSubstr("13 B to server, 13 B to players"));
    EXPECT_THAT(report.out, HasSubstr("  Bedrock  pe.example.test   -> 127.0.0.1:" + std::to_string(bedrock_server.port()) +
                                      "  0 players"));
  }
  // The player left: the gauge returns to 0, the traffic stays counted.
  page = wait_for_page(port_, [&](const std::string& p) { return sample(p, java_players) == 0.0; });
  EXPECT_EQ(sample(page, java_to_local), 13.0);
  EXPECT_EQ(sample(page, java_to_edge), 13.0);

  // A Bedrock player: a live UDP flow counts as a player, its datagrams each way.
  const auto bedrock_port = edge.tunnel_port(9);
  ASSERT_TRUE(bedrock_port);
  asio::io_context io;
  asio::ip::udp::socket bedrock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint bedrock_edge(asio::ip::make_address("127.0.0.1"), *bedrock_port);
  bedrock.send_to(asio::buffer(std::string("ping")), bedrock_edge);
  page = wait_for_page(port_, [&](const std::string& p) {
    return sample(p, bedrock_players) == 1.0 && sample(p, bedrock_datagrams_in) == 1.0 &&
           sample(p, bedrock_datagrams_out) == 1.0;
  });
  EXPECT_EQ(sample(page, R"(velmora_tunnel_bytes_total{tunnel_id="9",direction="to_local"})"), 4.0);

  // The last probe's result is on show once the first probe pass has run; the path figures too.
  page = wait_for_page(port_, [&](const std::string& p) {
    return sample(p, R"(velmora_tunnel_local_up{tunnel_id="7"})").has_value();
  });
  EXPECT_TRUE(sample(page, "velmora_quic_rtt_seconds").value_or(0) > 0) << page;
  EXPECT_TRUE(sample(page, "velmora_quic_packets_lost_total").has_value()) << page;
  EXPECT_EQ(sample(page, "velmora_edge_reconnects_total"), 0.0);
  EXPECT_THAT(page, HasSubstr("velmora_agent_info{version=\""));

  // The page is the exposition format to a parser that is not ours, and never holds the token.
  EXPECT_THAT(parsed_by_prometheus_client(page), HasSubstr("velmora_tunnel_players"));
  EXPECT_THAT(page, Not(HasSubstr(TOKEN)));
  const auto answer = http_get(port_, "/metrics");
  EXPECT_THAT(answer.head, HasSubstr("Content-Type: text/plain; version=0.0.4"));
}

TEST_F(MetricsEndpoint, ReadinessAndStatusFollowTheEdgeAwayAndBack) {
  TestEdge edge({.token = TOKEN, .tunnels = {{3, protocol::GameProtocol::MinecraftJava, 25599, "play.example.net", 25565, false}}});
  auto agent = start_agent(agent_run_args(edge.address(), TOKEN, edge.ca_file()));
  ASSERT_NE(port_, 0);
  ASSERT_EQ(wait_for_ready(port_, 200, 10s), 200) << agent->out();
  EXPECT_EQ(status().exit_status, 0);

  edge.shut_down();
  ASSERT_EQ(wait_for_ready(port_, 503, 10s), 503) << agent->out();
  const auto away = status();
  EXPECT_EQ(away.exit_status, 1);
  EXPECT_THAT(away.out, HasSubstr("Not connected to an edge"));
  // The tunnels of the last connection stay listed.
  EXPECT_THAT(away.out, HasSubstr("play.example.net -> 127.0.0.1:25599  0 players"));

  edge.start();
  ASSERT_EQ(wait_for_ready(port_, 200, 30s), 200) << agent->out();
  const auto back = status();
  EXPECT_EQ(back.exit_status, 0) << back.out << back.err;
  EXPECT_THAT(back.out, HasSubstr("Connected to edge edge-test-1"));
  const auto page = http_get(port_, "/metrics").body;
  EXPECT_GE(sample(page, "velmora_edge_reconnects_total").value_or(0), 1.0) << page;
}

TEST_F(MetricsEndpoint, AnswersNothingButGetOfItsTwoPaths) {
  TestEdge edge({.token = TOKEN});
  auto agent = start_agent(agent_run_args(edge.address(), TOKEN, edge.ca_file()));
  ASSERT_NE(port_, 0);
  ASSERT_EQ(wait_for_ready(port_, 200, 10s), 200);
  EXPECT_EQ(http_get(port_, "/").status, 404);
  EXPECT_EQ(http_get(port_, "/debug/token").status, 404);
  EXPECT_EQ(http_request(port_, "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 405);
  // A request larger than any scraper sends gets no answer at all, and costs the agent nothing.
  EXPECT_EQ(http_request(port_, "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(64 * 1024, 'x') + "\r\n\r\n").status, 0);
  EXPECT_EQ(http_get(port_, "/metrics").status, 200);
}

TEST_F(MetricsEndpoint, SlowClientsThatNeverFinishARequestHoldUpNeitherPlayersNorTheEndpointForLong) {
  TcpEchoServer server;
  TestEdge edge({.token = TOKEN, .tunnels = {{1, protocol::GameProtocol::MinecraftJava, server.port(), "play.example.net", 25565, false}}});
  auto agent = start_agent(agent_run_args(edge.address(), TOKEN, edge.ca_file()));
  ASSERT_NE(port_, 0);
  ASSERT_EQ(wait_for_ready(port_, 200, 10s), 200);

  // More silent clients than the endpoint serves at once, each sending half a request.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 40; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    asio::error_code ec;
    socket->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (!ec) asio::write(*socket, asio::buffer(std::string("GET /metr")), ec);
    silent.push_back(std::move(socket));
  }
  const auto held = std::chrono::steady_clock::now();

  // Players are relayed meanwhile.
  auto opening = protocol::encode_stream_header(1, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000), false);
  for (char c : std::string("still here")) opening.push_back(static_cast<std::uint8_t>(c));
  const int stream = edge.open_stream(opening);
  ASSERT_GE(stream, 0);
  EXPECT_EQ(edge.read_stream(stream, 10, 5s), "still here");

  // The deadline ends the silent ones; then a scrape is answered again, well before they would
  // have given up on their own.
  EXPECT_EQ(wait_for_ready(port_, 200, 15s), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - held, 12s);
  std::size_t closed = 0;
  for (auto& socket : silent) {
    std::array<char, 16> buffer;
    asio::error_code ec;
    socket->read_some(asio::buffer(buffer), ec);  // the agent has closed them: end of stream or reset
    closed += ec ? 1 : 0;
  }
  EXPECT_EQ(closed, silent.size());
}

TEST_F(MetricsEndpoint, StatusSaysWhenNothingAnswersAtTheAddress) {
  // A port that nobody listens on: bound, then released.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  for (const auto& [how, result] :
       {std::pair{"option", status_of({"--metrics", address})}, std::pair{"variable", status_of({}, address)}}) {
    EXPECT_EQ(result.exit_status, 1) << how;
    EXPECT_THAT(result.err, HasSubstr("No agent answers at " + address)) << how;
    EXPECT_EQ(result.out, "") << how;
  }
}

TEST_F(MetricsEndpoint, AnAddressThatCannotBeServedStopsTheAgentAndNamesIt) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  TestEdge edge({.token = TOKEN});
  ProcessOptions o;
  o.args = agent_run_args(edge.address(), TOKEN, edge.ca_file());
  o.args.insert(o.args.end(), {"--metrics", address});
  o.env = {{"NO_COLOR", "1"}};
  const auto result = run_process(agent_binary(), o, 20s);
  EXPECT_NE(result.exit_status, 0);
  // Which port is taken and how to choose another, not the system's bare "Access denied".
  EXPECT_THAT(result.err, HasSubstr("cannot serve metrics on " + address + "\n\nCaused by:\n    port " +
                                    std::to_string(taken.local_endpoint().port()) + " is taken by another program"))
      << result.err;
  EXPECT_THAT(result.err, HasSubstr("; choose another with --metrics ADDR (or VELMORA_METRICS)")) << result.err;

  // Not an address literal with a port: refused as a command-line error before anything starts.
  o.args.back() = "localhost:9477";
  const auto refused = run_process(agent_binary(), o, 20s);
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("invalid value")) << refused.err;
}

// An endpoint that other machines can reach is said at start, with what it shows them; one on
// loopback is not. All interfaces are bound only inside a network namespace of the test's own,
// whose one interface is its own loopback (down), so nothing is ever offered to a real network.
TEST_F(MetricsEndpoint, AnEndpointOtherMachinesCouldReachIsWarnedAboutAtStart) {
  const std::vector<std::string> own_network = {"/usr/bin/unshare", "--net", "--"};
  if (run_process(own_network.front(), {.args = {"--net", "--", "/bin/true"}}, 10s).exit_status != 0) {
    GTEST_SKIP() << "no network namespace can be made here (needs root)";
  }
  struct Case {
    std::string address;
    bool in_own_network;
    bool warned;
  };
  const Case cases[] = {
      {"0.0.0.0:0", true, true},
      {"[::]:0", true, true},
      {"127.0.0.1:0", false, false},
      {"[::1]:0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // No Edge is needed: the endpoint is open before the first attempt, which then fails and
    // is retried until the end.
    std::vector<std::string> args = {"run", "--edge", "127.0.0.1:9", "--token", TOKEN, "--server-name", "localhost",
                                     "--insecure-skip-verify", "--config",
                                     (std::filesystem::temp_directory_path() / "velmora-no-such-config.json").string(),
                                     "--metrics", c.address};
    std::string program = agent_binary();
    if (c.in_own_network) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), own_network.begin() + 1, own_network.end());
      program = own_network.front();
    }
    Child agent(program, {.args = args, .env = {{"NO_COLOR", "1"}, {"VELMORA_METRICS", std::nullopt}}});
    ASSERT_TRUE(agent.wait_for_output("/metrics", 10s)) << agent.out() << agent.err();
    agent.signal(SIGINT);
    const auto ended = agent.wait(10s);
    EXPECT_EQ(ended.exit_status, 0) << ended.out << ended.err;
    EXPECT_THAT(ended.out, HasSubstr("Shutting down"));
    const std::string warning =
        " WARN The metrics endpoint on " + std::string(c.address.starts_with('[') ? "[::]" : "0.0.0.0") +
        ":";
    const std::string said =
        " is not on a loopback address: its figures (the Edge's address, the tunnels, the player counts) are visible "
        "to everyone who can reach it on that network, without a password; use 127.0.0.1 or [::1] in --metrics "
        "(VELMORA_METRICS) unless that is meant\n";
    if (c.warned) {
      EXPECT_THAT(ended.out, HasSubstr(warning)) << ended.out;
      EXPECT_THAT(ended.out, HasSubstr(said)) << ended.out;
    } else {
      EXPECT_THAT(ended.out, Not(HasSubstr("is not on a loopback address"))) << ended.out;
    }
  }
}

}  // namespace
}  // namespace velmora::test::metrics_endpoint
