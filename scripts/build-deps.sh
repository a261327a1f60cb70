#!/usr/bin/env bash
# Builds the agent's libraries as static libraries for one target, from Debian 12's own source
# packages, into a prefix outside the work tree: scripts/build-deps.sh HOST [CACHE_ROOT]
#
# HOST is the target's triplet:
#   x86_64-w64-mingw32   Windows x86-64: every library (Windows has none of Debian's);
#   x86_64-linux-gnu,
#   aarch64-linux-gnu    static Linux programs: only what Debian has no static library of. Its
#                        libngtcp2.a, libnettle.a, libhogweed.a and libgmp.a serve (for arm64
#                        through multiarch), but its libgnutls.a needs p11-kit, which has none; so
#                        GnuTLS (without p11-kit), and fmt and spdlog (shared only in Debian), are
#                        built here, and Google Benchmark for the machine's own target.
# CACHE_ROOT defaults to VELMORA_DEPS_CACHE, or ~/.cache/velmora-deps. The prefix is
# CACHE_ROOT/prefix-HOST-<key>, the key naming the source versions, this recipe and the compiler,
# so that a second run (and CI on the same machine) reuses it and a change of either builds a new
# one. The prefix path is printed on the last line of standard output.
set -euo pipefail

host=${1:?usage: build-deps.sh HOST [CACHE_ROOT]}
root=${2:-${VELMORA_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-deps}}
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
toolchains=$here/../cmake/toolchains
case "$host" in
  x86_64-w64-mingw32) system=windows; tool_suffix=-posix ;;
  x86_64-linux-gnu|aarch64-linux-gnu) system=linux; tool_suffix= ;;
  *) echo "build-deps.sh: unknown target $host (x86_64-w64-mingw32, x86_64-linux-gnu, aarch64-linux-gnu)" >&2; exit 2 ;;
esac
native=$(gcc -dumpmachine)
mkdir -p "$root"
root=$(cd "$root" && pwd)

# Source packages, fetched with the ordinary apt client through a private configuration (with
# deb-src added) that leaves the machine's own apt set-up alone. Every target's key names all of
# them: the Linux targets compile against the headers of the static libraries Debian ships.
packages=(gmp nettle gnutls28 ngtcp2 fmtlib spdlog googletest nlohmann-json3 cli11 benchmark)
apt_dir=$root/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial"
apt_opts=(-o Dir::Etc::sourcelist=- -o "Dir::Etc::sourceparts=$apt_dir/sources" -o "Dir::State::Lists=$apt_dir/lists"
          -o APT::Sandbox::User=root)
