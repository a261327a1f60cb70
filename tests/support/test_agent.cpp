/*
 * Turns coroutine operations on one QUIC client connection into blocking calls for the test
 * thread. Impl owns an io_context, the thread that runs it, the connection and the control stream.
 * Each operation is a lambda that yields an awaitable; run_with_deadline() spawns it on that loop
 * beside a timer and blocks on a future for the result. connect() hands out an object only once
 * the connection and control stream exist, so the other methods use them without a check.
 */
#include "support/test_agent.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "velmora/base/as_value.hpp"
#include "velmora/protocol/control_stream.hpp"
#include "velmora/tls/client_config.hpp"

namespace velmora::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs `op` on `io` and waits for it, giving up with an error after `timeout`.
template <class T>
Result<T> run_with_deadline(asio::io_context& io, std::function<asio::awaitable<Result<T>>()> op,
                            std::chrono::milliseconds timeout) {
  // `task` must outlive the coroutine, which reaches `op`, `io` and `timeout` through this
  // closure; it does, as get() below blocks until the coroutine has ended.
  auto task = [&io, op = std::move(op), timeout]() -> asio::awaitable<Result<T>> {
    asio::steady_timer timer(io, timeout);
    // The first to finish cancels the other, and the co_await returns once both have wound up, so
    // the deadline relies on `op` reacting to cancellation. An `op` that ends with an error has
    // finished as well: it gives index 0 and its own error, not the timeout's.
    auto outcome = co_await (op() || timer.async_wait(as_value));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return fail("timed out after " + std::to_string(timeout.count()) + "ms");
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  // Rethrows what the task threw. Calling this from the thread that runs `io` would block the loop
  // the task needs.
  return future.get();
}

}  // namespace

struct TestAgent::Impl {
  asio::io_context io;
  // Keeps run() from returning while the test has no operation pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  quic::ClientConnection client;
  Stream control;

  // Members are initialised in the order they are declared, so the loop starts before `client` and
  // `control` exist. That holds because nothing touching them is posted until the constructor has
  // returned.
  Impl() : thread([this] { io.run(); }) {}
  ~Impl() {
    // Close and drop the connection on its own thread, then stop: the endpoint's socket keeps a
    // receive pending for ever, so the loop would not run out of work by itself.
    std::promise<void> dropped;
    asio::post(io, [this, &dropped] {
      if (client.connection) client.connection->close();
      control.reset();
      client = {};
      dropped.set_value();
    });
    dropped.get_future().wait_for(std::chrono::seconds(5));
    io.stop();
    thread.join();
  }

  // T cannot be deduced from a lambda, so callers name it, as in run<void>.
  template <class T>
  Result<T> run(std::function<asio::awaitable<Result<T>>()> op, std::chrono::milliseconds timeout) {
    return run_with_deadline<T>(io, std::move(op), timeout);
  }
};

TestAgent::TestAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestAgent::~TestAgent() = default;

Result<std::unique_ptr<TestAgent>> TestAgent::connect(const asio::ip::udp::endpoint& edge, const std::string& ca_pem,
                                                      const std::string& server_name, std::chrono::milliseconds timeout) {
  auto tls = tls::build_tls_client_config(tls::PublicRootsAndPem{ca_pem});
  if (!tls) return fail(tls.error());
  auto impl = std::make_unique<Impl>();
  // std::function needs a copyable lambda, which a captured unique_ptr would prevent. The plain
  // pointer stays valid because run() blocks while `impl` is held here.
  auto* raw = impl.get();
  auto connected = raw->run<void>(
      [raw, edge, server_name, tls = *tls]() -> asio::awaitable<Result<void>> {
        auto client = co_await quic::connect(raw->io.get_executor(), edge, server_name, tls, quic::Settings{});
        if (!client) co_return fail(client.error());
        // Stored before the stream is opened, so that if opening fails, Impl's destructor still
        // finds the connection and closes it.
        raw->client = std::move(*client);
        auto control = co_await raw->client.connection->open_bidi_stream();
        if (!control) co_return fail(control.error());
        raw->control = std::move(*control);
        co_return Result<void>{};
      },
      timeout);
  if (!connected) return fail(connected.error());
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<TestAgent>(new TestAgent(std::move(impl)));
}

