// The TCP relay over a real QUIC connection on loopback: header in pieces, early data, PROXY v2,
// half-close both ways, the failures before the copy phase, and relays outliving the stream task.
// Then over in-memory streams that fail at a chosen operation: the player's stream breaking or
// refusing bytes at each step, which a real connection cannot be made to do at a chosen moment.
#include "relays/tcp_relay.hpp"

#include "relays/tcp_relay_set.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "byte_text.hpp"
#include "java_tunnel.hpp"
#include "support/free_ports.hpp"
#include "support/local_servers.hpp"
#include "support/log_capture.hpp"
#include "support/memory_stream.hpp"
#include "support/quic_loopback.hpp"
#include "velmora/base/task_handle.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "velmora/protocol/proxy_v2.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::make_address;
using asio::ip::tcp;
using test::Bytes;
using test::bytes;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using test::java_tunnel;

// Reads until the peer finishes; what arrived before an error counts too.
asio::awaitable<Bytes> read_stream_to_end(quic::Stream& stream) {
  Bytes out;
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes each piece as its own write, with a pause so that the pieces arrive as separate reads;
// the first write's error otherwise.
asio::awaitable<Result<void>> write_pieces(quic::Stream& stream, const Bytes& data, const std::vector<std::size_t>& pieces) {
  std::size_t offset = 0;
  for (std::size_t piece : pieces) {
    piece = std::min(piece, data.size() - offset);
    if (auto w = co_await stream.write_all(std::span(data).subspan(offset, piece)); !w) co_return w;
    offset += piece;
    co_await test::sleep_for(5ms);
  }
  if (offset < data.size()) co_return co_await stream.write_all(std::span(data).subspan(offset));
  co_return Result<void>{};
}

class TcpRelayTest : public ::testing::Test {
 protected:
  // The stream task as the session runs it: on a strand of its own, cancellable.
  void start_stream_task(asio::ip::address local_host = make_address("127.0.0.1"),
                         std::chrono::milliseconds header_timeout = STREAM_HEADER_TIMEOUT,
                         std::shared_ptr<TcpRelaySet> relays = nullptr) {
    stream_task = TaskHandle<void>::start(
        link.io().get_executor(), accept_tunnel_streams(link.agent, table, local_host, nullptr, header_timeout, relays));
  }
  void stop_stream_task() {
    if (stream_task) stream_task->cancel();
  }
  // The handle's strand belongs to the link's runtime: the task ends and the handle goes first.
  ~TcpRelayTest() override {
    stop_stream_task();
    if (stream_task) (void)link.run(stream_task->wait());
    stream_task.reset();
  }

  test::LogCapture logs;
  std::optional<TaskHandle<void>> stream_task;
  test::QuicLoopback link;
  std::shared_ptr<TunnelTable> table = make_tunnel_table();
};

// A server that records everything until the player has finished, then answers and closes.
struct RecordingServer {
  std::mutex mutex;
  Bytes received;
  test::TcpHandler handler() {
    return [this](tcp::socket socket) -> asio::awaitable<void> {
      auto got = co_await test::read_to_end(socket);
      const auto answer = bytes("answer after " + std::to_string(got.size()) + " bytes");
      {
        std::lock_guard lock(mutex);
        received = std::move(got);
      }
      co_await asio::async_write(socket, asio::buffer(answer), as_value);
    };
  }
  Bytes get() {
    std::lock_guard lock(mutex);
    return received;
  }
};

struct DeliveryCase {
  const char* name;
  tcp::endpoint player;
  bool proxy_bit;
  bool tunnel_wants_proxy;  // the assignment's own setting, which the relay must not consult
  std::vector<std::size_t> pieces;  // how the header and early data are cut into writes
  const char* local_host;
};

class TcpRelayDelivery : public TcpRelayTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(TcpRelayDelivery, DeliversProxyHeaderEarlyDataAndLaterDataOnceAndInOrderThenTheReply) {
  const auto& c = GetParam();
  const auto local_host = make_address(c.local_host);
  RecordingServer recorder;
  test::LocalTcpServer server(link.io(), recorder.handler(), local_host);
  table->insert_or_assign(7, java_tunnel(7, server.port(), c.tunnel_wants_proxy));
  start_stream_task(local_host);

  const Bytes header = protocol::encode_stream_header(7, c.player, c.proxy_bit);
  const Bytes early = bytes("early player bytes");
  const Bytes later = test::byte_pattern(20000, 3);
  auto reply = link.run([&]() -> asio::awaitable<Bytes> {
    auto stream = co_await link.edge->open_bidi_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return Bytes{};
    auto written = co_await write_pieces(**stream, concat(header, early), c.pieces);
    EXPECT_TRUE(written) << written.error().message();
    EXPECT_TRUE(co_await (*stream)->write_all(later));
    EXPECT_TRUE(co_await (*stream)->finish());  // the player half-closes; the answer must still come
    co_return co_await read_stream_to_end(**stream);
  }());

  Bytes expected;
  if (c.proxy_bit) {
    expected = protocol::encode_proxy_v2_tcp_header(c.player, tcp::endpoint(local_host, server.port()));
  }
  expected = concat(concat(expected, early), later);
  EXPECT_EQ(recorder.get(), expected);
  EXPECT_EQ(reply, bytes("answer after " + std::to_string(expected.size()) + " bytes"));
  EXPECT_EQ(server.accepted(), 1);
}

const tcp::endpoint PLAYER_V4(make_address("203.0.113.7"), 777);
const tcp::endpoint PLAYER_V6(make_address("2001:db8::1"), 40000);

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpRelayDelivery,
    ::testing::Values(
        DeliveryCase{"one_piece", PLAYER_V4, false, false, {1000}, "127.0.0.1"},
        DeliveryCase{"header_in_two_pieces_of_7", PLAYER_V4, false, false, {7, 7}, "127.0.0.1"},
        DeliveryCase{"proxy_v4_byte_by_byte", PLAYER_V4, true, false,
                     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "127.0.0.1"},
        DeliveryCase{"proxy_v6_player_header_with_early_data", PLAYER_V6, true, false, {1000}, "127.0.0.1"},
        DeliveryCase{"proxy_bit_clear_on_a_proxy_tunnel", PLAYER_V4, false, true, {1000}, "127.0.0.1"},
        DeliveryCase{"proxy_to_ipv6_local_host", PLAYER_V4, true, false, {10, 10}, "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  Bytes first_bytes;       // written by the Edge, then its side is finished
  bool server_listening;   // false: the tunnel's port has no server
  std::string error;
};

class TcpRelayFailure : public TcpRelayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TcpRelayFailure, EndsTheRelayWithOneDebugLineAndSendsNothing) {
  const auto& c = GetParam();
  test::LocalTcpServer server(link.io(), test::echo_connection);
  const test::ClosedTcpPort closed;
  table->insert_or_assign(1, java_tunnel(1, c.server_listening ? server.port() : closed.port()));
  start_stream_task();

  auto received = link.run([&]() -> asio::awaitable<Bytes> {
    auto stream = co_await link.edge->open_bidi_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return Bytes{};
    (void)co_await (*stream)->write_all(c.first_bytes);
    (void)co_await (*stream)->finish();
    co_return co_await read_stream_to_end(**stream);
  }());
  EXPECT_TRUE(received.empty());

  const std::string line = std::string(TCP_RELAY_ENDED) + " error=\"" + c.error + "\"";
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] {
    for (const auto& e : logs.events_for(log::targets::agent)) {
      if (e.level == log::Level::debug && e.rendered == line) return true;
    }
    return false;
  })) << "missing log line: " << line;
  EXPECT_EQ(server.accepted(), 0);
}