# Several targets may be built side by side: one of them refreshes the lists at a time.
exec 9>"$apt_dir/lock"
flock 9
if [ -z "$(ls "$apt_dir/lists" | grep -i sources || true)" ] || [ -n "${VELMORA_DEPS_REFRESH:-}" ]; then
  found=""
  for f in /etc/apt/sources.list.d/*.sources; do
    if grep -q "debian.org/debian\|/debian$" "$f" 2>/dev/null; then
      sed 's/^Types: deb$/Types: deb deb-src/' "$f" > "$apt_dir/sources/$(basename "$f")"
      found=1
    fi
  done
  if [ -z "$found" ]; then
    echo "No Debian entry in /etc/apt/sources.list.d/*.sources: cannot find the source packages" >&2
    exit 1
  fi
  apt-get "${apt_opts[@]}" update -qq
fi
flock -u 9

version_of() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -V | tail -1
}
declare -A version
# The recipe is this script and the target's toolchain file (a cross target has one).
recipe=("$0")
if [ -f "$toolchains/$host.cmake" ]; then recipe+=("$toolchains/$host.cmake"); fi
key_text="recipe $(cat "${recipe[@]}" | sha256sum | cut -c1-16) target $host compiler $($host-g++$tool_suffix -dumpversion)"
for p in "${packages[@]}"; do
  version[$p]=$(version_of "$p")
  if [ -z "${version[$p]}" ]; then
    echo "The source package $p is not known to apt" >&2
    exit 1
  fi
  key_text+=" $p=${version[$p]}"
done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$root/prefix-$host-$key
if [ -f "$prefix/.complete" ]; then
  echo "Libraries for $host: reusing $prefix" >&2
  echo "$prefix"
  exit 0
fi

work=$root/work-$host-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
logs=$work/logs
mkdir -p "$logs"
echo "Libraries for $host: building into $prefix ($key_text)" >&2

fetch() {  # fetch PACKAGE: unpacks the source with Debian's patches applied, prints its folder
  local p=$1
  (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq --download-only "$p=${version[$p]}" >/dev/null 2>&1 &&
   dpkg-source -x --no-check "${p}_${version[$p]#*:}.dsc" "$p-src" >/dev/null)
  # What the packages' notices are made from: Debian's copyright file and the exact source version.
  mkdir -p "$prefix/share/velmora-notices/$p"
  cp "$work/src/$p-src/debian/copyright" "$prefix/share/velmora-notices/$p/copyright"
  echo "${version[$p]}" > "$prefix/share/velmora-notices/$p/version"
  echo "$work/src/$p-src"
}

export CC=$host-gcc$tool_suffix CXX=$host-g++$tool_suffix AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
if [ "$system" = windows ]; then
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
  cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchains/x86_64-w64-mingw32.cmake" -DVELMORA_WINDOWS_PREFIX="$prefix")
else
  # Debian's own static libraries of this target (multiarch), after the ones built here.
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/lib/$host/pkgconfig:/usr/share/pkgconfig
  cmake_cross=()
  if [ "$host" != "$native" ]; then
    cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchains/$host.cmake")
  fi
  cmake_cross+=(-DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$prefix")
fi
export PKG_CONFIG_PATH=
autotools=(--host=$host --prefix="$prefix" --enable-static --disable-shared)
cmake_cross=(-G Ninja "${cmake_cross[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
             -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)

build_gmp() {
  local s; s=$(fetch gmp)
  # Debian's source lacks the manual: leave its folder out of the build.
  sed -i 's/^\(SUBDIRS = .*\) doc\b/\1/' "$s/Makefile.in"
  sed -i 's| doc/Makefile||' "$s/configure"
  (cd "$s" && ./configure "${autotools[@]}" CC_FOR_BUILD=gcc && make -j"$jobs" && make install)
}

build_nettle() {
  local s; s=$(fetch nettle)
  (cd "$s" && ./configure "${autotools[@]}" --disable-documentation --disable-openssl \
     CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" && make -j"$jobs" && make install)
}

build_gnutls() {
  local s; s=$(fetch gnutls28)
  # Debian's patches touch the build files (a gnulib module is added): regenerate them as
  # Debian's own build does, without the documentation tools.
  (cd "$s" && GTKDOCIZE="echo skipped gtkdocize" autoreconf -f -i >/dev/null 2>&1)
  (cd "$s" && ./configure "${autotools[@]}" --with-included-libtasn1 --with-included-unistring \
     --without-p11-kit --without-idn --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
     --disable-tools --disable-doc --disable-tests --disable-manpages --disable-cxx --disable-nls --disable-guile \
     --disable-libdane --disable-gtk-doc --disable-valgrind-tests --disable-full-test-suite \
     CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" && make -j"$jobs" && make install)
  # On Windows the header marks GnuTLS's exported variables (gnutls_free and friends) as imported
  # from its DLL; linked statically they are ordinary variables.
  [ "$system" = linux ] || sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' "$prefix/include/gnutls/gnutls.h"
}

build_ngtcp2() {
  local s; s=$(fetch ngtcp2)
  cmake -S "$s" -B "$s/build" "${cmake_cross[@]}" -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  cmake --build "$s/build" -j "$jobs" --target ngtcp2_static ngtcp2_crypto_gnutls_static
  cmake --install "$s/build"
  # The static libraries carry a suffix that their pkg-config files do not name.
  mv "$prefix/lib/libngtcp2_static.a" "$prefix/lib/libngtcp2.a"
  mv "$prefix/lib/libngtcp2_crypto_gnutls_static.a" "$prefix/lib/libngtcp2_crypto_gnutls.a"
}

build_cmake_package() {  # build_cmake_package PACKAGE CMAKE_OPTIONS...
  local p=$1; shift
  local s; s=$(fetch "$p")
  cmake -S "$s" -B "$s/build" "${cmake_cross[@]}" "$@"
  cmake --build "$s/build" -j "$jobs"
  cmake --install "$s/build"
}

upstream_version() {  # upstream_version PACKAGE: its version without Debian's epoch and revision
  local v=${version[$1]#*:}
  echo "${v%-*}"
}

build_fmt_spdlog() {
  build_cmake_package fmtlib -DFMT_DOC=OFF -DFMT_TEST=OFF
  build_cmake_package spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DCMAKE_PREFIX_PATH="$prefix"
}

build_others() {
  build_fmt_spdlog
  build_cmake_package googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  build_cmake_package nlohmann-json3 -DJSON_BuildTests=OFF
  build_cmake_package cli11 -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
  # Asio is headers only and the same for every system: the machine's own copy serves.
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
}

build_linux_others() {
  build_fmt_spdlog
  # The benchmarks are built for the machine the build runs on only.
  if [ "$host" = "$native" ]; then
    build_cmake_package benchmark -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
      -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF -DBENCHMARK_USE_BUNDLED_GTEST=OFF \
      -DGIT_VERSION="$(upstream_version benchmark)"
  fi
}

run_logged() {  # run_logged NAME: runs build_NAME with its output in a log, shown when it fails
  local name=$1 started=$SECONDS
  if ! "build_$name" >"$logs/$name.log" 2>&1; then
    tail -40 "$logs/$name.log" >&2
    echo "Building $name for $host failed; the whole log is $logs/$name.log" >&2
    return 1
  fi
  echo "  $name: $((SECONDS - started)) s" >&2
}

# Two chains in parallel: the TLS stack, each library needing the one before, and the rest.
if [ "$system" = windows ]; then
  tls_stack() { run_logged gmp && run_logged nettle && run_logged gnutls && run_logged ngtcp2; }
  others() { run_logged others; }
else
  tls_stack() { run_logged gnutls; }
  others() { run_logged linux_others; }
fi
tls_stack & tls_pid=$!
others & others_pid=$!
status=0
wait "$tls_pid" || status=1
wait "$others_pid" || status=1
if [ "$status" -ne 0 ]; then
  exit 1
fi
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
