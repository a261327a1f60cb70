// The per-packet decoders run for every player stream and datagram, so they must not touch the heap.
// This executable replaces the global operator new to count allocations; it holds nothing else, so
// the counting never affects other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "velmora/protocol/binary_frame.hpp"

namespace {

// Initialized at compile time, so it is ready even when static initializers elsewhere allocate
// before main.
std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data; just the number matters.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
#ifdef _WIN32
  // Windows' C runtime has no aligned_alloc; its aligned blocks need their own free.
  if (void* p = _aligned_malloc(size == 0 ? 1 : size, a)) return p;
#else
  // The size is rounded up to a multiple of the alignment, as C11 asked of aligned_alloc: 40 bytes
  // at alignment 32 become 64.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
#endif
  throw std::bad_alloc();
}

void aligned_free(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

// Replacements must live in the global namespace with external linkage, so they stand outside the
// unnamed namespace. The matching deletes are replaced as well, because memory from malloc has to
// go back through free.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
// This form reports failure as null. Letting the exception out of a noexcept function would end
// the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Aligned blocks take a separate path because on Windows free cannot release what _aligned_malloc
// returned.
void operator delete(void* p, std::align_val_t) noexcept { aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { aligned_free(p); }

namespace velmora::protocol {
namespace {

// Allocations made while `fn` runs.
template <class Fn>
std::size_t allocations_during(Fn&& fn) {
  // The counter is global, so allocations by other threads during fn would be counted too.
  const std::size_t before = g_allocations.load();
  fn();
  return g_allocations.load() - before;
}

TEST(NoAllocation, TheCounterSeesAnAllocation) {
  // Without this the tests below could pass with a counter that never counts.
  EXPECT_GE(allocations_during([] { delete new int(1); }), 1u);
  // Allocates inside the codec's own code, which shows that the replaced operator is seen there
  // and not just in this test.
  EXPECT_GE(allocations_during([] { (void)encode_datagram(1, 2, {}); }), 1u);
}

TEST(NoAllocation, StreamHeaderDecodingInEveryOutcome) {
  // The inputs are built before counting starts, since their vectors allocate. The IPv4 header is
  // 14 bytes and the IPv6 one 26, so the cut at 20 falls inside the address. The bad inputs are
  // also 14 bytes long, so they are not refused merely for being short.
  const std::vector<std::uint8_t> v4 = {0x59, 0x50, 0, 0, 0, 1, 4, 203, 0, 113, 7, 3, 9, 1};
  const std::vector<std::uint8_t> v6 = {0x59, 0x50, 0, 0, 0, 1, 6, 0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0,
                                        0,    0,    0, 0, 0, 0, 0, 1, 3,    9, 0};
  const std::vector<std::uint8_t> bad_family = {0x59, 0x50, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> bad_magic(14, 0);
  std::size_t decoded = 0;
  const std::size_t n = allocations_during([&] {
    for (int i = 0; i < 100; ++i) {
      decoded += decode_stream_header(v4).has_value();
      decoded += decode_stream_header(v6).has_value();
      decoded += decode_stream_header(std::span(v6).first(20)).has_value();
      decoded += decode_stream_header(bad_family).has_value();
      decoded += decode_stream_header(bad_magic).has_value();
    }
  });
  EXPECT_EQ(n, 0u);
  // Two of the five inputs decode in each of the 100 rounds. Without this total, a decoder that
  // refused everything would also pass the allocation check.
  EXPECT_EQ(decoded, 200u);
}

TEST(NoAllocation, DatagramDecodingAndEncodingIntoABuffer) {
  const std::vector<std::uint8_t> frame(1358, 0x11);
  std::array<std::uint8_t, 1358> out{};
  std::size_t bytes = 0;
  const std::size_t n = allocations_during([&] {
    for (int i = 0; i < 100; ++i) {
      // The 1358-byte frame is an 8-byte header and 1350 bytes of payload. Seven bytes fall one
      // short of a header, which covers the failure path. Encoding puts the header back, so it
      // reports 1358 and fills the buffer exactly.
      if (auto d = decode_datagram(frame)) bytes += d->payload.size();
      if (auto d = decode_datagram(std::span(frame).first(7))) bytes += d->payload.size();
      if (auto len = encode_datagram_into(out, 1, 2, std::span(frame).subspan(8))) bytes += *len;
    }
  });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(bytes, 100u * (1350 + 1358));
}

}  // namespace
}  // namespace velmora::protocol