Bytes header_v4(std::uint32_t tunnel) { return protocol::encode_stream_header(tunnel, PLAYER_V4, false); }
Bytes first(Bytes b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpRelayFailure,
    ::testing::Values(
        FailureCase{"ten_bytes_of_a_header", first(header_v4(1), 10), true, "stream closed before header"},
        FailureCase{"unassigned_tunnel_makes_no_connection", concat(header_v4(42), bytes("hello")), true,
                    "unassigned tunnel_id 42"},
        FailureCase{"wrong_magic", with_byte(header_v4(1), 0, 0x00), true, "invalid magic header"},
        FailureCase{"unknown_family", with_byte(header_v4(1), 6, 5), true, "invalid address family tag: 5"},
        // The system's own text: "Connection refused" on Linux.
        FailureCase{"server_refuses", concat(header_v4(1), bytes("hello")), false,
                    std::error_code(asio::error::connection_refused).message()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpRelayTest, ServerClosingFirstFinishesThePlayersStreamAndCutsThePlayerOff) {
  test::LocalTcpServer server(link.io(), [](tcp::socket socket) -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), as_value);
  });
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  start_stream_task();

  auto reply = link.run([&]() -> asio::awaitable<Bytes> {
    auto stream = co_await link.edge->open_bidi_stream();
    if (!stream) co_return Bytes{};
    (void)co_await (*stream)->write_all(header_v4(1));
    // The player never finishes its side; the server's close alone must end the stream.
    co_return co_await read_stream_to_end(**stream);
  }());
  EXPECT_EQ(reply, bytes("bye"));
}

