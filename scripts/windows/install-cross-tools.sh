#!/usr/bin/env bash
# Installs what the Windows build and its tests need beside the Linux build's packages (which
# scripts/install-deps.sh installs, the tools that rebuild Debian's sources among them): the
# mingw-w64 cross compiler (posix threads), Wine, and zip.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 zip file
)
"$(dirname "$0")/../install-missing.sh" "${packages[@]}"
