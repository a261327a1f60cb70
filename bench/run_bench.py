#!/usr/bin/env python3
"""The data plane end to end, beside its baselines, on loopback.

Starts the local Edge, `velmora-agent run`, the bench servers (bench_traffic serve) and an sshd on
a loopback port with throwaway keys, then measures every scenario with the same traffic program
over the direct path, an SSH tunnel and the agent, alternating the paths within each round so that
the machine's load hits all of them. Writes RESULTS.md (figures between the markers), results.json
and latency.png into --out.

    bench/run_bench.py --build build [--out bench] [--edge local,quic-go] [--smoke | --idle-only | --game-only]

--edge names the Edges the agent is measured through: the local Edge (the default) and the Edge on
quic-go that the interop test builds (build/tests/quic-go-edge, run with -relay), each with an
agent of its own, beside the same baselines in the same rounds.

bench/run builds the release flavour first and then calls this; see bench/README.md.
"""

import argparse
import getpass
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024
GIB = 1024 * MIB
LOOPBACK = "127.0.0.1"
# Streams the agent lets the Edge have open at once (quic::Settings::max_concurrent_bidi_streams): one
# per Java player.
STREAM_LIMIT = 1000
BEGIN_MARK = "<!-- figures: written by bench/run_bench.py -->"
END_MARK = "<!-- end of figures -->"
# One colour per path in every plot.
PATH_COLOURS = {"direct": "tab:blue", "ssh": "tab:orange", "agent": "tab:green", "agent-quic-go": "tab:red"}
# Each Edge the agent can be measured through: the name of its path in the results (and of its
# agent's and Edge's processes), and its section of RESULTS.md.
EDGES = {"local": dict(path="agent", edge="edge", marks=(BEGIN_MARK, END_MARK)),
         "quic-go": dict(path="agent-quic-go", edge="edge-quic-go",
                         marks=("<!-- quic-go Edge figures: written by bench/run_bench.py --edge quic-go -->",
                                "<!-- end of quic-go Edge figures -->"))}
# Through the quic-go Edge: at least this share of ssh -L's bulk throughput, at most this agent CPU.
QUIC_GO_TARGETS = dict(ssh_ratio=1.0, cpu_s_per_gib=4)

# Scenario sizes: the full run judges the targets, the smoke run only shows that everything runs.
FULL = dict(rounds=3, bulk_bytes=1 * GIB, players=100, hz=20, game_seconds=10, idle_seconds=30, hold_seconds=3)
SMOKE = dict(rounds=1, bulk_bytes=16 * MIB, players=10, hz=20, game_seconds=2, idle_seconds=3, hold_seconds=2)


class Process:
    """A child process we started, ended by its PID."""

    def __init__(self, args, log, **kwargs):
        self.log = open(log, "w")
        self.popen = subprocess.Popen(args, stdout=kwargs.pop("stdout", self.log), stderr=self.log, **kwargs)

    @property
    def pid(self):
        return self.popen.pid

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=10)
        self.log.close()


