#!/usr/bin/env python3
"""A whole VPN session of the real service, driven through tavroctl as the desktop application
would drive it. The service runs in a "client" namespace with its own resolver file; the hosts
it reaches (the q9 test server, the web hosts of far_hosts.py, the rule lists) are started by
the test in the "far" namespace or on the client's loopback. Nothing reaches beyond them.

The session: a tunnel is added and made active, "start" connects, a PROXY host is reached through
the tunnel and a DIRECT one straight, names resolve through the virtual resolver (DIRECT ones
by the direct resolver, PROXY ones over DNS over TLS through the tunnel, REJECT ones not at all)
and are learned into the rules, the tunnel server goes away and comes back, the default
route moves to a second link, "stop" leaves the host network byte-identical to before, a kill -9
while connected (with the kill switch on) is repaired by the next start, and "fix_network" stops
and repairs."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_netns as netns  # noqa: E402
from capture_netns import CLIENT_VETH, DIRECT4, FAR_VETH, PROXY4  # noqa: E402
from far_hosts import CLIENT, FAR_SERVER  # noqa: E402
from netns import sh  # noqa: E402

SERVICE, TAVROCTL, Q9SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

NS_PREFIXES = ("tavro-vpnc-", "tavro-vpnf-")
Q9_PORT = 18443
CONTROL_PORT = 17177
RULES_PORT = 18080
# The second link the default route moves to; its 192.168 address makes it the preferred
# primary interface as soon as it is up.
CLIENT_VETH2, FAR_VETH2 = "192.168.202.2", "192.168.202.1"
# The user's own resolver, before the VPN: the far namespace (nothing answers there; only the
# file's bytes matter to these scenarios).
USER_RESOLVER = f"# the user's resolver\nnameserver {FAR_VETH}\noptions timeout:1 attempts:1\n"

# Names the far resolvers know. Their addresses are on no rule list, so where a flow to them
# goes is what the virtual resolver learned from the answer; the rule type's fallback is PROXY.
DIRECT_NAMED, PROXY_NAMED = "10.76.0.10", "10.87.0.10"
DNS_NAMES = {"direct.test": DIRECT_NAMED, "proxy.test": PROXY_NAMED, "ads.test": "10.99.0.10"}
# The encrypted upstream, on the far host's loopback: reached through the tunnel.
DOT_ADDR = "10.66.0.53"

# The rule lists of the default rule type, as the providers serve them: PROXY4's network through
# the tunnel, DIRECT4's straight out; everything else is empty.
RULE_LISTS = {
    "telegramcidr": [f"{PROXY4.rsplit('.', 1)[0]}.0/24"],
    "cncidr": [f"{DIRECT4.rsplit('.', 1)[0]}.0/24"],
    "proxy": ["proxy.test"],
    "direct": ["direct.test"],
    "reject": ["ads.test"],
}
RULE_PROVIDERS = ["reject", "icloud", "apple", "google", "proxy", "direct", "private", "gfw",
                  "tld-not-cn", "telegramcidr", "cncidr", "lancidr", "applications"]


def make_pki(d):
    """A CA and a certificate for "tunnel.test" signed by it, with the openssl tool."""
    def ossl(*args):
        sh("openssl", *args)
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-subj", "/CN=tavro test CA", "-days", "2")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", f"{d}/key.pem", "-out", f"{d}/server.csr", "-subj", "/CN=tunnel.test")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write(f"subjectAltName=DNS:tunnel.test,IP:{DOT_ADDR}\n")
    ossl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
         "-CAcreateserial", "-out", f"{d}/cert.pem", "-days", "2", "-extfile", f"{d}/ext.cnf")


@unittest.skipUnless(os.geteuid() == 0, "needs root to build network namespaces and a TUN device")
@unittest.skipUnless(Q9SERVER and os.path.exists(Q9SERVER), "the q9 test server was not built")
class VpnSession(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        netns.sweep_orphans(NS_PREFIXES)
        cls.cli, cls.far = netns.namespace_names(NS_PREFIXES)
        cls.procs, cls.events, cls.service = [], [], None
        cls.events_lock = threading.Lock()
        cls.tmp = tempfile.mkdtemp(prefix="tavro-vpn-")
        cls.netns_etc = f"/etc/netns/{cls.cli}"
        try:
            cls.build()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.service and cls.service.poll() is None:
            cls.service.send_signal(signal.SIGTERM)
            try:
                cls.service.wait(20)
            except subprocess.TimeoutExpired:
                cls.service.kill()
        netns.tear_down(cls.procs, (cls.cli, cls.far))
        shutil.rmtree(cls.netns_etc, ignore_errors=True)
        if os.environ.get("TAVRO_KEEP_TEST_FILES") != "1":
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def build(cls):
        cli, far = cls.cli, cls.far
        netns.build(cli, far)
        cls.in_cli = ("ip", "netns", "exec", cli)
        cls.in_far = ("ip", "netns", "exec", far)
        # The far side must not forward: what the client reaches, it reaches on the far host
        # itself, straight or through the tunnel server.
        make_pki(cls.tmp)

        hosts = cls.spawn(cls.in_far, sys.executable, "-c", FAR_SERVER, DIRECT4, PROXY4)
        cls.wait_line(hosts, "ready")
        cls.start_q9()
        cls.start_resolvers()

        rules = os.path.join(cls.tmp, "rules")
        os.makedirs(rules)
        for name in RULE_PROVIDERS:
            with open(os.path.join(rules, f"{name}.txt"), "w") as f:
                f.write("payload:\n" + "".join(f"  - '{e}'\n" for e in RULE_LISTS.get(name, [])))
        cls.spawn(cls.in_cli, sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                  "--directory", rules, str(RULES_PORT))

        os.makedirs(cls.netns_etc, exist_ok=True)
        cls.resolv = os.path.join(cls.netns_etc, "resolv.conf")
        with open(cls.resolv, "w") as f:
            f.write(USER_RESOLVER)

        unreachable = "http://127.0.0.1:9/"
        cls.env = dict(
            os.environ, _Q9_STORAGE_DIR=os.path.join(cls.tmp, "store"),
            TAVRO_STORAGE_DIR=os.path.join(cls.tmp, "store"),
            _Q9_LOG_FILE=os.path.join(cls.tmp, "service.log"), _Q9_LOG_LEVEL="debug",
            TAVRO_CONTROL_PORT=str(CONTROL_PORT), TAVRO_RESOLV_CONF=cls.resolv,
            TAVRO_RUN_DIR=os.path.join(cls.tmp, "run"), TAVRO_SENTRY_DSN="",
            TAVRO_ROUTER_MODE_FILE=os.path.join(cls.tmp, "no-router"),
            TAVRO_RULE_PROVIDER_BASE=f"http://127.0.0.1:{RULES_PORT}/",
            TAVRO_GEOIP_URL=unreachable + "geoip.mmdb.gz", TAVRO_PUBLIC_IP_URLS=unreachable + "ip",
            TAVRO_REGISTRY_URLS=unreachable, TAVRO_ENTRY_DEFAULT="https://127.0.0.1:9",
            Q9_ZARUDADER_CA=os.path.join(cls.tmp, "ca.pem"), ASAN_OPTIONS="detect_leaks=0",
            TAVRO_DIRECT_DNS=f"{FAR_VETH}:53", TAVRO_DOT_SERVER=f"{DOT_ADDR}:853",
            TAVRO_DOT_CA=os.path.join(cls.tmp, "ca.pem"))
        # The service stops the VPN when the desktop application's process is gone: a stand-in
        # with its name keeps the session up.
        desktop = os.path.join(cls.tmp, "tavro-desktop")
        shutil.copy("/bin/sleep", desktop)
        cls.spawn(cls.in_cli, desktop, "3600")
        cls.start_service()

    # ---- processes ----

    @classmethod
    def spawn(cls, prefix, *cmd, env=None, stdin=subprocess.DEVNULL):
        with open(os.path.join(cls.tmp, f"proc{len(cls.procs)}.err"), "w") as err:
            p = subprocess.Popen([*prefix, *cmd], stdin=stdin, stdout=subprocess.PIPE,
                                 stderr=err, text=True, env=env)
        cls.procs.append(p)
        return p

    @staticmethod
    def wait_line(proc, word, limit=30):
        """Reads lines until one starts with `word` (on a thread, so a silent process cannot
        hold the test past `limit`)."""
        found = []

        def read():
            for line in proc.stdout:
                found.append(line.strip())
                if line.startswith(word):
                    return

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(limit)
        if not found or not found[-1].startswith(word):
            raise AssertionError(f"no {word!r} from {proc.args}: {found}")
        return found

    @classmethod
    def start_q9(cls):
        cls.q9 = cls.spawn(cls.in_far, Q9SERVER, "-watch-stdin", "-admin", "127.0.0.1:0",
                           "-listen", f"{FAR_VETH}:{Q9_PORT}", "-allow-remote",
                           "-cert", os.path.join(cls.tmp, "cert.pem"),
                           "-key", os.path.join(cls.tmp, "key.pem"), "-user", "dev:token",
                           stdin=subprocess.PIPE)
        cls.wait_line(cls.q9, "ready")

    @classmethod
    def start_resolvers(cls):
        """dnsmasq as the direct resolver on the far end of the link, unbound serving DNS over TLS
        on the far host's loopback; both answer the test's names."""
        for a in (DIRECT_NAMED, PROXY_NAMED, DOT_ADDR):
            sh("ip", "-n", cls.far, "addr", "add", f"{a}/32", "dev", "lo")
        hosts = os.path.join(cls.tmp, "hosts")
        with open(hosts, "w") as f:
            f.writelines(f"{ip} {name}\n" for name, ip in DNS_NAMES.items())
        cls.spawn(cls.in_far, "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                  f"--addn-hosts={hosts}", f"--listen-address={FAR_VETH}", "--bind-interfaces",
                  "--port=53", "--pid-file", "--user=root", "--log-facility=-")
        conf = os.path.join(cls.tmp, "unbound.conf")
        with open(conf, "w") as f:
            f.write(f"""server:
  interface: {DOT_ADDR}@853
  tls-port: 853
  tls-service-key: "{cls.tmp}/key.pem"
  tls-service-pem: "{cls.tmp}/cert.pem"
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  directory: "{cls.tmp}"
  use-syslog: no
  logfile: ""
  do-ip6: no
  do-udp: no
  num-threads: 1
  access-control: 0.0.0.0/0 allow
  module-config: "iterator"
  local-zone: "test." static
