"""One node of a two-node exchange, run as a process of its own by the tests.

    node_peer.py --din 101 --port 40001 --peer-din 202 --peer-port 40002 --mode sink

It brings up a node on --host, 127.0.0.1 by default (doInit(--sid, din), an
INET4 driver listening on --port, the peer mapped at --peer-host:--peer-port
unless that port is 0, engine threads started) and
reports what happens as JSON lines on the report stream (--report-fd, standard
output by default), one object per line with its kind under "ev". Standard
output itself belongs to the engine, whose plain prints cannot be silenced.

What it does with received DDOs depends on --mode:
  sink          pulls each announced DDO and reports it
  echo          pulls each announced DDO, reports it and pushes it back
  hold          leaves them queued until told to drain
  handler-echo  pulls and pushes back from inside the event handler, counting
                events instead of reporting each one

Commands arrive as JSON lines on standard input:
  {"cmd": "push", "count": N, "sizes": [S, ...], "start": K, "to": [D, ...], "interval": T}
        push DDOs with sequence numbers K..K+N-1, sizes cycled; DDO K+i goes
        to the user part to[i % len(to)] (the peer by default), T seconds apart
  {"cmd": "map", "din": D, "port": P}
        map one more node, user part D, at 127.0.0.1:P
  {"cmd": "options", "<name>": V, ...}
        setOptions(option_set_<name>, V) for each
  {"cmd": "drain"}     pull what is queued, then probe the empty queue
  {"cmd": "stats"}     report the buffer counters
  {"cmd": "fetch", "remove": R}
        ask the peer for its status once, report the record fetch returned
        before and after the answer (and after removing the peer when R)
  {"cmd": "flood", "seconds": T, "size": S}
        push from a thread of its own as fast as the engine takes them
  {"cmd": "pushMany", "count": N, "sizes": [S, ...], "start": K, "batch": B, "typeset": T}
        push DDOs K..K+N-1 of typeset T with pushMany, B payloads per call,
        waiting for room in the TX queue
  {"cmd": "pullMany", "max": M, "timeout_ms": W}
        one pullMany from the peer; reports what came as "pulledMany"
  {"cmd": "end"}       stop the node now (doEnd) and report how long it took
  {"cmd": "backup", "path": P}
        save the node's state to file P; report the code and the counters
  {"cmd": "locate", "din": D, "timeout": MS, "ttl": N}
        search the network for node D, report the code and how long it took
  {"cmd": "getAllNodes", "sid": S}
        fetch the dins of every node of network S, report them and the time
  {"cmd": "stat", "key": NAME}   report one system statistic
  {"cmd": "join", "sid": S, "then": "stop"}
        ask the networks heard on IPv4 to let this node in (network S);
        with then="stop" the process stops itself (SIGSTOP) right after
  {"cmd": "discovery"}  search for networks; answers come as events
  {"cmd": "status"}     report the local status record
  {"cmd": "unbind"}     leave the network
  {"cmd": "quit", "how": "end" | "del" | "exit"}
        leave: after doEnd, after dropping the wrapper, or with the wrapper
        still alive so that the interpreter's exit has to stop the engine

With --restore P the node is not set up from the options: it restores the
state saved in file P (its din, drivers, mapped nodes, unpulled DDOs, queued
DDOs) and then starts the engine threads; the ready report carries the
counters as the restore left them.

The process leaves by itself when standard input closes or --lifetime runs
out (exit status 3 then); every wait in it has a deadline.
"""

import argparse
import json
import os
import queue
import signal
import struct
import sys
import threading
import time

import doviraver as dv

COUNTERS = ("_cor_rx_buffer_count", "_cor_rx_buffer_size",
            "_cor_tx_buffer_count", "_cor_tx_buffer_size")

# Objects that must live until the interpreter itself goes away ("quit" with
# how="exit" leaves the wrapper here on purpose).
_survivors = []


def make_payload(seq, size):
    """The payload of DDO number seq: its number, then bytes derived from it."""
    head = struct.pack("<I", seq & 0xFFFFFFFF)[:size]
    body = bytes((seq + i) % 251 for i in range(max(0, size - 4)))
    return head + body


def typeset_for(seq):
    return 0x0100 + seq % 16


def read_seq(payload):
    return struct.unpack_from("<I", payload)[0] if len(payload) >= 4 else None


