#!/usr/bin/env python3
"""A whole VPN session of the real service, driven through tavroctl as the desktop application
would drive it. The service runs in a "client" namespace with its own resolver file; the hosts
it reaches (the q9 test server, the web hosts of far_hosts.py, the rule lists) are started by
the test in the "far" namespace or on the client's loopback. Nothing reaches beyond them.

The session: a tunnel is added and made active, "start" connects, a PROXY host is reached through
the tunnel and a DIRECT one straight, names resolve through the virtual resolver (DIRECT ones
by the direct resolver, PROXY ones over DNS over TLS through the tunnel, REJECT ones not at all)
and are learned into the rules, the tunnel server goes away and comes back, the default route
moves to a second link, "stop" leaves the host network byte-identical to before, a kill -9 while
connected (with the kill switch on) is repaired by the next start, and "fix_network" stops and
repairs."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vpn_world  # noqa: E402
from vpn_world import (CLIENT_VETH, CLIENT_VETH2, DIRECT4, DIRECT_NAMED, PROXY4,  # noqa: E402
                       PROXY_NAMED, VpnWorld, sh)

SERVICE, TAVROCTL, Q9SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

NS_PREFIXES = ("tavro-vpnc-", "tavro-vpnf-")


@unittest.skipUnless(os.geteuid() == 0, "needs root to build network namespaces and a TUN device")
@unittest.skipUnless(Q9SERVER and os.path.exists(Q9SERVER), "the q9 test server was not built")
class VpnSession(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.world = VpnWorld(SERVICE, TAVROCTL, Q9SERVER, NS_PREFIXES).open()
        cls.cli, cls.tmp = cls.world.cli, cls.world.tmp

    @classmethod
    def tearDownClass(cls):
        cls.world.close(keep_files=os.environ.get("TAVRO_KEEP_TEST_FILES") == "1")

    # ---- observations ----

    def ctl(self, action, params=None, check=True):
        return self.world.ctl(action, params, check)

    def client(self, action, host, *args):
        return self.world.client(action, host, *args)

    def eventually(self, what, fn, limit=30):
        return vpn_world.eventually(what, fn, limit)

    def mark(self):
        return self.world.mark()

    def states_since(self, start):
        return self.world.states_since(start)

    def events_since(self, start, name):
        return self.world.events_since(start, name)

    def wait_state(self, start, state, limit=30):
        return self.world.wait_state(start, state, limit)

    def snapshot(self):
        return self.world.snapshot()

    def connect(self):
        start = self.mark()
        self.ctl("start")
        states = self.wait_state(start, "connected")
        self.assertEqual(states[0], "connecting", states)
        self.assertNotIn("error", states)
        return start

    def stop(self):
        start = self.mark()
        self.ctl("stop")
        states = self.wait_state(start, "disconnected")
        self.assertEqual(states, ["disconnecting", "disconnected"])

    # ---- the session, in order ----

    def test_1_start_connects_and_dispatches(self):
        type(self).before = self.snapshot()
        # The rule lists are fetched at start; putting the fetched set in force is what a change
        # of rule type does.
        self.ctl("update_rules", {})
        cfg = self.ctl("get_config")["data"]
        self.ctl("set_config", cfg)
        self.assertEqual(self.ctl("explain_match", {"query": PROXY4})["data"]["target"], "PROXY")
        self.assertEqual(self.ctl("explain_match", {"query": DIRECT4})["data"]["target"], "DIRECT")
        added = self.ctl("add_local_tunnel", {"name": "far", "url": vpn_world.TUNNEL_URL})["data"]
        self.ctl("set_active_tunnel", {"tunnel": added})

        t0 = time.monotonic()
        start = self.connect()
        took = time.monotonic() - t0
        session = self.events_since(start, "control-status-change")
        self.assertEqual(len({e["startAt"] for e in session}), 1, session)
        self.assertLess(took, 15)
        self.assertEqual(self.ctl("status")["data"]["state"], "connected")

        # The device and the policy rule carry the client's traffic; the resolver is moved.
        self.assertIn("lookup 7777", self.snapshot()["rule4"])
        self.assertNotEqual(self.snapshot()["resolver"], self.before["resolver"])

        # PROXY: the far host sees the tunnel server (on its own host), not the client.
        peer = self.eventually("a PROXY flow", lambda: (lambda p: p if p != "timeout" else None)(
            self.client("peer", PROXY4)))
        self.assertNotEqual(peer, CLIENT_VETH)
        self.assertNotIn("Error", peer)
        # DIRECT: straight out of the client's link.
        self.assertEqual(self.client("peer", DIRECT4), CLIENT_VETH)

        conns = self.ctl("get_connections")["data"]
        self.assertIsInstance(conns, (list, dict))

    def test_1b_names_resolve_through_the_virtual_resolver(self):
        # DIRECT: answered by the direct resolver and learned as DIRECT.
        self.assertEqual(self.client("peer", "direct.test"), CLIENT_VETH)
        learned = self.ctl("explain_match", {"query": DIRECT_NAMED})["data"]
        self.assertEqual(learned["target"], "DIRECT", learned)
        self.assertIsNotNone(learned["rule"], learned)
        # PROXY: answered over DNS over TLS through the tunnel and learned as PROXY.
        peer = self.client("peer", "proxy.test")
        self.assertTrue(peer.startswith("10."), peer)
        self.assertNotEqual(peer, CLIENT_VETH)
        learned = self.ctl("explain_match", {"query": PROXY_NAMED})["data"]
        self.assertEqual(learned["target"], "PROXY", learned)
        self.assertIsNotNone(learned["rule"], learned)
        # REJECT: no address at all.
        self.assertEqual(self.client("peer", "ads.test"), "gaierror")

    def test_2_tunnel_server_lost_and_back(self):
        start = self.mark()
        self.world.q9.kill()
        self.world.q9.wait()
        # Traffic makes the proxy notice; the state leaves "connected" and the failures are told.
        def failures():
            self.client("peer", PROXY4)
            return self.events_since(start, "connection-error") or \
                self.events_since(start, "all-addrs-failed")
        self.eventually("a failure event", failures, limit=60)
        self.eventually("state leaves connected",
                        lambda: self.ctl("status")["data"]["state"] != "connected")
        self.world.start_q9()
        peer = self.eventually("PROXY flow after the server is back",
                               lambda: (lambda p: p if p.startswith("10.") else None)(
                                   self.client("peer", PROXY4)), limit=60)
        self.assertNotEqual(peer, CLIENT_VETH)

    def test_3_default_route_moves(self):
        self.world.add_second_link()
        self.addCleanup(self.world.restore_first_link)
        start = self.mark()
        self.world.move_default_route()
        # The watcher sees the new primary interface, the routes follow and the proxy is rebuilt.
        self.wait_state(start, "reconnecting", limit=30)
        try:
            self.eventually("DIRECT flow on the new link",
                            lambda: self.client("peer", DIRECT4) == CLIENT_VETH2)
        except AssertionError:
            for cmd in (("rule",), ("route",), ("route", "show", "table", "7777"),
                        ("route", "get", DIRECT4, "mark", "30"), ("route", "get", DIRECT4)):
                print(cmd, sh("ip", "-n", self.cli, *cmd, check=False).stdout, file=sys.stderr)
            raise
        peer = self.eventually("PROXY flow after the move",
                               lambda: (lambda p: p if p.startswith("10.") else None)(
                                   self.client("peer", PROXY4)))
        self.assertNotIn(peer, (CLIENT_VETH, CLIENT_VETH2))
        # Back to the first link, as the rest of the session expects.
        self.world.restore_first_link()
        self.eventually("DIRECT flow on the first link again",
                        lambda: self.client("peer", DIRECT4) == CLIENT_VETH)

    def test_4_stop_restores_the_host(self):
        self.stop()
        self.assertEqual(self.snapshot(), self.before)
        self.assertEqual(self.ctl("status")["data"],
                         {"state": "disconnected", "running": False, "startAt": 0})

    def kill_switch_in_place(self):
        return sh("ip", "netns", "exec", self.cli, "nft", "list", "table", "inet", "tavro_killswitch",
                  check=False).returncode == 0

    def test_5_kill_while_connected_is_repaired_by_the_next_start(self):
        self.ctl("set_kill_switch", {"enabled": True})
        self.connect()
        self.assertNotEqual(self.snapshot(), self.before)
        self.assertTrue(self.kill_switch_in_place())
        self.world.service.kill()
        self.world.service.wait()
        # The block outlives the crash: nothing leaves outside the tunnel meanwhile.
        self.assertTrue(self.kill_switch_in_place())
        self.world.start_service()
        self.assertFalse(self.kill_switch_in_place())
        self.assertEqual(self.snapshot(), self.before)
        self.assertEqual(self.ctl("status")["data"]["state"], "disconnected")
        with open(os.path.join(self.tmp, "service.log"), "rb") as f:
            self.assertIn(b"Host routes and DNS left by an earlier run were restored", f.read())

    def test_6_fix_network_stops_and_repairs(self):
        self.connect()
        self.assertTrue(self.kill_switch_in_place())
        start = self.mark()
        answer = self.ctl("fix_network")
        self.assertEqual(answer["code"], 0, answer)
        self.wait_state(start, "disconnected")
        self.assertEqual(self.states_since(start)[:2], ["disconnecting", "disconnected"])
        self.assertEqual(self.snapshot(), self.before)
        self.assertFalse(self.kill_switch_in_place())


if __name__ == "__main__":
    unittest.main(verbosity=2)
