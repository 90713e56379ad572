#!/usr/bin/env python3
"""The virtual resolver against dnsmasq alone, with dnsperf, side by side in one run.

    cmake --preset release -DTAVRO_BUILD_BENCH=ON && cmake --build --preset release --target dns_harness
    bench/dns_bench.py [HARNESS]        # HARNESS: build/release/tests/e2e/dns_harness

dnsmasq serves NAMES names of its own hosts file on loopback; the harness serves the virtual
resolver on another loopback port with dnsmasq as its direct upstream (every name goes direct).
  hits:   names both have answered before: the resolver's answer cache against dnsmasq's.
  misses: names dnsmasq refuses locally (NXDOMAIN), which the resolver never caches, so each is
          forwarded: resolver + dnsmasq against dnsmasq alone.
The two sides alternate (dnsmasq, resolver, dnsmasq, ...) because this machine's speed drifts;
each ratio is the median of the pairs' ratios. Also prints the heap bytes per learned address.
Needs dnsmasq and dnsperf (scripts/setup). Prints a table, then the figures as one JSON line."""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = 1000


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_dnsmasq(tmp):
    port = free_port()
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        for i in range(NAMES):
            f.write(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255} n{i}.bench\n")
    conf = os.path.join(tmp, "dnsmasq.conf")
    with open(conf, "w") as f:
        f.write(f"port={port}\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                f"addn-hosts={hosts}\nlocal=/bench/\ncache-size=10000\nlocal-ttl=3600\n"
                "user=root\npid-file=\n")
    proc = subprocess.Popen(["dnsmasq", "--keep-in-foreground", f"--conf-file={conf}"])
    time.sleep(0.5)
    return proc, port


def start_harness(harness, upstream_port):
    env = dict(os.environ, TAVRO_DIRECT_DNS=f"127.0.0.1:{upstream_port}", _Q9_LOG_LEVEL="warn")
    port = free_port()
    proc = subprocess.Popen([harness, "--listen", f"127.0.0.1:{port}"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        raise RuntimeError(f"harness did not start: {line!r}")
    return proc, port


def dnsperf(port, datafile, seconds):
    out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", datafile,
                          "-l", str(seconds), "-c", "4", "-T", "1", "-q", "64", "-t", "2"],
                         capture_output=True, text=True, check=True).stdout
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", out).group(1))
    lat = float(re.search(r"Average Latency \(s\):\s+([\d.]+)", out).group(1))
    lost = int(re.search(r"Queries lost:\s+(\d+)", out).group(1))
    return qps, lat * 1e6, lost


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("harness", nargs="?",
                    default=os.path.join(ROOT, "build", "release", "tests", "e2e", "dns_harness"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    for tool in ("dnsmasq", "dnsperf"):
        if not shutil.which(tool):
            sys.exit(f"{tool} missing: run scripts/setup")

    tmp = tempfile.mkdtemp(prefix="tavro-dnsbench-")
    procs = []
    try:
        dnsmasq, up = start_dnsmasq(tmp)
        procs.append(dnsmasq)
        harness, port = start_harness(args.harness, up)
        procs.append(harness)
        hits = os.path.join(tmp, "hits")
        with open(hits, "w") as f:
            f.writelines(f"n{i}.bench A\n" for i in range(NAMES))
        misses = os.path.join(tmp, "misses")
        with open(misses, "w") as f:
            f.writelines(f"x{i}.bench A\n" for i in range(NAMES))
        dnsperf(port, hits, 1)  # warms the resolver's cache
        results = {}
        for kind, datafile in (("hits", hits), ("misses", misses)):
            pairs = []
            for _ in range(args.rounds):
                alone = dnsperf(up, datafile, args.seconds)
                through = dnsperf(port, datafile, args.seconds)
                pairs.append((alone, through))
            results[kind] = {
                "dnsmasq_qps": statistics.median(p[0][0] for p in pairs),
                "resolver_qps": statistics.median(p[1][0] for p in pairs),
                "dnsmasq_latency_us": statistics.median(p[0][1] for p in pairs),
                "resolver_latency_us": statistics.median(p[1][1] for p in pairs),
                "qps_ratio": statistics.median(p[1][0] / p[0][0] for p in pairs),
                "latency_ratio": statistics.median(p[1][1] / p[0][1] for p in pairs),
                "lost": sum(p[1][2] for p in pairs),
            }
        learned = subprocess.run([args.harness, "--learned", "100000"], capture_output=True,
                                 text=True, check=True).stdout
        per_entry = float(re.search(r"per-entry ([\d.]+)", learned).group(1))
    finally:
        for p in reversed(procs):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{'':8} {'dnsmasq qps':>12} {'resolver qps':>13} {'qps ratio':>10} "
          f"{'dnsmasq µs':>11} {'resolver µs':>12} {'lost':>5}")
    for kind, r in results.items():
        print(f"{kind:8} {r['dnsmasq_qps']:12.0f} {r['resolver_qps']:13.0f} {r['qps_ratio']:10.2f} "
              f"{r['dnsmasq_latency_us']:11.0f} {r['resolver_latency_us']:12.0f} {r['lost']:5d}")
    print(f"heap per learned address: {per_entry:.0f} bytes")
    results["learned_bytes_per_address"] = per_entry
    print(json.dumps(results))


if __name__ == "__main__":
    main()
