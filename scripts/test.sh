#!/usr/bin/env bash
# Sets everything up from nothing and runs the whole test suite:
#   the release build (the static Linux x86-64 program that is released) with every test, the
#   QUIC tests on the portable datagram path, the Windows build with its tests under Wine, the
#   packages (scripts/release.sh) each tested where it runs (the static program from an empty
#   root, the arm64 one under QEMU, the .deb installed), smoke runs of the data-plane
#   bench (bench/run --smoke through the local and the quic-go Edge, then bench/run --wan --smoke across an emulated path), the sanitizer build with every test but the slow ones (named *Slow*), the
#   ThreadSanitizer build with the unit, integration and fault-suite tests but the slow ones, and
#   a short bounded run of every fuzz target.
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

echo "== packages: the static programs from an empty root and under QEMU, the .deb, SHA256SUMS"
scripts/test-packages.sh

echo "== bench smoke run (the data plane beside its baselines, through the local Edge and the one on quic-go; tiny sizes: judges nothing)"
bench/run --smoke --edge local,quic-go

echo "== bench smoke run across an emulated internet path (network namespaces of its own; root only)"
bench/run --wan --smoke

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), file by file"
# Built as a packager's plain build is (no unity build, no precompiled headers), so a file that
# does not include what it uses fails here; the other flavours are unity builds.
VELMORA_PLAIN_BUILD=1 scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" --timeout 900 -E Slow)

echo "== ThreadSanitizer build (unit, integration and fault-suite tests, the reconnect under load among them)"
# Only the test programs this stage runs, and the binaries they start.
tsan_targets=(integration_tests fault_tests)
for dir in tests/unit/*/; do tsan_targets+=("unit_$(basename "$dir")"); done
scripts/build.sh tsan "${tsan_targets[@]}"
# Every process writes its reports to a file of its own here, the agents and Edges that the tests
# start included (a test does not always read a child's error output): any file is a failure.
tsan_reports=$(mktemp -d)
tsan_status=0
(cd build-tsan && TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$tsan_reports/report" \
   ctest --output-on-failure -j "$((jobs * 2))" --timeout 900 -L 'unit|integration|faults' -E Slow) || tsan_status=$?
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  cat "$tsan_reports"/report.*
  echo "ThreadSanitizer reported the races above" >&2
  tsan_status=1
fi
rm -rf "$tsan_reports"
[ "$tsan_status" -eq 0 ]

if ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets"
  scripts/build.sh fuzz
  scripts/run-fuzzers.sh build-fuzz "${VELMORA_FUZZ_SECONDS:-20}"
fi