TEST_F(TcpRelayTest, CopiesAMebibyteEachWayAtOnceByteExact) {
  test::LocalTcpServer server(link.io(), test::echo_connection);
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  start_stream_task();

  const Bytes data = test::byte_pattern(1 << 20, 11);
  auto echoed = link.run([&]() -> asio::awaitable<Bytes> {
    auto stream = co_await link.edge->open_bidi_stream();
    if (!stream) co_return Bytes{};
    auto send = [&]() -> asio::awaitable<void> {
      (void)co_await (*stream)->write_all(header_v4(1));
      for (std::size_t off = 0; off < data.size(); off += 5000) {
        (void)co_await (*stream)->write_all(std::span(data).subspan(off, std::min<std::size_t>(5000, data.size() - off)));
      }
      (void)co_await (*stream)->finish();
    };
    co_return co_await (send() && read_stream_to_end(**stream));
  }());
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
}

// A server that answers each one-byte request with `size` bytes and then waits for the next one.
test::TcpHandler answer_each_request(std::size_t size) {
  return [size](tcp::socket socket) -> asio::awaitable<void> {
    const Bytes answer = test::byte_pattern(size, 5);
    std::array<std::uint8_t, 1> request;
    for (;;) {
      if (auto [ec, n] = co_await socket.async_read_some(asio::buffer(request), as_value); ec || n == 0) co_return;
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), as_value); ec) co_return;
    }
  };
}

// Answers that fill the relay's buffer exactly are read as full buffers with nothing behind them:
// the relay tells the stream that more follows, and must send the held bytes once the server's
// socket is found empty rather than leave them for the connection's next flush. The larger sizes
// take the relay through its bulk buffer and back to the small one between answers.
class TcpRelayAnswers : public TcpRelayTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TcpRelayAnswers, AnAnswerOfWholeBuffersReachesThePlayerWhileTheServerWaitsForTheNextRequest) {
  const std::size_t size = GetParam();
  test::LocalTcpServer server(link.io(), answer_each_request(size));
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  start_stream_task();

  const Bytes expected = test::byte_pattern(size, 5);
  link.run([&]() -> asio::awaitable<void> {
    auto stream = co_await link.edge->open_bidi_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_TRUE(co_await (*stream)->write_all(header_v4(1)));
    for (int round = 0; round < 5; ++round) {
      const std::array<std::uint8_t, 1> request{'?'};
      EXPECT_TRUE(co_await (*stream)->write_all(request));
      Bytes got(size);
      auto read = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await (*stream)->read_exact(got)); };
      // Far below the connection's own timers (keep-alive, loss probes) that would send it anyway.
      const bool in_time = co_await within(read(), 300ms);
      EXPECT_TRUE(in_time) << "round " << round << ": the answer of " << size << " bytes did not arrive";
      if (!in_time) co_return;
      EXPECT_TRUE(got == expected) << "round " << round;
    }
    (*stream)->reset(0);
  }());
}

INSTANTIATE_TEST_SUITE_P(Sizes, TcpRelayAnswers, ::testing::Values(RELAY_BUFFER_SIZE, 2 * RELAY_BUFFER_SIZE, 7 * RELAY_BUFFER_SIZE,
                                                                    RELAY_BUFFER_SIZE + RELAY_BULK_BUFFER_SIZE, 3 * RELAY_BULK_BUFFER_SIZE),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

// A server that reads until the player has finished, answers `answers` times `gap` apart and then
// neither answers nor closes, as a hung game server does, for at most 10 s. With `closed`, it
// writes a byte every 20 ms once silent and sets `closed` when a write fails: the relay closed its
// socket. Parameters by value: the task may outlive the test's locals.
asio::awaitable<void> ignore_half_close(tcp::socket socket, int answers, std::chrono::milliseconds gap,
                                        std::shared_ptr<std::atomic<int>> closed) {
  (void)co_await test::read_to_end(socket);
  for (int i = 0; i < answers; ++i) {
    co_await test::sleep_for(gap);
    co_await asio::async_write(socket, asio::buffer(std::string_view("tick")), as_value);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    co_await test::sleep_for(20ms);
    if (!closed) continue;
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(std::string_view(".")), as_value); ec) {
      ++*closed;
      co_return;
    }
  }
}

