// The PEM reader on arbitrary text (a CA file is user input). Whatever it accepts must come back the
// same when written out again as PEM and read once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmora/tls/pem.hpp"

namespace {

// Standard base64 with "=" padding: every three bytes become four characters. A single byte 0x4D
// gives "TQ==", and empty data gives an empty string.
std::string encode_base64(const std::vector<std::uint8_t>& data) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Bytes missing from the last group count as zero bits here; the padding tests below use the
    // same bounds.
    const std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16 |
                            (i + 1 < data.size() ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                            (i + 2 < data.size() ? data[i + 2] : 0);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += i + 1 < data.size() ? alphabet[n >> 6 & 63] : '=';
    out += i + 2 < data.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sections = velmora::tls::read_pem_sections(text);
  // Refused text ends the run normally, since only accepted input has a round trip to check.
  if (!sections) return 0;
  std::string again;
  for (const auto& s : *sections) {
    const std::string body = encode_base64(s.data);
    again += "-----BEGIN " + s.label + "-----\n";
    // `substr` clamps the last piece, so a body of 100 characters gives lines of 64 and 36, and an
    // empty body gives none.
    for (std::size_t i = 0; i < body.size(); i += 64) again += body.substr(i, 64) + "\n";
    again += "-----END " + s.label + "-----\n";
  }
  auto reread = velmora::tls::read_pem_sections(again);
  // The counts are compared first so that the loop below can index both lists with one `i`.
  if (!reread || reread->size() != sections->size()) std::abort();
  for (std::size_t i = 0; i < sections->size(); ++i) {
    if ((*reread)[i].label != (*sections)[i].label || (*reread)[i].data != (*sections)[i].data) std::abort();
  }
  return 0;
}
