"""Two nodes on this machine exchange a few data objects.

    doviraver demo [--verbose]

Starts two processes (this module again, with --role node), each running one
node on 127.0.0.1 that maps the other. Node 1 greets node 2 a few times,
node 2 answers every greeting, node 1 then asks node 2 for its status and
says goodbye. Each process prints what arrives and the engine events it gets;
this one prints their lines as they come and exits 0 once both are done.
"""

import argparse
import socket
import subprocess
import sys
import threading
import time

import doviraver as dv

GREETINGS = 3
GREETING, REPLY, BYE = 0x0010, 0x0011, 0x0012
MARK = "|"  # starts every line of ours; the engine prints to the same stdout


def user(din):
    """A din as people say it: its user part, with the temporal part if any."""
    temporal = din & ((1 << 48) - 1)
    return f"{din >> 48}" if not temporal else f"{din >> 48}.{temporal:x}"


class Demo(dv.IVexoApiEvent):
    """One node of the demo; it is also its own event handler."""

    def __init__(self, opts):
        super().__init__()
        self.o = opts
        self.peer = opts.peer_din
        self.lock = threading.Lock()   # serialises our prints
        self.arrived = threading.Event()
        self.state = threading.Event()
        self.w = dv.VexoWrapper(eventHandler=self)

    def say(self, text):
        with self.lock:
            print(f"{MARK} {text}", flush=True)

    # Events arrive on an engine thread.
    def dinAccepted(self, din):
        self.say(f"event dinAccepted: node {user(din)} connected")

    def ddoReceived(self, size, typeset, origin):
        self.say(f"event ddoReceived: {size} bytes, typeset 0x{typeset:04x}, from node {user(origin)}")
        self.arrived.set()

    def frisbeeReceived(self, din):
        self.say(f"event frisbeeReceived from {user(din)}")

    def nodeStateReceived(self, din):
        self.say(f"event nodeStateReceived: status of node {user(din)} is in")
        self.state.set()

    def atsSyncCompleted(self, din):
        self.say(f"event atsSyncCompleted: clocks agreed with node {user(din)}")

    def frisbeeDperfCompleted(self, din, packets, block_size):
        self.say(f"event frisbeeDperfCompleted {user(din)} {packets} {block_size}")

    def networkDiscovered(self, din, sid, link):
        self.say(f"event networkDiscovered {user(din)} {user(sid)} {link}")

    def nodeConnectedToNetwork(self, sid, din):
        self.say(f"event nodeConnectedToNetwork {user(sid)} {user(din)}")

    def streamInfoReceived(self, din, kind, stream_id):
        self.say(f"event streamInfoReceived {user(din)} {kind} {stream_id}")

    def start(self):
        o, w = self.o, self.w
        steps = [("doInit", w.doInit(1, o.din)),
                 ("enableDriver", w.enableDriver(dv._LINK_INET4, f"127.0.0.1:{o.port}")),
                 ("map", w.map(self.peer, dv._LINK_INET4, f"127.0.0.1:{o.peer_port}")),
                 ("doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))]
        for name, code in steps:
            if code != dv.ERROR_NONE:
                self.say(f"{name} failed: {w.errorToString(code)}")
                return False
        self.say(f"up: node {o.din} on 127.0.0.1:{o.port}, peer node {self.peer} "
                 f"at 127.0.0.1:{o.peer_port}")
        self.say("ready")
        return True

    def send(self, typeset, text):
        ddo = dv.DDO(typeset)
        ddo.setPayload(text.encode())
        code = self.w.push(self.peer, ddo)
        self.say(f"push 0x{typeset:04x} {text!r}: {self.w.errorToString(code)}")
        return code == dv.ERROR_NONE

    def next_ddo(self, deadline):
        """The next DDO from the peer, or None once the deadline has passed."""
        while True:
            code, ddo = self.w.pull(self.peer)
            if code == dv.ERROR_NONE and ddo is not None:
                text = ddo.payload_text()
                self.say(f"pulled 0x{ddo.getTypeset():04x} from node {user(ddo.getOrigin())}: {text!r}")
                return ddo.getTypeset(), text
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.arrived.wait(min(left, 0.5))
            self.arrived.clear()

    def sent_everything(self, deadline):
        while self.w.getSystemStatistics(dv._cor_tx_buffer_count) > 0:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def greeter(self, deadline):
        for i in range(1, GREETINGS + 1):
            if not self.send(GREETING, f"hello #{i} from node {self.o.din}"):
                return False
        replies = 0
        while replies < GREETINGS:
            got = self.next_ddo(deadline)
            if got is None:
                self.say("no reply in time")
                return False
            replies += got[0] == REPLY
        # status() answers from what the peer last sent; fetch() asks it again.
        peer_full = self.peer << 48
        for _ in range(3):
            self.w.fetch(peer_full, 0)
            if self.state.wait(min(2.0, max(0.0, deadline - time.monotonic()))):
                st = self.w.status(peer_full)
                self.say(f"node {self.peer} status: powered on at {st.power_on_time} ms, "
                         f"accepts {st.accept_request_policy.name}, "
                         f"ddo policy {st.ddo_policy.name}")
                break
        self.send(BYE, "bye")
        return self.sent_everything(deadline)

    def answerer(self, deadline):
        while True:
            got = self.next_ddo(deadline)
            if got is None:
                self.say("nothing more arrived in time")
                return False
            typeset, text = got
            if typeset == BYE:
                return True
            if typeset == GREETING:
                self.send(REPLY, f"re: {text}")

    def run(self):
        deadline = time.monotonic() + self.o.timeout
        ok = self.start() and (self.greeter if self.o.greeter else self.answerer)(deadline)
        self.w.doEnd()
        self.say("done" if ok else "FAILED")
        return 0 if ok else 1


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def relay(name, proc, ready, verbose):
    for raw in proc.stdout:
        line = raw.rstrip("\n")
        if line.startswith(MARK):
            text = line[len(MARK):].strip()
            if text == "ready":
                ready.set()
                continue
            print(f"[{name}] {text}", flush=True)
        elif verbose and line:
            print(f"[{name}]   {line}", flush=True)


def orchestrate(opts):
    port1, port2 = free_ports(2)
    nodes = [("node 2", 2, port2, 1, port1, []), ("node 1", 1, port1, 2, port2, ["--greeter"])]
    procs, relays = [], []
    try:
        for name, din, port, peer, peer_port, extra in nodes:
            args = [sys.executable, "-m", "doviraver.demo", "--role", "node", "--din", str(din), "--port", str(port),
                    "--peer-din", str(peer), "--peer-port", str(peer_port),
                    "--timeout", str(opts.timeout)] + extra + (["--verbose"] if opts.verbose else [])
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, errors="replace")
            procs.append(proc)
            ready = threading.Event()
            t = threading.Thread(target=relay, args=(name, proc, ready, opts.verbose), daemon=True)
            t.start()
            relays.append(t)
            # The greeter starts once the other node listens.
            if not ready.wait(opts.timeout) and proc.poll() is None:
                print(f"[{name}] did not come up", flush=True)
                return 1
        deadline = time.monotonic() + opts.timeout + 5
        codes = []
        for proc in procs:
            try:
                codes.append(proc.wait(max(0.1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                codes.append(None)
        for t in relays:
            t.join(5)
        print("both nodes done" if codes == [0, 0] else f"exit statuses {codes}", flush=True)
        return 0 if codes == [0, 0] else 1
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def main(argv=None):
    p = argparse.ArgumentParser(prog="doviraver demo", description=__doc__.splitlines()[0])
    p.add_argument("--verbose", action="store_true", help="show the engine's own output too")
    p.add_argument("--timeout", type=float, default=20.0, help="seconds before giving up")
    p.add_argument("--role", choices=("demo", "node"), default="demo")
    p.add_argument("--din", type=int)
    p.add_argument("--port", type=int)
    p.add_argument("--peer-din", type=int)
    p.add_argument("--peer-port", type=int)
    p.add_argument("--greeter", action="store_true")
    opts = p.parse_args(argv)
    if opts.role == "demo":
        return orchestrate(opts)
    dv.setLogLevel(0 if opts.verbose else 3)
    return Demo(opts).run()


if __name__ == "__main__":
    sys.exit(main())
