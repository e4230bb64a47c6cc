"""A collector node: pulls the readings sensors push and prints a summary.

    python examples/collector.py --din 1 --listen 127.0.0.1:7001 --readings 10

It accepts any node that connects, pulls each DDO as its ddoReceived event
announces it, prints the reading, and after --readings readings (or
--timeout seconds) prints min/avg/max per sensor.
"""

import argparse
import json
import sys
import threading
import time
from collections import defaultdict, deque
from typing import Deque, Dict, List

import doviraver as dv

READING = 0x0020


class Collector(dv.IVexoApiEvent):
    """Event handler: engine threads note which node sent data; the main thread pulls."""

    def __init__(self) -> None:
        super().__init__()
        self.cond = threading.Condition()
        self.origins: Deque[int] = deque()  # guarded by cond

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        with self.cond:
            self.origins.append(origin)
            self.cond.notify()

    # Events this program does not use.
    def dinAccepted(self, din: int) -> None: pass
    def frisbeeReceived(self, din: int) -> None: pass
    def nodeStateReceived(self, din: int) -> None: pass
    def atsSyncCompleted(self, din: int) -> None: pass
    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None: pass
    def networkDiscovered(self, din: int, sid: int, link: dv.link_t) -> None: pass
    def nodeConnectedToNetwork(self, sid: int, din: int) -> None: pass
    def streamInfoReceived(self, din: int, kind: dv.stream_type, stream_id: int) -> None: pass


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--din", type=int, default=1)
    p.add_argument("--listen", required=True, help="HOST:PORT the sensors connect to")
    p.add_argument("--readings", type=int, default=5, help="stop after this many readings")
    p.add_argument("--timeout", type=float, default=30.0)
    opts = p.parse_args()
    dv.setLogLevel(3)

    handler = Collector()
    w = dv.VexoWrapper(eventHandler=handler)
    w.setAcceptRequestsLevel(dv.trust_all)  # sensors are not mapped in advance
    for what, code in (("doInit", w.doInit(1, opts.din)),
                       ("enableDriver", w.enableDriver(dv._LINK_INET4, opts.listen)),
                       ("doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))):
        if code != dv.ERROR_NONE:
            print(f"{what}: {w.errorToString(code)}", file=sys.stderr)
            return 1
    print(f"collector {opts.din} listening on {opts.listen}", flush=True)

    readings: Dict[int, List[float]] = defaultdict(list)
    deadline = time.monotonic() + opts.timeout
    got = 0
    while got < opts.readings:
        with handler.cond:
            if not handler.cond.wait_for(lambda: handler.origins, deadline - time.monotonic()):
                break
            origin = handler.origins.popleft()
        code, ddo = w.pull(origin)
        if code != dv.ERROR_NONE or ddo is None or ddo.getTypeset() != READING:
            continue
        reading = json.loads(ddo.payload_text())
        sensor = ddo.getOrigin() >> 48
        readings[sensor].append(reading["celsius"])
        got += 1
        print(f"collector: sensor {sensor} reading {reading['seq']}: {reading['celsius']} C", flush=True)
    w.doEnd()

    for sensor, values in sorted(readings.items()):
        print(f"sensor {sensor}: {len(values)} readings, min {min(values)} avg {sum(values) / len(values):.2f} "
              f"max {max(values)} C")
    return 0 if got >= opts.readings else 1


if __name__ == "__main__":
    sys.exit(main())
