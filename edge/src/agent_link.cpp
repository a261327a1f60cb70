#include "agent_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "velmora/protocol/control_stream.hpp"

namespace velmora::edge {
namespace {

using namespace std::chrono_literals;
namespace frames = protocol::frames;

}  // namespace

AgentLink::AgentLink(std::shared_ptr<AgentHub> edge, std::shared_ptr<quic::Connection> connection, std::uint64_t id)
    : edge_(std::move(edge)),
      connection_(std::move(connection)),
      id_(id),
      peer_(socket_address_text(connection_->remote_endpoint())),
      outbox_(edge_->executor(), MAX_QUEUED_FRAMES) {}

asio::awaitable<void> AgentLink::serve() {
  auto self = shared_from_this();
  auto& events = edge_->events();
  events.record("agent_connected", {{"link", id_}, {"peer", peer_}});
  log::info(log::targets::edge, "agent connected", {{"peer", peer_}});

  // A connection that never authenticates must not hold its place for ever; closing it ends
  // whichever wait below is pending, whatever the transport supports for cancellation.
  auto authenticated = std::make_shared<bool>(false);
  auto watchdog = std::make_shared<asio::steady_timer>(edge_->executor(), AUTH_TIMEOUT);
  watchdog->async_wait([self, authenticated, watchdog](std::error_code ec) {
    if (!ec && !*authenticated) self->close();
  });

  auto control = co_await connection_->accept_bidi_stream();
  if (!control) {
    watchdog->cancel();
    events.record("agent_disconnected", {{"link", id_}, {"error", format_error_chain(control.error())}});
    close();
    co_return;
  }
  auto first = co_await protocol::read_control_frame(**control);
  if (!first || !std::holds_alternative<frames::Auth>(*first)) {
    watchdog->cancel();
    std::string why = first ? "first frame is " + std::string(protocol::type_tag(*first)) : format_error_chain(first.error());
    events.record("auth_invalid", {{"link", id_}, {"error", why}});
    log::warn(log::targets::edge, "agent sent no auth frame", {{"peer", peer_}, {"error", why}});
    close();
    co_return;
  }
  const auto& auth = std::get<frames::Auth>(*first);
  if (auto reason = edge_->judge_auth(auth.token)) {
    *authenticated = true;  // the refusal below has its own bound
    watchdog->cancel();
    events.record("auth", {{"link", id_}, {"ok", false}, {"token", auth.token}, {"agent_version", auth.agent_version},
                           {"reason", *reason}});
    log::warn(log::targets::edge, "agent refused", {{"peer", peer_}, {"reason", *reason}});
    co_await refuse(*control, *reason);
    co_return;
  }
  *authenticated = true;
  watchdog->cancel();
  token_ = auth.token;
  events.record("auth", {{"link", id_}, {"ok", true}, {"token", auth.token}, {"agent_version", auth.agent_version}});
  log::info(log::targets::edge, "agent authenticated", {{"peer", peer_}, {"agent_version", auth.agent_version}});

  // Nothing may reach the control stream before `auth_ok`, so it is queued first.
  send(frames::AuthOk{edge_->config().node_id, edge_->assignments()});
  edge_->register_agent(self);
  asio::co_spawn(edge_->executor(), write_frames(*control), asio::detached);
  asio::co_spawn(edge_->executor(), receive_datagrams(), asio::detached);
  co_await read_frames(*control);

  edge_->unregister_agent(*this);
  close();
  events.record("agent_disconnected", {{"link", id_}, {"peer", peer_}});
  log::info(log::targets::edge, "agent disconnected", {{"peer", peer_}});
}

asio::awaitable<void> AgentLink::refuse(std::shared_ptr<quic::Stream> control, std::string reason) {
  auto self = shared_from_this();
  // Written straight to the stream, since the coroutine that empties `outbox_` is started only for
  // accepted agents.
  auto bytes = protocol::encode_control_frame(frames::AuthErr{std::move(reason)});
  if (bytes) {
    auto written = co_await control->write_all(*bytes);
    if (written) (void)co_await control->finish();
  }
  // Closing now could discard the frame before it is delivered; the agent hangs up once it has
  // read it, which ends the read below. A silent agent is closed after the linger time.
  asio::steady_timer linger(edge_->executor(), REFUSAL_LINGER);
  linger.async_wait([self](std::error_code ec) {
    if (!ec) self->close();
  });
  std::uint8_t sink[256];
  // What the agent still sends is thrown away; only the end of the stream or an error matters
  // here.
  while (true) {
    auto n = co_await control->read_some(sink);
    if (!n || *n == 0) break;
  }
  linger.cancel();
  close();
  edge_->events().record("agent_disconnected", {{"link", id_}, {"peer", peer_}});
}

asio::awaitable<void> AgentLink::write_frames(std::shared_ptr<quic::Stream> control) {
  auto self = shared_from_this();
  while (true) {
    auto [ec, bytes] = co_await outbox_.async_receive(as_value);
    if (ec) break;
    auto written = co_await control->write_all(bytes);
    if (!written) {
      edge_->events().record("control_write_failed", {{"link", id_}, {"error", format_error_chain(written.error())}});
      close();
      break;
    }
  }
}

asio::awaitable<void> AgentLink::read_frames(std::shared_ptr<quic::Stream> control) {
  auto& events = edge_->events();
  while (true) {
    auto frame = co_await protocol::read_control_frame(*control);
    if (!frame) {
      events.record("control_closed", {{"link", id_}, {"error", format_error_chain(frame.error())}});
      break;
    }
    if (auto* ping = std::get_if<frames::Ping>(&*frame)) {
      events.record("ping", {{"link", id_}, {"ts_ms", ping->ts_ms}});
      send(frames::Pong{ping->ts_ms});
    } else if (auto* report = std::get_if<frames::ProbeReport>(&*frame)) {
      events.record("probe_report",
                    {{"link", id_}, {"tunnel_id", report->tunnel_id}, {"ok", report->ok}, {"detail", report->detail}});
      log::info(log::targets::edge, "probe report",
                {{"tunnel_id", report->tunnel_id}, {"ok", report->ok}, {"detail", report->detail}});
    } else {
      events.record("unexpected_frame", {{"link", id_}, {"type", protocol::type_tag(*frame)}});
    }
  }
}

asio::awaitable<void> AgentLink::receive_datagrams() {
  auto self = shared_from_this();
  while (true) {
    auto datagram = co_await connection_->receive_datagram();
    if (!datagram) break;
    auto frame = protocol::decode_datagram(*datagram);
    if (!frame) continue;  // too short to name a flow: nobody to give it to
    edge_->deliver_udp(frame->tunnel_id, frame->session_id, frame->payload);
  }
}

// A frame that cannot be encoded also gives false but leaves the link open, unlike a full queue.
bool AgentLink::send(const protocol::ControlFrame& frame) {
  auto bytes = protocol::encode_control_frame(frame);
  if (!bytes) return false;
  return send_raw(std::move(*bytes));
}

bool AgentLink::send_raw(std::vector<std::uint8_t> bytes) {
  if (closed_) return false;
  // `try_send` does not wait, so an agent that stops reading cannot hold up the caller. While the
  // writer is stuck, 1024 frames fit in the queue and the next one closes the link.
  if (!outbox_.try_send(std::error_code{}, std::move(bytes))) {
    edge_->events().record("control_queue_full", {{"link", id_}});
    close();
    return false;
  }
  return true;
}

void AgentLink::close() {
  if (closed_) return;
  // Set before anything is shut, so a repeated call returns at once; `serve`, for one, calls
  // `close` again after a failed write has already done so.
  closed_ = true;
  outbox_.close();
  connection_->close();
}

}  // namespace velmora::edge
