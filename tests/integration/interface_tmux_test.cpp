// The full-screen interface end to end: the real binary in a tmux pane of a private tmux server,
// paired by velmora-local-control, driven with send-keys and read with capture-pane; left with Q
// and ended by SIGTERM, it gives the terminal back as it found it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/echo_servers.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "support/free_ports.hpp"
#include "support/process.hpp"
#include "support/test_edge.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A tmux server of our own (its socket named after this process), so that nothing else's
// sessions are ever touched; the destructor ends that server only.
class Tmux {
 public:
  explicit Tmux(std::filesystem::path dir) : socket_("velmora-tui-" + std::to_string(::getpid())), dir_(std::move(dir)) {
    std::ofstream(dir_ / "tmux.conf") << "set -g remain-on-exit on\nset -g status off\n";
  }
  ~Tmux() { tmux({"kill-server"}); }

  test::ProcessResult tmux(std::vector<std::string> args) {
    std::vector<std::string> all = {"-L", socket_, "-f", (dir_ / "tmux.conf").string()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_process("/usr/bin/tmux", {.args = all}, 10s);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "tui"}).out; }
  std::string format(const std::string& f) {
    std::string out = tmux({"display-message", "-p", "-t", "tui", f}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Polls the pane until `pred` holds for its text, at most `timeout`.
  template <class Pred>
  bool wait_screen(Pred pred, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(screen())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string socket_;
  std::filesystem::path dir_;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The pane's rows joined by single blanks, so that a paragraph wrapped at a blank reads whole.
std::string unwrapped(const std::string& screen) {
  std::string out;
  std::istringstream rows(screen);
  for (std::string row; std::getline(rows, row);) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (!out.empty()) out += ' ';
    out += row;
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The control plane that pairs the agent, a private tmux server and the agent in a pane of it.
// The agent runs under a small shell that records its PID before it starts and, once it has ended,
// its exit status and the terminal's mode, so a test can see that raw mode was left. PATH holds no
// browser opener.
class InterfaceTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("velmora-tui-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
  }

  // Starts the control plane (approving after 3 s, handing out `edge_args` or an Edge address
  // where nothing listens) and the agent in a 90x24 pane.
  void launch(std::vector<std::string> edge_args = {"--edge-addr", "127.0.0.1:9"}) {
    before_start();
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--token", "tok-tmux-SECRET", "--auto-approve-after", "3"};
    args.insert(args.end(), edge_args.begin(), edge_args.end());
    control_.emplace(VELMORA_CONTROL_BIN, test::ProcessOptions{.args = args});
    ASSERT_TRUE(control_->wait_for_output("\n", 10s)) << control_->err();
    const std::string out = control_->out();
    const std::string marker = "listening on ";
    const auto at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string url = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());

    tmux_.emplace(dir_);
    const std::string script = "/bin/sh -c 'echo $$ > " + (dir_ / "pid").string() + "; exec \"$0\"' \"$0\" 2> " +
                               (dir_ / "stderr").string() + "; echo $? > " + (dir_ / "status").string() +
                               "; /bin/stty -a > " + (dir_ / "stty").string() + "; /bin/sleep 30";
    auto started = tmux_->tmux({"new-session", "-d", "-s", "tui", "-x", "90", "-y", "24", "/usr/bin/env", "-i",
                                "TERM=xterm-256color", "PATH=" + (dir_ / "bin").string(), "HOME=" + dir_.string(),
                                "VELMORA_CONFIG=" + config_path().string(), "VELMORA_CONTROL_URL=" + url,
                                "/bin/sh", "-c", script, test::agent_binary()});
    ASSERT_EQ(started.exit_status, 0) << started.err;
  }

  std::filesystem::path config_path() const { return dir_ / "agent.json"; }
  // For a fixture that needs something in place before the agent starts.
  virtual void before_start() {}

  void TearDown() override {
    tmux_.reset();
    control_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Waits for the agent to end and checks that it left the terminal as it found it.
  void expect_terminal_restored(const std::string& status) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(dir_ / "stty").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(read_file(dir_ / "status"), status) << read_file(dir_ / "stderr");
    const std::string stty = read_file(dir_ / "stty");
    EXPECT_TRUE(contains(stty, " icanon") && contains(stty, " echo ") && !contains(stty, "-icanon")) << stty;
    EXPECT_EQ(tmux_->format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux_->format("#{cursor_flag}"), "1");
  }

  std::filesystem::path dir_;
  std::optional<test::Child> control_;
  std::optional<Tmux> tmux_;
};

TEST_F(InterfaceTmux, PairsShowsTheMainScreenAndRestoresTheTerminalOnQuit) {
  ASSERT_NO_FATAL_FAILURE(launch());
  Tmux& tmux = *tmux_;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Velmora   Log in") && contains(s, "Code  "); }, 15s))
      << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "[O] Open browser  [C] Copy link  [?] Keys  [Q] Quit")) << tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");

  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Tunnels") && contains(s, "Log"); }, 20s))
      << tmux.screen();
  const std::string main_screen = tmux.screen();
  EXPECT_TRUE(contains(main_screen, "Velmora   Connecting...") || contains(main_screen, "Velmora   Reconnecting..."))
      << main_screen;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "agent.json"));
  EXPECT_FALSE(contains(main_screen, "tok-tmux-SECRET"));

  tmux.tmux({"send-keys", "-t", "tui", "q"});
  expect_terminal_restored("0\n");
  EXPECT_FALSE(contains(tmux.screen(), "Tunnels")) << "the normal screen is back";
}

