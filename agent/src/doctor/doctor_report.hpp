// What `velmora-agent doctor` found: one line per check, each ok, warn or FAIL, with what was
// found and, for a warn or a FAIL, what to change. Printed for a person or as one JSON document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::agent::doctor {

enum class CheckLevel { Ok, Warn, Fail };

struct CheckLine {
  std::string check;  // which link: "configuration", "edge address", "tunnel 7", ...
  CheckLevel level = CheckLevel::Ok;
  std::string found;  // what was found, without a final full stop
  std::string fix;    // what to change (the option and its variable); empty for ok

  friend bool operator==(const CheckLine&, const CheckLine&) = default;
};

struct DoctorReport {
  std::vector<CheckLine> lines;

  // True when any line is a FAIL: the command's exit status is then 1.
  bool failed() const;
};

// "ok", "warn", "FAIL".
std::string_view level_word(CheckLevel level);

// One line per check: the level word in four columns, two blanks, "check: found", and for a warn
// or FAIL ". To fix: ..." on the same line. Texts from outside are escaped for the terminal.
std::string report_text(const DoctorReport& report);

// {"ok": bool, "checks": [{"check", "level", "found", "fix"}...]} as one line of JSON.
std::string report_json(const DoctorReport& report);

// Every occurrence of `secret` in the report's texts replaced, so that no line can carry it even
// when a peer's answer quotes it.
void scrub(DoctorReport& report, std::string_view secret);

}  // namespace velmora::agent::doctor
