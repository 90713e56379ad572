"""The namespace layout the capture engine runs in, for the e2e scenarios and the benchmark: a
"client" namespace that holds the TUN device and the engine, and a "far" one with the hosts,
joined by a veth pair.

Client namespace routes, as the host-network side sets them: unmarked traffic consults table
7777 (default dev utun777); the engine's own sockets carry mark 30 and use the main table
(default via the veth). Far hosts on the far namespace's loopback: 10.77.0.10 and fd00:77::10
(DIRECT; private addresses with no route of their own), 10.88.0.10 and fd00:88::10 (PROXY),
10.99.0.10 (REJECT)."""

import os
import uuid

from netns import remove_namespace, sh, sweep_orphan_namespaces

CLIENT_VETH, FAR_VETH = "10.201.0.2", "10.201.0.1"
CLIENT_VETH6, FAR_VETH6 = "fd00:201::2", "fd00:201::1"
DIRECT4, DIRECT6 = "10.77.0.10", "fd00:77::10"
PROXY4, PROXY6 = "10.88.0.10", "fd00:88::10"
REJECT4 = "10.99.0.10"
DEVICE = "utun777"
ENGINE_MARK = "30"
CAPTURE_TABLE = "7777"


def namespace_names(prefixes):
    """A client and a far name, unique and owned by this process: `sweep_orphans` removes them
    once the process is gone, whatever way it went."""
    tag = f"{os.getpid()}-{uuid.uuid4().hex[:6]}"
    return prefixes[0] + tag, prefixes[1] + tag


def tear_down(procs, namespaces):
    """Kills what was started and removes the namespaces, with whatever still runs in them."""
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    for name in namespaces:
        remove_namespace(name)


def sweep_orphans(prefixes):
    sweep_orphan_namespaces(prefixes)


def build(cli, far):
    """Both namespaces, the veth pair between them and the far hosts. Capture routing is not
    set: `capture` does that once the device exists."""
    short = uuid.uuid4().hex[:8]
    sh("ip", "netns", "add", cli)
    sh("ip", "netns", "add", far)
    sh("ip", "link", "add", f"tc{short}", "netns", cli, "type", "veth",
       "peer", "name", f"tf{short}", "netns", far)
    for ns in (cli, far):
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    sh("ip", "-n", cli, "addr", "add", f"{CLIENT_VETH}/24", "dev", f"tc{short}")
    sh("ip", "-n", cli, "addr", "add", f"{CLIENT_VETH6}/64", "dev", f"tc{short}", "nodad")
    sh("ip", "-n", far, "addr", "add", f"{FAR_VETH}/24", "dev", f"tf{short}")
    sh("ip", "-n", far, "addr", "add", f"{FAR_VETH6}/64", "dev", f"tf{short}", "nodad")
    for a in (DIRECT4, PROXY4, REJECT4):
        sh("ip", "-n", far, "addr", "add", f"{a}/32", "dev", "lo")
    for a in (DIRECT6, PROXY6):
        sh("ip", "-n", far, "addr", "add", f"{a}/128", "dev", "lo", "nodad")
    sh("ip", "-n", cli, "link", "set", f"tc{short}", "up")
    sh("ip", "-n", far, "link", "set", f"tf{short}", "up")
    sh("ip", "-n", cli, "route", "add", "default", "via", FAR_VETH)
    sh("ip", "-n", cli, "-6", "route", "add", "default", "via", FAR_VETH6)
    # The far side answers the client's veth addresses and nothing else.
    sh("ip", "-n", far, "route", "add", "198.18.0.0/15", "via", CLIENT_VETH)
    for key, value in (("net.ipv4.conf.all.rp_filter", "2"),
                       ("net.ipv4.ping_group_range", "0 2147483647")):
        sh("ip", "netns", "exec", cli, "sysctl", "-qw", f"{key}={value}")


def capture(cli, families=("-4", "-6"), on=True):
    """Sends the client namespace's unmarked traffic into the device (on) or straight out of
    the veth (off). The table's default route stays once added; only the rule comes and goes."""
    for fam in families:
        rule = ("not", "fwmark", ENGINE_MARK, "table", CAPTURE_TABLE, "pref", "1000")
        sh("ip", "-n", cli, fam, "rule", "add" if on else "del", *rule)
        if on:
            sh("ip", "-n", cli, fam, "route", "replace", "default", "dev", DEVICE,
               "table", CAPTURE_TABLE)
