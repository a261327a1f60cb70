// A strict reader of PEM text (RFC 7468 textual encoding): the sections and their decoded bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::tls {

// One "-----BEGIN label-----" ... "-----END label-----" section.
struct PemSection {
  std::string label;               // the label, for example "CERTIFICATE"
  std::vector<std::uint8_t> data;  // the base64 body, decoded
};

// Every section of `text`, in order. Text outside sections is ignored. Fails on a begin line that
// is not "-----BEGIN label-----", a section without its end line and a body that is not base64.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text);

// The decoded bodies of the CERTIFICATE sections only; other sections are checked and skipped.
Result<std::vector<std::vector<std::uint8_t>>> read_pem_certificates(std::string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding required), without white space; nothing when malformed.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace velmora::tls
