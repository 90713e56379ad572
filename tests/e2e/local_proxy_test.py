#!/usr/bin/env python3
"""The real service's local proxy on "socks5.listen_at", in the namespaces of the session
scenarios (vpn_world.py): with the VPN off, a PROXY host is reached through a tunnel the proxy
builds for the active tunnel, a DIRECT host straight and a REJECT name not at all; "set_config"
moves the listener, and an address it may not take is reported as "local-proxy-error"; with the
VPN on, the proxy shares the VPN's tunnel. Nothing reaches beyond the test's namespaces."""

import json
import os
import subprocess
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vpn_world  # noqa: E402
from vpn_world import CLIENT_VETH, DIRECT4, FAR_PORT, PROXY4, VpnWorld  # noqa: E402

SERVICE, TAVROCTL, Q9SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

NS_PREFIXES = ("tavro-lpc-", "tavro-lpf-")

# One SOCKS5 CONNECT (a name or an IPv4 address) and the far host's PEER answer; "reply N" for a
# refusal, or the error's name.
SOCKS_PEER = textwrap.dedent("""
    import json, socket, sys
    proxy_port, host = int(sys.argv[1]), sys.argv[2]
    def exact(s, n):
        out = b""
        while len(out) < n:
            b = s.recv(n - len(out))
            if not b:
                raise ConnectionResetError("closed")
            out += b
        return out
    try:
        s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
        s.sendall(b"\\x05\\x01\\x00")
        exact(s, 2)
        try:
            addr = b"\\x01" + socket.inet_aton(host)
        except OSError:
            addr = b"\\x03" + bytes([len(host)]) + host.encode()
        s.sendall(b"\\x05\\x01\\x00" + addr + (%(port)d).to_bytes(2, "big"))
        reply = exact(s, 10)
        if reply[1] != 0:
            print(json.dumps(f"reply {reply[1]}"))
            sys.exit(0)
        s.sendall(b"PEER\\n")
        out = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            out += b
        print(json.dumps(out.decode()))
    except OSError as e:
        print(json.dumps(type(e).__name__))
    """) % {"port": FAR_PORT}


@unittest.skipUnless(os.geteuid() == 0, "needs root to build network namespaces")
@unittest.skipUnless(Q9SERVER and os.path.exists(Q9SERVER), "the q9 test server was not built")
class LocalProxy(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.world = VpnWorld(SERVICE, TAVROCTL, Q9SERVER, NS_PREFIXES).open()
        cls.world.add_tunnel()

    @classmethod
    def tearDownClass(cls):
        cls.world.close(keep_files=os.environ.get("TAVRO_KEEP_TEST_FILES") == "1")

    def peer(self, host, port=1080):
        r = subprocess.run([*self.world.in_cli, sys.executable, "-c", SOCKS_PEER, str(port), host],
                           capture_output=True, text=True, timeout=60)
        return json.loads(r.stdout) if r.stdout else r.stderr

    def set_listen_at(self, listen_at):
        cfg = self.world.ctl("get_config")["data"]
        cfg["socks5"]["listen_at"] = listen_at
        self.world.ctl("set_config", cfg)

    def test_1_vpn_off_dispatch_by_the_rules(self):
        # The far host sees the tunnel server's address for PROXY, the client's own for DIRECT.
        vpn_world.eventually("a PROXY connection", lambda: self.peer(PROXY4).startswith("10."))
        self.assertEqual(self.peer(DIRECT4), CLIENT_VETH)
        self.assertEqual(self.peer("ads.test"), "reply 2")

    def test_1b_direct_names_are_answered_by_the_virtual_resolver(self):
        # The name is looked up by the service's own resolver side (the direct upstream) and
        # the connection leaves straight.
        self.assertEqual(self.peer("direct.test"), CLIENT_VETH)

    def test_2_rebind_and_error_event(self):
        try:
            self.set_listen_at("127.0.0.1:1081")
            vpn_world.eventually("the new port", lambda: self.peer(DIRECT4, 1081) == CLIENT_VETH)
            self.assertEqual(self.peer(DIRECT4, 1080), "ConnectionRefusedError")

            start = self.world.mark()
            self.set_listen_at("0.0.0.0:1080")
            vpn_world.eventually("local-proxy-error",
                                 lambda: self.world.events_since(start, "local-proxy-error"))
            event = self.world.events_since(start, "local-proxy-error")[0]
            self.assertEqual(event["listen_at"], "0.0.0.0:1080")
            self.assertIn("not loopback", event["error"])
            self.assertEqual(self.peer(DIRECT4, 1081), "ConnectionRefusedError")
        finally:
            self.set_listen_at("127.0.0.1:1080")
        vpn_world.eventually("the default port again", lambda: self.peer(DIRECT4) == CLIENT_VETH)

    def test_3_vpn_on_shares_its_tunnel(self):
        start = self.world.mark()
        self.world.ctl("start")
        self.world.wait_state(start, "connected")
        try:
            vpn_world.eventually("a PROXY connection", lambda: self.peer(PROXY4).startswith("10."))
            self.assertEqual(self.peer(DIRECT4), CLIENT_VETH)
            conns = self.world.ctl("get_connections")["data"]["connections"]
            self.assertTrue(all(c["inbound"] in ("tun", "local") for c in conns), conns)
        finally:
            start = self.world.mark()
            self.world.ctl("stop")
            self.world.wait_state(start, "disconnected")


if __name__ == "__main__":
    unittest.main(verbosity=2)