Result<void> TestAgent::send(const protocol::ControlFrame& frame) {
  return impl_->run<void>([this, frame]() { return protocol::send_control_frame(*impl_->control, frame); },
                          DEFAULT_TIMEOUT);
}

Result<protocol::ControlFrame> TestAgent::next_frame(std::chrono::milliseconds timeout) {
  return impl_->run<protocol::ControlFrame>([this]() { return protocol::read_control_frame(*impl_->control); }, timeout);
}

// A refusal is not an error here: the next frame is returned whatever its kind, and the caller has
// to look at it. Write and read have a deadline each, so with the default of 10 s the call may
// take 20 s.
Result<protocol::ControlFrame> TestAgent::authenticate(const std::string& token) {
  if (auto sent = send(protocol::frames::Auth{token, "0.1.0"}); !sent) return fail(sent.error());
  return next_frame();
}

Result<TestAgent::Stream> TestAgent::accept_stream(std::chrono::milliseconds timeout) {
  return impl_->run<Stream>([this]() { return impl_->client.connection->accept_bidi_stream(); }, timeout);
}

Result<std::vector<std::uint8_t>> TestAgent::read_exact(const Stream& stream, std::size_t n,
                                                        std::chrono::milliseconds timeout) {
  return impl_->run<std::vector<std::uint8_t>>(
      [stream, n]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        // The buffer is sized up front because its length tells read_exact how much to read. On
        // failure the bytes that did arrive are dropped.
        std::vector<std::uint8_t> out(n);
        auto read = co_await stream->read_exact(out);
        if (!read) co_return fail(read.error());
        co_return out;
      },
      timeout);
}

Result<std::vector<std::uint8_t>> TestAgent::read_to_end(const Stream& stream, std::chrono::milliseconds timeout) {
  return impl_->run<std::vector<std::uint8_t>>(
      [stream]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        std::vector<std::uint8_t> out;
        std::uint8_t buffer[4096];
        while (true) {
          auto n = co_await stream->read_some(buffer);
          if (!n) co_return fail(n.error());
          // A read of 0 bytes is the peer's end of stream. The deadline covers the whole loop, not
          // each read, and an error discards what was collected.
          if (*n == 0) co_return out;
          out.insert(out.end(), buffer, buffer + *n);
        }
      },
      timeout);
}

Result<void> TestAgent::write(const Stream& stream, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return impl_->run<void>(
      [stream, copy = std::move(copy)]() -> asio::awaitable<Result<void>> { co_return co_await stream->write_all(copy); },
      DEFAULT_TIMEOUT);
}

Result<void> TestAgent::finish(const Stream& stream) {
  return impl_->run<void>([stream]() { return stream->finish(); }, DEFAULT_TIMEOUT);
}

// The connection's call is not awaited; the coroutine is there to make it run on the loop's
// thread. Success does not mean delivery, as QUIC datagrams may be lost.
Result<void> TestAgent::send_datagram(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return impl_->run<void>(
      [this, copy = std::move(copy)]() -> asio::awaitable<Result<void>> {
        co_return impl_->client.connection->send_datagram(copy);
      },
      DEFAULT_TIMEOUT);
}

Result<std::vector<std::uint8_t>> TestAgent::receive_datagram(std::chrono::milliseconds timeout) {
  return impl_->run<std::vector<std::uint8_t>>([this]() { return impl_->client.connection->receive_datagram(); },
                                               timeout);
}

void TestAgent::close() {
  impl_->run<void>(
      [this]() -> asio::awaitable<Result<void>> {
        // The pointer is kept, not reset, because the other methods dereference it unchecked.
        if (impl_->client.connection) impl_->client.connection->close();
        co_return Result<void>{};
      },
      DEFAULT_TIMEOUT);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace velmora::test
