"""The frisbee probes between node processes on 127.0.0.1: ping, also as the
very first message to a new peer and to a node that does not know the
requester, and the throughput probe with its result."""

import pytest

from conftest import A, B, free_ports, full

C = 303


def test_ping_as_first_message_waits_for_the_sync_and_is_answered(pair):
    a, b = pair()
    # No retry: the one request must go as soon as the clock sync it starts
    # has completed, not be lost to it.
    pinged = a.request("ping", "pinged", din=B, timeout_ms=3000, retry=0)
    assert pinged["code"] == "ERROR_NONE", a.diagnostics()
    assert pinged["seconds"] < 2.0
    got = a.wait_count("event", 1, name="frisbeeReceived")[0]
    assert got["args"] == [full(B)]
    assert any(e["args"] == [full(B)] for e in a.of("event", "atsSyncCompleted"))
    # Synced now: a partial din resolves, and the reply comes at once.
    again = a.request("ping", "pinged", din=B, timeout_ms=3000, retry=0)
    assert again["code"] == "ERROR_NONE" and again["seconds"] < 1.0
    # A partial din nobody is mapped to is refused without a word sent.
    assert a.request("ping", "pinged", din=999, timeout_ms=100, retry=0)["code"] == "ERROR_DIN_UNKNOWN"


@pytest.mark.parametrize("policy, answered", [(5, False), (255, True)])
def test_node_that_does_not_know_the_requester_answers_only_under_trust_all(spawn, policy, answered):
    port_a, port_b, port_c = free_ports(3)
    a = spawn("a", A, port_a, B, port_b)
    c = spawn("c", C, port_c, B, port_b, accept_policy=policy)  # C maps B, not A
    a.ready()
    c.ready()
    assert a.request("map", "mapped", din=C, port=port_c)["code"] == "ERROR_NONE"
    pinged = a.request("ping", "pinged", din=C, timeout_ms=1000, retry=1)
    if answered:
        assert pinged["code"] == "ERROR_NONE", c.diagnostics()
        assert a.wait_count("event", 1, name="frisbeeReceived")[0]["args"] == [full(C)]
    else:
        assert pinged["code"] in ("ERROR_NO_DDO_PRESENT", "ERROR_ATS_NOT_SYNCED"), pinged
        assert a.of("event", "frisbeeReceived") == []


def test_dperf_counts_every_block_and_a_second_run_starts_afresh(pair):
    a, b = pair()
    sent = a.request("dperf", "dperf_sent", din=B, packets=10, block_size=1048576, timeout=60)
    assert sent["code"] == "ERROR_NONE"
    done = a.wait_count("event", 1, name="frisbeeDperfCompleted", timeout=60)[0]
    assert done["args"] == [full(B), 10, 1048576]
    r = a.request("dperf_result", "dperf_result")
    assert (r["remote_pkt_counter"], r["remote_data_counter"]) == (10, 10485760)
    assert r["repr"] == "<doviraver.dperf_info_result remote_pkt_counter=10 remote_data_counter=10485760>"
    assert r["remote_first_timestamp"] <= r["remote_last_timestamp"]
    assert r["sender_first_timestamp"] > 0 and r["local_end_timestamp"] >= r["sender_first_timestamp"]

    # Fresh counts: the receiver cleared them when it answered.
    for packets, size, runs in ((3, 4096, 2), (1, 500, 3), (2, 1, 4)):
        assert a.request("dperf", "dperf_sent", din=B, packets=packets, block_size=size)["code"] == "ERROR_NONE"
        done = a.wait_count("event", runs, name="frisbeeDperfCompleted", timeout=30)[-1]
        assert done["args"] == [full(B), packets, size]
        r = a.request("dperf_result", "dperf_result")
        assert (r["remote_pkt_counter"], r["remote_data_counter"]) == (packets, packets * size)