TEST_F(TcpRelayTest, EveryRelayEndsWithTheStreamTaskEvenWhenItsServerIgnoresTheHalfClose) {
  auto closed = std::make_shared<std::atomic<int>>(0);
  test::LocalTcpServer held(link.io(), [closed](tcp::socket socket) {
    return ignore_half_close(std::move(socket), 0, 0ms, closed);
  });
  test::LocalTcpServer echo(link.io(), test::echo_connection);
  table->insert_or_assign(1, java_tunnel(1, held.port()));
  table->insert_or_assign(2, java_tunnel(2, echo.port()));
  auto relays = std::make_shared<TcpRelaySet>();
  start_stream_task(make_address("127.0.0.1"), STREAM_HEADER_TIMEOUT, relays);

  // The Edge's side of both streams stays open throughout, as a player's does until its
  // connection goes: only the task's end can end the relays.
  std::vector<std::shared_ptr<quic::Stream>> players;
  auto ok = link.run([&]() -> asio::awaitable<bool> {
    auto half_closed = co_await link.edge->open_bidi_stream();
    auto open = co_await link.edge->open_bidi_stream();
    if (!half_closed || !open) co_return false;
    players = {*half_closed, *open};
    (void)co_await (*half_closed)->write_all(concat(header_v4(1), bytes("bye")));
    (void)co_await (*half_closed)->finish();
    std::array<std::uint8_t, 5> got;
    (void)co_await (*open)->write_all(concat(header_v4(2), bytes("first")));
    co_return co_await (*open)->read_exact(got) && Bytes(got.begin(), got.end()) == bytes("first");
  }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(relays->size(), 2u);

  // The task ends as it does when its connection is gone: both relays end with it, the one whose
  // server would have held it for ever too.
  stop_stream_task();
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return relays->size() == 0; })) << relays->size() << " relays left";
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return *closed == 1; })) << "the held server's connection is open";
  // The session's table handle is the only one left once the relays have ended.
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] { return table.use_count() == 1; }));
  link.run([&]() -> asio::awaitable<void> {
    players.clear();
    co_return;
  }());
}

TEST_F(TcpRelayTest, StreamsBeyondTheRelayCapAreResetAtOnceWithOneWarnWhileTheOthersAreServed) {
  test::LocalTcpServer server(link.io(), test::echo_connection);
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  // Two places shared with the connection's UDP flows, one of them taken by a flow.
  std::atomic<std::size_t> flows = 1;
  auto relays = std::make_shared<TcpRelaySet>(100, [&] { return flows.load(); }, 2);
  start_stream_task(make_address("127.0.0.1"), STREAM_HEADER_TIMEOUT, relays);

  auto outcome = link.run([&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> served;
    auto admitted = co_await link.edge->open_bidi_stream();
    if (!admitted) co_return served;
    std::array<std::uint8_t, 4> got;
    (void)co_await (*admitted)->write_all(concat(header_v4(1), bytes("kept")));
    served.push_back(co_await (*admitted)->read_exact(got) && Bytes(got.begin(), got.end()) == bytes("kept"));
    for (int i = 0; i < 2; ++i) {
      auto refused = co_await link.edge->open_bidi_stream();
      if (!refused) co_return served;
      (void)co_await (*refused)->write_all(concat(header_v4(1), bytes("over")));
      served.push_back(co_await (*refused)->read_exact(got) && Bytes(got.begin(), got.end()) == bytes("over"));
    }
    // The first relay is still served, and once the flows are gone there is room again.
    (void)co_await (*admitted)->write_all(bytes("more"));
    served.push_back(co_await (*admitted)->read_exact(got) && Bytes(got.begin(), got.end()) == bytes("more"));
    flows = 0;
    auto later = co_await link.edge->open_bidi_stream();
    if (!later) co_return served;
    (void)co_await (*later)->write_all(concat(header_v4(1), bytes("room")));
    served.push_back(co_await (*later)->read_exact(got) && Bytes(got.begin(), got.end()) == bytes("room"));
    co_return served;
  }());
  EXPECT_EQ(outcome, (std::vector<bool>{true, false, false, true, true}));
  const auto events = logs.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) {
                            return e.level == log::Level::warn && e.message.find("TCP relay limit reached on this connection (100 relays, 2 with the UDP flows") != std::string::npos;
                          }),
            1);
}

