/*
 * Writes samples in the Prometheus text format and parses such a page back into samples. The
 * writer appends to one string, so families and samples come out in the order of the calls, and
 * nothing checks that a sample follows its own family. The reader goes line by line and passes a
 * view of the line by reference through the name and label steps, which cut what they consume off
 * its front. One malformed line rejects the whole page instead of giving a partial list.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace velmora::agent::metrics {
namespace {

// The counterpart of the unescaping in take_labels, so the two have to change together. Every
// other byte, a carriage return included, passes through as it is.
void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label keys go through this check too, so a colon is accepted in them as well as in metric names.
bool is_name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

// Reads a name at the start of `line`; empty when there is none.
std::string_view take_name(std::string_view& line) {
  std::size_t n = 0;
  while (n < line.size() && is_name_char(line[n], n == 0)) ++n;
  const auto name = line.substr(0, n);
  line.remove_prefix(n);
  return name;
}

// Reads `{k="v",...}` at the start of `line`.
bool take_labels(std::string_view& line, std::map<std::string, std::string>& labels) {
  // A sample without labels is valid: nothing is consumed and `labels` stays empty.
  if (line.empty() || line.front() != '{') return true;
  line.remove_prefix(1);
  for (;;) {
    if (!line.empty() && line.front() == '}') {
      line.remove_prefix(1);
      return true;
    }
    const auto key = take_name(line);
    // The size test has to come before the two index reads. An empty key also ends the loop here
    // on text that is neither a label nor the closing brace.
    if (key.empty() || line.size() < 2 || line[0] != '=' || line[1] != '"') return false;
    line.remove_prefix(2);
    std::string value;
    for (;;) {
      if (line.empty()) return false;
      const char c = line.front();
      line.remove_prefix(1);
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (line.empty()) return false;
      const char escaped = line.front();
      line.remove_prefix(1);
      // Only "n" is translated; any other escaped character stands for itself, which covers the
      // backslash and the double quote.
      value += escaped == 'n' ? '\n' : escaped;
    }
    // emplace keeps the first value when a key is repeated.
    labels.emplace(std::string(key), std::move(value));
    // The format allows a comma after the last label: `{a="1",}` meets its closing brace at the
    // top of the loop.
    if (!line.empty() && line.front() == ',') line.remove_prefix(1);
  }
}

std::optional<double> parse_value(std::string_view text) {
  // from_chars accepts no leading plus sign, so "+Inf" needs a case of its own.
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end pointer is what refuses
  // "1x".
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string sample_value_text(double value) {
  // The format's spellings; fmt alone would write "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void ExpositionWriter::sample(std::string_view name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [key, label_value] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += key;
      text_ += "=\"";
      append_escaped(text_, label_value);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += sample_value_text(value);
  text_ += '\n';
}

std::string Sample::label(const std::string& key) const {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

std::optional<std::vector<Sample>> read_exposition(std::string_view text) {
  std::vector<Sample> samples;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a line feed `end` is npos and substr takes the rest, so an unterminated last line is
    // still read.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Sample sample;
    sample.name = std::string(take_name(line));
    if (sample.name.empty() || !take_labels(line, sample.labels)) return std::nullopt;
    if (line.empty() || line.front() != ' ') return std::nullopt;
    line.remove_prefix(1);
    // A timestamp (integer milliseconds) may follow the value.
    const auto blank = line.find(' ');
    const auto value = parse_value(line.substr(0, blank));
    if (!value) return std::nullopt;
    // For "up 1 1700" the value text is "1" and the stamp "1700". The stamp is only checked and
    // then dropped, since Sample has no place for it.
    if (blank != std::string_view::npos) {
      const auto stamp = line.substr(blank + 1);
      std::int64_t ms = 0;
      auto [ptr, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
      if (stamp.empty() || ec != std::errc() || ptr != stamp.data() + stamp.size()) return std::nullopt;
    }
    sample.value = *value;
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace velmora::agent::metrics
