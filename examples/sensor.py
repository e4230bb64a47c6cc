"""A sensor node: pushes a temperature reading to a collector node now and then.

    python examples/sensor.py --din 11 --listen 127.0.0.1:7011 --collector 1@127.0.0.1:7001

Each reading is one DDO of typeset 0x0020 whose payload is a JSON text such as
{"seq": 3, "celsius": 21.4}. After --count readings it waits until the
collector has taken them, then stops (exit status 0; 1 if it could not).
"""

import argparse
import json
import math
import sys
import time

import doviraver as dv

READING = 0x0020


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--din", type=int, default=11, help="this sensor's node id")
    p.add_argument("--listen", default="127.0.0.1:0", help="address this node accepts connections on")
    p.add_argument("--collector", required=True, help="DIN@HOST:PORT of the collector")
    p.add_argument("--count", type=int, default=5, help="how many readings")
    p.add_argument("--interval", type=float, default=0.2, help="seconds between readings")
    opts = p.parse_args()
    dv.setLogLevel(3)  # keep the engine's log off the console

    collector_text, _, address = opts.collector.partition("@")
    collector = int(collector_text)
    w = dv.VexoWrapper()
    for what, code in (("doInit", w.doInit(1, opts.din)),
                       ("enableDriver", w.enableDriver(dv._LINK_INET4, opts.listen)),
                       ("map", w.map(collector, dv._LINK_INET4, address)),
                       ("doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))):
        if code != dv.ERROR_NONE:
            print(f"{what}: {w.errorToString(code)}", file=sys.stderr)
            return 1

    for seq in range(1, opts.count + 1):
        reading = {"seq": seq, "celsius": round(21 + 2 * math.sin(seq / 3), 2)}
        ddo = dv.DDO(READING)
        ddo.setPayload(json.dumps(reading).encode())
        code = w.push(collector, ddo)
        print(f"sensor {opts.din}: reading {seq} {reading['celsius']} C -> {w.errorToString(code)}", flush=True)
        time.sleep(opts.interval)

    # The engine sends from its own thread: wait until the queue is empty.
    deadline = time.monotonic() + 10
    while w.getSystemStatistics(dv._cor_tx_buffer_count) > 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    left = w.getSystemStatistics(dv._cor_tx_buffer_count)
    w.doEnd()
    if left:
        print(f"sensor {opts.din}: {left} readings not sent", file=sys.stderr)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