TEST_F(TcpRelayTest, AStreamWhoseHeaderNeverCompletesIsResetAfterTheDeadlineWhileOthersGoOn) {
  test::LocalTcpServer server(link.io(), test::echo_connection);
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  constexpr auto DEADLINE = 300ms;
  start_stream_task(make_address("127.0.0.1"), DEADLINE);

  auto outcome = link.run([&]() -> asio::awaitable<std::pair<bool, Bytes>> {
    // Ten bytes of a header and then nothing, the stream left open.
    auto stalled = co_await link.edge->open_bidi_stream();
    auto good = co_await link.edge->open_bidi_stream();
    if (!stalled || !good) co_return std::pair{false, Bytes{}};
    (void)co_await (*stalled)->write_all(first(header_v4(1), 10));
    (void)co_await (*good)->write_all(concat(header_v4(1), bytes("still served")));
    (void)co_await (*good)->finish();
    auto echoed = co_await read_stream_to_end(**good);
    std::array<std::uint8_t, 16> buffer;
    auto read = co_await (*stalled)->read_some(buffer);
    co_return std::pair{!read.has_value(), echoed};
  }());
  EXPECT_TRUE(outcome.first) << "the stalled stream was not reset";
  EXPECT_EQ(outcome.second, bytes("still served"));
  const std::string line = std::string(TCP_RELAY_ENDED) + " error=\"no complete stream header within 300ms\"";
  EXPECT_TRUE(test::QuicLoopback::wait_until([&] {
    for (const auto& e : logs.events_for(log::targets::agent)) {
      if (e.rendered == line) return true;
    }
    return false;
  })) << "missing log line: " << line;
}

// The relay on one end of an in-memory stream pair (the other end is the Edge's), toward a real
// local server on loopback, all on one thread.
class TcpRelayInMemoryTest : public ::testing::Test {
 protected:
  void new_stream_pair() { std::tie(player, edge) = test::make_memory_stream_pair(runtime.executor()); }
  asio::awaitable<Result<void>> relay() { return relay_tcp_stream(player, table, make_address("127.0.0.1")); }

  test::TestRuntime runtime{1};
  std::shared_ptr<TunnelTable> table = make_tunnel_table();
  std::shared_ptr<test::MemoryStream> player;  // the relay's side
  std::shared_ptr<test::MemoryStream> edge;    // the Edge's side
};

TEST_F(TcpRelayInMemoryTest, AStreamThatBreaksBeforeItsHeaderIsCompleteEndsTheRelayWithItsErrorAndNoConnection) {
  test::LocalTcpServer server(runtime.io(), test::echo_connection);
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  struct Case {
    const char* name;
    std::size_t header_bytes;  // of the header, fed before the failing read; reads take 5 at a time
    std::size_t failing_read;  // 1 = the first read
  };
  for (const auto& c : {Case{"first read", 0, 1}, Case{"second read", 5, 2}, Case{"third read", 10, 3}}) {
    new_stream_pair();
    player->set_chunk_size(5);
    player->fail_operation(c.failing_read, Error("stream reset by peer"));
    player->feed(first(header_v4(1), c.header_bytes));
    const auto ended = runtime.run(relay());
    ASSERT_FALSE(ended) << c.name;
    EXPECT_EQ(ended.error().message(), "stream reset by peer") << c.name;
    EXPECT_EQ(player->operations(), c.failing_read) << c.name << ": the relay used the stream after it failed";
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(TcpRelayInMemoryTest, AStreamThatRefusesTheServersBytesEndsTheRelayAndClosesTheServersConnection) {
  std::atomic<bool> server_saw_the_end = false;
  test::LocalTcpServer server(runtime.io(), [&](tcp::socket socket) -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(std::string_view("hello")), as_value);
    (void)co_await test::read_to_end(socket);
    server_saw_the_end = true;
  });
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  new_stream_pair();
  player->feed(header_v4(1));
  // The Edge's side stops the stream's input (STOP_SENDING): every write of the relay fails, the
  // server's greeting first, whichever direction of the copy runs first.
  edge->stop_sending(0);

  // The player never finishes and the server never closes: only the refused write can end the relay.
  const auto ended = runtime.run(relay());
  EXPECT_TRUE(ended) << "a failure in the copy phase is an ordinary end";
  EXPECT_TRUE(player->written().empty());
  EXPECT_TRUE(test::TestRuntime::wait_until([&] { return server_saw_the_end.load(); }))
      << "the server's connection stayed open after the relay ended";
}

