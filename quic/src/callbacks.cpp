// ngtcp2's callback table: each entry forwards to the ConnectionCore passed as user data.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "connection_core.hpp"

namespace velmora::quic::detail {

namespace {

// The cast is unchecked, so the user data registered with the ngtcp2_conn must be a pointer to a
// live ConnectionCore whenever ngtcp2 can call back.
ConnectionCore& core(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The handler's int goes straight back to ngtcp2, here and in the other forwarding entries: 0
// means success, and a callback failure makes the ngtcp2 call in progress fail.
int handshake_completed(ngtcp2_conn*, void* user_data) { return core(user_data).on_handshake_completed(); }

// The stream offset is left out because ngtcp2 delivers stream data in order; the flags are passed
// on because they mark the end of the stream. The data pointer is valid only during the call, so
// bytes needed later must be copied.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t* data,
                     std::size_t datalen, void* user_data, void* stream_user_data) {
  return core(user_data).on_stream_data(stream_id, flags, {data, datalen}, stream_user_data);
}

// ngtcp2 reports acknowledged bytes as a contiguous range: offset 16000 with datalen 1000 means
// that everything before 17000 has been acknowledged and ngtcp2 no longer needs those bytes.
int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                             void* user_data, void* stream_user_data) {
  return core(user_data).on_acked(stream_id, offset, datalen, stream_user_data);
}

int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) { return core(user_data).on_stream_open(stream_id); }

int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t app_error_code, void* user_data,
                 void* stream_user_data) {
  return core(user_data).on_stream_close(stream_id, app_error_code, stream_user_data);
}

int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code, void* user_data,
                 void* stream_user_data) {
  return core(user_data).on_stream_reset(stream_id, app_error_code, stream_user_data);
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void* stream_user_data) {
  return core(user_data).on_extend_max_stream_data(stream_id, stream_user_data);
}

// The new stream limit is not forwarded, so the handler learns only that it grew. It reports no
// failure, hence the fixed 0.
int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  core(user_data).on_extend_max_local_bidi();
  return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen, void* user_data) {
  return core(user_data).on_datagram({data, datalen});
}

int lost_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
  core(user_data).on_lost_datagram();
  return 0;
}

// cid and token are outputs: the handler must fill in an id of cidlen bytes and the stateless
// reset token that belongs to it.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  return core(user_data).on_new_connection_id(cid, token, cidlen);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return core(user_data).on_remove_connection_id(cid);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  core(user_data).on_stateless_reset();
  return 0;
}

// Builds the entries that both roles share. Value initialisation leaves the rest null, which
// ngtcp2 takes as not provided, so role-specific entries must be added before the table is used.
// The ngtcp2_crypto entries do the TLS and packet protection work without passing through
// ConnectionCore's handlers.
ngtcp2_callbacks common_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.recv_stateless_reset = recv_stateless_reset;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.rand = random_bytes;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  // These two free the cipher contexts that ngtcp2 holds for its keys; without them the contexts
  // would leak as keys are replaced.
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = recv_datagram;
  cb.lost_datagram = lost_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace

// The table is built once, on the first call, and initialisation of a function-local static is
// thread-safe. The reference therefore stays valid for later connections.
const ngtcp2_callbacks& ConnectionCore::client_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    // A client starts the handshake itself, so it needs this entry to install the Initial keys and
    // produce its first TLS message. The Retry entry derives those keys again, because they depend
    // on the connection id that a Retry replaces.
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    return c;
  }();
  return cb;
}

const ngtcp2_callbacks& ConnectionCore::server_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    // A server can derive its Initial keys only once the client's first packet shows the
    // connection id the client chose.
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return c;
  }();
  return cb;
}

}  // namespace velmora::quic::detail
