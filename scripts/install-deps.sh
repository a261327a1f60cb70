#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin ca-certificates
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm haproxy tmux golang-go golang-github-lucas-clemente-quic-go-dev python3-prometheus-client
  openssh-server openssh-client python3-matplotlib
  # The bench across an emulated internet path (bench/run --wan).
  vde2 nftables iproute2 iputils-ping ethtool
  # The release build's static libraries are built from Debian's source packages (scripts/build-deps.sh).
  dpkg-dev autoconf automake libtool m4 gettext autopoint texinfo
)

# A newer Node.js may come from elsewhere than Debian (with npm inside): accept any node and npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  wanted=()
  for p in "${packages[@]}"; do
    case "$p" in nodejs|npm) ;; *) wanted+=("$p") ;; esac
  done
  packages=("${wanted[@]}")
fi
"$(dirname "$0")/install-missing.sh" "${packages[@]}"
