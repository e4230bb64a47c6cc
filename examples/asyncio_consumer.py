"""The collector as an asyncio program: awaits readings and events on one thread.

    python examples/asyncio_consumer.py --listen 127.0.0.1:7001 --readings 10

Engine events reach the event loop through doviraver.aio.Node, so the program
starts no thread of its own; a second task prints the events meanwhile.
"""

import argparse
import asyncio
import json
import sys

import doviraver as dv
from doviraver import aio

READING = 0x0020


async def show_events(node: aio.Node) -> None:
    while True:
        event = await node.event()
        if event.name != "ddoReceived":
            print(f"event {event.name} {event.args[0] >> 48}", flush=True)  # type: ignore[operator]


async def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--din", type=int, default=1)
    p.add_argument("--listen", required=True)
    p.add_argument("--readings", type=int, default=5)
    p.add_argument("--timeout", type=float, default=30.0)
    opts = p.parse_args()
    dv.setLogLevel(3)

    node = aio.Node()
    w = node.wrapper
    w.setAcceptRequestsLevel(dv.trust_all)
    for what, code in (("doInit", w.doInit(1, opts.din)),
                       ("enableDriver", w.enableDriver(dv._LINK_INET4, opts.listen)),
                       ("doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))):
        if code != dv.ERROR_NONE:
            print(f"{what}: {w.errorToString(code)}", file=sys.stderr)
            return 1
    print(f"asyncio collector {opts.din} listening on {opts.listen}", flush=True)

    events = asyncio.create_task(show_events(node))
    got = 0
    try:
        async with asyncio.timeout(opts.timeout):
            async for ddo in node:
                if ddo.getTypeset() != READING:
                    continue
                reading = json.loads(ddo.payload_text())
                got += 1
                print(f"awaited: sensor {ddo.getOrigin() >> 48} reading {reading['seq']}: "
                      f"{reading['celsius']} C", flush=True)
                if got == opts.readings:
                    break
    except TimeoutError:
        print(f"only {got} of {opts.readings} readings in {opts.timeout} s", file=sys.stderr)
    events.cancel()
    w.doEnd()
    return 0 if got == opts.readings else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
