"""Two nodes in two processes on 127.0.0.1, each mapping the other, default policies."""

import time

import pytest

from conftest import A, B, full
from node_peer import typeset_for

BIG = 1 << 20


def pulled_seqs(peer):
    return [l["seq"] for l in peer.of("pulled") if l["code"] == "ERROR_NONE"]


def wait_pulled(peer, n, timeout=30.0):
    """Waits for n successfully pulled DDOs and returns their report lines."""
    def enough(lines):
        got = [l for l in lines if l.get("ev") == "pulled" and l["code"] == "ERROR_NONE"]
        return got if len(got) >= n else None
    return peer.wait(enough, timeout, f"{n} pulled DDOs")


def wait_seq(peer, seq, timeout=30.0):
    """Waits until DDO number seq has been pulled; returns every pulled number."""
    peer.wait(lambda lines: seq in [l.get("seq") for l in lines if l.get("ev") == "pulled"],
              timeout, f"DDO {seq}")
    return pulled_seqs(peer)


def wait_counters_zero(peer, timeout=15.0):
    """Asks for the buffer counters until all four read 0 (or time is up)."""
    deadline = time.monotonic() + timeout
    while True:
        stats = peer.request("stats", "stats")
        values = {k: v for k, v in stats.items() if k.startswith("_cor_")}
        if not any(values.values()) or time.monotonic() >= deadline:
            return values


def check_arrivals(receiver, sent_sizes, origin):
    """Every DDO arrived once, in order, intact, announced by one ddoReceived each."""
    n = len(sent_sizes)
    pulled = wait_pulled(receiver, n)
    assert [l["seq"] for l in pulled] == list(range(n))
    assert all(l["intact"] for l in pulled), [l for l in pulled if not l["intact"]]
    assert [l["size"] for l in pulled] == sent_sizes
    assert [l["typeset"] for l in pulled] == [typeset_for(s) for s in range(n)]
    assert {l["origin"] for l in pulled if l["via"] == "pull"} == {origin}
    # A DDO can be pulled before its event is delivered: wait for the events.
    events = receiver.wait_count("event", n, name="ddoReceived")
    assert [e["args"] for e in events] == [[size, typeset_for(s), origin]
                                           for s, size in enumerate(sent_sizes)]
    assert all(e["types"] == ["int", "int", "int"] for e in events)


def test_ddos_flow_both_ways_intact_and_in_order(pair):
    # Sizes around the default TX bound and the INET4 MTU, and payloads
    # that take many MTU-sized chunks.
    sizes = [4, 100, 948, 1416, 1417, 5000, 64, 20000, 5]
    count = 3 * len(sizes)
    sent = [sizes[i % len(sizes)] for i in range(count)]
    a, b = pair(a={"mode": "sink", "tx_buffer": BIG, "rx_buffer": BIG},
                b={"mode": "echo", "tx_buffer": BIG, "rx_buffer": BIG})

    pushed = a.request("push", "pushed", count=count, sizes=sizes)
    assert pushed["codes"] == {"ERROR_NONE": count}

    check_arrivals(b, sent, full(A))   # A -> B
    check_arrivals(a, sent, full(B))   # B's echoes -> A

    # Both ends finish a clock sync with the other (a resync may follow).
    for node, peer_din in ((a, full(B)), (b, full(A))):
        synced = [e["args"] for e in node.of("event", "atsSyncCompleted")]
        assert synced and all(args == [peer_din] for args in synced), synced
    assert [full(A)] in [e["args"] for e in b.of("event", "dinAccepted")]

    for node in (a, b):
        assert wait_counters_zero(node) == dict.fromkeys(
            ("_cor_rx_buffer_count", "_cor_rx_buffer_size",
             "_cor_tx_buffer_count", "_cor_tx_buffer_size"), 0)
        assert node.stop() == 0