// Ctrl+C ends the interface as Q does: status 0 and the terminal given back, the normal screen too.
TEST_F(InterfaceTmux, CtrlCEndsItAndRestoresTheScreenAsQDoes) {
  ASSERT_NO_FATAL_FAILURE(launch());
  Tmux& tmux = *tmux_;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Velmora   Log in"); }, 15s)) << tmux.screen();
  tmux.tmux({"send-keys", "-t", "tui", "C-c"});
  expect_terminal_restored("0\n");
  EXPECT_FALSE(contains(tmux.screen(), "Velmora   Log in")) << "the normal screen is back";
}

TEST_F(InterfaceTmux, ATerminatedInterfaceStillRestoresTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(launch());
  Tmux& tmux = *tmux_;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Velmora   Log in"); }, 15s)) << tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
  const int pid = std::stoi(read_file(dir_ / "pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_terminal_restored("143\n");  // ended by the signal, as the caller expects
}

// A saved file that no longer loads: the login screen says which file, why, and where pairing keeps
// it, before it pairs; after pairing the old text is beside the new file.
TEST_F(InterfaceTmux, AnUnusableSavedFileIsNamedAndKeptWhenPairingReplacesIt) {
  const std::string damaged = "{\"agent_id\": \"agent-7\", \"tok";
  std::ofstream(config_path()) << damaged;
  ASSERT_NO_FATAL_FAILURE(launch());
  Tmux& tmux = *tmux_;
  // The notice goes once the pairing is approved (a few seconds later): read the very screen that
  // showed the code, not a later one.
  std::string code_screen;
  ASSERT_TRUE(tmux.wait_screen([&](const std::string& s) { return contains(code_screen = s, "Code  "); }, 15s))
      << tmux.screen();
  const std::string screen = unwrapped(code_screen);
  EXPECT_TRUE(contains(screen, "The saved configuration at " + config_path().string() +
                                   " cannot be used and counts as absent: parse error"))
      << screen;
  EXPECT_TRUE(contains(screen, "Pairing keeps it as " + config_path().string() + ".bak.")) << screen;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Tunnels"); }, 20s)) << tmux.screen();
  EXPECT_EQ(read_file(config_path().string() + ".bak"), damaged);
  EXPECT_TRUE(contains(read_file(config_path()), "tok-tmux-SECRET"));
  tmux.tmux({"send-keys", "-t", "tui", "q"});
  expect_terminal_restored("0\n");
}

// `?` shows the keys and Esc hides them; on a terminal narrower than the hints the footer keeps
// every key, and at 60 columns it still reads.
TEST_F(InterfaceTmux, QuestionMarkListsTheKeysAndTheFooterFitsNarrowTerminals) {
  ASSERT_NO_FATAL_FAILURE(launch());
  Tmux& tmux = *tmux_;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Tunnels"); }, 25s)) << tmux.screen();
  tmux.tmux({"send-keys", "-t", "tui", "?"});
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Velmora   Keys"); }, 5s)) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "[Q]        quit (Ctrl+C too)")) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "[Esc] Back  [Q] Quit")) << tmux.screen();
  tmux.tmux({"send-keys", "-t", "tui", "Escape"});
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Tunnels"); }, 5s)) << tmux.screen();

  for (const char* width : {"80", "40"}) {
    SCOPED_TRACE(width);
    tmux.tmux({"resize-window", "-t", "tui", "-x", width});
    ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "[?] Keys  [Q] Quit"); }, 5s))
        << tmux.screen();
  }
  tmux.tmux({"send-keys", "-t", "tui", "q"});
  expect_terminal_restored("0\n");
}

