"""The doviraver command: run nodes, push and print DDOs from a shell.

    doviraver demo                       two nodes on 127.0.0.1 exchange DDOs
    doviraver node --setup node.json     run a node from a setup file, print events
    doviraver listen --din 2 --listen 127.0.0.1:7002
                                         print the DDOs that arrive
    doviraver send --din 1 --to 2@127.0.0.1:7002 --typeset 0x10 -m hello
                                         push DDOs (from -m, --file or stdin)
    doviraver ping --to 2@127.0.0.1:7002 ping a node: min/avg/max/stddev
    doviraver perf --to 2@127.0.0.1:7002 --plot perf.png
                                         throughput with the frisbee DPERF probe
    doviraver discover --listen 10.0.0.5:7000
                                         list the networks that answer a search

`doviraver COMMAND --help` lists the options of each command.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, List, Optional, Sequence, TextIO, Tuple

import doviraver as dv

USER_TYPESET_MAX = 0x7FFA


class CliError(Exception):
    """A failure to report as one line on standard error, with exit status 1."""


def user(din: int) -> str:
    """A din as people write it: its user part, with the temporal part if any."""
    temporal = din & ((1 << 48) - 1)
    return f"{din >> 48}" if not temporal else f"{din >> 48}.{temporal:x}"


def din_arg(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a node id: {text!r}") from None
    if not 0 < value < 1 << 16:
        raise argparse.ArgumentTypeError(f"node id {value} out of range: 1..65535")
    return value


def typeset_arg(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a typeset: {text!r}") from None
    if not 0 <= value <= USER_TYPESET_MAX:
        raise argparse.ArgumentTypeError(f"typeset {text} is not a user typeset: 0..0x{USER_TYPESET_MAX:04X}")
    return value


def address_arg(text: str) -> str:
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 <= int(port) < 65536:
        raise argparse.ArgumentTypeError(f"not an address HOST:PORT: {text!r}")
    return text


def peer_arg(text: str) -> Tuple[int, str]:
    din, sep, address = text.partition("@")
    if not sep:
        raise argparse.ArgumentTypeError(f"not a peer DIN@HOST:PORT: {text!r}")
    return din_arg(din), address_arg(address)


def positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above zero: {text}")
    return value


def check(w: dv.VexoWrapper, what: str, code: dv.vexo_error_t) -> None:
    if code != dv.ERROR_NONE:
        raise CliError(f"{what} failed: {w.errorToString(code)}")


def payload_text(data: bytes) -> str:
    """The payload as text when it is UTF-8 without control characters, else as hex."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "0x" + data.hex()
    if any(ord(c) < 32 and c not in "\t" for c in text):
        return "0x" + data.hex()
    return text


