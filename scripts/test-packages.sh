#!/usr/bin/env bash
# Makes the packages (scripts/release.sh, into dist/) and tests each where it runs:
#   1. SHA256SUMS checks with sha256sum -c;
#   2. the static x86-64 program, unpacked from its tarball, inside an empty root (a chroot with
#      the program, /etc/hosts, /etc/resolv.conf, /dev and /proc only, in a mount namespace of its
#      own): it resolves the Edge's name through DNS (a name server of ours on loopback) and from
#      /etc/hosts, refuses the local Edge's certificate without the CA that signed it, verifies it
#      with that CA and relays a TCP and a UDP player;
#   3. the arm64 program under qemu-aarch64-static as the agent of the Linux build's integration
#      tests (build/, which must exist), as scripts/test-windows.sh runs the .exe under Wine;
#   4. the amd64 .deb: installed with dpkg -i, `velmora-agent --version` from PATH, its own user
#      unit and the one `service install` writes both accepted by systemd-analyze verify, removed
#      with dpkg -r, leaving none of its files behind.
# Needs root (chroot, mount, dpkg -i).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
version=$(scripts/project-version.sh)

if [ ! -x build/tests/integration_tests ] || [ ! -x build/edge/velmora-local-edge ]; then
  echo "The Linux build with its tests is needed first: scripts/build.sh release" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "The package tests need root: they chroot, mount and install the .deb" >&2
  exit 1
fi
scripts/release.sh

work=$(mktemp -d)
pids=()
deb_installed=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # A failed check leaves no package installed on this machine.
  if [ -n "$deb_installed" ]; then dpkg -r velmora-agent >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE PATTERN SECONDS: until a line of FILE matches the extended regex PATTERN.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -Eq "$2" "$1" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "No line matching '$2' in $1 within $3 s; it holds:" >&2
      cat "$1" >&2 || true
      return 1
    fi
    sleep 0.2
  done
}

echo "== SHA256SUMS"
(cd dist && sha256sum -c SHA256SUMS)

echo "== the static x86-64 program in an empty root"
tar -C "$work" -xzf "dist/velmora-agent-$version-linux-x86_64.tar.gz"
program=$work/velmora-agent-$version-linux-x86_64/velmora-agent
# The game servers, the local Edge (its certificate for a name that only the root's /etc/hosts
# knows) and the tunnels' public ports, all on loopback with ports the system picks.
python3 tests/packages/players.py serve 300 > "$work/servers.txt" & pids+=($!)
wait_for "$work/servers.txt" '^tcp [0-9]+ udp [0-9]+$' 20
read -r _ tcp_server _ udp_server < "$work/servers.txt"
edge_name=edge.velmora.test
cat > "$work/edge.json" <<EOF
{
  "listen": "127.0.0.1:0",
  "tokens": ["package-test-token"],
  "state_dir": "$work/edge-state",
  "tls": {"dns_names": ["$edge_name"], "ip_addresses": []},
  "tunnels": [
    {"tunnel_id": 1, "protocol": "minecraft_java", "local_port": $tcp_server,
     "public_host": "java.velmora.test", "public_port": 25565, "listen": "127.0.0.1:0"},
    {"tunnel_id": 2, "protocol": "minecraft_bedrock", "local_port": $udp_server,
     "public_host": "bedrock.velmora.test", "public_port": 19132, "listen": "127.0.0.1:0"}
  ]
}
EOF
build/edge/velmora-local-edge --config "$work/edge.json" > "$work/edge.log" 2>&1 & pids+=($!)
wait_for "$work/edge.log" 'tunnel listening.*tunnel_id=2' 20
edge_port=$(sed -n 's/.*edge listening.*addr="127\.0\.0\.1:\([0-9]*\)".*/\1/p' "$work/edge.log" | head -1)
tunnel_port() { sed -n "s/.*tunnel listening.*tunnel_id=$1 .*addr=\"127\.0\.0\.1:\([0-9]*\)\".*/\1/p" "$work/edge.log" | head -1; }
java_port=$(tunnel_port 1)
bedrock_port=$(tunnel_port 2)
if [ -z "$edge_port" ] || [ -z "$java_port" ] || [ -z "$bedrock_port" ]; then
  echo "The local Edge's log names no port for the Edge or a tunnel:" >&2
  cat "$work/edge.log" >&2
  exit 1
fi

