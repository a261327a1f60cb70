#!/usr/bin/env python3
"""Game-server stand-ins and players for the package tests, on loopback only.

  players.py serve SECONDS          a TCP and a UDP echo server on 127.0.0.1, ports chosen by the
                                    system; prints "tcp PORT udp PORT", serves for SECONDS at most
  players.py dns ADDRESS NAME SECONDS
                                    a name server on ADDRESS port 53 (a loopback address) that knows
                                    NAME as 127.0.0.1 and no other name; prints "ready"
  players.py play TCP_PORT UDP_PORT SECONDS
                                    a Java player (TCP) and a Bedrock player (UDP) through the
                                    tunnels' public ports: each sends bytes no one else knows and
                                    must get them back through the relay, within SECONDS
"""
import os
import socket
import socketserver
import sys
import threading
import time


class EchoTcp(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class EchoUdp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(data, self.client_address)


def serve(seconds):
    tcp = socketserver.ThreadingTCPServer(("127.0.0.1", 0), EchoTcp)
    tcp.daemon_threads = True
    udp = socketserver.UDPServer(("127.0.0.1", 0), EchoUdp)
    for server in (tcp, udp):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"tcp {tcp.server_address[1]} udp {udp.server_address[1]}", flush=True)
    time.sleep(seconds)


def dns(address, name, seconds):
    # Just enough of DNS for the C library's resolver: one question per query; the A record of
    # NAME, no record of another type for it (an empty answer), and "no such name" for any other.
    known = b"".join(bytes([len(label)]) + label.encode() for label in name.lower().split(".")) + b"\0"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 53))
        print("ready", flush=True)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                query, client = s.recvfrom(512)
            except OSError:
                continue
            if len(query) < 17:
                continue
            end = query.index(b"\0", 12) + 1
            qname, qtype = query[12:end], query[end:end + 2]
            question = query[12:end + 4]
            flags = 0x8180  # a response, recursion desired and available, no error
            answers = b""
            if qname.lower() != known:
                flags |= 3  # no such name
            elif qtype == b"\x00\x01":
                answers = b"\xc0\x0c\x00\x01\x00\x01" + (60).to_bytes(4, "big") + b"\x00\x04" + bytes([127, 0, 0, 1])
            header = query[:2] + flags.to_bytes(2, "big") + b"\x00\x01" + (1 if answers else 0).to_bytes(2, "big") + b"\x00\x00\x00\x00"
            s.sendto(header + question + answers, client)


def tcp_player(port, deadline):
    # The tunnel may come up after the player's first try: retry until the deadline.
    payload = os.urandom(256 * 1024)
    last = "no attempt"
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.settimeout(max(1.0, deadline - time.monotonic()))
                sender = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
                sender.start()
                got = bytearray()
                while len(got) < len(payload):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                if bytes(got) == payload:
                    return None
                last = f"{len(got)} of {len(payload)} bytes came back" if payload.startswith(bytes(got)) \
                    else "other bytes came back"
        except OSError as error:
            last = str(error)
        time.sleep(0.5)
    return f"TCP player through 127.0.0.1:{port}: {last}"


def udp_player(port, deadline):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        while time.monotonic() < deadline:
            datagram = os.urandom(1200)
            s.sendto(datagram, ("127.0.0.1", port))
            try:
                answer, _ = s.recvfrom(2048)
                if answer == datagram:
                    return None
            except OSError:
                pass
    return f"UDP player through 127.0.0.1:{port}: no echo of its datagram"


def play(tcp_port, udp_port, seconds):
    deadline = time.monotonic() + seconds
    failures = [f for f in (tcp_player(tcp_port, deadline), udp_player(udp_port, deadline)) if f]
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(float(sys.argv[2]))
    elif len(sys.argv) == 5 and sys.argv[1] == "dns":
        dns(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "play":
        sys.exit(play(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
