/*
 * Answers the HTTP requests through which an agent gets its credentials once a person approves it
 * in a browser. A start creates a pairing under two codes: the agent polls with the long device
 * code, while the person opens and approves the page with the short user code. Both sides meet in
 * `pairings_`, where approval sets a flag that the next poll turns into the credentials and the
 * removal of the entry. No timer runs: expiry and automatic approval are worked out from the `now`
 * passed in with a request.
 */
#include "pairing_service.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

namespace velmora::control {
namespace {

using json = nlohmann::json;

// `replace` writes U+FFFD for bytes that are not valid UTF-8; with the default handler `dump`
// would throw on them.
HttpReply json_reply(std::uint16_t status, const json& body) {
  return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HttpReply error_reply(std::uint16_t status, std::string_view message) {
  return json_reply(status, json{{"error", message}});
}

// Only the title is escaped here. `content` goes in as markup, so a caller must pass text from a
// request through `html_escape` first, as `page` does with the agent name.
HttpReply html_reply(std::uint16_t status, std::string_view title, std::string_view content) {
  return {status, "text/html; charset=utf-8",
          fmt::format("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
                      "<body style=\"font-family: sans-serif; margin: 3em\">\n<h1>{0}</h1>\n{1}\n</body></html>\n",
                      html_escape(title), content)};
}

// Random text from `alphabet`, from the system's entropy source: the device code is a handle that
// must not be guessable.
std::string random_text(std::string_view alphabet, std::size_t length) {
  static std::random_device entropy;
  // Both bounds are inclusive, hence the size less one. An empty alphabet would wrap that to the
  // largest value, so it must hold at least one character.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(entropy)]);
  return out;
}

// The member `key` of a JSON object body when it is a string.
std::optional<std::string> string_member(std::string_view body, std::string_view key) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so leaves by the same path as an array or a number.
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find(key);
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, which is 'A'.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // A '%' without two hex digits after it also lands here and is kept: "5%" stays "5%".
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> form_value(std::string_view form, std::string_view key) {
  // Cuts one pair off the front per turn, so the first match wins. For "a=1&b=2" and key "b", the
  // first turn drops "a=1" and the second returns "2".
  while (!form.empty()) {
    auto amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped '&' or '=' ("%26", "%3D") stays part of its
    // key or value.
    if (form_decode(pair.substr(0, eq)) != key) continue;
    // A key without '=' counts as present with an empty value, unlike a missing key.
    return eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

HttpReply PairingService::handle(const HttpRequest& request, Clock::time_point now) {
  drop_expired(now);
  if (request.path == "/api/pairing/start") {
    return request.method == "POST" ? start(request, now) : error_reply(405, "use POST");
  }
  if (request.path == "/api/pairing/poll") {
    return request.method == "POST" ? poll(request, now) : error_reply(405, "use POST");
  }
  if (request.path == "/pair" && request.method == "GET") return page(request, now);
  if (request.path == "/pair/approve" && request.method == "POST") return approve(request, now);
  return error_reply(404, "not found");
}

void PairingService::drop_expired(Clock::time_point now) {
  // The end time itself is already too late: a pairing started at second 0 with a lifetime of 600
  // is kept at 599 and gone at 600.
  std::erase_if(pairings_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

HttpReply PairingService::start(const HttpRequest& request, Clock::time_point now) {
  if (settings_.start_status) return error_reply(*settings_.start_status, "pairing is refused by configuration");
  auto name = string_member(request.body, "agentName");
  if (!name) return error_reply(400, "expected a JSON object with a string agentName");

  Pairing pairing;
  pairing.device_code = random_text("0123456789abcdef", 32);
  pairing.user_code = random_text("ABCDEFGHJKLMNPQRSTUVWXYZ", 4) + "-" + random_text("23456789", 4);
  pairing.agent_name = *name;
  // Only the real lifetime can be overridden. With `expire_after` at 5 and the default 600, the
  // agent is told 600 but its polls get 410 from second 5 on.
  const auto lifetime = settings_.expire_after.value_or(std::chrono::seconds(settings_.expires_in_sec));
  pairing.expires_at = now + lifetime;
  if (settings_.auto_approve_after) pairing.approve_at = now + *settings_.auto_approve_after;

  json reply = {{"deviceCode", pairing.device_code},
                {"userCode", pairing.user_code},
                {"verifyUrl", fmt::format("{}/pair?code={}", settings_.base_url, pairing.user_code)},
                {"expiresInSec", settings_.expires_in_sec}};
  std::fprintf(stderr, "pairing %s started for agent \"%s\"\n", pairing.user_code.c_str(), name->c_str());
  // Comes last because it empties `pairing`, which the reply and the log line read. The key is
  // copied before the move, since a pair builds its first member first.
  pairings_.emplace(pairing.device_code, std::move(pairing));
  return json_reply(200, reply);
}

HttpReply PairingService::poll(const HttpRequest& request, Clock::time_point now) {
  if (settings_.poll_status) return error_reply(*settings_.poll_status, "polling is refused by configuration");
  auto device_code = string_member(request.body, "deviceCode");
  if (!device_code) return error_reply(400, "expected a JSON object with a string deviceCode");
  auto it = pairings_.find(*device_code);
  // Unknown codes are answered like expired ones: either way this pairing is over.
  if (it == pairings_.end()) return error_reply(410, "pairing expired or unknown");
  Pairing& pairing = it->second;
  // Automatic approval takes effect at the first poll that comes late enough: with a delay of 5
  // seconds, a poll at 4 is answered as pending and one at 5 gets the credentials.
  if (!pairing.approved && pairing.approve_at && *pairing.approve_at <= now) pairing.approved = true;
  if (!pairing.approved) return json_reply(200, json{{"status", "pending"}});

  json reply = {{"status", "approved"}, {"agentId", settings_.agent_id}, {"token", settings_.token}};
  if (settings_.edge_addr) reply["edgeAddr"] = *settings_.edge_addr;
  if (settings_.server_name) reply["serverName"] = *settings_.server_name;
  if (settings_.ca_cert_pem) reply["caCertPem"] = *settings_.ca_cert_pem;
  std::fprintf(stderr, "pairing %s delivered to the agent\n", pairing.user_code.c_str());
  // The credentials go out once; a second poll for the same code finds nothing.
  pairings_.erase(it);
  return json_reply(200, reply);
}

// Searches entry by entry, as the map is ordered by device code. The pointer leads into the map
// and is valid only until that entry is erased.
PairingService::Pairing* PairingService::by_user_code(std::string_view code, Clock::time_point) {
  for (auto& [device, pairing] : pairings_) {
    if (pairing.user_code == code) return &pairing;
  }
  return nullptr;
}

HttpReply PairingService::page(const HttpRequest& request, Clock::time_point now) {
  auto code = form_value(request.query, "code");
  Pairing* pairing = code ? by_user_code(*code, now) : nullptr;
  if (!pairing) return html_reply(404, "Unknown pairing code", "<p>This code is unknown or has expired.</p>");
  if (pairing->approved) return html_reply(200, "Already approved", "<p>The agent will pick up its credentials.</p>");
  // Expired pairings are gone by now, so time is left, but it is cut to whole seconds: 1.9 shows
  // as 1 and 0.5 as 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(pairing->expires_at - now).count();
  return html_reply(
      200, "Approve this agent",
      fmt::format("<p>Agent <b>{0}</b> asks to pair with code</p>\n<p style=\"font-size: 2em\"><code>{1}</code></p>\n"
                  "<p>Approve only if this is the code your agent shows. It expires in {2}s.</p>\n"
                  "<form method=\"post\" action=\"/pair/approve\">"
                  "<input type=\"hidden\" name=\"code\" value=\"{1}\"><button type=\"submit\">Approve</button></form>",
                  html_escape(pairing->agent_name), html_escape(pairing->user_code), left));
}

HttpReply PairingService::approve(const HttpRequest& request, Clock::time_point now) {
  auto code = form_value(request.body, "code");
  Pairing* pairing = code ? by_user_code(*code, now) : nullptr;
  if (!pairing) return html_reply(404, "Unknown pairing code", "<p>This code is unknown or has expired.</p>");
  // Only sets the flag; the entry stays until a poll collects it or it expires. Approving twice
  // changes nothing more.
  pairing->approved = true;
  std::fprintf(stderr, "pairing %s approved in the browser\n", pairing->user_code.c_str());
  return html_reply(200, "Approved", "<p>The agent will pick up its credentials within a few seconds.</p>");
}

}  // namespace velmora::control
