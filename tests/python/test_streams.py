"""Streams between node processes on 127.0.0.1: blocks arrive whole and in
order, a slow reader slows the sender down without a byte lost or doubled,
either side closes, and a node's ninth stream is refused."""

import random

import pytest

from conftest import A, B, free_ports, full

STREAM_OPEN, STREAM_DATA, STREAM_CLOSE = 0, 1, 2


def stream_events(peer, kind=None):
    lines = peer.of("event", "streamInfoReceived")
    return [l for l in lines if kind is None or l["args"][1] == kind]


def mixed_sizes(n, seed):
    """n block sizes from 1 B to 64 KiB, both ends included."""
    rnd = random.Random(seed)
    sizes = [rnd.choice((rnd.randint(1, 64), rnd.randint(65, 4096), rnd.randint(4097, 65536)))
             for _ in range(n)]
    sizes[0], sizes[-1] = 1, 65536
    return sizes


def test_thousand_blocks_arrive_whole_in_order_and_either_side_closes(pair):
    # B takes what A opened; its queue may hold four of the largest blocks.
    a, b = pair(b={"log_level": 1})
    assert b.request("options", "options", rt_buffer_size=4 * 65536)["codes"] == {"rt_buffer_size": "ERROR_NONE"}
    used = a.request("use", "used", din=B, timeout_ms=3000)
    assert used["ok"], a.diagnostics()
    opened = b.wait(lambda ls: stream_events(b, STREAM_OPEN), what="STREAM_OPEN")[0]
    assert opened["args"][0] == full(A)
    assert opened["types"] == ["int", "stream_type", "int"]

    sizes = mixed_sizes(1000, seed=17)
    b.send("stream_recv", din=A, sizes=sizes, seconds=120)
    sent = a.request("stream_send", "stream_sent", timeout=150, din=B, sizes=sizes, timeout_ms=2000, retry=5)
    assert sent["sent"] == 1000 and sent["bytes"] == sum(sizes), sent
    # The sender ends at once; what B has not taken yet is still B's.
    assert a.request("stream_end", "stream_ended", din=B)["result"] is True
    got = b.wait_count("stream_received", 1, timeout=120)[0]
    assert (got["count"], got["bad"], got["bytes"]) == (1000, [], sum(sizes)), got
    assert len(stream_events(b, STREAM_DATA)) == 1000
    closed = b.wait(lambda ls: stream_events(b, STREAM_CLOSE), what="STREAM_CLOSE")[0]
    assert closed["types"] == ["int", "stream_type", "int"]
    # Closed and drained: nothing left, no stream.
    state = b.request("stream_state", "stream_state", din=A)
    assert (state["received"], state["receive"], state["receive_type"]) == (0, 0, "bytes")
    assert a.request("stream_send", "stream_sent", din=B, sizes=[10], timeout_ms=200, retry=0)["sent"] == 0

    # Again, and this time the side that accepted closes it.
    assert a.request("use", "used", din=B, timeout_ms=3000)["ok"]
    b.wait(lambda ls: len(stream_events(b, STREAM_OPEN)) >= 2, what="second STREAM_OPEN")
    b.send("stream_recv", din=A, sizes=[5, 70000, 1], seconds=30)
    assert a.request("stream_send", "stream_sent", din=B, sizes=[5, 70000, 1])["sent"] == 3
    assert b.wait_count("stream_received", 2, timeout=30)[-1]["bad"] == []
    b.request("stream_end", "stream_ended", din=A)
    closes = a.wait(lambda ls: stream_events(a, STREAM_CLOSE), what="STREAM_CLOSE at A")
    assert closes[0]["args"][0] == full(B)
    assert a.request("stream_send", "stream_sent", din=B, sizes=[10], timeout_ms=200, retry=0)["sent"] == 0


def test_slow_reader_with_a_small_queue_slows_the_sender_and_loses_nothing(pair):
    a, b = pair()
    # A opens with room for 4 KiB; B sends to A, which takes a block every 10 ms.
    assert a.request("use", "used", din=B, rx_queue_size=4096, timeout_ms=3000)["ok"]
    b.wait(lambda ls: stream_events(b, STREAM_OPEN), what="STREAM_OPEN")
    rnd = random.Random(5)
    sizes = [rnd.randint(1, 3000) for _ in range(200)]
    delay = 0.01
    a.send("stream_recv", din=B, sizes=sizes, delay=delay, seconds=60)
    sent = b.request("stream_send", "stream_sent", timeout=90, din=A, sizes=sizes, timeout_ms=1000, retry=3)
    got = a.wait_count("stream_received", 1, timeout=60)[0]
    assert sent["sent"] == 200, sent
    assert (got["count"], got["bad"], got["bytes"]) == (200, [], sum(sizes)), got
    # The sender is never more than the queue (plus the block in flight)
    # ahead of the reader, so it took about as long as the reader's pauses.
    ahead = 1 + max(k for k in range(1, len(sizes) + 1)
                    if any(sum(sizes[i:i + k]) <= 4096 for i in range(len(sizes) - k + 1)))
    assert sent["seconds"] > 0.7 * (len(sizes) - ahead) * delay, (sent, got, ahead)
    assert len(stream_events(a, STREAM_DATA)) == 200


def test_ninth_stream_is_refused_until_a_slot_frees(spawn):
    center = 303
    ports = free_ports(10)
    # The hub takes every node that connects (it maps only the first).
    hub = spawn("hub", center, ports[0], 1, ports[1], log_level=0, accept_policy=255)
    openers = [spawn(f"o{i}", 1 + i, ports[1 + i], center, ports[0]) for i in range(9)]
    hub.ready()
    for o in openers:
        o.ready()
    for o in openers[:8]:
        assert o.request("use", "used", din=center, timeout_ms=3000, retry=1)["ok"], o.diagnostics()
    refused = openers[8].request("use", "used", din=center, timeout_ms=500, retry=2)
    assert refused["ok"] is False
    log = hub.log_path.read_text(errors="replace")
    assert "No free stream slots" in log
    # One of the eight ends its stream: the ninth gets the slot.
    openers[0].request("stream_end", "stream_ended", din=center)
    hub.wait(lambda ls: stream_events(hub, STREAM_CLOSE), what="STREAM_CLOSE")
    assert openers[8].request("use", "used", din=center, timeout_ms=3000, retry=1)["ok"]
