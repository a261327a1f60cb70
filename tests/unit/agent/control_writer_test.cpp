// Frames sent through the ControlWriter from many tasks on many threads reach the stream whole.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnels/control_writer.hpp"

namespace velmora::agent {
namespace {

namespace frames = protocol::frames;

// A send half that writes each buffer in two pieces with a suspension between them, so that
// two unlocked writers would interleave their bytes.
struct SplittingSink {
  // Released before `write_all` suspends: the coroutine may resume on another thread, and a
  // std::mutex must be unlocked by the thread that locked it.
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  int fail_after = -1;  // writes that succeed before every later one fails; -1 never
  int writes = 0;

  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) {
    {
      std::lock_guard lock(mutex);
      // With `fail_after` = 1 the first call compares 0 >= 1 and passes, the second 1 >= 1 and
      // fails, before any byte is stored.
      if (fail_after >= 0 && writes++ >= fail_after) co_return fail("stream stopped");
    }
    const auto half = data.size() / 2;
    {
      std::lock_guard lock(mutex);
      bytes.insert(bytes.end(), data.begin(), data.begin() + half);
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::lock_guard lock(mutex);
    bytes.insert(bytes.end(), data.begin() + half, data.end());
    co_return Result<void>{};
  }
};

// Each frame is a four-byte big-endian length and then that many bytes, so 00 00 01 02 announces
// 258 bytes.
std::vector<protocol::ControlFrame> split_frames(std::span<const std::uint8_t> bytes) {
  std::vector<protocol::ControlFrame> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::uint32_t len = (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    EXPECT_LE(at + 4 + len, bytes.size());
    auto frame = protocol::decode_control_frame(bytes.subspan(at + 4, len));
    EXPECT_TRUE(frame.has_value()) << "frame at offset " << at;
    if (!frame) break;
    out.push_back(*frame);
    at += 4 + len;
  }
  // Fails too after the break, which leaves `at` on the bad frame, and on a tail too short for a
  // length.
  EXPECT_EQ(at, bytes.size());
  return out;
}

TEST(ControlWriter, FramesFromManyThreadsNeverInterleave) {
  constexpr int SENDERS = 8;
  constexpr int FRAMES = 60;
  asio::io_context io(4);
  auto sink = std::make_shared<SplittingSink>();
  auto writer = std::make_shared<ControlWriter>(io.get_executor(), sink);
  std::atomic<int> done{0};
  for (int s = 0; s < SENDERS; ++s) {
    // A strand per sender keeps each coroutine sequential while the eight senders still run in
    // parallel on four threads.
    asio::co_spawn(
        asio::make_strand(io),
        [writer, s, &done]() -> asio::awaitable<void> {
          for (int i = 0; i < FRAMES; ++i) {
            // Long and short frames mixed, so a torn frame would not decode.
            const protocol::ControlFrame frame = frames::ProbeReport{
                static_cast<std::uint32_t>(s), i % 2 == 0, std::string(1 + (i * 37) % 300, 'x') + std::to_string(i)};
            auto result = co_await writer->send(frame);
            EXPECT_TRUE(result.has_value());
          }
          ++done;
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  std::vector<std::thread> threads;
  // The time limit turns a lock that is never released into a failed check of `done` instead of a
  // hung test.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(done.load(), SENDERS);

  auto sent = split_frames(sink->bytes);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(SENDERS * FRAMES));
  std::map<std::uint32_t, int> next;
  for (const auto& f : sent) {
    const auto& report = std::get<frames::ProbeReport>(f);
    // Whole frames of different senders may alternate, but each sender's own must arrive in
    // sending order. Counting per `tunnel_id` gives the index from which the text is rebuilt: i =
    // 10 expects 1 + 370 % 300 = 71 x's and then "10".
    int i = next[report.tunnel_id]++;
    EXPECT_EQ(report.detail, std::string(1 + (i * 37) % 300, 'x') + std::to_string(i));
  }
}

// One task sends three times: the first write succeeds, the second fails, and the third must fail
// as well. If the second kept the lock, the third would wait and only two results would be there.
TEST(ControlWriter, AFailedWriteReleasesTheLock) {
  asio::io_context io;
  auto sink = std::make_shared<SplittingSink>();
  sink->fail_after = 1;
  auto writer = std::make_shared<ControlWriter>(io.get_executor(), sink);
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const protocol::ControlFrame ping = frames::Ping{7};
        for (int i = 0; i < 3; ++i) results.push_back((co_await writer->send(ping)).has_value());
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(split_frames(sink->bytes), (std::vector<protocol::ControlFrame>{frames::Ping{7}}));
}

}  // namespace
}  // namespace velmora::agent