def status_fields(st):
    return {
        "power_on_time": st.power_on_time,
        "linked": st.linked,
        "lock": st.lock,
        "accept_request_policy": int(st.accept_request_policy),
        "ddo_policy": int(st.ddo_policy),
        "discovery_state": int(st.discovery_state),
        "oCap_net": st.oCap_net,
        "net_in_sync": st.net_in_sync,
    }


class Reporter:
    def __init__(self, fd):
        self._out = open(fd, "w", buffering=1, closefd=False)
        self._lock = threading.Lock()

    def __call__(self, ev, **fields):
        line = json.dumps({"ev": ev, "t": time.monotonic(), **fields})
        with self._lock:
            try:
                self._out.write(line + "\n")
                self._out.flush()
            except (BrokenPipeError, ValueError):
                pass  # the test went away; standard input closing ends us


class Handler(dv.IVexoApiEvent):
    """Reports every event; data events go to the node."""

    def __init__(self, node):
        super().__init__()
        self.node = node

    def dinAccepted(self, din):
        self.node.event("dinAccepted", din)

    def ddoReceived(self, size, typeset, origin):
        self.node.on_ddo(size, typeset, origin)

    def frisbeeReceived(self, din):
        self.node.event("frisbeeReceived", din)

    def nodeStateReceived(self, din):
        self.node.event("nodeStateReceived", din)
        self.node.on_state(din)

    def atsSyncCompleted(self, din):
        self.node.event("atsSyncCompleted", din)

    def frisbeeDperfCompleted(self, din, packets, block_size):
        self.node.event("frisbeeDperfCompleted", din, packets, block_size)

    def networkDiscovered(self, din, sid, link):
        self.node.event("networkDiscovered", din, sid, link)

    def nodeConnectedToNetwork(self, sid, din):
        self.node.event("nodeConnectedToNetwork", sid, din)

    def streamInfoReceived(self, din, kind, stream_id):
        self.node.event("streamInfoReceived", din, kind, stream_id)


class PartialHandler(dv.IVexoApiEvent):
    """Defines data events only: every other event is a missing method."""

    def __init__(self, node):
        super().__init__()
        self.node = node

    def ddoReceived(self, size, typeset, origin):
        self.node.on_ddo(size, typeset, origin)


class RaisingHandler(Handler):
    """Raises from every data event, after taking note of it."""

    def ddoReceived(self, size, typeset, origin):
        self.node.on_ddo(size, typeset, origin)
        raise ValueError(f"handler refuses DDO of {size} bytes")


HANDLERS = {"full": Handler, "partial": PartialHandler, "raising": RaisingHandler,
            "none": None}


