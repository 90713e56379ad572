#!/usr/bin/env python3
"""The local proxy of the real service, measured with the VPN off: a DIRECT download through the
proxy's SOCKS5 port against the same download straight from the client namespace, and a PROXY
download through the proxy (which then builds a tunnel of its own) against the same download
through q9probe alone.

    cmake --preset release && cmake --build --preset release \\
        --target tavro-service tavroctl q9probe q9server_build
    bench/local_proxy_bench.py [BUILD_DIR]      # as root; BUILD_DIR: build/release (else build/dev)

`--tools DIR` takes tavroctl, q9probe and q9server from another build (the service alone has
to come from this tree).

The world is that of the session scenarios (tests/e2e/vpn_world.py): the service in a client
namespace (its local proxy on the default 127.0.0.1:1080 there), the q9 test server and the far
hosts in a far one. Each pair alternates its two downloads since this machine's speed drifts;
a ratio is the median of the pairs' ratios. A debug build with sanitizers slows the service's
side of every ratio; the output names the build used. Prints a table, then the figures as one
JSON line."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import vpn_bench  # noqa: E402
from vpn_bench import default_build  # noqa: E402
from vpn_world import DIRECT4, FAR_PORT, PROXY4, VpnWorld  # noqa: E402

NS_PREFIXES = ("tavro-lpbenchc-", "tavro-lpbenchf-")
MB = 1_000_000
LOCAL_PROXY = ("127.0.0.1", 1080)

# One long-lived downloader in the client namespace, one command a line, one JSON answer a line:
#   source HOST N VIA     downloads N bytes from the far host, VIA "direct" or "socks":
#                         [bytes, seconds]
DOWNLOADER = textwrap.dedent("""
    import json, socket, sys, time

    def exact(s, n):
        out = b""
        while len(out) < n:
            b = s.recv(n - len(out))
            if not b:
                raise OSError("closed during the SOCKS5 exchange")
            out += b
        return out

    def open_via(host, via):
        if via == "direct":
            return socket.create_connection((host, %(port)d), timeout=30)
        s = socket.create_connection((%(proxy_host)r, %(proxy_port)d), timeout=30)
        s.sendall(b"\\x05\\x01\\x00")
        if exact(s, 2) != b"\\x05\\x00":
            raise OSError("no method")
        s.sendall(b"\\x05\\x01\\x00\\x01" + socket.inet_aton(host) + (%(port)d).to_bytes(2, "big"))
        reply = exact(s, 10)
        if reply[1] != 0:
            raise OSError(f"SOCKS5 reply {reply[1]}")
        return s

    for line in sys.stdin:
        _, host, n, via = line.split()
        n = int(n)
        try:
            t0 = time.monotonic()
            s = open_via(host, via)
            s.sendall(f"SOURCE {n}\\n".encode())
            got, buf = 0, bytearray(1 << 20)
            while True:
                k = s.recv_into(buf)
                if not k:
                    break
                got += k
            s.close()
            out = [got, time.monotonic() - t0]
        except OSError as e:
            out = str(e)
        print(json.dumps(out), flush=True)
    """) % {"port": FAR_PORT, "proxy_host": LOCAL_PROXY[0], "proxy_port": LOCAL_PROXY[1]}


def binaries(build, tools=None):
    """The service from `build`, the tools from `tools` (the same build by default)."""
    b = vpn_bench.binaries(tools or build)
    b["service"] = os.path.join(build, "tavro-service")
    return b


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = binaries(args.build, args.tools)
        self.world = VpnWorld(self.bin["service"], self.bin["tavroctl"], self.bin["q9server"],
                              NS_PREFIXES, log_level="info",
                              env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16"})
        self.downloader = None

    def download(self, host, n, via):
        if self.downloader is None:
            self.downloader = self.world.spawn(self.world.in_cli, sys.executable, "-c",
                                               DOWNLOADER, stdin=subprocess.PIPE)
        self.downloader.stdin.write(f"source {host} {n} {via}\n")
        self.downloader.stdin.flush()
        out = json.loads(self.downloader.stdout.readline())
        if not isinstance(out, list) or out[0] != n:
            raise RuntimeError(f"download {host} via {via}: {out}")
        return n / out[1]

    def probe_download(self, n):
        """Through q9probe alone, as vpn_bench.py measures it (its start and handshake in the
        time; the proxy's first PROXY request has its tunnel's in it)."""
        return vpn_bench.q9probe_download(self.world, self.bin["q9probe"], n)

    def run(self):
        w = self.world
        w.open()
        w.add_tunnel()
        n = self.args.mb * MB
        # The tunnel of the proxy's own is built by the first PROXY request; one small download
        # first, so the pairs compare transfers and not that start.
        self.download(PROXY4, 1000, "socks")
        direct, proxy = [], []
        for _ in range(self.args.pairs):
            direct.append((self.download(DIRECT4, n, "direct"), self.download(DIRECT4, n, "socks")))
            proxy.append((self.probe_download(n), self.download(PROXY4, n, "socks")))
        f = {"build": self.args.build, "tools": self.args.tools or self.args.build,
             "download_mb": self.args.mb}
        f["direct_plain_mb_s"] = [round(a / MB, 1) for a, _ in direct]
        f["direct_inbound_mb_s"] = [round(b / MB, 1) for _, b in direct]
        f["direct_ratio"] = round(statistics.median(b / a for a, b in direct), 3)
        f["proxy_q9probe_mb_s"] = [round(a / MB, 1) for a, _ in proxy]
        f["proxy_inbound_mb_s"] = [round(b / MB, 1) for _, b in proxy]
        f["proxy_ratio"] = round(statistics.median(b / a for a, b in proxy), 3)
        return f


def report(f):
    rows = [
        (f"DIRECT {f['download_mb']} MB, straight MB/s", ", ".join(map(str, f["direct_plain_mb_s"])), ""),
        (f"DIRECT {f['download_mb']} MB, through the local proxy MB/s",
         ", ".join(map(str, f["direct_inbound_mb_s"])), ""),
        ("DIRECT: local proxy / straight (median of pairs)", f"{f['direct_ratio']:.2f}", ">= 0.8"),
        (f"PROXY {f['download_mb']} MB, q9probe alone MB/s", ", ".join(map(str, f["proxy_q9probe_mb_s"])), ""),
        (f"PROXY {f['download_mb']} MB, through the local proxy MB/s",
         ", ".join(map(str, f["proxy_inbound_mb_s"])), ""),
        ("PROXY: local proxy / q9probe (median of pairs)", f"{f['proxy_ratio']:.2f}", ">= 0.9"),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"build: {f['build']}  tools: {f['tools']}")
    for name, value, target in rows:
        print(f"{name:<{width}}  {value:<30} {target}")
    print(json.dumps(f))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=default_build())
    p.add_argument("--mb", type=int, default=200, help="size of each download (MB)")
    p.add_argument("--pairs", type=int, default=3)
    p.add_argument("--tools", help="build directory of tavroctl, q9probe and q9server")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    bench = Bench(args)
    try:
        report(bench.run())
    finally:
        bench.world.close()


if __name__ == "__main__":
    main()
