#!/usr/bin/env python3
"""Drives a real tavro-service process with an independent WebSocket client (python3-websockets)
and with tavroctl: ping, version, unknown actions, malformed JSON, concurrent clients, the Host
check, a port already taken, and a clean stop on SIGTERM."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websockets

SERVICE, TAVROCTL = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(port, tmp, extra_env=None):
    env = dict(os.environ)
    env.update({
        "TAVRO_CONTROL_PORT": str(port),
        "TAVRO_STORAGE_DIR": tmp,
        "_Q9_STORAGE_DIR": tmp,
        "_Q9_LOG_STDOUT": "true",
        "_Q9_LOG_LEVEL": "debug",
        "TAVRO_SENTRY_DSN": "",
        "TAVRO_ROUTER_MODE_FILE": os.path.join(tmp, "no-router-marker"),
        # Downloads go to a closed loopback port: the rule system falls back to its
        # built-in sets and GeoIP stays empty, with no outside traffic.
        "TAVRO_RULE_PROVIDER_BASE": "http://127.0.0.1:9/rules/",
        "TAVRO_GEOIP_URL": "http://127.0.0.1:9/GeoLite2-Country.mmdb.gz",
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    env.update(extra_env or {})
    log = open(os.path.join(tmp, f"service-{port}.out"), "wb")
    proc = subprocess.Popen([SERVICE, "run"], env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc, log


def wait_ping(port, limit=20.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=1) as r:
                return r.read()
        except Exception:
            time.sleep(0.05)
    raise AssertionError("service did not answer /ping")


class ControlServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavro-e2e-")
        cls.port = free_port()
        cls.proc, cls.log = start_service(cls.port, cls.tmp)
        cls.ping = wait_ping(cls.port)
        cls.url = f"ws://127.0.0.1:{cls.port}/ws"

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            cls.proc.wait(timeout=20)
        cls.log.close()

    def service_log(self):
        with open(os.path.join(self.tmp, f"service-{self.port}.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_ping(self):
        self.assertEqual(self.ping, b"pong")
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/ping", data=b"x", method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            self.assertEqual(r.read(), b"pong")

    def test_requests_over_websocket(self):
        async def run():
            async with websockets.connect(self.url) as ws:
                await ws.send("{broken")
                await ws.send(json.dumps({"request_id": "u", "action": "no_such_action",
                                          "params": {"z": 1, "a": "b"}}))
                unknown = json.loads(await asyncio.wait_for(ws.recv(), 10))
                await ws.send(json.dumps({"request_id": "v", "action": "version"}))
                version = json.loads(await asyncio.wait_for(ws.recv(), 10))
                return unknown, version
        unknown, version = asyncio.run(run())
        self.assertEqual(unknown, {"type": "response",
                                   "request": {"request_id": "u", "action": "no_such_action",
                                               "params": {"a": "b", "z": 1}},
                                   "content": {"code": 400, "message": "不支持的操作", "data": None}})
        self.assertEqual(version["request"], {"request_id": "v", "action": "version", "params": None})
        data = version["content"]["data"]
        self.assertEqual(list(data.keys()), ["version", "build_time", "git_commit", "os", "arch"])
        self.assertEqual(data["version"], "0.3.6")
        self.assertIn("[WS] Invalid request JSON", self.service_log())

    def test_many_concurrent_clients(self):
        async def one(i):
            async with websockets.connect(self.url) as ws:
                ids = [f"{i}-{k}" for k in range(20)]
                for rid in ids:
                    await ws.send(json.dumps({"request_id": rid, "action": "version"}))
                got = set()
                while len(got) < len(ids):
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    got.add(msg["request"]["request_id"])
                return got == set(ids)

        async def run():
            return await asyncio.gather(*(one(i) for i in range(8)))
        self.assertTrue(all(asyncio.run(run())))

    def test_foreign_page_origin_is_refused(self):
        async def run(origin):
            try:
                async with websockets.connect(self.url, origin=origin):
                    return 101
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code
        self.assertEqual(asyncio.run(run("https://attacker.example")), 403)
        self.assertEqual(asyncio.run(run(f"http://127.0.0.1:{self.port}")), 101)

    def test_tavroctl(self):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        out = subprocess.run([TAVROCTL, "--url", self.url, "version"], capture_output=True,
                             env=env, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        msg = json.loads(out.stdout)
        self.assertEqual(msg["content"]["data"]["version"], "0.3.6")
        bad = subprocess.run([TAVROCTL, "--url", self.url, "nope", '{"a":1}'], capture_output=True,
                             env=env, timeout=30)
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(json.loads(bad.stdout)["content"]["code"], 400)

    def test_port_taken_exits_with_status_one(self):
        tmp = tempfile.mkdtemp(prefix="tavro-e2e-")
        started = time.time()
        proc, log = start_service(self.port, tmp)
        status = proc.wait(timeout=30)
        log.close()
        self.assertEqual(status, 1)
        self.assertLess(time.time() - started, 20)
        with open(os.path.join(tmp, f"service-{self.port}.out"), "rb") as f:
            self.assertIn("[WS] Service will exit with error: listen tcp", f.read().decode())


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_cleanly(self):
        tmp = tempfile.mkdtemp(prefix="tavro-e2e-")
        port = free_port()
        proc, log = start_service(port, tmp)
        wait_ping(port)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)
        log.close()
        with open(os.path.join(tmp, f"service-{port}.out"), "rb") as f:
            text = f.read().decode()
        for want in ["正在关闭服务...", "[desktop-ws] Cleanup completed", "服务已关闭"]:
            self.assertIn(want, text)

    def test_log_goes_to_file_in_storage_dir_by_default(self):
        tmp = tempfile.mkdtemp(prefix="tavro-e2e-")
        port = free_port()
        proc, log = start_service(port, tmp, {"_Q9_LOG_STDOUT": ""})
        wait_ping(port)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        log.close()
        with open(os.path.join(tmp, "service.log"), "rb") as f:
            text = f.read().decode()
        self.assertIn("日志轮转已启用: " + os.path.join(tmp, "service.log"), text)
        self.assertIn("[WS] Server started successfully", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
