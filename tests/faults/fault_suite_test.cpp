// Faults from outside, through the real binaries: `velmora-agent run` against the local Edge, with
// our own UDP forwarder on the path between them, players on the Edge's public ports and local
// servers on loopback. Each case says what it breaks and what must hold: no crash, no hang, other
// players unaffected, a line that says what happened. The soak at the end runs only when
// VELMORA_SOAK_SECONDS is set (docs/RELIABILITY.md).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/echo_servers.hpp"
#include "support/free_ports.hpp"
#include "support/http_get.hpp"
#include "support/local_edge_process.hpp"
#include "support/process.hpp"
#include "support/udp_forwarder.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback socket whose reads and writes give up after `timeout`.
int loopback_socket(int type, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One TCP player: sends `size` bytes of a pattern, half-closes, and reads the echo to the end;
// true when exactly the same bytes came back.
bool tcp_player(std::uint16_t port, std::size_t size, std::chrono::milliseconds timeout = 20s) {
  int fd = loopback_socket(SOCK_STREAM, timeout);
  auto addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string sent(size, '\0');
  for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::string got;
  std::size_t off = 0;
  bool ok = true;
  std::thread writer([&] {
    while (off < sent.size()) {
      auto n = ::send(fd, sent.data() + off, std::min<std::size_t>(16384, sent.size() - off), MSG_NOSIGNAL);
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  char buffer[16384];
  for (;;) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fd);
  return ok && got == sent;
}

// One UDP player: sends a datagram and waits for the echo; true when it came back unchanged.
bool udp_player(std::uint16_t port, const std::string& text, std::chrono::milliseconds timeout = 3s) {
  int fd = loopback_socket(SOCK_DGRAM, timeout);
  auto addr = loopback(port);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  char buffer[2048];
  auto n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(text.size()) && std::string(buffer, static_cast<std::size_t>(n)) == text;
}

// The sum of every `velmora_tunnel_players` sample of a metrics page; -1 without a page.
long players_on(const HttpAnswer& page) {
  if (page.status != 200) return -1;
  long total = 0;
  std::istringstream lines(page.body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("velmora_tunnel_players{", 0) == 0) total += std::stol(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

// A TCP server on loopback that accepts, writes `greeting` (when given) and then neither reads,
// answers nor closes: a hung game server that ignores its players' half-close, or another
// program's port that greets whoever connects. Holds what it accepted until it is destroyed.
class HoldingServer {
 public:
  explicit HoldingServer(std::string greeting = {}) : fd_(loopback_socket(SOCK_STREAM, 200ms)), greeting_(std::move(greeting)) {
    auto any = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(fd_, 512);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);  // times out every 200 ms (SO_RCVTIMEO)
        if (c < 0) continue;
        if (!greeting_.empty()) ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        held_.push_back(c);
      }
    });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::string greeting_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the accept thread's own until it has ended
  std::thread thread_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string proc_status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      auto value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

// user + system CPU time of `pid`, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The local Edge with one Java and one Bedrock tunnel to echo servers, reached by the agent through
// a forwarder; the Edge may be restarted in the same directory (same CA) on another port.
class FaultSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("velmora-faults");
    start_edge();
    ASSERT_TRUE(edge_ && edge_->ready());
    forwarder_ = std::make_unique<UdpForwarder>(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), edge_->quic_port()), 1234);
  }
  void TearDown() override {
    agent_.reset();
    edge_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void start_edge() {
    LocalEdgeOptions options;
    options.dir = dir_;
    options.tunnels = nlohmann::json::array(
        {edge_tunnel(1, "minecraft_java", tcp_echo_.port()), edge_tunnel(2, "minecraft_bedrock", udp_echo_.port())});
    edge_ = std::make_unique<LocalEdgeProcess>(options);
  }
  // Stops the Edge in order and starts it again on another port; the forwarder follows it.
  void restart_edge() {
    edge_.reset();
    start_edge();
    ASSERT_TRUE(edge_->ready());
    forwarder_->set_target(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), edge_->quic_port()));
  }

  // With `hold_output`, nobody reads the agent's standard output: the start is seen by a player
  // getting through instead of by the agent's line. `extra` goes on the end of the command line.
  void start_agent(std::vector<std::string> wrapper = {}, bool hold_output = false, std::vector<std::string> extra = {}) {
    ProcessOptions run;
    run.hold_stdout = hold_output;
    auto args = agent_run_args(forwarder_->address(), "test-token", edge_->ca_cert_path().string());
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = agent_binary();
    if (!wrapper.empty()) {
      program = wrapper.front();
      run.args.assign(wrapper.begin() + 1, wrapper.end());
      run.args.push_back(agent_binary());
    }
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = {{"SPDLOG_LEVEL", "debug"}, {"NO_COLOR", "1"}};
    agent_ = std::make_unique<Child>(program, run);
    if (hold_output) {
      const auto java = edge_->tunnel_port(1);
      ASSERT_TRUE(java);
      ASSERT_TRUE(wait_until([&] { return tcp_player(*java, 1024, 2s); }, 30s)) << agent_->err();
      return;
    }
    ASSERT_TRUE(agent_->wait_for_output("Connected to test-edge", 30s)) << agent_->out() << agent_->err();
  }

  std::string agent_out() { return agent_->out(); }
  // The end of the agent's output, for a failure's message.
  std::string agent_tail() {
    const auto out = agent_out();
    return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }
  std::size_t connections() { return count_of(agent_out(), "Connected to test-edge"); }

  // Both kinds of players get through on the current connection.
  void expect_players_served(const std::string& when) {
    const auto java = edge_->tunnel_port(1);
    const auto bedrock = edge_->tunnel_port(2);
    ASSERT_TRUE(java && bedrock) << when;
    EXPECT_TRUE(tcp_player(*java, 64 * 1024)) << when << "\n" << agent_tail();
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) answered = udp_player(*bedrock, "ping " + when);
    EXPECT_TRUE(answered) << when << "\n" << agent_tail();
  }

  // `batches` rounds of 500 datagrams on the Bedrock tunnel, each from a new session id counting up
  // from `first_session`, `pause` apart: a new UDP flow for each.
  void flood_session_ids(int first_session, int batches, std::chrono::milliseconds pause) {
    for (int batch = 0; batch < batches; ++batch) {
      auto sent = edge_->admin({{"cmd", "flood_datagrams"},
                                {"tunnel_id", 2},
                                {"first_session", first_session + batch * 500},
                                {"count", 500},
                                {"hex", "01"}});
      ASSERT_EQ(sent["ok"], true) << sent.dump();
      std::this_thread::sleep_for(pause);
    }
  }

  // Ends the agent with SIGINT and checks that it stopped in order without a sanitizer report.
  void stop_agent() {
    agent_->signal(SIGINT);
    auto ended = agent_->wait(15s);
    EXPECT_EQ(ended.exit_status, 0) << ended.out << ended.err;
    for (const char* fault : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(ended.err.find(fault), std::string::npos) << ended.err;
    }
    last_out_ = ended.out;
    agent_.reset();
  }

  TcpEchoServer tcp_echo_;
  UdpEchoServer udp_echo_;
  std::filesystem::path dir_;
  std::unique_ptr<LocalEdgeProcess> edge_;
  std::unique_ptr<UdpForwarder> forwarder_;
  std::unique_ptr<Child> agent_;
  std::string last_out_;
};

