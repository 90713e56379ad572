#!/usr/bin/env python3
"""A whole VPN session of the real service, measured: the time from "start" to "connected", a
PROXY download through the whole VPN against the same download through q9probe alone, the time
from a network change to traffic flowing again, and the service's memory.

    cmake --preset release && cmake --build --preset release \\
        --target tavro-service tavroctl q9probe q9server_build
    bench/vpn_bench.py [BUILD_DIR]      # as root; BUILD_DIR: build/release (else build/dev)

The world is that of the session scenarios (tests/e2e/vpn_world.py): the service in a client
namespace, the q9 test server and the far hosts in a far one. The downloads alternate (probe,
VPN, probe, VPN, ...) since this machine's speed drifts; the ratio is the median of the pairs'
ratios. A debug build with sanitizers inflates every figure; the output names the build used.
Prints a table, then the figures as one JSON line."""

import argparse
import json
import os
import platform
import resource
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import vpn_world  # noqa: E402
from vpn_world import (CLIENT_VETH2, DIRECT4, FAR_PORT, FAR_VETH, PROXY4, Q9_PORT,  # noqa: E402
                       TUNNEL_URL, VpnWorld)

NS_PREFIXES = ("tavro-vbenchc-", "tavro-vbenchf-")
MB = 1_000_000


def binaries(build):
    return {"service": os.path.join(build, "tavro-service"),
            "tavroctl": os.path.join(build, "tools/tavroctl/tavroctl"),
            "q9server": os.path.join(build, "tools/q9server/q9server"),
            "q9probe": os.path.join(build, "tools/q9probe/q9probe")}


def default_build():
    for preset in ("release", "dev"):
        d = os.path.join(ROOT, "build", preset)
        if all(os.access(p, os.X_OK) for p in binaries(d).values()):
            return d
    return os.path.join(ROOT, "build", "release")


def asan_env(args):
    """A sanitizer build keeps freed memory aside (the quarantine, 256 MiB by default) before it
    is reused: with it, the service's RSS after many flows says more about the quarantine than
    about the service."""
    if args.asan_quarantine_mb is None:
        return {}
    return {"ASAN_OPTIONS": f"detect_leaks=0:quarantine_size_mb={args.asan_quarantine_mb}"}


def q9probe_download(world, q9probe, n):
    """The same download through q9probe alone: one tunnel stream, standard output to
    /dev/null. The probe's own start and handshake are in the time, as the VPN's first
    connection to a host has its stream opening in it. Bytes per second."""
    cmd = [*world.in_cli, q9probe, "--tunnel", TUNNEL_URL,
           "--addr", f"{FAR_VETH}:{Q9_PORT}", "--ca", os.path.join(world.tmp, "ca.pem"),
           "connect", f"{PROXY4}:{FAR_PORT}"]
    with open(os.devnull, "wb") as out:
        t0 = time.monotonic()
        r = subprocess.run(cmd, input=f"SOURCE {n}\n".encode(), stdout=out,
                           stderr=subprocess.PIPE, timeout=600, env=world.env)
        took = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError(f"q9probe: {r.stderr.decode()[-500:]}")
    return n / took


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = binaries(args.build)
        self.world = VpnWorld(self.bin["service"], self.bin["tavroctl"], self.bin["q9server"],
                              NS_PREFIXES, log_level="info", env=asan_env(args))

    def connect_seconds(self):
        start = self.world.mark()
        t0 = time.monotonic()
        self.world.ctl("start")
        self.world.wait_state(start, "connected", every=0.01)
        took = time.monotonic() - t0
        states = self.world.states_since(start)
        if "error" in states:
            raise RuntimeError(f"start: {states}")
        return took

    def probe_download(self, n):
        return q9probe_download(self.world, self.bin["q9probe"], n)

    def vpn_download(self, n):
        got, took = self.world.probe("source", PROXY4, n)
        if got != n:
            raise RuntimeError(f"VPN download: {got} of {n} bytes")
        return n / took

    def downloads(self):
        n = self.args.mb * MB
        rows = []
        for _ in range(self.args.pairs):
            probe = self.probe_download(n)
            vpn = self.vpn_download(n)
            rows.append((probe, vpn))
        return rows

    def network_change(self):
        """The default route moves to a second link; the time until a DIRECT flow leaves from
        the new link and until a PROXY flow goes through the tunnel again, polled every 0.1 s
        with 1 s connection timeouts."""
        w = self.world
        w.add_second_link()
        try:
            start = w.mark()
            t0 = time.monotonic()
            w.move_default_route()
            direct = proxy = reconnecting = None
            deadline = t0 + 60
            while time.monotonic() < deadline and (direct is None or proxy is None):
                now = time.monotonic() - t0
                if reconnecting is None and "reconnecting" in w.states_since(start):
                    reconnecting = now
                if direct is None and w.probe("peer", DIRECT4, 1) == CLIENT_VETH2:
                    direct = time.monotonic() - t0
                # A PROXY answer counts once the session has been rebuilt on the new link.
                if proxy is None and reconnecting is not None and \
                        w.probe("peer", PROXY4, 1).startswith("10."):
                    proxy = time.monotonic() - t0
                time.sleep(0.1)
            if reconnecting is None and "reconnecting" in w.states_since(start):
                reconnecting = time.monotonic() - t0
            return {"reconnecting_s": reconnecting, "direct_s": direct, "proxy_s": proxy}
        finally:
            w.restore_first_link()
            vpn_world.eventually("DIRECT flow on the first link again",
                                 lambda: w.probe("peer", DIRECT4, 2) == vpn_world.CLIENT_VETH)

    def flows(self):
        ok, failed, took = self.world.probe("flows", PROXY4, self.args.flows, self.args.workers)
        time.sleep(2)
        return {"flows": self.args.flows, "failed": failed, "seconds": took,
                "rss_kib": self.world.service_rss_kib()}

    def run(self):
        w = self.world
        w.open()
        figures = {"build": self.args.build, "asan_quarantine_mb": self.args.asan_quarantine_mb}
        time.sleep(1)
        figures["rss_idle_kib"] = w.service_rss_kib()
        w.add_tunnel()
        figures["connect_s"] = [round(self.connect_seconds(), 3)]
        vpn_world.eventually("a PROXY flow",
                             lambda: w.probe("peer", PROXY4, 2).startswith("10."))
        time.sleep(1)
        figures["rss_connected_kib"] = w.service_rss_kib()
        rows = self.downloads()
        ratios = [v / p for p, v in rows]
        figures["download_mb"] = self.args.mb
        figures["probe_mb_s"] = [round(p / MB, 1) for p, _ in rows]
        figures["vpn_mb_s"] = [round(v / MB, 1) for _, v in rows]
        figures["download_ratio"] = round(statistics.median(ratios), 3)
        figures["download_ratios"] = [round(r, 3) for r in ratios]
        figures["network_change"] = self.network_change()
        figures["after_flows"] = self.flows()
        # Two more connections, from a session that has been running a while.
        for _ in range(2):
            start = w.mark()
            w.ctl("stop")
            w.wait_state(start, "disconnected")
            figures["connect_s"].append(round(self.connect_seconds(), 3))
        return figures


