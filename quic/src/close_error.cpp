/*
 * Turns the ways a QUIC connection, handshake or stream operation can fail into Error values with
 * readable text. The functions keep no state between calls: the caller picks the one for its case
 * and passes in the codes or the TLS session it holds. Codes sent by the peer and TLS alerts go
 * through two private lookups that supply the wording. A refused certificate is the exception to
 * plain text, since its Error carries a typed CertificateRejected.
 */
#include "close_error.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>

#include <string>

#include "pending_op.hpp"
#include "velmora/quic/certificate_rejected.hpp"

namespace velmora::quic::detail {

Error cancelled_error() { return Error("operation cancelled"); }

namespace {

// Gives an empty view for a code it doesn't list, which the caller takes as the sign to print the
// number instead. The views point at string literals, so they never dangle.
std::string_view transport_error_name(std::uint64_t code) {
  switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "AEAD limit reached";
    case 0x10: return "no viable path";
    default: return {};
  }
}

// GnuTLS gives null for an alert it has no name for, and the number is printed then.
std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (name != nullptr) {
    return fmt::format("TLS alert: {}", name);
  }
  return fmt::format("TLS alert {}", alert);
}

}  // namespace

Error idle_timeout_error() { return Error("connection lost: idle timeout"); }
Error stateless_reset_error() { return Error("connection lost: stateless reset"); }
Error locally_closed_error() { return Error("connection closed"); }
Error version_negotiation_error() { return Error("server does not support QUIC version 1"); }

Error peer_closed_error(const ngtcp2_connection_close_error& ccerr) {
  std::string reason;
  if (ccerr.reason != nullptr && ccerr.reasonlen > 0) {
    // The reason comes with a length and need not end in a zero byte, so it is copied by length.
    reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  std::string detail;
  // Application codes are a number space of their own, so this test comes first: an application
  // code of 0x128 must not be read as a TLS alert.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    detail = reason.empty() ? fmt::format("application code {}", ccerr.error_code)
                            : fmt::format("{} (application code {})", reason, ccerr.error_code);
  } else if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
    // QUIC carries a TLS alert as 0x100 plus the alert number: 0x128 gives 0x28, alert 40.
    detail = alert_text(static_cast<std::uint8_t>(ccerr.error_code - 0x100));
    if (!reason.empty()) {
      detail += fmt::format(" ({})", reason);
    }
  } else {
    auto name = transport_error_name(ccerr.error_code);
    detail = name.empty() ? fmt::format("transport error 0x{:x}", ccerr.error_code) : std::string(name);
    if (!reason.empty()) {
      detail += fmt::format(" ({})", reason);
    }
  }
  return Error(fmt::format("connection closed by peer: {}", detail));
}

// Copies the bytes because GnuTLS keeps ownership of the chain, so the result may outlive the
// session. The leaf is the first entry; a null session gives an empty vector.
std::vector<std::uint8_t> peer_leaf_certificate(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* chain = session != nullptr ? gnutls_certificate_get_peers(session, &count) : nullptr;
  if (chain == nullptr || count == 0 || chain[0].data == nullptr) return {};
  return std::vector<std::uint8_t>(chain[0].data, chain[0].data + chain[0].size);
}

// A certificate verdict wins over the alert, as it says more about the cause. With a null session
// only the alert is left to go by, and an alert of 0 counts as none.
Error tls_failure_error(gnutls_session_t session, std::uint8_t alert) {
  unsigned status = session != nullptr ? gnutls_session_get_verify_cert_status(session) : 0;
  if (status != 0) {
    gnutls_datum_t out{};
    std::string verdict = "certificate rejected";
    // If GnuTLS can't print the status, the verdict stays at the bare "certificate rejected".
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0 && out.data != nullptr) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      // GnuTLS allocated this buffer for the caller, so it is freed here, after the text has been
      // copied out.
      gnutls_free(out.data);
      // Strips the closing full stop and space so the text ends cleanly; stops between sentences
      // stay.
      while (!text.empty() && (text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
      }
      verdict += ": " + text;
    }
    CertificateRejected rejected;
    rejected.text = fmt::format("TLS handshake failed: {}", verdict);
    // The status is a set of bits, so more than one of these flags can be true for the same
    // certificate.
    rejected.wrong_name = (status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0;
    rejected.unknown_issuer = (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0;
    rejected.out_of_date = (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) != 0;
    rejected.peer_certificate = peer_leaf_certificate(session);
    return Error::of(std::move(rejected));
  }
  if (alert != 0) {
    return Error(fmt::format("TLS handshake failed: {}", alert_text(alert)));
  }
  return Error("TLS handshake failed");
}

Error transport_failure_error(int liberr) {
  return Error(fmt::format("QUIC connection failed: {}", ngtcp2_strerror(liberr)));
}

Error stream_reset_by_peer_error(std::uint64_t code) { return Error(fmt::format("stream reset by peer (code {})", code)); }
Error stream_stopped_by_peer_error() { return Error("stream stopped by peer"); }
Error stream_reset_locally_error() { return Error("stream was reset"); }
Error stream_finished_error() { return Error("stream already finished"); }
Error stream_read_stopped_error() { return Error("stream reading was stopped"); }
Error stream_closed_error() { return Error("stream closed"); }
// The text names the arguments in reverse order: wanted 100 and got 40 reads "stream ended after
// 40 of 100 bytes".
Error early_end_of_stream_error(std::size_t wanted, std::size_t got) {
  return Error(fmt::format("stream ended after {} of {} bytes", got, wanted));
}
// `what` is placed in mid-sentence, so it should be a bare noun such as "read".
Error operation_busy_error(std::string_view what) { return Error(fmt::format("another {} is already waiting", what)); }

Error datagrams_unsupported_error() { return Error("peer does not accept datagrams"); }
Error datagram_too_large_error(std::size_t size, std::size_t limit) {
  return Error(fmt::format("datagram too large: {} bytes (limit {})", size, limit));
}

}  // namespace velmora::quic::detail
