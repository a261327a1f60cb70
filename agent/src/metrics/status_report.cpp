/*
 * Turns the samples of a metrics page into the text a person reads. The Edge's samples decide the
 * first line, and the tunnel info samples decide which tunnels are listed. Each tunnel's figures
 * are then looked up by its `tunnel_id` label, so a missing figure changes a word or a count but
 * does not drop the line.
 */
#include "metrics/status_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "text/display_text.hpp"
#include "metrics/agent_metrics.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent::metrics {
namespace {

constexpr std::string_view NO_TUNNELS = "No tunnels assigned.";

// A label's value as it may reach the terminal: the page comes from whatever answers at the
// address, so its control characters are escaped instead of moving the cursor or setting titles.
std::string printable_label(const Sample& sample, const std::string& key) {
  return log::escape_control(sample.label(key));
}

// Gives the first sample with this name whose labels include all those asked for; further labels
// on the sample don't matter. The pointer points into `samples` and is valid only as long as that
// vector is unchanged.
const Sample* find(const std::vector<Sample>& samples, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& labels = {}) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    const bool all = std::all_of(labels.begin(), labels.end(), [&](const auto& l) { return s.label(l.first) == l.second; });
    if (all) return &s;
  }
  return nullptr;
}

// A missing sample, zero, a negative value and NaN all count as 0. The test is written as "not
// greater than zero" because NaN fails every comparison and would slip past `<= 0`.
std::uint64_t count_of(const Sample* sample) {
  if (sample == nullptr || !(sample->value > 0)) return 0;
  return static_cast<std::uint64_t>(std::llround(sample->value));
}

std::string protocol_word(const std::string& protocol) {
  if (protocol == "minecraft_java") return "Java";
  if (protocol == "minecraft_bedrock") return "Bedrock";
  return protocol;
}

// Only a sample with value 1 names the current state. A state without a sentence of its own falls
// through to the general one at the end.
std::string state_sentence(const std::vector<Sample>& samples) {
  for (const auto& s : samples) {
    if (s.name != names::EDGE_STATE || s.value != 1) continue;
    const auto state = s.label("state");
    if (state == "reconnecting") return "Not connected to an edge: reconnecting.";
    if (state == "access_rejected") return "Not connected to an edge: the edge rejected the agent's token (log in again).";
    if (state == "connecting") return "Not connected to an edge yet: connecting.";
  }
  return "Not connected to an edge.";
}

}  // namespace

// Shows the two largest units and cuts off the rest: 11100 seconds is 3 hours and 300 seconds, so
// "3h 05m". A negative uptime, as when the two clocks disagree, becomes "0s".
std::string uptime_text(std::chrono::seconds uptime) {
  const auto s = std::max<std::int64_t>(uptime.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}d {:02}h", s / 86400, (s % 86400) / 3600);
}

StatusReport status_report(const std::vector<Sample>& samples, std::chrono::system_clock::time_point now) {
  StatusReport report;
  const Sample* connected = find(samples, names::EDGE_CONNECTED);
  const Sample* edge = find(samples, names::EDGE_INFO);
  // The info sample is required as well, because the sentence below dereferences it for the node
  // and address.
  report.connected = connected != nullptr && connected->value == 1 && edge != nullptr;
  if (report.connected) {
    std::string line =
        fmt::format("Connected to edge {} at {}", printable_label(*edge, "node_id"), printable_label(*edge, "address"));
    if (const Sample* since = find(samples, names::EDGE_CONNECTED_SINCE)) {
      // The sample holds seconds since the epoch as a double, so it is converted to the system
      // clock's own duration before it can be subtracted from `now`.
      const auto up = now - std::chrono::system_clock::time_point(
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(since->value)));
      line += fmt::format(", up {}", uptime_text(std::chrono::duration_cast<std::chrono::seconds>(up)));
    }
    report.text += line + ".\n";
  } else {
    report.text += state_sentence(samples) + "\n";
  }

  std::vector<const Sample*> tunnels;
  for (const auto& s : samples) {
    if (s.name == names::TUNNEL_INFO) tunnels.push_back(&s);
  }
  if (tunnels.empty()) {
    report.text += fmt::format("{}\n", NO_TUNNELS);
    return report;
  }
  // The width is measured on the escaped text, the same text that is printed, since escaping can
  // make an address longer.
  std::size_t address_width = 0;
  for (const Sample* t : tunnels) address_width = std::max(address_width, printable_label(*t, "public_address").size());
  for (const Sample* t : tunnels) {
    // The id stays unescaped because it is compared with the raw labels of other samples; it is
    // not printed.
    const std::string id = t->label("tunnel_id");
    const std::uint64_t players = count_of(find(samples, names::TUNNEL_PLAYERS, {{"tunnel_id", id}}));
    const Sample* up = find(samples, names::TUNNEL_LOCAL_UP, {{"tunnel_id", id}});
    // No sample means the local server's state is unknown, which is kept apart from a sample that
    // says down.
    const std::string_view server = up == nullptr ? "not probed yet" : (up->value == 1 ? "up" : "down");
    const auto to_local = count_of(find(samples, names::TUNNEL_BYTES, {{"tunnel_id", id}, {"direction", "to_local"}}));
    const auto to_edge = count_of(find(samples, names::TUNNEL_BYTES, {{"tunnel_id", id}, {"direction", "to_edge"}}));
    // The protocol column is as wide as "Bedrock". `address_width` must directly follow the public
    // address in the arguments, because the nested braces take the next one as the width.
    report.text += fmt::format("  {:<7}  {:<{}} -> {}  {} player{}, local server {}, {} to server, {} to players\n",
                               protocol_word(printable_label(*t, "protocol")), printable_label(*t, "public_address"),
                               address_width, printable_label(*t, "local_address"), players, players == 1 ? "" : "s", server,
                               byte_count_text(to_local), byte_count_text(to_edge));
  }
  return report;
}

}  // namespace velmora::agent::metrics