TEST_F(TcpRelayInMemoryTest, AHalfClosedRelayEndsOnceItsServerIsSilentForTheIdleTimeButNotWhileItAnswers) {
  constexpr auto IDLE = 300ms;
  struct Case {
    const char* name;
    int answers;  // one every IDLE / 2 after the player's half-close, then silence
  };
  for (const auto& c : {Case{"silent server", 0}, Case{"server answering for a while", 4}}) {
    test::LocalTcpServer server(runtime.io(), [answers = c.answers, gap = IDLE / 2](tcp::socket socket) {
      return ignore_half_close(std::move(socket), answers, gap, nullptr);
    });
    table->insert_or_assign(1, java_tunnel(1, server.port()));
    new_stream_pair();
    player->feed(concat(header_v4(1), bytes("hello")));
    player->end_input();
    const auto started = std::chrono::steady_clock::now();
    const auto ended = runtime.run(relay_tcp_stream(player, table, make_address("127.0.0.1"), nullptr,
                                                    STREAM_HEADER_TIMEOUT, std::nullopt, IDLE));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ended) << c.name;
    EXPECT_GE(took, IDLE * (c.answers + 2) / 2) << c.name << ": ended before its server had been silent for the idle time";
    EXPECT_LT(took, IDLE * (c.answers + 2) / 2 + 5s) << c.name;
    std::string answered;
    for (int i = 0; i < c.answers; ++i) answered += "tick";
    EXPECT_EQ(player->written(), bytes(answered)) << c.name;
  }
}

TEST_F(TcpRelayInMemoryTest, AStreamThatBreaksMidCopyHalfClosesTheServerWhoseAnswerStillReachesThePlayer) {
  RecordingServer recorder;
  test::LocalTcpServer server(runtime.io(), recorder.handler());
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  new_stream_pair();
  // Reads take 5 bytes at a time: the copy phase relays a few pieces before the read that fails.
  player->set_chunk_size(5);
  player->feed(concat(header_v4(1), bytes("early and more")));
  player->break_input(Error("connection lost"));

  const auto ended = runtime.run(relay());
  EXPECT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(recorder.get(), bytes("early and more"));
  EXPECT_EQ(player->written(), bytes("answer after 14 bytes"));
  EXPECT_TRUE(player->finished());
}

// The whole exchange (the header and early data in pieces, the player's end, the server's answer
// and its end) with the player's stream failing at operation 1, then 2, and so on until the
// exchange no longer reaches the failing operation: every error path of the relay runs once, each
// ends the relay, and none leaves the server's connection open.
TEST_F(TcpRelayInMemoryTest, EveryFailingOperationOfThePlayersStreamEndsTheRelayAndTheServersConnection) {
  RecordingServer recorder;
  std::atomic<int> server_ends = 0;
  test::LocalTcpServer server(runtime.io(), [&](tcp::socket socket) -> asio::awaitable<void> {
    co_await recorder.handler()(std::move(socket));
    ++server_ends;
  });
  table->insert_or_assign(1, java_tunnel(1, server.port()));
  const auto early = bytes("early data for the server");
  constexpr std::size_t LIMIT = 64;  // far more operations than this exchange needs
  std::size_t nth = 1;
  for (; nth <= LIMIT; ++nth) {
    SCOPED_TRACE(nth);
    new_stream_pair();
    player->set_chunk_size(5);  // the header and the early data arrive over several reads
    player->feed(concat(header_v4(1), early));
    player->end_input();
    player->fail_operation(nth, Error("stream reset by peer"));
    const int accepted_before = server.accepted();
    const auto ended = runtime.run(relay());
    if (player->operations() < nth) {  // the exchange ended before the failing operation
      EXPECT_TRUE(ended) << ended.error().message();
      EXPECT_EQ(recorder.get(), early);
      EXPECT_EQ(player->written(), bytes("answer after " + std::to_string(early.size()) + " bytes"));
      EXPECT_TRUE(player->finished());
      break;
    }
    if (server.accepted() == accepted_before) {
      // Failed while the header was read: the relay's error, and no server connection.
      ASSERT_FALSE(ended) << "a broken header read was reported as a relay that ran";
      EXPECT_EQ(ended.error().message(), "stream reset by peer");
    }
    EXPECT_TRUE(test::TestRuntime::wait_until([&] { return server_ends.load() == server.accepted(); }))
        << "the server's connection stayed open after the relay ended";
  }
  EXPECT_GT(nth, 1u) << "no operation of the exchange failed";
  EXPECT_LE(nth, LIMIT) << "the exchange never ended";
}

}  // namespace
}  // namespace velmora::agent