class Node(dv.IVexoApiEvent):
    """One local node; also its own event handler. Events arrive on engine
    threads: they are printed (when asked) and the origins of arriving data
    are noted for the thread that pulls."""

    def __init__(self, out: TextIO, show_events: bool) -> None:
        super().__init__()
        self.out = out
        self.show_events = show_events
        self.print_lock = threading.Lock()
        self.cond = threading.Condition()  # guards pending
        self.pending: List[int] = []  # origins announced by ddoReceived, in order
        self.synced: set = set()  # user parts of the nodes whose clocks agree with ours; guarded by cond
        self.w = dv.VexoWrapper(eventHandler=self)

    def say(self, text: str) -> None:
        with self.print_lock:
            print(text, file=self.out, flush=True)

    def event(self, text: str) -> None:
        if self.show_events:
            self.say(f"event {text}")

    def dinAccepted(self, din: int) -> None:
        self.event(f"dinAccepted node={user(din)}")

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        self.event(f"ddoReceived size={size} typeset=0x{typeset:04x} origin={user(origin)}")
        with self.cond:
            self.pending.append(origin)
            self.cond.notify_all()

    def frisbeeReceived(self, din: int) -> None:
        self.event(f"frisbeeReceived node={user(din)}")

    def nodeStateReceived(self, din: int) -> None:
        self.event(f"nodeStateReceived node={user(din)}")

    def atsSyncCompleted(self, din: int) -> None:
        self.event(f"atsSyncCompleted node={user(din)}")
        with self.cond:
            self.synced.add(din >> 48)
            self.cond.notify_all()

    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None:
        self.event(f"frisbeeDperfCompleted node={user(din)} packets={packets} block_size={block_size}")

    def networkDiscovered(self, din: int, sid: int, link: dv.link_t) -> None:
        self.event(f"networkDiscovered node={user(din)} sid={user(sid)} link={link.name}")

    def nodeConnectedToNetwork(self, sid: int, din: int) -> None:
        self.event(f"nodeConnectedToNetwork sid={user(sid)} node={user(din)}")

    def streamInfoReceived(self, din: int, kind: dv.stream_type, stream_id: int) -> None:
        self.event(f"streamInfoReceived node={user(din)} kind={kind.name} stream={stream_id}")

    def start(self, sid: int, din: int, listen: str, peers: Sequence[Tuple[int, str]]) -> None:
        w = self.w
        check(w, f"doInit(sid={sid}, din={din})", w.doInit(sid, din))
        check(w, f"enableDriver INET4 {listen}", w.enableDriver(dv._LINK_INET4, listen))
        for peer, address in peers:
            check(w, f"map {peer}@{address}", w.map(peer, dv._LINK_INET4, address))
        check(w, "doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))

    def take(self, deadline: Optional[float], stop: threading.Event) -> Optional[dv.DDO]:
        """The next arrived DDO, or None at the deadline or once stop is set."""
        while not stop.is_set():
            with self.cond:
                origin = self.pending[0] if self.pending else None
                if origin is None:
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        return None
                    self.cond.wait(0.2 if left is None else min(left, 0.2))
                    continue
            code, ddo = self.w.pull(origin)
            with self.cond:
                if self.pending and self.pending[0] == origin:
                    self.pending.pop(0)
            if code == dv.ERROR_NONE and ddo is not None:
                return ddo
        return None

    def answered(self, peer: int, deadline: float) -> bool:
        """Waits until the peer (user part) has answered the clock synchronisation,
        which it does only once it accepted our connection."""
        with self.cond:
            return self.cond.wait_for(lambda: peer in self.synced, max(0.0, deadline - time.monotonic()))

    def drained(self, deadline: float) -> bool:
        """Waits until every pushed DDO has left the TX queue."""
        while self.w.getSystemStatistics(dv._cor_tx_buffer_count) > 0:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True


def stop_on_signals(stop: threading.Event) -> None:
    """Ctrl-C and SIGTERM end the command cleanly (exit status 0)."""
    def handler(signum: int, frame: Any) -> None:
        stop.set()
    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)


def wait_for(stop: threading.Event, deadline: Optional[float]) -> None:
    # Short waits so that the main thread gets to run the signal handler.
    while not stop.is_set() and (deadline is None or time.monotonic() < deadline):
        stop.wait(0.2 if deadline is None else max(0.0, min(0.2, deadline - time.monotonic())))


def print_ddo(node: Node, ddo: dv.DDO, verbose: bool) -> None:
    text = payload_text(ddo.payload_bytes())
    if verbose:
        node.say(f"{user(ddo.getOrigin())} 0x{ddo.getTypeset():04x} {text}")
    else:
        node.say(text)


# --- commands -----------------------------------------------------------------


def cmd_demo(opts: argparse.Namespace) -> int:
    from . import demo
    return int(demo.main((["--verbose"] if opts.verbose else []) + ["--timeout", str(opts.timeout)]))


