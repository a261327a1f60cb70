// Traffic for the end-to-end bench (bench/run_bench.py): the servers behind the tunnels and the
// players in front of them, the same program for the direct path, the SSH tunnel and ours, so
// every figure is measured by the same code. Figures go to standard output as JSON.
//
//   bench_traffic serve                                   TCP echo/source and UDP echo servers
//   bench_traffic game-tcp PORT PLAYERS HZ SIZE SECONDS   round trips of SIZE-byte messages
//   bench_traffic game-udp PORT FLOWS HZ SIZE SECONDS     the same over UDP, lost replies counted
//   bench_traffic download PORT BYTES [SECONDS]           one player downloads BYTES (or for SECONDS)
//   bench_traffic players PORT COUNT HOLD_SECONDS         COUNT players connect and stay idle
//
// Every address is 127.0.0.1, or the IPv4 address in BENCH_TRAFFIC_ADDR: the one `serve` binds
// (0.0.0.0 for all) and the one the players connect to. The TCP server reads one command byte: 'E' echoes, 'D' followed by
// an 8-byte little-endian count sends that many bytes and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* chosen = std::getenv("BENCH_TRAFFIC_ADDR");
  if (chosen != nullptr && ::inet_pton(AF_INET, chosen, &a.sin_addr) != 1) {
    std::fprintf(stderr, "BENCH_TRAFFIC_ADDR is not an IPv4 address: %s\n", chosen);
    std::exit(2);
  }
  return a;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, giving up after `limit` without progress.
bool read_exact(int fd, void* data, std::size_t n, int limit_ms) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, limit_ms) <= 0) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void serve_tcp_client(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char command = 0;
  if (!read_exact(fd, &command, 1, -1)) return void(::close(fd));
  std::vector<char> buffer(256 * 1024, 'x');
  if (command == 'D') {
    std::uint64_t count = 0;
    if (read_exact(fd, &count, sizeof count, -1)) {
      while (count > 0) {
        const std::size_t n = std::min<std::uint64_t>(count, buffer.size());
        if (!write_all(fd, buffer.data(), n)) break;
        count -= n;
      }
    }
  } else {
    for (;;) {
      const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (r <= 0 || !write_all(fd, buffer.data(), static_cast<std::size_t>(r))) break;
    }
  }
  ::close(fd);
}

int serve() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0) return 1;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t tcp_port = ntohs(a.sin_port);

  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto u = loopback(0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) return 1;
  len = sizeof u;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&u), &len);
  std::printf("{\"tcp\": %u, \"udp\": %u}\n", tcp_port, ntohs(u.sin_port));
  std::fflush(stdout);

  std::thread([udp] {
    std::vector<char> b(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t r = ::recvfrom(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (r < 0) continue;
      ::sendto(udp, b.data(), static_cast<std::size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }).detach();
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve_tcp_client, fd).detach();
  }
}

void print_samples(const char* name, const std::vector<double>& samples) {
  std::printf("\"%s\": [", name);
  for (std::size_t i = 0; i < samples.size(); ++i) std::printf(i ? ",%.1f" : "%.1f", samples[i]);
  std::printf("]");
}

