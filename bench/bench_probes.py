"""Ping round trip, DPERF throughput and stream throughput between two
processes on 127.0.0.1, each next to a raw-socket (and pyzmq) reference
measured in the same run.

    python bench/bench_probes.py [--runs 5] [--pings 300] [--pin]

- ping: frisbeeICMP round trip (median over --pings pings, after one warm-up
  ping that also does the clock sync), next to an 8-byte ping-pong over a raw
  TCP connection and pyzmq REQ/REP.
- DPERF: frisbeeDPERF of --dperf-packets blocks of --dperf-size bytes, timed
  from the call to frisbeeDperfCompleted, next to raw TCP writes of the same
  size followed by a one-byte answer from the reader.
- stream: --stream-blocks blocks of --stream-size bytes sent with send() (each
  waits for its acknowledgement) while the peer takes them with receive(),
  next to raw TCP with the same write size, both streamed and stop-and-wait
  (each write answered by one byte before the next).

Each case runs --runs times; the table shows medians and the ratio
doviraver / reference (for times, above 1 is slower; for throughput, below 1
is slower). With --pin every process is pinned to CPU 0 (one core), which
removes cross-core wake-up costs from both sides alike. The engine log is
silenced.
"""

import argparse
import importlib.util
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MARK = "@@ "


