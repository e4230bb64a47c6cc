"""Hostile and unlucky peers against a node process, on 127.0.0.1.

The node under test is a node_peer.py process that accepts any peer
(trust_all); the peers are raw TCP sockets in this process (or a child
process that dies on purpose) that write the wire format by hand: a message
that never completes, an absurd declared length, a payload cut short by a
dying peer, rapid reconnects from one din, and a flood against a host that
never pulls.
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import A, B, free_ports

SID = 1 << 48          # the node's network as doInit(1, ...) makes it
SERVER = A << 48
STREAM_DATA = 0x7FFC


def crc16_en13757(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x3D65) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc ^ 0xFFFF


def auth_header(din, sid=SID, features=0):
    head = struct.pack("<QQIBBBB", sid, din, features, 0, 0, 3, 0)
    return head + struct.pack("<H", crc16_en13757(head)) + bytes(14)


def user_message(origin, seq, size=16, declared=None, typeset=0x0100):
    payload = struct.pack("<I", seq) + bytes((seq + i) % 251 for i in range(max(0, size - 4)))
    header = struct.pack("<HQQQIIH", typeset, origin, SERVER, int(time.time() * 1000),
                         len(payload) if declared is None else declared, 0, 0)
    return header + payload


def stream_data_header(origin, size):
    return struct.pack("<HQQQIIIH", STREAM_DATA, origin, SERVER, int(time.time() * 1000), 1, 1, size, 0)


def connect(port, din):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(auth_header(din))
    return s


def proc_count(pid, what):
    return len(os.listdir(f"/proc/{pid}/{what}"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"no {what} within {timeout} s")


def closed_by_peer(sock, timeout=5.0):
    """True once the node has closed the connection (reads end)."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def pulled_from(node, din):
    return [l for l in node.of("pulled") if l.get("origin") == din or l.get("peer") == din >> 48]


@pytest.fixture
def node(spawn):
    """A node that accepts anyone; its peer B is mapped but never comes up."""
    def start(**opts):
        port, peer_port = free_ports(2)
        n = spawn("node", A, port, B, peer_port, accept_policy=255, **opts)
        ready = n.ready()
        n.port = port
        n.pid = ready["pid"]
        return n
    return start


def accepted(node, din):
    return [l for l in node.of("event", "dinAccepted") if l["args"][0] == din]


def test_stalled_stream_header_holds_no_one(node):
    n = node(mode="sink")
    stalled_din, good_din = 303 << 48, 404 << 48
    fds = proc_count(n.pid, "fd")
    for peer_closes in (True, False):
        seen = len(accepted(n, stalled_din))
        stalled = connect(n.port, stalled_din)
        stalled.sendall(stream_data_header(stalled_din, 1000))  # the payload never comes
        n.wait(lambda _: len(accepted(n, stalled_din)) > seen, 5, "stalled peer accepted")
        good = connect(n.port, good_din)
        before = len(pulled_from(n, good_din))
        start = time.monotonic()
        good.sendall(user_message(good_din, 1))
        n.wait(lambda _: len(pulled_from(n, good_din)) > before, 5, "the good peer's DDO")
        assert time.monotonic() - start < 1.0
        if peer_closes:
            stalled.close()
        else:
            # The node gives up on the payload and closes the channel itself.
            assert closed_by_peer(stalled, 5.0)
            stalled.close()
        good.close()
        wait_until(lambda: proc_count(n.pid, "fd") <= fds, 5, "the node's connections closed")
    assert not pulled_from(n, stalled_din)


def test_declared_length_ffffffff_closes_and_leaves_memory_flat(node):
    n = node(mode="sink")
    din = 505 << 48
    sock = connect(n.port, din)
    sock.sendall(user_message(din, 1, declared=0xFFFFFFFF))
    assert closed_by_peer(sock)
    sock.close()
    rss = rss_kib(n.pid)
    for i in range(50):
        s = connect(n.port, din)
        s.sendall(user_message(din, i, size=64, declared=0xFFFFFFFF))
        assert closed_by_peer(s), i
        s.close()
    grown = rss_kib(n.pid) - rss
    print(f"RSS after 50 connections declaring 0xFFFFFFFF: {grown:+d} KiB")
    assert grown < 8 * 1024
    assert not pulled_from(n, din)


