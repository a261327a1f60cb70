#include "admin_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>

#include "agent_link.hpp"
#include "local_edge.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/protocol/binary_frame.hpp"
#include "velmora/base/accept_backoff.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"

namespace velmora::edge {
namespace {

using asio::ip::tcp;
using nlohmann::json;

json refusal(std::string_view error) { return {{"ok", false}, {"error", error}}; }

Result<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::string clean;
  // Blanks are dropped before the digits are counted, so "0a ff" and "0aff" both give the bytes 10
  // and 255. An empty text gives no bytes.
  for (char c : hex) {
    if (c != ' ') clean.push_back(c);
  }
  if (clean.size() % 2 != 0) return fail("\"hex\" must have an even number of digits");
  for (std::size_t i = 0; i < clean.size(); i += 2) {
    int hi = digit(clean[i]), lo = digit(clean[i + 1]);
    if (hi < 0 || lo < 0) return fail("\"hex\" must hold hexadecimal digits only");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The bytes of "send_raw": "hex" as given, or "json" (any text, valid or not) behind a correct
// 4-byte length prefix, so tests can send well-framed garbage as easily as broken framing.
Result<std::vector<std::uint8_t>> raw_bytes(const json& command) {
  // `hex` wins when both are present; one that is not a string is passed over in favour of `json`.
  if (auto it = command.find("hex"); it != command.end() && it->is_string()) return hex_bytes(it->get<std::string>());
  if (auto it = command.find("json"); it != command.end() && it->is_string()) {
    auto text = it->get<std::string>();
    std::vector<std::uint8_t> out;
    auto len = static_cast<std::uint32_t>(text.size());
    // Most significant byte first: a text of 300 bytes, 1 * 256 + 44, gets the prefix 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  return fail("the command needs \"hex\" or \"json\"");
}

std::string text_or(const json& command, const char* key, std::string fallback) {
  auto it = command.find(key);
  return it != command.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A value of the wrong type counts as absent. Parsed integers are unsigned only without a minus
// sign, so -1, 2.0 and "2" all give the fallback.
std::uint64_t unsigned_or(const json& command, const char* key, std::uint64_t fallback) {
  auto it = command.find(key);
  return it != command.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

// `command` is a reference, so the caller must keep the object alive until the answer is there;
// `serve_admin` does so by awaiting the call.
asio::awaitable<json> events_command(std::shared_ptr<LocalEdge> edge, const json& command) {
  std::uint64_t after = unsigned_or(command, "after", 0);
  std::string kind = text_or(command, "kind", "");
  auto wait = std::chrono::milliseconds(unsigned_or(command, "wait_ms", 0));
  // Fixed once before the loop, so events of another kind that wake the wait do not extend it.
  // With `wait_ms` absent or 0 the deadline has passed at the first check, and the answer comes at
  // once, with an empty list if nothing matches.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    json events = json::array();
    for (auto& event : edge->events().since(after)) {
      if (kind.empty() || event["kind"] == kind) events.push_back(std::move(event));
    }
    if (!events.empty() || std::chrono::steady_clock::now() >= deadline) {
      co_return json{{"ok", true}, {"events", std::move(events)}, {"last_seq", edge->events().last_seq()}};
    }
    co_await edge->events().wait_for_record(deadline);
  }
}

asio::awaitable<void> serve_admin(std::shared_ptr<LocalEdge> edge, tcp::socket socket) {
  std::string buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, MAX_ADMIN_LINE), '\n',
                                                   as_value);
    if (ec) break;
    // `n` counts up to and including the newline, but the read may have taken in more. Only `n`
    // bytes are removed, so the start of a following command stays in `buffer` for the next turn.
    std::string line = buffer.substr(0, n);
    buffer.erase(0, n);
    json command = json::parse(line, nullptr, false);
    json answer;
    // Bad input is answered and the connection goes on.
    if (command.is_discarded() || !command.is_object()) {
      answer = refusal("a command is one JSON object per line");
    } else {
      answer = co_await run_admin_command(edge, command);
    }
    // `dump` without an indent writes no line breaks and escapes those inside strings, so the
    // newline added here is the only one in the answer.
    std::string out = answer.dump() + "\n";
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), as_value);
    if (wec) break;
  }
}

asio::awaitable<void> accept_admins(std::shared_ptr<LocalEdge> edge, std::shared_ptr<tcp::acceptor> acceptor) {
  std::error_code unknown;
  const auto local = acceptor->local_endpoint(unknown);
  AcceptBackoff backoff(log::targets::edge, "admin interface " + socket_address_text(local.address(), local.port()));
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(as_value);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      co_await backoff.failed(ec);
      continue;
    }
    backoff.accepted();
    asio::co_spawn(edge->executor(), serve_admin(edge, std::move(socket)), asio::detached);
  }
}

// Reads what the agent sends on a stream the admin opened until the stream ends, and records how.
asio::awaitable<void> watch_raw_stream(std::shared_ptr<LocalEdge> edge, std::shared_ptr<quic::Stream> stream,
                                       std::chrono::steady_clock::time_point opened) {
  std::array<std::uint8_t, 4096> buffer;
  std::uint64_t received = 0;
  std::string how = "finished";
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n) {
      how = format_error_chain(n.error());
      break;
    }
    // Zero bytes without an error is the orderly end of the stream, so `how` keeps its first
    // value.
    if (*n == 0) break;
    received += *n;
  }
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
  edge->events().record("raw_stream_ended", {{"how", how}, {"bytes", received}, {"held_ms", held.count()}});
}

