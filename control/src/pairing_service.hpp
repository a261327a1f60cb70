// The pairing API of the local control plane: start, poll, an approval page for a person, and
// optional automatic approval or forced answers for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "velmora/http/server.hpp"

namespace velmora::control {

using Clock = std::chrono::steady_clock;
using http::HttpReply;
using http::HttpRequest;

struct ControlSettings {
  std::string base_url;                  // "http://127.0.0.1:8787": where the approval page is served
  std::string agent_id = "local-agent";  // agentId handed out at approval
  std::string token;                     // token handed out at approval; never printed
  std::optional<std::string> edge_addr;    // edgeAddr of the approval; absent: not sent
  std::optional<std::string> server_name;  // serverName of the approval; absent: not sent
  std::optional<std::string> ca_cert_pem;  // caCertPem of the approval (PEM text); absent: not sent
  std::uint64_t expires_in_sec = 600;      // expiresInSec announced at start
  std::optional<std::chrono::seconds> expire_after;        // real lifetime (410 after it); default expires_in_sec
  std::optional<std::chrono::seconds> auto_approve_after;  // approve by itself this long after start
  std::optional<std::uint16_t> start_status;  // answer every start with this status (tests)
  std::optional<std::uint16_t> poll_status;   // answer every poll with this status (tests)
};

// Holds the pairings in memory. Not thread-safe: serve it from one thread.
class PairingService {
 public:
  explicit PairingService(ControlSettings settings) : settings_(std::move(settings)) {}

  // Routes one request: POST /api/pairing/start, POST /api/pairing/poll, GET /pair?code=...,
  // POST /pair/approve.
  HttpReply handle(const HttpRequest& request, Clock::time_point now);

 private:
  struct Pairing {
    std::string device_code;
    std::string user_code;
    std::string agent_name;
    Clock::time_point expires_at;
    std::optional<Clock::time_point> approve_at;
    bool approved = false;
  };

  HttpReply start(const HttpRequest& request, Clock::time_point now);
  HttpReply poll(const HttpRequest& request, Clock::time_point now);
  HttpReply page(const HttpRequest& request, Clock::time_point now);
  HttpReply approve(const HttpRequest& request, Clock::time_point now);
  Pairing* by_user_code(std::string_view code, Clock::time_point now);
  void drop_expired(Clock::time_point now);

  ControlSettings settings_;
  std::map<std::string, Pairing, std::less<>> pairings_;  // by device code
};

// "%41B" -> "AB": the percent decoding of a form or query value ('+' is a blank).
std::string form_decode(std::string_view text);
// The value of `key` in "a=1&b=2", decoded; none when absent.
std::optional<std::string> form_value(std::string_view form, std::string_view key);
// Text escaped for HTML.
std::string html_escape(std::string_view text);

}  // namespace velmora::control
