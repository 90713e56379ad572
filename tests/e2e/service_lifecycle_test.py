#!/usr/bin/env python3
"""Start-up and stop of a real tavro-service process when the network swallows packets: an
outside host that accepts the connection and never answers. The control server must not wait
for the GeoIP download, and SIGTERM must end the process promptly whatever transfer is in
flight (the GeoIP download, or a first run's registry fetch)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SERVICE = sys.argv[1]
del sys.argv[1:2]

# What the tests allow; the service itself aims far lower. The old behaviour took the whole
# 300 s GeoIP limit to answer and ignored SIGTERM for at least 30 s.
PING_LIMIT = 10.0
STOP_LIMIT = 5.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BlackHole:
    """Accepts every connection on loopback and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            self.accepted.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class SwallowingNetwork(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavro-e2e-life-")
        self.hole = BlackHole()
        self.port = free_port()
        self.proc = None
        self.log = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.log is not None:
            self.log.close()
        self.hole.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, registry_swallowed):
        hole = f"http://127.0.0.1:{self.hole.port}"
        env = dict(os.environ)
        env.update({
            "TAVRO_CONTROL_PORT": str(self.port),
            "TAVRO_STORAGE_DIR": self.tmp,
            "_Q9_STORAGE_DIR": self.tmp,
            "_Q9_LOG_STDOUT": "true",
            "_Q9_LOG_LEVEL": "debug",
            "TAVRO_SENTRY_DSN": "",
            "TAVRO_ROUTER_MODE_FILE": os.path.join(self.tmp, "no-router-marker"),
            "TAVRO_RULE_PROVIDER_BASE": "http://127.0.0.1:9/rules/",
            "TAVRO_GEOIP_URL": hole + "/GeoLite2-Country.mmdb.gz",
            "TAVRO_PUBLIC_IP_URLS": "http://127.0.0.1:9/ip",
            "ASAN_OPTIONS": "detect_leaks=0",
            "TAVRO_REGISTRY_URLS": (hole + "/") if registry_swallowed else "http://127.0.0.1:1/",
            "TAVRO_ENTRY_DEFAULT": "https://127.0.0.1:1",
        })
        self.log = open(os.path.join(self.tmp, "service.out"), "wb")
        self.proc = subprocess.Popen([SERVICE, "run"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def service_log(self):
        with open(os.path.join(self.tmp, "service.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ping_within(self, limit):
        start = time.monotonic()
        while time.monotonic() - start < limit:
            if self.proc.poll() is not None:
                self.fail("service ended: " + self.service_log())
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/ping",
                                            timeout=1) as r:
                    self.assertEqual(r.read(), b"pong")
                    return time.monotonic() - start
            except OSError:
                time.sleep(0.05)
        self.fail(f"no answer on /ping within {limit} s:\n" + self.service_log())

    def stop_within(self, limit):
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.fail(f"still running {limit} s after SIGTERM:\n" + self.service_log())
        return status, time.monotonic() - start

    def test_geoip_download_does_not_hold_the_control_server_or_the_stop(self):
        self.start(registry_swallowed=False)
        took = self.ping_within(PING_LIMIT)
        # The download is really in flight while the server answers.
        self.assertTrue(self.hole.accepted.wait(PING_LIMIT), self.service_log())
        print(f"/ping answered {took:.2f} s after start", file=sys.stderr)
        status, stopped = self.stop_within(STOP_LIMIT)
        print(f"stopped {stopped:.2f} s after SIGTERM", file=sys.stderr)
        self.assertEqual(status, 0, self.service_log())
        self.assertIn("服务已关闭", self.service_log())

    def test_stop_during_a_first_run_registry_fetch(self):
        self.start(registry_swallowed=True)
        # A first run waits for the registry before it serves; the stop must not.
        self.assertTrue(self.hole.accepted.wait(PING_LIMIT), self.service_log())
        time.sleep(0.3)
        status, stopped = self.stop_within(STOP_LIMIT)
        print(f"stopped {stopped:.2f} s after SIGTERM during the registry fetch",
              file=sys.stderr)
        self.assertEqual(status, 0, self.service_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
