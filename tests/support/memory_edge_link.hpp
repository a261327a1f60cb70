// A connection to the Edge in memory, with the members the session uses of a QUIC connection: one
// control stream the agent opens, players' streams it accepts, datagrams both ways, the close and
// the figures. The test plays the Edge on the other ends and can make the opening, any operation
// of the control stream or a datagram send fail, or end the whole connection under the session.
// Use one thread at a time (the io_context of the test).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/lossy_link.hpp"
#include "support/memory_stream.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::test {

class MemoryEdgeLink {
 public:
  explicit MemoryEdgeLink(asio::any_io_executor executor, LinkConditions datagrams = {});

  // The Edge's side, for the test.
  // The Edge's end of the control stream, and the agent's end (for failures of its operations).
  const std::shared_ptr<MemoryStream>& edge_control() const { return edge_control_; }
  const std::shared_ptr<MemoryStream>& agent_control() const { return agent_control_; }
  // The Edge's end of the datagrams, and the agent's (`refuse_next_sends` makes its sends fail).
  const std::shared_ptr<LossyLinkEnd>& edge_datagrams() const { return edge_datagrams_; }
  const std::shared_ptr<LossyLinkEnd>& agent_datagrams() const { return agent_datagrams_; }
  // The next `open_bidi_stream` fails with `error`.
  void fail_next_open(Error error) { open_error_ = std::move(error); }
  // The connection ends as when the Edge closes it or the path is lost: every pending and later
  // operation fails with `error`.
  void end(Error error);
  // Packets the connection declares lost; `stats` tells them only once `sample_stats` has read them.
  void set_packets_lost(std::uint64_t lost) { packets_lost_ = lost; }
  // How often the agent closed the connection, and sampled its figures.
  std::size_t closes() const { return closes_; }
  std::size_t samples() const { return samples_; }

  // The agent's side, as the session uses a QUIC connection.
  // The control stream, once; fails once the connection has ended.
  asio::awaitable<Result<std::shared_ptr<MemoryStream>>> open_bidi_stream();
  // Waits until the connection ends (or the wait is cancelled); the Edge opens no streams here.
  asio::awaitable<Result<std::shared_ptr<MemoryStream>>> accept_bidi_stream();
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  asio::awaitable<Result<std::size_t>> receive_datagram_into(std::span<std::uint8_t> buffer);
  void close();
  quic::ConnectionStats stats() const;
  asio::awaitable<quic::ConnectionStats> sample_stats();

 private:
  std::shared_ptr<MemoryStream> agent_control_;
  std::shared_ptr<MemoryStream> edge_control_;
  std::shared_ptr<LossyLinkEnd> agent_datagrams_;
  std::shared_ptr<LossyLinkEnd> edge_datagrams_;
  asio::steady_timer ended_;  // never expires; cancelled when the connection ends
  std::optional<Error> end_error_;
  std::optional<Error> open_error_;
  bool opened_ = false;
  std::uint64_t packets_lost_ = 0;
  std::uint64_t packets_lost_sampled_ = 0;
  std::size_t closes_ = 0;
  std::size_t samples_ = 0;
};

}  // namespace velmora::test
