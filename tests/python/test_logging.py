"""Engine log lines through Python's logging, in a process of their own."""

import subprocess
import sys
import textwrap

import pytest

from conftest import free_ports

SCRIPT = textwrap.dedent("""
    import logging, sys, threading
    import doviraver as dv
    logging.basicConfig(level=logging.{level}, stream=sys.stderr,
                        format="LOG|%(levelname)s|%(name)s|%(funcName)s|%(message)s")
    seen = threading.Event()
    class Seen(logging.Handler):
        def emit(self, record):
            if record.funcName.startswith("Core::channelsDME"):
                seen.set()
    logging.getLogger("doviraver").addHandler(Seen())
    if {sink}:
        dv.useLogging()
    w = dv.VexoWrapper()
    w.doReset()                            # INFO on this thread
    w.doInit(1, 5)
    w.status(4242 << 48)                   # WARNING on this thread
    # A node nobody listens for: the send thread warns that it cannot open a channel.
    w.enableDriver(dv._LINK_INET4, "127.0.0.1:{port}")
    w.map(9, dv._LINK_INET4, "127.0.0.1:{dead}")
    w.doPerform(dv.PERFORM_CORE_THREAD)
    d = dv.DDO(7)
    d.setPayload(b"x")
    w.push(9, d)
    seen.wait(20 if {sink} else 0)
    w.doEnd()
""")


def run(level, sink):
    port, dead = free_ports(2)
    code = SCRIPT.format(level=level, sink=sink, port=port, dead=dead)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       errors="replace")
    assert p.returncode == 0, p.stderr
    logged = [l.split("|", 4)[1:] for l in p.stderr.splitlines() if l.startswith("LOG|")]
    return p.stdout, logged


@pytest.mark.parametrize("level", ["WARNING", "INFO"])
def test_engine_lines_reach_logging_by_level_without_colour(level):
    stdout, logged = run(level, True)
    assert "\x1b[" not in stdout and "[WARNING - " not in stdout and "[INFO - " not in stdout, stdout
    assert ["WARNING", "doviraver", "VexoAPI::status", "No node status for the given din. Requested"] in logged
    # Raised on an engine thread, not the caller's.
    assert any(l[0] == "WARNING" and l[2].startswith("Core::channelsDME") for l in logged), logged
    assert all(l[1] == "doviraver" and "\x1b" not in l[3] and not l[3].endswith("\n") for l in logged)
    infos = [l for l in logged if l[0] == "INFO"]
    if level == "WARNING":
        assert infos == []
    else:
        assert ["INFO", "doviraver", "VexoAPI::doReset", "Local node reset. Init status: 0"] in infos


def test_console_stays_the_default():
    stdout, logged = run("ERROR", False)
    assert logged == []
    assert "\x1b[33m[WARNING - " in stdout and "No node status for the given din. Requested" in stdout


def test_use_logging_off_goes_back_to_the_console():
    code = textwrap.dedent("""
        import logging, sys
        import doviraver as dv
        logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="LOG|%(message)s")
        w = dv.VexoWrapper()
        dv.useLogging()
        w.status(1 << 48)
        dv.useLogging(False)
        w.status(2 << 48)
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stderr.count("LOG|No node status") == 1, p.stderr
    assert p.stdout.count("No node status") == 1 and "\x1b[33m" in p.stdout, p.stdout