TEST_F(FaultSuite, EdgeStoppedAndRestartedIsRejoinedAndPlayersComeBack) {
  start_agent();
  expect_players_served("before");
  for (int round = 1; round <= 3; ++round) {
    restart_edge();
    ASSERT_TRUE(wait_until([&] { return connections() > static_cast<std::size_t>(round); },
                           30s))
        << "round " << round << "\n" << agent_->out();
    expect_players_served("after restart " + std::to_string(round));
  }
  stop_agent();
  EXPECT_GE(count_of(last_out_, "Connected to test-edge"), 4u) << last_out_;
}

TEST_F(FaultSuite, ABlackHoleOfFiveSecondsIsRiddenOutOnTheSameConnection) {
  start_agent();
  expect_players_served("before");
  forwarder_->set_faults({.black_hole = true});
  std::this_thread::sleep_for(5s);
  forwarder_->set_faults({});
  expect_players_served("after the black hole");
  stop_agent();
  EXPECT_EQ(count_of(last_out_, "Connected to test-edge"), 1u) << last_out_;
}

TEST_F(FaultSuite, LossReorderingAndDuplicationLoseNoByteOfATcpPlayer) {
  start_agent();
  forwarder_->set_faults({.loss = 0.10, .reorder = 0.10, .duplicate = 0.05});
  const auto java = edge_->tunnel_port(1);
  ASSERT_TRUE(java);
  for (int player = 0; player < 4; ++player) EXPECT_TRUE(tcp_player(*java, 256 * 1024, 60s)) << "player " << player;
  EXPECT_GT(forwarder_->dropped(), 0u);
  forwarder_->set_faults({});
  stop_agent();
}

