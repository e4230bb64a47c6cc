"""Locate, fetch-all and data routed through bridge nodes.

A chain of four node processes on 127.0.0.1, A - B - C - D, each mapping only
its neighbours, routing allowed (policy trust_mapped_and_routed); then the
blocking calls of one wrapper in this process."""

import threading
import time

import pytest

import doviraver as dv

from conftest import free_ports, full

A, B, C, D = 101, 202, 303, 404
ROUTED = 5  # trust_mapped_and_routed
FETCH_MS = 300


def wait_pulled(peer, n, timeout=30.0):
    def enough(lines):
        got = [l for l in lines if l.get("ev") == "pulled" and l["code"] == "ERROR_NONE"]
        return got if len(got) >= n else None
    return peer.wait(enough, timeout, f"{n} pulled DDOs")


def stat(peer, key):
    return peer.request("stat", "stat", key=key)["value"]


@pytest.fixture
def chain(spawn):
    pa, pb, pc, pd = free_ports(4)
    a = spawn("a", A, pa, B, pb, accept_policy=ROUTED, log_level=0)
    b = spawn("b", B, pb, A, pa, accept_policy=ROUTED)
    c = spawn("c", C, pc, B, pb, accept_policy=ROUTED)
    d = spawn("d", D, pd, C, pc, accept_policy=ROUTED)
    for node in (a, b, c, d):
        node.ready()
    # Each node maps only its neighbours.
    for node, din, port in ((b, C, pc), (c, D, pd)):
        assert node.request("map", "mapped", din=din, port=port)["code"] == "ERROR_NONE"
    assert a.request("options", "options", fetch_timeout=FETCH_MS)["codes"] == {"fetch_timeout": "ERROR_NONE"}
    return a, b, c, d


def check_in_order(receiver, n, origin):
    pulled = wait_pulled(receiver, n)
    assert [l["seq"] for l in pulled] == list(range(n))
    assert all(l["intact"] for l in pulled)
    assert {l["origin"] for l in pulled if l["via"] == "pull"} == {origin}
    return pulled


def first_ddo_delay(sender, receiver, to):
    """Pushes DDO 0 and returns the seconds until the receiver pulled it."""
    pushed = sender.request("push", "pushed", count=1, start=0, to=[to])
    assert pushed["codes"] == {"ERROR_NONE": 1}
    first = wait_pulled(receiver, 1)[0]
    return first["t"] - pushed["t"]


def test_chain_of_four_locates_routes_and_fetches(chain):
    a, b, c, d = chain
    n = 20

    located = a.request("locate", "located", din=D, timeout=5000, ttl=10)
    assert located["code"] == "ERROR_NONE", a.diagnostics()
    log = a.log_path.read_text(errors="replace")
    for text in ("Hops: 2", "With link used:", f"Link type {int(dv._LINK_INET4)}",
                 "With max delay: ", "With min throughput: "):
        assert text in log, text

    # A to D and back, through B and C; the first DDO waits for no timeout.
    assert first_ddo_delay(a, d, D) < 2.5
    assert a.request("push", "pushed", count=n - 1, start=1, to=[D])["codes"] == {"ERROR_NONE": n - 1}
    check_in_order(d, n, full(A))
    assert first_ddo_delay(d, a, A) < 2.5
    assert d.request("push", "pushed", count=n - 1, start=1, to=[A])["codes"] == {"ERROR_NONE": n - 1}
    check_in_order(a, n, full(D))
    for bridge in (b, c):
        assert stat(bridge, "_cor_dme_routed") >= 2 * n

    # Every other node once, fetch_timeout after the last answer.
    fetched = a.request("getAllNodes", "allNodes", sid=1)
    assert sorted(fetched["dins"]) == [full(B), full(C), full(D)], fetched
    # the engine's millisecond clock may end the wait a hair before the host's
    assert FETCH_MS / 1000 - 0.005 <= fetched["seconds"] < 0.95, fetched
    # C hears the request from B and from D, and answers once.
    assert "already fetched" not in a.log_path.read_text(errors="replace")


# --- the blocking calls in this process -----------------------------------------

LOCAL, STRANGER = 7, 99


@pytest.fixture
def node():
    dv.setLogLevel(3)
    w = dv.VexoWrapper()
    w.doReset()
    w.doEnd()
    assert w.doInit(1, LOCAL) == dv.ERROR_NONE
    try:
        yield w
    finally:
        w.doEnd()
        w.doReset()
        w.doEnd()
        dv.setLogLevel(0)


@pytest.mark.parametrize("policy, din, code", [
    (dv.trust_mapped_and_same_network, STRANGER, dv.ERROR_DIN_UNKNOWN),  # routing off: nothing sent
    (dv.trust_mapped_and_routed, LOCAL, dv.ERROR_NONE),                 # the local node itself
    (dv.trust_mapped_and_routed, full(LOCAL), dv.ERROR_NONE),
])
def test_locate_answers_at_once(node, policy, din, code):
    node.setAcceptRequestsLevel(policy)
    t0 = time.monotonic()
    assert node.locate(din) == code
    assert time.monotonic() - t0 < 0.5


@pytest.mark.parametrize("call", [
    lambda w: w.locate(din=STRANGER, timeout=400, ttl=3),
    lambda w: w.getAllNodes(sid=1),
], ids=["locate", "getAllNodes"])
def test_waiting_calls_let_other_threads_run(node, call):
    node.setAcceptRequestsLevel(dv.trust_mapped_and_routed)
    node.setOptions(dv.option_set_fetch_timeout, 400)
    started, stop = threading.Event(), threading.Event()
    ticks = []

    def tick():
        started.set()
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    t = threading.Thread(target=tick)
    t.start()
    started.wait(5)
    t0 = time.monotonic()
    try:
        result = call(node)
    finally:
        t1 = time.monotonic()
        stop.set()
        t.join(5)
    assert result in (dv.ERROR_DIN_UNKNOWN, [])
    assert t1 - t0 >= 0.35
    during = [x for x in ticks if t0 < x < t1]
    assert len(during) >= 10, (len(during), t1 - t0)
    node.setOptions(dv.option_set_fetch_timeout, 1000)
