// What the game probes give: the outcome of one probe and the verdict of a response check.
#pragma once

#include <chrono>
#include <string>

namespace velmora::protocol {

// The result of probing one local backend.
struct ProbeOutcome {
  bool ok = false;     // the backend answered like the expected game server
  std::string detail;  // what was found or what went wrong, one of the probes' fixed texts

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// A response check that found no fault.
enum class ResponseVerdict {
  Verified,    // the bytes are the start of a valid answer
  Incomplete,  // everything so far fits, but the bytes end before the check could finish
};

// The limit on each step of a probe (connect, send, receive).
inline constexpr std::chrono::seconds PROBE_STEP_TIMEOUT{2};

}  // namespace velmora::protocol
