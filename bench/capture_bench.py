#!/usr/bin/env python3
"""The capture engine against the same veth path without it: TCP throughput each way and the
engine's CPU per GiB, new connections per second, memory per idle TCP flow and UDP loss.

    cmake --preset release && cmake --build --preset release --target capture_harness
    bench/capture_bench.py [HARNESS]        # as root; HARNESS: build/release/tests/e2e/...

It builds the namespaces of tests/e2e/capture_netns.py with the engine (the e2e harness) in the
client one. "with": the capture rule is in place and the destination is DIRECT, so each flow
goes through the device, the engine and out of the veth from the engine's own socket.
"without": the rule is gone and the same client reaches the same server straight from the veth.
The two alternate (without, with, without, with, ...) since this machine's speed drifts; each
ratio is the median of the pairs' ratios. Needs iperf3, ab (apache2-utils) and nginx, which
scripts/setup installs. Prints a table, then the figures as one JSON line."""

import argparse
import json
import os
import platform
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import capture_netns as netns  # noqa: E402
from capture_netns import DIRECT4, sh  # noqa: E402

NS_PREFIXES = ("tavro-benchc-", "tavro-benchf-")
IPERF_PORT, HTTP_PORT, HOLD_PORT = 5201, 8081, 9000
DIRECT_NET = "10.77.0.0/16"
TICKS = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30
NAT_LINGER_S, NAT_CAPACITY = 45, 32768  # tun::kNatLinger, tun::kNatDefaultCapacity

NGINX_CONF = """
    worker_processes auto;
    worker_rlimit_nofile 65536;
    daemon off;
    user root;
    pid {tmp}/nginx.pid;
    error_log {tmp}/nginx-error.log;
    events {{ worker_connections 16384; }}
    http {{
        access_log off;
        client_body_temp_path {tmp}/body;
        proxy_temp_path {tmp}/proxy;
        fastcgi_temp_path {tmp}/fastcgi;
        uwsgi_temp_path {tmp}/uwsgi;
        scgi_temp_path {tmp}/scgi;
        server {{
            listen {host}:{port} backlog=4096;
            keepalive_timeout 0;
            location / {{ return 200 "ok\\n"; }}
        }}
    }}
    """

# Keeps every connection open until its peer ends it, sending nothing: the far end of the
# idle flows.
HOLD_SERVER = textwrap.dedent("""
    import selectors, socket, sys
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], int(sys.argv[2])))
    s.listen(4096)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            if key.fileobj is s:
                sel.register(s.accept()[0], selectors.EVENT_READ)
            elif not key.fileobj.recv(4096):
                sel.unregister(key.fileobj)
                key.fileobj.close()
    """)

# Opens N connections and holds them until a line arrives on standard input.
HOLD_CLIENT = textwrap.dedent("""
    import socket, sys
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    held = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=20)
        held.append(s)
    print("open", len(held), flush=True)
    sys.stdin.readline()
    """)


