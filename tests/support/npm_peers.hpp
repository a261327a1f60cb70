// The third-party game peers from tests/interop/peers (installed by scripts/setup-peers.sh): a
// server launcher started as a child process on a free loopback port, and one-shot client runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmora::test {

// Node.js on PATH and the installed peers; otherwise a sentence saying what is missing.
std::optional<std::string> npm_peers_missing();

class NpmPeerServer {
 public:
  // Starts `launcher` (a file in tests/interop/peers) with port 0 and waits for its "READY <port>".
  explicit NpmPeerServer(const std::string& launcher);
  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // What went wrong when the peer did not start.
  const std::string& problem() const { return problem_; }
  Child& child() { return *child_; }

 private:
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
  std::string problem_;
};

// Runs a client launcher with its arguments to its end (at most `timeout`).
ProcessResult run_npm_client(const std::string& launcher, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmora::test
