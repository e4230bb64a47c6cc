import array
import re

import pytest

import doviraver as dv

ENUMS = {
    "vexo_error_t": {
        "ERROR_NONE": 0, "ERROR_CORE_ALREADY_INITIALIZED": 1, "ERROR_CORE_STOPPED": 2,
        "ERROR_CANNOT_INITIALIZE": 3, "ERROR_CANNOT_CREATE_NODE": 4, "ERROR_DIN_ALREADY_EXIST": 5,
        "ERROR_CANNOT_MAP_NODE": 6, "ERROR_INVALID_USER_TYPESET": 7, "ERROR_SEND_DDO": 8,
        "ERROR_NO_DDO_PRESENT": 9, "ERROR_DIN_UNKNOWN": 10, "ERROR_CHANNEL_FAILURE": 11,
        "ERROR_ATS_NOT_SYNCED": 12, "ERROR_DISCOVERY_DISABLED": 13, "ERROR_POLICY_STRICT_ENABLED": 14,
        "ERROR_INVALID_DME": 15, "ERROR_THREADS_ALREADY_STARTED": 16, "ERROR_NOT_IMPLEMENTED": 17,
        "ERROR_TX_QUEUE_FULL": 18, "ERROR_UNKNOWN": 21,
    },
    "link_t": {
        "_LINK_NONE": 0, "_LINK_VEXO": 1, "_LINK_INET4": 2, "_LINK_LORA": 3, "_LINK_BLE": 4,
        "_LINK_MQTT5": 5, "_LINK_UART": 6, "_LINK_ZIGBEE": 7, "_LINK_RAW": 8, "MAX_LINKS": 10,
    },
    "performs_mode_t": {"PERFORM_CORE_THREAD": 0, "PERFORM_CORE_NO_THREAD": 1},
    "discovery_state_t": {
        "discovery_off": 0, "discovery_sender_only": 1, "discovery_receiver_only": 2, "discovery_full": 3,
    },
    "ddo_policy_t": {
        "ddo_policy_skip_on_failure": 0, "ddo_policy_retry_on_failure": 1,
        "ddo_policy_exponential_backoff_retry_on_failure": 2,
    },
    "option_t": {
        "option_set_ddo_rx_buffer_size": 0, "option_set_ddo_tx_buffer_size": 1,
        "option_set_rt_buffer_size": 2, "option_set_max_ddo_retry": 3,
        "option_enable_auto_route_on_push_failure": 4, "option_set_route_timeout": 5,
        "option_set_route_ttl": 6, "option_set_packet_status_queue_size": 7,
        "option_set_fetch_timeout": 8,
    },
    "accept_request_policy_t": {
        "trust_none": 0, "trust_mapped_only": 1, "trust_mapped_and_same_network": 3,
        "trust_mapped_and_routed": 5, "trust_mapped_and_routed_and_same_network": 7, "trust_all": 255,
    },
    "stream_type": {"STREAM_OPEN": 0, "STREAM_DATA": 1, "STREAM_CLOSE": 2},
    "syscode_t": {
        "___undefined": 0, "_cor_dme_sended": 1, "_cor_dme_received": 2, "_cor_dme_routed": 3,
        "_cor_rx_buffer_count": 4, "_cor_tx_buffer_count": 5, "_cor_rx_buffer_size": 6,
        "_cor_tx_buffer_size": 7, "_ats_delta_avg": 8, "_ats_sync_counter": 9,
        "_ats_msg_decoded": 10, "_ats_msg_encoded": 11,
    },
}


def test_docstring():
    assert dv.__doc__ == "Python bindings for libvexo.a v0.22.0 (Vexo-IoT SDK)"


@pytest.mark.parametrize("enum_name", list(ENUMS))
def test_enumerations_as_members_and_module_attributes(enum_name):
    enum = getattr(dv, enum_name)
    assert {name: int(member) for name, member in enum.__members__.items()} == ENUMS[enum_name]
    for name in ENUMS[enum_name]:
        assert getattr(dv, name) is getattr(enum, name)


def test_named_values():
    assert dv.ERROR_UNKNOWN == 21
    assert dv.ERROR_UNKNOWN is dv.vexo_error_t.ERROR_UNKNOWN
    assert dv._LINK_BLE == 4
    assert dv.MAX_LINKS == 10


def test_record_classes():
    assert repr(dv.feature_rq_t()) == "<doviraver.feature_rq_t>"
    for cls in (dv.node_info_t, dv.dperf_info_result, dv.node_network_info_t, dv.InterfaceInfo):
        with pytest.raises(TypeError):
            cls()


def test_ddo_members():
    d = dv.DDO()
    assert (d.getTypeset(), d.getOrigin(), d.getTimestamp(), d.getPayloadSize()) == (0, 0, 0, 0)
    d = dv.DDO(typeset=5)
    assert d.setPayload(b"\x01\xab") == 2
    assert d.payload_hex() == "01ab"
    assert d.payload_hex(1) == "01..."
    assert d.payload_hex(2) == "01ab"
    assert d.payload_hex(max_bytes=9) == "01ab"
    assert d.getPayloadAsBinary() == b"\x01\xab"
    assert d.payload_bytes() == b"\x01\xab"
    assert repr(d) == "<doviraver.DDO typeset=5 origin=0 timestamp=0 size=2>"
    d.setTypeset(7)
    assert d.getTypeset() == 7
    d.clearPayload()
    assert d.getPayloadSize() == 0 and d.payload_hex() == ""


def test_ddo_append_past_end_warns_and_returns_zero(capfd):
    d = dv.DDO(1)
    assert d.allocatePayload(4) == 4
    assert d.appendPayloadData(b"abc") == 3
    assert d.appendPayloadData(bytearray(b"d")) == 1
    assert d.appendPayloadData(b"e") == 0
    out = capfd.readouterr().out
    assert "Trying to set a payload bigger than allocated buffer" in out
    assert d.payload_text() == "abcd"


def test_ddo_buffers():
    d = dv.DDO(1)
    assert d.setPayload(array.array("H", [1, 2, 3])) == 6
    assert d.payload_bytes() == array.array("H", [1, 2, 3]).tobytes()
    assert d.setPayload(memoryview(b"abcdef")[::2]) == 3
    assert d.payload_bytes() == b"ace"
    with pytest.raises(ValueError, match="Expected 1-D buffer"):
        d.setPayload(memoryview(b"abcd").cast("B", (2, 2)))
    with pytest.raises(ValueError, match="Expected 1-D buffer"):
        d.appendPayloadData(memoryview(b"abcd").cast("B", (2, 2)))


def test_ddo_text_is_strict_utf8():
    d = dv.DDO(1)
    d.setPayload("héllo".encode())
    assert d.payload_text() == "héllo"
    d.setPayload(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        d.payload_text()
    assert d.payload_hex() == "fffe"


def test_log_level_silences_engine_log(capfd):
    d = dv.DDO(1)
    assert dv.getLogLevel() == 0
    try:
        dv.setLogLevel(3)
        d.appendPayloadData(b"x")
        assert "Trying to set" not in capfd.readouterr().out
    finally:
        dv.setLogLevel(0)
    d.appendPayloadData(b"x")
    out = capfd.readouterr().out
    assert re.search(r"\x1b\[33m\[WARNING - source/dme/ddo/ddo\.cpp:\d+ DDO::appendPayloadData\] "
                     r"\d\d-\d\d-\d{4} \d\d:\d\d:\d\d - Trying to set a payload bigger than allocated buffer"
                     r"\x1b\[0m\n", out)