class Bench:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="tavro-capture-bench-")
        self.cli, self.far = netns.namespace_names(NS_PREFIXES)
        self.in_cli = ("ip", "netns", "exec", self.cli)
        self.in_far = ("ip", "netns", "exec", self.far)
        self.captured = False
        self.nat_free_at = 0.0

    # --- set-up and tear-down ---

    def spawn(self, prefix, *cmd, env=None):
        e = dict(os.environ)
        e.update(env or {})
        err = open(os.path.join(self.tmp, f"proc{len(self.procs)}.err"), "w")
        p = subprocess.Popen([*prefix, *cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=err, text=True, env=e, bufsize=1)
        err.close()
        self.procs.append(p)
        return p

    @staticmethod
    def expect(proc, word):
        line = proc.stdout.readline().strip()
        if not line.startswith(word):
            raise RuntimeError(f"{proc.args[-1]}: expected {word!r}, got {line!r}")
        return line

    def start(self):
        netns.sweep_orphans(NS_PREFIXES)
        netns.build(self.cli, self.far)
        for ns in (self.cli, self.far):
            for key, value in (("net.core.somaxconn", "8192"),
                               ("net.ipv4.tcp_max_syn_backlog", "8192"),
                               ("net.ipv4.tcp_tw_reuse", "1"),
                               ("net.ipv4.ip_local_port_range", "10000 65000")):
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", f"{key}={value}")
        with open(os.path.join(self.tmp, "nginx.conf"), "w") as f:
            f.write(textwrap.dedent(NGINX_CONF).format(tmp=self.tmp, host=DIRECT4, port=HTTP_PORT))
        self.spawn(self.in_far, "iperf3", "-s", "-B", DIRECT4, "-p", str(IPERF_PORT))
        self.spawn(self.in_far, shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.tmp,
                   "-c", os.path.join(self.tmp, "nginx.conf"),
                   "-e", os.path.join(self.tmp, "nginx-error.log"))
        self.expect(self.spawn(self.in_far, sys.executable, "-c", HOLD_SERVER, DIRECT4,
                               str(HOLD_PORT)), "ready")
        self.start_harness()
        # `ip netns exec` execs the command, so the child is the harness itself.
        with open(f"/proc/{self.harness.pid}/comm") as f:
            if not f.read().startswith("capture_harnes"):
                raise RuntimeError("the harness is not the spawned process")
        self.wait_listening((IPERF_PORT, HTTP_PORT, HOLD_PORT))

    def start_harness(self, attempts=3):
        # The device's IPv6 address is briefly tentative after it is set, and the engine's
        # listener on it then fails to bind; a new start is the way around that.
        for attempt in range(attempts):
            self.harness = self.spawn(self.in_cli, self.args.harness, "--direct", DIRECT_NET,
                                      env={"_Q9_LOG_STDOUT": "false",
                                           "_Q9_LOG_FILE": os.path.join(self.tmp, "harness.log")})
            line = self.harness.stdout.readline().strip()
            if line == "ready utun777":
                return
            self.harness.wait(timeout=30)
            print(f"capture_bench: harness start {attempt + 1} failed: {line}", file=sys.stderr)
        raise RuntimeError("the harness did not start")

    def wait_listening(self, ports, limit=20):
        deadline = time.time() + limit
        while time.time() < deadline:
            out = sh(*self.in_far, "ss", "-Hltn").stdout
            if all(f"{DIRECT4}:{p} " in out for p in ports):
                return
            time.sleep(0.1)
        raise RuntimeError(f"far servers not listening on {ports}")

    def stop(self):
        netns.tear_down(self.procs, (self.far, self.cli))
        shutil.rmtree(self.tmp, ignore_errors=True)

    def capture(self, on):
        if on != self.captured:
            netns.capture(self.cli, ("-4",), on)
            self.captured = on

    def command(self, line):
        self.harness.stdin.write(line + "\n")
        self.harness.stdin.flush()
        return self.harness.stdout.readline().strip()

    # --- what is read from the harness process ---

    def cpu_seconds(self):
        with open(f"/proc/{self.harness.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime

    def rss_kib(self):
        with open(f"/proc/{self.harness.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def open_flows(self):
        return json.loads(self.command("stats"))["connections"]

    # --- measurements ---

    def profiled(self, name, run):
        """Runs `run`, sampled by perf when a profile folder is given and the engine is on."""
        if not (self.args.profile and self.captured):
            return run()
        os.makedirs(self.args.profile, exist_ok=True)
        out = os.path.join(self.args.profile, f"{name}.data")
        perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p",
                                 str(self.harness.pid), "-o", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            return run()
        finally:
            perf.send_signal(2)
            perf.wait(timeout=60)

    def iperf(self, *extra):
        out = sh(*self.in_cli, "iperf3", "-c", DIRECT4, "-p", str(IPERF_PORT), "-J",
                 "-t", str(self.args.seconds), *extra, check=False,
                 timeout=self.args.seconds + 60)
        j = json.loads(out.stdout)
        if "error" in j:
            raise RuntimeError(f"iperf3 {' '.join(extra)}: {j['error']}")
        return j["end"]

    def tcp(self, reverse):
        cpu = self.cpu_seconds()
        end = self.profiled("tcp_download" if reverse else "tcp_upload",
                            lambda: self.iperf(*(["-R"] if reverse else [])))
        cpu = self.cpu_seconds() - cpu
        got = end["sum_received"]
        return {"gbit_s": got["bits_per_second"] / 1e9, "bytes": got["bytes"], "cpu_s": cpu}

    def udp(self, reverse):
        # A fixed datagram size: the default follows the path's MSS, which the device lowers.
        # Socket buffers of 2 MiB both ways, so the receiver's scheduling is not all that is lost.
        end = self.profiled("udp_download" if reverse else "udp_upload",
                            lambda: self.iperf("-u", "-b", self.args.udp_rate, "-l", "1200",
                                               "-w", "2M", *(["-R"] if reverse else [])))
        s = end.get("sum_received", end["sum"])
        return {"loss_pct": s["lost_percent"], "lost": s["lost_packets"],
                "packets": s["packets"], "gbit_s": s["bits_per_second"] / 1e9}

    def cps(self):
        # The engine keeps a closed connection's mapping for NAT_LINGER_S, in a table of
        # NAT_CAPACITY; a run that starts while the last one's mappings linger measures the
        # table's limit (resets once it is full), not the engine's rate. So a run through the
        # engine starts on an empty table and stays well below its capacity.
        if self.captured:
            time.sleep(max(0.0, self.nat_free_at - time.time()))
        def run():
            return sh(*self.in_cli, "ab", "-q", "-r", "-s", "10", "-n", str(self.args.requests),
                      "-c", str(self.args.concurrency), f"http://{DIRECT4}:{HTTP_PORT}/",
                      check=False, timeout=300).stdout
        cpu = self.cpu_seconds()
        out = self.profiled("connections", run)
        cpu = self.cpu_seconds() - cpu
        if self.captured:
            self.nat_free_at = time.time() + NAT_LINGER_S + 1
        fields = {}
        for line in out.splitlines():
            key, _, value = line.partition(":")
            fields[key.strip()] = value.split()[0] if value.split() else ""
        if "Requests per second" not in fields:
            raise RuntimeError(f"ab gave no rate: {out[-500:]}")
        return {"per_s": float(fields["Requests per second"]),
                "engine_cpu_us": cpu / self.args.requests * 1e6,
                "failed": int(fields.get("Failed requests", 0)),
                "complete": int(fields.get("Complete requests", 0))}

    def idle_flows(self, n):
        """Harness RSS growth while n idle TCP flows are open through it, in KiB."""
        def hold(count):
            p = self.spawn(self.in_cli, sys.executable, "-c", HOLD_CLIENT, DIRECT4,
                           str(HOLD_PORT), str(count))
            self.expect(p, "open")
            return p

        def settle(target, limit=60):
            deadline = time.time() + limit
            while self.open_flows() != target and time.time() < deadline:
                time.sleep(0.2)
            return self.open_flows()

        def release(p):
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait(timeout=60)

        # A first round so the baseline already holds what any flow's first use allocates.
        release(hold(min(n, 500)))
        settle(0)
        time.sleep(1)
        before, start = self.rss_kib(), time.time()
        p = hold(n)
        opened = time.time() - start
        counted = settle(n)
        after = self.rss_kib()
        descriptors = len(os.listdir(f"/proc/{self.harness.pid}/fd"))
        release(p)
        return {"flows": n, "counted": counted, "rss_before_kib": before,
                "rss_after_kib": after, "kib_per_flow": (after - before) / n,
                "open_s": opened, "descriptors": descriptors, "left_after_close": settle(0)}

    # --- the run ---

    def run(self):
        a = self.args
        cases = {"tcp_upload": lambda: self.tcp(False), "tcp_download": lambda: self.tcp(True),
                 "connections": self.cps,
                 "udp_upload": lambda: self.udp(False), "udp_download": lambda: self.udp(True)}
        results = {k: {"without": [], "with": []} for k in cases}
        for _ in range(a.pairs):
            for mode in ("without", "with"):
                self.capture(mode == "with")
                for name, case in cases.items():
                    if name in a.skip:
                        continue
                    results[name][mode].append(case())
        self.capture(True)
        memory = None if "memory" in a.skip else self.idle_flows(a.flows)
        return results, memory


def median_ratio(res, key):
    pairs = list(zip(res["without"], res["with"]))
    ratios = [w[key] / wo[key] for wo, w in pairs if wo[key]]
    return statistics.median(ratios) if ratios else None, ratios


def report(results, memory, load, args):
    rows, figures = [], {}

    def row(name, without, with_, ratio, target=""):
        rows.append((name, without, with_, ratio, target))

    def fmt(values, style):
        return ", ".join(format(v, style) for v in values) or "-"

    for case in ("tcp_upload", "tcp_download"):
        res = results[case]
        if not res["with"]:
            continue
        med, ratios = median_ratio(res, "gbit_s")
        cpu = [r["cpu_s"] / (r["bytes"] / GIB) for r in res["with"]]
        row(f"{case} Gbit/s", fmt([r["gbit_s"] for r in res["without"]], ".2f"),
            fmt([r["gbit_s"] for r in res["with"]], ".2f"), f"{med:.2f} ({fmt(ratios, '.2f')})",
            ">= 0.5")
        row(f"{case} engine CPU s/GiB", "", fmt(cpu, ".2f"), "")
        figures[f"{case}_ratio"] = round(med, 3)
        figures[f"{case}_cpu_s_per_gib"] = round(statistics.median(cpu), 3)
    res = results["connections"]
    if res["with"]:
        med, ratios = median_ratio(res, "per_s")
        failed = sum(r["failed"] for m in res.values() for r in m)
        row("new connections /s", fmt([r["per_s"] for r in res["without"]], ".0f"),
            fmt([r["per_s"] for r in res["with"]], ".0f"),
            f"{med:.2f} ({fmt(ratios, '.2f')})", ">= 0.5")
        cpu = [r["engine_cpu_us"] for r in res["with"]]
        row("new connections: engine CPU µs each", "", fmt(cpu, ".0f"), "")
        figures["connections_ratio"] = round(med, 3)
        figures["connections_engine_cpu_us"] = round(statistics.median(cpu))
        figures["connections_per_s"] = {m: [round(r["per_s"]) for r in v] for m, v in res.items()}
        figures["connections_failed"] = failed
    for case in ("udp_upload", "udp_download"):
        res = results[case]
        if not res["with"]:
            continue
        row(f"{case} {args.udp_rate}bit/s loss %", fmt([r["loss_pct"] for r in res["without"]], ".2f"),
            fmt([r["loss_pct"] for r in res["with"]], ".2f"), "")
        figures[f"{case}_loss_pct"] = {m: [round(r["loss_pct"], 3) for r in v]
                                       for m, v in res.items()}
    if memory:
        row(f"memory per idle TCP flow ({memory['flows']} flows), KiB", "",
            f"{memory['kib_per_flow']:.2f}", "", "<= 16")
        figures["kib_per_idle_flow"] = round(memory["kib_per_flow"], 2)
        figures["idle_flows"] = memory
    figures["load"] = load
    figures["machine"] = machine()

    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(5)]
    print(f"capture engine, {figures['machine']}; load average {load[0]} before, {load[1]} after")
    for r in [HEADER] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())
    if memory:
        print(f"idle flows: RSS {memory['rss_before_kib']} -> {memory['rss_after_kib']} KiB, "
              f"engine counted {memory['counted']}, opened in {memory['open_s']:.1f} s, "
              f"{memory['descriptors']} descriptors open in the engine, "
              f"{memory['left_after_close']} left after closing")
    if results["connections"]["with"]:
        print(f"ab: {figures['connections_failed']} failed requests in all")
    print(json.dumps(figures))


HEADER = ("figure", "without engine", "with engine", "ratio (each pair)", "target")


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    return f"{os.cpu_count()} CPUs {model}, Linux {platform.release()}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("harness", nargs="?",
                   default=os.path.join(ROOT, "build/release/tests/e2e/capture_harness"))
    p.add_argument("--seconds", type=int, default=5, help="length of each iperf3 run")
    p.add_argument("--pairs", type=int, default=2, help="alternating without/with rounds")
    p.add_argument("--requests", type=int, default=10000, help="HTTP fetches per ab run")
    p.add_argument("--concurrency", type=int, default=32, help="ab's parallel fetches")
    p.add_argument("--flows", type=int, default=10000, help="idle TCP flows for the memory figure")
    p.add_argument("--udp-rate", default="500M", help="iperf3 -u target rate")
    p.add_argument("--skip", action="append", default=[],
                   choices=("tcp_upload", "tcp_download", "connections", "udp_upload",
                            "udp_download", "memory"))
    p.add_argument("--profile", metavar="DIR",
                   help="record a perf profile of the engine for each case into DIR")
    args = p.parse_args()
    if args.requests > NAT_CAPACITY // 2:
        p.error(f"--requests: at most {NAT_CAPACITY // 2}, half the engine's NAT table")
    if os.geteuid() != 0:
        sys.exit("capture_bench: needs root (network namespaces, a TUN device)")
    if not os.access(args.harness, os.X_OK):
        sys.exit(f"capture_bench: no harness at {args.harness}; build the release preset's "
                 "capture_harness target")
    for tool in ("iperf3", "ab", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"capture_bench: {tool} is missing; run scripts/setup")
    # Every process started from here inherits the limit. A DIRECT flow is six descriptors in
    # the engine (the application's side, its own socket and a pipe each way to splice them);
    # where the hard limit cannot be raised (no CAP_SYS_RESOURCE), fewer flows are opened, and
    # the table says how many.
    with open("/proc/sys/fs/nr_open") as f:
        wanted = min(int(f.read()), 1 << 18)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    fds = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if args.flows > (fds - 256) // 6 and "memory" not in args.skip:
        args.flows = (fds - 256) // 6
        print(f"capture_bench: descriptor limit {fds}: {args.flows} idle flows", file=sys.stderr)

    # A plain kill should still remove the namespaces: through the `finally` below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(args)
    load_before = os.getloadavg()[0]
    try:
        bench.start()
        results, memory = bench.run()
    finally:
        bench.stop()
    report(results, memory, (round(load_before, 2), round(os.getloadavg()[0], 2)), args)


if __name__ == "__main__":
    main()
