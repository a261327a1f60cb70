/*
 * Finds Node.js on PATH and runs the peers' launcher scripts with it, inside the peers' directory.
 * A server is started on port 0, and its output is watched until it names the port it really got;
 * a failure leaves the port at 0 and a text in problem_ instead of throwing it. A client runs to
 * its end through run_process.
 */
#include "support/npm_peers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

namespace velmora::test {

namespace {

namespace fs = std::filesystem;

fs::path peers_dir() { return fs::path(source_dir()) / "tests" / "interop" / "peers"; }

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory, as a shell reads it.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> npm_peers_missing() {
  if (!find_node()) return "node is not on PATH (scripts/install-deps.sh)";
  if (!fs::exists(peers_dir() / "node_modules")) return "the npm peers are not installed (scripts/setup-peers.sh)";
  return std::nullopt;
}

NpmPeerServer::NpmPeerServer(const std::string& launcher) {
  if (auto missing = npm_peers_missing()) {
    problem_ = *missing;
    return;
  }
  // The check above has just found node, so the lookup gives a value here.
  child_.emplace(*find_node(), ProcessOptions{.args = {(peers_dir() / launcher).string(), "0"}, .cwd = peers_dir().string()});
  // The newline is part of the pattern because output arrives in pieces: "READY 51" may be the
  // start of "READY 5123", and without the newline 51 would be taken as the port.
  static const std::regex ready(R"(READY (\d+)\n)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::smatch m;
  std::string out;
  while (std::chrono::steady_clock::now() < deadline) {
    // A copy of the output so far. It must stay unchanged while m is used, because the match
    // points into it.
    out = child_->out();
    if (std::regex_search(out, m, ready)) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      return;
    }
    child_->wait_for_output("\n", std::chrono::milliseconds(100));
  }
  problem_ = "the peer did not start: " + out + child_->err();
}

ProcessResult run_npm_client(const std::string& launcher, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  ProcessOptions options{.cwd = peers_dir().string()};
  options.args.push_back((peers_dir() / launcher).string());
  options.args.insert(options.args.end(), args.begin(), args.end());
  return run_process(find_node().value_or("node"), options, timeout);
}

}  // namespace velmora::test
