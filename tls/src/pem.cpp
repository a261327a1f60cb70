/*
 * Splits PEM text into labelled sections and decodes their base64 bodies. The reader goes line by
 * line with at most one section open: a start line opens it, further lines add to its body, and
 * the matching end line decodes and stores it. Text outside sections is skipped, but one malformed
 * section fails the whole read, so a caller gets either every section or an error. The certificate
 * reader runs on top of this and keeps the sections with one label.
 */
#include "velmora/tls/pem.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace velmora::tls {
namespace {

constexpr std::string_view BEGIN_PREFIX = "-----BEGIN";
constexpr std::string_view END_PREFIX = "-----END";
constexpr std::string_view DASHES = "-----";
constexpr std::string_view CERTIFICATE_LABEL = "CERTIFICATE";

Error bad_start(std::size_t line) {
  return Error(fmt::format("malformed PEM text: line {} is not a section start of the form \"-----BEGIN <label>-----\"", line));
}
Error missing_end(std::string_view label, std::size_t start_line) {
  return Error(fmt::format("malformed PEM text: the {} section starting on line {} has no end line", label, start_line));
}
Error wrong_end(std::string_view label, std::size_t start_line, std::size_t line) {
  return Error(fmt::format("malformed PEM text: line {} does not end the {} section starting on line {}", line, label,
                           start_line));
}
Error bad_base64(std::string_view label, std::size_t start_line) {
  return Error(fmt::format("malformed PEM text: the {} section starting on line {} is not valid base64", label,
                           start_line));
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The label of "-----BEGIN label-----": printable ASCII, neither starting nor ending with a blank
// or a hyphen (RFC 7468 section 3).
std::optional<std::string_view> begin_label(std::string_view line) {
  // The fixed parts take 11 characters in front and 5 behind; the size test keeps the subtraction
  // below from wrapping around.
  if (!line.starts_with("-----BEGIN ") || !line.ends_with(DASHES) || line.size() < 16) return std::nullopt;
  std::string_view label = line.substr(11, line.size() - 16);
  if (label.empty() || label.front() == ' ' || label.front() == '-' || label.back() == ' ' || label.back() == '-') {
    return std::nullopt;
  }
  for (char c : label) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return label;
}

// Built at compile time: each alphabet character maps to its 6-bit value and every other byte to
// -1, including '=' and blanks.
constexpr std::array<std::int8_t, 256> BASE64_VALUES = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Empty text passes this test and decodes to no bytes, so a section without a body is accepted
  // with empty data.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // At most two '=' count as padding; any further one falls among the data characters and is
    // refused by the table lookup.
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_chars = text.size() - padding;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = BASE64_VALUES[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // The last group: two characters give one byte, three give two.
  if (padding == 2) {
    // Two characters hold 12 bits, of which the low 4 are dropped: "TQ==" gives 19 and 16, so acc
    // is 1232, and 1232 >> 4 is 77, the letter M.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three characters hold 18 bits, of which the low 2 are dropped: "TWE=" gives 19, 22 and 4, so
    // acc is 79236, and the two shifts leave 77 and 97, the text Ma.
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

Result<std::vector<PemSection>> read_pem_sections(std::string_view text) {
  std::vector<PemSection> sections;
  struct Open {
    std::string_view label;
    std::size_t start_line;
    std::string body;
  };
  std::optional<Open> open;

  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    const std::string_view raw = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    ++line_no;
    const std::string_view line = trim(raw);

    if (!open) {
      // Anything that is not a section start is explanatory text and ignored.
      if (!line.starts_with(BEGIN_PREFIX)) continue;
      const auto label = begin_label(line);
      if (!label) return fail(bad_start(line_no));
      open = Open{*label, line_no, {}};
      continue;
    }

    if (line.starts_with(END_PREFIX)) {
      // The length is compared first, so the later tests stay inside the line. For CERTIFICATE it
      // must be 8 + 1 + 11 + 5 = 25 characters.
      if (line.size() != END_PREFIX.size() + 1 + open->label.size() + DASHES.size() ||
          line.substr(END_PREFIX.size() + 1, open->label.size()) != open->label || line[END_PREFIX.size()] != ' ' ||
          !line.ends_with(DASHES)) {
        return fail(wrong_end(open->label, open->start_line, line_no));
      }
      auto data = decode_base64(open->body);
      if (!data) return fail(bad_base64(open->label, open->start_line));
      sections.push_back(PemSection{std::string(open->label), std::move(*data)});
      open.reset();
      continue;
    }
    // A new start before the end line: the open section was cut off.
    if (line.starts_with(BEGIN_PREFIX)) return fail(missing_end(open->label, open->start_line));
    // Joined without line breaks and outer blanks, so a group of four may span lines. A blank
    // inside a line, or a header line with a colon, stays in the body and makes the decoding fail.
    open->body.append(line);
  }
  if (open) return fail(missing_end(open->label, open->start_line));
  return sections;
}

Result<std::vector<std::vector<std::uint8_t>>> read_pem_certificates(std::string_view text) {
  auto sections = read_pem_sections(text);
  if (!sections) return fail(std::move(sections.error()));
  std::vector<std::vector<std::uint8_t>> certificates;
  for (auto& section : *sections) {
    // Other sections, such as a private key in the same text, are dropped without an error, so the
    // result may be empty.
    if (section.label == CERTIFICATE_LABEL) certificates.push_back(std::move(section.data));
  }
  return certificates;
}

}  // namespace velmora::tls
