// QUIC over loopback beside plain TCP over loopback, measured in the same run: one-stream bulk
// throughput and small-message round trips. Rounds alternate between the two so that the
// machine's changing load (steal time on shared hosts) hits both alike.
//
//   bench_quic_transfer [--bulk-mib N] [--round-trips N] [--rounds N]
//   VELMORA_BENCH_THREADS=N sets the runtime's thread count (default: 4, at most the processors).
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/quic/endpoint.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Size of one write and of the read buffer in the bulk tests, for TCP and QUIC alike.
constexpr std::size_t CHUNK = 64 * 1024;
// Payload of one round trip in the stream and datagram tests.
constexpr std::size_t MESSAGE = 64;

// Defaults for the command line: each round moves 256 MiB and makes 2000 round trips per kind of
// test.
struct Options {
  std::size_t bulk_mib = 256;
  int round_trips = 2000;
  int rounds = 3;
};

struct RttStats {
  double median_us = 0;
  double p99_us = 0;
};

// Takes the samples by value because it sorts them, and needs at least one. With 2000 samples the
// median is the one at index 1000 and p99 the one at index 1980.
RttStats summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  RttStats s;
  s.median_us = samples[samples.size() / 2];
  s.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return s;
}

// Steal ticks of all processors so far (the "steal" column of /proc/stat).
std::uint64_t steal_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  // Starts at zero, so a system without /proc/stat yields 0 steal ticks instead of garbage.
  std::uint64_t v[8] = {};
  in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
  // The first line lists user, nice, system, idle, iowait, irq, softirq and steal, so steal is at
  // index 7.
  return v[7];
}

// ---- plain TCP ----

struct TcpPair {
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

// Makes a connected pair of loopback sockets inside one process. The acceptor is needed only until
// the pair exists and closes on return.
asio::awaitable<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which the client then reads from local_endpoint.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  // Connecting before accepting does not block forever: the acceptor is already listening, and the
  // kernel completes the handshake from its backlog.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  // Without no_delay, Nagle's algorithm could hold back small writes and distort the round-trip
  // times.
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  co_return TcpPair{std::move(client), std::move(server)};
}

// Sends on one socket while receiving on the other, and returns decimal megabytes per second. The
// connection is set up before the clock starts, so the handshake is not counted.
asio::awaitable<double> tcp_bulk(std::size_t bytes) {
  auto pair = co_await tcp_pair();
  std::vector<std::uint8_t> out(CHUNK, 0x5a), in(CHUNK);
  const auto start = Clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    // Sends whole chunks, so the total is rounded up to a multiple of CHUNK. Sizes from main are
    // whole MiB, 16 chunks each, and come out exact.
    for (std::size_t sent = 0; sent < bytes; sent += CHUNK) {
      co_await asio::async_write(pair.client, asio::buffer(out), asio::use_awaitable);
    }
    pair.client.shutdown(asio::ip::tcp::socket::shutdown_send);
  };
  auto ex = co_await asio::this_coro::executor;
  // The writer has to run alongside the reader. Sending everything first would stall once the
  // socket buffers were full.
  auto done = asio::co_spawn(ex, writer(), asio::use_future);
  std::size_t got = 0;
  while (got < bytes) {
    got += co_await pair.server.async_read_some(asio::buffer(in), asio::use_awaitable);
  }
  // The clock stops when the last byte has arrived, not when the writer has handed it over.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Blocks this thread until the writer is done, so another io thread must be free to finish it.
  // The wait is needed because the writer uses local variables of this coroutine by reference.
  done.wait();
  co_return static_cast<double>(bytes) / seconds / 1e6;
}

