// Cost of building a TLS client configuration, which happens on every Edge connection attempt and
// every control-plane request. The trust-less configuration is the baseline: the difference is the
// price of loading the compiled-in roots.
#include <benchmark/benchmark.h>

#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace {

using namespace velmora::tls;

void build(benchmark::State& state, const TlsTrust& trust) {
  for (auto _ : state) {
    auto config = build_tls_client_config(trust);
    if (!config) {
      state.SkipWithError(config.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(config);
  }
}

void BM_AcceptAnyCertificate(benchmark::State& state) { build(state, AcceptAnyCertificate{}); }
void BM_PublicRoots(benchmark::State& state) { build(state, PublicRoots{}); }
void BM_PublicRootsAndPem(benchmark::State& state) {
  static const std::string pem = generate_certificate_authority("bench CA").value().cert_pem;
  build(state, PublicRootsAndPem{pem});
}

void BM_ConfigureClientSession(benchmark::State& state) {
  auto config = build_tls_client_config(PublicRoots{}).value();
  for (auto _ : state) {
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_CLIENT);
    auto set = configure_client_session(session, *config, "edge.example.net", ":%DISABLE_TLS13_COMPAT_MODE");
    benchmark::DoNotOptimize(set);
    gnutls_deinit(session);
  }
}

BENCHMARK(BM_AcceptAnyCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicRoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicRootsAndPem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigureClientSession)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
