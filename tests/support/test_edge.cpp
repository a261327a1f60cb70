/*
 * Runs a scripted Edge on one background thread: it accepts agents, answers auth and pings as its
 * options say, records what happens, and lets the test push frames, streams and datagrams. Once
 * the thread runs, State is used there alone, so public methods post or spawn onto it and block
 * for the result; events and datagrams are shared under a mutex and a condition variable instead.
 * start() binds and begins accepting. stop() and shut_down() raise the generation, close
 * everything and wait until the socket is gone, so that a later start() can bind the same port.
 */
#include "support/test_edge.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "support/free_ports.hpp"
#include "velmora/protocol/control_stream.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/quic/send_filter.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::test {

namespace frames = protocol::frames;

// Lives on the Edge's thread only.
struct TestEdge::State {
  // Read when an auth frame arrives, so a change affects later logins and not an agent already let
  // in.
  TestEdgeOptions options;
  std::shared_ptr<const tls::ServerConfig> tls;
  std::shared_ptr<quic::Listener> listener;
  std::shared_ptr<quic::Connection> connection;  // the current agent connection
  std::shared_ptr<quic::Stream> control;         // its control stream, once authenticated
  std::vector<std::shared_ptr<quic::Stream>> streams;  // tunnel streams the test opened
  // Every connection of the current listener: going away ends them all, and with them the tasks
  // parked on them, which would otherwise keep the connections (and so the socket) alive.
  std::vector<std::shared_ptr<quic::Connection>> accepted;
  // Numbers the events' connections from 1 and is not reset by a restart, so numbers stay distinct
  // over the Edge's life.
  int connections = 0;
  std::uint64_t generation = 0;                  // bumped by stop(), so old tasks stand down
  asio::any_io_executor listener_executor;
  // Ends the accept loop, which holds the listener (and so its socket) while it waits.
  std::shared_ptr<asio::cancellation_signal> stop_accepting;
};