def cmd_node(opts: argparse.Namespace) -> int:
    try:
        with open(opts.setup, encoding="utf-8") as f:
            setup = json.load(f)
    except OSError as e:
        raise CliError(f"cannot read {opts.setup}: {e.strerror}") from None
    except ValueError as e:
        raise CliError(f"{opts.setup} is not JSON: {e}") from None
    peers = setup.get("peers", []) if isinstance(setup, dict) else []
    if not isinstance(peers, list) or not all(
            isinstance(p, dict) and isinstance(p.get("din"), int) and isinstance(p.get("uri"), str) for p in peers):
        raise CliError(f'{opts.setup}: "peers" must be a list of {{"din": N, "uri": "HOST:PORT"}}')
    node = Node(sys.stdout, show_events=True)
    w = node.w
    try:
        code = w.setupNode(opts.setup)
    except RuntimeError as e:
        raise CliError(f"{opts.setup}: {e}") from None
    check(w, f"setup from {opts.setup}", code)
    for p in peers:
        link = dv.link_t(p.get("link", int(dv._LINK_INET4)))
        check(w, f"map {p['din']}@{p['uri']}", w.map(p["din"], link, p["uri"]))
    check(w, "doPerform", w.doPerform(dv.PERFORM_CORE_THREAD))
    drivers = ", ".join(str(d.get("uri")) for d in setup.get("drivers", []) if isinstance(d, dict))
    node.say(f"node {setup.get('din')} of network {setup.get('sid')} up on {drivers}; Ctrl-C stops")
    stop = threading.Event()
    stop_on_signals(stop)
    deadline = None if opts.timeout is None else time.monotonic() + opts.timeout
    puller = threading.Thread(target=lambda: pull_loop(node, stop, verbose=True), daemon=True)
    puller.start()
    wait_for(stop, deadline)
    stop.set()
    puller.join()
    w.doEnd()
    node.say("node stopped")
    return 0


def pull_loop(node: Node, stop: threading.Event, verbose: bool) -> None:
    while not stop.is_set():
        ddo = node.take(None, stop)
        if ddo is not None:
            print_ddo(node, ddo, verbose)


def cmd_listen(opts: argparse.Namespace) -> int:
    node = Node(sys.stdout, show_events=opts.events)
    if not opts.mapped_only:
        node.w.setAcceptRequestsLevel(dv.trust_all)
    node.start(opts.sid, opts.din, opts.listen, opts.peer or [])
    print(f"listening as node {opts.din} on {opts.listen}", file=sys.stderr, flush=True)
    stop = threading.Event()
    stop_on_signals(stop)
    deadline = None if opts.timeout is None else time.monotonic() + opts.timeout
    got = 0
    while opts.count is None or got < opts.count:
        ddo = node.take(deadline, stop)
        if ddo is None:
            break
        if opts.typeset is not None and ddo.getTypeset() != opts.typeset:
            continue
        print_ddo(node, ddo, opts.verbose)
        got += 1
    node.w.doEnd()
    if opts.count is not None and got < opts.count and not stop.is_set():
        raise CliError(f"{got} of {opts.count} DDOs arrived within {opts.timeout:g} s")
    return 0


def read_payloads(opts: argparse.Namespace) -> List[bytes]:
    if opts.message is not None:
        return [opts.message.encode()]
    if opts.file is not None:
        try:
            with open(opts.file, "rb") as f:
                return [f.read()]
        except OSError as e:
            raise CliError(f"cannot read {opts.file}: {e.strerror}") from None
    data = sys.stdin.buffer.read()
    if opts.lines:
        return [line for line in data.splitlines() if line]
    return [data]


def cmd_send(opts: argparse.Namespace) -> int:
    payloads = read_payloads(opts) * opts.count
    peer, address = opts.to
    node = Node(sys.stderr, show_events=opts.events)
    node.start(opts.sid, opts.din, opts.listen, [(peer, address)])
    w = node.w
    for data in payloads:
        ddo = dv.DDO(opts.typeset)
        ddo.setPayload(data)
        check(w, f"push to node {peer}", w.push(peer, ddo))
    deadline = time.monotonic() + opts.timeout
    if not node.drained(deadline) or not node.answered(peer, deadline):
        left = w.getSystemStatistics(dv._cor_tx_buffer_count)
        w.doEnd()
        raise CliError(f"node {peer} at {address} did not answer within {opts.timeout:g} s "
                       f"({left} of {len(payloads)} DDOs still queued): is it running, and does it "
                       f"accept node {opts.din}?")
    w.doEnd()
    if opts.verbose:
        print(f"sent {len(payloads)} DDOs of typeset 0x{opts.typeset:04x} to node {peer}", file=sys.stderr)
    return 0


