/*
 * Renders the check lines as terminal text or as JSON, derives the overall result from their
 * levels, and replaces a secret inside them. Both renderers print the lines as they stand, so
 * scrub must run before them for the secret to stay out of the output. A single FAIL fails the
 * report, while warns leave it ok.
 */
#include "doctor/doctor_report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "velmora/base/log.hpp"

namespace velmora::agent::doctor {
namespace {

constexpr std::string_view SCRUBBED = "[token]";

void replace_all(std::string& text, std::string_view secret) {
  // An empty secret would match at every position, so it is left alone.
  if (secret.empty()) return;
  // The search resumes behind the inserted text. Resuming at its start would loop forever for a
  // secret such as "token", which "[token]" itself contains.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + SCRUBBED.size())) {
    text.replace(at, secret.size(), SCRUBBED);
  }
}

}  // namespace

bool DoctorReport::failed() const {
  return std::any_of(lines.begin(), lines.end(), [](const CheckLine& l) { return l.level == CheckLevel::Fail; });
}

std::string_view level_word(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return "ok";
    case CheckLevel::Warn: return "warn";
    case CheckLevel::Fail: return "FAIL";
  }
  // A value outside the enum falls through to here and reads as the worst level.
  return "FAIL";
}

std::string report_text(const DoctorReport& report) {
  std::string text;
  for (const auto& line : report.lines) {
    text += fmt::format("{:<4}  {}: {}", level_word(line.level), line.check, log::escape_control(line.found));
    if (line.level != CheckLevel::Ok && !line.fix.empty()) text += fmt::format(". To fix: {}", log::escape_control(line.fix));
    text += '\n';
  }
  return text;
}

std::string report_json(const DoctorReport& report) {
  // The ordered variant keeps keys in insertion order; the plain json type would sort them.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& line : report.lines) {
    nlohmann::ordered_json entry;
    entry["check"] = line.check;
    entry["level"] = level_word(line.level);
    entry["found"] = line.found;
    entry["fix"] = line.fix;
    checks.push_back(std::move(entry));
  }
  nlohmann::ordered_json document;
  document["ok"] = !report.failed();
  document["checks"] = std::move(checks);
  // A peer's text that is not UTF-8 becomes U+FFFD instead of ending the report.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void scrub(DoctorReport& report, std::string_view secret) {
  for (auto& line : report.lines) {
    replace_all(line.check, secret);
    replace_all(line.found, secret);
    replace_all(line.fix, secret);
  }
}

}  // namespace velmora::agent::doctor
