#!/usr/bin/env python3
"""The data plane across an emulated internet path, beside its baselines.

Three network namespaces made for the run: the players' side (the local Edge, the players, the
ssh -L client), the servers' side (the game servers, `velmora-agent run`, sshd) and between them
the link: two tap devices joined by Debian's vde_switch and wirefilter, which delays each
direction by half the round trip (and its jitter), and nftables on both sides dropping a share of
the arriving packets at random. The only addresses are the two ends of that link, which exists
only inside these namespaces. Every scenario runs over each path in turn (straight across the
link, ssh -L over it, the agent), alternating within each round; latency figures are what a path
adds to the link's own round trip.

    bench/wan_bench.py --build build [--rtt 40] [--jitter 2] [--loss 1] [--smoke] [--out bench]
    bench/wan_bench.py --remove RUN_ID     ends what a run left (bench/run's trap calls it)

Needs root (namespaces, taps); bench/run --wan says so and skips otherwise.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import Process, percentile, wait_until  # noqa: E402

PLAYERS_ADDR = "169.254.77.1"  # the players' end of the link (link-local: never routed anywhere)
SERVERS_ADDR = "169.254.77.2"
QUIC_PORT, TUNNEL_TCP_PORT, TUNNEL_UDP_PORT, SSH_PORT, SSH_FORWARD_PORT = 7000, 25565, 19132, 2222, 25566
BEGIN_MARK = "<!-- wan figures: written by bench/wan_bench.py -->"
END_MARK = "<!-- end of wan figures -->"

FULL = dict(rounds=3, players=100, hz=20, game_seconds=10, download_seconds=10)
SMOKE = dict(rounds=1, players=10, hz=20, game_seconds=2, download_seconds=2)


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30)


def namespaces(run_id):
    return [f"velmora-wan-{run_id}-{side}" for side in ("players", "servers", "link")]


def remove(run_id):
    """Ends every process inside the run's namespaces (only ours live there) and deletes them."""
    existing = run("ip", "netns", "list", check=False).stdout.split()
    for ns in namespaces(run_id):
        if ns not in existing:
            continue
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = [int(p) for p in run("ip", "netns", "pids", ns, check=False).stdout.split()]
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 3
            while pids and time.monotonic() < deadline and run("ip", "netns", "pids", ns, check=False).stdout.strip():
                time.sleep(0.05)
        run("ip", "netns", "delete", ns, check=False)


