#!/usr/bin/env bash
# Writes the THIRD-PARTY-NOTICES of one package to standard output: the licence texts, as Debian's
# copyright files give them, of every library linked into the agent program for that target, and
# where each library's unmodified source is.
#   scripts/third-party-notices.sh HOST PREFIX
# HOST is a target of scripts/build-deps.sh; PREFIX the libraries it built for that target, which
# keep the copyright file and version of each source package they were built from.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:?usage: third-party-notices.sh HOST PREFIX}
prefix=${2:?usage: third-party-notices.sh HOST PREFIX}
version=$(scripts/project-version.sh)

# What the program links, per target: "NAME|built SOURCE_PACKAGE" for a library built by
# scripts/build-deps.sh from Debian's source, "NAME|debian BINARY_PACKAGE" for one of Debian's own
# builds used as it is (a static library, headers, or the compiled-in root certificates).
case "$host" in
  x86_64-linux-gnu|aarch64-linux-gnu)
    arch=$([ "$host" = aarch64-linux-gnu ] && echo :arm64 || echo "")
    libc=$([ "$host" = aarch64-linux-gnu ] && echo libc6-dev-arm64-cross || echo libc6-dev)
    cxx=$([ "$host" = aarch64-linux-gnu ] && echo libstdc++-12-dev-arm64-cross || echo libstdc++-12-dev)
    libraries=(
      "GnuTLS, with the libtasn1 and libunistring it includes|built gnutls28"
      "Nettle and hogweed|debian nettle-dev$arch"
      "GMP, the GNU multiple precision arithmetic library|debian libgmp-dev$arch"
      "ngtcp2 and its GnuTLS helper library|debian libngtcp2-dev$arch"
      "fmt|built fmtlib"
      "spdlog|built spdlog"
      "The GNU C library|debian $libc"
      "GCC's runtime libraries, libstdc++, libgcc and libatomic (GPL 3 with the GCC Runtime Library Exception)|debian $cxx"
      "JSON for Modern C++, nlohmann-json (headers, compiled in)|debian nlohmann-json3-dev"
      "CLI11 (headers, compiled in)|debian libcli11-dev"
    ) ;;
  x86_64-w64-mingw32)
    libraries=(
      "GnuTLS, with the libtasn1 and libunistring it includes|built gnutls28"
      "Nettle and hogweed|built nettle"
      "GMP, the GNU multiple precision arithmetic library|built gmp"
      "ngtcp2 and its GnuTLS helper library|built ngtcp2"
      "fmt|built fmtlib"
      "spdlog|built spdlog"
      "The mingw-w64 runtime and its POSIX threads library (winpthreads)|debian mingw-w64-x86-64-dev"
      "GCC's runtime libraries, libstdc++, libgcc and libatomic (GPL 3 with the GCC Runtime Library Exception)|debian gcc-mingw-w64-base"
      "JSON for Modern C++, nlohmann-json (headers, compiled in)|built nlohmann-json3"
      "CLI11 (headers, compiled in)|built cli11"
    ) ;;
  *) echo "third-party-notices.sh: unknown target $host" >&2; exit 2 ;;
esac
libraries+=(
  "Asio (headers, compiled in)|debian libasio-dev"
  "Mozilla's root certificates from ca-certificates (compiled in as the public roots)|debian ca-certificates"
)

rule=$(printf '%.0s=' {1..78})
cat <<EOF
velmora-agent $version ($host): third-party notices
$rule

The agent's own code is under the MIT licence (the file LICENSE). The program is linked, statically,
with the libraries below. Each one is listed with the Debian 12 package it comes from and that
package's copyright file, which holds the licence texts.

None of these libraries was modified. A library "built from the source package NAME VERSION" was
compiled from Debian's source package of that exact version, with Debian's own patches and nothing
else; the others are Debian's own builds of the named binary package. Every such source is what
\`apt-get source NAME=VERSION\` fetches from Debian's archive, which keeps every version it has
published. GnuTLS, Nettle, GMP and the C libraries are under the GNU Lesser General Public
Licence: the agent's source, whose scripts/release.sh builds this package, lets anyone relink the
program with a modified version of any of them.

EOF
for entry in "${libraries[@]}"; do
  name=${entry%%|*}
  read -r kind package <<<"${entry#*|}"
  if [ "$kind" = built ]; then
    notes=$prefix/share/velmora-notices/$package
    if [ ! -f "$notes/copyright" ]; then
      echo "third-party-notices.sh: $prefix has no copyright file of $package: build it with scripts/build-deps.sh $host" >&2
      exit 1
    fi
    source_version=$(cat "$notes/version")
    origin="Built from the Debian 12 source package $package $source_version (apt-get source $package=$source_version)."
    copyright=$notes/copyright
  else
    if ! dpkg-query -W "$package" >/dev/null 2>&1; then
      echo "third-party-notices.sh: the package $package is not installed" >&2
      exit 1
    fi
    read -r binary_version binary_arch source_package source_version \
      < <(dpkg-query -W -f='${Version} ${Architecture} ${source:Package} ${source:Version}\n' "$package")
    origin="Debian 12's binary package ${package%:*} $binary_version ($binary_arch), built from the source package $source_package $source_version (apt-get source $source_package=$source_version)."
    copyright=/usr/share/doc/${package%:*}/copyright
  fi
  printf '%s\n%s\n%s\n\n' "$rule" "$name" "$rule"
  printf '%s\n\n' "$origin"
  cat "$copyright"
  echo
done
