"""Network namespaces for the end-to-end scenarios: made with unique names, and removed with
whatever still runs inside them, also when an earlier run was killed before it could clean up."""

import os
import signal
import subprocess


def sh(*cmd, check=True, timeout=60):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout)


def remove_namespace(name):
    """Ends whatever still runs inside, then deletes the namespace (its veth end goes with it)."""
    for pid in sh("ip", "netns", "pids", name, check=False).stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    sh("ip", "netns", "del", name, check=False)


def sweep_orphan_namespaces(prefixes):
    """Namespaces named PREFIX-PID-... whose creating process is gone: left by a run that was
    killed outright, where no clean-up could run."""
    for line in sh("ip", "netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        prefix = next((p for p in prefixes if name.startswith(p)), None)
        if prefix is None:
            continue
        owner = name[len(prefix):].split("-")[0]
        if owner.isdigit() and not os.path.exists(f"/proc/{owner}"):
            remove_namespace(name)