class Prober(Node):
    """A node that notes DPERF results as they complete."""

    def __init__(self, out: TextIO, show_events: bool) -> None:
        super().__init__(out, show_events)
        self.dperf_done = 0  # completed DPERF runs; guarded by cond

    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None:
        super().frisbeeDperfCompleted(din, packets, block_size)
        with self.cond:
            self.dperf_done += 1
            self.cond.notify_all()


def stats_line(values: Sequence[float]) -> str:
    avg = sum(values) / len(values)
    stddev = math.sqrt(sum((v - avg) ** 2 for v in values) / len(values))
    return f"{min(values):.3f}/{avg:.3f}/{max(values):.3f}/{stddev:.3f}"


def cmd_ping(opts: argparse.Namespace) -> int:
    peer, address = opts.to
    node = Prober(sys.stderr, show_events=opts.events)
    node.start(opts.sid, opts.din, opts.listen, [(peer, address)])
    w = node.w
    stop = threading.Event()
    stop_on_signals(stop)
    print(f"PING node {peer} at {address}", flush=True)
    # Opening the channel and agreeing the clocks is not part of a round trip.
    w.frisbeeICMP(peer, max(opts.timeout, 3000), 0)
    times: List[float] = []
    sent = 0
    for seq in range(1, opts.count + 1):
        if stop.is_set():
            break
        start = time.monotonic()
        code = w.frisbeeICMP(peer, opts.timeout, 0)
        elapsed = (time.monotonic() - start) * 1000
        sent += 1
        if code == dv.ERROR_NONE:
            times.append(elapsed)
            print(f"reply from node {peer}: seq={seq} time={elapsed:.3f} ms", flush=True)
        else:
            print(f"no reply from node {peer}: seq={seq} ({w.errorToString(code)})", flush=True)
        if seq < opts.count:
            stop.wait(max(0.0, opts.interval - elapsed / 1000))
    w.doEnd()
    loss = 100.0 * (sent - len(times)) / sent if sent else 0.0
    print(f"--- node {peer} ping statistics ---")
    print(f"{sent} sent, {len(times)} received, {loss:.0f}% loss")
    if times:
        print(f"rtt min/avg/max/stddev = {stats_line(times)} ms", flush=True)
        return 0
    raise CliError(f"node {peer} at {address} never answered: is it running, and does it accept node {opts.din}?")


