#!/usr/bin/env bash
# Cross-builds the agent's libraries for Windows x86-64 as static libraries, from Debian 12's own
# source packages, into a prefix outside the work tree: scripts/windows/build-deps.sh PREFIX_ROOT
#
# The prefix is PREFIX_ROOT/<key>, the key naming the source versions and this recipe, so that a
# second run (and CI on the same machine) reuses it and a change of either builds a new one. The
# prefix path is printed on the last line of standard output.
set -euo pipefail

root=${1:?usage: build-deps.sh PREFIX_ROOT}
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$root"
root=$(cd "$root" && pwd)

# Source packages, fetched with the ordinary apt client through a private configuration (with
# deb-src added) that leaves the machine's own apt set-up alone.
packages=(gmp nettle gnutls28 ngtcp2 fmtlib spdlog googletest nlohmann-json3 cli11)
apt_dir=$root/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial"
apt_opts=(-o Dir::Etc::sourcelist=- -o "Dir::Etc::sourceparts=$apt_dir/sources" -o "Dir::State::Lists=$apt_dir/lists"
          -o APT::Sandbox::User=root)
if [ -z "$(ls "$apt_dir/lists" | grep -i sources || true)" ] || [ -n "${VELMORA_WINDOWS_DEPS_REFRESH:-}" ]; then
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

version_of() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -V | tail -1
}
declare -A version
key_text="recipe $(cat "$0" "$here/../../cmake/toolchains/x86_64-w64-mingw32.cmake" | sha256sum | cut -c1-16) compiler $($host-g++-posix -dumpversion)"
for p in "${packages[@]}"; do
  version[$p]=$(version_of "$p")
  if [ -z "${version[$p]}" ]; then
    echo "The source package $p is not known to apt" >&2
    exit 1
  fi
  key_text+=" $p=${version[$p]}"
done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$root/prefix-$key
if [ -f "$prefix/.complete" ]; then
  echo "Windows libraries: reusing $prefix" >&2
  echo "$prefix"
  exit 0
fi

work=$root/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
logs=$work/logs
mkdir -p "$logs"
echo "Windows libraries: building into $prefix ($key_text)" >&2

fetch() {  # fetch PACKAGE: unpacks the source with Debian's patches applied, prints its folder
  local p=$1
  (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq --download-only "$p=${version[$p]}" >/dev/null 2>&1 &&
   dpkg-source -x --no-check "${p}_${version[$p]#*:}.dsc" "$p-src" >/dev/null)
  echo "$work/src/$p-src"
}

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
autotools=(--host=$host --prefix="$prefix" --enable-static --disable-shared)
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/toolchains/x86_64-w64-mingw32.cmake"
             -DVELMORA_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release
             -DBUILD_SHARED_LIBS=OFF)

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
  # The header marks GnuTLS's exported variables (gnutls_free and friends) as imported from its
  # DLL; linked statically they are ordinary variables.
  sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' "$prefix/include/gnutls/gnutls.h"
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

build_others() {
  build_cmake_package fmtlib -DFMT_DOC=OFF -DFMT_TEST=OFF
  build_cmake_package spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DCMAKE_PREFIX_PATH="$prefix"
  build_cmake_package googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  build_cmake_package nlohmann-json3 -DJSON_BuildTests=OFF
  build_cmake_package cli11 -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
  # Asio is headers only and the same for every system: the machine's own copy serves.
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
}

run_logged() {  # run_logged NAME: runs build_NAME with its output in a log, shown when it fails
  local name=$1 started=$SECONDS
  if ! "build_$name" >"$logs/$name.log" 2>&1; then
    tail -40 "$logs/$name.log" >&2
    echo "Building $name for Windows failed; the whole log is $logs/$name.log" >&2
    return 1
  fi
  echo "  $name: $((SECONDS - started)) s" >&2
}

# Two chains in parallel: the TLS stack, each library needing the one before, and the rest.
gmp_nettle_gnutls_ngtcp2() { run_logged gmp && run_logged nettle && run_logged gnutls && run_logged ngtcp2; }
gmp_nettle_gnutls_ngtcp2 & tls_chain=$!
run_logged others & others=$!
status=0
wait "$tls_chain" || status=1
wait "$others" || status=1
if [ "$status" -ne 0 ]; then
  exit 1
fi
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