root=$work/root
mkdir -p "$root/etc" "$root/dev" "$root/proc"
cp "$program" "$root/velmora-agent"
cp "$work/edge-state/ca.pem" "$root/ca.pem"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$edge_name" > "$root/etc/hosts"
# The name server is one of ours on loopback, so no question leaves this machine. Without
# nsswitch.conf the C library asks DNS first and reads /etc/hosts only when no name server answers.
dns_server=127.5.5.5
printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$dns_server" > "$root/etc/resolv.conf"
# in_root LOG AGENT_ARGS...: starts the agent in the root (in a mount namespace of its own, so that
# its mounts go with it), with nothing of the environment but HOME and the log filter, its output
# in LOG. The PID remembered is the agent's: each step execs the next.
in_root() {
  local log=$1; shift
  unshare --mount --propagation private sh -c '
    mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" &&
    exec env -i HOME=/ SPDLOG_LEVEL=debug "$(command -v chroot)" "$0" /velmora-agent "$@"' "$root" "$@" > "$log" 2>&1 &
  pids+=($!)
}
stop() {  # stop PID: ends an agent started by in_root, bounded
  kill "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
edge_args=(--server-name "$edge_name" --token package-test-token)

# The Edge found through DNS, under a name only the name server knows; without the CA that signed
# it, its certificate must be refused: the program's own roots are what it checks against, as
# there is no system store in the root.
dns_name=dns-edge.velmora.test
python3 tests/packages/players.py dns "$dns_server" "$dns_name" 120 > "$work/dns.txt" & pids+=($!)
dns_pid=$!
wait_for "$work/dns.txt" '^ready$' 20
in_root "$work/untrusted.log" run --edge "$dns_name:$edge_port" "${edge_args[@]}"
wait_for "$work/untrusted.log" "no trusted CA signed the Edge's certificate" 30
stop "${pids[-1]}"
stop "$dns_pid"

# The Edge found through /etc/hosts, now that no name server answers; verified with its CA.
in_root "$work/agent.log" run --edge "$edge_name:$edge_port" "${edge_args[@]}" --ca-cert /ca.pem
wait_for "$work/agent.log" 'tunnel_id=2' 30
if ! python3 tests/packages/players.py play "$java_port" "$bedrock_port" 30; then
  echo "The players were not relayed; the agent's log:" >&2
  cat "$work/agent.log" >&2
  exit 1
fi
stop "${pids[-1]}"
echo "from the empty root: found the Edge through DNS and /etc/hosts, refused it without its CA, relayed a TCP and a UDP player with it"

echo "== the arm64 program under qemu-aarch64-static: integration tests with it as the agent"
launcher=$PWD/build-aarch64/velmora-agent-under-qemu
cat > "$launcher" <<EOF
#!/bin/sh
# The arm64 agent under QEMU, for the Linux integration tests (written by scripts/test-packages.sh).
exec "$(command -v qemu-aarch64-static)" "$PWD/build-aarch64/agent/velmora-agent" "\$@"
EOF
chmod +x "$launcher"
# Left out: the slow ones (named *Slow*: load and long waits, run on the x86-64 build), as in the
# sanitizer stages; under the emulator the load test alone would take minutes. And, as artefacts
# of the launcher and the emulator rather than of the program: the unit that
# `service install` writes names the arm64 program itself, not the launcher the test expects; and
# QEMU's user mode runs posix_spawn's child as a plain fork, so a program that cannot be started
# comes back as exit status 127 instead of its error (a real arm64 system reports the error).
left_out='Slow|ServiceCommand\.(WithoutAUserManagerTheUnitIsWrittenAndTheCommandsPrinted|MissingSystemctlIsReportedLikeAnUnreachableOne)$'
(cd build && VELMORA_TEST_AGENT=$launcher ctest --output-on-failure -j "$((jobs * 2))" --timeout 600 -L integration -E "$left_out")

echo "== the .deb, installed with dpkg"
deb_installed=1
dpkg -i "dist/velmora-agent_${version}_amd64.deb"
files=$(dpkg-query -L velmora-agent)
if [ "$(command -v velmora-agent)" != /usr/bin/velmora-agent ]; then
  echo "velmora-agent on PATH is '$(command -v velmora-agent)', not the package's /usr/bin/velmora-agent" >&2
  exit 1
fi
said=$(velmora-agent --version)
case "$said" in
  "velmora-agent $version"*) echo "$said" ;;
  *) echo "velmora-agent --version said '$said', not velmora-agent $version" >&2; exit 1 ;;
esac
# service install on a saved configuration, in a home of its own. No user manager is reachable
# (no runtime directory, no session bus): it writes the unit and says how to start it.
home=$work/home
mkdir -p "$home/.config/velmora"
cat > "$home/.config/velmora/agent.json" <<EOF
{
  "agent_id": "package-test",
  "token": "package-test-token",
  "edge_addr": "$edge_name:$edge_port",
  "server_name": "$edge_name"
}
EOF
chmod 0600 "$home/.config/velmora/agent.json"
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/no-runtime" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" velmora-agent service install
unit=$home/.config/systemd/user/velmora-agent.service
if ! grep -q '^ExecStart="/usr/bin/velmora-agent" "run"' "$unit"; then
  echo "The unit does not start /usr/bin/velmora-agent run:" >&2
  cat "$unit" >&2
  exit 1
fi
systemd-analyze verify "$unit"
# The package's own unit, for `systemctl --user enable --now velmora-agent` without `service install`.
systemd-analyze verify /usr/lib/systemd/user/velmora-agent.service
dpkg -r velmora-agent
deb_installed=""
left=()
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done <<<"$files"
status=$(dpkg-query -W -f='${db:Status-Status}' velmora-agent 2>/dev/null || echo not-installed)
if [ ${#left[@]} -gt 0 ] || [ "$status" != not-installed ]; then
  echo "dpkg -r left the package behind (status $status): ${left[*]}" >&2
  exit 1
fi
echo "installed, ran, wrote a unit that systemd-analyze accepts, and removed cleanly"
