#!/usr/bin/env bash
# Configures and builds one flavour of the project:
#   scripts/build.sh [release|asan|tsan|fuzz|portable-udp] [TARGET...]
# With targets, only those are built (and what they need); without, everything.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
case "$flavour" in
  release) dir=build;      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF) ;;
  tsan)    dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON -DVELMORA_BENCH=OFF) ;;
  # libFuzzer needs clang. Clang 16 implements conditionally trivial special members, which
  # libstdc++ 12's <expected> needs, but still reports the older concepts level that the header
  # checks for; raise the reported level so the header is enabled. Asio 1.22 only looks for the
  # pre-standard coroutine header under clang, so tell it that co_await works.
  fuzz)    dir=build-fuzz; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_BENCH=OFF
                                  -DCMAKE_CXX_COMPILER=clang++-16
                                  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -DASIO_HAS_CO_AWAIT=1") ;;
  # The QUIC endpoint's portable datagram path (the one Windows has), built and tested on Linux too.
  portable-udp) dir=build-portable-udp; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_PORTABLE_UDP=ON -DVELMORA_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [release|asan|tsan|fuzz|portable-udp] [TARGET...]" >&2; exit 2 ;;
esac
# Each target compiles as one unit: the headers are read and the templates instantiated once per
# target instead of once per file, which halves a clean build. Names private to a file must
# therefore be unique within their target. VELMORA_PLAIN_BUILD=1 builds file by file without the
# shared precompiled headers instead, as a packager's plain `cmake` build does and more strictly:
# a file that does not include what it uses fails there.
if [ "${VELMORA_PLAIN_BUILD:-0}" = 1 ]; then
  flags+=(-DCMAKE_UNITY_BUILD=OFF -DVELMORA_PCH=OFF)
else
  flags+=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -UVELMORA_PCH)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