@pytest.mark.parametrize("size", [4, 948])
def test_first_ddo_to_a_new_peer_is_not_lost(pair, size):
    a, b = pair(b={"mode": "sink"})
    assert a.request("push", "pushed", count=1, sizes=[size])["codes"] == {"ERROR_NONE": 1}
    (got,) = wait_pulled(b, 1)
    assert (got["seq"], got["size"], got["intact"]) == (0, size, True)
    assert len(b.wait_count("event", 1, name="ddoReceived")) == 1


def test_queued_ddos_are_counted_then_pulled(pair):
    sizes = [10, 20, 30, 40, 50]
    a, b = pair(b={"mode": "hold"})
    assert a.request("push", "pushed", count=len(sizes), sizes=sizes)["codes"] == {
        "ERROR_NONE": len(sizes)}
    b.wait_count("event", len(sizes), name="ddoReceived")

    held = b.request("stats", "stats")
    assert (held["_cor_rx_buffer_count"], held["_cor_rx_buffer_size"]) == (
        len(sizes), sum(s + 40 for s in sizes))

    drained = b.request("drain", "drained")
    assert [(l["code"], l["count"]) for l in b.of("available")] == [("ERROR_NONE", len(sizes))]
    assert drained["pulled"] == len(sizes)
    assert pulled_seqs(b) == list(range(len(sizes)))
    assert all(l["intact"] for l in b.of("pulled"))
    assert drained["available_after"] == ["ERROR_NONE", 0]
    assert drained["pull_after"] == ["ERROR_NO_DDO_PRESENT", True]
    assert drained["pull_payload_after"] == ["ERROR_NO_DDO_PRESENT", None, None]

    after = b.request("stats", "stats")
    assert (after["_cor_rx_buffer_count"], after["_cor_rx_buffer_size"]) == (0, 0)


def test_fetch_brings_the_peer_status(pair):
    # B runs with policies other than the defaults so that they show.
    a, b = pair(b={"accept_policy": 1, "ddo_policy": 1, "discovery_state": 0})
    b_status = b.ready()["status"]
    assert (b_status["accept_request_policy"], b_status["ddo_policy"],
            b_status["discovery_state"]) == (1, 1, 0)

    # A single request, the very first message to B.
    fetched = a.request("fetch", "fetched", timeout=40, remove=True)
    assert fetched["ok"], a.diagnostics()
    assert full(B) in [e["args"][0] for e in a.of("event", "nodeStateReceived")]
    assert fetched["before"]["power_on_time"] == 0
    status = fetched["status"]
    for key in ("power_on_time", "accept_request_policy", "ddo_policy", "discovery_state"):
        assert status[key] == b_status[key], key
    assert status["power_on_time"] > 0
    assert fetched["returned"] == status  # fetch hands out the same record
    # The record outlives the node.
    assert fetched["removed"] == {"code": "ERROR_NONE", "status": status}


@pytest.mark.parametrize("handler, error, text, per_ddo", [
    # Only ddoReceived defined: the first dinAccepted finds no method.
    ("partial", "RuntimeError",
     'Tried to call pure virtual function "IVexoApiEvent::dinAccepted"', False),
    # ddoReceived itself raises, every time.
    ("raising", "ValueError", "handler refuses DDO of 32 bytes", True),
])
def test_handler_faults_are_reported_and_the_engine_goes_on(pair, handler, error, text, per_ddo):
    a, b = pair(b={"mode": "sink", "handler": handler})
    assert a.request("push", "pushed", count=3, sizes=[32])["codes"] == {"ERROR_NONE": 3}
    assert [l["seq"] for l in wait_pulled(b, 3)] == [0, 1, 2]
    assert len(b.wait_count("event", 3, name="ddoReceived")) == 3

    need = 3 if per_ddo else 1

    def reported(lines):
        found = [l for l in lines if l.get("ev") == "unraisable" and text in l["message"]]
        return found if len(found) >= need else None
    assert all(r["type"] == error for r in b.wait(reported, what=f"{need} x {error}"))

    # The engine is still serving: a later DDO arrives too.
    a.request("push", "pushed", count=1, sizes=[32], start=3)
    assert wait_seq(b, 3) == [0, 1, 2, 3]
    assert b.stop() == 0


