// Speed of the wire codecs, each beside a baseline measured in the same run: the JSON library's own
// parse of the same text for the control-frame reader, a plain copy of the same bytes for the binary
// encoders. The binary decoders run for every player stream and datagram.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "velmora/protocol/binary_frame.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/protocol/proxy_v2.hpp"

namespace {

using namespace velmora::protocol;

// Builds an AuthOk frame whose size grows with the number of tunnels. Tunnel 0 gets id 1, Java and
// port 25565; tunnel 1 gets id 2, Bedrock and port 25566. The last field is true for every third
// tunnel, starting with the first.
ControlFrame auth_ok_with(std::size_t tunnels) {
  frames::AuthOk f{"edge-eu-1", {}};
  for (std::size_t i = 0; i < tunnels; ++i) {
    f.tunnels.push_back({static_cast<std::uint32_t>(i + 1), i % 2 ? GameProtocol::MinecraftBedrock : GameProtocol::MinecraftJava,
                         static_cast<std::uint16_t>(25565 + i), "t" + std::to_string(i) + ".play.example.net", 25565, i % 3 == 0});
  }
  return f;
}

// The frames are built on first use and live until the program ends, so callers may hold the
// reference and no construction falls into a timed loop. Numbers other than 0 and 1 select the
// large frame.
const ControlFrame& sample(int which) {
  static const ControlFrame ping = frames::Ping{1712345678901};
  static const ControlFrame report = frames::ProbeReport{7, true, "1.21.1, 3/20 players, motd \"A Minecraft Server\""};
  static const ControlFrame sync = auth_ok_with(20);
  return which == 0 ? ping : which == 1 ? report : sync;
}

// Must keep the same order as sample(), or results appear under the wrong label.
const char* sample_name(int which) { return which == 0 ? "ping" : which == 1 ? "probe_report" : "auth_ok_20_tunnels"; }

// Encodes the sample and drops the prefix, leaving the bare JSON text. The decoder and the library
// baseline both read this, so they work on identical input.
std::vector<std::uint8_t> sample_json(int which) {
  auto wire = *encode_control_frame(sample(which));
  return {wire.begin() + CONTROL_FRAME_PREFIX_LEN, wire.end()};
}

void BM_EncodeControlFrame(benchmark::State& state) {
  const ControlFrame& frame = sample(static_cast<int>(state.range(0)));
  state.SetLabel(sample_name(static_cast<int>(state.range(0))));
  // DoNotOptimize keeps the compiler from dropping a call whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(encode_control_frame(frame));
}
// Runs once for each of the arguments 0, 1 and 2, the three samples.
BENCHMARK(BM_EncodeControlFrame)->DenseRange(0, 2);

void BM_DecodeControlFrame(benchmark::State& state) {
  const auto json = sample_json(static_cast<int>(state.range(0)));
  state.SetLabel(sample_name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(0);
  for (auto _ : state) benchmark::DoNotOptimize(decode_control_frame(json));
  // Counts JSON bytes without the prefix, as the baseline does, so the two rates can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DecodeControlFrame)->DenseRange(0, 2);

// Baseline: the JSON library building its own document from the same text, without any checks.
void BM_Baseline_JsonLibraryParse(benchmark::State& state) {
  const auto json = sample_json(static_cast<int>(state.range(0)));
  state.SetLabel(sample_name(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(json.begin(), json.end()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_Baseline_JsonLibraryParse)->DenseRange(0, 2);

void BM_DecodeStreamHeader(benchmark::State& state) {
  const bool v6 = state.range(0) == 6;
  // Only the address family differs between the two runs; the port is the same.
  const auto client = v6 ? asio::ip::tcp::endpoint(asio::ip::make_address("2001:db8::1"), 50123)
                         : asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.7"), 50123);
  auto bytes = encode_stream_header(42, client, true);
  bytes.resize(64, 0x10);  // the header as it arrives: with the player's first bytes after it
  state.SetLabel(v6 ? "ipv6" : "ipv4");
  for (auto _ : state) benchmark::DoNotOptimize(decode_stream_header(bytes));
}
BENCHMARK(BM_DecodeStreamHeader)->Arg(4)->Arg(6);

void BM_DecodeDatagram(benchmark::State& state) {
  // Header and payload are filled with the same byte, so the frame does not depend on the encoder.
  // With argument 0 it is a header with nothing after it.
  const std::vector<std::uint8_t> frame(DATAGRAM_HEADER_LEN + static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    auto d = decode_datagram(frame);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeDatagram)->Arg(0)->Arg(1350);

void BM_EncodeDatagram(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x44);
  for (auto _ : state) benchmark::DoNotOptimize(encode_datagram(1, 2, payload));
  // The rate counts the header too: argument 32 means 32 + DATAGRAM_HEADER_LEN bytes per
  // iteration. The other datagram encoder and the copy baseline count the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + DATAGRAM_HEADER_LEN)));
}
BENCHMARK(BM_EncodeDatagram)->Arg(32)->Arg(1350);

void BM_EncodeDatagramInto(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x44);
  // Allocated once outside the timed loop and large enough for the largest payload, so the loop
  // measures the encoding without an allocation.
  std::vector<std::uint8_t> out(DATAGRAM_HEADER_LEN + MAX_UDP_PAYLOAD);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_datagram_into(out, 1, 2, payload));
    // Makes the compiler assume that memory is read here, so the writes into the buffer have to
    // happen in each iteration.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + DATAGRAM_HEADER_LEN)));
}
BENCHMARK(BM_EncodeDatagramInto)->Arg(32)->Arg(1350);

// Baseline: a fresh buffer of the frame's size filled with a plain copy of the payload.
void BM_Baseline_AllocateAndCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x44);
  for (auto _ : state) {
    // The constructor zeroes the whole buffer before the copy, and that cost is part of this
    // baseline. The header bytes stay zero.
    std::vector<std::uint8_t> out(payload.size() + DATAGRAM_HEADER_LEN);
    std::memcpy(out.data() + DATAGRAM_HEADER_LEN, payload.data(), payload.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + DATAGRAM_HEADER_LEN)));
}
BENCHMARK(BM_Baseline_AllocateAndCopy)->Arg(32)->Arg(1350);

void BM_EncodeProxyV2(benchmark::State& state) {
  const bool v6 = state.range(0) == 6;
  const asio::ip::tcp::endpoint src(asio::ip::make_address(v6 ? "2001:db8::1" : "203.0.113.7"), 777);
  // The destination is IPv4 in both runs, so with argument 6 the encoder gets two different
  // address families.
  const asio::ip::tcp::endpoint dst(asio::ip::make_address("127.0.0.1"), 25565);
  state.SetLabel(v6 ? "ipv6 form" : "ipv4 form");
  for (auto _ : state) benchmark::DoNotOptimize(encode_proxy_v2_tcp_header(src, dst));
}
BENCHMARK(BM_EncodeProxyV2)->Arg(4)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
