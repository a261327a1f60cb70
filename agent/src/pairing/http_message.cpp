#include "pairing/http_message.hpp"

#include "velmora/base/ascii.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "velmora/base/utf8.hpp"

namespace velmora::agent {
namespace {

// A number in `base` (10 or 16) with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so the next line can neither pass `max` nor wrap. In base 10 with
    // max 65535, a value of 6553 takes a 5, since (65535 - 5) / 10 is 6553, but refuses a 6, which
    // lowers the quotient to 6552.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The second whitespace-separated token of the status line.
std::optional<std::uint16_t> status_of(std::string_view line) {
  std::size_t at = 0;
  std::string_view tokens[2];
  int found = 0;
  while (found < 2) {
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    if (at == line.size()) return std::nullopt;
    std::size_t end = at;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    tokens[found++] = line.substr(at, end - at);
    at = end;
  }
  auto value = parse_unsigned(tokens[1], 10, 0xFFFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

bool is_chunked_header(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos;
}

constexpr std::string_view RESPONSE_TOO_LARGE =
    "the control plane's answer is too large: its {} passed {} KiB, far more than a pairing answer needs; "
    "check --control-url (VELMORA_CONTROL_URL)";
constexpr std::string_view HEAD_END = "\r\n\r\n";

}  // namespace

Result<void> check_response_size(std::string_view received) {
  const auto head_end = received.find(HEAD_END);
  const std::size_t head = head_end == std::string_view::npos ? received.size() : head_end;
  if (head > MAX_RESPONSE_HEAD) return fail(fmt::format(RESPONSE_TOO_LARGE, "head", MAX_RESPONSE_HEAD / 1024));
  if (head_end != std::string_view::npos && received.size() - head_end - HEAD_END.size() > MAX_RESPONSE_BODY) {
    return fail(fmt::format(RESPONSE_TOO_LARGE, "body", MAX_RESPONSE_BODY / 1024));
  }
  return {};
}

std::string build_post_request(const ControlUrl& url, std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      url.target(path), url.host_header(), body.size(), body);
}

std::string decode_chunked(std::string_view raw) {
  std::string out;
  while (true) {
    auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) break;
    auto size = parse_unsigned(trim_ascii_space(raw.substr(0, line_end)), 16, UINT64_MAX);
    raw.remove_prefix(line_end + 2);
    // The size is compared with what is left before any data is removed, because remove_prefix
    // past the end of a view is undefined. For example "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" gives
    // "abcde" and stops here at the zero.
    if (!size || *size == 0 || *size > raw.size()) break;
    out.append(raw.substr(0, *size));
    raw.remove_prefix(*size);
    if (raw.starts_with("\r\n")) {
      raw.remove_prefix(2);
    } else {
      break;
    }
  }
  return out;
}

Result<HttpResponse> parse_http_response(std::string_view raw) {
  auto split = raw.find("\r\n\r\n");
  if (split == std::string_view::npos) return fail(std::string(MALFORMED_RESPONSE_ERROR));
  const std::string head = utf8_lossy(raw.substr(0, split));
  std::string_view body = raw.substr(split + 4);

  std::optional<std::uint16_t> status;
  bool chunked = false;
  // `rest` and `line` are views into `head`, which must stay alive and unchanged until the loop
  // ends.
  std::string_view rest = head;
  for (bool first = true; first || !rest.empty(); first = false) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) status = status_of(line);
    if (!chunked && is_chunked_header(line)) chunked = true;
  }
  if (!status) return fail(std::string(MISSING_STATUS_ERROR));

  HttpResponse response{*status, {}};
  // De-chunking comes before the UTF-8 repair: chunk sizes count raw bytes and a chunk may end
  // inside a character, so repairing first could change lengths and damage split characters.
  response.body = chunked ? utf8_lossy(decode_chunked(body)) : utf8_lossy(body);
  return response;
}

}  // namespace velmora::agent
