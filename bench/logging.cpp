// What a log call costs when the filter drops it and when it is written, from one thread and from
// several at once. The baseline is one call through an opaque filter function that says no: the
// least any runtime filter decision can cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>

#include "velmora/base/log.hpp"
#include "velmora/base/log_filter.hpp"

namespace {

using namespace velmora;

std::atomic<std::size_t> g_written{0};

void install_info_filter() {
  static const bool installed = [] {
    auto parsed = log::parse_log_filter("info,velmora_agent::tunnels=off");
    log::install([filter = parsed.filter](log::Level l, std::string_view t) { return filter.admits(l, t); },
                 [](const log::Event& e) {
                   g_written.fetch_add(log::render_message(e).size(), std::memory_order_relaxed);
                 });
    return true;
  }();
  (void)installed;
}

void BM_Baseline_OpaqueFilterSaysNo(benchmark::State& state) {
  std::function<bool(log::Level, std::string_view)> no = [](log::Level l, std::string_view) {
    return l >= log::Level::off;
  };
  benchmark::DoNotOptimize(no);
  for (auto _ : state) {
    bool admitted = no(log::Level::debug, log::targets::agent);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_Baseline_OpaqueFilterSaysNo)->ThreadRange(1, 8);

void BM_FilteredOutDebugWithFields(benchmark::State& state) {
  install_info_filter();
  const std::string error = "failed to connect to 127.0.0.1:25565: Connection refused";
  for (auto _ : state) {
    log::debug(log::targets::agent, "tcp stream relay ended", {{"tunnel_id", "tunnel-0001"}, {"error", error}});
  }
}
BENCHMARK(BM_FilteredOutDebugWithFields)->ThreadRange(1, 8);

void BM_WrittenInfoWithFields(benchmark::State& state) {
  install_info_filter();
  for (auto _ : state) {
    log::info(log::targets::agent, "heartbeat pong", {{"rtt_ms", 12}, {"tunnel_id", "tunnel-0001"}});
  }
}
BENCHMARK(BM_WrittenInfoWithFields)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
