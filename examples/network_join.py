"""Two nodes form a network: a member waits, a joiner joins and says hello.

    python examples/network_join.py --role member --din 1 --listen 10.0.0.1:40000 --sid 7
    python examples/network_join.py --role joiner --din 2 --listen 10.0.0.2:40000 --sid 7 --member 1

The joiner finds the network by a discovery broadcast on the local network of
--listen (UDP port 9999), so both need addresses on one LAN, not 127.0.0.1.
When the join completes both nodes get nodeConnectedToNetwork with the
network's sid and their own din, now with a temporal part; the joiner then
pushes a greeting to the member, which prints it.
"""

import argparse
import sys
import threading
import time
from typing import List, Tuple

import doviraver as dv

GREETING = 0x0040


class Node(dv.IVexoApiEvent):
    def __init__(self) -> None:
        super().__init__()
        self.connected = threading.Event()
        self.network: Tuple[int, int] = (0, 0)  # (sid, din) once connected
        self.arrived = threading.Event()
        self.origins: List[int] = []

    def nodeConnectedToNetwork(self, sid: int, din: int) -> None:
        self.network = (sid, din)
        self.connected.set()

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        self.origins.append(origin)
        self.arrived.set()

    def dinAccepted(self, din: int) -> None:
        print(f"accepted node {din >> 48} (din {din:#x})", flush=True)

    def frisbeeReceived(self, din: int) -> None: pass
    def nodeStateReceived(self, din: int) -> None: pass
    def atsSyncCompleted(self, din: int) -> None: pass
    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None: pass
    def networkDiscovered(self, din: int, sid: int, link: dv.link_t) -> None: pass
    def streamInfoReceived(self, din: int, kind: dv.stream_type, stream_id: int) -> None: pass


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--role", choices=("member", "joiner"), required=True)
    p.add_argument("--din", type=int, required=True)
    p.add_argument("--sid", type=int, default=7, help="the network (user part of its sid)")
    p.add_argument("--listen", required=True, help="HOST:PORT on the LAN")
    p.add_argument("--member", type=int, default=1, help="joiner: the member to greet")
    p.add_argument("--timeout", type=float, default=30.0)
    opts = p.parse_args()
    dv.setLogLevel(3)

    node = Node()
    w = dv.VexoWrapper(eventHandler=node)
    w.setDiscoveryState(dv.discovery_full)  # answer searches and hear answers
    for what, code in (("doInit", w.doInit(opts.sid, opts.din)),
                       ("enableDriver", w.enableDriver(dv._LINK_INET4, opts.listen)),
                       ("doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))):
        if code != dv.ERROR_NONE:
            print(f"{what}: {w.errorToString(code)}", file=sys.stderr)
            return 1
    print(f"{opts.role} {opts.din} up on {opts.listen}", flush=True)

    ok = False
    if opts.role == "joiner":
        code = w.join(opts.sid, dv._LINK_INET4, 5000)
        print(f"join network {opts.sid}: {w.errorToString(code)}", flush=True)
        if code == dv.ERROR_NONE and node.connected.wait(opts.timeout):
            sid, din = node.network
            print(f"in network {sid >> 48} (sid {sid:#x}) as din {din:#x}", flush=True)
            ddo = dv.DDO(GREETING)
            ddo.setPayload(f"hello from node {opts.din}".encode())
            code = w.push(opts.member, ddo)
            print(f"greeting to node {opts.member}: {w.errorToString(code)}", flush=True)
            deadline = time.monotonic() + opts.timeout
            while w.getSystemStatistics(dv._cor_tx_buffer_count) > 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            ok = w.getSystemStatistics(dv._cor_tx_buffer_count) == 0
    else:
        if node.connected.wait(opts.timeout):
            sid, din = node.network
            print(f"network {sid >> 48} (sid {sid:#x}) formed, this node is din {din:#x}", flush=True)
            deadline = time.monotonic() + opts.timeout
            while not ok and node.arrived.wait(max(0.0, deadline - time.monotonic())):
                node.arrived.clear()
                for origin in list(node.origins):
                    code, got = w.pull(origin)
                    if code == dv.ERROR_NONE and got is not None and got.getTypeset() == GREETING:
                        print(f"node {got.getOrigin() >> 48} says: {got.payload_text()}", flush=True)
                        ok = True
    w.doEnd()
    if not ok:
        print(f"{opts.role}: gave up after {opts.timeout} s", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