// Opens a tunnel stream on the current agent connection, writes the bytes and leaves the stream
// open: a stream header that never completes, or one that is wrong.
asio::awaitable<json> open_raw_stream(std::shared_ptr<LocalEdge> edge, std::vector<std::uint8_t> bytes) {
  auto agent = edge->current_agent();
  if (!agent) co_return refusal("no agent is connected");
  auto opened = co_await agent->connection().open_bidi_stream();
  if (!opened) co_return refusal(format_error_chain(opened.error()));
  auto stream = *opened;
  auto written = co_await stream->write_all(bytes);
  if (!written) co_return refusal(format_error_chain(written.error()));
  // The watcher's copy of `stream` keeps it alive after this function returns. The answer does not
  // wait for the watcher: the outcome comes later as a `raw_stream_ended` event, its time counted
  // from the end of the write.
  asio::co_spawn(edge->executor(), watch_raw_stream(edge, stream, std::chrono::steady_clock::now()), asio::detached);
  co_return json{{"ok", true}};
}

// Sends `count` datagrams to the current agent, one for each session id from `first`.
json flood_datagrams(const std::shared_ptr<LocalEdge>& edge, std::uint32_t tunnel_id, std::uint32_t first,
                     std::uint32_t count, const std::vector<std::uint8_t>& payload) {
  auto agent = edge->current_agent();
  if (!agent) return refusal("no agent is connected");
  std::uint64_t sent = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto frame = protocol::encode_datagram(tunnel_id, first + i, payload);
    if (!frame) return refusal("the payload does not fit a datagram");
    // A datagram the connection does not take is left out of `sent` and the loop goes on, so
    // `sent` may be below `count`. With `first` 5 and `count` 3 the session ids are 5, 6 and 7.
    sent += agent->connection().send_datagram(*frame) ? 1 : 0;
  }
  return json{{"ok", true}, {"sent", sent}};
}

}  // namespace

asio::awaitable<json> run_admin_command(std::shared_ptr<LocalEdge> edge, const json& command) {
  auto cmd = text_or(command, "cmd", "");
  if (cmd == "status") {
    json answer = edge->status();
    answer["ok"] = true;
    co_return answer;
  }
  if (cmd == "events") {
    auto answer = co_await events_command(edge, command);
    co_return answer;
  }
  if (cmd == "tunnel_sync") {
    auto it = command.find("tunnels");
    if (it == command.end()) co_return refusal("\"tunnel_sync\" needs \"tunnels\"");
    // Parsed in full before the edge is touched, so a malformed list leaves the current tunnels as
    // they are.
    auto tunnels = parse_edge_tunnels(*it);
    if (!tunnels) co_return refusal(format_error_chain(tunnels.error()));
    auto sent = edge->replace_tunnels(std::move(*tunnels));
    if (!sent) co_return refusal(format_error_chain(sent.error()));
    json answer = edge->status();
    answer["ok"] = true;
    answer["agents_notified"] = *sent;
    co_return answer;
  }
  if (cmd == "revoke") {
    co_return json{{"ok", true}, {"agents_notified", edge->revoke(text_or(command, "reason", "revoked by admin"))}};
  }
  if (cmd == "refuse_next_auth") {
    edge->refuse_next_auth(text_or(command, "reason", "refused by admin"));
    co_return json{{"ok", true}};
  }
  if (cmd == "close_agents") co_return json{{"ok", true}, {"agents_closed", edge->close_agents()}};
  if (cmd == "send_raw") {
    auto bytes = raw_bytes(command);
    if (!bytes) co_return refusal(format_error_chain(bytes.error()));
    co_return json{{"ok", true}, {"agents_notified", edge->send_raw(std::move(*bytes))}};
  }
  if (cmd == "open_stream") {
    auto bytes = raw_bytes(command);
    if (!bytes) co_return refusal(format_error_chain(bytes.error()));
    auto answer = co_await open_raw_stream(edge, std::move(*bytes));
    co_return answer;
  }
  if (cmd == "flood_datagrams") {
    auto payload = raw_bytes(command);
    if (!payload) co_return refusal(format_error_chain(payload.error()));
    co_return flood_datagrams(edge, static_cast<std::uint32_t>(unsigned_or(command, "tunnel_id", 0)),
                              static_cast<std::uint32_t>(unsigned_or(command, "first_session", 1)),
                              static_cast<std::uint32_t>(unsigned_or(command, "count", 1)), *payload);
  }
  // A missing `cmd`, or one that is not a string, was read as empty and ends up here too.
  co_return refusal("unknown command \"" + cmd +
                    "\" (status, events, tunnel_sync, revoke, refuse_next_auth, close_agents, send_raw, open_stream, "
                    "flood_datagrams)");
}

Result<tcp::endpoint> start_admin_server(std::shared_ptr<LocalEdge> edge, tcp::endpoint endpoint) {
  if (!endpoint.address().is_loopback()) return fail("the admin interface listens on loopback addresses only");
  auto acceptor = std::make_shared<tcp::acceptor>(edge->executor());
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the one before left `ec` clear, so the first failure is the one
  // reported. The option has to be set before `bind` to affect it.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Error(ec.message()).context("failed to listen for admin connections on " +
                                           socket_address_text(endpoint.address(), endpoint.port())));
  }
  // Asked of the socket and not copied from `endpoint`: with port 0 the system picks the port,
  // which is known only after binding.
  auto bound = acceptor->local_endpoint();
  asio::co_spawn(edge->executor(), accept_admins(edge, acceptor), asio::detached);
  return bound;
}

}  // namespace velmora::edge
