#!/usr/bin/env python3
"""Drives a real tavro-service process with an independent WebSocket client (python3-websockets)
and with tavroctl: ping, version, unknown actions, malformed JSON, the live connection actions,
concurrent clients, the Host and Origin checks, a port already taken, a clean stop on SIGTERM,
and (as root, in network namespaces of its own) the source-address rule of router mode."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.request
import uuid

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import remove_namespace, sh, sweep_orphan_namespaces  # noqa: E402

SERVICE, TAVROCTL = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(port, tmp, extra_env=None, prefix=()):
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
        "TAVRO_PUBLIC_IP_URLS": "http://127.0.0.1:9/ip",
        "TAVRO_SPEEDTEST_URL": "http://127.0.0.1:9",
        "ASAN_OPTIONS": "detect_leaks=0",
        # Entry discovery runs at start-up: keep it on the loopback (nothing listens on port 1).
        "TAVRO_REGISTRY_URLS": "http://127.0.0.1:1/",
        "TAVRO_ENTRY_DEFAULT": "https://127.0.0.1:1",
    })
    env.update(extra_env or {})
    log = open(os.path.join(tmp, f"service-{port}.out"), "wb")
    proc = subprocess.Popen([*prefix, SERVICE, "run"], env=env, stdout=log,
                            stderr=subprocess.STDOUT)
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

    def test_live_connection_actions_are_served(self):
        """The service hands its connection list to the server: with nothing captured the list is
        empty, an unknown id is not found, and a watching client gets the list pushed."""
        async def call(ws, rid, action, params=None):
            await ws.send(json.dumps({"request_id": rid, "action": action, "params": params}))
            while True:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if msg["type"] == "response" and msg["request"]["request_id"] == rid:
                    return msg["content"]

        async def run():
            async with websockets.connect(self.url) as ws:
                listed = await call(ws, "l", "get_connections")
                closed = await call(ws, "c", "close_connection", {"id": 12345})
                watch = await call(ws, "w", "watch_connections", {"enabled": True})
                while True:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if msg["type"] == "event" and msg["content"]["name"] == "connections-update":
                        return listed, closed, watch, msg["content"]["data"]
        listed, closed, watch, pushed = asyncio.run(run())
        self.assertEqual(listed, {"code": 0, "message": "获取连接列表成功",
                                  "data": {"connections": []}})
        self.assertEqual(closed, {"code": 404, "message": "连接不存在", "data": None})
        self.assertEqual(watch["code"], 0)
        self.assertEqual(pushed, {"connections": []})

    def test_speedtest_is_served_and_ends_in_a_complete_event(self):
        """The service hands its speed-test runner to the server: the action answers at once and
        the test (against a closed port here) ends in a complete event with the error."""
        async def run():
            async with websockets.connect(self.url) as ws:
                await ws.send(json.dumps({"request_id": "s", "action": "speedtest",
                                          "params": {"server_id": "3"}}))
                # Either may come first: events travel on tasks of their own.
                answer = done = None
                while answer is None or done is None:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
                    if msg["type"] == "response" and msg["request"]["request_id"] == "s":
                        answer = msg["content"]
                    elif msg["type"] == "event" and msg["content"]["name"] == "speedtest-complete":
                        done = msg["content"]["data"]
                return answer, done
        answer, done = asyncio.run(run())
        self.assertEqual(answer, {"code": 0, "message": "测速已启动，结果将通过事件返回",
                                  "data": {"forced_direct": False, "started": True}})
        self.assertFalse(done["success"])
        self.assertTrue(done["error"].startswith("failed to fetch servers: "), done)
        self.assertEqual((done["server_name"], done["download_mbps"], done["duration_ms"]), ("", 0, 0))
        self.assertIn("[control] 开始异步测速 (forceDirect: false, serverID: 3)", self.service_log())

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
        self.assertEqual(asyncio.run(run("null")), 403)
        self.assertEqual(asyncio.run(run(f"http://127.0.0.1:{self.port}")), 101)
        self.assertEqual(asyncio.run(run("tauri://localhost")), 101)
        self.assertEqual(asyncio.run(run("http://localhost:5173")), 101)

    def test_undecodable_request_with_an_id_is_answered(self):
        async def run():
            async with websockets.connect(self.url) as ws:
                await ws.send(json.dumps({"request_id": "p", "action": "version", "params": []}))
                return json.loads(await asyncio.wait_for(ws.recv(), 10))
        msg = asyncio.run(run())
        self.assertEqual(msg["request"], {"request_id": "p", "action": "version", "params": []})
        self.assertEqual(msg["content"]["code"], 400)
        self.assertIn("cannot unmarshal array", msg["content"]["message"])

    def test_head_ping_then_get_on_one_connection(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request("HEAD", "/ping")
            head = conn.getresponse()
            head.read()
            self.assertEqual((head.status, head.getheader("Content-Length")), (200, "4"))
            conn.request("GET", "/ping")
            self.assertEqual(conn.getresponse().read(), b"pong")
        finally:
            conn.close()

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
        # Params that are JSON but not an object still get an answer to their request id.
        odd = subprocess.run([TAVROCTL, "--url", self.url, "version", "-1"], capture_output=True,
                             env=env, timeout=30)
        self.assertEqual(odd.returncode, 2, odd.stderr)
        answer = json.loads(odd.stdout)
        self.assertEqual(answer["content"]["code"], 400)
        self.assertTrue(answer["request"]["request_id"])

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


NS_PREFIXES = ("tavro-wsrv-", "tavro-wfar-")


# Runs inside the far namespace. Each argument "source>server" is one client bound to that source
# address; the first must be served, so it is also how the script waits for the service.
FAR_CLIENT = textwrap.dedent("""
    import asyncio, http.client, json, sys, time
    import websockets

    port = int(sys.argv[1])
    pairs = [arg.split(">") for arg in sys.argv[2:]]

    def ping(src, dst):
        conn = http.client.HTTPConnection(dst, port, timeout=5, source_address=(src, 0))
        try:
            conn.request("GET", "/ping")
            return conn.getresponse().read().decode()
        except Exception as e:
            return "failed: " + type(e).__name__
        finally:
            conn.close()

    async def ws(src, dst):
        try:
            async with websockets.connect(f"ws://{dst}:{port}/ws", local_addr=(src, 0),
                                          open_timeout=5) as c:
                await c.send(json.dumps({"request_id": "1", "action": "version"}))
                msg = json.loads(await asyncio.wait_for(c.recv(), 10))
                return msg["content"]["message"]
        except Exception as e:
            return "failed: " + type(e).__name__

    deadline = time.time() + 20
    while ping(*pairs[0]) != "pong" and time.time() < deadline:
        time.sleep(0.1)
    print(json.dumps({src: {"ping": ping(src, dst), "ws": asyncio.run(ws(src, dst))}
                      for src, dst in pairs}))
    """)


@unittest.skipUnless(os.geteuid() == 0, "needs root to build network namespaces")
class RouterModeSources(unittest.TestCase):
    """Router mode listens on every address. The service runs in one namespace, its clients in a
    second, joined by a veth pair: 203.0.113.0/24 (TEST-NET-3, never routed) plays the public
    internet and 192.168.77.0/24 the LAN. Nothing is added to the host's own namespace."""

    def setUp(self):
        sweep_orphan_namespaces(NS_PREFIXES)
        tag = f"{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.srv, self.far = NS_PREFIXES[0] + tag, NS_PREFIXES[1] + tag
        # Registered before anything exists, so a half-built setup is undone as well.
        self.addCleanup(remove_namespace, self.far)
        self.addCleanup(remove_namespace, self.srv)
        short = uuid.uuid4().hex[:8]
        sh("ip", "netns", "add", self.srv)
        sh("ip", "netns", "add", self.far)
        sh("ip", "link", "add", f"ts{short}", "netns", self.srv, "type", "veth",
           "peer", "name", f"tf{short}", "netns", self.far)
        for ns, dev, host in ((self.srv, f"ts{short}", 1), (self.far, f"tf{short}", 2)):
            for net in ("203.0.113", "192.168.77"):
                sh("ip", "-n", ns, "addr", "add", f"{net}.{host}/24", "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")

        self.tmp = tempfile.mkdtemp(prefix="tavro-e2e-")
        marker = os.path.join(self.tmp, "openwrt_release")
        with open(marker, "w") as f:
            f.write("DISTRIB_ID='OpenWrt'\n")
        self.port = 1777
        self.proc, self.log = start_service(self.port, self.tmp,
                                            {"TAVRO_ROUTER_MODE_FILE": marker},
                                            prefix=("ip", "netns", "exec", self.srv))
        self.addCleanup(self.stop_service)

    def stop_service(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def test_public_source_is_refused_and_private_one_served(self):
        out = sh("ip", "netns", "exec", self.far, sys.executable, "-c", FAR_CLIENT,
                 str(self.port), "192.168.77.2>192.168.77.1", "203.0.113.2>203.0.113.1")
        got = json.loads(out.stdout)
        self.assertEqual(got["192.168.77.2"], {"ping": "pong", "ws": "获取版本号成功"})
        self.assertTrue(got["203.0.113.2"]["ping"].startswith("failed"), got)
        self.assertTrue(got["203.0.113.2"]["ws"].startswith("failed"), got)
        with open(os.path.join(self.tmp, f"service-{self.port}.out"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        refusals = [l for l in text.splitlines() if "[WS] Refused connection from" in l]
        self.assertTrue(refusals, text[-2000:])
        self.assertTrue(all(l.startswith("[WARN]") and "203.0.113.2:" in l for l in refusals),
                        refusals)
        self.assertIn("router_mode=true", text)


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