TEST_F(FaultSuite, HostileControlFramesEndTheConnectionWithTheirReasonAndBackOff) {
  start_agent();
  struct Case {
    const char* name;
    nlohmann::json command;
    const char* reason;
  };
  const Case cases[] = {
      {"zero length", {{"cmd", "send_raw"}, {"hex", "00000000"}}, "invalid control frame length: 0"},
      {"not json", {{"cmd", "send_raw"}, {"json", "{oops"}}, "Connection to edge ended: "},
      {"unknown type", {{"cmd", "send_raw"}, {"json", R"({"type":"nonsense"})"}}, "Connection to edge ended: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = connections();
    EXPECT_EQ(edge_->admin(c.command)["ok"], true);
    EXPECT_TRUE(agent_->wait_for_output(c.reason, 10s)) << agent_->out();
    ASSERT_TRUE(wait_until(
        [&] { return connections() > before; }, 30s)) << agent_->out();
  }
  expect_players_served("after the hostile frames");
  stop_agent();
}

TEST_F(FaultSuite, AStreamHeaderThatNeverCompletesIsResetAfterTenSecondsWhilePlayersGoOn) {
  start_agent();
  // Ten bytes of a 14-byte header, and then nothing, on twenty streams.
  const auto header = protocol::encode_stream_header(1, {asio::ip::make_address("127.0.0.1"), 40000}, false);
  std::string hex;
  for (std::size_t i = 0; i < 10; ++i) hex += fmt::format("{:02x}", header[i]);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(edge_->admin({{"cmd", "open_stream"}, {"hex", hex}})["ok"], true);
  expect_players_served("while the streams stall");
  auto ended = edge_->wait_event("raw_stream_ended", 20s);
  ASSERT_TRUE(ended) << agent_->out();
  EXPECT_GE((*ended)["held_ms"].get<long>(), 9'000);
  EXPECT_TRUE(agent_->wait_for_output("no complete stream header within 10000ms", 5s)) << agent_->out();
  stop_agent();
}

// Every pushed-out flow logs its end (thousands of lines at debug level): the agent's output is
// read all along, or the agent would stall on its full pipe.
TEST_F(FaultSuite, AFloodOfUdpSessionIdsIsCappedAndLeavesDescriptorsForPlayersAndTheReconnect) {
  // A hard limit of 1024 descriptors: the agent keeps 512 of them free of flows.
  start_agent({"/usr/bin/prlimit", "--nofile=1024:1024"});
  flood_session_ids(100'000, 6, 200ms);
  EXPECT_TRUE(agent_->wait_for_output("UDP flow limit of 512 reached on this connection", 10s)) << agent_->out();
  EXPECT_LE(open_descriptors(agent_->pid()), 1024u - 400u);
  expect_players_served("while flooded");
  // The reconnect finds descriptors too, and the old connection's flows end with it.
  EXPECT_EQ(edge_->admin({{"cmd", "close_agents"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return connections() == 2; }, 30s)) << agent_->out();
  EXPECT_TRUE(wait_until([&] { return open_descriptors(agent_->pid()) < 100; }, 10s))
      << open_descriptors(agent_->pid()) << " descriptors open";
  expect_players_served("after the reconnect");
  stop_agent();
  EXPECT_EQ(count_of(last_out_, "UDP flow limit of 512 reached"), 1u) << last_out_;
}

// A terminal or service manager that stops reading the agent's output must not stall players: with
// its standard output never read, the flood's thousands of debug lines fill the pipe, and players
// are still answered. Once the output is read again, a line says how many log lines were dropped.
TEST_F(FaultSuite, AnOutputThatNobodyReadsStallsNoPlayer) {
  start_agent({"/usr/bin/prlimit", "--nofile=1024:1024"}, true);
  // Far more lines than the pipe and the agent's log queue hold together.
  flood_session_ids(200'000, 20, 100ms);
  expect_players_served("while nobody reads the output");
  agent_->read_held_output();
  EXPECT_TRUE(agent_->wait_for_output("log lines were dropped: the log's output (standard output or the log file) did "
                                      "not take them fast enough",
                                      20s))
      << agent_tail();
  expect_players_served("once the output is read again");
  stop_agent();
}

// Local servers that misbehave: one refuses, one accepts and never answers, one resets. Each player
// of theirs ends (or waits) on its own; the echo tunnel's players are served all along.
TEST_F(FaultSuite, LocalServersThatRefuseStallOrResetTouchOnlyTheirOwnPlayers) {
  // Accepts and then says nothing; and accepts and resets at once.
  int stall = loopback_socket(SOCK_STREAM, 1s);
  int reset = loopback_socket(SOCK_STREAM, 1s);
  auto any = loopback(0);
  ASSERT_EQ(::bind(stall, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::bind(reset, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ::listen(stall, 64);
  ::listen(reset, 64);
  auto port_of = [](int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  };
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop) {
      int c = ::accept(reset, nullptr, nullptr);
      if (c < 0) continue;
      linger hard{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c);
    }
  });
  // A port nobody listens on: bound and closed again.
  int gone = loopback_socket(SOCK_STREAM, 1s);
  ::bind(gone, reinterpret_cast<sockaddr*>(&any), sizeof any);
  const auto refused_port = port_of(gone);
  ::close(gone);

  auto tunnels = nlohmann::json::array({edge_tunnel(1, "minecraft_java", tcp_echo_.port()),
                                        edge_tunnel(2, "minecraft_bedrock", udp_echo_.port()),
                                        edge_tunnel(3, "minecraft_java", refused_port),
                                        edge_tunnel(4, "minecraft_java", port_of(stall)),
                                        edge_tunnel(5, "minecraft_java", port_of(reset))});
  start_agent();
  ASSERT_EQ(edge_->admin({{"cmd", "tunnel_sync"}, {"tunnels", tunnels}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return edge_->tunnel_port(5).has_value(); }, 10s));
  std::this_thread::sleep_for(1s);  // the agent applies the new tunnel list

  struct Case {
    const char* name;
    std::uint32_t tunnel;
    bool answered;
  };
  const Case cases[] = {{"refused", 3, false}, {"reset", 5, false}, {"stalled", 4, false}};
  std::vector<std::thread> players;
  for (const auto& c : cases) {
    const auto port = edge_->tunnel_port(c.tunnel);
    ASSERT_TRUE(port) << c.name;
    for (int i = 0; i < 10; ++i) {
      players.emplace_back([port = *port, name = c.name] {
        EXPECT_FALSE(tcp_player(port, 1024, 5s)) << name << " answered";
      });
    }
  }
  expect_players_served("beside the broken servers");
  for (auto& p : players) p.join();
  EXPECT_TRUE(agent_->wait_for_output("tcp stream relay ended", 5s)) << agent_->out();
  expect_players_served("after the broken servers");
  stop = true;
  ::shutdown(reset, SHUT_RDWR);
  ::close(reset);
  resetter.join();
  ::close(stall);
  stop_agent();
}

// The soak: for VELMORA_SOAK_SECONDS (an hour for the record in docs/RELIABILITY.md), players come
// and go on both tunnels, the Edge restarts every VELMORA_SOAK_RESTART_SECONDS (600), and every ten
// seconds the agent's descriptors, threads, RSS and CPU time go to VELMORA_SOAK_CSV (soak.csv).
TEST_F(FaultSuite, SlowSoakWithEdgeRestartsAndPlayersComingAndGoing) {
  const char* seconds_setting = std::getenv("VELMORA_SOAK_SECONDS");
  if (seconds_setting == nullptr) GTEST_SKIP() << "set VELMORA_SOAK_SECONDS to run the soak";
  const auto duration = std::chrono::seconds(std::stol(seconds_setting));
  const char* restart_setting = std::getenv("VELMORA_SOAK_RESTART_SECONDS");
  const auto restart_every = std::chrono::seconds(restart_setting ? std::stol(restart_setting) : 600);
  const char* csv_setting = std::getenv("VELMORA_SOAK_CSV");
  std::ofstream csv(csv_setting ? csv_setting : "soak.csv");
  csv << "elapsed_s,descriptors,threads,rss_kib,cpu_ticks,players_ok,players_failed,edge_restarts\n";

  start_agent();
  const auto start = Clock::now();
  auto next_restart = start + restart_every;
  auto next_sample = start;
  auto next_round = start;
  std::size_t ok = 0, failed = 0, restarts = 0;
  // Each UDP player comes from a new port, so it is a new flow that lives for the agent's 60 s idle
  // end: the flows (and descriptors) settle at about a minute's worth of UDP players. Growth is
  // judged against the most seen in the first half.
  std::size_t most_descriptors_first_half = 0;
  long most_rss_first_half = 0;
  while (Clock::now() - start < duration) {
    if (Clock::now() >= next_restart) {
      restart_edge();
      ++restarts;
      next_restart += restart_every;
      wait_until([&] { return connections() > restarts; }, 60s);
    }
    // A round of players each second: four TCP players of different sizes and four UDP players.
    std::this_thread::sleep_until(next_round);
    next_round += 1s;
    const auto java = edge_->tunnel_port(1);
    const auto bedrock = edge_->tunnel_port(2);
    std::vector<std::thread> players;
    std::atomic<std::size_t> good{0}, bad{0};
    for (int i = 0; i < 8 && java && bedrock; ++i) {
      players.emplace_back([&, i] {
        const bool served = (i % 2 == 0) ? tcp_player(*java, 32 * 1024 * (1 + i), 20s)
                                         : udp_player(*bedrock, "soak " + std::to_string(i), 2s);
        (served ? good : bad)++;
      });
    }
    for (auto& p : players) p.join();
    ok += good;
    failed += bad;
    if (Clock::now() >= next_sample) {
      const auto elapsed = Clock::now() - start;
      const auto descriptors = open_descriptors(agent_->pid());
      const long rss = std::stol(proc_status_field(agent_->pid(), "VmRSS"));
      if (elapsed < duration / 2) {
        most_descriptors_first_half = std::max(most_descriptors_first_half, descriptors);
        most_rss_first_half = std::max(most_rss_first_half, rss);
      }
      csv << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() << "," << descriptors << ","
          << proc_status_field(agent_->pid(), "Threads") << "," << rss << "," << cpu_ticks(agent_->pid()) << "," << ok
          << "," << failed << "," << restarts << "\n"
          << std::flush;
      next_sample += 10s;
    }
  }
  // Players lost around each restart are expected; the rest must be served, and nothing may grow.
  EXPECT_GT(ok, 20 * failed) << ok << " served, " << failed << " not";
  EXPECT_LE(open_descriptors(agent_->pid()), most_descriptors_first_half + 16);
  EXPECT_LE(std::stol(proc_status_field(agent_->pid(), "VmRSS")), most_rss_first_half + 8 * 1024);
  stop_agent();
}

// Held TCP players whose server ignores their half-close, then the Edge drops the connection they
// came on: their relays end with it, the agent's descriptors come back to what they were and the
// player count to zero, round after round. Under a low descriptor limit the relays stop at its
// cap (the limit less the reserve the UDP flows keep free too), said once, and the rest of the
// players are refused.
TEST_F(FaultSuite, HeldTcpPlayersEndWithTheirConnectionAndTheDescriptorsComeBack) {
  HoldingServer hung;
  auto tunnels = nlohmann::json::array({edge_tunnel(1, "minecraft_java", tcp_echo_.port()),
                                        edge_tunnel(2, "minecraft_bedrock", udp_echo_.port()),
                                        edge_tunnel(3, "minecraft_java", hung.port())});
  ASSERT_EQ(edge_->admin({{"cmd", "tunnel_sync"}, {"tunnels", tunnels}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return edge_->tunnel_port(3).has_value(); }, 10s));
  const auto port = *edge_->tunnel_port(3);

  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    int players;  // per round
    int relayed;  // of them
  };
  const Case cases[] = {
      {"no limit", {}, 90, 90},
      {"600 descriptors", {"/usr/bin/prlimit", "--nofile=600:600"}, 120, 600 - 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = unused_tcp_port();
    start_agent(c.wrapper, false, {"--metrics", fmt::format("127.0.0.1:{}", metrics)});
    const std::size_t baseline = open_descriptors(agent_->pid());
    constexpr int ROUNDS = 3;
    for (int round = 1; round <= ROUNDS; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      std::vector<int> players;
      for (int i = 0; i < c.players; ++i) {
        int fd = loopback_socket(SOCK_STREAM, 2s);
        auto addr = loopback(port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::send(fd, "hello", 5, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        players.push_back(fd);
      }
      // Every player that gets a relay has it (one descriptor each) before the connection is dropped.
      ASSERT_TRUE(wait_until([&] { return players_on(http_get(metrics, "/metrics")) == c.relayed; }, 20s))
          << http_get(metrics, "/metrics").body;
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(players_on(http_get(metrics, "/metrics")), c.relayed);
      EXPECT_LE(open_descriptors(agent_->pid()), baseline + static_cast<std::size_t>(c.relayed) + 4);
      const auto before = connections();
      ASSERT_EQ(edge_->admin({{"cmd", "close_agents"}})["ok"], true);
      ASSERT_TRUE(wait_until([&] { return connections() > before; }, 30s)) << agent_tail();
      for (int fd : players) ::close(fd);
      EXPECT_TRUE(wait_until([&] { return open_descriptors(agent_->pid()) <= baseline + 2; }, 10s))
          << open_descriptors(agent_->pid()) << " open, baseline " << baseline;
      EXPECT_TRUE(wait_until([&] { return players_on(http_get(metrics, "/metrics")) == 0; }, 5s))
          << http_get(metrics, "/metrics").body;
    }
    expect_players_served("after the rounds");
    stop_agent();
    // Once per connection that reached the cap.
    EXPECT_EQ(count_of(last_out_, "TCP relay limit reached"), c.players > c.relayed ? std::size_t{ROUNDS} : 0u);
  }
}

// Seconds of CPU the process `pid` uses in `span`, in clock ticks.
long cpu_ticks_during(int pid, std::chrono::milliseconds span) {
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(span);
  return cpu_ticks(pid) - before;
}

// Whether a new connection to the admin interface on `port` gets an answer to `status`.
bool admin_answers(std::uint16_t port) {
  int fd = loopback_socket(SOCK_STREAM, 5s);
  auto addr = loopback(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string command = "{\"cmd\":\"status\"}\n";
    ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (answer.find('\n') == std::string::npos) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.find("\"ok\":true") != std::string::npos;
}

// Opens `count` loopback connections to `port` and leaves them open, sending nothing.
std::vector<int> hold_connections(std::uint16_t port, int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = loopback_socket(SOCK_STREAM, 2s);
    auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) held.push_back(fd);
    else ::close(fd);
  }
  return held;
}

// The agent's metrics endpoint and the local Edge's admin interface at their descriptor limit:
// connections held open use up the descriptors, so that every further accept fails. The loop
// pauses instead of spinning, says so once, and answers again once descriptors are free.
TEST_F(FaultSuite, AcceptLoopsAtTheDescriptorLimitBackOffSayItOnceAndAnswerAgainAfterwards) {
  const auto metrics = unused_tcp_port();
  start_agent({}, false, {"--metrics", fmt::format("127.0.0.1:{}", metrics)});
  ASSERT_EQ(http_get(metrics, "/ready").status, 200);
  const auto admin_port = edge_->admin_port();

  struct Case {
    const char* name;
    int pid;
    std::uint16_t port;
    std::function<std::string()> output;
    std::string line;
    std::function<bool()> answers;
  };
  const Case cases[] = {
      {"metrics endpoint", agent_->pid(), metrics, [&] { return agent_->out(); },
       fmt::format("accepting connections on the metrics endpoint 127.0.0.1:{} fails", metrics),
       [&] { return http_get(metrics, "/ready", 10s).status == 200; }},
      {"admin interface", edge_->child().pid(), admin_port, [&] { return edge_->child().out(); },
       fmt::format("accepting connections on the admin interface 127.0.0.1:{} fails", admin_port),
       [&] { return admin_answers(admin_port); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit a few descriptors above what the process holds now; the held connections take them.
    const auto open = open_descriptors(c.pid);
    const auto lowered = run_process("/usr/bin/prlimit", {.args = {"--pid", std::to_string(c.pid),
                                                                    fmt::format("--nofile={}:{}", open + 4, open + 4)}});
    ASSERT_EQ(lowered.exit_status, 0) << lowered.err;
    auto held = hold_connections(c.port, 12);
    ASSERT_TRUE(wait_until([&] { return c.output().find(c.line) != std::string::npos; }, 10s)) << c.output();
    // Accepts fail all along: a loop that retried at once would use a whole core.
    const long ticks = cpu_ticks_during(c.pid, 2s);
    EXPECT_LT(ticks, 40) << ticks << " ticks in 2 s";
    std::printf("%s at its descriptor limit: %ld CPU ticks in 2 s\n", c.name, ticks);
    EXPECT_EQ(count_of(c.output(), c.line), 1u);
    for (int fd : held) ::close(fd);
    (void)run_process("/usr/bin/prlimit", {.args = {"--pid", std::to_string(c.pid), "--nofile=4096:4096"}});
    EXPECT_TRUE(wait_until(c.answers, 20s)) << c.output();
  }
  stop_agent();
}


// What a player on the Edge's port `port` hears first within 3 s, and whether the connection was
// closed then (a refused player) rather than left silent.
struct FirstWords {
  std::string words;
  bool closed = false;
};
FirstWords first_words(std::uint16_t port) {
  int fd = loopback_socket(SOCK_STREAM, 3s);
  auto addr = loopback(port);
  FirstWords heard;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buffer[256];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) heard.words.assign(buffer, static_cast<std::size_t>(n));
    heard.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ::close(fd);
  return heard;
}

// The Edge moves the Java tunnel from the game server to a port where another program listens.
// By default the tunnel list decides, and the move is said at WARN with both ports; with
// --local-ports the other port is refused: its players are closed at once and it is said once.
TEST_F(FaultSuite, ATunnelMovedToAnotherLocalPortIsSaidAndWithLocalPortsRefused) {
  HoldingServer other("SSH-2.0-OpenSSH_9.2\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool relayed;
  };
  const Case cases[] = {
      {"the Edge's list decides", {}, true},
      {"--local-ports", {"--local-ports", fmt::format("{},{}-{}", tcp_echo_.port(), udp_echo_.port(), udp_echo_.port())},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnels = nlohmann::json::array(
        {edge_tunnel(1, "minecraft_java", tcp_echo_.port()), edge_tunnel(2, "minecraft_bedrock", udp_echo_.port())});
    ASSERT_EQ(edge_->admin({{"cmd", "tunnel_sync"}, {"tunnels", tunnels}})["ok"], true);
    start_agent({}, false, c.options);
    expect_players_served("before the move");
    tunnels[0]["local_port"] = other.port();
    ASSERT_EQ(edge_->admin({{"cmd", "tunnel_sync"}, {"tunnels", tunnels}})["ok"], true);
    ASSERT_TRUE(agent_->wait_for_output(fmt::format("now goes to local port {} instead of {}", other.port(), tcp_echo_.port()), 10s))
        << agent_tail();
    const auto java = edge_->tunnel_port(1);
    ASSERT_TRUE(java);
    for (int player = 0; player < 3; ++player) {
      const FirstWords heard = first_words(*java);
      EXPECT_EQ(heard.words, c.relayed ? "SSH-2.0-OpenSSH_9.2\r\n" : "") << "player " << player;
      EXPECT_EQ(heard.closed, !c.relayed) << "player " << player << ": a refused player is closed, not left waiting";
    }
    const std::string refused = fmt::format("asks for local port {}, which --local-ports", other.port());
    EXPECT_EQ(count_of(agent_out(), refused), c.relayed ? 0u : 1u) << agent_tail();
    // Back on the game server's port, players are served again.
    tunnels[0]["local_port"] = tcp_echo_.port();
    ASSERT_EQ(edge_->admin({{"cmd", "tunnel_sync"}, {"tunnels", tunnels}})["ok"], true);
    ASSERT_TRUE(agent_->wait_for_output(fmt::format("now goes to local port {} instead of {}", tcp_echo_.port(), other.port()), 10s))
        << agent_tail();
    expect_players_served("after the move back");
    stop_agent();
    EXPECT_EQ(count_of(last_out_, "Connected to test-edge"), 1u);
  }
}

// The agent's log lines at INFO and above.
std::size_t info_lines(const std::string& out) {
  std::size_t n = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" INFO ") != std::string::npos || line.find(" WARN ") != std::string::npos ||
        line.find(" ERROR ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// A tunnel_sync frame's text: the Edge's two tunnels and `count` more whose local ports start at
// `first_port`.
std::string long_tunnel_list(std::uint16_t java, std::uint16_t bedrock, std::uint32_t count, std::uint16_t first_port) {
  std::string text = R"({"type":"tunnel_sync","tunnels":[)";
  const auto row = [&text](std::uint32_t id, const char* protocol, unsigned port) {
    text += fmt::format(R"({{"tunnel_id":{},"protocol":"{}","local_port":{},"public_host":"t{}","public_port":25565,"proxy_protocol_v2":false}},)",
                        id, protocol, port, id);
  };
  row(1, "minecraft_java", java);
  row(2, "minecraft_bedrock", bedrock);
  for (std::uint32_t i = 0; i < count; ++i) row(3 + i, "minecraft_java", first_port + i);
  text.back() = ']';
  return text + "}";
}

// Forty tunnel lists of 7,500 tunnels (as many as a frame holds), two of them in turn, as fast as the Edge can send them:
// a valid frame, so the agent stays connected and serves its players, but the log gets a few
// hundred lines instead of one per tunnel and list, and the memory stays flat.
TEST_F(FaultSuite, LongAlternatingTunnelListsAreServedWithoutFloodingTheLogOrGrowingTheMemory) {
  start_agent();
  const auto a = long_tunnel_list(tcp_echo_.port(), udp_echo_.port(), 7500, 20000);
  const auto b = long_tunnel_list(tcp_echo_.port(), udp_echo_.port(), 7500, 40000);
  ASSERT_LT(b.size(), 1'048'576u);
  const auto out_before = agent_out().size();
  const auto lines_before = info_lines(agent_out());
  long rss_half = 0;
  constexpr int LISTS = 40;
  for (int i = 0; i < LISTS; ++i) {
    ASSERT_EQ(edge_->admin({{"cmd", "send_raw"}, {"json", i % 2 == 0 ? a : b}}, 30s)["ok"], true) << i;
    if (i == LISTS / 2 - 1) {
      ASSERT_TRUE(wait_until([&] { return count_of(agent_out(), "Tunnel settings updated") >= LISTS / 2; }, 60s));
      rss_half = std::stol(proc_status_field(agent_->pid(), "VmRSS"));
    }
  }
  ASSERT_TRUE(wait_until([&] { return count_of(agent_out(), "Tunnel settings updated") >= LISTS; }, 60s))
      << count_of(agent_out(), "Tunnel settings updated") << " lists applied\n" << agent_tail();
  expect_players_served("after the lists");
  const auto out = agent_out();
  const auto lines = info_lines(out) - lines_before;
  // Two lists in full (the update, the count, 20 rows and the rest, 20 moves and the rest), one
  // line for each list after them, and the probes' state changes (20 and their count per pass).
  EXPECT_LT(lines, 400u) << out.substr(out_before, 20'000);
  EXPECT_LT(out.size() - out_before, 20u * 1024 * 1024);
  const long rss_end = std::stol(proc_status_field(agent_->pid(), "VmRSS"));
  std::printf("%d lists: %zu lines at INFO and above, %zu bytes of output (DEBUG included), RSS %ld kB after 20, %ld kB after 40\n",
              LISTS, lines, out.size() - out_before, rss_half, rss_end);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed memory back in its quarantine
  EXPECT_LT(rss_end, rss_half + 8 * 1024) << "RSS " << rss_half << " kB after 20 lists, " << rss_end << " kB after 40";
#endif
  EXPECT_EQ(connections(), 1u) << agent_tail();
  stop_agent();
}

}  // namespace
}  // namespace velmora::test