class WanLink:
    """The two sides and the emulated link between them."""

    def __init__(self, run_id, work, tcp_congestion=""):
        self.players, self.servers, self.link = namespaces(run_id)
        self.tcp_congestion = tcp_congestion
        self.work = work
        self.sock = work / "vde"
        self.wirefilter_log = work / "wirefilter.log"
        self.setting = None

    def up(self):
        for ns in (self.players, self.servers, self.link):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        L = ("ip", "-n", self.link)
        # players' side: veth to the link namespace, bridged there with tap A; servers': with tap B.
        for ns, end, addr, bridge, tap in ((self.players, "wanp", PLAYERS_ADDR, "brp", "tapa"),
                                           (self.servers, "wans", SERVERS_ADDR, "brs", "tapb")):
            run(*L, "link", "add", end, "type", "veth", "peer", "name", "eth0", "netns", ns)
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run(*L, "tuntap", "add", "dev", tap, "mode", "tap")
            run(*L, "link", "add", bridge, "type", "bridge")
            for dev in (end, tap):
                run(*L, "link", "set", dev, "master", bridge)
                run(*L, "link", "set", dev, "up")
            run(*L, "link", "set", bridge, "up")
            # The baselines' TCP controller: the machine's own unless one is asked for (a namespace
            # may only pick those the machine allows, net.ipv4.tcp_allowed_congestion_control).
            if self.tcp_congestion:
                run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", f"net.ipv4.tcp_congestion_control={self.tcp_congestion}")
            # Each side drops arriving packets at random, so each direction loses its share.
            run("ip", "netns", "exec", ns, "nft", "add", "table", "inet", "wan")
            run("ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "wan", "arrive",
                "{ type filter hook prerouting priority -300; policy accept; }")
        # Every frame on the link is one packet, as on a real path: no segmentation offload would
        # carry 64 KiB of TCP through the emulator (and past the loss) as one frame.
        for ns, devs in ((self.players, ("eth0",)), (self.servers, ("eth0",)),
                         (self.link, ("wanp", "wans", "tapa", "tapb", "brp", "brs"))):
            for dev in devs:
                run("ip", "netns", "exec", ns, "ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off", check=False)
        # Static neighbours: no ARP exchange across a lossy link in the middle of a measurement.
        macs = {}
        for ns in (self.players, self.servers):
            macs[ns] = json.loads(run("ip", "-j", "-n", ns, "link", "show", "eth0").stdout)[0]["address"]
        run("ip", "-n", self.players, "neigh", "replace", SERVERS_ADDR, "lladdr", macs[self.servers], "dev", "eth0", "nud", "permanent")
        run("ip", "-n", self.servers, "neigh", "replace", PLAYERS_ADDR, "lladdr", macs[self.players], "dev", "eth0", "nud", "permanent")
        self.sock.mkdir()
        subprocess.run(["ip", "netns", "exec", self.link, "vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", str(self.sock)],
                       stdin=subprocess.DEVNULL, stdout=open(self.work / "vde_switch.log", "w"), stderr=subprocess.STDOUT,
                       check=True, timeout=30)
        wait_until(lambda: (self.sock / "ctl").exists(), 10, "vde_switch did not start")

    def set(self, rtt_ms, jitter_ms, loss_percent):
        """Delay of each direction rtt/2 +- jitter/2 (uniform), loss_percent of each direction dropped."""
        if self.setting == (rtt_ms, jitter_ms, loss_percent):
            return
        self.stop_wirefilter()
        delay = f"{rtt_ms / 2:g}+{jitter_ms / 2:g}" if jitter_ms else f"{rtt_ms / 2:g}"
        # wirefilter reads its standard input as a console: a never-ending one keeps it running.
        subprocess.run(["ip", "netns", "exec", self.link, "setsid", "-f", "sh", "-c",
                        f"sleep infinity | wirefilter -v {self.sock}:tap://tapb -d {delay}"],
                       stdin=subprocess.DEVNULL, stdout=open(self.wirefilter_log, "a"), stderr=subprocess.STDOUT,
                       check=True, timeout=30)
        for ns in (self.players, self.servers):
            run("ip", "netns", "exec", ns, "nft", "flush", "chain", "inet", "wan", "arrive")
            permille = round(loss_percent * 10)
            if permille > 0:
                run("ip", "netns", "exec", ns, "nft", "add", "rule", "inet", "wan", "arrive", "iifname", "eth0",
                    "numgen", "random", "mod", "1000", "<", str(permille), "drop")
        self.setting = (rtt_ms, jitter_ms, loss_percent)
        wait_until(lambda: self.ping_ok(), 15, "the emulated link did not carry packets")

    def ping_ok(self):
        done = run("ip", "netns", "exec", self.players, "ping", "-c", "1", "-W", "1", SERVERS_ADDR, check=False)
        return done.returncode == 0

    def measured_rtt_ms(self, count=20):
        done = run("ip", "netns", "exec", self.players, "ping", "-q", "-c", str(count), "-i", "0.05", SERVERS_ADDR, check=False)
        for line in done.stdout.splitlines():
            if "min/avg/max" in line:
                return float(line.split("=")[1].split("/")[1])
        return float("nan")

    def stop_wirefilter(self):
        """Ends the wirefilter pipeline (it and its sleep run in the link namespace beside vde_switch)."""
        vde = set()
        for line in run("ip", "netns", "pids", self.link, check=False).stdout.split():
            pid = int(line)
            try:
                comm = Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                continue
            if comm == "vde_switch":
                vde.add(pid)
            else:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        wait_until(lambda: set(int(p) for p in run("ip", "netns", "pids", self.link, check=False).stdout.split()) <= vde, 5,
                   "the old wirefilter did not end")