def emit(**fields):
    print(MARK + json.dumps(fields), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pin(opts):
    if opts.pin:
        os.sched_setaffinity(0, {0})


# --- doviraver roles ---------------------------------------------------------------

def vexo_node(opts, handler):
    import doviraver as dv
    dv.setLogLevel(3)
    w = dv.VexoWrapper(eventHandler=handler)
    for code in (w.doInit(1, opts.din),
                 w.setOptions(dv.option_set_rt_buffer_size, 1 << 20),
                 w.enableDriver(dv._LINK_INET4, f"127.0.0.1:{opts.port}"),
                 w.map(opts.peer_din, dv._LINK_INET4, f"127.0.0.1:{opts.peer_port}"),
                 w.doPerform(dv.PERFORM_CORE_THREAD)):
        if code != dv.ERROR_NONE:
            raise SystemExit(f"node setup failed: {w.errorToString(code)}")
    return dv, w


def handler_class():
    import doviraver as dv

    class Events(dv.IVexoApiEvent):
        def __init__(self):
            super().__init__()
            self.cond = threading.Condition()
            self.dperf = 0
            self.stream = 0

        def on(self, name):
            with self.cond:
                setattr(self, name, getattr(self, name) + 1)
                self.cond.notify_all()

        def frisbeeDperfCompleted(self, din, packets, block_size): self.on("dperf")
        def streamInfoReceived(self, din, kind, stream_id): self.on("stream")
        def dinAccepted(self, din): pass
        def ddoReceived(self, size, typeset, origin): pass
        def frisbeeReceived(self, din): pass
        def nodeStateReceived(self, din): pass
        def atsSyncCompleted(self, din): pass
        def networkDiscovered(self, din, sid, link): pass
        def nodeConnectedToNetwork(self, sid, din): pass

    return Events


def vexo_peer(opts):
    """Answers pings and DPERF runs; takes every stream block as it comes."""
    events = handler_class()()
    dv, w = vexo_node(opts, events)
    emit(ready=True)
    deadline = time.monotonic() + opts.lifetime
    taken = 0
    while time.monotonic() < deadline:
        with events.cond:
            seen = events.stream
        data = w.receive(opts.peer_din)
        if data:
            taken += 1
            continue
        with events.cond:
            events.cond.wait_for(lambda: events.stream != seen, timeout=0.5)
    w.doEnd()


def vexo_client(opts):
    events = handler_class()()
    dv, w = vexo_node(opts, events)
    peer = opts.peer_din
    if w.frisbeeICMP(peer, 5000, 1) != dv.ERROR_NONE:
        raise SystemExit("warm-up ping failed")
    rtts = []
    for _ in range(opts.pings):
        t0 = time.perf_counter()
        code = w.frisbeeICMP(peer, 2000, 0)
        rtts.append(time.perf_counter() - t0)
        if code != dv.ERROR_NONE:
            raise SystemExit(f"ping failed: {code}")
    emit(ping=statistics.median(rtts))

    with events.cond:
        before = events.dperf
    t0 = time.perf_counter()
    w.frisbeeDPERF(peer, opts.dperf_packets, opts.dperf_size)
    with events.cond:
        if not events.cond.wait_for(lambda: events.dperf != before, timeout=60):
            raise SystemExit("no DPERF result")
    seconds = time.perf_counter() - t0
    r = w.getFrisbeeResultDPERF()
    emit(dperf=r.remote_data_counter / seconds)

    if not w.use(peer, 0, 3, 3000):
        raise SystemExit("stream did not open")
    block = bytes(opts.stream_size)
    t0 = time.perf_counter()
    for _ in range(opts.stream_blocks):
        if w.send(peer, block, 5000, 3) != len(block):
            raise SystemExit("stream block not acknowledged")
    seconds = time.perf_counter() - t0
    w.end(peer)
    emit(stream=opts.stream_blocks * opts.stream_size / seconds)
    w.doEnd()


# --- raw TCP and pyzmq roles ---------------------------------------------------------

def recv_exact(conn, n):
    buf = bytearray(n)
    view, got = memoryview(buf), 0
    while got < n:
        k = conn.recv_into(view[got:])
        if k == 0:
            raise EOFError
        got += k
    return buf


def drain(conn, n):
    """Reads and drops n bytes through one reused 256 KiB buffer."""
    view = memoryview(bytearray(1 << 18))
    while n > 0:
        k = conn.recv_into(view[:min(n, len(view))])
        if k == 0:
            raise EOFError
        n -= k


def tcp_server(opts):
    """Per connection, a one-line JSON header says what to do."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", opts.port))
    srv.listen(8)
    srv.settimeout(opts.lifetime)
    emit(ready=True)
    try:
        while True:
            conn, _ = srv.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            line = b""
            while not line.endswith(b"\n"):  # byte by byte: nothing past the header is taken
                line += recv_exact(conn, 1)
            job = json.loads(line)
            if job["kind"] == "pingpong":
                for _ in range(job["count"]):
                    conn.sendall(recv_exact(conn, 8))
            elif job["kind"] == "sink":
                drain(conn, job["size"] * job["count"])
                conn.sendall(b"k")
            elif job["kind"] == "acked":
                for _ in range(job["count"]):
                    drain(conn, job["size"])
                    conn.sendall(b"k")
            conn.close()
    except (socket.timeout, OSError, EOFError):
        pass


def tcp_client(opts):
    def connect(job):
        c = socket.create_connection(("127.0.0.1", opts.peer_port))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.sendall((json.dumps(job) + "\n").encode())
        return c

    c = connect({"kind": "pingpong", "count": opts.pings + 1})
    rtts, msg = [], b"12345678"
    c.sendall(msg)
    recv_exact(c, 8)
    for _ in range(opts.pings):
        t0 = time.perf_counter()
        c.sendall(msg)
        recv_exact(c, 8)
        rtts.append(time.perf_counter() - t0)
    c.close()
    emit(ping=statistics.median(rtts))

    def sink(size, count, acked):
        c = connect({"kind": "acked" if acked else "sink", "size": size, "count": count})
        block = bytes(size)
        t0 = time.perf_counter()
        for _ in range(count):
            c.sendall(block)
            if acked:
                recv_exact(c, 1)
        if not acked:
            recv_exact(c, 1)
        seconds = time.perf_counter() - t0
        c.close()
        return size * count / seconds

    emit(dperf=sink(opts.dperf_size, opts.dperf_packets, False),
         stream=sink(opts.stream_size, opts.stream_blocks, False),
         stream_acked=sink(opts.stream_size, opts.stream_blocks, True))


def zmq_server(opts):
    import zmq
    ctx = zmq.Context()
    rep = ctx.socket(zmq.REP)
    rep.bind(f"tcp://127.0.0.1:{opts.port}")
    rep.RCVTIMEO = int(opts.lifetime * 1000)
    emit(ready=True)
    try:
        while True:
            rep.send(rep.recv())
    except zmq.Again:
        pass
    rep.close(0)
    ctx.term()


def zmq_client(opts):
    import zmq
    ctx = zmq.Context()
    req = ctx.socket(zmq.REQ)
    req.connect(f"tcp://127.0.0.1:{opts.peer_port}")
    req.send(b"12345678")
    req.recv()
    rtts = []
    for _ in range(opts.pings):
        t0 = time.perf_counter()
        req.send(b"12345678")
        req.recv()
        rtts.append(time.perf_counter() - t0)
    emit(ping=statistics.median(rtts))
    req.close(0)
    ctx.term()


ROLES = {"vexo-peer": vexo_peer, "vexo-client": vexo_client, "tcp-server": tcp_server,
         "tcp-client": tcp_client, "zmq-server": zmq_server, "zmq-client": zmq_client}


# --- driver --------------------------------------------------------------------------

class Child:
    def __init__(self, role, opts, **args):
        argv = [sys.executable, os.path.abspath(__file__), "--role", role]
        for k in ("pings", "dperf_packets", "dperf_size", "stream_blocks", "stream_size"):
            argv += ["--" + k.replace("_", "-"), str(getattr(opts, k))]
        if opts.pin:
            argv.append("--pin")
        for k, v in args.items():
            argv += ["--" + k.replace("_", "-"), str(v)]
        self.out = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, text=True)

    def reports(self):
        self.out.seek(0)
        merged = {}
        for line in self.out:
            if line.startswith(MARK):
                merged.update(json.loads(line[len(MARK):]))
        return merged

    def wait_for(self, keys, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.reports()
            if all(k in r for k in keys):
                return r
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.out.seek(0)
        raise RuntimeError(f"no {keys} from {self.proc.args[3]}:\n{self.out.read()[-3000:]}")

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def one_run(kind, keys, opts):
    port_s, port_c = free_port(), free_port()
    server = Child(f"{kind}-{'peer' if kind == 'vexo' else 'server'}", opts, din=2, port=port_s,
                   peer_din=1, peer_port=port_c)
    client = None
    try:
        server.wait_for(["ready"], 30)
        client = Child(f"{kind}-client", opts, din=1, port=port_c, peer_din=2, peer_port=port_s)
        return client.wait_for(keys, 300)
    finally:
        if client is not None:
            client.finish()
        server.proc.terminate()  # the servers serve until told
        server.finish()


def run_all(opts):
    kinds = {"vexo": ["ping", "dperf", "stream"], "tcp": ["ping", "dperf", "stream", "stream_acked"]}
    if importlib.util.find_spec("zmq") is not None:
        kinds["zmq"] = ["ping"]
    results = {k: {m: [] for m in ms} for k, ms in kinds.items()}
    for _ in range(opts.runs):
        for kind, metrics in kinds.items():
            r = one_run(kind, metrics, opts)
            for m in metrics:
                results[kind][m].append(r[m])
    med = {k: {m: statistics.median(v) for m, v in ms.items()} for k, ms in results.items()}

    print(f"two processes on 127.0.0.1, medians of {opts.runs} runs, "
          f"{'pinned to CPU 0' if opts.pin else 'not pinned'}")
    v, t = med["vexo"], med["tcp"]
    print(f"ping round trip: doviraver {v['ping'] * 1e6:9.1f} us | raw TCP ping-pong {t['ping'] * 1e6:9.1f} us"
          f" | ratio {v['ping'] / t['ping']:6.2f}")
    if "zmq" in med:
        z = med["zmq"]["ping"]
        print(f"                 pyzmq REQ/REP {z * 1e6:9.1f} us | ratio doviraver / pyzmq {v['ping'] / z:6.2f}")
    mib = 1 << 20
    print(f"DPERF {opts.dperf_packets} x {opts.dperf_size} B: doviraver {v['dperf'] / mib:8.1f} MiB/s | "
          f"raw TCP same writes {t['dperf'] / mib:8.1f} MiB/s | ratio {v['dperf'] / t['dperf']:6.3f}")
    print(f"stream {opts.stream_blocks} x {opts.stream_size} B: doviraver {v['stream'] / mib:8.1f} MiB/s | "
          f"raw TCP streamed {t['stream'] / mib:8.1f} MiB/s (ratio {v['stream'] / t['stream']:6.3f}) | "
          f"raw TCP each write answered {t['stream_acked'] / mib:8.1f} MiB/s "
          f"(ratio {v['stream'] / t['stream_acked']:6.3f})")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--pings", type=int, default=300)
    p.add_argument("--dperf-packets", type=int, default=10)
    p.add_argument("--dperf-size", type=int, default=1 << 20)
    p.add_argument("--stream-blocks", type=int, default=2000)
    p.add_argument("--stream-size", type=int, default=16384)
    p.add_argument("--pin", action="store_true", help="pin every process to CPU 0")
    p.add_argument("--role", choices=sorted(ROLES))
    p.add_argument("--din", type=int)
    p.add_argument("--port", type=int)
    p.add_argument("--peer-din", type=int)
    p.add_argument("--peer-port", type=int)
    p.add_argument("--lifetime", type=float, default=300.0)
    opts = p.parse_args()
    if opts.role:
        pin(opts)
        ROLES[opts.role](opts)
        return 0
    return run_all(opts)


if __name__ == "__main__":
    sys.exit(main())
