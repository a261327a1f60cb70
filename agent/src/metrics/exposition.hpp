// The Prometheus text exposition format (version 0.0.4), both ways: writing our figures, and
// reading a page of samples back for `velmora-agent status`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::agent::metrics {

inline constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Builds one page: a HELP and TYPE line per family, then its samples.
class ExpositionWriter {
 public:
  // Starts a family; `type` is "gauge" or "counter".
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line. Label values are escaped (backslash, double quote, line feed), so no text
  // from the Edge can end a label or a line.
  void sample(std::string_view name, const Labels& labels, double value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "1", "0.25", "1e-06": the shortest text that reads back as the same double.
std::string sample_value_text(double value);

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;

  // The label's value, or the empty text.
  std::string label(const std::string& key) const;
};

// The samples of a page, comments skipped. None when a line is not a sample of this format.
std::optional<std::vector<Sample>> read_exposition(std::string_view text);

}  // namespace velmora::agent::metrics
