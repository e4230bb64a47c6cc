"""The asyncio adapter: an asyncio program in a process of its own exchanges
DDOs with an echoing node_peer.py process."""

import json
import subprocess
import sys
import textwrap

from conftest import A, B, free_ports

PROGRAM = textwrap.dedent("""
    import asyncio, json, sys, threading
    import doviraver as dv
    from doviraver import aio

    async def main(port, peer, peer_port):
        dv.setLogLevel(3)
        loop_thread = threading.get_ident()
        node = aio.Node()
        delivered_on = set()
        deliver = node._deliver
        def spy(event):
            delivered_on.add(threading.get_ident())
            deliver(event)
        node._deliver = spy
        w = node.wrapper
        for code in (w.doInit(1, {a}), w.enableDriver(dv._LINK_INET4, f"127.0.0.1:{{port}}"),
                     w.map(peer, dv._LINK_INET4, f"127.0.0.1:{{peer_port}}"),
                     w.doPerform(dv.PERFORM_CORE_THREAD)):
            assert code == dv.ERROR_NONE, code
        threads = threading.active_count()
        sent = [f"ping {{i}}".encode() for i in range(5)]
        for data in sent:
            ddo = dv.DDO(0x30)
            ddo.setPayload(data)
            assert w.push(peer, ddo) == dv.ERROR_NONE
        got = []
        async for ddo in node:
            got.append([ddo.getTypeset(), ddo.getOrigin() >> 48, ddo.payload_text()])
            if len(got) == len(sent):
                break
        events = []
        while True:
            try:
                events.append((await node.event(timeout=0.2)).name)
            except TimeoutError:
                break
        try:
            await node.receive(timeout=0.2)
            nothing_more = False
        except TimeoutError:
            nothing_more = True
        w.doEnd()
        print(json.dumps({{"got": got, "events": events, "nothing_more": nothing_more,
                          "threads_before": threads, "threads_after": threading.active_count(),
                          "on_loop_thread": delivered_on == {{loop_thread}}}}))

    asyncio.run(main(*map(int, sys.argv[1:])))
""")


def test_asyncio_program_awaits_ddos_and_events_on_its_loop(spawn):
    port_a, port_b = free_ports(2)
    peer = spawn("b", B, port_b, A, port_a, mode="echo")
    peer.ready()
    p = subprocess.run([sys.executable, "-c", PROGRAM.format(a=A), str(port_a), str(B), str(port_b)],
                       capture_output=True, text=True, timeout=90)
    assert p.returncode == 0, p.stderr + peer.diagnostics()
    result = json.loads(p.stdout.strip().splitlines()[-1])
    assert result["got"] == [[0x30, B, f"ping {i}"] for i in range(5)]
    assert result["events"].count("ddoReceived") == 5
    assert "atsSyncCompleted" in result["events"]
    assert result["nothing_more"]
    # No thread of its own: only the main thread exists for Python, and every
    # event reached Python code on the loop's thread.
    assert result["threads_before"] == result["threads_after"] == 1
    assert result["on_loop_thread"]


def test_events_after_the_loop_closed_are_dropped_quietly():
    code = textwrap.dedent("""
        import asyncio
        import doviraver as dv
        from doviraver import aio
        async def make():
            return aio.Node()
        node = asyncio.run(make())   # the loop is closed from here on
        node.dinAccepted(5 << 48)    # as an engine thread would call it
        node.ddoReceived(3, 7, 5 << 48)
        print("ok")
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stdout.strip().endswith("ok"), p.stderr
    assert "Traceback" not in p.stderr and "Exception ignored" not in p.stderr, p.stderr
