"""push -> pull throughput between two processes on 127.0.0.1, next to pyzmq.

    python bench/bench_push_pull.py [--seconds 2] [--sizes 64,4096]

For each payload size a receiving process and a sending process are started.
The sender first gets one object through (for doviraver this includes the
clock sync and the connection), then pushes as fast as it is let for the set
time and ends with a marker. The rate is the number of objects the receiver
pulled before the marker, divided by the time from the sender's first timed
push to the receiver's pull of the marker (both read CLOCK_MONOTONIC, which
all processes share). pyzmq PUSH/PULL over tcp://127.0.0.1 runs the same way
in the same run, and the table gives the ratio of the two.

doviraver runs with both buffer bounds raised to 1 MiB (the 1 KiB default
would refuse a 4 KiB payload outright) and its log silenced.
"""

import argparse
import importlib.util
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

MARK = "@@ "
WARM, DATA, END = 0x0001, 0x0002, 0x0003
BUFFER = 1 << 20


def emit(**fields):
    print(MARK + json.dumps(fields), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- doviraver roles ---

def vexo_node(opts, handler=None):
    import doviraver as dv
    dv.setLogLevel(3)
    w = dv.VexoWrapper(eventHandler=handler)
    for code in (w.doInit(1, opts.din),
                 w.setOptions(dv.option_set_ddo_tx_buffer_size, BUFFER),
                 w.setOptions(dv.option_set_ddo_rx_buffer_size, BUFFER),
                 w.enableDriver(dv._LINK_INET4, f"127.0.0.1:{opts.port}"),
                 w.map(opts.peer_din, dv._LINK_INET4, f"127.0.0.1:{opts.peer_port}"),
                 w.doPerform(dv.PERFORM_CORE_THREAD)):
        if code != dv.ERROR_NONE:
            raise SystemExit(f"node setup failed: {w.errorToString(code)}")
    return dv, w


def vexo_receive(opts):
    import doviraver as dv

    class Wake(dv.IVexoApiEvent):
        def __init__(self):
            super().__init__()
            self.arrived = threading.Event()

        def ddoReceived(self, size, typeset, origin):
            self.arrived.set()

        # The other events do not matter here.
        def dinAccepted(self, din): pass
        def frisbeeReceived(self, din): pass
        def nodeStateReceived(self, din): pass
        def atsSyncCompleted(self, din): pass
        def frisbeeDperfCompleted(self, din, packets, block_size): pass
        def networkDiscovered(self, din, sid, link): pass
        def nodeConnectedToNetwork(self, sid, din): pass
        def streamInfoReceived(self, din, kind, stream_id): pass

    wake = Wake()
    dv, w = vexo_node(opts, wake)
    emit(ready=True)
    count, deadline, t_end = 0, time.monotonic() + opts.seconds + 30, None
    while t_end is None and time.monotonic() < deadline:
        code, typeset, _payload = w.pullPayload(opts.peer_din)
        if code != dv.ERROR_NONE:
            wake.arrived.wait(0.05)
            wake.arrived.clear()
            continue
        if typeset == DATA:
            count += 1
        elif typeset == END:
            t_end = time.monotonic()
    emit(count=count, t_end=t_end)
    w.doEnd()


def vexo_send(opts):
    dv, w = vexo_node(opts)
    payload = bytes(opts.size)

    def make(typeset):
        d = dv.DDO(typeset)
        d.setPayload(payload)
        return d

    def push(ddo, until):
        while True:
            code = w.push(opts.peer_din, ddo)
            if code != dv.ERROR_TX_QUEUE_FULL or time.monotonic() >= until:
                return code
            time.sleep(0)

    def drained(until):
        while w.getSystemStatistics(dv._cor_tx_buffer_count) > 0 and time.monotonic() < until:
            time.sleep(0.001)
        return w.getSystemStatistics(dv._cor_tx_buffer_count) == 0

    setup_deadline = time.monotonic() + 20
    push(make(WARM), setup_deadline)
    if not drained(setup_deadline):
        raise SystemExit("the warm-up object did not leave")
    data = make(DATA)
    sent = 0
    t_start = time.monotonic()
    stop = t_start + opts.seconds
    while time.monotonic() < stop:
        if push(data, stop) == dv.ERROR_NONE:
            sent += 1
    push(make(END), time.monotonic() + 10)
    emit(sent=sent, t_start=t_start)
    drained(time.monotonic() + 20)
    w.doEnd()


# --- pyzmq roles ---

def zmq_receive(opts):
    import zmq
    ctx = zmq.Context()
    pull = ctx.socket(zmq.PULL)
    pull.bind(f"tcp://127.0.0.1:{opts.port}")
    emit(ready=True)
    count, t_end = 0, None
    pull.RCVTIMEO = int((opts.seconds + 30) * 1000)
    try:
        while True:
            msg = pull.recv(copy=False)
            kind = msg.bytes[0]
            if kind == DATA:
                count += 1
            elif kind == END:
                t_end = time.monotonic()
                break
    except zmq.Again:
        pass
    emit(count=count, t_end=t_end)
    pull.close(0)
    ctx.term()


def zmq_send(opts):
    import zmq
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    push.SNDTIMEO = int((opts.seconds + 30) * 1000)  # a receiver that went away ends us
    push.connect(f"tcp://127.0.0.1:{opts.peer_port}")
    body = bytes(max(0, opts.size - 1))
    push.send(bytes([WARM]) + body)
    data = bytes([DATA]) + body
    sent = 0
    t_start = time.monotonic()
    stop = t_start + opts.seconds
    while time.monotonic() < stop:
        push.send(data)
        sent += 1
    push.send(bytes([END]) + body)
    emit(sent=sent, t_start=t_start)
    push.close(linger=20000)
    ctx.term()


ROLES = {"vexo-receive": vexo_receive, "vexo-send": vexo_send,
         "zmq-receive": zmq_receive, "zmq-send": zmq_send}


# --- driver ---

class Child:
    def __init__(self, role, opts, **args):
        argv = [sys.executable, os.path.abspath(__file__), "--role", role,
                "--seconds", str(opts.seconds)]
        for k, v in args.items():
            argv += ["--" + k.replace("_", "-"), str(v)]
        self.out = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, text=True)

    def reports(self):
        self.out.seek(0)
        return [json.loads(l[len(MARK):]) for l in self.out if l.startswith(MARK)]

    def wait_for(self, key, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in self.reports() if key in r]
            if found:
                return found[0]
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.out.seek(0)
        raise RuntimeError(f"no {key!r} from {self.proc.args[3]}:\n{self.out.read()[-3000:]}")

    def finish(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure(kind, size, opts):
    """Objects per second from push to pull for one payload size."""
    port_r, port_s = free_port(), free_port()
    receiver = Child(f"{kind}-receive", opts, size=size, din=2, port=port_r,
                     peer_din=1, peer_port=port_s)
    sender = None
    try:
        receiver.wait_for("ready", 30)
        sender = Child(f"{kind}-send", opts, size=size, din=1, port=port_s,
                       peer_din=2, peer_port=port_r)
        sent = sender.wait_for("sent", opts.seconds + 60)
        got = receiver.wait_for("count", opts.seconds + 60)
    finally:
        for child in (sender, receiver):
            if child is not None:
                child.finish(30)
    if got["t_end"] is None:
        raise RuntimeError(f"{kind}: the end marker never arrived ({got['count']} of {sent['sent']})")
    return got["count"] / (got["t_end"] - sent["t_start"]), got["count"], sent["sent"]


def run_all(opts):
    sizes = [int(s) for s in opts.sizes.split(",")]
    kinds = ["vexo", "zmq"]
    if importlib.util.find_spec("zmq") is None:
        print("pyzmq is not installed (pip install -r requirements-dev.txt): doviraver only\n")
        kinds = ["vexo"]
    rows = []
    for size in sizes:
        row = {"size": size}
        for kind in kinds:
            rate, got, sent = measure(kind, size, opts)
            row[kind] = rate
            row[kind + "_lost"] = sent - got
        rows.append(row)

    print(f"push -> pull, two processes on 127.0.0.1, {opts.seconds:g} s per case")
    head = f"{'payload':>9} | {'doviraver DDO/s':>15} | {'pyzmq msg/s':>12} | {'ratio':>7} | lost (vexo/zmq)"
    print(head)
    print("-" * len(head))
    for r in rows:
        label = f"{r['size']} B" if r["size"] < 1024 else f"{r['size'] / 1024:g} KiB"
        zmq_rate = r.get("zmq")
        ratio = f"{r['vexo'] / zmq_rate:7.3f}" if zmq_rate else f"{'-':>7}"
        zmq_text = f"{zmq_rate:12,.0f}" if zmq_rate else f"{'-':>12}"
        lost = f"{r['vexo_lost']}/{r.get('zmq_lost', '-')}"
        print(f"{label:>9} | {r['vexo']:15,.0f} | {zmq_text} | {ratio} | {lost}")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=2.0, help="timed pushing per case")
    p.add_argument("--sizes", default="64,4096", help="payload sizes in bytes, comma-separated")
    p.add_argument("--role", choices=sorted(ROLES))
    p.add_argument("--size", type=int)
    p.add_argument("--din", type=int)
    p.add_argument("--port", type=int)
    p.add_argument("--peer-din", type=int)
    p.add_argument("--peer-port", type=int)
    opts = p.parse_args()
    if opts.role:
        ROLES[opts.role](opts)
        return 0
    return run_all(opts)


if __name__ == "__main__":
    sys.exit(main())
