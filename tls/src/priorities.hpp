// The GnuTLS priority strings: which versions, cipher suites, groups and signature schemes are
// offered, in preference order. "NONE" first so that nothing the library enables by default slips
// in and the order is exactly ours.
#pragma once

#include <string_view>

namespace velmora::tls::priorities {

// TLS 1.3 (AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305) and TLS 1.2 (ECDHE with ECDSA, then RSA,
// each with the same three AEAD ciphers); groups X25519, secp256r1, secp384r1. AES-128-GCM must stay:
// QUIC Initial packets need TLS_AES_128_GCM_SHA256.
inline constexpr std::string_view BASE =
    "NONE:+VERS-TLS1.3:+VERS-TLS1.2"
    ":+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD"
    ":+ECDHE-ECDSA:+ECDHE-RSA"
    ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1"
    ":+COMP-NULL:+CTYPE-X509";

// Signature schemes a verifying client accepts, strongest first: ecdsa_secp384r1_sha384,
// ecdsa_secp256r1_sha256, ed25519, rsa_pss_rsae_sha512/384/256, rsa_pkcs1_sha512/384/256. The
// TLS 1.2 ECDSA names share the code points of the TLS 1.3 ones.
inline constexpr std::string_view VERIFYING_SIGNATURES =
    ":+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SHA384"
    ":+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SHA256"
    ":+SIGN-EDDSA-ED25519"
    ":+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256"
    ":+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256";

// The schemes a client that skips verification declares, in this order: rsa_pkcs1_sha256 (0x0401),
// ecdsa_secp256r1_sha256 (0x0403), ed25519 (0x0807), rsa_pss_rsae_sha256 (0x0804). A server whose key
// fits none of them (an ECDSA P-384 key, for one) cannot complete the handshake.
inline constexpr std::string_view SKIPPING_SIGNATURES =
    ":+SIGN-RSA-SHA256:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SHA256:+SIGN-EDDSA-ED25519"
    ":+SIGN-RSA-PSS-RSAE-SHA256";

// A server signs with whatever its key and the client's list allow.
inline constexpr std::string_view SERVER_SIGNATURES = ":+SIGN-ALL";

}  // namespace velmora::tls::priorities
