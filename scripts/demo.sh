#!/usr/bin/env bash
# The whole path on one machine: a Java and a Bedrock game server (third-party implementations from
# npm), the local Edge with a public port for each, a local control plane that pairs the agent
# (`velmora-agent login`), and `velmora-agent run` relaying both tunnels with the saved
# configuration. Shows a player's status ping going through each public port, then keeps everything
# running until Ctrl+C and stops exactly the processes it started.
#
#   bash scripts/demo.sh            installs what is missing, builds, starts, shows, waits
#   DEMO_EXIT=1 bash scripts/demo.sh   the same, but stops right after the pings (for scripts)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
bash scripts/setup-peers.sh
# Only the three programs the demo runs, not the tests and benchmarks.
scripts/build.sh release velmora-agent velmora-local-edge velmora-local-control

agent=$root/build/agent/velmora-agent
edge=$root/build/edge/velmora-local-edge
control=$root/build/control/velmora-local-control
peers=$root/tests/interop/peers
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")

pids=()
names=()
stop_all() {
  local status=$?
  trap - EXIT INT TERM
  if [ ${#pids[@]} -gt 0 ]; then
    echo
    echo "Stopping what the demo started:"
    for i in "${!pids[@]}"; do
      if kill -0 "${pids[$i]}" 2>/dev/null; then
        echo "  ${names[$i]} (pid ${pids[$i]})"
        kill "${pids[$i]}" 2>/dev/null || true
      fi
    done
    # Give each a moment to end on its own, then make sure.
    for _ in $(seq 50); do
      alive=0
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ $alive -eq 0 ] && break
      sleep 0.1
    done
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
  fi
  # Logs stay for a look when something went wrong.
  if [ $status -eq 0 ] || [ $status -eq 130 ]; then rm -rf "$work"; else echo "Logs kept in $work" >&2; fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# start NAME LOGFILE COMMAND...: runs a process in the background, logging to LOGFILE.
start() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  pids+=($!)
  names+=("$name")
}

# wait_for LOGFILE REGEX SECONDS: waits until the log holds a line matching REGEX; prints the match.
wait_for() {
  local log=$1 regex=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    if grep -Eo "$regex" "$log" 2>/dev/null | head -1 | grep .; then return 0; fi
    sleep 0.1
  done
  echo "Timed out waiting for \"$regex\" in $log:" >&2
  cat "$log" >&2
  return 1
}

# free_port tcp|udp: a loopback port that nothing uses right now.
free_port() {
  node -e '
    const done = (s) => { console.log(s.address().port); s.close(); };
    if (process.argv[1] === "tcp") { const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => done(s)); }
    else { const s = require("dgram").createSocket("udp4"); s.bind(0, "127.0.0.1", () => done(s)); }' "$1"
}

echo "Starting the game servers (minecraft-protocol for Java, jsp-raknet for Bedrock)..."
start "Java game server" "$work/java.log" node "$peers/java-status-server.js" 0
start "Bedrock game server" "$work/bedrock.log" node "$peers/raknet-server.js" 0
java_port=$(wait_for "$work/java.log" 'READY [0-9]+' 20 | cut -d' ' -f2)
bedrock_port=$(wait_for "$work/bedrock.log" 'READY [0-9]+' 20 | cut -d' ' -f2)

# The public ports are chosen here, so that the tunnel list the agent prints names the address a
# player really types: 127.0.0.1 and the port the Edge listens on.
java_public=$(free_port tcp)
bedrock_public=$(free_port udp)
cat >"$work/edge.json" <<JSON
{
  "listen": "127.0.0.1:0",
  "node_id": "demo-edge",
  "tokens": ["demo-token"],
  "state_dir": "$work/edge-state",
  "tunnels": [
    {"tunnel_id": 1, "protocol": "minecraft_java", "local_port": $java_port,
     "public_host": "127.0.0.1", "public_port": $java_public, "listen": "127.0.0.1:$java_public"},
    {"tunnel_id": 2, "protocol": "minecraft_bedrock", "local_port": $bedrock_port,
     "public_host": "127.0.0.1", "public_port": $bedrock_public, "listen": "127.0.0.1:$bedrock_public"}
  ]
}
JSON

echo "Starting the local Edge..."
start "local Edge" "$work/edge.log" "$edge" --config "$work/edge.json"
edge_addr=$(wait_for "$work/edge.log" 'edge listening addr="[^"]+"' 20 | sed -E 's/.*addr="([^"]+)"/\1/')
wait_for "$work/edge.log" 'tunnel_id=2 protocol="minecraft_bedrock" addr="[^"]+"' 20 >/dev/null

echo "Starting the local control plane, which hands out the Edge's address, token and CA on approval..."
echo demo-token >"$work/edge-token.txt"
start "local control plane" "$work/control.log" "$control" --listen 127.0.0.1:0 \
  --token-file "$work/edge-token.txt" --edge-addr "$edge_addr" --server-name localhost \
  --ca-cert-pem "$work/edge-state/ca.pem" --auto-approve-after 3
control_url=$(wait_for "$work/control.log" 'listening on http://[0-9.:]+' 20 | sed -E 's/.*listening on //')

echo
echo "Pairing this machine with velmora-agent login (the control plane approves it after 3s;"
echo "a person would open the Approve URL in a browser instead):"
"$agent" login --control-url "$control_url" --name demo-host --config "$work/agent-config.json"

echo
echo "Starting velmora-agent run with the saved configuration only..."
start "velmora-agent" "$work/agent.log" "$agent" run --config "$work/agent-config.json"
wait_for "$work/agent.log" 'Connected to demo-edge' 20 >/dev/null
sed -n '1,20p' "$work/agent.log"

echo
echo "A player's status ping through each public port:"
"$agent" probe --protocol minecraft-java --port "$java_public"
"$agent" probe --protocol minecraft-bedrock --port "$bedrock_public"
echo
echo "A minecraft-protocol client pinging and logging in through the Java tunnel:"
node "$peers/java-client.js" 127.0.0.1 "$java_public" demo_player

cat <<TEXT

Running (logs in $work):
  Java game server      127.0.0.1:$java_port      public port 127.0.0.1:$java_public
  Bedrock game server   127.0.0.1:$bedrock_port      public port 127.0.0.1:$bedrock_public
  local Edge            $edge_addr (QUIC)
  local control plane   $control_url (pairing)
  velmora-agent run     relaying both tunnels, credentials from $work/agent-config.json

Point a Minecraft Java client at 127.0.0.1:$java_public, or a Bedrock client at 127.0.0.1:$bedrock_public.
Press Ctrl+C to stop everything the demo started.
TEXT

if [ "${DEMO_EXIT:-0}" = 1 ]; then exit 0; fi
while :; do
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "${names[$i]} ended on its own; see $work" >&2
      exit 1
    fi
  done
  sleep 1
done