""" + "".join(f'  local-data: "{n}. 300 IN A {ip}"\n' for n, ip in DNS_NAMES.items()) +
                    "remote-control:\n  control-enable: no\n")
        cls.spawn(cls.in_far, "unbound", "-d", "-c", conf)
        probe = f"import socket; socket.create_connection(('{DOT_ADDR}', 853), 1)"
        deadline = time.monotonic() + 20
        while subprocess.run([*cls.in_far, sys.executable, "-c", probe],
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError("unbound never listened")
            time.sleep(0.2)

    @classmethod
    def start_service(cls):
        out = open(os.path.join(cls.tmp, "service.out"), "ab")
        cls.service = subprocess.Popen([*cls.in_cli, SERVICE, "run"], env=cls.env, stdout=out,
                                       stderr=subprocess.STDOUT)
        out.close()
        deadline = time.monotonic() + 60
        while cls.ctl("version", check=False) is None:
            if cls.service.poll() is not None:
                raise AssertionError("the service ended at start")
            if time.monotonic() > deadline:
                raise AssertionError("the control server never answered")
            time.sleep(0.2)
        events = cls.spawn(cls.in_cli, TAVROCTL, "--events", "3600", env=cls.env)
        threading.Thread(target=cls.collect_events, args=(events,), daemon=True).start()
        time.sleep(0.5)  # the subscription is in place before anything happens

    @classmethod
    def collect_events(cls, proc):
        for line in proc.stdout:
            try:
                msg = json.loads(line)["content"]
            except (ValueError, KeyError):
                continue
            with cls.events_lock:
                cls.events.append(msg)

    @classmethod
    def ctl(cls, action, params=None, check=True):
        cmd = [*cls.in_cli, TAVROCTL, "--timeout", "30", action]
        if params is not None:
            cmd.append(json.dumps(params))
        r = subprocess.run(cmd, capture_output=True, text=True, env=cls.env, timeout=60)
        if r.returncode == 1 and not check:
            return None
        try:
            answer = json.loads(r.stdout)["content"]
        except (ValueError, KeyError):
            if not check:
                return None
            raise AssertionError(f"{action}: {r.stdout} {r.stderr}")
        if check and r.returncode != 0:
            raise AssertionError(f"{action}: {answer}")
        return answer

    # ---- observations ----

    def client(self, action, host, *args):
        r = subprocess.run([*self.in_cli, sys.executable, "-c", CLIENT, action, host, *args],
                           capture_output=True, text=True, timeout=60)
        return json.loads(r.stdout) if r.stdout else r.stderr

    def eventually(self, what, fn, limit=30):
        deadline = time.monotonic() + limit
        while True:
            got = fn()
            if got:
                return got
            if time.monotonic() > deadline:
                self.fail(f"{what}: still {got!r} after {limit} s")
            time.sleep(0.5)

    def mark(self):
        with self.events_lock:
            return len(self.events)

    def states_since(self, start):
        with self.events_lock:
            return [e["data"].get("state") for e in self.events[start:]
                    if e.get("name") == "control-status-change"]

    def events_since(self, start, name):
        with self.events_lock:
            return [e.get("data") for e in self.events[start:] if e.get("name") == name]

    def wait_state(self, start, state, limit=30):
        self.eventually(f"state {state}", lambda: state in self.states_since(start), limit)
        return self.states_since(start)

    def snapshot(self):
        """Everything a session changes on the host: rules, the capture table, the main table,
        the resolver."""
        def ip(*args):
            return sh("ip", "-n", self.cli, *args, check=False).stdout
        with open(self.resolv, "rb") as f:
            resolver = f.read()
        return {"rule4": ip("-4", "rule"), "rule6": ip("-6", "rule"),
                "table4": ip("-4", "route", "show", "table", "7777"),
                "table6": ip("-6", "route", "show", "table", "7777"),
                "main4": ip("-4", "route"), "resolver": resolver,
                "islink": os.path.islink(self.resolv)}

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
        url = f"q9wss://dev:token@tunnel.test?addrs={FAR_VETH}:{Q9_PORT}"
        added = self.ctl("add_local_tunnel", {"name": "far", "url": url})["data"]
        self.ctl("set_active_tunnel", {"tunnel": added})

        t0 = time.monotonic()
        start = self.connect()
        took = time.monotonic() - t0
        with self.events_lock:
            session = [e["data"] for e in self.events[start:] if e.get("name") == "control-status-change"]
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
        """A DIRECT name is answered by the direct resolver and learned as DIRECT; a PROXY name is
        answered over DNS over TLS through the tunnel and learned as PROXY; a REJECT name gets
        NXDOMAIN."""
        self.assertEqual(self.client("peer", "direct.test"), CLIENT_VETH)
        learned = self.ctl("explain_match", {"query": DIRECT_NAMED})["data"]
        self.assertEqual(learned["target"], "DIRECT", learned)
        self.assertIsNotNone(learned["rule"], learned)

        peer = self.client("peer", "proxy.test")
        self.assertTrue(peer.startswith("10."), peer)
        self.assertNotEqual(peer, CLIENT_VETH)
        learned = self.ctl("explain_match", {"query": PROXY_NAMED})["data"]
        self.assertEqual(learned["target"], "PROXY", learned)
        self.assertIsNotNone(learned["rule"], learned)

        self.assertEqual(self.client("peer", "ads.test"), "gaierror")

    def test_2_tunnel_server_lost_and_back(self):
        start = self.mark()
        self.q9.kill()
        self.q9.wait()
        # Traffic makes the proxy notice; the state leaves "connected" and the failures are told.
        def failures():
            self.client("peer", PROXY4)
            return self.events_since(start, "connection-error") or \
                self.events_since(start, "all-addrs-failed")
        self.eventually("a failure event", failures, limit=60)
        self.eventually("state leaves connected",
                        lambda: self.ctl("status")["data"]["state"] != "connected")
        self.start_q9()
        peer = self.eventually("PROXY flow after the server is back",
                               lambda: (lambda p: p if p.startswith("10.") else None)(
                                   self.client("peer", PROXY4)), limit=60)
        self.assertNotEqual(peer, CLIENT_VETH)

    def test_3_default_route_moves(self):
        short = uuid.uuid4().hex[:8]
        sh("ip", "link", "add", f"td{short}", "netns", self.cli, "type", "veth",
           "peer", "name", f"te{short}", "netns", self.far)
        sh("ip", "-n", self.cli, "addr", "add", f"{CLIENT_VETH2}/24", "dev", f"td{short}")
        sh("ip", "-n", self.far, "addr", "add", f"{FAR_VETH2}/24", "dev", f"te{short}")
        sh("ip", "-n", self.cli, "link", "set", f"td{short}", "up")
        sh("ip", "-n", self.far, "link", "set", f"te{short}", "up")
        # The link is named: with the capture rule in place, a bare "via" would resolve the next
        # hop through the device.
        first = next(l.split()[1] for l in sh("ip", "-n", self.cli, "-o", "-4", "addr").stdout.splitlines()
                     if f" {CLIENT_VETH}/" in l)

        def back():
            sh("ip", "-n", self.cli, "route", "replace", "default", "via", FAR_VETH, "dev", first,
               check=False)
            sh("ip", "-n", self.cli, "link", "del", f"td{short}", check=False)
        self.addCleanup(back)
        start = self.mark()
        sh("ip", "-n", self.cli, "route", "replace", "default", "via", FAR_VETH2, "dev", f"td{short}")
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
        back()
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
        type(self).service.kill()
        type(self).service.wait()
        # The block outlives the crash: nothing leaves outside the tunnel meanwhile.
        self.assertTrue(self.kill_switch_in_place())
        self.start_service()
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