// A tunnel whose local server is down: its row says so, and the log panel shows the WARN.
TEST_F(InterfaceTmux, TunnelRowsShowTheLocalServersHealth) {
  const test::ClosedTcpPort down;
  const protocol::AgentTunnelAssignment tunnel{5, protocol::GameProtocol::MinecraftJava, down.port(),
                                               "play.example.net", 25565, false};
  test::TestEdge edge({.token = "tok-tmux-SECRET", .tunnels = {tunnel}});
  ASSERT_NO_FATAL_FAILURE(launch({"--edge-addr", edge.address(), "--server-name", "localhost", "--ca-cert-pem", edge.ca_file()}));
  Tmux& tmux = *tmux_;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "server down"); }, 30s)) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_TRUE(contains(screen, "> Java     play.example.net  -> " + std::to_string(tunnel.local_port) + "  server down"))
      << screen;
  EXPECT_TRUE(contains(screen, "Local server of tunnel 5 (play.example.net) at 127.0.0.1:")) << screen;
  tmux.tmux({"send-keys", "-t", "tui", "q"});
  expect_terminal_restored("0\n");
}

// A player on a tunnel: its row shows one player, the traffic of the last seconds while the
// player sends and exactly what went each way; then D shows the doctor's screen, which takes the
// interface's own connection for the token's check instead of pushing it off.
TEST_F(InterfaceTmux, TunnelRowsShowPlayersAndTrafficAndDShowsTheDoctor) {
  test::TcpEchoServer server;
  const protocol::AgentTunnelAssignment tunnel{5, protocol::GameProtocol::MinecraftJava, server.port(),
                                               "play.example.net", 25565, false};
  test::TestEdge edge({.token = "tok-tmux-SECRET", .tunnels = {tunnel}});
  ASSERT_NO_FATAL_FAILURE(launch({"--edge-addr", edge.address(), "--server-name", "localhost", "--ca-cert-pem", edge.ca_file()}));
  Tmux& tmux = *tmux_;
  tmux.tmux({"resize-window", "-t", "tui", "-x", "170"});
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Connected  edge-test-1"); }, 30s))
      << tmux.screen();

  const asio::ip::tcp::endpoint player(asio::ip::make_address("127.0.0.1"), 40000);
  const int stream = edge.open_stream(protocol::encode_stream_header(5, player, false));
  ASSERT_GE(stream, 0);
  // 16 kB every 200 ms for 4 s: 80 kB/s, 320 kB in all, echoed back as it goes.
  constexpr std::size_t CHUNK = 16'000;
  constexpr int CHUNKS = 20;
  std::string seen_while_flowing;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < CHUNKS; ++i) {
    std::this_thread::sleep_until(start + i * 200ms);
    ASSERT_TRUE(edge.write_stream(stream, std::vector<std::uint8_t>(CHUNK, 'x')));
    ASSERT_EQ(edge.read_stream(stream, CHUNK, 5s).size(), CHUNK);
    if (i == CHUNKS - 2) seen_while_flowing = tmux.screen();
  }
  // While the player sent, its row had a rate of the order it was sent at.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(seen_while_flowing, m, std::regex(R"(1 player  ([0-9.]+) kB/s to server, ([0-9.]+) kB/s to players)")))
      << seen_while_flowing;
  for (const double rate : {std::stod(m[1].str()), std::stod(m[2].str())}) {
    EXPECT_GT(rate, 20.0) << seen_while_flowing;
    EXPECT_LT(rate, 200.0) << seen_while_flowing;
  }
  // What went each way, to the byte count's precision, and no rate once the player is quiet.
  ASSERT_TRUE(tmux.wait_screen(
      [](const std::string& s) {
        return contains(s, "1 player  0 B/s to server, 0 B/s to players  320.0 kB to server, 320.0 kB to players");
      },
      10s))
      << tmux.screen();
  ASSERT_TRUE(edge.finish_stream(stream));
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "0 players"); }, 10s)) << tmux.screen();

  tmux.tmux({"send-keys", "-t", "tui", "?"});
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "[D]        check each link"); }, 5s))
      << tmux.screen();
  tmux.tmux({"send-keys", "-t", "tui", "Escape"});
  // Waited for: a key right after Esc would read as Alt and that key.
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Tunnels"); }, 5s)) << tmux.screen();
  tmux.tmux({"send-keys", "-t", "tui", "d"});
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Velmora   Doctor"); }, 5s)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "service: "); }, 30s)) << tmux.screen();
  const std::string doctor = tmux.screen();
  EXPECT_TRUE(contains(doctor, "ok    authentication: the Edge accepts the token: node edge-test-1, 1 tunnel (this interface's own"))
      << doctor;
  EXPECT_TRUE(contains(doctor, "tunnel 5: Java play.example.net -> 127.0.0.1:" + std::to_string(server.port()))) << doctor;
  EXPECT_TRUE(contains(doctor, "[Esc] Back  [Q] Quit")) << doctor;
  EXPECT_FALSE(contains(doctor, "tok-tmux-SECRET")) << doctor;
  EXPECT_FALSE(edge.wait_for_frames<protocol::frames::Auth>(2, 200ms)) << "the doctor authenticated a second time";
  tmux.tmux({"send-keys", "-t", "tui", "Escape"});
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Tunnels"); }, 5s)) << tmux.screen();
  tmux.tmux({"send-keys", "-t", "tui", "q"});
  expect_terminal_restored("0\n");
}

