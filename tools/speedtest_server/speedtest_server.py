#!/usr/bin/env python3
"""A speed-test server for tests, python3 standard library only.

Serves the contract of docs/speedtest.md on one port: /servers.json and /client.json at the
base, and /ping, /download and /upload under /s<id> for each listed server. nginx serves the
same contract faster (see docs/speedtest.md); this one exists for what nginx cannot be told to
do: answer each server's ping after a chosen delay, and stop sending part-way through a
download while holding the connection open.

Prints "listening <port>" once it accepts connections. Ends when its standard input closes, so
a test that dies takes it along.
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = b"\x5a" * (256 * 1024)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ping-delays-ms", default="0",
                    help="comma-separated: one server per value, ids 1, 2, ...")
    ap.add_argument("--download-bytes", type=int, default=8 << 20)
    ap.add_argument("--list", default=None,
                    help="serve this text as /servers.json instead; {base} becomes the base URL")
    ap.add_argument("--stall-after", type=int, default=-1,
                    help="bytes of a download after which the server stops sending")
    args = ap.parse_args()
    delays = [float(d) / 1000.0 for d in args.ping_delays_ms.split(",")]
    closing = threading.Event()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body leave in separate writes: with Nagle's algorithm the body would wait
        # for the client's delayed acknowledgement, 40 ms added to every ping.
        disable_nagle_algorithm = True

        def log_message(self, *a):
            pass

        def answer(self, status, body=b"", ctype="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def server_of(self):
            parts = self.path.split("?")[0].strip("/").split("/")
            if len(parts) != 2 or not parts[0].startswith("s"):
                return None, None
            try:
                sid = int(parts[0][1:])
            except ValueError:
                return None, None
            return (sid, parts[1]) if 1 <= sid <= len(delays) else (None, None)

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/servers.json":
                host = "http://%s:%d" % self.server.server_address[:2]
                if args.list is not None:
                    return self.answer(200, args.list.replace("{base}", host).encode(),
                                       "application/json")
                listing = [{"id": i + 1, "name": "Server %d" % (i + 1), "url": "%s/s%d" % (host, i + 1)}
                           for i in range(len(delays))]
                return self.answer(200, json.dumps(listing).encode(), "application/json")
            if path == "/client.json":
                return self.answer(200, json.dumps({"ip": self.client_address[0]}).encode(),
                                   "application/json")
            sid, what = self.server_of()
            if what == "ping":
                time.sleep(delays[sid - 1])
                return self.answer(200, b"pong")
            if what == "download":
                return self.download()
            self.answer(404, b"not found")

        def download(self):
            total = args.download_bytes
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            while sent < total:
                n = min(len(CHUNK), total - sent)
                if 0 <= args.stall_after <= sent:
                    closing.wait()
                    self.close_connection = True
                    return
                if args.stall_after > sent:
                    n = min(n, args.stall_after - sent)
                self.wfile.write(CHUNK[:n])
                sent += n

        def do_POST(self):
            sid, what = self.server_of()
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                got = self.rfile.read(min(left, 1 << 20))
                if not got:
                    return
                left -= len(got)
            if what == "upload":
                return self.answer(200)
            self.answer(404, b"not found")

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that ends a download or upload part-way is the normal end of a timed run.
            if not isinstance(sys.exc_info()[1], ConnectionError):
                super().handle_error(request, client_address)

    server = Server((args.host, args.port), Handler)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        closing.set()
        server.shutdown()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
