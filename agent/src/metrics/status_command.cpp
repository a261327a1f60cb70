/*
 * Asks a running agent for its metrics page over plain TCP and prints what it says for a person.
 * The request and the raw answer are handled first, then the HTTP response is parsed, then its
 * body is read back as samples, and a failure at any step becomes a reason and a flag telling
 * silence from a wrong answer. The command picks its message from that flag, and its result is 0
 * only when the report says connected.
 */
#include "metrics/status_command.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <string>

#include "metrics/exposition.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "metrics/status_report.hpp"
#include "pairing/http_message.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent::metrics {
namespace {

using asio::ip::tcp;

constexpr std::string_view NOTHING_ANSWERS =
    "No agent answers at {} ({}). Start one with `velmora-agent run --metrics {}`, or give the address it serves "
    "metrics on with --metrics.\n";
constexpr std::string_view NOT_AN_AGENT = "What answers at {} is not a velmora-agent metrics endpoint ({}).\n";
// A metrics page of many tunnels stays far below this; more is not an agent's answer.
constexpr std::size_t MAX_ANSWER = 4 * 1024 * 1024;

// Writes by length and not as a format string, so a percent sign in the text passes through
// unchanged.
void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// GET /metrics and everything the agent sends until it closes the connection; the error says why
// nothing answered.
asio::awaitable<Result<std::string>> fetch_metrics(tcp::endpoint address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(address, as_value); ec) co_return fail(ec.message());
  const std::string request =
      fmt::format("GET /metrics HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", socket_address_text(address));
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), as_value); ec) {
    co_return fail(ec.message());
  }
  std::string answer;
  char chunk[16 * 1024];
  // The request asks for the connection to be closed, so the end of the stream marks the end of
  // the answer. A read error ends the loop the same way, and whatever arrived is handed on for the
  // caller to parse. The bytes are appended before the checks, so the answer can pass the cap by
  // at most one chunk.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
    answer.append(chunk, n);
    if (ec || answer.size() > MAX_ANSWER) break;
  }
  co_return answer;
}

}  // namespace

// One time limit covers connecting, sending and reading together. Failures up to there carry
// `answered` false; once bytes have been fetched, even none, the failures carry true.
asio::awaitable<std::expected<std::vector<Sample>, AgentPageProblem>> read_agent_page(
    tcp::endpoint address, std::chrono::milliseconds time_limit) {
  using Problem = std::unexpected<AgentPageProblem>;
  auto fetch = within(fetch_metrics(address), time_limit);
  auto raced = co_await std::move(fetch);
  // Two results are nested here: the outer one is empty when time ran out, the inner one holds the
  // fetch's own error. A limit of 1500 ms is shown as 1.5s.
  if (!raced) co_return Problem({false, fmt::format("no answer within {}s", time_limit.count() / 1000.0)});
  auto fetched = std::move(*raced);
  if (!fetched) co_return Problem({false, fetched.error().message()});
  auto response = parse_http_response(*fetched);
  if (!response) co_return Problem({true, "no HTTP answer"});
  if (response->status != 200) co_return Problem({true, fmt::format("HTTP status {}", response->status)});
  auto samples = read_exposition(response->body);
  if (!samples || samples->empty()) co_return Problem({true, "not a metrics page"});
  co_return std::move(*samples);
}

asio::awaitable<int> status_command(tcp::endpoint address, std::FILE* out, std::FILE* err,
                                    std::chrono::milliseconds time_limit) {
  const std::string where = socket_address_text(address);
  auto reading = read_agent_page(address, time_limit);
  auto samples = co_await std::move(reading);
  if (!samples) {
    if (samples.error().answered) {
      print(err, fmt::format(NOT_AN_AGENT, where, samples.error().reason));
    } else {
      print(err, fmt::format(NOTHING_ANSWERS, where, samples.error().reason, where));
    }
    co_return 1;
  }
  const auto report = status_report(*samples, std::chrono::system_clock::now());
  print(out, report.text);
  co_return report.connected ? 0 : 1;
}

}  // namespace velmora::agent::metrics
