"""VexoWrapper in one process without a peer.

The engine is one per process and outlives every wrapper, so each test starts
from a reset engine and puts the options it touched back. Checks that need an
engine nobody has used yet run in a fresh interpreter."""

import json
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import doviraver as dv

from conftest import free_ports

LOCAL, PEER, STRANGER = 7, 42, 99
KIB = 1024


def full(din):
    return din << 48


def now_ms():
    return int(time.time() * 1000)


def listening(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def wrapper():
    dv.setLogLevel(3)
    w = dv.VexoWrapper()
    # doReset leaves the old local node mapped; doEnd then drops it.
    w.doReset()
    w.doEnd()
    try:
        yield w
    finally:
        w.setEventHandler(None)
        w.setOptions(dv.option_set_ddo_tx_buffer_size, KIB)
        w.setOptions(dv.option_set_ddo_rx_buffer_size, KIB)
        w.doEnd()
        w.doReset()
        w.doEnd()
        dv.setLogLevel(0)


@pytest.fixture
def node(wrapper):
    """Local node LOCAL with PEER mapped at a port where nobody listens."""
    (port,) = free_ports(1)
    assert wrapper.doInit(1, LOCAL) == dv.ERROR_NONE
    assert wrapper.map(PEER, dv._LINK_INET4, f"127.0.0.1:{port}") == dv.ERROR_NONE
    yield wrapper
    wrapper.remove(PEER)  # also takes its DDOs out of the TX queue


def run_fresh(body):
    """Runs body in a new interpreter with a new engine and wrapper `w`.

    body fills the dict `out`; returns (out, stdout lines). C-level prints are
    flushed before each `mark(text)` so the lines come out in call order."""
    script = textwrap.dedent("""
        import ctypes, json, sys
        import doviraver as dv
        dv.setLogLevel(3)
        libc = ctypes.CDLL(None)
        def mark(text):
            libc.fflush(None)
            print(text, flush=True)
        w = dv.VexoWrapper()
        out = {}
    """) + textwrap.dedent(body) + "\nmark('RESULT ' + json.dumps(out))\n"
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    result = [l for l in lines if l.startswith("RESULT ")]
    assert result, p.stdout
    return json.loads(result[-1][len("RESULT "):]), lines


def stat(w, key):
    return w.getSystemStatistics(key)


def tx_charge(w):
    return stat(w, dv._cor_tx_buffer_count), stat(w, dv._cor_tx_buffer_size)


def ddo(size, typeset=5):
    d = dv.DDO(typeset)
    d.setPayload(bytes(i % 256 for i in range(size)))
    return d


# --- construction and constant texts ---

def test_construction_forms_and_texts():
    for w in (dv.VexoWrapper(), dv.VexoWrapper(config="ignored", eventHandler=None),
              dv.VexoWrapper(None, None)):
        assert w.getVersion() == "0.22.0"
        assert w.listAvailableDrivers() == "LOOPBACK;INET4;BLE;"
        infos = w.getInfos()
        assert infos.startswith("Version: 0.22.0 | Build: ")
        assert infos.endswith("LOOPBACK;INET4;BLE;")
        assert len(infos) <= 255


@pytest.mark.parametrize("code, text", [
    (dv.ERROR_NONE, "No error"),
    (dv.ERROR_ATS_NOT_SYNCED, "ATS not synced"),
    (dv.ERROR_TX_QUEUE_FULL, "TX queue full"),
    (dv.ERROR_UNKNOWN, "Unknown error"),
    (dv.vexo_error_t(19), "Unrecognized error code"),
    (dv.vexo_error_t(20), "Unrecognized error code"),
    (dv.vexo_error_t(22), "Unrecognized error code"),
    (dv.vexo_error_t(-1), "Unrecognized error code"),
])
def test_error_texts(wrapper, code, text):
    assert wrapper.errorToString(code) == text


def test_enumeration_arguments_want_members(wrapper):
    for call in (lambda: wrapper.errorToString(0),
                 lambda: wrapper.doPerform(7),
                 lambda: wrapper.setOptions(9, 1),
                 lambda: wrapper.enableDriver(2, "127.0.0.1:1")):
        with pytest.raises(TypeError):
            call()


# --- lifecycle ---

@pytest.mark.parametrize("din", [101, 65536 + 101])
def test_doinit_keeps_the_user_part(wrapper, din):
    before = len(wrapper.listNodes())
    assert wrapper.doInit(1, din) == dv.ERROR_NONE
    # The loopback node is the local din itself, so it is not listed, and it
    # is known under its full din.
    assert len(wrapper.listNodes()) == before
    assert wrapper.availablesPull(full(101)) == (dv.ERROR_NONE, 0)
    assert wrapper.availablesPull(full(102)) == (dv.ERROR_DIN_UNKNOWN, 0)


def test_doperform(node):
    assert node.doPerform(dv.performs_mode_t(7)) == dv.ERROR_NONE
    # Mode 7 started nothing, so the threads start now, once.
    assert node.doPerform(dv.PERFORM_CORE_THREAD) == dv.ERROR_NONE
    assert node.doPerform(dv.PERFORM_CORE_THREAD) == dv.ERROR_THREADS_ALREADY_STARTED
    assert node.doEnd() == dv.ERROR_NONE
    assert node.doPerform(dv.PERFORM_CORE_THREAD) == dv.ERROR_NONE


def test_reset_restores_the_defaults(node):
    node.setAcceptRequestsLevel(dv.trust_all)
    assert node.setDDOPolicy(dv.ddo_policy_retry_on_failure) == dv.ERROR_NONE
    node.setDiscoveryState(dv.discovery_full)
    changed = node.getStatus()
    assert (changed.accept_request_policy, changed.ddo_policy, changed.discovery_state) == (
        dv.trust_all, dv.ddo_policy_retry_on_failure, dv.discovery_full)

    before = now_ms()
    assert node.doReset() == dv.ERROR_NONE
    st = node.getStatus()
    after = now_ms()
    assert st.accept_request_policy == dv.trust_mapped_and_same_network
    assert st.ddo_policy == dv.ddo_policy_skip_on_failure
    assert st.discovery_state == dv.discovery_sender_only
    assert (st.net_in_sync, st.oCap_net) == (False, 0)
    assert before <= st.power_on_time <= after
    assert before <= node.getSyncedTimestamp() <= now_ms()
    # getStatus hands out a copy.
    node.setAcceptRequestsLevel(dv.trust_none)
    assert st.accept_request_policy == dv.trust_mapped_and_same_network
    assert node.getStatus().accept_request_policy == dv.trust_none


def test_setters_return_what_they_should(wrapper):
    assert wrapper.setAcceptRequestsLevel(dv.trust_mapped_only) is None
    assert wrapper.setDiscoveryState(dv.discovery_off) is None
    assert wrapper.setDDOPolicy(dv.ddo_policy_exponential_backoff_retry_on_failure) == dv.ERROR_NONE
    st = wrapper.getStatus()
    assert isinstance(st.accept_request_policy, dv.accept_request_policy_t)
    assert (st.accept_request_policy, st.discovery_state, st.ddo_policy) == (
        dv.trust_mapped_only, dv.discovery_off, dv.ddo_policy_exponential_backoff_retry_on_failure)
    assert wrapper.doEnd() == dv.ERROR_NONE


def test_fresh_status_prints_false_in_words():
    out, _ = run_fresh("""
        out["repr"] = repr(w.getStatus())
        out["skey"] = list(w.getStatus().skey)
    """)
    assert out["repr"] == "<doviraver.node_info_t linked=0 net_in_sync=false>"
    assert out["skey"] == [0] * 14


def test_node_features_bitmask():
    out, lines = run_fresh("""
        mark("MARK start")
        out["add2"] = int(w.addNodeFeatures(2))
        mark("MARK 2")
        out["after2"] = w.getNodeFeatures()
        out["add4"] = int(w.addNodeFeatures(4))
        mark("MARK 4")
        out["after4"] = w.getNodeFeatures()
    """)
    assert (out["add2"], out["add4"]) == (0, 0)
    assert out["after2"] == [2] and out["after4"] == [2]
    shown = [l for l in lines if l.startswith(("MARK", "Enabling feature", "Current features"))]
    assert shown == ["MARK start",
                     "Enabling feature 2", "Current features bitmask: 5", "MARK 2",
                     "Enabling feature 4", "Current features bitmask: 13", "MARK 4"]


# --- statistics and options ---

def test_statistics_reset_reports_false_and_zeroes(node):
    assert node.push(PEER, ddo(10)) == dv.ERROR_NONE
    assert tx_charge(node) == (1, 86)
    assert node.doStatisticsReset() is False
    assert {key: stat(node, key) for key in dv.syscode_t.__members__.values()} == dict.fromkeys(
        dv.syscode_t.__members__.values(), 0)


@pytest.mark.parametrize("option, value, default", [
    (dv.option_set_ddo_rx_buffer_size, 5000, KIB),
    (dv.option_set_ddo_tx_buffer_size, 5000, KIB),
    (dv.option_set_rt_buffer_size, 5000, KIB),
    (dv.option_set_max_ddo_retry, 3, 10),
    (dv.option_enable_auto_route_on_push_failure, 1, 0),
    (dv.option_set_route_timeout, 500, 1000),
    (dv.option_set_route_ttl, 3, 10),
    (dv.option_set_packet_status_queue_size, 8, 0),
    (dv.option_set_fetch_timeout, 500, 1000),
])
def test_known_options_are_taken(wrapper, option, value, default):
    assert wrapper.setOptions(option, value) == dv.ERROR_NONE
    assert wrapper.setOptions(option, default) == dv.ERROR_NONE


def test_unknown_option_is_refused(node):
    node.setOptions(dv.option_set_ddo_tx_buffer_size, 500)
    assert node.setOptions(dv.option_t(9), 5000) == dv.ERROR_UNKNOWN
    # ... and nothing changed: the 500-byte bound still holds.
    assert node.push(PEER, ddo(500 - 76 + 1)) == dv.ERROR_TX_QUEUE_FULL


# --- push and the TX budget ---

@pytest.mark.parametrize("bound, size, code", [
    (None, 948, dv.ERROR_NONE),           # 948 + 76 fills the default 1024 exactly
    (None, 949, dv.ERROR_TX_QUEUE_FULL),
    (None, 0, dv.ERROR_NONE),
    (75, 0, dv.ERROR_NONE),               # below the 76-byte minimum: 76 is used
    (75, 1, dv.ERROR_TX_QUEUE_FULL),
    (4000, 3924, dv.ERROR_NONE),
    (4000, 3925, dv.ERROR_TX_QUEUE_FULL),
])
def test_tx_budget_bounds_one_push(node, bound, size, code):
    if bound is not None:
        assert node.setOptions(dv.option_set_ddo_tx_buffer_size, bound) == dv.ERROR_NONE
    assert node.push(PEER, ddo(size)) == code
    assert tx_charge(node) == ((1, size + 76) if code == dv.ERROR_NONE else (0, 0))


def test_tx_budget_counts_every_queued_ddo(node):
    assert node.push(PEER, ddo(400)) == dv.ERROR_NONE
    assert node.push(full(PEER), ddo(400)) == dv.ERROR_NONE
    assert tx_charge(node) == (2, 952)
    assert node.push(PEER, ddo(0)) == dv.ERROR_TX_QUEUE_FULL  # 952 + 76 > 1024
    assert tx_charge(node) == (2, 952)


@pytest.mark.parametrize("typeset, code", [
    (0x0000, dv.ERROR_NONE),
    (0x7FFA, dv.ERROR_NONE),
    (0x7FFF, dv.ERROR_NONE),
    (0x8000, dv.ERROR_INVALID_USER_TYPESET),
    (0x8005, dv.ERROR_INVALID_USER_TYPESET),
    (0xFFFF, dv.ERROR_INVALID_USER_TYPESET),
])
def test_push_refuses_system_typesets(node, typeset, code):
    assert node.push(PEER, ddo(8, typeset)) == code
    assert tx_charge(node)[0] == (1 if code == dv.ERROR_NONE else 0)


def test_dropped_ddo_gives_its_tx_budget_back(node):
    # A DDO the send path drops (no such node) must not keep its charge, or
    # a few failures would leave the node unable to push ever again.
    (port,) = free_ports(1)
    assert node.enableDriver(dv._LINK_INET4, f"127.0.0.1:{port}") == dv.ERROR_NONE
    assert node.doPerform(dv.PERFORM_CORE_THREAD) == dv.ERROR_NONE
    for round_ in range(3):
        assert node.push(STRANGER, ddo(948)) == dv.ERROR_NONE, round_
        deadline = time.monotonic() + 10
        while tx_charge(node) != (0, 0):
            assert time.monotonic() < deadline, tx_charge(node)
            time.sleep(0.005)


# --- batch calls ---

@pytest.mark.parametrize("call, expected", [
    # Everything fits: all of it is queued, each charged as one push would be.
    (lambda w: w.pushMany(PEER, 5, [b"a" * 100, bytearray(200), memoryview(b"xyz")]), (dv.ERROR_NONE, 3)),
    (lambda w: w.pushMany(full(PEER), 5, ()), (dv.ERROR_NONE, 0)),
    # The fourth payload would pass the 1 KiB bound: three go, and no wait
    # can help while the engine threads are not running.
    (lambda w: w.pushMany(PEER, 5, [bytes(200)] * 6, timeout_ms=2000), (dv.ERROR_TX_QUEUE_FULL, 3)),
    (lambda w: w.pushMany(PEER, 0x8000, [b"a"]), (dv.ERROR_INVALID_USER_TYPESET, 0)),
])
def test_push_many_queues_in_order_until_refused(node, call, expected):
    t0 = time.monotonic()
    result = call(node)
    assert time.monotonic() - t0 < 1.5
    assert result == expected
    count = expected[1]
    sizes = {3: [100, 200, 3] if expected[0] == dv.ERROR_NONE else [200] * 3, 0: []}[count]
    assert tx_charge(node) == (count, sum(s + 76 for s in sizes))


def test_push_many_stops_at_an_oversized_payload(node):
    saved = dv.getMaxPayloadSize()
    dv.setMaxPayloadSize(64)
    try:
        assert node.pushMany(PEER, 5, [bytes(64), bytes(1), bytes(65), bytes(1)]) == (dv.ERROR_INVALID_DME, 2)
        assert node.push(PEER, 5, bytes(65)) == dv.ERROR_INVALID_DME
    finally:
        dv.setMaxPayloadSize(saved)
    assert tx_charge(node) == (2, 64 + 76 + 1 + 76)
    with pytest.raises(TypeError):
        node.pushMany(PEER, 5, [b"a", 7])
    with pytest.raises(TypeError):
        node.push(PEER, 5, "text")


def test_result_codes_are_the_module_members(node):
    # One object per code, whichever call returns it.
    assert node.push(PEER, 5, b"abc") is dv.ERROR_NONE
    assert node.push(PEER, ddo(8)) is dv.ERROR_NONE
    assert node.push(PEER, ddo(8, 0x8001)) is dv.ERROR_INVALID_USER_TYPESET
    assert node.pullPayload(PEER)[0] is dv.ERROR_NO_DDO_PRESENT
    assert node.pushMany(PEER, 5, [b"x"])[0] is dv.ERROR_NONE
    assert tx_charge(node) == (3, 3 + 8 + 1 + 3 * 76)


def test_pull_many_without_data(node):
    assert node.pullMany(PEER) == []
    assert node.pullMany(STRANGER, 10) == []
    t0 = time.monotonic()
    assert node.pullMany(PEER, 10, timeout_ms=200) == []
    assert 0.15 <= time.monotonic() - t0 < 5


# --- receiving side without data ---

@pytest.mark.parametrize("call, expected", [
    (lambda w: w.availablesPull(PEER), (dv.ERROR_NONE, 0)),
    (lambda w: w.availablesPull(full(PEER)), (dv.ERROR_NONE, 0)),
    (lambda w: w.availablesPull(STRANGER), (dv.ERROR_DIN_UNKNOWN, 0)),
    (lambda w: w.pull(PEER), (dv.ERROR_NO_DDO_PRESENT, None)),
    (lambda w: w.pull(STRANGER), (dv.ERROR_NO_DDO_PRESENT, None)),
    (lambda w: w.pullPayload(PEER), (dv.ERROR_NO_DDO_PRESENT, None, None)),
    (lambda w: w.pullPayload(STRANGER), (dv.ERROR_NO_DDO_PRESENT, None, None)),
])
def test_pulling_nothing(node, call, expected):
    result = call(node)
    assert isinstance(result, tuple)
    assert isinstance(result[0], dv.vexo_error_t)
    assert result == expected


# --- nodes ---

def test_map_forms_and_remove(node):
    other, third = 43, 44
    base = len(node.listNodes())
    assert node.map(other) == dv.ERROR_NONE
    assert node.map(full(other)) == dv.ERROR_DIN_ALREADY_EXIST  # the same node
    assert len(node.listNodes()) == base + 1
    assert node.map(third, dv._LINK_INET4, "127.0.0.1:9", "secret") == dv.ERROR_NONE
    nodes = node.listNodes()
    assert len(nodes) == base + 2
    assert all(repr(n) == "<doviraver.node_network_info_t>" for n in nodes)
    assert node.remove(other) == dv.ERROR_NONE
    assert node.remove(other) == dv.ERROR_DIN_UNKNOWN
    assert node.remove(full(third)) == dv.ERROR_NONE
    assert len(node.listNodes()) == base


def test_queries_that_need_no_peer(node):
    assert node.getActiveInterfaces() == []
    assert node.listSystemInterfaces() == []
    assert node.listTypesets() == []
    assert node.sendStatus(full(STRANGER)) == dv.ERROR_DIN_UNKNOWN
    assert node.nodeHasFeature(full(STRANGER), 1) is False
    unknown = node.status(full(STRANGER))
    assert (unknown.power_on_time, unknown.linked, unknown.net_in_sync) == (0, 0, False)
    # a din without a record reads all zero, policies and discovery state included
    assert (int(unknown.accept_request_policy), int(unknown.ddo_policy),
            int(unknown.discovery_state), unknown.lock, unknown.sklen) == (0, 0, 0, 0, 0)


def test_handler_arguments_must_be_event_handlers(node):
    with pytest.raises(TypeError):
        node.setEventHandler(object())
    with pytest.raises(TypeError):
        dv.VexoWrapper("cfg", object())


def test_payload_limit_is_settable_and_enforced(node):
    before = dv.getMaxPayloadSize()
    try:
        dv.setMaxPayloadSize(100)
        assert dv.getMaxPayloadSize() == 100
        # queued for PEER, which the fixture removes with its queue
        assert node.push(full(PEER), ddo(100)) == dv.ERROR_NONE
        assert node.push(full(PEER), ddo(101)) == dv.ERROR_INVALID_DME
    finally:
        dv.setMaxPayloadSize(before)
    assert node.push(full(PEER), ddo(101)) == dv.ERROR_NONE


# --- node setup ---

@pytest.fixture
def setup_file(tmp_path):
    def write(text):
        path = tmp_path / "node.json"
        path.write_text(text)
        return str(path)
    return write


@pytest.mark.parametrize("text, code", [
    (None, dv.ERROR_UNKNOWN),                                  # no such file
    ("{not json", dv.ERROR_UNKNOWN),
    ("[]", dv.ERROR_INVALID_DME),
    ('{"sid": 1, "din": 5}', dv.ERROR_INVALID_DME),
    ('{"sid": "1", "din": 5, "drivers": []}', dv.ERROR_INVALID_DME),
    ('{"sid": 1, "din": 5, "drivers": {}}', dv.ERROR_INVALID_DME),
    ('{"sid": 1, "din": 5, "drivers": []}', dv.ERROR_NONE),
    ('{"sid": 1.0, "din": 5, "extra": 0, "drivers": [1, {"link": 2}, {"uri": "x"}]}',
     dv.ERROR_NONE),                                           # elements without both are skipped
    ('{"sid": 1, "din": 5, "drivers": [{"link": 2, "uri": "no-colon"}]}', dv.ERROR_UNKNOWN),
])
def test_setup_file_results(wrapper, setup_file, tmp_path, text, code):
    path = str(tmp_path / "missing.json") if text is None else setup_file(text)
    assert wrapper.setupNode(path) == code


@pytest.mark.parametrize("driver, message", [
    ('{"link": "2", "uri": "127.0.0.1:1"}', "type must be number, but is string"),
    ('{"link": 2, "uri": 1}', "type must be string, but is number"),
])
def test_setup_file_type_errors_reach_python(wrapper, setup_file, driver, message):
    path = setup_file('{"sid": 1, "din": 5, "drivers": [%s]}' % driver)
    with pytest.raises(RuntimeError, match=message):
        wrapper.setupNode(path)


@pytest.mark.parametrize("form", ["file", "arguments"])
def test_setup_brings_up_a_listening_node(wrapper, setup_file, form):
    (port,) = free_ports(1)
    uri = f"127.0.0.1:{port}"
    if form == "file":
        path = setup_file(json.dumps({"sid": 1, "din": LOCAL,
                                      "drivers": [{"link": int(dv._LINK_INET4), "uri": uri}]}))
        assert wrapper.setupNode(path) == dv.ERROR_NONE
    else:
        assert wrapper.setupNode(1, LOCAL, dv._LINK_INET4, uri) == dv.ERROR_NONE
    assert listening(port)
    assert wrapper.availablesPull(full(LOCAL)) == (dv.ERROR_NONE, 0)
    assert wrapper.doEnd() == dv.ERROR_NONE
    assert not listening(port)


# --- events on the host's thread ---

def test_set_event_handler_reaches_the_engine_and_keeps_the_handler(node):
    got = []

    class Handler(dv.IVexoApiEvent):
        def ddoReceived(self, size, typeset, origin):
            got.append((size, typeset, origin))

    assert node.enableDriver(dv._LINK_INET4, "127.0.0.1:0") == dv.ERROR_NONE
    node.setEventHandler(Handler())  # nobody else holds it
    import gc
    gc.collect()
    # Data for our own din is delivered locally, and in the unthreaded mode
    # its event reaches the handler inside doPerform, on this thread.
    assert node.push(full(LOCAL), ddo(3, typeset=9)) == dv.ERROR_NONE
    deadline = time.monotonic() + 10
    while not got:
        assert time.monotonic() < deadline
        node.doPerform(dv.PERFORM_CORE_NO_THREAD)
    assert got == [(3, 9, full(LOCAL))]
    code, typeset, payload = node.pullPayload(full(LOCAL))
    assert (code, typeset, payload) == (dv.ERROR_NONE, 9, bytes([0, 1, 2]))


def test_handler_error_in_the_unthreaded_mode_reaches_the_caller(node):
    class Raising(dv.IVexoApiEvent):
        def ddoReceived(self, size, typeset, origin):
            raise KeyError("from the handler")

    assert node.enableDriver(dv._LINK_INET4, "127.0.0.1:0") == dv.ERROR_NONE
    node.setEventHandler(Raising())
    assert node.push(full(LOCAL), ddo(1)) == dv.ERROR_NONE
    with pytest.raises(KeyError, match="from the handler"):
        for _ in range(1000):
            node.doPerform(dv.PERFORM_CORE_NO_THREAD)
    node.setEventHandler(None)
    assert node.pull(full(LOCAL))[0] == dv.ERROR_NONE  # the data itself was kept
