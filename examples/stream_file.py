"""A file goes from one node to another over a stream.

    python examples/stream_file.py --role receiver --din 2 --listen 127.0.0.1:7002 --out copy.bin
    python examples/stream_file.py --role sender --din 1 --to 2@127.0.0.1:7002 --file data.bin

The sender opens a stream (use), sends the file in blocks of --block bytes,
each acknowledged by the receiver before the next goes, then closes it (end).
The receiver takes each block as its STREAM_DATA event announces it and
writes it out; the sender's close ends its run. Both print a SHA-256 of the
bytes so that they can be compared.
"""

import argparse
import hashlib
import sys
import threading
import time

import doviraver as dv


class Receiver(dv.IVexoApiEvent):
    def __init__(self) -> None:
        super().__init__()
        self.cond = threading.Condition()
        self.ready = 0        # blocks announced and not taken yet; guarded by cond
        self.closed = False   # the sender closed the stream; guarded by cond
        self.sender = 0

    def streamInfoReceived(self, din: int, kind: dv.stream_type, stream_id: int) -> None:
        with self.cond:
            self.sender = din
            if kind == dv.STREAM_DATA:
                self.ready += 1
            elif kind == dv.STREAM_CLOSE:
                self.closed = True
            self.cond.notify_all()

    def dinAccepted(self, din: int) -> None: pass
    def ddoReceived(self, size: int, typeset: int, origin: int) -> None: pass
    def frisbeeReceived(self, din: int) -> None: pass
    def nodeStateReceived(self, din: int) -> None: pass
    def atsSyncCompleted(self, din: int) -> None: pass
    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None: pass
    def networkDiscovered(self, din: int, sid: int, link: dv.link_t) -> None: pass
    def nodeConnectedToNetwork(self, sid: int, din: int) -> None: pass


def start(w: dv.VexoWrapper, din: int, listen: str) -> bool:
    for what, code in (("doInit", w.doInit(1, din)), ("enableDriver", w.enableDriver(dv._LINK_INET4, listen)),
                       ("doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))):
        if code != dv.ERROR_NONE:
            print(f"{what}: {w.errorToString(code)}", file=sys.stderr)
            return False
    return True


def receive(opts: argparse.Namespace) -> int:
    handler = Receiver()
    w = dv.VexoWrapper(eventHandler=handler)
    w.setAcceptRequestsLevel(dv.trust_all)
    if not start(w, opts.din, opts.listen):
        return 1
    print(f"receiver {opts.din} listening on {opts.listen}", flush=True)
    digest, total, blocks = hashlib.sha256(), 0, 0
    deadline = time.monotonic() + opts.timeout
    with open(opts.out, "wb") as out:
        while True:
            with handler.cond:
                if not handler.cond.wait_for(lambda: handler.ready > 0 or handler.closed,
                                             max(0.0, deadline - time.monotonic())):
                    print("receiver: timed out", file=sys.stderr)
                    break
                sender, closed = handler.sender, handler.closed
            # After the close, what is still queued is taken until nothing is left.
            block = w.receive(sender)
            if block:
                with handler.cond:
                    handler.ready = max(0, handler.ready - 1)
                out.write(block)
                digest.update(block)
                total += len(block)
                blocks += 1
            elif closed:
                break
            else:
                with handler.cond:
                    handler.ready = 0
    w.doEnd()
    print(f"receiver: {blocks} blocks, {total} bytes, sha256 {digest.hexdigest()}", flush=True)
    return 0 if handler.closed else 1


def send(opts: argparse.Namespace) -> int:
    peer_text, _, address = opts.to.partition("@")
    peer = int(peer_text)
    w = dv.VexoWrapper()
    if not start(w, opts.din, opts.listen) or w.map(peer, dv._LINK_INET4, address) != dv.ERROR_NONE:
        return 1
    if not w.use(peer, timeout=3000):
        print(f"sender: node {peer} did not open the stream", file=sys.stderr)
        w.doEnd()
        return 1
    digest, total, blocks = hashlib.sha256(), 0, 0
    t0 = time.monotonic()
    with open(opts.file, "rb") as f:
        while block := f.read(opts.block):
            if w.send(peer, block, timeout=2000, retry=5) != len(block):
                print(f"sender: block {blocks + 1} was not acknowledged", file=sys.stderr)
                w.doEnd()
                return 1
            digest.update(block)
            total += len(block)
            blocks += 1
    seconds = time.monotonic() - t0
    w.end(peer)
    w.doEnd()
    print(f"sender: {blocks} blocks, {total} bytes in {seconds:.2f} s, sha256 {digest.hexdigest()}", flush=True)
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--role", choices=("sender", "receiver"), required=True)
    p.add_argument("--din", type=int, required=True)
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--to", help="sender: DIN@HOST:PORT of the receiver")
    p.add_argument("--file", help="sender: the file to send")
    p.add_argument("--out", help="receiver: where to write what arrives")
    p.add_argument("--block", type=int, default=32768, help="bytes per stream block")
    p.add_argument("--timeout", type=float, default=60.0)
    opts = p.parse_args()
    dv.setLogLevel(3)
    if opts.role == "sender" and (opts.to is None or opts.file is None):
        p.error("the sender needs --to and --file")
    if opts.role == "receiver" and opts.out is None:
        p.error("the receiver needs --out")
    return send(opts) if opts.role == "sender" else receive(opts)


if __name__ == "__main__":
    sys.exit(main())