// Sends one message at a time and waits for its echo before sending the next, so each sample is
// the time of a single exchange.
asio::awaitable<RttStats> tcp_rtt(int count) {
  auto pair = co_await tcp_pair();
  std::vector<double> samples;
  std::array<std::uint8_t, MESSAGE> msg{}, back{};
  auto echo = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, MESSAGE> b;
    // The echo side handles exactly as many messages as the client sends, and so ends by itself.
    for (int i = 0; i < count; ++i) {
      co_await asio::async_read(pair.server, asio::buffer(b), asio::use_awaitable);
      co_await asio::async_write(pair.server, asio::buffer(b), asio::use_awaitable);
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto done = asio::co_spawn(ex, echo(), asio::use_future);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    co_await asio::async_write(pair.client, asio::buffer(msg), asio::use_awaitable);
    // Waits for all 64 bytes, since a stream may deliver an echo in pieces.
    co_await asio::async_read(pair.client, asio::buffer(back), asio::use_awaitable);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  done.wait();
  co_return summarize(std::move(samples));
}

// ---- QUIC ----

struct QuicSetup {
  std::shared_ptr<const tls::ServerConfig> server;
  std::shared_ptr<const tls::ClientConfig> client;
};

// Holds the listener along with both ends of the connection, so it lives as long as the test that
// uses them.
struct QuicPair {
  std::shared_ptr<quic::Listener> listener;
  quic::ClientConnection client;
  std::shared_ptr<quic::Connection> server;
};

// Binds, connects and accepts in that order, as the client needs the port the listener was given.
// A failure at any of these steps becomes an exception, which reaches main through the future in
// run().
asio::awaitable<QuicPair> quic_pair(const QuicSetup& setup) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = quic::Listener::bind(ex, {asio::ip::make_address("127.0.0.1"), 0}, setup.server);
  if (!listener) throw std::runtime_error(listener.error().message());
  auto client = co_await quic::connect(ex, (*listener)->local_endpoint(), "localhost", setup.client);
  if (!client) throw std::runtime_error(client.error().message());
  auto server = co_await (*listener)->accept();
  if (!server) throw std::runtime_error(server.error().message());
  co_return QuicPair{*listener, std::move(*client), std::move(*server)};
}

// The QUIC counterpart of tcp_bulk, with the same chunk size and the same place for the clock.
asio::awaitable<double> quic_bulk(const QuicSetup& setup, std::size_t bytes) {
  auto pair = co_await quic_pair(setup);
  auto stream = co_await pair.client.connection->open_bidi_stream();
  std::vector<std::uint8_t> out(CHUNK, 0x5a), in(CHUNK);
  const auto start = Clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t sent = 0; sent < bytes; sent += CHUNK) {
      // Ends the writer early when a write fails; the stream is then not finished.
      if (!co_await (*stream)->write_all(out)) co_return;
    }
    co_await (*stream)->finish();
  };
  auto ex = co_await asio::this_coro::executor;
  auto done = asio::co_spawn(ex, writer(), asio::use_future);
  // Comes after the writer is started: in QUIC the peer learns of a new stream only when something
  // arrives on it, so accepting first would wait for nothing.
  auto peer = co_await pair.server->accept_bidi_stream();
  std::size_t got = 0;
  while (got < bytes) {
    auto n = co_await (*peer)->read_some(in);
    // Stops on an error or at the end of the stream, so the loop cannot spin without progress.
    if (!n || *n == 0) break;
    got += *n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done.wait();
  // Uses the bytes that really arrived, as the loop above may have ended early.
  co_return static_cast<double>(got) / seconds / 1e6;
}

// Measures round trips over unreliable datagrams or over one bidirectional stream, with the same
// message size as tcp_rtt.
asio::awaitable<RttStats> quic_rtt(const QuicSetup& setup, int count, bool datagrams) {
  auto pair = co_await quic_pair(setup);
  std::vector<double> samples;
  std::array<std::uint8_t, MESSAGE> msg{}, back{};
  auto ex = co_await asio::this_coro::executor;
  if (datagrams) {
    auto echo = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto d = co_await pair.server->receive_datagram();
        if (!d) co_return;
        (void)pair.server->send_datagram(*d);
      }
    };
    auto done = asio::co_spawn(ex, echo(), asio::use_future);
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      (void)pair.client.connection->send_datagram(msg);
      co_await pair.client.connection->receive_datagram_into(back);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    done.wait();
    co_return summarize(std::move(samples));
  }
  auto stream = co_await pair.client.connection->open_bidi_stream();
  // The first message goes out before the accept, because the peer does not see the stream until
  // data arrives on it.
  co_await (*stream)->write_all(msg);
  auto peer = co_await pair.server->accept_bidi_stream();
  auto echo = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, MESSAGE> b;
    // Takes the message already sent. With a count of 3 the echo reads once here and twice in the
    // loop and writes three times, matching the client.
    co_await (*peer)->read_exact(b);
    for (int i = 0; i < count; ++i) {
      co_await (*peer)->write_all(b);
      if (i + 1 < count) co_await (*peer)->read_exact(b);
    }
  };
  auto done = asio::co_spawn(ex, echo(), asio::use_future);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    // Message 0 was sent before the loop, so the first pass only waits for its echo.
    if (i > 0) co_await (*stream)->write_all(msg);
    co_await (*stream)->read_exact(back);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  done.wait();
  co_return summarize(std::move(samples));
}