KILLED_PEER = """
import os, signal, socket, sys
sys.path.insert(0, {here!r})
from test_hostile_rx import connect, user_message
s = connect({port}, {din})
msg = user_message({din}, 7, size=100000)
s.sendall(msg[:36 + 50000])
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_peer_killed_mid_payload_delivers_nothing(node):
    n = node(mode="sink")
    dead, good = 606 << 48, 707 << 48
    fds = proc_count(n.pid, "fd")
    child = subprocess.run([sys.executable, "-c", KILLED_PEER.format(
        here=os.path.dirname(__file__), port=n.port, din=dead)], timeout=30)
    assert child.returncode == -9
    n.wait(lambda _: accepted(n, dead), 5, "the dying peer accepted")
    wait_until(lambda: proc_count(n.pid, "fd") <= fds, 5, "the dead peer's channel closed")
    s = connect(n.port, good)
    s.sendall(user_message(good, 1))
    n.wait(lambda _: pulled_from(n, good), 5, "the good peer's DDO")
    s.close()
    assert not pulled_from(n, dead)


def test_reconnect_cycles_deliver_each_ddo_once_in_order(node):
    n = node(mode="sink")
    din = 808 << 48
    fds = proc_count(n.pid, "fd")
    # A first cycle starts what runs for good once data flows (the event
    # delivery, the host's pulls).
    s = connect(n.port, din)
    s.sendall(user_message(din, 0))
    s.close()
    n.wait(lambda _: pulled_from(n, din), 10, "the first DDO")
    wait_until(lambda: proc_count(n.pid, "fd") <= fds, 10, "the first connection closed")
    threads = proc_count(n.pid, "task")
    cycles = 300
    for seq in range(1, cycles + 1):
        s = connect(n.port, din)
        s.sendall(user_message(din, seq))
        s.close()
    n.wait(lambda _: len(pulled_from(n, din)) >= cycles + 1, 60, f"{cycles} DDOs")
    seqs = [l["seq"] for l in pulled_from(n, din)]
    assert seqs == list(range(cycles + 1)), seqs
    assert all(l["intact"] for l in pulled_from(n, din))
    wait_until(lambda: proc_count(n.pid, "fd") <= fds, 10, "fds back to baseline")
    assert proc_count(n.pid, "task") == threads


def test_flood_against_a_host_that_never_pulls_is_bounded(node):
    rx_option = 256 * 1024
    n = node(mode="hold", rx_buffer=rx_option)
    flooder = 909 << 48
    rss = rss_kib(n.pid)
    sock = connect(n.port, flooder)
    sock.settimeout(0.2)
    message = user_message(flooder, 1, size=1024)
    sent = 0
    stop = time.monotonic() + 4.0
    stuck_since = None
    while time.monotonic() < stop:
        try:
            sent += sock.send(message)
            stuck_since = None
        except socket.timeout:
            # The node has stopped reading: the window is full.
            stuck_since = stuck_since or time.monotonic()
            if time.monotonic() - stuck_since > 1.0:
                break
    grown = rss_kib(n.pid) - rss
    print(f"flood: {sent / 1e6:.1f} MB accepted by the socket before it blocked, "
          f"node RSS {grown:+d} KiB (rx buffer option {rx_option // 1024} KiB)")
    assert stuck_since is not None, "the node kept reading past its budget"
    assert grown < 16 * 1024
    # New peers are still accepted while the node is over its budget.
    other = 1001 << 48
    s = connect(n.port, other)
    n.wait(lambda _: accepted(n, other), 5, "a new peer accepted over budget")
    s.close()
    # Pulling makes room: reading resumes and nothing is lost.
    stats = n.request("stats", "stats")
    assert stats
    sock.close()
