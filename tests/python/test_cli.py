"""The doviraver command, run as processes on 127.0.0.1."""

import json
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import free_ports

CLI = [str(Path(sys.executable).with_name("doviraver"))]


def run(*args, stdin=None, timeout=60):
    return subprocess.run(CLI + list(args), input=stdin, capture_output=True, timeout=timeout)


class Running:
    """A long-running command whose standard output is read line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(CLI + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, errors="replace")
        self.out, self.err = [], []
        self.cond = threading.Condition()
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, sink), daemon=True).start()

    def _read(self, stream, sink):
        for line in stream:
            with self.cond:
                sink.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, text, stream="out", timeout=30):
        lines = self.out if stream == "out" else self.err
        with self.cond:
            if not self.cond.wait_for(lambda: any(text in l for l in lines), timeout):
                raise AssertionError(f"no {text!r} within {timeout} s: out={self.out} err={self.err}")

    def finish(self, timeout=30):
        try:
            code = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        time.sleep(0)  # let the readers see end of file
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def running():
    started = []

    def start(*args):
        r = Running(*args)
        started.append(r)
        return r

    yield start
    for r in started:
        r.kill()


@pytest.mark.parametrize("args, options", [
    ([], ["demo", "node", "listen", "send", "discover", "ping", "perf"]),
    (["ping"], ["--to", "--count", "--interval", "--timeout"]),
    (["perf"], ["--to", "--packets", "--block-size", "--runs", "--plot"]),
    (["discover"], ["--listen", "--network", "--timeout", "--count"]),
    (["demo"], ["--verbose", "--timeout"]),
    (["node"], ["--setup", "--timeout"]),
    (["listen"], ["--din", "--listen", "--peer", "--typeset", "--count", "--timeout", "--mapped-only"]),
    (["send"], ["--din", "--to", "--typeset", "--message", "--file", "--lines", "--count"]),
])
def test_help_lists_the_options(args, options):
    p = run(*args, "--help")
    assert p.returncode == 0, p.stderr
    text = p.stdout.decode()
    for option in options:
        assert option in text, (option, text)


def test_python_dash_m_runs_the_same_command():
    p = subprocess.run([sys.executable, "-m", "doviraver", "send", "--help"], capture_output=True, timeout=60)
    assert p.returncode == 0 and b"--typeset" in p.stdout


@pytest.mark.parametrize("args, message", [
    (["send", "--to", "2", "-t", "5", "-m", "x"], "not a peer DIN@HOST:PORT"),
    (["send", "--to", "2@127.0.0.1", "-t", "5", "-m", "x"], "not an address HOST:PORT"),
    (["send", "--to", "2@127.0.0.1:99999", "-t", "5", "-m", "x"], "not an address HOST:PORT"),
    (["send", "--to", "70000@127.0.0.1:5", "-t", "5", "-m", "x"], "out of range"),
    (["send", "--to", "2@127.0.0.1:5", "-t", "0x8001", "-m", "x"], "not a user typeset"),
    (["send", "--to", "2@127.0.0.1:5", "-t", "abc", "-m", "x"], "not a typeset"),
    (["send", "--to", "2@127.0.0.1:5", "-m", "x"], "required: -t/--typeset"),
    (["send", "--to", "2@127.0.0.1:5", "-t", "5", "-m", "x", "-f", "y"], "not allowed with"),
    (["listen", "--listen", "127.0.0.1:5"], "required: --din"),
    (["node"], "required: --setup"),
    (["nosuch"], "invalid choice"),
])
def test_bad_arguments_are_refused_with_a_reason(args, message):
    p = run(*args)
    assert p.returncode == 2
    assert message in p.stderr.decode(), p.stderr


@pytest.mark.parametrize("content, message", [
    (None, "cannot read"),
    ("{not json", "is not JSON"),
    ('{"sid": 1, "din": 2, "drivers": [], "peers": [{"din": "x"}]}', '"peers" must be a list'),
    ("[]", "setup from"),
])
def test_node_refuses_a_bad_setup_file(tmp_path, content, message):
    path = tmp_path / "node.json"
    if content is not None:
        path.write_text(content)
    p = run("node", "--setup", str(path))
    assert p.returncode == 1
    assert message in p.stderr.decode(), p.stderr


def test_send_lines_from_stdin_and_listen_prints_them(running):
    port, = free_ports(1)
    listener = running("listen", "--din", "2", "--listen", f"127.0.0.1:{port}", "-v", "-C", "3", "-W", "30")
    listener.wait_line("listening as node 2", stream="err")
    p = run("send", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-t", "0x10", "-l",
            stdin=b"first\nsecond line\n\nthird\n")
    assert p.returncode == 0, p.stderr
    assert listener.finish() == 0, listener.err
    assert listener.out == ["1 0x0010 first", "1 0x0010 second line", "1 0x0010 third"]


def test_send_a_file_and_filter_by_typeset(running, tmp_path):
    port, = free_ports(1)
    listener = running("listen", "--din", "2", "--listen", f"127.0.0.1:{port}", "-t", "9", "-C", "1", "-W", "30")
    listener.wait_line("listening as node 2", stream="err")
    blob = tmp_path / "blob.bin"
    blob.write_bytes(bytes([0, 1, 0xAB, 0xFF]))
    assert run("send", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-t", "8", "-m", "skipped").returncode == 0
    p = run("send", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-t", "9", "-f", str(blob))
    assert p.returncode == 0, p.stderr
    assert listener.finish() == 0, listener.err
    assert listener.out == ["0x0001abff"]


def test_send_to_nobody_fails_clearly():
    port, = free_ports(1)
    p = run("send", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-t", "5", "-m", "x", "--timeout", "2")
    assert p.returncode == 1
    assert f"node 2 at 127.0.0.1:{port} did not answer within 2 s" in p.stderr.decode(), p.stderr


def test_send_refused_by_a_listener_is_a_failure(running):
    port, = free_ports(1)
    listener = running("listen", "--din", "2", "--listen", f"127.0.0.1:{port}", "--mapped-only", "-W", "30")
    listener.wait_line("listening as node 2", stream="err")
    p = run("send", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-t", "5", "-m", "x", "--timeout", "3")
    assert p.returncode == 1
    assert "does it accept node 1" in p.stderr.decode(), p.stderr
    listener.proc.send_signal(signal.SIGINT)
    assert listener.finish() == 0
    assert listener.out == []


def test_listen_timeout_before_count_is_an_error():
    port, = free_ports(1)
    p = run("listen", "--din", "2", "--listen", f"127.0.0.1:{port}", "-C", "1", "-W", "0.5")
    assert p.returncode == 1
    assert "0 of 1 DDOs arrived within 0.5 s" in p.stderr.decode()


def test_node_from_setup_file_prints_events_and_stops_on_ctrl_c(running, tmp_path):
    node_port, sender_port = free_ports(2)
    setup = tmp_path / "node.json"
    setup.write_text(json.dumps({"sid": 1, "din": 3, "drivers": [{"link": 2, "uri": f"127.0.0.1:{node_port}"}],
                                 "peers": [{"din": 1, "uri": f"127.0.0.1:{sender_port}"}]}))
    node = running("node", "--setup", str(setup))
    node.wait_line("Ctrl-C stops")
    p = run("send", "--din", "1", "--listen", f"127.0.0.1:{sender_port}", "--to", f"3@127.0.0.1:{node_port}",
            "-t", "7", "-m", "to the node")
    assert p.returncode == 0, p.stderr
    node.wait_line("1 0x0007 to the node")
    node.wait_line("event ddoReceived size=11 typeset=0x0007 origin=1")
    node.wait_line("event dinAccepted node=1")
    node.proc.send_signal(signal.SIGINT)
    assert node.finish() == 0, node.err
    assert node.out[-1] == "node stopped"
    assert "Traceback" not in "\n".join(node.err)


def test_demo_runs_two_nodes():
    p = run("demo", "--timeout", "30", timeout=120)
    out = p.stdout.decode()
    assert p.returncode == 0, out + p.stderr.decode()
    assert "both nodes done" in out
    assert "pulled 0x0011 from node 2: 're: hello #3 from node 1'" in out


def test_discover_lists_the_networks_heard(spawn):
    # Discovery broadcasts: only between test hosts of our own (see netns.py).
    from netns import TestHosts, unavailable
    why = unavailable()
    if why:
        pytest.skip(f"cannot make test hosts: {why}")
    with TestHosts(2) as hosts:
        r = spawn("r", 1, 40000, 2, 0, netns=hosts[0].name, host=hosts[0].address, sid=7, discovery_state=3)
        r.ready()
        p = subprocess.run(["ip", "netns", "exec", hosts[1].name] + CLI +
                           ["discover", "--listen", f"{hosts[1].address}:40000", "-W", "10", "-C", "1"],
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr + r.diagnostics()
        header, row = p.stdout.splitlines()[:2]
        assert header.split() == ["NETWORK", "NODE", "LINK"]
        sid, din, link = row.split()
        assert sid.split(".")[0] == "7" and din.split(".")[0] == "1" and link == "_LINK_INET4", p.stdout


def test_discover_with_nobody_around_says_so(spawn):
    from netns import TestHosts, unavailable
    why = unavailable()
    if why:
        pytest.skip(f"cannot make test hosts: {why}")
    with TestHosts(1) as hosts:
        p = subprocess.run(["ip", "netns", "exec", hosts[0].name] + CLI +
                           ["discover", "--listen", f"{hosts[0].address}:40000", "-W", "1"],
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 1
        assert "no network answered within 1 s" in p.stderr


def listener(running, port):
    node = running("listen", "--din", "2", "--listen", f"127.0.0.1:{port}", "-W", "60")
    node.wait_line("listening as node 2", stream="err")
    return node


def test_ping_prints_round_trips_and_statistics(running):
    port, = free_ports(1)
    listener(running, port)
    p = run("ping", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-c", "3", "-i", "0.05")
    out = p.stdout.decode()
    assert p.returncode == 0, out + p.stderr.decode()
    lines = out.splitlines()
    assert lines[0] == f"PING node 2 at 127.0.0.1:{port}"
    assert [l.split(" time=")[0] for l in lines[1:4]] == [f"reply from node 2: seq={i}" for i in (1, 2, 3)]
    assert "3 sent, 3 received, 0% loss" in lines
    stats = lines[-1]
    assert stats.startswith("rtt min/avg/max/stddev = ") and stats.endswith(" ms"), stats
    low, avg, high, dev = map(float, stats.split(" = ")[1][:-3].split("/"))
    assert 0 < low <= avg <= high and dev >= 0


def test_ping_to_nobody_fails_clearly():
    port, = free_ports(1)
    p = run("ping", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-c", "2", "-i", "0.05", "-W", "200")
    out = p.stdout.decode()
    assert p.returncode == 1
    assert "2 sent, 0 received, 100% loss" in out, out
    assert "never answered" in p.stderr.decode()


def test_perf_reports_each_run_and_writes_a_plot(running, tmp_path):
    port, = free_ports(1)
    listener(running, port)
    plot = tmp_path / "perf.png"
    p = run("perf", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-n", "4", "-s", "65536", "-r", "3",
            "--plot", str(plot), timeout=120)
    out, err = p.stdout.decode(), p.stderr.decode()
    assert p.returncode == 0, out + err
    runs = [l for l in out.splitlines() if l.startswith("run ")]
    assert [l.split(" in ")[0] for l in runs] == [f"run {i}: 4 blocks, 262144 bytes" for i in (1, 2, 3)]
    assert "throughput min/avg/max/stddev = " in out and "median" in out
    assert "[" + "#" * 30 + "] 3/3" in err  # the progress bar, full
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_perf_to_nobody_fails_clearly():
    port, = free_ports(1)
    p = run("perf", "--din", "1", "--to", f"2@127.0.0.1:{port}", "-r", "1", timeout=60)
    assert p.returncode == 1
    assert "does not answer" in p.stderr.decode()
