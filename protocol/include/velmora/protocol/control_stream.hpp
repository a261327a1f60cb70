// Control frames on a byte stream: one 4-byte big-endian length, then that many bytes of JSON.
//
// The functions work on any stream type with the members below (the QUIC stream, the in-memory test
// stream). A read in progress holds its partial frame itself: abandoning it half-way loses the
// stream's framing, so a caller either completes each read or gives up the whole stream.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::protocol {

// A receive half: fills the whole buffer or fails (end of stream before that is a failure).
template <class S>
concept ExactByteReader = requires(S& stream, std::span<std::uint8_t> buffer) {
  { stream.read_exact(buffer) } -> std::same_as<asio::awaitable<Result<void>>>;
};

// A send half: writes the whole buffer or fails.
template <class S>
concept ByteWriter = requires(S& stream, std::span<const std::uint8_t> buffer) {
  { stream.write_all(buffer) } -> std::same_as<asio::awaitable<Result<void>>>;
};

// The error for a length prefix outside 1..MAX_CONTROL_FRAME_LEN: "invalid control frame length: {}".
Error invalid_control_frame_length(std::uint32_t length);

// The length a prefix announces, or the length error.
Result<std::uint32_t> control_frame_length(std::span<const std::uint8_t, CONTROL_FRAME_PREFIX_LEN> prefix);

// A codec error as an `Error` with its display message; the ProtocolError stays reachable by `as<>`.
Error to_error(ProtocolError error);

// Reads exactly one frame. The stream's own error is passed up unchanged; a bad length is refused
// before any body buffer is reserved and nothing more is read; a bad body is the `Json` error.
template <ExactByteReader S>
asio::awaitable<Result<ControlFrame>> read_control_frame(S& stream) {
  // Each operation is named before it is awaited: GCC 12 can destroy temporaries of a co_await
  // expression twice when the coroutine resumes on another thread.
  std::array<std::uint8_t, CONTROL_FRAME_PREFIX_LEN> prefix{};
  auto read_prefix = stream.read_exact(prefix);
  if (auto read = co_await std::move(read_prefix); !read) co_return std::unexpected(std::move(read.error()));
  const auto length = control_frame_length(prefix);
  if (!length) co_return std::unexpected(length.error());
  std::vector<std::uint8_t> body(*length);
  auto read_body = stream.read_exact(body);
  if (auto read = co_await std::move(read_body); !read) co_return std::unexpected(std::move(read.error()));
  auto frame = decode_control_frame(body);
  if (!frame) co_return std::unexpected(to_error(std::move(frame.error())));
  co_return std::move(*frame);
}

// Encodes the frame and writes it with a single write-all; neither flushes nor finishes the stream.
// Callers sharing a send half hold their lock for the whole call so two frames never interleave.
template <ByteWriter S>
asio::awaitable<Result<void>> send_control_frame(S& stream, const ControlFrame& frame) {
  auto bytes = encode_control_frame(frame);
  if (!bytes) co_return std::unexpected(to_error(std::move(bytes.error())));
  auto write = stream.write_all(*bytes);
  co_return co_await std::move(write);
}

}  // namespace velmora::protocol
