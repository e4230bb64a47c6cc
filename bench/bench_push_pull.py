"""push -> pull throughput between two processes on 127.0.0.1, next to pyzmq
and a raw TCP stream, with medians of several runs and ratios.

    python bench/bench_push_pull.py [--seconds 2] [--runs 3]
                                    [--sizes 64,4096,65536] [--plot out.png]

Four ways to move the same payloads, run side by side for each payload size:
  api    doviraver as its basic API is meant to be used: one DDO object per
         push (retried on ERROR_TX_QUEUE_FULL), a handler whose ddoReceived
         wakes the receiver, one pullPayload per DDO;
  batch  doviraver's batch calls: pushMany with a list of payloads, waiting
         for room in the TX queue, and pullMany waiting for arrivals; no
         ddoReceived handler;
  zmq    pyzmq PUSH/PULL over tcp://127.0.0.1, one send and one recv per
         message;
  tcp    a raw TCP stream carrying the same bytes per message as doviraver
         (36-byte header and payload), written and read in large blocks: the
         ceiling of the loopback itself.

For each case a receiving process and a sending process are started. The
sender first gets one object through (for doviraver this includes the clock
sync and the connection), then sends as fast as it is let for the set time
and ends with a marker. The rate is the number of objects the receiver got
before the marker, divided by the time from the sender's first timed send to
the receiver's receipt of the marker (both read CLOCK_MONOTONIC, which all
processes share). The cases of one run alternate, the table gives the median
of the runs and the ratios to pyzmq; --plot draws messages/s against payload
size (matplotlib).

doviraver runs with both buffer bounds raised to 4 MiB (the 1 KiB default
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
BUFFER = 4 << 20
HEADER = 36  # bytes before the payload of a user message on the wire
BATCH = 256  # payloads per pushMany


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


def vexo_batch_receive(opts):
    dv, w = vexo_node(opts)
    emit(ready=True)
    count, deadline, t_end = 0, time.monotonic() + opts.seconds + 30, None
    while t_end is None and time.monotonic() < deadline:
        for typeset, _payload in w.pullMany(opts.peer_din, 4096, timeout_ms=50):
            if typeset == DATA:
                count += 1
            elif typeset == END:
                t_end = time.monotonic()
    emit(count=count, t_end=t_end)
    w.doEnd()


def vexo_batch_send(opts):
    dv, w = vexo_node(opts)
    payload = bytes(opts.size)

    def push_all(typeset, payloads, until):
        """Pushes the list in order; the number that went."""
        done = 0
        while done < len(payloads):
            wait = max(0, int((until - time.monotonic()) * 1000))
            code, n = w.pushMany(opts.peer_din, typeset, payloads[done:] if done else payloads,
                                 timeout_ms=min(wait, 100))
            done += n
            if code != dv.ERROR_NONE and (code != dv.ERROR_TX_QUEUE_FULL or time.monotonic() >= until):
                break
        return done

    def drained(until):
        while w.getSystemStatistics(dv._cor_tx_buffer_count) > 0 and time.monotonic() < until:
            time.sleep(0.001)
        return w.getSystemStatistics(dv._cor_tx_buffer_count) == 0

    setup_deadline = time.monotonic() + 20
    push_all(WARM, [payload], setup_deadline)
    if not drained(setup_deadline):
        raise SystemExit("the warm-up object did not leave")
    batch = [payload] * max(1, min(BATCH, (1 << 20) // max(1, opts.size)))
    sent = 0
    t_start = time.monotonic()
    stop = t_start + opts.seconds
    while time.monotonic() < stop:
        sent += push_all(DATA, batch, stop)
    push_all(END, [payload], time.monotonic() + 10)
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


# --- raw TCP roles ---
# Frames of HEADER + size bytes whose first byte says what they are; the
# sender writes many frames per call, the receiver reads large blocks.

def tcp_receive(opts):
    srv = socket.create_server(("127.0.0.1", opts.port))
    emit(ready=True)
    srv.settimeout(opts.seconds + 30)
    conn, _ = srv.accept()
    conn.settimeout(opts.seconds + 30)
    frame = HEADER + opts.size
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    count, t_end, offset = 0, None, 0  # offset: bytes of the current frame already read
    try:
        while t_end is None:
            n = conn.recv_into(view)
            if n == 0:
                break
            pos = 0
            while pos < n:
                if offset == 0:
                    kind = buf[pos]
                    if kind == END:
                        t_end = time.monotonic()
                    elif kind == DATA:
                        count += 1
                take = min(frame - offset, n - pos)
                pos += take
                offset = (offset + take) % frame
    except socket.timeout:
        pass
    emit(count=count, t_end=t_end)
    conn.close()
    srv.close()


def tcp_send(opts):
    frame = HEADER + opts.size
    deadline = time.monotonic() + 20
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", opts.peer_port), timeout=opts.seconds + 30)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    body = bytes(frame - 1)
    sock.sendall(bytes([WARM]) + body)
    per_call = max(1, (256 << 10) // frame)
    block = (bytes([DATA]) + body) * per_call
    sent = 0
    t_start = time.monotonic()
    stop = t_start + opts.seconds
    while time.monotonic() < stop:
        sock.sendall(block)
        sent += per_call
    sock.sendall(bytes([END]) + body)
    emit(sent=sent, t_start=t_start)
    sock.shutdown(socket.SHUT_WR)
    sock.recv(1)  # the receiver closes once it has read the marker
    sock.close()


ROLES = {"api-receive": vexo_receive, "api-send": vexo_send,
         "batch-receive": vexo_batch_receive, "batch-send": vexo_batch_send,
         "zmq-receive": zmq_receive, "zmq-send": zmq_send,
         "tcp-receive": tcp_receive, "tcp-send": tcp_send}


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


KINDS = ["api", "batch", "zmq", "tcp"]
LABELS = {"api": "doviraver API", "batch": "doviraver batch", "zmq": "pyzmq", "tcp": "raw TCP"}


def size_label(size):
    return f"{size} B" if size < 1024 else f"{size / 1024:g} KiB"


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def run_all(opts):
    sizes = [int(s) for s in opts.sizes.split(",")]
    kinds = [k for k in opts.kinds.split(",") if k in KINDS]
    if "zmq" in kinds and importlib.util.find_spec("zmq") is None:
        print("pyzmq is not installed (pip install -r requirements-dev.txt): left out\n")
        kinds.remove("zmq")
    rates = {(k, s): [] for k in kinds for s in sizes}
    lost = {k: 0 for k in kinds}
    for run in range(opts.runs):
        for size in sizes:
            for kind in kinds:
                rate, got, sent = measure(kind, size, opts)
                rates[(kind, size)].append(rate)
                lost[kind] += sent - got
    med = {key: median(v) for key, v in rates.items()}

    print(f"push -> pull, two processes on 127.0.0.1, {opts.seconds:g} s per case, "
          f"median of {opts.runs} runs (messages/s)")
    head = f"{'payload':>9} | " + " | ".join(f"{LABELS[k]:>15}" for k in kinds)
    ratios = [k for k in ("api", "batch", "tcp") if k in kinds] if "zmq" in kinds else []
    head += "".join(f" | {k + '/zmq':>9}" for k in ratios)
    print(head)
    print("-" * len(head))
    for size in sizes:
        line = f"{size_label(size):>9} | " + " | ".join(f"{med[(k, size)]:15,.0f}" for k in kinds)
        line += "".join(f" | {med[(k, size)] / med[('zmq', size)]:9.2f}" for k in ratios)
        print(line)
    print("sent but not received before the marker: " + ", ".join(f"{LABELS[k]} {lost[k]}" for k in kinds))
    if opts.plot:
        plot(opts.plot, kinds, sizes, med, opts)
    return 0


def plot(path, kinds, sizes, med, opts):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for kind in kinds:
        ax.plot(sizes, [med[(kind, s)] for s in sizes], marker="o", label=LABELS[kind])
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(sizes)
    ax.set_xticklabels([size_label(s) for s in sizes])
    ax.set_xlabel("payload size")
    ax.set_ylabel("messages/s (median)")
    ax.set_title(f"push -> pull between two processes on 127.0.0.1 (median of {opts.runs} runs)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"plot written to {path}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=2.0, help="timed pushing per case")
    p.add_argument("--sizes", default="64,4096,65536", help="payload sizes in bytes, comma-separated")
    p.add_argument("--runs", type=int, default=3, help="runs of every case; the table shows medians")
    p.add_argument("--kinds", default=",".join(KINDS), help="cases to run, comma-separated: " + ", ".join(KINDS))
    p.add_argument("--plot", help="write a PNG of messages/s against payload size to this path")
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
