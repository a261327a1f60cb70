// The error of an attempt that the Edge refused with `auth_err`; the session recognises it by type.
#pragma once

#include <string>

namespace velmora::agent {

struct AuthRejected {
  std::string reason;  // the Edge's reason text

  // "edge rejected authentication: {reason}"
  std::string message() const { return "edge rejected authentication: " + reason; }
  // Debug name of the error type.
  static constexpr const char* debug_name = "AuthRejected";
};

}  // namespace velmora::agent
