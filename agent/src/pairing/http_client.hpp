// The control-plane HTTP/1.1 client: one JSON POST per connection, over plain TCP or TLS (public
// roots only), the response read until the server closes the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "pairing/http_message.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// How long connecting, writing or reading may go without moving a byte before the request fails.
// Generous, so a slow control plane is never cut off, but a silent one cannot hang pairing for ever.
inline constexpr std::chrono::milliseconds CONTROL_PLANE_NO_PROGRESS_LIMIT = std::chrono::seconds(60);

// Sends `body` (written as compact JSON) to `path` under the control URL and gives the status code
// and body text of the response, whatever the code. Fails with the URL error, "failed to connect to
// {host}:{port}" with its cause, the TLS error ("tls handshake eof" when the server hangs up during
// the handshake), the I/O error, or a response parse error.
asio::awaitable<Result<HttpResponse>> post_json(std::string control_url, std::string path, nlohmann::json body,
                                                std::chrono::milliseconds no_progress_limit = CONTROL_PLANE_NO_PROGRESS_LIMIT);

}  // namespace velmora::agent