def progress(done: int, total: int, text: str) -> None:
    """One line on standard error redrawn in place: a bar and the latest figure."""
    width = 30
    filled = width * done // total
    sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} {text}")
    if done == total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def cmd_perf(opts: argparse.Namespace) -> int:
    if opts.plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            raise CliError("--plot needs matplotlib (pip install matplotlib)") from None
    peer, address = opts.to
    node = Prober(sys.stderr, show_events=opts.events)
    node.start(opts.sid, opts.din, opts.listen, [(peer, address)])
    w = node.w
    # The first exchange opens the channel and agrees the clocks; measure after it.
    if w.frisbeeICMP(peer, 5000, 1) != dv.ERROR_NONE:
        w.doEnd()
        raise CliError(f"node {peer} at {address} does not answer: is it running, and does it accept "
                       f"node {opts.din}?")
    stop = threading.Event()
    stop_on_signals(stop)
    rates: List[float] = []
    print(f"DPERF to node {peer} at {address}: {opts.runs} runs of {opts.packets} blocks of {opts.block_size} bytes",
          flush=True)
    for run in range(1, opts.runs + 1):
        if stop.is_set():
            break
        with node.cond:
            before = node.dperf_done
        start = time.monotonic()
        w.frisbeeDPERF(peer, opts.packets, opts.block_size, 0)
        with node.cond:
            done = node.cond.wait_for(lambda: node.dperf_done > before or stop.is_set(), opts.timeout)
        elapsed_ms = (time.monotonic() - start) * 1000
        if not done or stop.is_set():
            if not stop.is_set():
                w.doEnd()
                raise CliError(f"run {run}: no result from node {peer} within {opts.timeout:g} s")
            break
        r = w.getFrisbeeResultDPERF()
        # The receiver's first and last block times have millisecond steps;
        # the time from the call to the result counts the whole exchange.
        span_ms = r.remote_last_timestamp - r.remote_first_timestamp
        rate = r.remote_data_counter / max(elapsed_ms, 0.001) / 1000.0  # MB/s
        rates.append(rate)
        progress(run, opts.runs, f"{rate:.1f} MB/s")
        print(f"run {run}: {r.remote_pkt_counter} blocks, {r.remote_data_counter} bytes in {elapsed_ms:.2f} ms "
              f"(receiver: {span_ms} ms first to last block): {rate:.1f} MB/s", flush=True)
    w.doEnd()
    if not rates:
        return 0
    ordered = sorted(rates)
    median = ordered[len(ordered) // 2] if len(ordered) % 2 else (ordered[len(ordered) // 2 - 1] +
                                                                  ordered[len(ordered) // 2]) / 2
    print(f"throughput min/avg/max/stddev = {stats_line(rates)} MB/s, median {median:.1f} MB/s", flush=True)
    if opts.plot:
        fig, ax = plt.subplots(figsize=(6, 3.5))
        ax.bar(range(1, len(rates) + 1), rates, color="tab:blue")
        ax.axhline(median, color="tab:orange", label=f"median {median:.1f} MB/s")
        ax.set_xlabel("run")
        ax.set_ylabel("MB/s")
        ax.set_title(f"DPERF to node {peer}: {opts.packets} x {opts.block_size} bytes")
        ax.legend()
        fig.tight_layout()
        fig.savefig(opts.plot, format="png")
        print(f"plot written to {opts.plot}", flush=True)
    return 0


class Discoverer(Node):
    """A node that notes each (network, node) that answers its search, once."""

    def __init__(self, out: TextIO, show_events: bool) -> None:
        super().__init__(out, show_events)
        self.heard: List[Tuple[int, int, str]] = []  # (sid, din, link name); guarded by cond

    def networkDiscovered(self, din: int, sid: int, link: dv.link_t) -> None:
        super().networkDiscovered(din, sid, link)
        with self.cond:
            if all((h[0], h[1]) != (sid, din) for h in self.heard):
                self.heard.append((sid, din, link.name))
                self.cond.notify_all()


def cmd_discover(opts: argparse.Namespace) -> int:
    node = Discoverer(sys.stderr, show_events=opts.events)
    heard = node.heard
    node.w.setDiscoveryState(dv.discovery_full)
    node.start(opts.sid, opts.din, opts.listen, [])
    w = node.w
    check(w, "discovery", w.discoverySid(opts.network << 48) if opts.network else w.discovery())
    stop = threading.Event()
    stop_on_signals(stop)
    deadline = time.monotonic() + opts.timeout
    shown = 0
    print(f"{'NETWORK':<24} {'NODE':<24} LINK")
    while True:
        with node.cond:
            node.cond.wait_for(lambda: len(heard) > shown or stop.is_set(),
                               max(0.0, min(0.2, deadline - time.monotonic())))
            fresh = heard[shown:]
        for sid, din, link in fresh:
            print(f"{user(sid):<24} {user(din):<24} {link}", flush=True)
        shown += len(fresh)
        if stop.is_set() or time.monotonic() >= deadline or (opts.count and shown >= opts.count):
            break
    w.doEnd()
    if not heard:
        print(f"no network answered within {opts.timeout:g} s", file=sys.stderr)
        return 1
    return 0


# --- argument parsing -----------------------------------------------------------


def node_options(p: argparse.ArgumentParser, default_din: Optional[int]) -> None:
    g = p.add_argument_group("local node")
    g.add_argument("--din", type=din_arg, default=default_din, required=default_din is None,
                   help="node id of this node (user part, 1..65535)" +
                        ("" if default_din is None else f"; default {default_din}"))
    g.add_argument("--sid", type=din_arg, default=1, help="network id (user part); default 1")
    g.add_argument("--listen", type=address_arg, default="127.0.0.1:0", metavar="HOST:PORT",
                   help="address the node accepts connections on; default 127.0.0.1 on a free port")
    g.add_argument("--events", action="store_true", help="print the engine events too")
    g.add_argument("--engine-log", action="store_true", help="show the engine's log lines (hidden by default)")


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="doviraver", description=__doc__.split("\n\n")[0],
                                  formatter_class=argparse.RawDescriptionHelpFormatter,
                                  epilog="Run `doviraver COMMAND --help` for the options of a command.")
    sub = top.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("demo", help="two nodes on 127.0.0.1 exchange a few DDOs (what scripts/run.sh shows)",
                       description="Starts two node processes on 127.0.0.1 that map each other, exchange a few "
                                   "DDOs and print what arrives.")
    p.add_argument("--verbose", action="store_true", help="show the engine's own output too")
    p.add_argument("--timeout", type=positive, default=20.0, help="seconds before giving up; default 20")
    p.set_defaults(run=cmd_demo, engine_log=True)

    p = sub.add_parser("node", help="run a node from a setup file and print its events",
                       description='Runs a node from a JSON setup file ({"sid": N, "din": N, "drivers": '
                                   '[{"link": 2, "uri": "HOST:PORT"}], "peers": [{"din": N, "uri": "HOST:PORT"}]}), '
                                   "prints its events and the DDOs that arrive; Ctrl-C stops it (exit status 0).")
    p.add_argument("--setup", required=True, metavar="FILE", help="the node setup file")
    p.add_argument("--timeout", type=positive, default=None, help="stop after this many seconds")
    p.add_argument("--engine-log", action="store_true", help="show the engine's log lines (hidden by default)")
    p.set_defaults(run=cmd_node)

    p = sub.add_parser("listen", help="print the DDOs that arrive (like mosquitto_sub)",
                       description="Runs a node and prints the payload of each DDO that arrives, as text "
                                   "(or hex when it is not text).")
    node_options(p, None)
    p.add_argument("--peer", type=peer_arg, action="append", metavar="DIN@HOST:PORT",
                   help="map a node (repeatable); nodes that connect are accepted without it")
    p.add_argument("--mapped-only", action="store_true",
                   help="accept connections from --peer nodes only (default: from any node)")
    p.add_argument("-t", "--typeset", type=typeset_arg, help="print only DDOs of this typeset")
    p.add_argument("-C", "--count", type=int, help="exit after this many DDOs")
    p.add_argument("-W", "--timeout", type=positive, help="stop after this many seconds "
                                                          "(an error if --count DDOs did not arrive)")
    p.add_argument("-v", "--verbose", action="store_true", help="prefix each payload with origin and typeset")
    p.set_defaults(run=cmd_listen)

    p = sub.add_parser("send", help="push DDOs of a typeset to a node (like mosquitto_pub)",
                       description="Pushes DDOs of one typeset to a node: the text of -m, the content of "
                                   "--file, or standard input (whole, or one DDO per line with -l).")
    node_options(p, 65000)
    p.add_argument("--to", type=peer_arg, required=True, metavar="DIN@HOST:PORT", help="the receiving node")
    p.add_argument("-t", "--typeset", type=typeset_arg, required=True, help="typeset of the DDOs (0..0x7FFA)")
    src = p.add_mutually_exclusive_group()
    src.add_argument("-m", "--message", help="payload text")
    src.add_argument("-f", "--file", help="payload: the content of this file")
    src.add_argument("-l", "--lines", action="store_true", help="one DDO per line of standard input")
    p.add_argument("--count", type=int, default=1, help="send the payloads this many times; default 1")
    p.add_argument("--timeout", type=positive, default=10.0,
                   help="seconds for the node to take the data; default 10")
    p.add_argument("-v", "--verbose", action="store_true", help="say what was sent")
    p.set_defaults(run=cmd_send)

    p = sub.add_parser("ping", help="frisbee ping a node: round trips with min/avg/max/stddev",
                       description="Sends frisbee ICMP requests to a node and prints each round trip, then the "
                                   "loss and min/avg/max/stddev like ping; exit status 1 when no reply came. An "
                                   "uncounted first request opens the channel and agrees the clocks.")
    node_options(p, 65002)
    p.add_argument("--to", type=peer_arg, required=True, metavar="DIN@HOST:PORT", help="the node to ping")
    p.add_argument("-c", "--count", type=int, default=4, help="requests to send; default 4")
    p.add_argument("-i", "--interval", type=positive, default=1.0, help="seconds between requests; default 1")
    p.add_argument("-W", "--timeout", type=int, default=1000, help="ms to wait for each reply; default 1000")
    p.set_defaults(run=cmd_ping)

    p = sub.add_parser("perf", help="frisbee DPERF throughput to a node, with a progress bar and a PNG plot",
                       description="Runs the frisbee DPERF probe against a node several times and prints the "
                                   "throughput of each run (bytes over the time from the call to the result) and min/avg/max/stddev and the median; --plot writes "
                                   "a bar chart (needs matplotlib).")
    node_options(p, 65003)
    p.add_argument("--to", type=peer_arg, required=True, metavar="DIN@HOST:PORT", help="the receiving node")
    p.add_argument("-n", "--packets", type=int, default=10, help="blocks per run; default 10")
    p.add_argument("-s", "--block-size", type=int, default=1048576, help="bytes per block; default 1048576")
    p.add_argument("-r", "--runs", type=int, default=5, help="runs; default 5")
    p.add_argument("--timeout", type=positive, default=30.0, help="seconds to wait for each result; default 30")
    p.add_argument("--plot", metavar="FILE.png", help="write a PNG bar chart of the runs")
    p.set_defaults(run=cmd_perf)

    p = sub.add_parser("discover", help="list the networks heard",
                       description="Broadcasts a discovery search on the local network of --listen (UDP port "
                                   "9999) and lists the nodes that answer with their network; exit status 1 "
                                   "when nobody answered.")
    node_options(p, 65001)
    p.add_argument("--network", type=din_arg, help="ask only nodes of this network (its sid's user part)")
    p.add_argument("-W", "--timeout", type=positive, default=3.0, help="seconds to listen; default 3")
    p.add_argument("-C", "--count", type=int, help="stop after this many answers")
    p.set_defaults(run=cmd_discover)
    return top


def own_stdout(engine_log: bool) -> None:
    """Keeps standard output for what the command prints: the engine writes a
    few plain diagnostics straight to file descriptor 1, so that descriptor
    goes to standard error with --engine-log, or nowhere."""
    sys.stdout.flush()
    ours = os.dup(1)
    if engine_log:
        os.dup2(2, 1)
    else:
        target = os.open(os.devnull, os.O_WRONLY)
        os.dup2(target, 1)
        os.close(target)
    sys.stdout = open(ours, "w", encoding="utf-8", errors="replace", buffering=1)


def main(argv: Optional[Sequence[str]] = None) -> int:
    opts = parser().parse_args(argv)
    for name in ("count", "packets", "block_size", "runs", "timeout"):
        value = getattr(opts, name, None)
        if value is not None and value < 1 and not (name == "timeout" and isinstance(value, float)):
            parser().error(f"--{name.replace('_', '-')} must be at least 1")
    engine_log = getattr(opts, "engine_log", False)
    if not engine_log:
        dv.setLogLevel(3)
    if opts.command != "demo":
        own_stdout(engine_log)
    run: Callable[[argparse.Namespace], int] = opts.run
    try:
        return run(opts)
    except CliError as e:
        print(f"doviraver {opts.command}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
