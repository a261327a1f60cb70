#include "velmora/base/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "velmora/base/log.hpp"

namespace velmora {

Error errno_error(int code) { return Error(std::error_code(code, std::system_category()).message()); }

std::string format_error_chain(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

// Messages may quote outside texts (a server's answer): escaped as in the log, so that the report
// cannot steer the terminal and each cause stays on its line.
std::string format_error_report(const Error& error) {
  using log::escape_control;
  std::string out = "Error: " + escape_control(error.message()) + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + escape_control(causes.front()) + "\n";
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, escape_control(causes[i]));
  }
  return out;
}

}  // namespace velmora
