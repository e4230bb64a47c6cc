"""Backup and restore of a node's state: through a file across processes, and
through a record store written in Python."""

import time

import pytest

import doviraver as dv

from conftest import A, B, free_ports, full
from node_peer import COUNTERS, make_payload, typeset_for

LOCAL, PEER = 7, 42


def good_pulls(peer, n, timeout=30.0):
    """Waits for n successfully pulled DDOs and returns their report lines."""
    def enough(lines):
        got = [l for l in lines if l.get("ev") == "pulled" and l["code"] == "ERROR_NONE"]
        return got if len(got) >= n else None
    return peer.wait(enough, timeout, f"{n} pulled DDOs")


def counters_settle_at_zero(peer, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        values = {k: peer.request("stats", "stats")[k] for k in COUNTERS}
        if not any(values.values()) or time.monotonic() >= deadline:
            return values


def check_pulled(lines, seqs, sizes):
    assert [l["size"] for l in lines] == sizes
    assert [l["typeset"] for l in lines] == [typeset_for(s) for s in seqs]
    for line, seq, size in zip(lines, seqs, sizes):
        if size >= 4:  # the payload carries its number and checks itself
            assert (line["seq"], line["intact"]) == (seq, True), line


def test_a_restored_node_delivers_what_it_held(spawn, tmp_path):
    port_a, port_b = free_ports(2)
    saved = tmp_path / "a.vxb"
    # A keeps what it receives, and backs off from a peer that is away, so
    # what it pushes meanwhile stays queued.
    big = {"tx_buffer": 1 << 20, "rx_buffer": 1 << 20}
    a = spawn("a", A, port_a, B, port_b, mode="hold", ddo_policy=2, **big)
    b = spawn("b", B, port_b, A, port_a, mode="sink", **big)
    a.ready()
    b.ready()
    sizes_in = [5, 0, 3000]
    assert b.request("push", "pushed", count=3, sizes=sizes_in)["codes"] == {"ERROR_NONE": 3}
    a.wait_count("event", 3, name="ddoReceived")
    assert b.stop() == 0

    sizes_out = [7, 0, 100]
    assert a.request("push", "pushed", count=3, sizes=sizes_out, start=100)["codes"] == {"ERROR_NONE": 3}
    saving = a.request("backup", "backup", path=str(saved))
    assert saving["code"] == "ERROR_NONE"
    held = {"_cor_rx_buffer_count": 3, "_cor_rx_buffer_size": sum(s + 40 for s in sizes_in),
            "_cor_tx_buffer_count": 3, "_cor_tx_buffer_size": sum(s + 76 for s in sizes_out)}
    assert saving["counters"] == held
    assert a.stop() == 0

    # A new process takes the node over while its peer is still away.
    a2 = spawn("a2", A, port_a, B, port_b, mode="hold", restore=str(saved), **big)
    assert a2.ready()["counters"] == held
    drained = a2.request("drain", "drained")
    assert drained["pulled"] == 3
    pulled = [l for l in a2.of("pulled") if l["code"] == "ERROR_NONE"]
    check_pulled(pulled, [0, 1, 2], sizes_in)
    assert {l["origin"] for l in pulled if l["via"] == "pull"} == {full(B)}

    # The peer comes back and gets what was queued before the restart.
    b2 = spawn("b2", B, port_b, A, port_a, mode="sink")
    b2.ready()
    # Failed attempts move a message behind the others: the order may change.
    got = {l["typeset"]: l for l in good_pulls(b2, 3, timeout=60.0)}
    check_pulled([got.get(typeset_for(s), {}) for s in (100, 101, 102)], [100, 101, 102], sizes_out)
    for node in (a2, b2):
        assert counters_settle_at_zero(node) == dict.fromkeys(COUNTERS, 0)
    assert len([l for l in b2.of("pulled") if l["code"] == "ERROR_NONE"]) == 3
    for node in (a2, b2):
        assert node.stop() == 0


# --- one process: a Python record store, files ------------------------------------


class DictStorage(dv.IConfigStorage):
    """Records in a dict, with a log of the calls."""

    def __init__(self):
        super().__init__()
        self.records = {}
        self.calls = []

    def open(self, mode, a, b):
        self.calls.append(("open", mode, a, b))
        if mode == self.MODE_WRITE:
            self.records = {}
        return True

    def write(self, key, data):
        self.records[key] = bytes(data)

    def read(self, key, length):
        return self.records.get(key)

    def close(self):
        self.calls.append(("close",))

    def recordCount(self):
        return len(self.records)


@pytest.fixture
def node():
    """Local node LOCAL with PEER mapped where nobody listens and two DDOs
    queued for it (the engine threads are not started)."""
    dv.setLogLevel(3)
    w = dv.VexoWrapper()
    w.doReset()
    w.doEnd()
    (port,) = free_ports(1)
    assert w.doInit(1, LOCAL) == dv.ERROR_NONE
    assert w.map(PEER, dv._LINK_INET4, f"127.0.0.1:{port}") == dv.ERROR_NONE
    for seq, size in ((1, 3), (2, 0)):
        ddo = dv.DDO(typeset_for(seq))
        ddo.setPayload(make_payload(seq, size))
        assert w.push(PEER, ddo) == dv.ERROR_NONE
    try:
        yield w
    finally:
        w.remove(PEER)
        w.doEnd()
        w.doReset()
        w.doEnd()
        dv.setLogLevel(0)


def state(w):
    """What a restore may change, as the host sees it."""
    st = w.getStatus()
    return ({k: w.getSystemStatistics(getattr(dv, k)) for k in COUNTERS},
            w.availablesPull(PEER), len(w.listNodes()), st.power_on_time, int(st.ddo_policy))


def test_a_python_store_holds_the_records_and_brings_them_back(node):
    w = node
    store = DictStorage()
    assert w.backup(store, 3, 4) == dv.ERROR_NONE
    assert store.calls == [("open", dv.IConfigStorage.MODE_WRITE, 3, 4), ("close",)]
    records = [store.records[k] for k in range(len(store.records))]
    assert len(records[0]) == 72 and int.from_bytes(records[0][40:48], "little") == full(LOCAL)
    # The two queued DDOs end the sequence: header, size, payload when not
    # empty; then the features.
    assert records[-6][:2] == typeset_for(1).to_bytes(2, "little")
    assert records[-5:-3] == [(3).to_bytes(4, "little"), make_payload(1, 3)]
    assert records[-3][:2] == typeset_for(2).to_bytes(2, "little")
    assert records[-2] == (0).to_bytes(4, "little")
    queued = state(w)

    assert w.remove(PEER) == dv.ERROR_NONE
    assert w.getSystemStatistics(dv._cor_tx_buffer_count) == 0
    assert w.restore(store) == dv.ERROR_NONE
    assert store.calls[-2:] == [("open", dv.IConfigStorage.MODE_READ, 0, 0), ("close",)]
    assert state(w) == queued


class WrongLength(DictStorage):
    def read(self, key, length):
        data = self.records.get(key)
        return data + b"\0" if key == 3 else data


class RefusesOpen(DictStorage):
    def open(self, mode, a, b):
        super().open(mode, a, b)
        return mode == self.MODE_WRITE


class RaisesOnRead(DictStorage):
    def read(self, key, length):
        if key == 2:
            raise ValueError("disk on fire")
        return super().read(key, length)


class ReturnsText(DictStorage):
    def read(self, key, length):
        return "not bytes"


@pytest.mark.parametrize("store, code, raises", [
    (WrongLength, dv.ERROR_INVALID_DME, None),
    (RefusesOpen, dv.ERROR_UNKNOWN, None),
    (RaisesOnRead, None, ValueError),
    (ReturnsText, None, TypeError),
])
def test_a_failing_python_store_changes_nothing(node, store, code, raises):
    w = node
    s = store()
    assert w.backup(s) == dv.ERROR_NONE
    before = state(w)
    if raises:
        with pytest.raises(raises):
            w.restore(s)
    else:
        assert w.restore(s) == code
    assert state(w) == before


def test_python_store_errors_on_backup_are_raised(node):
    class RaisesOnWrite(DictStorage):
        def write(self, key, data):
            if key == 5:
                raise OSError("no space left")
            super().write(key, data)

    with pytest.raises(OSError, match="no space left"):
        node.backup(RaisesOnWrite())
    with pytest.raises(TypeError):
        node.backup(dv.IConfigStorage())  # defines no methods
    assert node.backup(type("Refuses", (DictStorage,), {"close": lambda self: False})()) == dv.ERROR_UNKNOWN


def test_backup_files(node, tmp_path):
    w = node
    path = tmp_path / "node.vxb"
    assert w.backup(path) == dv.ERROR_NONE
    data = path.read_bytes()
    assert data[:4] == b"VXBK"
    before = state(w)

    damaged = {
        "bit flipped": data[:40] + bytes([data[40] ^ 1]) + data[41:],
        "truncated": data[:-9],
        "another version": data[:4] + (2).to_bytes(4, "little") + data[8:],
    }
    for name, content in damaged.items():
        bad = tmp_path / f"{name}.vxb"
        bad.write_bytes(content)
        assert w.restore(str(bad)) == dv.ERROR_INVALID_DME, name
        assert state(w) == before, name
    assert w.restore(tmp_path / "missing.vxb") == dv.ERROR_UNKNOWN
    assert w.backup(tmp_path / "no such dir" / "x.vxb") == dv.ERROR_UNKNOWN

    # Not while the engine threads run; once they are stopped, it goes.
    assert w.doPerform(dv.PERFORM_CORE_THREAD) == dv.ERROR_NONE
    assert w.restore(path) == dv.ERROR_THREADS_ALREADY_STARTED
    w.doPerform(dv.PERFORM_CORE_NO_THREAD)  # stops the threads; the step's own result does not matter
    assert w.remove(PEER) == dv.ERROR_NONE
    assert w.restore(path) == dv.ERROR_NONE
    assert state(w)[:3] == before[:3]
