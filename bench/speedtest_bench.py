#!/usr/bin/env python3
"""The speed test's download against curl, same server, same number of connections.

    cmake --preset release && cmake --build --preset release --target stprobe
    bench/speedtest_bench.py [--stprobe PATH] [--connections 4] [--seconds 8] [--pairs 3]

Starts nginx on 127.0.0.1 (ephemeral port) serving the speed-test contract from a temporary
root (a 64 MiB file of random bytes as the download). "client": `stprobe --download-only`, the
service's own download test with its warm-up set to 0, so every byte of the run counts. "curl":
as many curl processes as connections, each fetching the same file over and over on one kept
connection, for about the same amount of data; rate = all bytes / wall time. The two alternate
(curl, client, curl, client, ...) since this machine's speed drifts; the ratio is the median of
the pairs'. CPU per GiB is the process's (stprobe's, or all curls') user + system time over the
bytes it received; nginx's CPU is in neither. Prints a table, then the figures as one JSON line."""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 1 << 30
FILE_BYTES = 64 << 20

NGINX_CONF = """
worker_processes auto;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/www;
        gzip off;
        keepalive_requests 100000;
        location ~ /upload$ {{ client_max_body_size 0; return 200 ""; }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("nginx ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not listen")


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run_client(stprobe, base, connections, seconds):
    run = subprocess.run([stprobe, "--url", base, "--server-id", "1", "--download-only",
                          "--connections", str(connections), "--warmup-ms", "0",
                          "--duration-ms", str(int(seconds * 1000))],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit("stprobe failed: " + run.stderr[-2000:])
    r = json.loads(run.stdout.strip().splitlines()[-1])
    moved = r["bytes_per_second"] * seconds
    return r["bytes_per_second"], r["cpu_seconds"] / (moved / GIB)


def run_curl(url, connections, total_bytes):
    per = max(1, round(total_bytes / connections / FILE_BYTES))
    cmd = ["curl", "-s", "--noproxy", "*", "-w", "%{size_download}\\n"]
    for _ in range(per):
        cmd += ["-o", "/dev/null", url]
    cpu0 = children_cpu()
    t0 = time.monotonic()
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) for _ in range(connections)]
    outs = [p.communicate()[0] for p in procs]
    wall = time.monotonic() - t0
    cpu = children_cpu() - cpu0
    if any(p.returncode != 0 for p in procs):
        raise SystemExit("curl failed")
    moved = sum(int(x) for o in outs for x in o.split())
    return moved / wall, cpu / (moved / GIB)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stprobe", default=os.path.join(ROOT, "build/release/tools/stprobe/stprobe"))
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--pairs", type=int, default=3)
    args = ap.parse_args()
    for tool in ("nginx", "curl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            raise SystemExit("needs %s (scripts/setup installs it)" % tool)
    if not os.path.exists(args.stprobe):
        raise SystemExit("no stprobe at %s; build it (see the top of this file)" % args.stprobe)

    tmp = tempfile.mkdtemp(prefix="tavro-stbench-")
    os.chmod(tmp, 0o755)  # nginx's workers drop root and must read the files
    nginx = None

    def cleanup(*_):
        if nginx is not None and nginx.poll() is None:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *a: (cleanup(), sys.exit(1)))
    try:
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        os.makedirs(os.path.join(tmp, "www", "s1"))
        with open(os.path.join(tmp, "www", "servers.json"), "w") as f:
            json.dump([{"id": 1, "name": "local", "url": base + "/s1"}], f)
        with open(os.path.join(tmp, "www", "s1", "ping"), "w") as f:
            f.write("pong")
        with open(os.path.join(tmp, "www", "s1", "download"), "wb") as f:
            f.write(os.urandom(FILE_BYTES))
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(tmp=tmp, port=port))
        nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", tmp,
                                  "-c", os.path.join(tmp, "nginx.conf"),
                                  "-e", os.path.join(tmp, "nginx-error.log")])
        wait_listening(port, nginx)

        rows = []
        for i in range(args.pairs):
            c_rate, c_cpu = run_curl(base + "/s1/download", args.connections,
                                     rows[-1][2] * args.seconds if rows else 2 * GIB)
            t_rate, t_cpu = run_client(args.stprobe, base, args.connections, args.seconds)
            rows.append((c_rate, c_cpu, t_rate, t_cpu))
            print("pair %d: curl %.2f Gbit/s %.2f CPU-s/GiB | client %.2f Gbit/s %.2f CPU-s/GiB"
                  " | ratio %.3f" % (i + 1, c_rate * 8 / 1e9, c_cpu, t_rate * 8 / 1e9, t_cpu,
                                     t_rate / c_rate), flush=True)
        ratio = statistics.median(r[2] / r[0] for r in rows)
        figures = {
            "connections": args.connections,
            "seconds": args.seconds,
            "ratio_client_over_curl": round(ratio, 3),
            "client_gbit_s": round(statistics.median(r[2] for r in rows) * 8 / 1e9, 2),
            "curl_gbit_s": round(statistics.median(r[0] for r in rows) * 8 / 1e9, 2),
            "client_cpu_s_per_gib": round(statistics.median(r[3] for r in rows), 3),
            "curl_cpu_s_per_gib": round(statistics.median(r[1] for r in rows), 3),
        }
        print(json.dumps(figures))
    finally:
        cleanup()


if __name__ == "__main__":
    main()
