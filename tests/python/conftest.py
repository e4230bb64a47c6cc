"""Helpers for tests that run nodes as processes of their own (node_peer.py)."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

NODE_PEER = Path(__file__).with_name("node_peer.py")

# User parts of the two nodes' dins.
A, B = 101, 202


def full(din):
    """The din a node announces: its user part in the top 16 bits."""
    return din << 48


def free_ports(n):
    """n distinct TCP ports on 127.0.0.1 that nobody listens on right now."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


class Peer:
    """A node_peer.py process: its report lines, its commands, its log."""

    def __init__(self, name, din, port, peer_din, peer_port, log_dir, netns=None, **opts):
        self.name = name
        self.din = din
        self.port = port
        self.log_path = Path(log_dir) / f"{name}.log"
        self.lines = []
        self.cond = threading.Condition()  # guards lines and closed
        self.closed = False
        args = [sys.executable, str(NODE_PEER), "--din", str(din), "--port", str(port),
                "--peer-din", str(peer_din), "--peer-port", str(peer_port)]
        for key, value in opts.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        if netns is not None:
            # `ip netns exec` execs the node in place: the process is the node.
            args = ["ip", "netns", "exec", netns] + args
        read_fd, write_fd = os.pipe()
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(args + ["--report-fd", str(write_fd)],
                                         stdin=subprocess.PIPE, stdout=log,
                                         stderr=subprocess.STDOUT, pass_fds=(write_fd,))
        os.close(write_fd)
        self.reader = threading.Thread(target=self._read, args=(read_fd,), daemon=True)
        self.reader.start()

    def _read(self, fd):
        with open(fd, "r", encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    obj = json.loads(line)
                except ValueError:
                    obj = {"ev": "garbage", "line": line}
                with self.cond:
                    self.lines.append(obj)
                    self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def send(self, cmd, **fields):
        try:
            self.proc.stdin.write((json.dumps({"cmd": cmd, **fields}) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise AssertionError(f"{self.name} is gone\n{self.diagnostics()}") from None

    def of(self, ev, name=None):
        """Report lines of one kind so far (events filtered by method name)."""
        with self.cond:
            return [l for l in self.lines
                    if l.get("ev") == ev and (name is None or l.get("name") == name)]

    def wait(self, predicate, timeout=30.0, what="condition"):
        """Waits until predicate(lines) is truthy and returns its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate(self.lines)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and not value):
                    break
                self.cond.wait(left)
        raise AssertionError(f"{self.name}: no {what} within {timeout} s\n{self.diagnostics()}")

    def wait_count(self, ev, n, name=None, timeout=30.0):
        """Waits for at least n lines of one kind and returns them."""
        def enough(lines):
            found = [l for l in lines
                     if l.get("ev") == ev and (name is None or l.get("name") == name)]
            return found if len(found) >= n else None
        return self.wait(enough, timeout, f"{n} x {ev} {name or ''}".strip())

    def request(self, cmd, reply, timeout=30.0, **fields):
        """Sends a command and waits for the report line that answers it."""
        start = len(self.of(reply))
        self.send(cmd, **fields)
        return self.wait_count(reply, start + 1, timeout=timeout)[-1]

    def ready(self, timeout=30.0):
        line = self.wait_count("ready", 1, timeout=timeout)[0]
        assert set(line["codes"].values()) == {"ERROR_NONE"}, line
        return line

    def stop(self, timeout=20.0, how="end"):
        """Asks the process to leave and returns its exit status."""
        if self.proc.poll() is None:
            try:
                self.send("quit", how=how)
            except AssertionError:
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"{self.name} did not leave within {timeout} s\n"
                                 f"{self.diagnostics()}") from None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.reader.join(10)

    def diagnostics(self, tail=40):
        try:
            log = self.log_path.read_text(errors="replace").splitlines()[-tail:]
        except OSError:
            log = []
        with self.cond:
            lines = [json.dumps(l) for l in self.lines[-tail:]]
        return (f"--- {self.name} exit status {self.proc.poll()}\n--- last reports:\n"
                + "\n".join(lines) + "\n--- log tail:\n" + "\n".join(log))


@pytest.fixture
def spawn(tmp_path):
    """Starts node_peer.py processes; whatever is still running at the end is killed."""
    started = []

    def start(name, din, port, peer_din, peer_port, **opts):
        peer = Peer(name, din, port, peer_din, peer_port, tmp_path, **opts)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        if peer.proc.stdin:
            try:
                peer.proc.stdin.close()
            except OSError:
                pass
    for peer in started:
        try:
            peer.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        peer.kill()


@pytest.fixture
def pair(spawn):
    """pair(a=opts, b=opts) starts nodes A and B mapped to each other and
    waits until both are up; pair.ports and pair.spawn serve restarts."""
    port_a, port_b = free_ports(2)

    def start(a=None, b=None):
        na = spawn("a", A, port_a, B, port_b, **(a or {}))
        nb = spawn("b", B, port_b, A, port_a, **(b or {}))
        na.ready()
        nb.ready()
        return na, nb

    start.ports = (port_a, port_b)
    start.spawn = spawn
    return start
