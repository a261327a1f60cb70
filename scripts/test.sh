#!/usr/bin/env bash
# Sets everything up from nothing and runs the whole test suite:
#   the release build with every test, a smoke run of the data-plane bench (bench/run --smoke),
#   the sanitizer build with every test but the slow ones (named *Slow*),
#   and a short bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}

scripts/install-deps.sh
scripts/setup-peers.sh

echo "== release build"
scripts/build.sh release
# Twice as many tests as processors: several of them mostly wait (idle timeouts, keep-alives).
(cd build && ctest --output-on-failure -j "$((jobs * 2))" --timeout 600)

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