// Each player sends one message every 1/hz seconds, on a fixed schedule, and times its echo.
template <typename Exchange>
int run_players(int players, int hz, int seconds, Exchange exchange) {
  std::mutex mutex;
  std::vector<double> rtts;
  std::atomic<long> sent{0}, lost{0}, failed_players{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  for (int p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      std::vector<double> mine;
      auto next = start + period * p / players;  // spread over one period, as real players are
      const auto end = start + std::chrono::seconds(seconds);
      auto session = exchange.open();
      if (!session) {
        lost += static_cast<long>(hz) * seconds;
        ++failed_players;
        return;
      }
      bool failed = false;
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += period;
        ++sent;
        const auto t0 = Clock::now();
        if (!exchange.round_trip(*session)) {
          ++lost;
          failed = true;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      exchange.close(*session);
      failed_players += failed;
      std::lock_guard lock(mutex);
      rtts.insert(rtts.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::printf("{\"sent\": %ld, \"lost\": %ld, \"players_with_loss\": %ld, ", sent.load(), lost.load(),
              failed_players.load());
  print_samples("rtt_us", rtts);
  std::printf("}\n");
  return 0;
}

struct TcpGame {
  std::uint16_t port;
  std::size_t size;
  std::optional<int> open() const {
    const int fd = connect_tcp(port);
    if (fd < 0 || !write_all(fd, "E", 1)) return std::nullopt;
    return fd;
  }
  bool round_trip(int fd) const {
    std::vector<char> msg(size, 'g'), back(size);
    return write_all(fd, msg.data(), size) && read_exact(fd, back.data(), size, 2000);
  }
  void close(int fd) const { ::close(fd); }
};

struct UdpGame {
  std::uint16_t port;
  std::size_t size;
  std::optional<int> open() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    return fd;
  }
  // A reply that is not back within 500 ms counts as lost; a late one is skipped by its number.
  bool round_trip(int fd) {
    std::vector<char> msg(size, 'u'), back(65536);
    const std::uint64_t number = ++counter;
    std::memcpy(msg.data(), &number, sizeof number);
    if (::send(fd, msg.data(), size, 0) < 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t r = ::recv(fd, back.data(), back.size(), 0);
      std::uint64_t got = 0;
      if (r >= 8) std::memcpy(&got, back.data(), sizeof got);
      if (r == static_cast<ssize_t>(size) && got == number) return true;
    }
  }
  void close(int fd) const { ::close(fd); }
  std::atomic<std::uint64_t> counter{0};
};

// With `seconds`, the player stops reading after that long and reports what it got by then.
int download(std::uint16_t port, std::uint64_t bytes, int seconds) {
  const int fd = connect_tcp(port);
  if (fd < 0) return 1;
  char request[9] = {'D'};
  std::memcpy(request + 1, &bytes, sizeof bytes);
  const auto t0 = Clock::now();
  if (!write_all(fd, request, sizeof request)) return 1;
  std::vector<char> buffer(256 * 1024);
  std::uint64_t got = 0;
  const auto stop = t0 + std::chrono::seconds(seconds > 0 ? seconds : 1'000'000);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60'000))) <= 0) break;
    const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(got), took);
  return got == bytes || seconds > 0 ? 0 : 1;
}

// Players connect one after the other and each waits up to 3 s for one echo. All stay connected
// and idle for `hold` seconds (the caller measures memory meanwhile, after the line "HOLDING").
// Then the first player leaves, and every player that had no answer gets 5 s more.
int players(std::uint16_t port, int count, int hold) {
  std::vector<int> fds;
  std::vector<double> first_rtt;
  std::vector<int> waiting;
  char msg[64] = {}, back[64];
  for (int i = 0; i < count; ++i) {
    const int fd = connect_tcp(port);
    fds.push_back(fd);
    const auto t0 = Clock::now();
    if (fd >= 0 && write_all(fd, "E", 1) && write_all(fd, msg, sizeof msg) && read_exact(fd, back, sizeof back, 3000)) {
      first_rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    } else {
      first_rtt.push_back(-1);
      waiting.push_back(i);
    }
  }
  std::fprintf(stderr, "HOLDING\n");
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  if (!fds.empty() && fds[0] >= 0) ::close(fds[0]);
  int answered_after_leave = 0;
  for (int i : waiting) {
    if (fds[i] >= 0 && read_exact(fds[i], back, sizeof back, 5000)) ++answered_after_leave;
  }
  std::printf("{\"players\": %d, \"unanswered\": %zu, \"answered_after_one_left\": %d, ", count, waiting.size(),
              answered_after_leave);
  print_samples("first_rtt_us", first_rtt);
  std::printf("}\n");
  for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](std::size_t i) { return i < a.size() ? std::stoll(a[i]) : 0LL; };
  const std::string mode = a.empty() ? "" : a[0];
  const auto port = static_cast<std::uint16_t>(num(1));
  if (mode == "serve") return serve();
  if (mode == "game-tcp" && a.size() == 6) {
    return run_players(int(num(2)), int(num(3)), int(num(5)), TcpGame{port, std::size_t(num(4))});
  }
  if (mode == "game-udp" && a.size() == 6) {
    return run_players(int(num(2)), int(num(3)), int(num(5)), UdpGame{port, std::size_t(num(4)), {}});
  }
  if (mode == "download" && (a.size() == 3 || a.size() == 4)) return download(port, std::uint64_t(num(2)), int(num(3)));
  if (mode == "players" && a.size() == 4) return players(port, int(num(2)), int(num(3)));
  std::fprintf(stderr, "usage: see the top of bench/traffic.cpp\n");
  return 2;
}