class WanBench:
    def __init__(self, build, work, link, sizes):
        self.build = Path(build).resolve()
        self.work = work
        self.link = link
        self.sizes = sizes
        self.processes = []
        self.traffic = str(self.build / "bench" / "bench_traffic")
        self.agent = None

    def start(self, ns, args, name, env=None, **kwargs):
        process = Process(["ip", "netns", "exec", ns, *args], self.work / f"{name}.log", env=env, **kwargs)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.processes):
            process.stop()
        self.processes = []

    def env(self, addr):
        return dict(os.environ, BENCH_TRAFFIC_ADDR=addr)

    def start_all(self, congestion):
        self.servers = self.start(self.link.servers, [self.traffic, "serve"], "servers", env=self.env("0.0.0.0"), stdout=subprocess.PIPE)
        ports = json.loads(self.servers.popen.stdout.readline())
        self.tcp_port, self.udp_port = ports["tcp"], ports["udp"]
        tunnels = [dict(tunnel_id=1, protocol="minecraft_java", local_port=self.tcp_port, public_host="localhost",
                        public_port=25565, listen=f"127.0.0.1:{TUNNEL_TCP_PORT}"),
                   dict(tunnel_id=2, protocol="minecraft_bedrock", local_port=self.udp_port, public_host="localhost",
                        public_port=19132, listen=f"127.0.0.1:{TUNNEL_UDP_PORT}")]
        config = dict(listen=f"{PLAYERS_ADDR}:{QUIC_PORT}", tokens=["bench"], state_dir=str(self.work / "state"), tunnels=tunnels)
        (self.work / "edge.json").write_text(json.dumps(config))
        self.start(self.link.players, [str(self.build / "edge" / "velmora-local-edge"), "--config", str(self.work / "edge.json")], "edge")
        wait_until(lambda: "tunnel listening" in (self.work / "edge.log").read_text(), 20, "the local Edge did not start")
        self.start_agent(congestion)
        self.start_ssh()

    def start_agent(self, congestion):
        if self.agent is not None:
            self.agent.stop()
            self.processes.remove(self.agent)
        log = f"agent-{congestion or 'default'}"
        args = [str(self.build / "agent" / "velmora-agent"), "run", "--edge", f"{PLAYERS_ADDR}:{QUIC_PORT}", "--server-name", "localhost",
                "--token", "bench", "--ca-cert", str(self.work / "state" / "ca.pem"), "--config", str(self.work / "no-config.json")]
        if congestion:
            args += ["--congestion", congestion]
        self.agent = self.start(self.link.servers, args, log)
        wait_until(lambda: "Connected to" in (self.work / f"{log}.log").read_text(), 30, "the agent did not connect")

    def start_ssh(self):
        keys = self.work / "ssh"
        keys.mkdir()
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(keys / name)], check=True, timeout=30)
        (keys / "authorized_keys").write_text((keys / "user_key.pub").read_text())
        os.chmod(keys / "authorized_keys", 0o600)
        (keys / "sshd_config").write_text("\n".join([
            f"Port {SSH_PORT}", f"ListenAddress {SERVERS_ADDR}", f"HostKey {keys / 'host_key'}", "PidFile none",
            f"AuthorizedKeysFile {keys / 'authorized_keys'}", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password", "AllowTcpForwarding yes", ""]))
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.start(self.link.servers, ["/usr/sbin/sshd", "-D", "-e", "-f", str(keys / "sshd_config")], "sshd")
        time.sleep(0.5)
        self.start(self.link.players, ["ssh", "-N", "-F", "/dev/null", "-i", str(keys / "user_key"), "-p", str(SSH_PORT),
                                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                       "-o", "ExitOnForwardFailure=yes", "-L", f"127.0.0.1:{SSH_FORWARD_PORT}:127.0.0.1:{self.tcp_port}",
                                       f"root@{SERVERS_ADDR}"], "ssh-L")
        wait_until(lambda: self.players_connect(SSH_FORWARD_PORT), 20, "ssh -L did not forward")

    def players_connect(self, port):
        done = subprocess.run(["ip", "netns", "exec", self.link.players, self.traffic, "download", str(port), "1"],
                              capture_output=True, text=True, timeout=30, env=self.env("127.0.0.1"))
        return done.returncode == 0

    # --- scenarios ----------------------------------------------------------------------------

    def tcp_paths(self):
        return {"direct": (SERVERS_ADDR, self.tcp_port), "ssh": ("127.0.0.1", SSH_FORWARD_PORT), "agent": ("127.0.0.1", TUNNEL_TCP_PORT)}

    def udp_paths(self):
        return {"direct": (SERVERS_ADDR, self.udp_port), "agent": ("127.0.0.1", TUNNEL_UDP_PORT)}

    def traffic_args(self, args):
        return ["ip", "netns", "exec", self.link.players, self.traffic, *map(str, args)]

    def traffic_run(self, addr, args, limit):
        done = subprocess.run(self.traffic_args(args), capture_output=True, text=True, timeout=limit, env=self.env(addr))
        if not done.stdout:
            raise SystemExit(f"bench: bench_traffic {' '.join(map(str, args))} failed: {done.stderr}")
        return json.loads(done.stdout)

    def game(self, kind, addr, port):
        s = self.sizes
        size = 64 if kind == "tcp" else 100
        return self.traffic_run(addr, [f"game-{kind}", port, s["players"], s["hz"], size, s["game_seconds"]], s["game_seconds"] + 120)

    def download(self, addr, port, seconds):
        out = self.traffic_run(addr, ["download", port, 1 << 40, seconds], seconds + 90)
        return dict(mbit_s=out["bytes"] * 8 / out["seconds"] / 1e6 if out["seconds"] else 0.0)

    def game_during_download(self, addr, port):
        """The game while one more player downloads over the same path."""
        s = self.sizes
        seconds = s["game_seconds"] + 3
        downloader = subprocess.Popen(self.traffic_args(["download", port, 1 << 40, seconds]), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=self.env(addr))
        try:
            time.sleep(1)  # the download has taken the path's window before the players start
            game = self.game("tcp", addr, port)
            out, _ = downloader.communicate(timeout=seconds + 90)
        finally:
            if downloader.poll() is None:
                downloader.kill()
                downloader.wait(timeout=10)
        dl = json.loads(out) if out else dict(bytes=0, seconds=1)
        game["download_mbit_s"] = dl["bytes"] * 8 / max(dl["seconds"], 1e-9) / 1e6
        return game

    def scenarios(self, rtt, jitter, loss):
        """Every scenario, each round over every path in turn; returns {scenario: {path: [runs]}}."""
        s = self.sizes
        results = {}

        def each(name, paths, measure, setting):
            self.link.set(*setting)
            runs = results.setdefault(name, {p: [] for p in paths})
            for _ in range(s["rounds"]):
                for path, (addr, port) in paths.items():
                    runs[path].append(measure(addr, port))
            results[name + "_setting"] = dict(rtt_ms=setting[0], jitter_ms=setting[1], loss_percent=setting[2],
                                              measured_rtt_ms=self.link.measured_rtt_ms())

        each("game_tcp", self.tcp_paths(), lambda a, p: self.game("tcp", a, p), (rtt, jitter, loss))
        each("game_tcp_download", self.tcp_paths(), self.game_during_download, (rtt, jitter, loss))
        each("game_udp", self.udp_paths(), lambda a, p: self.game("udp", a, p), (rtt, jitter, loss))
        d = s["download_seconds"]
        each("download", self.tcp_paths(), lambda a, p: self.download(a, p, d), (rtt, jitter, 0))
        each("download_long", self.tcp_paths(), lambda a, p: self.download(a, p, d), (2 * rtt, jitter, 0))
        each("download_loss", self.tcp_paths(), lambda a, p: self.download(a, p, d), (rtt, jitter, loss))
        return results


def added(runs, rtt_ms):
    samples = [x for r in runs for x in r["rtt_us"]]
    if not samples:
        return "no replies"
    return f"{percentile(samples, 0.5) / 1000 - rtt_ms:+.1f} / {percentile(samples, 0.99) / 1000 - rtt_ms:+.1f} ms"


def table(results):
    """The rows of the WAN table: scenario, then direct, ssh -L and agent."""
    rows = []
    for name, label in (("game_tcp", "game TCP, p50 / p99"), ("game_tcp_download", "game TCP while one more player downloads, p50 / p99"),
                        ("game_udp", "game UDP (Bedrock), p50 / p99")):
        rtt = results[name + "_setting"]["rtt_ms"]
        cells = []
        for path in ("direct", "ssh", "agent"):
            runs = results[name].get(path)
            if runs is None:
                cells.append("cannot carry UDP")
                continue
            if not runs:
                cells.append("-")
                continue
            cell = added(runs, rtt)
            lost = sum(r["lost"] for r in runs)
            sent = sum(r["sent"] for r in runs)
            broken = max(r.get("players_with_loss", 0) for r in runs)
            if lost:
                cell += f"; {lost} of {sent} replies lost"
            if name != "game_udp" and broken:
                cell += f"; {broken} player(s) lost replies in a run"
            if name == "game_tcp_download":
                cell += f"; download {statistics.median(r['download_mbit_s'] for r in runs):.0f} Mbit/s"
            cells.append(cell)
        rows.append((label, *cells))
    for name, label in (("download", "one download, 0% loss, {rtt:g} ms"), ("download_long", "one download, 0% loss, {rtt:g} ms"),
                        ("download_loss", "one download, {loss:g}% loss, {rtt:g} ms")):
        setting = results[name + "_setting"]
        cells = []
        for path in ("direct", "ssh", "agent"):
            runs = results[name][path]
            cells.append(f"{statistics.median(r['mbit_s'] for r in runs):.1f} Mbit/s" if runs else "-")
        rows.append((label.format(rtt=setting["rtt_ms"], loss=setting["loss_percent"]), *cells))
    return rows


def print_rows(rows, congestion):
    print(f"| scenario | direct across the link | ssh -L | agent ({congestion}) |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def write_markdown(path, sections, machine):
    lines = [BEGIN_MARK, "",
             f"Run {machine['finished']} ({'smoke run: sizes too small to judge' if machine['smoke'] else 'full run'}), "
             f"{machine['processors']} processors, load average {machine['loadavg_before']} before and {machine['loadavg_after']} "
             f"after (the machine is shared with other builds: tails move with its load), link {machine['link']}, "
             f"the baselines' TCP with {machine['tcp_congestion']}, "
             f"round trip measured by ping {machine['measured_rtt_ms']:.1f} ms; {machine['rounds']} alternating rounds per "
             f"scenario (game figures over all rounds' samples, downloads the median), {machine['players']} players at "
             f"{machine['hz']} Hz. Figures are what each path adds to the link's own round trip.", ""]
    for congestion, rows in sections:
        lines += [f"| scenario | direct across the link | `ssh -L` | agent, `--congestion {congestion}` |", "|---|---|---|---|"]
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        lines.append("")
    lines.append(END_MARK)
    text = path.read_text() if path.exists() else "# Data-plane bench results\n\n"
    if BEGIN_MARK in text and END_MARK in text:
        head, rest = text.split(BEGIN_MARK, 1)
        text = head + "\n".join(lines) + rest.split(END_MARK, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n## Across an emulated internet path (`bench/run --wan`)\n\n" + "\n".join(lines) + "\n"
    path.write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default=str(Path(__file__).parent), help="where RESULTS.md and wan-results.json go")
    parser.add_argument("--rtt", type=float, default=40, help="the link's round trip in ms (default 40)")
    parser.add_argument("--jitter", type=float, default=2, help="its jitter in ms (default 2)")
    parser.add_argument("--loss", type=float, default=1, help="percent of the packets lost in each direction (default 1)")
    parser.add_argument("--congestion", default="",
                        help="comma-separated controllers for the agent, each measured in turn (default: the agent's own)")
    parser.add_argument("--tcp-congestion", default="", help="the baselines' TCP controller (default: the machine's own)")
    parser.add_argument("--rounds", type=int, help="alternating rounds per scenario (default 3; 1 for --smoke)")
    parser.add_argument("--smoke", action="store_true", help="small sizes and a short link: shows that the bench works")
    parser.add_argument("--run-id", default=str(os.getpid()), help="names the namespaces; --remove takes it")
    parser.add_argument("--remove", metavar="RUN_ID", help="only end and remove what the run RUN_ID left")
    args = parser.parse_args()
    if args.remove:
        remove(args.remove)
        return 0
    if os.geteuid() != 0:
        print("bench: --wan needs root (network namespaces and tap devices); skipped")
        return 0
    sizes = dict(SMOKE if args.smoke else FULL)
    if args.rounds:
        sizes["rounds"] = args.rounds
    rtt = 10 if args.smoke and args.rtt == 40 else args.rtt
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    # SIGTERM (timeout, a CI runner) ends the run as Ctrl+C does: through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    loadavg_before = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    sections, raw = [], {}
    with tempfile.TemporaryDirectory(prefix="velmora-wan-") as work:
        work = Path(work)
        link = WanLink(args.run_id, work, args.tcp_congestion)
        bench = WanBench(args.build, work, link, sizes)
        try:
            link.up()
            link.set(rtt, args.jitter, args.loss)
            measured = link.measured_rtt_ms()
            tcp_congestion = run("ip", "netns", "exec", link.servers, "sysctl", "-n", "net.ipv4.tcp_congestion_control").stdout.strip()
            controllers = [c for c in args.congestion.split(",") if c] or [""]
            for i, congestion in enumerate(controllers):
                if i == 0:
                    bench.start_all(congestion)
                else:
                    bench.start_agent(congestion)
                results = bench.scenarios(rtt, args.jitter, args.loss)
                name = congestion or "default"
                raw[name] = results
                rows = table(results)
                sections.append((name, rows))
                print_rows(rows, name)
        finally:
            bench.stop_all()
            remove(args.run_id)
    machine = dict(smoke=args.smoke, processors=os.cpu_count(), rounds=sizes["rounds"], players=sizes["players"], hz=sizes["hz"],
                   link=f"{rtt:g} ms round trip, {args.jitter:g} ms jitter, {args.loss:g}% loss each way",
                   measured_rtt_ms=measured, tcp_congestion=tcp_congestion, loadavg_before=loadavg_before,
                   loadavg_after=" ".join(Path("/proc/loadavg").read_text().split()[:3]),
                   finished=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    compact = {c: {k: ({p: [{kk: vv for kk, vv in r.items() if kk != "rtt_us"} for r in runs] for p, runs in v.items()}
                       if not k.endswith("_setting") else v) for k, v in res.items()} for c, res in raw.items()}
    (out / "wan-results.json").write_text(json.dumps(dict(machine=machine, results=compact), indent=1))
    write_markdown(out / "RESULTS.md", sections, machine)
    print(f"bench: WAN results in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
