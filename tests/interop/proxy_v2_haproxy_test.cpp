// The PROXY v2 header read by a parser nobody here wrote: Debian's haproxy with `accept-proxy` on
// its bind line logs the client address it learned from the header, or its complaint when the first
// bytes are no PROXY header at all.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relays/tcp_relay.hpp"
#include "support/free_ports.hpp"
#include "support/local_servers.hpp"
#include "support/process.hpp"
#include "support/quic_loopback.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
namespace fs = std::filesystem;

constexpr const char* HAPROXY = "/usr/sbin/haproxy";

// haproxy in the foreground, logging one line per connection to standard output. Its port is
// picked before haproxy binds it, so it binds without SO_REUSEPORT (another test's haproxy on the
// same port would otherwise share its connections silently) and counts as started only once it has
// logged a connection of ours; on a taken port it is started again on another.
class Haproxy {
 public:
  explicit Haproxy(std::uint16_t backend_port) {
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      start(backend_port);
      started_ = owns_its_port();
      if (!started_) failures_ += "port " + std::to_string(port_) + ": " + child_->out() + child_->err() + "\n";
    }
  }
  ~Haproxy() { stop(); }
  bool started() const { return started_; }
  const std::string& failures() const { return failures_; }
  std::uint16_t port() const { return port_; }
  test::Child& child() { return *child_; }

 private:
  void start(std::uint16_t backend_port) {
    stop();
    port_ = test::unused_tcp_port();
    dir_ = fs::temp_directory_path() / ("velmora-haproxy-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "haproxy.cfg") << "global\n"
                                           "  log stdout format raw local0 info\n"
                                           "  noreuseport\n"
                                           "defaults\n"
                                           "  mode tcp\n"
                                           "  log global\n"
                                           "  timeout connect 2s\n"
                                           "  timeout client 10s\n"
                                           "  timeout server 10s\n"
                                           "frontend players\n"
                                        << "  bind 127.0.0.1:" << port_ << " accept-proxy\n"
                                        << "  log-format \"client=%ci:%cp\"\n"
                                           "  option logasap\n"
                                           "  default_backend game\n"
                                           "backend game\n"
                                        << "  server local 127.0.0.1:" << backend_port << "\n";
    child_.emplace(HAPROXY, test::ProcessOptions{.args = {"-db", "-f", (dir_ / "haproxy.cfg").string()}});
  }

  // A connection that sends nothing and closes: haproxy logs that it never saw a header.
  bool owns_its_port() {
    const bool connected = test::QuicLoopback::wait_until([&] {
      asio::io_context io;
      tcp::socket s(io);
      asio::error_code ec;
      s.connect({make_address("127.0.0.1"), port_}, ec);
      return !ec;
    });
    return connected && child_->wait_for_output("waiting for PROXY protocol header", 5s);
  }

  void stop() {
    child_.reset();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::uint16_t port_ = 0;
  fs::path dir_;
  std::optional<test::Child> child_;
  bool started_ = false;
  std::string failures_;
};

struct HaproxyCase {
  const char* name;
  tcp::endpoint player;
  bool proxy_bit;
  const char* expected_log;
};

class ProxyV2Haproxy : public ::testing::TestWithParam<HaproxyCase> {};

TEST_P(ProxyV2Haproxy, SeesThePlayersAddressOnlyWhenTheStreamAsksForTheHeader) {
  if (::access(HAPROXY, X_OK) != 0) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh)";
  const auto& c = GetParam();
  asio::cancellation_signal stream_task;
  test::QuicLoopback link;
  test::LocalTcpServer backend(link.io(), test::echo_connection);
  Haproxy haproxy(backend.port());
  ASSERT_TRUE(haproxy.started()) << haproxy.failures();

  auto table = make_tunnel_table();
  table->insert_or_assign(1, {1, protocol::GameProtocol::MinecraftJava, haproxy.port(), "play.example.test", 25565, true});
  asio::co_spawn(asio::make_strand(link.io()), accept_tunnel_streams(link.agent, table, make_address("127.0.0.1")),
                 asio::bind_cancellation_slot(stream_task.slot(), asio::detached));

  link.run([&]() -> asio::awaitable<void> {
    auto stream = co_await link.edge->open_bidi_stream();
    if (!stream) co_return;
    auto first = protocol::encode_stream_header(1, c.player, c.proxy_bit);
    const std::string hello = "hello from a player, long enough to be judged";
    first.insert(first.end(), hello.begin(), hello.end());
    (void)co_await (*stream)->write_all(first);
    std::array<std::uint8_t, 256> buffer;
    (void)co_await (*stream)->read_some(buffer);  // the echo, or the end when haproxy refuses
  }());
  EXPECT_TRUE(haproxy.child().wait_for_output(c.expected_log, 10s)) << haproxy.child().out() << haproxy.child().err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyV2Haproxy,
    ::testing::Values(HaproxyCase{"ipv4_player", tcp::endpoint(make_address("203.0.113.7"), 777), true,
                                  "client=203.0.113.7:777\n"},
                      HaproxyCase{"ipv6_player", tcp::endpoint(make_address("2001:db8::1"), 40000), true,
                                  "client=2001:db8::1:40000\n"},
                      HaproxyCase{"bit_clear_sends_no_header", tcp::endpoint(make_address("203.0.113.7"), 777), false,
                                  "does not look like a PROXY protocol header"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::agent
