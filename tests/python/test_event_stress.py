"""The event bridge under load: handlers that pull and push while the host
floods the engine from another thread, and nodes stopped while events are in
flight. The nodes run as processes of their own, so a hang or a crash fails
the test instead of taking pytest with it."""

import pytest

FLOOD = {"seconds": 3.0, "size": 64}


@pytest.mark.parametrize("stop", ["doEnd", "drop-wrapper", "exit-interpreter", "peer-killed"])
def test_stopping_while_events_are_in_flight(pair, stop):
    opts = {"mode": "handler-echo", "tx_buffer": 1 << 16, "rx_buffer": 1 << 16}
    a, b = pair(a=opts, b=opts)
    a.request("flood", "flooding", **FLOOD)
    b.request("flood", "flooding", **FLOOD)
    a.wait(lambda lines: any(l.get("ev") == "progress" and l["received"] >= 100 for l in lines),
           timeout=30, what="100 events delivered")

    if stop == "doEnd":
        # Stop the engine under the flooding thread and the busy handlers.
        ended = a.request("end", "ended", timeout=20)
        assert ended["code"] == "ERROR_NONE"
        assert a.request("stats", "stats")  # still answering after doEnd
        assert a.stop(how="end") == 0
    elif stop == "drop-wrapper":
        assert a.stop(how="del") == 0
    elif stop == "exit-interpreter":
        assert a.stop(how="exit") == 0
    else:
        b.kill()
        assert a.request("stats", "stats")
        assert a.stop(how="end") == 0

    if stop != "peer-killed":
        assert b.stop() == 0
    unraisable = a.of("unraisable") + b.of("unraisable")
    assert not unraisable, unraisable
