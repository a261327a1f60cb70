// A small Edge for tests, on the QUIC library's server role: it listens on 127.0.0.1, answers
// `auth` with `auth_ok` or `auth_err`, answers `ping` with `pong`, records everything the agent
// sends, and lets the test push frames or raw bytes, drop the connection, or go away and come back
// on the same port. It runs on its own thread; every member may be called from the test thread.
// Going away releases the socket before `stop` returns, so `start` can bind the same port at once.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::test {

struct TestEdgeOptions {
  std::string node_id = "edge-test-1";
  std::string token = "agent-token";                       // the one token accepted
  std::vector<protocol::AgentTunnelAssignment> tunnels;     // sent in auth_ok
  std::optional<std::string> reject_reason;                 // answer auth_err with this reason instead
  std::optional<protocol::ControlFrame> auth_reply;         // answer auth with this frame instead
  bool answer_pings = true;
  bool answer_auth = true;                                  // false: read the auth and say nothing
};

// Something the Edge saw, in arrival order.
struct EdgeEvent {
  enum class Kind { Connected, Frame, Disconnected };
  Kind kind;
  std::chrono::steady_clock::time_point time;
  std::optional<protocol::ControlFrame> frame;  // for Frame
  int connection = 0;                           // 1 for the first agent connection, then 2, ...
};

class TestEdge {
 public:
  explicit TestEdge(TestEdgeOptions options = {});
  ~TestEdge();
  TestEdge(const TestEdge&) = delete;
  TestEdge& operator=(const TestEdge&) = delete;

  // The UDP port on 127.0.0.1, and "127.0.0.1:port".
  std::uint16_t port() const { return port_; }
  std::string address() const;
  // The CA certificate that signed the Edge's certificate (for 127.0.0.1 and localhost), as PEM;
  // also written to `ca_file()`.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_file() const { return ca_file_; }

  // Changes what the next authentications get.
  void set_tunnels(std::vector<protocol::AgentTunnelAssignment> tunnels);
  void set_reject_reason(std::optional<std::string> reason);

  // Sends a frame, or raw bytes, on the current agent's control stream; false without one.
  bool send(const protocol::ControlFrame& frame);
  bool send_raw(std::vector<std::uint8_t> bytes);
  // Player traffic. Opens a tunnel stream on the current agent connection and writes `bytes`
  // (the stream header and any player data); gives its number, or -1 without a connection.
  int open_stream(std::vector<std::uint8_t> bytes);
  // Writes more player data, or finishes the player's side.
  bool write_stream(int stream, std::vector<std::uint8_t> bytes);
  bool finish_stream(int stream);
  // Reads from the agent until `at_least` bytes arrived or the agent finished the stream, at most
  // `timeout`; `finished` tells whether the stream ended.
  std::string read_stream(int stream, std::size_t at_least, std::chrono::milliseconds timeout, bool* finished = nullptr);
  // Sends one QUIC datagram to the agent; the datagrams it sent back so far, and a bounded wait.
  bool send_datagram(std::vector<std::uint8_t> bytes);
  std::vector<std::vector<std::uint8_t>> datagrams() const;
  bool wait_for_datagrams(std::size_t count, std::chrono::milliseconds timeout);

  // Closes the current agent connection.
  void close_connection();
  // Stops listening and ends every connection without a word, as a vanished Edge would (the agent
  // learns of it only from its idle timeout); `shut_down` closes each connection first, as an Edge
  // going away in order would. Both release the socket before they return (or throw), and `start`
  // listens on the same port again.
  void stop();
  void shut_down();
  void start();

  // Everything seen so far, and waiting (bounded) until `pred` holds for the events.
  std::vector<EdgeEvent> events() const;
  bool wait_for(const std::function<bool(const std::vector<EdgeEvent>&)>& pred, std::chrono::milliseconds timeout);
  // Frames of one kind seen so far.
  template <class T>
  std::vector<std::pair<std::chrono::steady_clock::time_point, T>> frames_of() const {
    std::vector<std::pair<std::chrono::steady_clock::time_point, T>> out;
    for (const auto& e : events()) {
      if (e.frame) {
        if (auto* f = std::get_if<T>(&*e.frame)) out.emplace_back(e.time, *f);
      }
    }
    return out;
  }
  template <class T>
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::vector<EdgeEvent>& ev) {
      std::size_t n = 0;
      for (const auto& e : ev) n += e.frame && std::holds_alternative<T>(*e.frame);
      return n >= count;
    }, timeout);
  }

  // What the Edge's own thread keeps; defined in test_edge.cpp.
  struct State;

 private:
  Result<void> listen();  // on the Edge's thread
  void go_away(bool silently);
  void record(EdgeEvent event);
  void record_datagram(std::vector<std::uint8_t> datagram);

  std::shared_ptr<State> state_;
  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
  std::string ca_file_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EdgeEvent> events_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
};

}  // namespace velmora::test
