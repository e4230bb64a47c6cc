"""Discovery, network creation and joins between node processes on test hosts.

Three hosts (network namespaces on a bridge of their own, see netns.py):
R has network 7 and no network yet, J asks to join network 7, S belongs to
network 9 and only searches. Broadcasts stay on the hosts' bridge: loopback
would not do, as a broadcast to 127.255.255.255 reaches only one of several
sockets bound to the discovery port."""

import os
import signal
import subprocess
import time

import pytest

from netns import TestHosts, unavailable

R, J, S = 1, 2, 3
NET, OTHER = 7, 9
PORT = 40000  # inside the hosts nobody else listens
LINK_INET4 = 2
TRUST_MAPPED_AND_SAME_NETWORK = 3
TRUST_ALL = 255
TEMPORAL = (1 << 44) - 1


@pytest.fixture
def hosts():
    why = unavailable()
    if why:
        pytest.skip(f"cannot make test hosts: {why}")
    made = TestHosts(3)
    try:
        made.__enter__()
    except subprocess.CalledProcessError as e:
        pytest.skip(f"cannot make test hosts: {e.stderr.strip()}")
    try:
        yield made
    finally:
        made.__exit__(None, None, None)


@pytest.fixture
def rjs(hosts, spawn):
    """R, J and S up on their hosts; nobody maps anybody."""
    def node(name, din, host, sid, **opts):
        return spawn(name, din, PORT, R, 0, netns=host.name, host=host.address, sid=sid,
                     discovery_state=3, **opts)
    r = node("r", R, hosts[0], NET)
    j = node("j", J, hosts[1], NET)
    s = node("s", S, hosts[2], OTHER, accept_policy=TRUST_MAPPED_AND_SAME_NETWORK)
    for n in (r, j, s):
        n.ready()
    return r, j, s


def event(node, name, timeout=15.0, where=lambda args: True):
    """The args of the first event `name` whose args satisfy `where`."""
    def found(lines):
        for l in lines:
            if l.get("ev") == "event" and l.get("name") == name and where(l["args"]):
                return l["args"]
        return None
    return node.wait(found, timeout, name)


def wait_pulled(node, n, timeout=30.0):
    def enough(lines):
        got = [l for l in lines if l.get("ev") == "pulled" and l["code"] == "ERROR_NONE"]
        return got if len(got) >= n else None
    return node.wait(enough, timeout, f"{n} pulled DDOs")


def policy(node):
    return node.request("status", "status")["status"]["accept_request_policy"]


def connected(r, j, timeout=15.0):
    """(sid, R's din, J's din) once both announced the network."""
    sid_r, din_r = event(r, "nodeConnectedToNetwork", timeout)
    sid_j, din_j = event(j, "nodeConnectedToNetwork", timeout)
    assert sid_r == sid_j
    return sid_r, din_r, din_j


def test_join_data_and_search_across_hosts(rjs):
    r, j, s = rjs
    assert j.request("join", "joined", sid=NET)["code"] == "ERROR_NONE"
    sid, din_r, din_j = connected(r, j)
    # R created the network: its din carries the network's time.
    assert sid >> 48 == NET and sid & TEMPORAL != 0
    assert din_r >> 48 == R and din_r & TEMPORAL == sid & TEMPORAL
    assert din_j >> 48 == J and din_j & TEMPORAL != 0
    assert event(r, "dinAccepted", where=lambda a: a == [din_j])
    assert event(j, "dinAccepted", where=lambda a: a == [din_r])
    assert j.request("status", "status")["status"]["net_in_sync"] is True

    # Data both ways inside the network, none lost, in order.
    for sender, receiver, to, start in ((j, r, R, 0), (r, j, J, 1000)):
        pushed = sender.request("push", "pushed", count=100, sizes=[16, 300, 900], start=start, to=[to])
        assert pushed["codes"] == {"ERROR_NONE": 100}
        got = wait_pulled(receiver, 100)
        assert [l["seq"] for l in got] == list(range(start, start + 100))
        assert all(l["intact"] for l in got)

    # S, in another network, hears both members with the network's sid.
    assert policy(s) == TRUST_MAPPED_AND_SAME_NETWORK
    searched = s.request("discovery", "searched")
    t0 = time.monotonic()
    assert searched["code"] == "ERROR_NONE"
    assert searched["status"]["accept_request_policy"] == TRUST_ALL
    for din in (din_r, din_j):
        assert event(s, "networkDiscovered", where=lambda a, d=din: a[0] == d) == [din, sid, LINK_INET4]
    # Open to every peer for 10 s after the search, then back to what it was.
    assert policy(s) == TRUST_ALL
    deadline = t0 + 20
    while policy(s) != TRUST_MAPPED_AND_SAME_NETWORK:
        assert time.monotonic() < deadline, "the policy was never restored"
        time.sleep(0.25)
    assert time.monotonic() - t0 >= 9.5
    # The joiner never answered for S's network: S took no part.
    assert not s.of("event", "nodeConnectedToNetwork")


def test_silent_joiner_is_given_up_by_both_and_joins_again(rjs):
    r, j, s = rjs
    # J asks to join and stops at once: R's lock request waits unread.
    assert j.request("join", "joined", sid=NET, then="stop")["code"] == "ERROR_NONE"
    t0 = time.monotonic()
    try:
        # R answers nobody while it negotiates: its answer to a search shows
        # that its timeouts have ended the negotiation.
        assert s.request("discovery", "searched")["code"] == "ERROR_NONE"
        args = event(s, "networkDiscovered", 20, where=lambda a: a[0] >> 48 == R)
        assert args[1] >> 48 == NET and args[2] == LINK_INET4
        assert time.monotonic() - t0 >= 4.5  # not before the lock could have timed out
    finally:
        os.kill(j.proc.pid, signal.SIGCONT)
    # J reads the stale lock and gives it up within its own timeout; a join
    # asked for meanwhile is refused by the lock still held, so J asks again
    # until one goes through, within both sides' timeouts.
    deadline = time.monotonic() + 40
    while not j.of("event", "nodeConnectedToNetwork"):
        assert time.monotonic() < deadline, j.diagnostics()
        assert j.request("join", "joined", sid=NET)["code"] == "ERROR_NONE"
        try:
            event(j, "nodeConnectedToNetwork", 12)
        except AssertionError:
            continue
    sid, din_r, din_j = connected(r, j)
    assert sid >> 48 == NET and din_j >> 48 == J and din_j & TEMPORAL != 0
    assert len(j.of("event", "nodeConnectedToNetwork")) == 1