def wait_until(check, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise SystemExit(f"bench: {what} within {limit} s")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def tcp_accepts(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=0.5):
            return True
    except OSError:
        return False


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


def cpu_ns(pid):
    """CPU time of all of pid's threads in nanoseconds (schedstat): an idle process uses less than
    one clock tick in a minute, far below what cpu_seconds can tell."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def status_value(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def wakeups(pid):
    """Context switches of all threads: each one is the thread going to sleep and being woken."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kib(pids):
    return sum(status_value(p, "VmRSS") for p in pids if Path(f"/proc/{p}").exists())


def machine_load():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return sum(values), values[7] if len(values) > 7 else 0


def percentile(samples, p):
    if not samples:
        return float("nan")
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


class Bench:
    def __init__(self, build, work, sizes):
        self.build = Path(build).resolve()
        self.work = Path(work)
        self.sizes = sizes
        self.processes = []
        # Per Edge measured: its path name -> dict(agent, edge, tcp_port, udp_port).
        self.edges = {}
        self.traffic = str(self.build / "bench" / "bench_traffic")

    def start(self, args, name, **kwargs):
        process = Process(args, self.work / f"{name}.log", **kwargs)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.processes):
            process.stop()

    # --- set-up -------------------------------------------------------------------------------

    def start_servers(self):
        self.servers = self.start([self.traffic, "serve"], "servers", stdout=subprocess.PIPE)
        ports = json.loads(self.servers.popen.stdout.readline())
        self.tcp_port, self.udp_port = ports["tcp"], ports["udp"]

    def start_edge_and_agent(self, kind):
        names = EDGES[kind]
        work = self.work / kind
        work.mkdir()
        quic_port = free_port(socket.SOCK_DGRAM)
        tcp_port, udp_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
        # Ten tunnels: one TCP and one UDP that carry the traffic, eight more that stay idle.
        tunnels = [dict(tunnel_id=1, protocol="minecraft_java", local_port=self.tcp_port, public_host="localhost",
                        public_port=25565, listen=f"{LOOPBACK}:{tcp_port}"),
                   dict(tunnel_id=2, protocol="minecraft_bedrock", local_port=self.udp_port, public_host="localhost",
                        public_port=19132, listen=f"{LOOPBACK}:{udp_port}")]
        for i in range(3, 11):
            tunnels.append(dict(tunnel_id=i, protocol="minecraft_java", local_port=self.tcp_port, public_host="localhost",
                                public_port=25565 + i, listen=f"{LOOPBACK}:{free_port(socket.SOCK_STREAM)}"))
        config = dict(listen=f"{LOOPBACK}:{quic_port}", tokens=["bench"], state_dir=str(work / "state"), tunnels=tunnels)
        (work / "edge.json").write_text(json.dumps(config))
        if kind == "local":
            args, ca = [str(self.build / "edge" / "velmora-local-edge"), "--config", str(work / "edge.json")], work / "state" / "ca.pem"
        else:
            binary = self.build / "tests" / "quic-go-edge"
            if not binary.exists():
                raise SystemExit(f"bench: {binary} is missing: install golang-go and golang-github-lucas-clemente-quic-go-dev "
                                 "(scripts/install-deps.sh) and build again")
            ca = work / "ca.pem"
            args = [str(binary), "-relay", str(work / "edge.json"), "-ca-out", str(ca)]
        edge_log = self.work / f"{names['edge']}.log"
        edge = self.start(args, names["edge"])
        wait_until(lambda: edge_log.read_text().count("tunnel listening") >= len(tunnels), 20, f"the {kind} Edge did not start")
        agent_log = self.work / f"{names['path']}.log"
        agent = self.start([str(self.build / "agent" / "velmora-agent"), "run", "--edge", f"{LOOPBACK}:{quic_port}",
                            "--server-name", "localhost", "--token", "bench", "--ca-cert", str(ca),
                            "--config", str(work / "no-config.json")], names["path"])
        wait_until(lambda: "Connected to" in agent_log.read_text(), 20, f"the agent did not connect to the {kind} Edge")
        self.edges[names["path"]] = dict(agent=agent, edge=edge, tcp_port=tcp_port, udp_port=udp_port, watched=names)

    def start_ssh(self):
        """sshd on a loopback port with keys made now, and an ssh -L client through it."""
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        keys = self.work / "ssh"
        keys.mkdir()
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(keys / name)], check=True)
        (keys / "authorized_keys").write_text((keys / "user_key.pub").read_text())
        os.chmod(keys / "authorized_keys", 0o600)
        self.ssh_port = free_port(socket.SOCK_STREAM)
        (keys / "sshd_config").write_text("\n".join([
            f"Port {self.ssh_port}", f"ListenAddress {LOOPBACK}", f"HostKey {keys / 'host_key'}", "PidFile none",
            f"AuthorizedKeysFile {keys / 'authorized_keys'}", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password", "AllowTcpForwarding yes", ""]))
        # sshd insists on its privilege separation directory; it is the package's own, made empty.
        try:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        except OSError:
            pass  # not root: sshd runs without privilege separation and needs no such directory
        self.sshd = self.start([sshd, "-D", "-e", "-f", str(keys / "sshd_config")], "sshd")
        wait_until(lambda: tcp_accepts(self.ssh_port), 10, "sshd did not listen")
        self.ssh_tcp_port = free_port(socket.SOCK_STREAM)
        self.ssh_client = self.start(self.ssh_args(["-L", f"{LOOPBACK}:{self.ssh_tcp_port}:{LOOPBACK}:{self.tcp_port}"]), "ssh-L")
        wait_until(lambda: tcp_accepts(self.ssh_tcp_port), 10, "ssh -L did not forward")

    def ssh_args(self, forwards):
        keys = self.work / "ssh"
        return ["ssh", "-N", "-F", "/dev/null", "-i", str(keys / "user_key"), "-p", str(self.ssh_port),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                "-o", "ExitOnForwardFailure=yes", *forwards, f"{getpass.getuser()}@{LOOPBACK}"]

    def sshd_pids(self):
        return descendants(self.sshd.pid)

    # --- scenarios ----------------------------------------------------------------------------

    def run_traffic(self, args, watched):
        """Runs bench_traffic; returns its JSON, the wall time and the CPU seconds of each watched set."""
        before = {name: cpu_seconds(pids()) for name, pids in watched.items()}
        t0 = time.monotonic()
        done = subprocess.run([self.traffic, *map(str, args)], capture_output=True, text=True, timeout=600)
        wall = time.monotonic() - t0
        after = {name: cpu_seconds(pids()) for name, pids in watched.items()}
        if done.returncode != 0 and not done.stdout:
            raise SystemExit(f"bench: bench_traffic {' '.join(map(str, args))} failed: {done.stderr}")
        return json.loads(done.stdout), wall, {name: after[name] - before[name] for name in watched}

    def paths(self):
        return {"direct": self.tcp_port, "ssh": self.ssh_tcp_port, **{path: e["tcp_port"] for path, e in self.edges.items()}}

    def watched(self):
        out = {"sshd": self.sshd_pids, "ssh": lambda: [self.ssh_client.pid], "servers": lambda: [self.servers.pid]}
        for path, e in self.edges.items():
            out[path] = lambda pid=e["agent"].pid: [pid]
            out[e["watched"]["edge"]] = lambda pid=e["edge"].pid: [pid]
        return out

    def bulk(self):
        runs = {path: [] for path in self.paths()}
        for _ in range(self.sizes["rounds"]):
            for path, port in self.paths().items():
                out, _, cpu = self.run_traffic(["download", port, self.sizes["bulk_bytes"]], self.watched())
                gib = out["bytes"] / GIB
                runs[path].append(dict(mbit_s=out["bytes"] * 8 / out["seconds"] / 1e6, complete=out["bytes"] == self.sizes["bulk_bytes"],
                                       cpu_s_per_gib={k: v / gib for k, v in cpu.items()} if gib else {}))
        return runs

    def game(self, kind):
        size = 64 if kind == "tcp" else 100
        ports = self.paths() if kind == "tcp" else {"direct": self.udp_port, **{path: e["udp_port"] for path, e in self.edges.items()}}
        runs = {path: [] for path in ports}
        s = self.sizes
        for _ in range(s["rounds"]):
            for path, port in ports.items():
                out, wall, cpu = self.run_traffic([f"game-{kind}", port, s["players"], s["hz"], size, s["game_seconds"]], self.watched())
                runs[path].append(dict(sent=out["sent"], lost=out["lost"], rtt_us=out["rtt_us"],
                                       cpu_percent={k: 100 * v / wall for k, v in cpu.items()}))
        return runs

    def idle(self):
        """The agent with its ten tunnels and nobody playing, beside ssh -R with ten forwards."""
        forwards = []
        for _ in range(10):
            forwards += ["-R", f"{LOOPBACK}:{free_port(socket.SOCK_STREAM)}:{LOOPBACK}:{self.tcp_port}"]
        ssh_r = self.start(self.ssh_args(forwards), "ssh-R")
        time.sleep(2)  # both settle: the forwards are requested, the agent's first probes are done
        seconds = self.sizes["idle_seconds"]
        subjects = {**{path: e["agent"].pid for path, e in self.edges.items()}, "ssh_r": ssh_r.pid}
        before = {k: (cpu_ns(p), wakeups(p)) for k, p in subjects.items()}
        time.sleep(seconds)
        result = {}
        for k, p in subjects.items():
            cpu, wakes = (cpu_ns(p) - before[k][0]) / 1e9, wakeups(p) - before[k][1]
            result[k] = dict(cpu_percent=100 * cpu / seconds, wakeups_per_s=wakes / seconds, rss_mib=status_value(p, "VmRSS") / 1024,
                             threads=status_value(p, "Threads"))
        ssh_r.stop()
        self.processes.remove(ssh_r)
        return result

    def hold_players(self, port, count, pids):
        """`count` idle players connected through `port`: the memory they cost and what each saw."""
        base = rss_kib(pids())
        proc = subprocess.Popen([self.traffic, "players", str(port), str(count), str(self.sizes["hold_seconds"])],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stderr.readline()  # "HOLDING" once every player is connected
        time.sleep(1)  # the last players' buffers settle
        held = rss_kib(pids()) if line.startswith("HOLDING") else float("nan")
        out, err = proc.communicate(timeout=120)
        return json.loads(out), (held - base) / count

    def players(self):
        """Through the local Edge."""
        n = self.sizes["players"]
        agent = self.edges["agent"]
        port, agent_pids = agent["tcp_port"], lambda: [agent["agent"].pid]
        agent_report, agent_kib = self.hold_players(port, n, agent_pids)
        # ssh -L keeps a player on both ends: the client that accepted it and sshd that connects on.
        ssh_report, ssh_kib = self.hold_players(self.ssh_tcp_port, n, lambda: self.sshd_pids() + [self.ssh_client.pid])
        beyond, _ = self.hold_players(port, STREAM_LIMIT + 1, agent_pids)
        return dict(kib_per_player={"agent": agent_kib, "sshd": ssh_kib}, unanswered={"agent": agent_report["unanswered"]},
                    beyond_limit=dict(players=STREAM_LIMIT + 1, unanswered=beyond["unanswered"],
                                      answered_after_one_left=beyond["answered_after_one_left"],
                                      first_rtt_us_of_last=beyond["first_rtt_us"][-1]))


def medians(runs, key):
    return statistics.median(r[key] for r in runs)


def summarize(results, edge="local"):
    """The figures of the targets through one Edge, one row each: (scenario, figure, value, baseline,
    ratio or target)."""
    path = EDGES[edge]["path"]
    rows = bulk_rows(results, edge)
    rows += game_rows(results, path)
    rows += idle_rows(results["idle"], path)
    if edge != "local":
        return rows
    players = results["players"]
    rows.append(("idle players", "memory per player (KiB)", players["kib_per_player"]["agent"],
                 f"ssh -L (client and sshd) {players['kib_per_player']['sshd']:.1f}", "target <= 32"))
    return rows


def bulk_rows(results, edge):
    path = EDGES[edge]["path"]
    ssh_ratio, cpu_target = (1.5, 3) if edge == "local" else (QUIC_GO_TARGETS["ssh_ratio"], QUIC_GO_TARGETS["cpu_s_per_gib"])
    rows = []
    bulk = results["bulk"]
    agent_mbit, ssh_mbit, direct_mbit = (medians(bulk[p], "mbit_s") for p in (path, "ssh", "direct"))
    agent_cpu = statistics.median(r["cpu_s_per_gib"][path] for r in bulk[path])
    sshd_cpu = statistics.median(r["cpu_s_per_gib"]["sshd"] for r in bulk["ssh"])
    rows.append(("bulk download, one player", "throughput (Mbit/s)", agent_mbit, f"ssh -L {ssh_mbit:.0f}; direct {direct_mbit:.0f}",
                 f"{agent_mbit / ssh_mbit:.2f} x ssh -L (target >= {ssh_ratio:g})"))
    rows.append(("bulk download, one player", "agent CPU (s/GiB)", agent_cpu, f"sshd {sshd_cpu:.2f}", f"target <= {cpu_target:g}"))
    return rows


def game_rows(results, agent="agent"):
    rows = []
    for kind, label in (("game_tcp", "game TCP"), ("game_udp", "game UDP")):
        runs = results[kind]
        all_rtt = {p: [x for r in rs for x in r["rtt_us"]] for p, rs in runs.items()}
        direct50, direct99 = percentile(all_rtt["direct"], 0.5), percentile(all_rtt["direct"], 0.99)
        added50 = percentile(all_rtt[agent], 0.5) - direct50
        baseline = f"direct p50 {direct50:.0f}, p99 {direct99:.0f}"
        ratio = "target <= 150"
        if "ssh" in all_rtt:
            ssh_added = percentile(all_rtt["ssh"], 0.5) - direct50
            baseline += f"; ssh -L added p50 {ssh_added:.0f}"
            ratio = f"{added50 / ssh_added:.2f} x ssh -L's added (target <= 0.25, <= 150 us)" if ssh_added > 0 else ratio
        rows.append((label, "added round trip p50 (us)", added50, baseline, ratio))
        rows.append((label, "round trip p99 (us)", percentile(all_rtt[agent], 0.99), f"direct {direct99:.0f}", "target <= 1000"))
        cpu = statistics.median(r["cpu_percent"][agent] for r in runs[agent])
        servers = statistics.median(r["cpu_percent"]["servers"] for r in runs["direct"])
        rows.append((label, "agent CPU (% of one core)", cpu, f"echo server {servers:.1f}", "target <= 10"))
        lost = {p: sum(r["lost"] for r in rs) for p, rs in runs.items()}
        sent = {p: sum(r["sent"] for r in rs) for p, rs in runs.items()}
        rows.append((label, "lost replies", lost[agent], f"direct {lost['direct']} of {sent['direct']}",
                     f"of {sent[agent]} (target: no more than direct)"))
    return rows


def idle_rows(idle, agent="agent"):
    rows = []
    for key, label, target in (("cpu_percent", "CPU (% of one core)", "<= 0.01"), ("wakeups_per_s", "wake-ups per second", "<= 1"),
                               ("rss_mib", "RSS (MiB)", "<= 8"), ("threads", "threads", "")):
        rows.append(("idle, 10 tunnels", label, idle[agent][key], f"ssh -R {idle['ssh_r'][key]:.3g}", f"target {target}" if target else ""))
    return rows


def print_rows(rows):
    for scenario, figure, value, baseline, ratio in rows:
        print(f"{scenario:28} {figure:28} {value:10.4g}  {baseline}  {ratio}")


def compact(results):
    """The results for results.json: each run's round trips as percentiles instead of every sample."""
    points = [p / 100 for p in range(0, 100)] + [0.995, 0.999, 1.0]
    out = dict(results)
    for kind in ("game_tcp", "game_udp"):
        out[kind] = {path: [dict({k: v for k, v in run.items() if k != "rtt_us"}, samples=len(run["rtt_us"]),
                                 rtt_us_percentiles={f"{p:g}": percentile(run["rtt_us"], p) for p in points})
                            for run in runs]
                     for path, runs in results[kind].items()}
    return out


def write_plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    for ax, kind, title in ((axes[0], "game_tcp", "game TCP, 64 B"), (axes[1], "game_udp", "game UDP, 100 B")):
        for path_name, runs in results[kind].items():
            samples = sorted(x for r in runs for x in r["rtt_us"])
            if not samples:
                continue
            ys = [i / len(samples) for i in range(len(samples))]
            ax.plot(samples, ys, label=path_name, color=PATH_COLOURS.get(path_name))
        ax.set_xscale("log")
        ax.set_xlabel("round trip (us, log scale)")
        ax.set_ylabel("fraction of messages")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def write_markdown(results, rows, path, edge="local"):
    m = results["machine"]
    begin, end = EDGES[edge]["marks"]
    lines = [begin, ""]
    if edge != "local":
        lines += ["The same loopback scenarios with the agent dialling an Edge on quic-go 0.29 (Debian's; "
                  "tests/interop/peers/quic-go-edge with -relay) instead of the local Edge, beside the same baselines.", ""]
    lines += [
             f"Run {m['finished']} ({'smoke run: sizes too small to judge' if m['smoke'] else 'full run'}), "
             f"{m['processors']} processors, load average {m['loadavg_before']} before and {m['loadavg_after']} after, "
             f"steal {m['steal_percent']:.1f}% of processor time, {m['rounds']} alternating rounds per scenario (medians).", "",
             "| scenario | figure | agent | baseline in the same run | ratio / target |", "|---|---|---|---|---|"]
    for scenario, figure, value, baseline, ratio in rows:
        lines.append(f"| {scenario} | {figure} | {value:.4g} | {baseline} | {ratio} |")
    if edge != "local":
        write_section(path, lines + ["", end])
        return
    beyond = results["players"]["beyond_limit"]
    last = "no answer within 3 s" if beyond["first_rtt_us_of_last"] < 0 else f"an answer after {beyond['first_rtt_us_of_last']:.0f} us"
    n = beyond["players"]
    lines += ["", f"Players beyond the stream limit (the Edge connection carries at most {STREAM_LIMIT} streams): with {n} players "
              f"connected at once, player number {n} got {last}: its connection is taken, but nothing it sends is relayed while "
              f"{STREAM_LIMIT} players hold the streams. {beyond['unanswered']} of the {n} waited like that; once the first player left, "
              f"{beyond['answered_after_one_left']} of them got their answer within 5 s.",
              "", "Round-trip distributions: latency.png; percentiles of every run: results.json.", "", END_MARK]
    write_section(path, lines)


def write_section(path, lines):
    """Replaces the section between the first and the last of `lines` (its markers), or appends it."""
    begin, end = lines[0], lines[-1]
    text = path.read_text() if path.exists() else "# Data-plane bench results\n\n"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        tail = rest.split(end, 1)[1]
        text = head + "\n".join(lines) + tail
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n"
    path.write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the release build directory")
    parser.add_argument("--out", default=str(Path(__file__).parent), help="where RESULTS.md, results.json and latency.png go")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that the bench runs, judges nothing")
    parser.add_argument("--idle-only", action="store_true",
                        help="only the idle scenario at full length: prints its figures and writes no file")
    parser.add_argument("--game-only", action="store_true",
                        help="only the game scenarios at full length (for comparing two builds run after one another): "
                             "prints their figures and writes no file")
    parser.add_argument("--bulk-only", action="store_true",
                        help="only the bulk download at full length (for comparing two builds): prints its figures and writes no file")
    parser.add_argument("--edge", default="local",
                        help="the Edges to measure the agent through, comma-separated: local (the default), quic-go")
    args = parser.parse_args()
    edges = args.edge.split(",")
    if not edges or any(e not in EDGES for e in edges):
        parser.error(f"--edge takes a comma-separated list of {', '.join(EDGES)}")
    sizes = SMOKE if args.smoke else FULL
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    loadavg_before = Path("/proc/loadavg").read_text().split()[:3]
    total0, steal0 = machine_load()
    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as work:
        bench = Bench(args.build, work, sizes)
        try:
            bench.start_servers()
            for edge in edges:
                bench.start_edge_and_agent(edge)
            bench.start_ssh()
            if args.game_only or args.bulk_only:
                results = dict(bulk=bench.bulk()) if args.bulk_only else dict(game_tcp=bench.game("tcp"), game_udp=bench.game("udp"))
                for edge in edges:
                    print(f"through the {edge} Edge:")
                    print_rows(bulk_rows(results, edge) if args.bulk_only else game_rows(results, EDGES[edge]["path"]))
                return 0
            # Idle first: the agent as a user leaves it, before any player has come and gone.
            results = dict(idle=bench.idle())
            if args.idle_only:
                for edge in edges:
                    print(f"through the {edge} Edge:")
                    print_rows(idle_rows(results["idle"], EDGES[edge]["path"]))
                return 0
            results.update(bulk=bench.bulk(), game_tcp=bench.game("tcp"), game_udp=bench.game("udp"))
            if "local" in edges:
                results.update(players=bench.players())
        finally:
            bench.stop_all()
    total1, steal1 = machine_load()
    results["machine"] = dict(smoke=args.smoke, processors=os.cpu_count(), kernel=platform.release(), rounds=sizes["rounds"],
                              sizes=sizes, loadavg_before=" ".join(loadavg_before),
                              loadavg_after=" ".join(Path("/proc/loadavg").read_text().split()[:3]),
                              steal_percent=100 * (steal1 - steal0) / max(1, total1 - total0),
                              finished=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    summary = []
    for edge in edges:
        rows = summarize(results, edge)
        summary += [dict(zip(("edge", "scenario", "figure", "value", "baseline", "ratio"), (edge, *r))) for r in rows]
        write_markdown(results, rows, out / "RESULTS.md", edge)
        print(f"through the {edge} Edge:")
        print_rows(rows)
    # The local Edge's run owns results.json and the plot; one through the quic-go Edge alone has its own file.
    name = "results.json" if "local" in edges else "results-quic-go.json"
    (out / name).write_text(json.dumps(dict(summary=summary, **compact(results)), indent=1))
    if "local" in edges:
        write_plot(results, out / "latency.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
