#!/usr/bin/env bash
# Builds the Windows x86-64 agent: scripts/build-windows.sh [--tests]
#
# Installs the cross compiler and Wine (Debian's packages), builds the libraries from Debian's own
# source packages once into a cache outside the work tree (scripts/build-deps.sh: VELMORA_DEPS_CACHE,
# by default ~/.cache/velmora-deps; reused while the source versions and the recipe stay the same), then
# a static velmora-agent.exe that needs no DLL beside Windows' own, and a zip of it with a short
# README for Windows users. With --tests the unit tests are built too (build-windows/, run under
# Wine by scripts/test-windows.sh). The last two lines of output name the .exe and the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
tests=OFF
case "${1:-}" in
  "") ;;
  --tests) tests=ON ;;
  *) echo "usage: scripts/build-windows.sh [--tests]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
scripts/windows/install-cross-tools.sh

prefix=$(scripts/build-deps.sh x86_64-w64-mingw32 | tail -1)

dir=build-windows
# A new prefix (new source versions or recipe) invalidates what the last configure found in it.
fresh=()
if [ "$(cat "$dir/configured-prefix" 2>/dev/null)" != "$prefix" ]; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DVELMORA_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=$tests -DVELMORA_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
echo "$prefix" > "$dir/configured-prefix"
cmake --build "$dir" -j "$jobs"

exe=$PWD/$dir/agent/velmora-agent.exe
x86_64-w64-mingw32-strip "$exe"
scripts/windows/check-imports.sh "$exe"

# The zip: one folder with the program, a README that names that folder, the licence and the
# notices of the libraries linked in, all with Windows line ends, so that Notepad shows them right.
version=$(scripts/project-version.sh)
stage=$dir/package/velmora-agent-$version-windows-x86_64
rm -rf "$dir/package"
mkdir -p "$stage"
cp "$exe" "$stage/"
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' scripts/windows/README-windows.txt > "$stage/README.txt"
sed 's/$/\r/' LICENSE > "$stage/LICENSE.txt"
scripts/third-party-notices.sh x86_64-w64-mingw32 "$prefix" | sed 's/$/\r/' > "$stage/THIRD-PARTY-NOTICES.txt"
zip_file=$PWD/$dir/velmora-agent-$version-windows-x86_64.zip
rm -f "$zip_file"
(cd "$dir/package" && zip -qr "$zip_file" "$(basename "$stage")")

echo "$exe"
echo "$zip_file"
