// Sockets are released on every path: the agent makes a fresh endpoint for every attempt, for
// months, so one leaked socket per failed or ended attempt would add up to an exhausted process.
// The server role must let go of its port when it stops, so that it can listen there again.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <dirent.h>
#include <fcntl.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/descriptors.hpp"
#include "quic_fixture.hpp"
#include "velmora/quic/stream.hpp"

namespace velmora::quic::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using ::velmora::test::open_descriptors;

// The sockets open in this process: descriptor number and what it refers to ("socket:[inode]"),
// so that a new socket on a reused number still counts as new.
std::map<std::string, int> open_sockets() {
  std::map<std::string, int> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (auto* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::array<char, 128> target{};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
      if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with("socket:")) {
        out.emplace(std::string(target.data(), static_cast<std::size_t>(n)), std::atoi(entry->d_name));
      }
    }
    ::closedir(dir);
  }
  return out;
}

// Waits (bounded) until exactly `count` endpoints are left; gives whether that happened.
bool endpoints_settle_at(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (live_endpoints() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return live_endpoints() == count;
}

class ReleaseTest : public QuicFixture {};

TEST_F(ReleaseTest, FailedCancelledAndEndedAttemptsLeaveNoSocketBehind) {
  listen();
  const auto remote = listener->local_endpoint();
  asio::ip::udp::socket silent(io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_remote = silent.local_endpoint();
  auto distrusting = tls::build_tls_client_config(tls::PublicRoots{});
  ASSERT_TRUE(distrusting) << distrusting.error().message();
  Settings short_idle;
  short_idle.max_idle_timeout = 300ms;

  // One full round first, so that whatever the runtime and the TLS library open once on first use
  // is part of the baseline.
  { auto warm = connect_pair(); }
  ASSERT_TRUE(endpoints_settle_at(1));  // the listener's own
  const std::size_t baseline_fds = open_descriptors();

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Established, a stream used both ways, then dropped by both sides.
    {
      auto pair = connect_pair();
      auto echoed = run([&]() -> asio::awaitable<Result<void>> {
        auto out = co_await pair.client.connection->open_bidi_stream();
        if (!out || !co_await (*out)->write_all(byte_pattern(3000, 1)) || !co_await (*out)->finish()) {
          co_return fail("the client could not open, write and finish a stream");
        }
        auto in = co_await pair.server->accept_bidi_stream();
        if (!in) co_return fail("accept failed: " + in.error().message());
        std::vector<std::uint8_t> got(3000);
        if (auto r = co_await (*in)->read_exact(got); !r) co_return r;
        if (got != byte_pattern(3000, 1)) co_return fail("the server received other bytes than were sent");
        co_return Result<void>{};
      }());
      EXPECT_TRUE(echoed) << echoed.error().message();
    }
    // Ended by the server while the client still holds its handles.
    {
      auto pair = connect_pair();
      pair.server->close(7, "going away");
      auto ended = run([&]() -> asio::awaitable<Error> { co_return co_await pair.client.connection->wait_closed(); }());
      EXPECT_NE(ended.message().find("going away"), std::string::npos) << ended.message();
    }
    // Refused: the server's certificate is not trusted.
    auto refused = run([&]() -> asio::awaitable<Result<ClientConnection>> {
      co_return co_await connect(executor(), remote, "localhost", *distrusting);
    }());
    EXPECT_FALSE(refused);
    // Never answered: ends at the idle timeout.
    auto unanswered = run([&]() -> asio::awaitable<Result<ClientConnection>> {
      co_return co_await connect(executor(), silent_remote, "localhost", client_config, short_idle);
    }());
    EXPECT_FALSE(unanswered);
    // Cancelled in the middle of the handshake.
    auto cancelled = run([&]() -> asio::awaitable<Result<void>> {
      auto raced = co_await (connect(executor(), silent_remote, "localhost", client_config) || sleep_for(50ms));
      if (raced.index() == 0) co_return fail("the handshake with a silent server ended before it was cancelled");
      co_return Result<void>{};
    }());
    EXPECT_TRUE(cancelled) << cancelled.error().message();

    EXPECT_TRUE(endpoints_settle_at(1)) << live_endpoints() << " endpoints alive";
    EXPECT_EQ(open_descriptors(), baseline_fds);
  }
}

TEST_F(ReleaseTest, StoppedListenerFreesItsPortForANewOne) {
  listen();
  const auto port_at = listener->local_endpoint();
  auto pair = connect_pair();
  // The server application goes away: it closes what it accepted and drops every handle. The
  // client keeps its side (and sends keep-alives) until it hears the close.
  pair.server->close();
  pair.server.reset();
  listener.reset();
  ASSERT_TRUE(endpoints_settle_at(1)) << "the stopped server's socket is still open";

  listen({}, port_at);
  ASSERT_EQ(listener->local_endpoint(), port_at);
  auto again = connect_pair();
  EXPECT_TRUE(again.server);
  auto old_end = run([&]() -> asio::awaitable<Error> { co_return co_await pair.client.connection->wait_closed(); }());
  EXPECT_FALSE(old_end.message().empty());
}

// The context ends with operations still parked on live connections (no close ever came): each
// holds the coroutine waiting for it, which holds the connection's handles. Destroying the context
// must let go of them, and with them of both sockets.
TEST_F(ReleaseTest, TheContextsEndReleasesConnectionsWithOperationsParked) {
  ASSERT_EQ(live_endpoints(), 0u);
  // One thread: the steps of what is spawned run in order, so the last one finds the rest parked.
  auto runtime = std::make_unique<::velmora::test::TestRuntime>(1);
  auto bound = Listener::bind(runtime->executor(), {asio::ip::make_address("127.0.0.1"), 0}, server_config, {});
  ASSERT_TRUE(bound) << bound.error().message();
  auto server_listener = std::move(*bound);
  const auto remote = server_listener->local_endpoint();
  auto client = runtime->run(connect(runtime->executor(), remote, "localhost", client_config, {}));
  ASSERT_TRUE(client) << client.error().message();
  auto server = runtime->run(server_listener->accept());
  ASSERT_TRUE(server) << server.error().message();
  auto stream = runtime->run(client->connection->open_bidi_stream());
  ASSERT_TRUE(stream) << stream.error().message();

  // Nothing will complete these: the peer never writes, never opens a stream, nobody connects.
  auto park = [&](auto operation) { asio::co_spawn(runtime->executor(), std::move(operation), asio::detached); };
  park([s = *stream]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> buffer;
    (void)co_await s->read_some(buffer);
  });
  park([c = *server]() -> asio::awaitable<void> { (void)co_await c->accept_bidi_stream(); });
  park([c = client->connection]() -> asio::awaitable<void> { (void)co_await c->receive_datagram(); });
  park([l = server_listener]() -> asio::awaitable<void> { (void)co_await l->accept(); });
  (void)runtime->run(client->connection->sample_stats());
  EXPECT_EQ(live_endpoints(), 2u);

  runtime->stop(0ms);
  // Released after the stop: their closes are queued on a context that no longer runs.
  stream->reset();
  server->reset();
  *client = ClientConnection{};
  server_listener.reset();
  runtime.reset();
  EXPECT_EQ(live_endpoints(), 0u);
}

// A program the process starts must not inherit the sockets: it would keep their ports bound (a
// restarted server could not listen again) for as long as it runs.
TEST_F(ReleaseTest, SocketsAreClosedOnExec) {
  { auto warm = connect_pair(); }
  listener.reset();
  ASSERT_TRUE(endpoints_settle_at(0));
  const auto before = open_sockets();
  listen();
  auto pair = connect_pair();
  std::size_t added = 0;
  for (const auto& [socket, fd] : open_sockets()) {
    if (before.contains(socket)) continue;
    ++added;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " is inherited by programs we start";
  }
  EXPECT_GE(added, 2u);  // the listener's socket and the client's
}

}  // namespace
}  // namespace velmora::quic::test
