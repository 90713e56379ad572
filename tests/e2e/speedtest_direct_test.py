#!/usr/bin/env python3
"""The forced-direct speed test leaves by the physical interface while the default route points
elsewhere. Two namespaces the test makes: "client" with a veth "phys" (the physical network,
192.0.2.2/24) and a veth "vpn0" (standing for the VPN device, its other end a sink) that carries
the preferred default route, and "far" holding the speed-test server (tools/speedtest_server) on
198.51.100.1, reachable only through phys. stprobe runs the service's speed test in the client
namespace, once bound to phys (--direct) and once following the routes."""

import json
import os
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import remove_namespace, sh, sweep_orphan_namespaces  # noqa: E402

STPROBE = sys.argv[1]
del sys.argv[1:2]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "tools", "speedtest_server", "speedtest_server.py")
NS_PREFIXES = ("tavro-stc-", "tavro-stf-")
FAR_IP, PORT = "198.51.100.1", 8080
QUICK = ["--warmup-ms", "200", "--duration-ms", "500"]


class ForcedDirect(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        sweep_orphan_namespaces(NS_PREFIXES)
        tag = f"{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.client, self.far = NS_PREFIXES[0] + tag, NS_PREFIXES[1] + tag
        for ns in (self.client, self.far):
            sh("ip", "netns", "add", ns)
            self.addCleanup(remove_namespace, ns)
            # No IPv6 chatter (solicitations, reports) on the devices whose counters are read.
            sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
               "net.ipv6.conf.default.disable_ipv6=1")
        sh("ip", "-n", self.client, "link", "add", "phys", "type", "veth", "peer", "name", "uplink",
           "netns", self.far)
        for cmd in (["link", "set", "lo", "up"],
                    ["link", "set", "phys", "up"],
                    ["addr", "add", "192.0.2.2/24", "dev", "phys"],
                    # The VPN device: a veth whose other end takes what it is sent and drops it.
                    ["link", "add", "vpn0", "type", "veth", "peer", "name", "vpn0sink"],
                    ["link", "set", "vpn0sink", "up"],
                    ["link", "set", "vpn0", "up"],
                    ["addr", "add", "100.64.0.2/24", "dev", "vpn0"],
                    # The VPN's default route wins; the physical one stays, at a worse metric,
                    # as it does on a machine while the VPN is up.
                    ["route", "add", "default", "dev", "vpn0", "metric", "10"],
                    ["route", "add", "default", "via", "192.0.2.1", "dev", "phys", "metric", "100"]):
            sh("ip", "-n", self.client, *cmd)
        for cmd in (["link", "set", "lo", "up"],
                    ["link", "set", "uplink", "up"],
                    ["addr", "add", "192.0.2.1/24", "dev", "uplink"],
                    ["addr", "add", FAR_IP + "/32", "dev", "lo"]):
            sh("ip", "-n", self.far, *cmd)

        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.far, "python3", SERVER, "--host", FAR_IP, "--port",
             str(PORT), "--ping-delays-ms", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_server)
        self.assertTrue(self.server.stdout.readline().startswith("listening"))

    def stop_server(self):
        self.server.stdin.close()
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def tx_bytes(self, dev):
        out = sh("ip", "netns", "exec", self.client, "cat", f"/sys/class/net/{dev}/statistics/tx_bytes")
        return int(out.stdout)

    def stprobe(self, *args):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run(["ip", "netns", "exec", self.client, STPROBE, "--url",
                            f"http://{FAR_IP}:{PORT}", "--server-id", "1", *QUICK, *args],
                           capture_output=True, text=True, timeout=120, env=env)
        return r.returncode, json.loads(r.stdout.strip().splitlines()[-1]), r.stderr

    def test_forced_direct_leaves_by_the_physical_interface(self):
        phys0, vpn0 = self.tx_bytes("phys"), self.tx_bytes("vpn0")
        code, done, err = self.stprobe("--direct", "--interface", "phys")
        self.assertEqual(code, 0, err)
        self.assertTrue(done["success"], done)
        self.assertTrue(done["forced_direct"])
        self.assertEqual(done["server_name"], "Server 1")
        self.assertGreater(done["upload_mbps"], 0)
        # The upload alone sent megabytes, all of them by phys. At most a few stray control
        # packets reach the VPN side: the kernel's own answers to segments that arrive after a
        # timed transfer closed its connection follow the routes, not the closed socket's binding.
        self.assertGreater(self.tx_bytes("phys") - phys0, 1 << 20)
        self.assertLess(self.tx_bytes("vpn0") - vpn0, 4096)

    def test_without_it_the_test_follows_the_routes(self):
        phys0, vpn0 = self.tx_bytes("phys"), self.tx_bytes("vpn0")
        code, done, _ = self.stprobe()
        self.assertEqual(code, 1)
        self.assertFalse(done["success"])
        self.assertFalse(done["forced_direct"])
        self.assertTrue(done["error"].startswith("failed to fetch servers: "), done)
        # Its connection attempts went where the default route points, and none by phys.
        self.assertGreater(self.tx_bytes("vpn0"), vpn0)
        self.assertLess(self.tx_bytes("phys") - phys0, 4096)


if __name__ == "__main__":
    unittest.main()