namespace {

// Runs `f` on the Edge's thread and waits for it.
template <class F>
auto on_thread(asio::io_context& io, F f) {
  // The task can stay on this stack, and `f` may capture by reference, because get() blocks until
  // it has run. An exception from `f` comes out of get(). Calling this on the Edge's own thread
  // would wait for itself.
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

}  // namespace

TestEdge::TestEdge(TestEdgeOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto ca = tls::generate_certificate_authority("velmora test edge CA");
  if (!ca) throw std::runtime_error(ca.error().message());
  auto leaf = tls::issue_server_certificate(*ca, {"localhost"}, {"127.0.0.1"});
  if (!leaf) throw std::runtime_error(leaf.error().message());
  auto config = tls::build_tls_server_config(leaf->cert_pem, leaf->key_pem);
  if (!config) throw std::runtime_error(config.error().message());
  state_->tls = *config;
  ca_pem_ = ca->cert_pem;
  // The process id and the object's address keep apart test processes running side by side and
  // several Edges in one process.
  ca_file_ = (std::filesystem::temp_directory_path() /
              ("velmora-test-edge-ca-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem"))
                 .string();
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path can be used.
  std::ofstream(ca_file_) << ca_pem_;

  // Taken before the thread starts and then owned by its lambda, so run() keeps going while the
  // Edge is idle, until io_.stop().
  auto work = asio::make_work_guard(io_);
  thread_ = std::thread([this, work = std::move(work)] { io_.run(); });
  start();
}

TestEdge::~TestEdge() {
  try {
    // Has to come before io_.stop(), as it posts work to the loop and waits for it.
    stop();
  } catch (const std::exception& e) {
    // A destructor must not throw; the leak is still worth a line in the test's output.
    std::fprintf(stderr, "test edge: %s\n", e.what());
  }
  io_.stop();
  thread_.join();
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

std::string TestEdge::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Called from the Edge's thread; the lock is released before the notify so that a woken waiter can
// take it at once.
void TestEdge::record(EdgeEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
}

std::vector<EdgeEvent> TestEdge::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool TestEdge::wait_for(const std::function<bool(const std::vector<EdgeEvent>&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `pred` runs with mutex_ held, so it should work from its argument alone. It sees the events
  // since construction, not just new ones: to wait for a second connection, look for two Connected
  // events.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void TestEdge::set_tunnels(std::vector<protocol::AgentTunnelAssignment> tunnels) {
  // The connected agent is not told; the new list goes out with the next auth_ok.
  on_thread(io_, [&] { state_->options.tunnels = std::move(tunnels); });
}

void TestEdge::set_reject_reason(std::optional<std::string> reason) {
  // A reason set here wins over the token check, so even the right token is refused until it is
  // cleared.
  on_thread(io_, [&] { state_->options.reject_reason = std::move(reason); });
}

bool TestEdge::send(const protocol::ControlFrame& frame) {
  auto bytes = protocol::encode_control_frame(frame);
  if (!bytes) return false;
  return send_raw(std::move(*bytes));
}

// The bytes go out as they are, so a test can also send what encode_control_frame() would not
// produce. There is no deadline: the call blocks until the write ends.
bool TestEdge::send_raw(std::vector<std::uint8_t> bytes) {
  auto done = asio::co_spawn(
      io_,
      [this, bytes = std::move(bytes)]() -> asio::awaitable<bool> {
        // The copy keeps the stream alive if close_connection() resets the member while the write
        // is suspended. It is null until an agent has been let in, and again after a newer one
        // connects.
        auto control = state_->control;
        if (!control) co_return false;
        co_return static_cast<bool>(co_await control->write_all(bytes));
      },
      asio::use_future);
  return done.get();
}

void TestEdge::record_datagram(std::vector<std::uint8_t> datagram) {
  {
    std::lock_guard lock(mutex_);
    datagrams_.push_back(std::move(datagram));
  }
  cv_.notify_all();
}

std::vector<std::vector<std::uint8_t>> TestEdge::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

bool TestEdge::wait_for_datagrams(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return datagrams_.size() >= count; });
}

// Gives the stream's index for the other stream calls, or -1 when there is no agent or a step
// fails. Indexes begin at 0 again after a stop, which clears the list.
int TestEdge::open_stream(std::vector<std::uint8_t> bytes) {
  return asio::co_spawn(
             io_,
             [this, bytes = std::move(bytes)]() -> asio::awaitable<int> {
               auto connection = state_->connection;
               if (!connection) co_return -1;
               auto stream = co_await connection->open_bidi_stream();
               if (!stream) co_return -1;
               if (!bytes.empty() && !co_await (*stream)->write_all(bytes)) co_return -1;
               // No suspension lies between adding the stream and reading the size, so two
               // overlapping opens cannot get the same index.
               state_->streams.push_back(*stream);
               co_return static_cast<int>(state_->streams.size() - 1);
             },
             asio::use_future)
      .get();
}

bool TestEdge::write_stream(int stream, std::vector<std::uint8_t> bytes) {
  return asio::co_spawn(
             io_,
             [this, stream, bytes = std::move(bytes)]() -> asio::awaitable<bool> {
               // at() throws for an index not in the list, including the -1 of a failed open, and
               // the future carries the exception to the test.
               co_return static_cast<bool>(co_await state_->streams.at(stream)->write_all(bytes));
             },
             asio::use_future)
      .get();
}

bool TestEdge::finish_stream(int stream) {
  return asio::co_spawn(
             io_,
             [this, stream]() -> asio::awaitable<bool> {
               co_return static_cast<bool>(co_await state_->streams.at(stream)->finish());
             },
             asio::use_future)
      .get();
}

std::string TestEdge::read_stream(int stream, std::size_t at_least, std::chrono::milliseconds timeout, bool* finished) {
  auto done = asio::co_spawn(
      io_,
      [this, stream, at_least]() -> asio::awaitable<std::pair<std::string, bool>> {
        std::string out;
        std::array<std::uint8_t, 4096> buffer;
        // Own reference, so the stream outlives a clear of the list while the read is parked.
        auto s = state_->streams.at(stream);
        // Returns whole chunks: with at_least 5 and reads of 3 and 4 bytes, the text has 7. With
        // at_least 0 nothing is read and `finished` is false.
        while (out.size() < at_least) {
          auto n = co_await s->read_some(buffer);
          // A read error and a clean end both count as ended, and the text so far is kept.
          if (!n || *n == 0) co_return std::pair{out, true};
          out.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        co_return std::pair{out, false};
      },
      asio::use_future);
  if (done.wait_for(timeout) != std::future_status::ready) {
    // The read goes on in the background and ends with the connection; the test gets what it has.
    if (finished) *finished = false;
    return {};
  }
  auto [text, ended] = done.get();
  if (finished) *finished = ended;
  return text;
}

bool TestEdge::send_datagram(std::vector<std::uint8_t> bytes) {
  return on_thread(io_, [&] {
    auto connection = state_->connection;
    // True means the connection took the datagram, not that the agent got it.
    return connection && static_cast<bool>(connection->send_datagram(bytes));
  });
}

void TestEdge::close_connection() {
  on_thread(io_, [&] {
    if (state_->connection) state_->connection->close();
    // With both pointers dropped, later sends and opens report failure at once. The connection
    // also stays in `accepted` until the Edge goes away.
    state_->connection.reset();
    state_->control.reset();
  });
}

// The agent is sent no close and has to notice the loss by itself.
void TestEdge::stop() { go_away(true); }

// The closes do go out, so the agent learns of them.
void TestEdge::shut_down() { go_away(false); }

void TestEdge::go_away(bool silently) {
  auto socket = on_thread(io_, [&] {
    // Raised before the closes, so that tasks woken by them already see that they are outdated.
    ++state_->generation;
    // Emitted on the Edge's thread because a cancellation signal must not be used at the same time
    // as the operation it cancels.
    if (state_->stop_accepting) state_->stop_accepting->emit(asio::cancellation_type::terminal);
    state_->stop_accepting.reset();
    // Weak, so that watching the endpoint does not keep it alive. Without a listener it stays
    // empty and counts as expired, so a second stop returns without waiting.
    std::weak_ptr<const void> endpoint;
    if (state_->listener) {
      endpoint = state_->listener->endpoint().released_when_expired();
      // A vanished Edge says nothing, not even the close of its connections.
      if (silently) set_send_filter(state_->listener->endpoint(), [](std::span<const std::uint8_t>) { return false; });
      state_->listener->close();
    }
    // The list is emptied first and the loop works on the old one, so nothing here keeps the
    // connections once they are closed.
    for (auto& connection : std::exchange(state_->accepted, {})) connection->close();
    state_->listener.reset();
    state_->connection.reset();
    state_->control.reset();
    state_->streams.clear();
    return endpoint;
  });
  // The closes run on the Edge's thread and the tasks parked on those connections end there too;
  // the socket goes with the last of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Checked on the Edge's thread between its other tasks. Returning earlier could make the next
  // start() fail, as it needs the same port.
  while (!on_thread(io_, [&] { return socket.expired(); })) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the stopped Edge's socket is still open");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

// Serves one agent: its first stream is the control stream and its first frame must be auth; after
// auth_ok, frames are recorded and pings answered. The parameters are taken by value because the
// task is detached and outlives the scope that spawned it.
asio::awaitable<void> serve_agent(std::shared_ptr<TestEdge::State> state, std::uint64_t generation,
                                  std::shared_ptr<quic::Connection> connection, int number,
                                  std::function<void(EdgeEvent)> record) {
  auto stream = co_await connection->accept_bidi_stream();
  // A connection that ends before opening a stream leaves a Connected event without a Disconnected
  // one.
  if (!stream) co_return;
  auto control = *stream;
  bool authenticated = false;
  for (;;) {
    auto frame = co_await protocol::read_control_frame(*control);
    // After a stop, a late frame is neither recorded nor answered, but the Disconnected event
    // below still is.
    if (!frame || state->generation != generation) break;
    // Recorded before it is answered, so frames that get no reply, or a refusal, show up as well.
    record(EdgeEvent{EdgeEvent::Kind::Frame, std::chrono::steady_clock::now(), *frame, number});
    if (!authenticated) {
      if (!std::holds_alternative<frames::Auth>(*frame)) break;
      const auto& auth = std::get<frames::Auth>(*frame);
      if (!state->options.answer_auth) continue;  // a silent Edge: the agent's deadline must end it
      protocol::ControlFrame reply;
      // The first match decides: a fixed reply, then a set reject reason, then the token. A fixed
      // reply leaves `authenticated` false even if it is an auth_ok, so the stream is finished
      // after it.
      if (state->options.auth_reply) {
        reply = *state->options.auth_reply;
      } else if (state->options.reject_reason) {
        reply = frames::AuthErr{*state->options.reject_reason};
      } else if (auth.token != state->options.token) {
        reply = frames::AuthErr{"unknown token"};
      } else {
        reply = frames::AuthOk{state->options.node_id, state->options.tunnels};
        authenticated = true;
      }
      // The test may push frames as soon as the agent has read auth_ok, which can be before this
      // write's completion comes back here.
      if (authenticated && state->connection == connection) state->control = control;
      auto bytes = protocol::encode_control_frame(reply);
      if (!bytes || !co_await control->write_all(*bytes)) break;
      if (!authenticated) {
        (void)co_await control->finish();
        break;
      }
      continue;
    }
    // An unanswered ping has still been recorded above. A failed pong is ignored here, as the next
    // read ends the loop when the connection is gone.
    if (auto* ping = std::get_if<frames::Ping>(&*frame); ping && state->options.answer_pings) {
      auto bytes = protocol::encode_control_frame(frames::Pong{ping->ts_ms});
      if (bytes) (void)co_await control->write_all(*bytes);
    }
  }
  record(EdgeEvent{EdgeEvent::Kind::Disconnected, std::chrono::steady_clock::now(), std::nullopt, number});
}

}  // namespace

void TestEdge::start() {
  auto started = on_thread(io_, [&] { return listen(); });
  if (!started) throw std::runtime_error(format_error_chain(started.error()));
}

Result<void> TestEdge::listen() {
  {
    // The first start takes a port below the ephemeral range, so that while the Edge is away
    // between a shut_down and a start no socket of a test running beside this one takes it.
    const bool first_start = port_ == 0;
    // On the first start each call picks another port, so a retry does not meet the same conflict.
    // Later starts keep port_, since agents know that address, and so get a single try.
    auto bind = [&] {
      const auto port = first_start ? unused_udp_port() : port_;
      auto endpoint = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
      return quic::Listener::bind(io_.get_executor(), endpoint, state_->tls, quic::Settings{});
    };
    auto listener = bind();
    // Five tries at most: the one above and attempts 1 to 4.
    for (int attempt = 1; !listener && first_start && attempt < 5; ++attempt) listener = bind();
    if (!listener) return fail(std::move(listener.error()));
    state_->listener = *listener;
    state_->listener_executor = io_.get_executor();
    port_ = state_->listener->local_endpoint().port();
    // The tasks keep this copy and compare it with the current value: started at 0, they see 1
    // after a stop and stand down.
    auto generation = state_->generation;
    // Both callbacks hold `this`, not the shared State. They run on the Edge's thread, which the
    // destructor joins before the members go.
    auto record_event = [this](EdgeEvent e) { record(std::move(e)); };
    auto on_datagram = [this](std::vector<std::uint8_t> d) { record_datagram(std::move(d)); };
    // Shared with the task's completion handler, so the signal lives until the accept loop has
    // ended, although go_away() drops State's reference right after emitting.
    auto stop_accepting = std::make_shared<asio::cancellation_signal>();
    state_->stop_accepting = stop_accepting;
    asio::co_spawn(
        io_,
        [state = state_, listener = state_->listener, generation, record_event, on_datagram]() -> asio::awaitable<void> {
          for (;;) {
            auto accepted = co_await listener->accept();
            if (!accepted || state->generation != generation) co_return;
            int number = ++state->connections;
            // The newest agent becomes the target of the test's sends; an earlier one is still
            // served and stays in `accepted`.
            state->connection = *accepted;
            state->accepted.push_back(*accepted);
            // Frames cannot be pushed again until the new agent has been let in.
            state->control.reset();
            record_event(EdgeEvent{EdgeEvent::Kind::Connected, std::chrono::steady_clock::now(), std::nullopt, number});
            asio::co_spawn(state->listener_executor, serve_agent(state, generation, *accepted, number, record_event),
                           asio::detached);
            // A task apart from serve_agent(), so datagrams are recorded even while no control
            // frame arrives. It ends with the first failed receive.
            asio::co_spawn(
                state->listener_executor,
                [connection = *accepted, on_datagram]() -> asio::awaitable<void> {
                  for (;;) {
                    auto datagram = co_await connection->receive_datagram();
                    if (!datagram) co_return;
                    on_datagram(std::move(*datagram));
                  }
                },
                asio::detached);
          }
        },
        asio::bind_cancellation_slot(stop_accepting->slot(), [stop_accepting](std::exception_ptr) {}));
  }
  return {};
}

}  // namespace velmora::test
