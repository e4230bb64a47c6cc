"""Every example runs, so that none of them rots."""

import hashlib
import random
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import free_ports

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def example(name, *args):
    return [sys.executable, str(EXAMPLES / name), *map(str, args)]


def test_hello_ddo():
    p = subprocess.run(example("hello_ddo.py"), capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert "hello, node 68656c6c..." in p.stdout


@pytest.mark.parametrize("collector, line", [
    ("collector.py", "collector: sensor {sensor} reading {seq}: "),
    ("asyncio_consumer.py", "awaited: sensor {sensor} reading {seq}: "),
])
def test_two_sensors_push_and_the_collector_gets_every_reading(collector, line):
    port, = free_ports(1)
    col = subprocess.Popen(example(collector, "--listen", f"127.0.0.1:{port}", "--readings", 6, "--timeout", 40),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "listening on" in col.stdout.readline()
        sensors = [subprocess.Popen(example("sensor.py", "--din", din, "--collector", f"1@127.0.0.1:{port}",
                                            "--count", 3, "--interval", 0.02),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for din in (11, 12)]
        for s in sensors:
            out, err = s.communicate(timeout=60)
            assert s.returncode == 0, out + err
            assert out.count("-> No error") == 3, out
        out, err = col.communicate(timeout=60)
        assert col.returncode == 0, out + err
        for sensor in (11, 12):
            for seq in (1, 2, 3):
                assert line.format(sensor=sensor, seq=seq) in out, out
        if collector == "collector.py":
            assert "sensor 11: 3 readings, min 21.65 avg 22.19 max 22.68 C" in out, out
        else:
            assert "event atsSyncCompleted 11" in out and "event atsSyncCompleted 12" in out, out
    finally:
        if col.poll() is None:
            col.kill()
            col.wait()


def test_network_join_between_two_test_hosts():
    # The join finds the network by broadcast: only between test hosts of our own.
    from netns import TestHosts, unavailable
    why = unavailable()
    if why:
        pytest.skip(f"cannot make test hosts: {why}")
    with TestHosts(2) as hosts:
        def start(host, *args):
            return subprocess.Popen(["ip", "netns", "exec", host.name] +
                                    example("network_join.py", "--listen", f"{host.address}:40000", *args),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        member = start(hosts[0], "--role", "member", "--din", 1, "--sid", 7)
        joiner = None
        try:
            assert "member 1 up" in member.stdout.readline()
            joiner = start(hosts[1], "--role", "joiner", "--din", 2, "--sid", 7, "--member", 1)
            j_out, j_err = joiner.communicate(timeout=90)
            m_out, m_err = member.communicate(timeout=90)
            assert joiner.returncode == 0, j_out + j_err
            assert member.returncode == 0, m_out + m_err
            assert "join network 7: No error" in j_out and "in network 7" in j_out, j_out
            assert "network 7 (sid" in m_out and "node 2 says: hello from node 2" in m_out, m_out
        finally:
            for proc in (member, joiner):
                if proc is not None and proc.poll() is None:
                    proc.kill()
                    proc.wait()


def test_stream_file_transfer(tmp_path):
    data = bytes(random.Random(5).getrandbits(8) for _ in range(300_000))
    source, copy = tmp_path / "data.bin", tmp_path / "copy.bin"
    source.write_bytes(data)
    port, = free_ports(1)
    receiver = subprocess.Popen(example("stream_file.py", "--role", "receiver", "--din", 2,
                                        "--listen", f"127.0.0.1:{port}", "--out", copy),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "listening on" in receiver.stdout.readline()
        sender = subprocess.run(example("stream_file.py", "--role", "sender", "--din", 1,
                                        "--to", f"2@127.0.0.1:{port}", "--file", source),
                                capture_output=True, text=True, timeout=120)
        assert sender.returncode == 0, sender.stdout + sender.stderr
        out, err = receiver.communicate(timeout=60)
        assert receiver.returncode == 0, out + err
        digest = hashlib.sha256(data).hexdigest()
        assert f"300000 bytes in" in sender.stdout and digest in sender.stdout
        assert f"10 blocks, 300000 bytes, sha256 {digest}" in out, out
        assert copy.read_bytes() == data
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