// Starts a coroutine on the io threads and blocks the caller until it is done; an exception inside
// it is thrown again here. Call it from a thread that does not run the io_context, as main does.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Reads flags in pairs of name and value. Unknown names are skipped with their value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bulk-mib") opt.bulk_mib = std::stoul(argv[i + 1]);
    if (a == "--round-trips") opt.round_trips = std::stoi(argv[i + 1]);
    if (a == "--rounds") opt.rounds = std::stoi(argv[i + 1]);
  }
  auto ca = tls::generate_certificate_authority("bench CA");
  // The certificate names localhost, the server name that quic_pair connects with, and the client
  // is given the authority that issued it.
  auto leaf = tls::issue_server_certificate(*ca, {"localhost"}, {"127.0.0.1"});
  QuicSetup setup{*tls::build_tls_server_config(leaf->cert_pem, leaf->key_pem),
                  *tls::build_tls_client_config(tls::PublicRootsAndPem{ca->cert_pem})};

  asio::io_context io;
  // Keeps io.run() from returning while no test is pending, such as between two calls of run().
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // With 1 processor, or an unknown number reported as 0, this gives 2 threads; with 16 it gives
  // 4. The tests block one io thread while they wait for their helper coroutine.
  unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  if (const char* v = std::getenv("VELMORA_BENCH_THREADS")) n = static_cast<unsigned>(std::stoul(v));
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });

  const std::size_t bytes = opt.bulk_mib * 1024 * 1024;
  std::vector<double> tcp_mb, quic_mb;
  std::vector<RttStats> tcp_r, quic_r, dgram_r;
  const auto steal0 = steal_ticks();
  for (int round = 0; round < opt.rounds; ++round) {
    tcp_mb.push_back(run(io, tcp_bulk(bytes)));
    quic_mb.push_back(run(io, quic_bulk(setup, bytes)));
    tcp_r.push_back(run(io, tcp_rtt(opt.round_trips)));
    quic_r.push_back(run(io, quic_rtt(setup, opt.round_trips, false)));
    dgram_r.push_back(run(io, quic_rtt(setup, opt.round_trips, true)));
  }
  const auto steal = steal_ticks() - steal0;

  // Throughput is reported as the best round, since outside load can only slow a transfer down.
  auto best = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
  // Takes the middle value across the rounds, so the p99 shown is the median of the per-round p99
  // values. With 3 rounds that is the second smallest.
  auto med = [](const std::vector<RttStats>& v, bool p99) {
    std::vector<double> x;
    for (auto& s : v) x.push_back(p99 ? s.p99_us : s.median_us);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  const double tcp_bulk_best = best(tcp_mb), quic_bulk_best = best(quic_mb);
  std::printf("runtime threads: %u\n", n);
  std::printf("QUIC over loopback vs plain TCP over loopback (%d rounds, %zu MiB bulk, %d round trips of %zu bytes)\n",
              opt.rounds, opt.bulk_mib, opt.round_trips, MESSAGE);
  std::printf("%-32s %14s %14s %10s\n", "measure", "TCP", "QUIC", "QUIC/TCP");
  std::printf("%-32s %11.0f MB/s %11.0f MB/s %10.2f\n", "bulk throughput, one stream (best)", tcp_bulk_best,
              quic_bulk_best, quic_bulk_best / tcp_bulk_best);
  std::printf("%-32s %12.1f us %12.1f us %10.2f\n", "stream round trip, median", med(tcp_r, false), med(quic_r, false),
              med(quic_r, false) / med(tcp_r, false));
  std::printf("%-32s %12.1f us %12.1f us %10.2f\n", "stream round trip, p99", med(tcp_r, true), med(quic_r, true),
              med(quic_r, true) / med(tcp_r, true));
  std::printf("%-32s %12.1f us %12.1f us %10.2f\n", "datagram round trip (vs TCP), median", med(tcp_r, false),
              med(dgram_r, false), med(dgram_r, false) / med(tcp_r, false));
  std::printf("steal ticks during the run: %llu\n", static_cast<unsigned long long>(steal));

  // The threads must have left io.run() before they can be joined; stop() makes run() return even
  // if handlers are still waiting.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
