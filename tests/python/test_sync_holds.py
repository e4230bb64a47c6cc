"""Three nodes in three processes: data waits for a clock sync with its own
peer only, and syncs with several peers at once all complete."""

import socket

import pytest

from conftest import A, B, free_ports
from test_two_nodes import wait_counters_zero

C = 303
SILENT = 404


def arrival_gaps(peer):
    """Seconds between consecutive DDO arrivals at peer, in order."""
    times = [l["t"] for l in peer.of("event", "ddoReceived")]
    return [b - a for a, b in zip(times, times[1:])]


@pytest.fixture
def silent_listener():
    """A TCP listener that takes connections and never says a word."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    yield s.getsockname()[1]
    s.close()


@pytest.mark.parametrize("policy, seconds", [
    (0, 15),   # skip: dropped when the sync times out
    (1, 25),   # retry: a second sync, then dropped
    (2, 35),   # backoff: a second sync after the backoff, then dropped
])
def test_a_silent_peer_holds_up_only_its_own_data(spawn, silent_listener, policy, seconds):
    port_a, port_b = free_ports(2)
    a = spawn("a", A, port_a, B, port_b, ddo_policy=policy, tx_buffer=1 << 20)
    b = spawn("b", B, port_b, A, port_a)
    a.ready()
    b.ready()
    assert a.request("map", "mapped", din=SILENT, port=silent_listener)["code"] == "ERROR_NONE"
    if policy != 0:
        a.request("options", "options", max_ddo_retry=1)

    # Alternately to the silent node and to B, 5 ms apart.
    pushed = a.request("push", "pushed", count=200, to=[SILENT, B], interval=0.005, timeout=60)
    assert pushed["codes"] == {"ERROR_NONE": 200}, pushed

    got = b.wait_count("pulled", 100, timeout=30)
    assert [l["seq"] for l in got] == list(range(1, 200, 2))
    assert all(l["intact"] for l in got)
    # B's data never waited for the silent node's sync (5 s).
    assert max(arrival_gaps(b)) < 1.0, arrival_gaps(b)
    # The silent node's data is still queued, waiting for it...
    assert a.request("stats", "stats")["_cor_tx_buffer_count"] > 0
    # ...until its sync fails and the policy drops it.
    assert wait_counters_zero(a, timeout=seconds) == {
        "_cor_rx_buffer_count": 0, "_cor_rx_buffer_size": 0,
        "_cor_tx_buffer_count": 0, "_cor_tx_buffer_size": 0}


def test_syncs_with_two_peers_at_once_both_complete(spawn):
    port_a, port_b, port_c = free_ports(3)
    a = spawn("a", A, port_a, B, port_b, mode="sink", tx_buffer=1 << 20)
    b = spawn("b", B, port_b, A, port_a, mode="echo", tx_buffer=1 << 20)
    c = spawn("c", C, port_c, A, port_a, mode="echo", tx_buffer=1 << 20)
    for n in (a, b, c):
        n.ready()
    assert a.request("map", "mapped", din=C, port=port_c)["code"] == "ERROR_NONE"

    # The first DDOs to B and C start both syncs at about the same moment.
    pushed = a.request("push", "pushed", count=400, to=[B, C], interval=0.002, timeout=60)
    assert pushed["codes"] == {"ERROR_NONE": 400}, pushed

    at_b = b.wait_count("pulled", 200, timeout=20)
    at_c = c.wait_count("pulled", 200, timeout=20)
    assert [l["seq"] for l in at_b] == list(range(0, 400, 2))
    assert [l["seq"] for l in at_c] == list(range(1, 400, 2))
    back = a.wait_count("pulled", 400, timeout=20)
    assert sorted(l["seq"] for l in back) == list(range(400))
    synced = {e["args"][0] >> 48 for e in a.of("event", "atsSyncCompleted")}
    assert {B, C} <= synced
    for peer in (a, b, c):
        assert max(arrival_gaps(peer)) < 1.0, (peer.name, arrival_gaps(peer))
