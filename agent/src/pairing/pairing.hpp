// The device-code pairing flow shared by the `login` command and the interface: ask the control
// plane for a code, poll until somebody approves it, save the credentials the approval carries.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/edge_settings.hpp"
#include "config/saved_agent_config.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// The wait before every poll request; both front ends use it.
inline constexpr std::chrono::milliseconds PAIRING_POLL_INTERVAL = std::chrono::seconds(2);
// Saved when the approval names no Edge.
inline constexpr std::string_view DEFAULT_EDGE_ADDR = "127.0.0.1:7443";
// The TLS server name when neither the approval nor the Edge address gives one is the run
// settings' DEFAULT_SERVER_NAME (config/edge_settings.hpp): both must agree.

inline constexpr std::string_view PAIRING_START_PATH = "/api/pairing/start";
inline constexpr std::string_view PAIRING_POLL_PATH = "/api/pairing/poll";
inline constexpr std::string_view PAIRING_TIMED_OUT_ERROR = "pairing timed out waiting for approval";
inline constexpr std::string_view PAIRING_EXPIRED_ERROR = "pairing code expired before approval";
inline constexpr std::string_view MISSING_AGENT_ID_ERROR = "missing agentId in approval";
inline constexpr std::string_view MISSING_TOKEN_ERROR = "missing token in approval";

// The control plane's reply to the start request.
struct PendingPairing {
  std::string device_code;     // handle of this pairing, sent back in every poll; never shown
  std::string user_code;       // short code shown to the user
  std::string verify_url;      // page where the user approves the pairing
  std::uint64_t expires_in_sec = 0;  // seconds the pairing stays valid, counted from the start of polling

  friend bool operator==(const PendingPairing&, const PendingPairing&) = default;
};

// The control plane's reply to a poll; only `status` "approved" is acted on.
struct PairingPollResponse {
  std::string status;
  std::optional<std::string> agent_id;
  std::optional<std::string> token;
  std::optional<std::string> edge_addr;
  std::optional<std::string> server_name;
  std::optional<std::string> ca_cert_pem;

  friend bool operator==(const PairingPollResponse&, const PairingPollResponse&) = default;
};

// Strict decoders: members in any order, unknown keys skipped, repeated keys and missing or
// mistyped required fields refused with the JSON reader's message.
Result<PendingPairing> decode_pending_pairing(std::string_view text);
Result<PairingPollResponse> decode_poll_response(std::string_view text);

// The credentials record an approval gives: Edge address and server name with their fallbacks,
// the CA only when not empty, and the console URL (scheme and authority) from the verify URL.
// Fails when the approval lacks the agent id or the token.
Result<SavedAgentConfig> saved_config_from_approval(const PairingPollResponse& approval, const PendingPairing& pending);

// Asks the control plane for a pairing code for `agent_name`. Fails with the transport's error,
// "pairing start failed (HTTP {status}): {body}" for a status outside 2xx, or the JSON error.
asio::awaitable<Result<PendingPairing>> start_pairing(std::string control_url, std::string agent_name);

// Polls every `interval` until approval or until `expires_in_sec` has passed since the call, then
// writes the saved configuration to `config_path` and gives the record it wrote. A status outside
// 2xx other than 410 (expired) means: poll again.
asio::awaitable<Result<SavedAgentConfig>> poll_pairing(std::chrono::milliseconds interval, std::string control_url,
                                                       PendingPairing pending, std::filesystem::path config_path);

}  // namespace velmora::agent