def test_without_a_handler_events_are_only_logged(pair):
    a, b = pair(b={"mode": "hold", "handler": "none", "log_level": 0})
    a.request("push", "pushed", count=2, sizes=[32])
    deadline = time.monotonic() + 30
    while b.request("stats", "stats")["_cor_rx_buffer_count"] < 2:
        assert time.monotonic() < deadline, b.diagnostics()
        time.sleep(0.05)
    assert b.request("drain", "drained")["pulled"] == 2
    assert pulled_seqs(b) == [0, 1]
    assert b.stop() == 0

    log = b.log_path.read_text(errors="replace")
    assert f"VexoAPI::vexoEvent(1002, {full(A)}, 0, 0)" in log
    for seq in (0, 1):
        assert f"VexoAPI::vexoEvent(1001, 32, {typeset_for(seq)}, {full(A)})" in log


@pytest.mark.parametrize("first", ["restarted", "survivor"])
def test_restarted_peer_reconnects(pair, first):
    a, b = pair(a={"mode": "sink"}, b={"mode": "sink"})
    a.request("push", "pushed", count=2, sizes=[16])
    wait_seq(b, 1)
    b.request("push", "pushed", count=2, sizes=[16], start=100)
    wait_seq(a, 101)

    b.kill()
    port_a, port_b = pair.ports
    b2 = pair.spawn("b2", B, port_b, A, port_a, mode="sink")
    b2.ready()

    if first == "restarted":
        b2.request("push", "pushed", count=3, sizes=[16], start=200)
        assert wait_seq(a, 202)[-3:] == [200, 201, 202]
        a.request("push", "pushed", count=3, sizes=[16], start=300)
        assert wait_seq(b2, 302) == [300, 301, 302]
    else:
        # What went into the dead connection is lost; the survivor must find
        # the new process, and from then on deliver in order.
        deadline = time.monotonic() + 30
        seq = 300
        while not b2.of("pulled"):
            assert time.monotonic() < deadline, b2.diagnostics() + a.diagnostics()
            a.request("push", "pushed", count=1, sizes=[16], start=seq)
            seq += 1
            try:
                b2.wait_count("pulled", 1, timeout=0.3)
            except AssertionError:
                pass
        a.request("push", "pushed", count=3, sizes=[16], start=400)
        assert wait_seq(b2, 402)[-3:] == [400, 401, 402]
        b2.request("push", "pushed", count=3, sizes=[16], start=500)
        assert wait_seq(a, 502)[-3:] == [500, 501, 502]

    assert b2.stop() == 0
    assert a.stop() == 0


def test_batch_calls_carry_every_payload_in_order(pair):
    # A small TX bound makes pushMany wait for room many times; the sizes
    # cross the driver MTU and the chunking of a payload.
    sizes = [4, 64, 1416, 1417, 5000, 70]
    a, b = pair(a={"tx_buffer": 16 * 1024}, b={"mode": "hold", "handler": "none", "rx_buffer": 1 << 22})
    n = 600
    pushed = a.request("pushMany", "pushedMany", count=n, sizes=sizes, batch=100, typeset=0x0234, timeout=60)
    assert pushed["done"] == n, pushed
    assert pushed["codes"].get("ERROR_NONE", 0) >= 1

    items, deadline = [], time.monotonic() + 30
    while len(items) < n:
        assert time.monotonic() < deadline, (len(items), b.diagnostics())
        got = b.request("pullMany", "pulledMany", max=250, timeout_ms=200)["items"]
        assert len(got) <= 250
        items += got
    assert [i["seq"] for i in items] == list(range(n))
    assert all(i["intact"] and i["typeset"] == 0x0234 for i in items)
    assert [i["size"] for i in items] == [sizes[k % len(sizes)] for k in range(n)]
    assert not any(wait_counters_zero(a).values())
    assert not any(wait_counters_zero(b).values())
