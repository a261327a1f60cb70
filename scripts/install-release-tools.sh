#!/usr/bin/env bash
# Installs what scripts/release.sh and the package tests need beside the Linux and Windows builds'
# packages: the arm64 cross compiler, Debian's arm64 static libraries (multiarch: the arm64
# architecture is added to dpkg once), QEMU's user-mode emulator that runs arm64 programs here,
# lintian for the .debs and systemd-analyze for the unit they write.
set -euo pipefail

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
packages=(
  g++-aarch64-linux-gnu qemu-user-static lintian systemd file
  libngtcp2-dev:arm64 libngtcp2-crypto-gnutls-dev:arm64 nettle-dev:arm64 libgmp-dev:arm64
)
"$(dirname "$0")/install-missing.sh" "${packages[@]}"