def machine():
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    return f"{os.cpu_count()} CPUs {model}, Linux {platform.release()}"


def report(f, load):
    def s(v):
        return "-" if v is None else f"{v:.2f} s"
    nc, fl = f["network_change"], f["after_flows"]
    rows = [
        ("start -> connected (first, then two more)", ", ".join(f"{v:.2f} s" for v in f["connect_s"]),
         "<= 2.5 s"),
        (f"PROXY download {f['download_mb']} MB, q9probe alone MB/s",
         ", ".join(map(str, f["probe_mb_s"])), ""),
        (f"PROXY download {f['download_mb']} MB, whole VPN MB/s",
         ", ".join(map(str, f["vpn_mb_s"])), ""),
        ("VPN / q9probe (median of pairs)",
         f"{f['download_ratio']:.2f} ({', '.join(map(str, f['download_ratios']))})", ">= 0.8"),
        ("network change -> \"reconnecting\"", s(nc["reconnecting_s"]), ""),
        ("network change -> DIRECT flows on the new link", s(nc["direct_s"]), ""),
        ("network change -> PROXY flows again", s(nc["proxy_s"]), ""),
        ("service RSS idle", f"{f['rss_idle_kib'] / 1024:.1f} MiB", ""),
        ("service RSS connected", f"{f['rss_connected_kib'] / 1024:.1f} MiB", ""),
        (f"service RSS after {fl['flows']} short PROXY flows",
         f"{fl['rss_kib'] / 1024:.1f} MiB ({fl['failed']} failed, {fl['seconds']:.1f} s)", ""),
    ]
    quarantine = f["asan_quarantine_mb"]
    print(f"VPN session, build {f['build']}"
          f"{'' if quarantine is None else f' (ASan quarantine {quarantine} MB)'}; {f['machine']}; "
          f"load average {load[0]} before, {load[1]} after")
    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    for r in rows:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    print(json.dumps(f))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default=default_build(),
                   help="build folder with tavro-service, tavroctl, q9server and q9probe")
    p.add_argument("--mb", type=int, default=200, help="size of each download, MB")
    p.add_argument("--pairs", type=int, default=3, help="alternating probe/VPN downloads")
    p.add_argument("--flows", type=int, default=10000, help="short flows before the last RSS")
    p.add_argument("--workers", type=int, default=16, help="parallel short flows")
    p.add_argument("--asan-quarantine-mb", type=int, metavar="MB",
                   help="a sanitizer build's quarantine of freed memory (its default: 256)")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("vpn_bench: needs root (network namespaces, a TUN device)")
    missing = [b for b in binaries(args.build).values() if not os.access(b, os.X_OK)]
    if missing:
        sys.exit(f"vpn_bench: not built: {', '.join(missing)}")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A plain kill should still remove the namespaces: through the `finally` below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(args)
    load_before = os.getloadavg()[0]
    try:
        figures = bench.run()
    finally:
        bench.world.close()
    figures["machine"] = machine()
    report(figures, (round(load_before, 2), round(os.getloadavg()[0], 2)))


if __name__ == "__main__":
    main()
