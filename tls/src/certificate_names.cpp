#include "certificate_names.hpp"

#include <cstddef>

namespace velmora::tls {
namespace {

// A cursor over bytes that fails once instead of reading past the end.
class Reader {
 public:
  explicit Reader(Bytes bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }

  std::optional<Bytes> take(std::size_t n) {
    if (n > rest_.size()) return std::nullopt;
    Bytes out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

  // A big-endian unsigned integer of `width` bytes (at most four).
  std::optional<std::size_t> number(std::size_t width) {
    auto bytes = take(width);
    if (!bytes) return std::nullopt;
    std::size_t value = 0;
    for (std::uint8_t b : *bytes) value = value << 8 | b;
    return value;
  }

  // A vector with a length prefix of `width` bytes, as TLS writes them.
  std::optional<Bytes> vector(std::size_t width) {
    auto length = number(width);
    if (!length) return std::nullopt;
    return take(*length);
  }

  // One DER element, whole (tag, length and contents). Only definite lengths of up to four bytes
  // are DER; a certificate never needs more.
  std::optional<Bytes> der_element() {
    const Bytes start = rest_;
    auto tag = number(1);
    auto first = number(1);
    if (!tag || !first) return std::nullopt;
    std::size_t length = *first;
    if (length & 0x80) {
      const std::size_t width = length & 0x7f;
      if (width == 0 || width > 4) return std::nullopt;
      auto long_length = number(width);
      if (!long_length) return std::nullopt;
      length = *long_length;
    }
    const std::size_t header = static_cast<std::size_t>(rest_.data() - start.data());
    if (!take(length)) return std::nullopt;
    return start.first(header + length);
  }

 private:
  Bytes rest_;
};

constexpr std::uint8_t SEQUENCE = 0x30;
constexpr std::uint8_t INTEGER = 0x02;
constexpr std::uint8_t EXPLICIT_VERSION = 0xa0;  // [0] EXPLICIT Version

// The contents of a DER element whose tag is `tag`.
std::optional<Bytes> contents(std::optional<Bytes> element, std::uint8_t tag) {
  if (!element || element->empty() || element->front() != tag) return std::nullopt;
  Reader header(*element);
  header.number(1);
  const std::size_t first = *header.number(1);
  const std::size_t length_bytes = (first & 0x80) ? 1 + (first & 0x7f) : 1;
  return element->subspan(1 + length_bytes);
}

}  // namespace

std::optional<CertificateNames> certificate_names(Bytes der) {
  Reader whole(der);
  auto certificate = contents(whole.der_element(), SEQUENCE);
  if (!certificate || !whole.empty()) return std::nullopt;
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
  Reader outer(*certificate);
  auto tbs = contents(outer.der_element(), SEQUENCE);
  if (!tbs) return std::nullopt;
  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity,
  // subject, ... }
  Reader fields(*tbs);
  auto element = fields.der_element();
  if (element && !element->empty() && element->front() == EXPLICIT_VERSION) element = fields.der_element();
  if (!contents(element, INTEGER)) return std::nullopt;
  if (!contents(fields.der_element(), SEQUENCE)) return std::nullopt;  // signature algorithm
  auto issuer = fields.der_element();
  if (!contents(issuer, SEQUENCE)) return std::nullopt;
  if (!contents(fields.der_element(), SEQUENCE)) return std::nullopt;  // validity
  auto subject = fields.der_element();
  if (!contents(subject, SEQUENCE)) return std::nullopt;
  return CertificateNames{*issuer, *subject};
}

std::optional<std::vector<Bytes>> certificates_in_message(Bytes body, bool tls13) {
  Reader message(body);
  if (tls13 && !message.vector(1)) return std::nullopt;  // certificate_request_context
  auto list = message.vector(3);
  if (!list || !message.empty()) return std::nullopt;
  std::vector<Bytes> certificates;
  Reader entries(*list);
  while (!entries.empty()) {
    auto certificate = entries.vector(3);
    if (!certificate) return std::nullopt;
    if (tls13 && !entries.vector(2)) return std::nullopt;  // the entry's extensions
    certificates.push_back(*certificate);
  }
  return certificates;
}

}  // namespace velmora::tls
