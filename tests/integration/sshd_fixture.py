"""A real OpenSSH server on 127.0.0.1 for the end-to-end tests.

The server runs with its own configuration in a temporary directory, a fresh
host key, and one authorized client key bound to the forced command
`<dir>/orvik-ops --ssh-restricted`. The stand-in orvik-ops answers from the
requested command line (SSH_ORIGINAL_COMMAND) and its standard input:

  use case "exit-N"   prints the input and exits with status N
  use case "sleep-N"  sleeps N seconds first
  any other use case  prints "use_case=<use case>", "args=<command line>",
                      then the input, and exits 0
"""

import getpass
import os
import shutil
import socket
import subprocess
import tempfile
import time

SSHD = "/usr/sbin/sshd"

ORVIK_OPS = r"""#!/bin/sh
# Stand-in for orvik-ops behind the forced command.
[ "$1" = "--ssh-restricted" ] || { echo "not restricted" >&2; exit 90; }
eval "set -- $SSH_ORIGINAL_COMMAND"
[ "$1" = "orvik-ops" ] && [ "$2" = "--use-case" ] && [ "$4" = "--event" ] \
  && [ "$5" = "-" ] || { echo "bad command: $SSH_ORIGINAL_COMMAND" >&2; exit 91; }
case "$3" in
  exit-*) cat; exit "${3#exit-}" ;;
  sleep-*) sleep "${3#sleep-}" ;;
esac
printf 'use_case=%s\nargs=%s\n' "$3" "$SSH_ORIGINAL_COMMAND"
cat
"""


def available():
    """Whether the server and the client tools are installed."""
    return all(shutil.which(p) for p in (SSHD, "ssh", "ssh-keygen"))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """Starts the server in `start()`; `stop()` ends it and removes its files."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="oog-sshd-")
        self.dir = self._tmp.name
        self.port = _free_port()
        self.user = getpass.getuser()
        self.client_key = os.path.join(self.dir, "client_ed25519")
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        self.wrong_known_hosts = os.path.join(self.dir, "wrong_known_hosts")
        self.proc = None
        self.log = os.path.join(self.dir, "sshd.log")

    def _keygen(self, path):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path],
                       check=True, stdin=subprocess.DEVNULL)
        with open(path + ".pub") as f:
            return f.read().strip()

    def start(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        host_pub = self._keygen(os.path.join(self.dir, "host_ed25519"))
        other_pub = self._keygen(os.path.join(self.dir, "other_ed25519"))
        client_pub = self._keygen(self.client_key)
        tool = os.path.join(self.dir, "orvik-ops")
        with open(tool, "w") as f:
            f.write(ORVIK_OPS)
        os.chmod(tool, 0o755)
        with open(os.path.join(self.dir, "authorized_keys"), "w") as f:
            f.write('command="%s --ssh-restricted",no-pty,no-port-forwarding %s\n'
                    % (tool, client_pub))
        host_entry = "[127.0.0.1]:%d" % self.port
        with open(self.known_hosts, "w") as f:
            f.write("%s %s\n" % (host_entry, " ".join(host_pub.split()[:2])))
        with open(self.wrong_known_hosts, "w") as f:
            f.write("%s %s\n" % (host_entry, " ".join(other_pub.split()[:2])))
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port,
                "ListenAddress 127.0.0.1",
                "HostKey %s" % os.path.join(self.dir, "host_ed25519"),
                "PidFile %s" % os.path.join(self.dir, "sshd.pid"),
                "AuthorizedKeysFile %s" % os.path.join(self.dir, "authorized_keys"),
                "UsePAM no",
                "StrictModes no",
                "PermitRootLogin prohibit-password",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "X11Forwarding no",
                "PrintMotd no",
                "LogLevel ERROR",
                "",
            ]))
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("sshd exited: " + self.server_log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("sshd never listened: " + self.server_log())

    def server_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._tmp.cleanup()
