#!/usr/bin/env bash
# Builds every package a user downloads into dist/ and ends by listing them with their sizes:
#   velmora-agent-VERSION-linux-x86_64.tar.gz   one static program (no shared library at all, not
#   velmora-agent-VERSION-linux-aarch64.tar.gz  even the C library), README, LICENSE, notices
#   velmora-agent_VERSION_amd64.deb             the same program in /usr/bin, with its documentation
#   velmora-agent_VERSION_arm64.deb
#   velmora-agent-VERSION-windows-x86_64.zip    velmora-agent.exe, README.txt, LICENSE, notices
#   SHA256SUMS                                  over all of them
# The version is the one of CMakeLists.txt's project(). The x86-64 program is the release build
# that the test suite tests (build/); scripts/test-packages.sh tests the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(scripts/project-version.sh)

scripts/install-deps.sh
scripts/install-release-tools.sh
scripts/build.sh release velmora-agent
scripts/build.sh aarch64 velmora-agent
windows_zip=$(scripts/build-windows.sh | tail -1)

dist=$PWD/dist
work=$PWD/build-packages
rm -rf "$dist" "$work"
mkdir -p "$dist" "$work"

# check_static PROGRAM MACHINE: fails unless `file` calls it a static ELF program for MACHINE.
check_static() {
  local kind; kind=$(file -b "$1")
  if [[ "$kind" != *"$2"* || "$kind" != *"statically linked"* ]]; then
    echo "$1 is not a statically linked $2 program: $kind" >&2
    exit 1
  fi
}

# linux_packages HOST DEB_ARCH MACHINE TARBALL_ARCH BUILD_DIR STRIP
linux_packages() {
  local host=$1 deb_arch=$2 machine=$3 arch=$4 build_dir=$5 strip=$6
  local program=$work/$arch/velmora-agent
  mkdir -p "$work/$arch"
  "$strip" -o "$program" "$build_dir/agent/velmora-agent"
  check_static "$program" "$machine"
  scripts/third-party-notices.sh "$host" "$(cat "$build_dir/configured-prefix")" > "$work/$arch/THIRD-PARTY-NOTICES"

  # The tarball: one folder with the program and its papers.
  local name=velmora-agent-$version-linux-$arch
  local stage=$work/$arch/tar/$name
  mkdir -p "$stage"
  install -m 0755 "$program" "$stage/velmora-agent"
  install -m 0644 scripts/linux/README-linux.txt "$stage/README.txt"
  install -m 0644 LICENSE "$work/$arch/THIRD-PARTY-NOTICES" "$stage/"
  tar -C "$work/$arch/tar" --owner=0 --group=0 --numeric-owner -czf "$dist/$name.tar.gz" "$name"

  # The .deb: the program in /usr/bin, a systemd user unit for it; the licence and notices as
  # Debian's copyright file.
  local root=$work/$arch/deb
  local doc=$root/usr/share/doc/velmora-agent
  mkdir -p "$root/DEBIAN" "$root/usr/bin" "$doc" "$root/usr/share/lintian/overrides" "$root/usr/lib/systemd/user"
  install -m 0755 "$program" "$root/usr/bin/velmora-agent"
  install -m 0644 scripts/linux/velmora-agent.service "$root/usr/lib/systemd/user/velmora-agent.service"
  { cat LICENSE; echo; cat "$work/$arch/THIRD-PARTY-NOTICES"; } > "$doc/copyright"
  chmod 0644 "$doc/copyright"
  gzip -9n < scripts/linux/README-linux.txt > "$doc/README.gz"
  sed "s/@VERSION@/$version/" scripts/linux/debian-changelog | gzip -9n > "$doc/changelog.gz"
  # Static on purpose: the one program runs on every distribution, so it needs no library; the
  # libraries inside it, and where their sources are, are listed in the copyright file.
  cat > "$root/usr/share/lintian/overrides/velmora-agent" <<'EOF'
# One static program for every distribution: the libraries are linked in on purpose, each listed
# with its licence and source in /usr/share/doc/velmora-agent/copyright.
velmora-agent: statically-linked-binary [usr/bin/velmora-agent]
velmora-agent: embedded-library gmp [usr/bin/velmora-agent]
EOF
  chmod 0644 "$doc"/*.gz "$root/usr/share/lintian/overrides/velmora-agent"
  local size; size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$deb_arch/" -e "s/@SIZE@/$size/" scripts/linux/debian-control > "$root/DEBIAN/control"
  (cd "$root" && find usr -type f -exec md5sum {} + | sort -k2 > DEBIAN/md5sums)
  chmod -R u=rwX,go=rX "$root"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$dist/velmora-agent_${version}_$deb_arch.deb" >/dev/null
  # lintian's errors fail the release; its warnings are shown.
  lintian --fail-on error "$dist/velmora-agent_${version}_$deb_arch.deb"
}

linux_packages "$(gcc -dumpmachine)" amd64 "x86-64" x86_64 build strip
linux_packages aarch64-linux-gnu arm64 "ARM aarch64" aarch64 build-aarch64 aarch64-linux-gnu-strip
cp "$windows_zip" "$dist/"

(cd "$dist" && sha256sum -- *.tar.gz *.deb *.zip > SHA256SUMS)
echo "Packages in $dist:"
(cd "$dist" && ls -l -- *.tar.gz *.deb *.zip SHA256SUMS | awk '{printf "  %-48s %10d bytes\n", $NF, $5}')
