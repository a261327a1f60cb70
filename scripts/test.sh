#!/usr/bin/env bash
# Sets everything up from nothing and runs the whole test suite:
#   the release build with every test, the QUIC tests on the portable datagram path, the
#   Windows build with its tests under Wine, the sanitizer build with every test but the slow ones
#   (named *Slow*), and a short bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}

scripts/install-deps.sh
scripts/setup-peers.sh

echo "== release build"
scripts/build.sh release
# Twice as many tests as processors: several of them mostly wait (idle timeouts, keep-alives).
(cd build && ctest --output-on-failure -j "$((jobs * 2))" --timeout 600)

echo "== the QUIC endpoint's portable datagram path (the one Windows has) on Linux"
scripts/build.sh portable-udp unit_quic
# Most of these tests wait on idle timeouts: four shards side by side.
shards=()
for shard in 0 1 2 3; do
  GTEST_TOTAL_SHARDS=4 GTEST_SHARD_INDEX=$shard build-portable-udp/tests/unit_quic --gtest_brief=1 & shards+=($!)
done
for pid in "${shards[@]}"; do wait "$pid"; done

echo "== Windows build: unit tests under Wine, integration tests with velmora-agent.exe as the agent"
scripts/test-windows.sh

echo "== bench smoke run (the data plane beside its baselines, tiny sizes: judges nothing)"
bench/run --smoke

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" --timeout 900 -E Slow)

if ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets"
  scripts/build.sh fuzz
  scripts/run-fuzzers.sh build-fuzz "${VELMORA_FUZZ_SECONDS:-20}"
fi
