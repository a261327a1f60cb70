#include "velmora/base/error.hpp"

#include <fmt/format.h>

namespace velmora {

std::string format_error_chain(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + causes.front() + "\n";
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace velmora
