#!/usr/bin/env python3
"""The capture engine against real kernels: a "client" namespace holds the TUN device and the
engine (tests/e2e/capture_harness.cpp), a "far" namespace the hosts, joined by a veth pair.
Applications in the client namespace reach the far hosts through the engine, which sends each
flow DIRECT (out of the veth), through the q9 test server (PROXY), or nowhere (REJECT).

The layout, its routes and the far hosts are those of capture_netns.py."""

import json
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_netns as netns  # noqa: E402
from capture_netns import (CLIENT_VETH, CLIENT_VETH6, DIRECT4, DIRECT6, FAR_VETH,  # noqa: E402
                           FAR_VETH6, PROXY4, PROXY6, REJECT4)
from far_hosts import CLIENT, FAR_SERVER  # noqa: E402
from netns import sh  # noqa: E402

HARNESS, Q9SERVER = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

NS_PREFIXES = ("tavro-capc-", "tavro-capf-")


@unittest.skipUnless(os.geteuid() == 0, "needs root to build network namespaces and a TUN device")
class Capture(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        netns.sweep_orphans(NS_PREFIXES)
        cls.cli, cls.far = netns.namespace_names(NS_PREFIXES)
        cls.procs = []
        cls.buffers = {}
        cls.tmp = tempfile.mkdtemp(prefix="tavro-capture-")
        try:
            cls.build()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def build(cls):
        cli, far = cls.cli, cls.far
        netns.build(cli, far)
        cls.in_cli = ("ip", "netns", "exec", cli)
        cls.in_far = ("ip", "netns", "exec", far)

        server = cls.spawn(cls.in_far, sys.executable, "-c", FAR_SERVER,
                           DIRECT4, DIRECT6, PROXY4, PROXY6)
        cls.expect_line(server, "ready")

        cls.harness = cls.spawn(cls.in_cli, HARNESS, "--pki", cls.tmp, "--dns-echo",
                                "--direct", "10.77.0.0/16", "--direct", "fd00:77::/64",
                                "--reject", "10.99.0.0/16",
                                env={"ASAN_OPTIONS": "detect_leaks=0", "_Q9_LOG_STDOUT": "false",
                                     "_Q9_LOG_LEVEL": "debug",
                                     "_Q9_LOG_FILE": os.path.join(cls.tmp, "harness.log")})
        cls.expect_line(cls.harness, "ready utun777")
        netns.capture(cli)

        cls.q9 = None
        if Q9SERVER and os.path.exists(Q9SERVER):
            cls.q9 = cls.spawn(cls.in_far, Q9SERVER, "-watch-stdin", "-admin", "127.0.0.1:0",
                               "-listen", f"{FAR_VETH}:0", "-allow-remote",
                               "-cert", os.path.join(cls.tmp, "cert.pem"),
                               "-key", os.path.join(cls.tmp, "key.pem"), "-user", "dev:token")
            lines = cls.read_until(cls.q9, "ready")
            cls.q9_listen = next(l.split()[1] for l in lines if l.startswith("listen "))
            cls.q9_admin = next(l.split()[1] for l in lines if l.startswith("admin "))
            cls.command(f"proxy q9wss://dev:token@tunnel.test {cls.q9_listen}")

    @classmethod
    def spawn(cls, prefix, *cmd, env=None):
        e = dict(os.environ)
        e.update(env or {})
        with open(os.path.join(cls.tmp, f"proc{len(cls.procs)}.err"), "w") as err:
            p = subprocess.Popen([*prefix, *cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err, text=True, env=e, bufsize=0)
        cls.procs.append(p)
        return p

    @classmethod
    def read_until(cls, proc, word, limit=30):
        """Lines up to the first that starts with `word`. Reads the raw descriptor: select() on
        a buffered reader misses lines already taken into its buffer."""
        pending = cls.buffers.setdefault(proc.pid, b"")
        lines, deadline = [], time.time() + limit
        fd = proc.stdout.fileno()
        while True:
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode().strip()
                lines.append(line)
                if line.startswith(word):
                    cls.buffers[proc.pid] = pending
                    return lines
            left = deadline - time.time()
            ready, _, _ = select.select([fd], [], [], max(0.0, left))
            chunk = os.read(fd, 65536) if ready else b""
            if not chunk:
                cls.buffers[proc.pid] = pending
                raise AssertionError(f"no {word!r} from {proc.args}: {lines}")
            pending += chunk

    @classmethod
    def expect_line(cls, proc, word):
        return cls.read_until(proc, word)[-1]

    @classmethod
    def command(cls, line):
        cls.harness.stdin.write(line + "\n")
        cls.harness.stdin.flush()
        return cls.read_until(cls.harness, "")[-1]

    @classmethod
    def tearDownClass(cls):
        netns.tear_down(cls.procs, (cls.far, cls.cli))

    def client(self, *args):
        out = sh(*self.in_cli, sys.executable, "-c", CLIENT, *args, timeout=120)
        return json.loads(out.stdout.strip().splitlines()[-1])

    def need_proxy(self):
        if not self.q9:
            self.skipTest("the q9 test server was not built (no Go toolchain)")

    def q9_stats(self):
        out = sh(*self.in_far, sys.executable, "-c",
                 f"import urllib.request; print(urllib.request.urlopen("
                 f"'http://{self.q9_admin}/stats', timeout=5).read().decode())")
        return json.loads(out.stdout)

    def test_direct_tcp_leaves_through_the_physical_link(self):
        # Private destinations without a route of their own: had a DIRECT flow re-entered the
        # device, it would loop instead of reaching the far host from the veth address.
        self.assertEqual(self.client("peer", DIRECT4), CLIENT_VETH)
        self.assertEqual(self.client("peer", DIRECT6), CLIENT_VETH6)

    def test_proxy_tcp_goes_through_the_tunnel(self):
        self.need_proxy()
        before = self.q9_stats()["connects"]
        self.assertIn(self.client("peer", PROXY4), (PROXY4, FAR_VETH))
        self.assertIn(self.client("peer", PROXY6), (PROXY6, FAR_VETH6))
        self.assertGreaterEqual(self.q9_stats()["connects"], before + 2)

    def test_reject_and_unreachable_are_refused(self):
        self.assertEqual(self.client("connect", REJECT4, "8080"), "ConnectionRefusedError")
        # Dial first: nothing listens on port 9, so the application is refused, not reset later.
        self.assertEqual(self.client("connect", DIRECT4, "9"), "ConnectionRefusedError")

    def test_half_close_and_large_transfers_are_byte_exact(self):
        hosts = [DIRECT4, DIRECT6] + ([PROXY4] if self.q9 else [])
        for host in hosts:
            with self.subTest(host=host):
                self.assertIs(self.client("sink", host, str(8 << 20)), True)
                self.assertIs(self.client("source", host, str(16 << 20)), True)

    def test_udp_both_ways(self):
        cases = [(DIRECT4, CLIENT_VETH), (DIRECT6, CLIENT_VETH6)]
        if self.q9:
            cases += [(PROXY4, None), (PROXY6, None)]
        for host, seen in cases:
            with self.subTest(host=host):
                got = self.client("udp", host)
                self.assertIsInstance(got, list, got)
                self.assertEqual(got[0], host)
                self.assertEqual(got[1], 5353)
                peer, _, data = got[2].partition("|")
                self.assertEqual(data, "hello")
                if seen:
                    self.assertEqual(peer, seen)

    def test_virtual_resolver_gets_dns_flows(self):
        self.assertEqual(self.client("udp", "198.18.0.2", "53"), ["198.18.0.2", 53, "hello"])
        self.assertEqual(self.client("dns_tcp", "198.18.0.2"), "query")
        # Another port still reaches the DNS side, but its answers come from port 53 and are
        # not the flow's: the application hears nothing.
        self.assertEqual(self.client("udp", "198.18.0.2", "5353"), "timeout")

    def test_ping_to_direct_destination(self):
        got = self.client("ping", DIRECT4)
        self.assertIsInstance(got, list, got)
        self.assertEqual(got[0], DIRECT4)
        self.assertEqual(got[1], 0)  # echo reply
        self.assertEqual(got[2], "tavro")

    def test_connection_list_and_close(self):
        hold = subprocess.Popen([*self.in_cli, sys.executable, "-c", CLIENT, "hold", DIRECT4],
                                stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(hold.stdout.readline().strip(), '"open"')
            conns = json.loads(self.command("connections"))
            mine = [c for c in conns if c["destination"] == f"{DIRECT4}:8080"]
            self.assertEqual(len(mine), 1, conns)
            self.assertEqual(mine[0]["network"], "tcp")
            self.assertEqual(mine[0]["target"], "DIRECT")
            self.assertEqual(mine[0]["rule"], "IP-CIDR,10.77.0.0/16")
            self.assertGreaterEqual(mine[0]["upload"], 6)
            self.assertEqual(self.command(f"close {mine[0]['id']}"), "ok")
            out, _ = hold.communicate(timeout=30)
            self.assertIn(json.loads(out.strip()), ("eof", "ConnectionResetError"))
        finally:
            if hold.poll() is None:
                hold.kill()
                hold.wait()

    def test_without_dialer_flows_are_refused(self):
        self.assertEqual(self.command("nodialer"), "ok")
        try:
            self.assertEqual(self.client("connect", DIRECT4, "8080"), "ConnectionRefusedError")
        finally:
            if self.q9:
                self.command(f"proxy q9wss://dev:token@tunnel.test {self.q9_listen}")
            else:
                self.command("proxy q9wss://dev:token@tunnel.test 127.0.0.1:1")
        self.assertEqual(self.client("peer", DIRECT4), CLIENT_VETH)

    def test_zy_no_packet_failed_its_checksum_check(self):
        # The harness is a debug build: every rewritten packet's incrementally updated checksums
        # were recomputed from scratch, large offloaded segments of the transfers included.
        stats = json.loads(self.command("stats"))
        self.assertGreater(stats["packets_in"], 1000, stats)
        self.assertEqual(stats["dropped"]["checksum self-check"], 0, stats)
        self.assertEqual(stats["dropped"]["malformed"], 0, stats)
        self.assertEqual(stats["dropped"]["bad offload header"], 0, stats)

    def test_zz_stop_closes_every_flow(self):
        hold = subprocess.Popen([*self.in_cli, sys.executable, "-c", CLIENT, "hold", DIRECT4],
                                stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(hold.stdout.readline().strip(), '"open"')
            line = self.command("stop")
            self.assertTrue(line.startswith("stopped "), line)
            left = json.loads(line.split(" ", 1)[1])
            self.assertEqual(left["sockets_left"], [], left)
            self.assertEqual(left["connections_left"], 0, left)
            out, _ = hold.communicate(timeout=30)
            self.assertIn(json.loads(out.strip()), ("eof", "ConnectionResetError"))
        finally:
            if hold.poll() is None:
                hold.kill()
                hold.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
