#!/usr/bin/env bash
# Installs what the Windows build and its tests need beside the Linux build's packages: the mingw-w64
# cross compiler (posix threads), Wine, and the tools that unpack and rebuild Debian's sources.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  dpkg-dev autoconf automake libtool m4 gettext autopoint texinfo zip file
)
"$(dirname "$0")/../install-missing.sh" "${packages[@]}"