class Node:
    def __init__(self, opts, report):
        self.opts = opts
        self.report = report
        self.peer = opts.peer_din            # a partial din: push and pull complete it
        self.peer_full = opts.peer_din << 48
        self.peers = {opts.peer_din}         # user parts of every mapped node
        self.work = queue.Queue()
        self.state_received = threading.Event()
        self.lock = threading.Lock()         # guards received and pulls
        self.received = 0
        self.pulls = 0
        self.stop_flood = threading.Event()
        self.flooder = None
        handler_cls = HANDLERS[opts.handler]
        self.handler = handler_cls(self) if handler_cls else None
        self.w = dv.VexoWrapper(eventHandler=self.handler)

    # --- events (dispatcher thread) ---

    def event(self, name, *args):
        if self.opts.mode == "handler-echo":
            return
        self.report("event", name=name, args=[int(a) for a in args],
                    types=[type(a).__name__ for a in args])

    def on_ddo(self, size, typeset, origin):
        with self.lock:
            self.received += 1
            n = self.received
        mode = self.opts.mode
        if mode == "handler-echo":
            if n in (1, 10, 100) or n % 1000 == 0:
                self.report("progress", received=n)
            self.echo_from_handler()
            return
        self.report("event", name="ddoReceived", args=[size, typeset, origin],
                    types=[type(a).__name__ for a in (size, typeset, origin)])
        if mode in ("sink", "echo"):
            self.work.put(("rx", origin >> 48))

    def on_state(self, din):
        if din == self.peer_full:
            self.state_received.set()

    def echo_from_handler(self):
        w = self.w
        if w is None:
            return
        code, ddo = w.pull(self.peer)
        if code == dv.ERROR_NONE and ddo is not None:
            back = dv.DDO(ddo.getTypeset())
            back.setPayload(ddo.getPayloadAsBinary())
            w.push(self.peer, back)

    # --- setup ---

    def setup(self):
        o, w = self.opts, self.w
        if o.restore:
            # The options are the host's, not part of the saved state.
            codes = {}
            if o.tx_buffer:
                codes["tx_buffer"] = w.setOptions(dv.option_set_ddo_tx_buffer_size, o.tx_buffer)
            if o.rx_buffer:
                codes["rx_buffer"] = w.setOptions(dv.option_set_ddo_rx_buffer_size, o.rx_buffer)
            codes["restore"] = w.restore(o.restore)
            counters = self.counters()
            codes["doPerform"] = w.doPerform(dv.PERFORM_CORE_THREAD)
            self.report("ready", din=o.din, port=o.port, pid=os.getpid(),
                        codes={k: v.name for k, v in codes.items()},
                        status=status_fields(w.getStatus()), counters=counters)
            return
        codes = {"doInit": w.doInit(o.sid, o.din)}
        if o.tx_buffer:
            codes["tx_buffer"] = w.setOptions(dv.option_set_ddo_tx_buffer_size, o.tx_buffer)
        if o.rx_buffer:
            codes["rx_buffer"] = w.setOptions(dv.option_set_ddo_rx_buffer_size, o.rx_buffer)
        if o.accept_policy is not None:
            w.setAcceptRequestsLevel(dv.accept_request_policy_t(o.accept_policy))
        if o.ddo_policy is not None:
            codes["ddo_policy"] = w.setDDOPolicy(dv.ddo_policy_t(o.ddo_policy))
        if o.discovery_state is not None:
            w.setDiscoveryState(dv.discovery_state_t(o.discovery_state))
        codes["enableDriver"] = w.enableDriver(dv._LINK_INET4, f"{o.host}:{o.port}")
        if o.peer_port:
            codes["map"] = w.map(self.peer, dv._LINK_INET4, f"{o.peer_host}:{o.peer_port}")
        codes["doPerform"] = w.doPerform(dv.PERFORM_CORE_THREAD)
        self.report("ready", din=o.din, port=o.port, pid=os.getpid(),
                    codes={k: v.name for k, v in codes.items()},
                    status=status_fields(w.getStatus()))

    # --- receiving (main thread) ---

    def pull_one(self, peer=None):
        peer = self.peer if peer is None else peer
        with self.lock:
            self.pulls += 1
            by_pull = self.pulls % 2 == 1
        origin = None
        if by_pull:
            code, ddo = self.w.pull(peer)
            typeset = payload = None
            if ddo is not None:
                typeset, origin, payload = ddo.getTypeset(), ddo.getOrigin(), ddo.getPayloadAsBinary()
        else:
            code, typeset, payload = self.w.pullPayload(peer)
        fields = {"via": "pull" if by_pull else "pullPayload", "code": code.name,
                  "typeset": typeset, "origin": origin, "peer": peer}
        if payload is not None:
            seq = read_seq(payload)
            fields.update(size=len(payload), seq=seq,
                          intact=seq is not None and payload == make_payload(seq, len(payload)))
        self.report("pulled", **fields)
        if self.opts.mode == "echo" and payload is not None:
            self.push_payload(typeset, payload, time.monotonic() + 10, to=peer)

    def drain(self, peer=None):
        peer = self.peer if peer is None else peer
        code, count = self.w.availablesPull(peer)
        self.report("available", code=code.name, count=count)
        for _ in range(count):
            self.pull_one(peer)
        return count

    # --- sending ---

    def push_payload(self, typeset, payload, deadline, to=None):
        """Pushes one DDO, waiting while the TX budget is used up."""
        ddo = dv.DDO(typeset)
        ddo.setPayload(payload)
        while True:
            code = self.w.push(self.peer if to is None else to, ddo)
            if code != dv.ERROR_TX_QUEUE_FULL or time.monotonic() >= deadline:
                return code
            time.sleep(0.001)  # the send thread frees budget as it sends

    def cmd_push(self, count, sizes=(64,), start=0, deadline=20.0, to=None, interval=0.0):
        until = time.monotonic() + deadline
        targets = to or [self.peer]
        codes, refused = {}, []
        for i in range(count):
            seq = start + i
            if interval and i:
                time.sleep(interval)
            code = self.push_payload(typeset_for(seq), make_payload(seq, sizes[i % len(sizes)]), until,
                                     to=targets[i % len(targets)])
            codes[code.name] = codes.get(code.name, 0) + 1
            if code != dv.ERROR_NONE:
                refused.append(seq)
        self.report("pushed", start=start, count=count, codes=codes, refused=refused)

    def cmd_pushMany(self, count, sizes=(64,), start=0, batch=100, typeset=0x0200, deadline=20.0):
        until = time.monotonic() + deadline
        payloads = [make_payload(start + i, sizes[i % len(sizes)]) for i in range(count)]
        codes, calls, done = {}, 0, 0
        while done < count and time.monotonic() < until:
            code, n = self.w.pushMany(self.peer, typeset, payloads[done:done + batch], timeout_ms=1000)
            calls += 1
            done += n
            codes[code.name] = codes.get(code.name, 0) + 1
            if code not in (dv.ERROR_NONE, dv.ERROR_TX_QUEUE_FULL):
                break
        self.report("pushedMany", start=start, count=count, done=done, calls=calls, codes=codes)

    def cmd_pullMany(self, max=1024, timeout_ms=0):
        got = self.w.pullMany(self.peer, max, timeout_ms=timeout_ms)
        items = []
        for typeset, payload in got:
            seq = read_seq(payload)
            items.append({"typeset": typeset, "size": len(payload), "seq": seq,
                          "intact": seq is not None and payload == make_payload(seq, len(payload))})
        self.report("pulledMany", items=items)

    def cmd_fetch(self, timeout=20.0, remove=False):
        # One request, even as the first message to the peer (a clock sync
        # runs first): the record fetch returns is the node's own, so it
        # shows the answer once nodeStateReceived announces it.
        # The record is taken and read before the request leaves, so that the
        # answer cannot already be in it.
        st = self.w.status(self.peer_full)
        before = status_fields(st)
        self.state_received.clear()
        returned = self.w.fetch(self.peer_full, 0)
        ok = self.state_received.wait(timeout)
        after = status_fields(st)
        removed = None
        if remove:
            code = self.w.remove(self.peer_full)
            removed = {"code": code.name, "status": status_fields(st)}
        self.report("fetched", ok=ok, before=before, status=after, returned=status_fields(returned),
                    removed=removed)

    def cmd_map(self, din, port):
        code = self.w.map(din, dv._LINK_INET4, f"127.0.0.1:{port}")
        self.peers.add(din)
        self.report("mapped", din=din, code=code.name)

    def cmd_options(self, **values):
        codes = {k: self.w.setOptions(getattr(dv, "option_set_" + k), v).name for k, v in values.items()}
        self.report("options", codes=codes)

    def counters(self):
        return {k: self.w.getSystemStatistics(getattr(dv, k)) for k in COUNTERS}

    def cmd_stats(self):
        self.report("stats", **self.counters())

    def cmd_backup(self, path):
        code = self.w.backup(path)
        self.report("backup", code=code.name, counters=self.counters())

    def cmd_drain(self):
        pulled = self.drain()
        code, count = self.w.availablesPull(self.peer)
        pcode, ddo = self.w.pull(self.peer)
        ppcode, typeset, payload = self.w.pullPayload(self.peer)
        self.report("drained", pulled=pulled,
                    available_after=[code.name, count],
                    pull_after=[pcode.name, ddo is None],
                    pull_payload_after=[ppcode.name, typeset, payload])

    def cmd_flood(self, seconds=2.0, size=64):
        def run():
            ddo = dv.DDO(typeset_for(0))
            ddo.setPayload(make_payload(0, size))
            accepted = refused = 0
            until = time.monotonic() + seconds
            while time.monotonic() < until and not self.stop_flood.is_set():
                w = self.w
                if w is None:
                    break
                if w.push(self.peer, ddo) == dv.ERROR_NONE:
                    accepted += 1
                else:
                    refused += 1
            self.report("flooded", accepted=accepted, refused=refused)

        self.flooder = threading.Thread(target=run, daemon=True)
        self.flooder.start()
        self.report("flooding", seconds=seconds, size=size)

    def cmd_locate(self, din, timeout=1000, ttl=10):
        t0 = time.monotonic()
        code = self.w.locate(din, timeout, ttl)
        self.report("located", din=din, code=code.name, seconds=time.monotonic() - t0)

    def cmd_getAllNodes(self, sid=1):
        t0 = time.monotonic()
        dins = self.w.getAllNodes(sid)
        self.report("allNodes", dins=[int(d) for d in dins], seconds=time.monotonic() - t0)

    def cmd_stat(self, key):
        self.report("stat", key=key, value=self.w.getSystemStatistics(getattr(dv, key)))

    def cmd_join(self, sid=0, then=None):
        code = self.w.join(sid, dv._LINK_INET4)
        self.report("joined", code=code.name, status=status_fields(self.w.getStatus()))
        if then == "stop":
            os.kill(os.getpid(), signal.SIGSTOP)

    def cmd_discovery(self):
        code = self.w.discovery()
        self.report("searched", code=code.name, status=status_fields(self.w.getStatus()))

    def cmd_status(self):
        self.report("status", status=status_fields(self.w.getStatus()))

    def cmd_unbind(self):
        self.report("unbound", code=self.w.unbindNetwork().name)

    def cmd_end(self):
        t0 = time.monotonic()
        code = self.w.doEnd()
        self.report("ended", code=code.name, seconds=time.monotonic() - t0)

    def stop_flooding(self):
        self.stop_flood.set()
        if self.flooder is not None:
            self.flooder.join(10)

    # --- main loop ---

    def run(self):
        self.setup()
        threading.Thread(target=self.read_commands, daemon=True).start()
        until = time.monotonic() + self.opts.lifetime
        while True:
            left = until - time.monotonic()
            if left <= 0:
                self.report("lifetime")
                self.stop_flooding()
                self.w.doEnd()
                return 3
            try:
                kind, item = self.work.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            if kind == "rx":
                self.drain(item)
            elif kind == "eof":
                self.stop_flooding()
                self.w.doEnd()
                return 0
            elif kind == "cmd":
                done = self.command(item)
                if done is not None:
                    return done

    def command(self, cmd):
        name = cmd.pop("cmd", None)
        if name == "quit":
            return self.quit(cmd.get("how", "end"))
        handlers = {"push": self.cmd_push, "drain": self.cmd_drain, "stats": self.cmd_stats,
                    "map": self.cmd_map, "options": self.cmd_options,
                    "fetch": self.cmd_fetch, "flood": self.cmd_flood, "end": self.cmd_end,
                    "backup": self.cmd_backup, "pushMany": self.cmd_pushMany, "pullMany": self.cmd_pullMany,
                    "locate": self.cmd_locate, "getAllNodes": self.cmd_getAllNodes,
                    "stat": self.cmd_stat,
                    "join": self.cmd_join, "discovery": self.cmd_discovery, "status": self.cmd_status,
                    "unbind": self.cmd_unbind}
        if name not in handlers:
            self.report("error", message=f"unknown command {name!r}")
            return None
        handlers[name](**cmd)
        return None

    def quit(self, how):
        self.stop_flooding()
        if how == "end":
            self.w.doEnd()
        elif how == "del":
            self.w = None  # the wrapper's destructor stops the engine
        elif how == "exit":
            _survivors.append(self)
        self.report("bye", how=how)
        return 0

    def read_commands(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
            except ValueError:
                self.report("error", message=f"bad command line {line!r}")
                continue
            self.work.put(("cmd", cmd))
        self.work.put(("eof", None))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--din", type=int, required=True, help="user part of the local din")
    p.add_argument("--port", type=int, required=True, help="TCP port the node listens on")
    p.add_argument("--peer-din", type=int, required=True, help="user part of the peer's din")
    p.add_argument("--peer-port", type=int, required=True, help="0: map no peer")
    p.add_argument("--host", default="127.0.0.1", help="address the node listens on")
    p.add_argument("--peer-host", default="127.0.0.1")
    p.add_argument("--sid", type=int, default=1, help="user part of the local sid")
    p.add_argument("--mode", choices=("sink", "echo", "hold", "handler-echo"), default="sink")
    p.add_argument("--handler", choices=sorted(HANDLERS), default="full")
    p.add_argument("--tx-buffer", type=int, default=0)
    p.add_argument("--rx-buffer", type=int, default=0)
    p.add_argument("--accept-policy", type=int)
    p.add_argument("--ddo-policy", type=int)
    p.add_argument("--discovery-state", type=int)
    p.add_argument("--restore", help="restore the state saved in this file instead of setting up")
    p.add_argument("--lifetime", type=float, default=120.0, help="seconds before leaving anyway")
    p.add_argument("--report-fd", type=int, default=1)
    p.add_argument("--log-level", type=int, default=3, help="engine log level (3 silences it)")
    opts = p.parse_args(argv)

    dv.setLogLevel(opts.log_level)
    report = Reporter(opts.report_fd)
    sys.unraisablehook = lambda u: report(
        "unraisable", type=u.exc_type.__name__, message=str(u.exc_value), err_msg=u.err_msg)
    return Node(opts, report).run()


if __name__ == "__main__":
    sys.exit(main())
