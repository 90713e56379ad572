"""The world a whole VPN session of the real service runs in, shared by the session scenarios,
scripts/demo and bench/vpn_bench.py.

The service runs in a "client" namespace with its own resolver file; the hosts it reaches (the
q9 test server, the web hosts of far_hosts.py, the rule lists) run in the "far" namespace or on
the client's loopback. A stand-in for the desktop application keeps the session up. Nothing
reaches beyond the two namespaces, and `close` removes them with everything that runs inside."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_netns as netns  # noqa: E402
from capture_netns import CLIENT_VETH, DIRECT4, FAR_VETH, PROXY4  # noqa: E402,F401
from far_hosts import CLIENT, FAR_SERVER  # noqa: E402
from netns import sh  # noqa: E402

Q9_PORT = 18443
CONTROL_PORT = 17177
RULES_PORT = 18080
FAR_PORT = 8080
# The second link the default route moves to; its 192.168 address makes it the preferred
# primary interface as soon as it is up.
CLIENT_VETH2, FAR_VETH2 = "192.168.202.2", "192.168.202.1"
# The user's own resolver, before the VPN: the far namespace (nothing answers there; only the
# file's bytes matter to these sessions).
USER_RESOLVER = f"# the user's resolver\nnameserver {FAR_VETH}\noptions timeout:1 attempts:1\n"
TUNNEL_USER = "dev:token"
TUNNEL_URL = f"q9wss://{TUNNEL_USER}@tunnel.test?addrs={FAR_VETH}:{Q9_PORT}"

# Names the far resolvers know. Their addresses are on no rule list, so where a flow to them
# goes is what the virtual resolver learned from the answer; the rule type's fallback is PROXY.
DIRECT_NAMED, PROXY_NAMED = "10.76.0.10", "10.87.0.10"
DNS_NAMES = {"direct.test": DIRECT_NAMED, "proxy.test": PROXY_NAMED, "ads.test": "10.99.0.10"}
# The encrypted upstream, on the far host's loopback: reached through the tunnel.
DOT_ADDR = "10.66.0.53"

# The rule lists of the default rule type, as the providers serve them: PROXY4's network through
# the tunnel, DIRECT4's straight out, and one name of each target; everything else is empty.
RULE_LISTS = {
    "telegramcidr": [f"{PROXY4.rsplit('.', 1)[0]}.0/24"],
    "cncidr": [f"{DIRECT4.rsplit('.', 1)[0]}.0/24"],
    "proxy": ["proxy.test"],
    "direct": ["direct.test"],
    "reject": ["ads.test"],
}
RULE_PROVIDERS = ["reject", "icloud", "apple", "google", "proxy", "direct", "private", "gfw",
                  "tld-not-cn", "telegramcidr", "cncidr", "lancidr", "applications"]

# A long-lived client in the client namespace, one command a line, one JSON answer a line:
#   peer HOST TIMEOUT       the peer address the far host sees, or the error's name
#   source HOST N           downloads N bytes, discarding them: [bytes, seconds]
#   flows HOST N WORKERS    N short connections (PEER each): [succeeded, failed, seconds]
# Being one process, it answers within its own timeouts, where a new interpreter per probe would
# add its start-up to every figure.
PROBER = textwrap.dedent("""
    import json, socket, sys, time
    from concurrent.futures import ThreadPoolExecutor

    def peer(host, timeout):
        try:
            s = socket.create_connection((host, %(port)d), timeout=timeout)
            s.sendall(b"PEER\\n")
            out = b""
            while True:
                b = s.recv(4096)
                if not b:
                    break
                out += b
            s.close()
            return out.decode()
        except OSError as e:
            return type(e).__name__

    def source(host, n):
        t0 = time.monotonic()
        s = socket.create_connection((host, %(port)d), timeout=30)
        s.sendall(f"SOURCE {n}\\n".encode())
        got, buf = 0, bytearray(1 << 20)
        while True:
            k = s.recv_into(buf)
            if not k:
                break
            got += k
        s.close()
        return [got, time.monotonic() - t0]

    def flows(host, n, workers):
        t0 = time.monotonic()
        with ThreadPoolExecutor(workers) as pool:
            got = list(pool.map(lambda _: peer(host, 10), range(n)))
        ok = sum(1 for g in got if g[:1].isdigit())
        return [ok, n - ok, time.monotonic() - t0]

    for line in sys.stdin:
        cmd, *args = line.split()
        if cmd == "peer":
            out = peer(args[0], float(args[1]))
        elif cmd == "source":
            out = source(args[0], int(args[1]))
        elif cmd == "flows":
            out = flows(args[0], int(args[1]), int(args[2]))
        else:
            out = "unknown command"
        print(json.dumps(out), flush=True)
    """) % {"port": FAR_PORT}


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


def eventually(what, fn, limit=30, every=0.5):
    """fn's first true answer, tried every `every` seconds for `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: still {got!r} after {limit} s")
        time.sleep(every)


