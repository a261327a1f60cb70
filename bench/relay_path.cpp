// Latency and throughput of a player's TCP connection through the local Edge and `velmora-agent
// run`, against a direct loopback connection to the same echo server measured in the same run.
// Runs alternate (direct, tunnel, direct, ...) so that a change in the machine's load hits both;
// the table quotes ratios and the steal time the machine reported meanwhile (/proc/stat).
//
//   build/bench/bench_relay_path [rounds]
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this; posix_spawn gets it so that the children inherit
// the environment.
extern char** environ;

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A child process ended by PID when this goes.
class Child {
 public:
  // Starts the program with standard output and error going to one log file. The arguments are
  // taken by value because argv needs pointers to writable strings that stay valid until the
  // spawn.
  Child(const std::string& program, std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncates the log, so a later search finds only what this child wrote.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open, as it points standard error at whatever standard output is by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Asks the child to end, gives it about 5 seconds (50 waits of 100 ms) and then kills it.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Returns 0 only if the child still runs. If the loop above has already collected it,
      // waitpid fails with -1, and no signal goes to a PID that may belong to another process by
      // now.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Polls the log every 50 ms until the text appears or time runs out. The file is read from the
// start each time, and one that does not exist yet counts as empty.
bool wait_for_text(const fs::path& log, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Binds port 0 to let the system pick a port, then frees it on return so that the Edge can bind
// it. UDP and TCP ports are separate, so the socket type must match the later use.
std::uint16_t free_port(bool udp) {
  asio::io_context io;
  if (udp) {
    asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
    return s.local_endpoint().port();
  }
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// (steal, total) jiffies of all processors.
std::pair<unsigned long long, unsigned long long> cpu_times() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v, total = 0, steal = 0;
  in >> cpu;
  // Adds up to ten numbers of the first line; where the line has fewer, reading stops at the next
  // label. Index 7 is the steal column.
  for (int i = 0; i < 10 && in >> v; ++i) {
    total += v;
    if (i == 7) steal = v;
  }
  return {steal, total};
}

// A blocking echo server on its own thread.
class EchoServer {
 public:
  // Listening starts in the constructor, before the thread runs, so port() is valid and clients
  // can connect as soon as the object exists.
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        asio::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        // Each connection gets its own thread, so the server can take further connections while
        // one is busy. The thread ends when the peer closes or an error occurs.
        std::thread([s = std::move(s)]() mutable {
          s.set_option(tcp::no_delay(true));
          std::vector<char> b(65536);
          for (;;) {
            asio::error_code e;
            auto n = s.read_some(asio::buffer(b), e);
            if (e) return;
            // Sends back only the n bytes just read, not the whole buffer.
            asio::write(s, asio::buffer(b.data(), n), e);
            if (e) return;
          }
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // A blocking accept is woken by shutting the socket down, not by closing it from another thread.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The acceptor may be closed only after the accept loop has ended, because that thread still
    // uses it.
    thread_.join();
    asio::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor because members are built in this order and the acceptor needs
  // the context.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Sorts its own copy and needs at least one value. For 500 values, p = 0.5 picks index 250 and p =
// 0.99 index 495; the min keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Round trips of a 64-byte message, in microseconds.
std::vector<double> round_trips(std::uint16_t port, int count) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  s.set_option(tcp::no_delay(true));
  std::array<char, 64> msg{}, back{};
  std::vector<double> out;
  // The first 20 exchanges warm up the connection and are not recorded, so the result holds
  // exactly count samples.
  for (int i = 0; i < count + 20; ++i) {
    const auto t0 = Clock::now();
    asio::write(s, asio::buffer(msg));
    asio::read(s, asio::buffer(back));
    if (i >= 20) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

// MB/s of `bytes` sent and echoed back over one connection.
double throughput(std::uint16_t port, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<char> chunk(65536, 'x');
  const auto t0 = Clock::now();
  // Reading needs its own thread: the server echoes while it receives, and if nobody took the
  // echo, the buffers would fill and both sides would block in their writes.
  std::thread reader([&] {
    std::vector<char> b(65536);
    std::size_t got = 0;
    while (got < bytes) {
      asio::error_code e;
      got += s.read_some(asio::buffer(b), e);
      if (e) return;
    }
  });
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  // The clock stops only after the last echoed byte is back, so the rate covers the way there and
  // back while counting each byte once.
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 10;
  // Goes from build/bench/bench_relay_path up to build, so the other programs are found whatever
  // the current directory is.
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const std::string agent = (build / "agent" / "velmora-agent").string();
  const std::string edge_bin = (build / "edge" / "velmora-local-edge").string();
  // The process ID keeps runs at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // Objects are destroyed in reverse order: first the agent, then the Edge, and the echo server
  // last, so nothing loses the side it connects to while it still runs.
  EchoServer echo;
  const auto quic_port = free_port(true);
  const auto public_port = free_port(false);
  // Points the tunnel at the echo server's port and lets the Edge listen on public_port, so a
  // connection there ends at the same server as a direct one.
  std::ofstream(work / "edge.json") << "{\"listen\":\"127.0.0.1:" << quic_port << "\",\"tokens\":[\"bench\"],"
                                    << "\"state_dir\":\"" << (work / "state").string() << "\",\"tunnels\":[{"
                                    << "\"tunnel_id\":1,\"protocol\":\"minecraft_java\",\"local_port\":" << echo.port()
                                    << ",\"public_host\":\"localhost\",\"public_port\":25565,\"listen\":\"127.0.0.1:"
                                    << public_port << "\"}]}";
  Child edge(edge_bin, {"--config", (work / "edge.json").string()}, work / "edge.log");
  if (!edge.started() || !wait_for_text(work / "edge.log", "tunnel listening", std::chrono::seconds(20))) {
    // The early return skips the cleanup at the end, so the log named here can still be read.
    std::cerr << "the local Edge did not start; see " << (work / "edge.log") << "\n";
    return 1;
  }
  // Started only after the Edge reports its tunnel, since the agent connects to it and is given
  // the CA file from its state directory.
  Child run(agent, {"run", "--edge", "127.0.0.1:" + std::to_string(quic_port), "--server-name", "localhost", "--token", "bench",
                    "--ca-cert", (work / "state" / "ca.pem").string(), "--config", (work / "no-config.json").string()},
            work / "agent.log");
  if (!run.started() || !wait_for_text(work / "agent.log", "Connected to", std::chrono::seconds(20))) {
    std::cerr << "the agent did not connect; see " << (work / "agent.log") << "\n";
    return 1;
  }

  std::vector<double> direct_rtt, tunnel_rtt, direct_mbps, tunnel_mbps;
  const auto [steal0, total0] = cpu_times();
  for (int r = 0; r < rounds; ++r) {
    // Both paths run the same test within each round, first direct and then through the tunnel.
    auto d = round_trips(echo.port(), 500);
    auto t = round_trips(public_port, 500);
    direct_rtt.insert(direct_rtt.end(), d.begin(), d.end());
    tunnel_rtt.insert(tunnel_rtt.end(), t.begin(), t.end());
    // 32u << 20 is 33554432 bytes, exactly 512 chunks of 65536, so the sender and the reader agree
    // on the total.
    direct_mbps.push_back(throughput(echo.port(), 32u << 20));
    tunnel_mbps.push_back(throughput(public_port, 32u << 20));
  }
  const auto [steal1, total1] = cpu_times();
  // Share of all processor time between the two readings: 30 steal ticks out of 4000 give 0.75.
  // Without a difference in the totals, as when /proc/stat cannot be read, it is 0 instead of a
  // division by zero.
  const double steal = total1 > total0 ? 100.0 * static_cast<double>(steal1 - steal0) / static_cast<double>(total1 - total0) : 0;

  auto median = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
  std::printf("| measure (%d alternating rounds) | direct loopback | agent + local Edge | ratio |\n", rounds);
  std::printf("|---|---|---|---|\n");
  // Percentiles are taken over the samples of all rounds together, 5000 per path with the default
  // 10 rounds.
  std::printf("| round trip p50, 64 B (us) | %.1f | %.1f | %.2f |\n", percentile(direct_rtt, 0.5), percentile(tunnel_rtt, 0.5),
              percentile(tunnel_rtt, 0.5) / percentile(direct_rtt, 0.5));
  std::printf("| round trip p99, 64 B (us) | %.1f | %.1f | %.2f |\n", percentile(direct_rtt, 0.99), percentile(tunnel_rtt, 0.99),
              percentile(tunnel_rtt, 0.99) / percentile(direct_rtt, 0.99));
  std::printf("| echo throughput, 32 MiB (MB/s, median) | %.0f | %.0f | %.2f |\n", median(direct_mbps), median(tunnel_mbps),
              median(tunnel_mbps) / median(direct_mbps));
  std::printf("\nsteal time during the run: %.1f%% of all processor time\n", steal);
  std::error_code ignored;
  // A failed cleanup is ignored, as the results are already printed.
  fs::remove_all(work, ignored);
  return 0;
}
