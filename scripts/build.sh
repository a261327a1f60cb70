#!/usr/bin/env bash
# Configures and builds one flavour of the project:
#   scripts/build.sh [release|aarch64|asan|tsan|fuzz|portable-udp] [TARGET...]
# With targets, only those are built (and what they need); without, everything.
# release is the static Linux x86-64 build that scripts/release.sh packages and the test suite
# tests: every program linked with -static (the libraries from scripts/build-deps.sh's cache and
# Debian's static ones). aarch64 is the same for arm64, cross-built, without tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
case "$flavour" in
  release) dir=build;      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); static_host=$(gcc -dumpmachine) ;;
  aarch64) dir=build-aarch64; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
                                     -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake")
           static_host=aarch64-linux-gnu ;;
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
  *) echo "usage: scripts/build.sh [release|aarch64|asan|tsan|fuzz|portable-udp] [TARGET...]" >&2; exit 2 ;;
esac
# The arm64 cross compiler and Debian's arm64 static libraries, installed when missing.
if [ "$flavour" = aarch64 ]; then
  bash scripts/install-release-tools.sh
fi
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
# The static flavours' libraries, built the first time; a new prefix (new source versions or
# recipe) invalidates what the last configure found in the old one.
fresh=()
if [ -n "${static_host:-}" ]; then
  prefix=$(scripts/build-deps.sh "$static_host" | tail -1)
  flags+=(-DVELMORA_STATIC_PREFIX="$prefix")
  if [ "$(cat "$dir/configured-prefix" 2>/dev/null)" != "$prefix" ]; then
    fresh=(--fresh)
  fi
fi
cmake "${fresh[@]}" -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
if [ -n "${static_host:-}" ]; then
  echo "$prefix" > "$dir/configured-prefix"
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