class VpnWorld:
    """Both namespaces with their hosts, and the service with an event subscription. `open`
    builds it all; `close` undoes it all, also after a partial `open`."""

    def __init__(self, service, tavroctl, q9server, prefixes, log_level="debug", env=None):
        self.service_bin, self.tavroctl, self.q9server = service, tavroctl, q9server
        self.prefixes = prefixes
        self.log_level = log_level
        self.extra_env = env or {}
        self.procs, self.events, self.service = [], [], None
        self.events_lock = threading.Lock()
        self.prober = None
        self.second_link = None
        netns.sweep_orphans(prefixes)
        self.cli, self.far = netns.namespace_names(prefixes)
        self.in_cli = ("ip", "netns", "exec", self.cli)
        self.in_far = ("ip", "netns", "exec", self.far)
        self.tmp = tempfile.mkdtemp(prefix="tavro-vpn-")
        self.netns_etc = f"/etc/netns/{self.cli}"
        self.resolv = os.path.join(self.netns_etc, "resolv.conf")

    def open(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def close(self, keep_files=False):
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(20)
            except subprocess.TimeoutExpired:
                self.service.kill()
        netns.tear_down(self.procs, (self.cli, self.far))
        shutil.rmtree(self.netns_etc, ignore_errors=True)
        if not keep_files:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def _build(self):
        netns.build(self.cli, self.far)
        make_pki(self.tmp)

        hosts = self.spawn(self.in_far, sys.executable, "-c", FAR_SERVER, DIRECT4, PROXY4)
        self.wait_line(hosts, "ready")
        self.start_q9()
        self.start_resolvers()

        rules = os.path.join(self.tmp, "rules")
        os.makedirs(rules)
        for name in RULE_PROVIDERS:
            with open(os.path.join(rules, f"{name}.txt"), "w") as f:
                f.write("payload:\n" + "".join(f"  - '{e}'\n" for e in RULE_LISTS.get(name, [])))
        self.spawn(self.in_cli, sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                   "--directory", rules, str(RULES_PORT))

        os.makedirs(self.netns_etc, exist_ok=True)
        with open(self.resolv, "w") as f:
            f.write(USER_RESOLVER)

        unreachable = "http://127.0.0.1:9/"
        self.env = dict(
            os.environ, _Q9_STORAGE_DIR=os.path.join(self.tmp, "store"),
            TAVRO_STORAGE_DIR=os.path.join(self.tmp, "store"),
            _Q9_LOG_FILE=os.path.join(self.tmp, "service.log"), _Q9_LOG_LEVEL=self.log_level,
            TAVRO_CONTROL_PORT=str(CONTROL_PORT), TAVRO_RESOLV_CONF=self.resolv,
            TAVRO_RUN_DIR=os.path.join(self.tmp, "run"), TAVRO_SENTRY_DSN="",
            TAVRO_ROUTER_MODE_FILE=os.path.join(self.tmp, "no-router"),
            TAVRO_RULE_PROVIDER_BASE=f"http://127.0.0.1:{RULES_PORT}/",
            TAVRO_GEOIP_URL=unreachable + "geoip.mmdb.gz", TAVRO_PUBLIC_IP_URLS=unreachable + "ip",
            TAVRO_REGISTRY_URLS=unreachable, TAVRO_ENTRY_DEFAULT="https://127.0.0.1:9",
            Q9_ZARUDADER_CA=os.path.join(self.tmp, "ca.pem"), ASAN_OPTIONS="detect_leaks=0",
            TAVRO_DIRECT_DNS=f"{FAR_VETH}:53", TAVRO_DOT_SERVER=f"{DOT_ADDR}:853",
            TAVRO_DOT_CA=os.path.join(self.tmp, "ca.pem"))
        self.env.update(self.extra_env)
        # The service stops the VPN when the desktop application's process is gone: a stand-in
        # with its name keeps the session up.
        desktop = os.path.join(self.tmp, "tavro-desktop")
        shutil.copy("/bin/sleep", desktop)
        self.spawn(self.in_cli, desktop, "3600")
        self.start_service()

    # ---- processes ----

    def spawn(self, prefix, *cmd, env=None, stdin=subprocess.DEVNULL):
        with open(os.path.join(self.tmp, f"proc{len(self.procs)}.err"), "w") as err:
            p = subprocess.Popen([*prefix, *cmd], stdin=stdin, stdout=subprocess.PIPE,
                                 stderr=err, text=True, env=env)
        self.procs.append(p)
        return p

    @staticmethod
    def wait_line(proc, word, limit=30):
        """Reads lines until one starts with `word` (on a thread, so a silent process cannot
        hold the caller past `limit`)."""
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

    def start_q9(self):
        self.q9 = self.spawn(self.in_far, self.q9server, "-watch-stdin", "-admin", "127.0.0.1:0",
                             "-listen", f"{FAR_VETH}:{Q9_PORT}", "-allow-remote",
                             "-cert", os.path.join(self.tmp, "cert.pem"),
                             "-key", os.path.join(self.tmp, "key.pem"), "-user", TUNNEL_USER,
                             stdin=subprocess.PIPE)
        self.wait_line(self.q9, "ready")

    def start_resolvers(self):
        """dnsmasq as the direct resolver on the far end of the link, unbound serving DNS over TLS
        on the far host's loopback; both answer the world's names."""
        for a in (DIRECT_NAMED, PROXY_NAMED, DOT_ADDR):
            sh("ip", "-n", self.far, "addr", "add", f"{a}/32", "dev", "lo")
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as f:
            f.writelines(f"{ip} {name}\n" for name, ip in DNS_NAMES.items())
        self.spawn(self.in_far, "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                   f"--addn-hosts={hosts}", f"--listen-address={FAR_VETH}", "--bind-interfaces",
                   "--port=53", "--pid-file", "--user=root", "--log-facility=-")
        conf = os.path.join(self.tmp, "unbound.conf")
        with open(conf, "w") as f:
            f.write(textwrap.dedent(f"""\
                server:
                  interface: {DOT_ADDR}@853
                  tls-port: 853
                  tls-service-key: "{self.tmp}/key.pem"
                  tls-service-pem: "{self.tmp}/cert.pem"
                  do-daemonize: no
                  username: ""
                  chroot: ""
                  pidfile: ""
                  directory: "{self.tmp}"
                  use-syslog: no
                  logfile: ""
                  do-ip6: no
                  do-udp: no
                  num-threads: 1
                  access-control: 0.0.0.0/0 allow
                  module-config: "iterator"
                  local-zone: "test." static
                """))
            f.writelines(f'  local-data: "{n}. 300 IN A {ip}"\n' for n, ip in DNS_NAMES.items())
            f.write("remote-control:\n  control-enable: no\n")
        self.spawn(self.in_far, "unbound", "-d", "-c", conf)
        probe = f"import socket; socket.create_connection(('{DOT_ADDR}', 853), 1)"
        eventually("unbound listening", lambda: subprocess.run(
            [*self.in_far, sys.executable, "-c", probe], capture_output=True).returncode == 0, 20)

    def start_service(self):
        out = open(os.path.join(self.tmp, "service.out"), "ab")
        # `ip netns exec` execs the command, so this process is the service itself.
        self.service = subprocess.Popen([*self.in_cli, self.service_bin, "run"], env=self.env,
                                        stdout=out, stderr=subprocess.STDOUT)
        out.close()
        deadline = time.monotonic() + 60
        while self.ctl("version", check=False) is None:
            if self.service.poll() is not None:
                raise AssertionError("the service ended at start")
            if time.monotonic() > deadline:
                raise AssertionError("the control server never answered")
            time.sleep(0.2)
        events = self.spawn(self.in_cli, self.tavroctl, "--events", "3600", env=self.env)
        threading.Thread(target=self._collect_events, args=(events,), daemon=True).start()
        time.sleep(0.5)  # the subscription is in place before anything happens

    def _collect_events(self, proc):
        for line in proc.stdout:
            try:
                msg = json.loads(line)["content"]
            except (ValueError, KeyError):
                continue
            with self.events_lock:
                self.events.append(msg)

    def ctl(self, action, params=None, check=True):
        cmd = [*self.in_cli, self.tavroctl, "--timeout", "30", action]
        if params is not None:
            cmd.append(json.dumps(params))
        r = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=60)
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

    def service_rss_kib(self):
        with open(f"/proc/{self.service.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    # ---- the session ----

    def add_tunnel(self):
        """Puts the fetched rule lists in force (what a change of rule type does), adds the far
        tunnel server and makes it the active tunnel."""
        self.ctl("update_rules", {})
        cfg = self.ctl("get_config")["data"]
        self.ctl("set_config", cfg)
        added = self.ctl("add_local_tunnel", {"name": "far", "url": TUNNEL_URL})["data"]
        self.ctl("set_active_tunnel", {"tunnel": added})
        return added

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

    def wait_state(self, start, state, limit=30, every=0.5):
        eventually(f"state {state}", lambda: state in self.states_since(start), limit, every)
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

    # ---- the client namespace's traffic ----

    def client(self, action, host, *args):
        """One action of far_hosts.CLIENT, in a new interpreter in the client namespace."""
        r = subprocess.run([*self.in_cli, sys.executable, "-c", CLIENT, action, host, *args],
                           capture_output=True, text=True, timeout=60)
        return json.loads(r.stdout) if r.stdout else r.stderr

    def probe(self, *command, timeout=600):
        """One command of the long-lived PROBER (started on first use)."""
        if self.prober is None or self.prober.poll() is not None:
            self.prober = self.spawn(self.in_cli, sys.executable, "-c", PROBER,
                                     stdin=subprocess.PIPE)
        self.prober.stdin.write(" ".join(str(c) for c in command) + "\n")
        self.prober.stdin.flush()
        return json.loads(self.prober.stdout.readline())

    def add_second_link(self):
        """A second veth pair between the namespaces, up and addressed, without routes yet."""
        short = uuid.uuid4().hex[:8]
        self.second_link = f"td{short}"
        sh("ip", "link", "add", self.second_link, "netns", self.cli, "type", "veth",
           "peer", "name", f"te{short}", "netns", self.far)
        sh("ip", "-n", self.cli, "addr", "add", f"{CLIENT_VETH2}/24", "dev", self.second_link)
        sh("ip", "-n", self.far, "addr", "add", f"{FAR_VETH2}/24", "dev", f"te{short}")
        sh("ip", "-n", self.cli, "link", "set", self.second_link, "up")
        sh("ip", "-n", self.far, "link", "set", f"te{short}", "up")
        return self.second_link

    def first_link(self):
        return next(l.split()[1] for l in
                    sh("ip", "-n", self.cli, "-o", "-4", "addr").stdout.splitlines()
                    if f" {CLIENT_VETH}/" in l)

    def move_default_route(self):
        """The default route to the second link (made if need be)."""
        link = self.second_link or self.add_second_link()
        sh("ip", "-n", self.cli, "route", "replace", "default", "via", FAR_VETH2, "dev", link)

    def restore_first_link(self):
        """The default route back on the first link and the second link gone. The link is named:
        with the capture rule in place, a bare "via" would resolve the next hop through the
        device."""
        sh("ip", "-n", self.cli, "route", "replace", "default", "via", FAR_VETH, "dev",
           self.first_link(), check=False)
        if self.second_link:
            sh("ip", "-n", self.cli, "link", "del", self.second_link, check=False)
            self.second_link = None
