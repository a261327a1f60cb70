/*
 * Splits the request line at its first two spaces, then walks the header lines for Content-Length
 * alone and skips the rest. Parsing works on views into the caller's text; strings are copied out
 * just for the result. No state is kept between calls.
 */
#include "velmora/http/request.hpp"

#include <charconv>

#include "velmora/base/ascii.hpp"

namespace velmora::http {
namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head, std::size_t max_body) {
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  const auto sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  const auto sp2 = request_line.find(' ', sp1 + 1);
  // For "GET /a?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10. An empty target or version is refused; the
  // version's text is not checked.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1 || sp2 + 1 >= request_line.size()) return std::nullopt;

  RequestHead parsed;
  parsed.request.method = std::string(request_line.substr(0, sp1));
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = target.find('?');
  parsed.request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) parsed.request.query = std::string(target.substr(q + 1));

  // Without header lines the start lies past the end of `head`, so the loop is skipped and the
  // body length stays 0.
  for (std::size_t at = request_line.size() + 2; at < head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) continue;
    const auto value = trim_blanks(line.substr(colon + 1));
    std::size_t length = 0;
    auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), length);
    // An unsigned from_chars takes no sign, so "-1" fails; "12a" stops early and is caught by
    // `ptr`, and an overflowing number sets `err`.
    if (value.empty() || err != std::errc() || ptr != value.data() + value.size() || length > max_body) return std::nullopt;
    parsed.body_length = length;
  }
  return parsed;
}

}  // namespace velmora::http
