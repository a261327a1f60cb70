// Plain HTTP/1.1 requests to a server on loopback, as a scraper or a probe sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::test {

struct HttpAnswer {
  int status = 0;  // 0 when no answer's head came
  std::string head;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:`port`, read until the server closes it or
// `timeout` has passed; what came by then is the answer.
HttpAnswer http_request(std::uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// GET `path` with "Connection: close".
HttpAnswer http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velmora::test