// An agent already paired with an Edge whose node id and public host try to colour the terminal,
// set its title and start a line of their own: the interface draws them escaped.
class InterfaceTmuxHostileEdge : public InterfaceTmux {
 protected:
  static constexpr const char* TOKEN = "tok-hostile-edge";
  void before_start() override {
    const nlohmann::ordered_json saved = {{"agent_id", "agent-1"},
                                          {"token", TOKEN},
                                          {"edge_addr", edge_.address()},
                                          {"server_name", "localhost"},
                                          {"ca_cert_pem", edge_.ca_pem()}};
    std::ofstream(dir_ / "agent.json") << saved.dump(2);
  }
  test::TestEdge edge_{{.node_id = "edge\x1b[31m-red\nERROR forged",
                        .token = TOKEN,
                        .tunnels = {{1, protocol::GameProtocol::MinecraftJava, 25570, "mc\x1b]2;owned\x07.example",
                                     25565, false}}}};
};

TEST_F(InterfaceTmuxHostileEdge, EdgeTextsAreDrawnEscaped) {
  ASSERT_NO_FATAL_FAILURE(launch());
  Tmux& tmux = *tmux_;
  ASSERT_TRUE(tmux.wait_screen([](const std::string& s) { return contains(s, "Connected  edge\\u{1b}[31m-red"); }, 20s))
      << tmux.screen() << read_file(dir_ / "stderr");
  const std::string screen = tmux.screen();
  EXPECT_TRUE(contains(screen, "Connected  edge\\u{1b}[31m-red\\nERROR forged")) << screen;
  EXPECT_TRUE(contains(screen, "mc\\u{1b}]2;owned\\u{7}.example")) << screen;
  EXPECT_NE(tmux.format("#{pane_title}"), "owned");
  tmux.tmux({"send-keys", "-t", "tui", "q"});
  expect_terminal_restored("0\n");
}

}  // namespace
}  // namespace velmora
