"""
Python bindings for libvexo.a v0.22.0 (Vexo-IoT SDK)
"""
from __future__ import annotations
import collections.abc
import os
import typing

def useLogging(enabled: bool = True) -> None:
    """Routes the engine's log lines into Python's logging (logger "doviraver")."""
class vexo_error_t:
    """
    Members:
    
      ERROR_NONE
    
      ERROR_CORE_ALREADY_INITIALIZED
    
      ERROR_CORE_STOPPED
    
      ERROR_CANNOT_INITIALIZE
    
      ERROR_CANNOT_CREATE_NODE
    
      ERROR_DIN_ALREADY_EXIST
    
      ERROR_CANNOT_MAP_NODE
    
      ERROR_INVALID_USER_TYPESET
    
      ERROR_SEND_DDO
    
      ERROR_NO_DDO_PRESENT
    
      ERROR_DIN_UNKNOWN
    
      ERROR_CHANNEL_FAILURE
    
      ERROR_ATS_NOT_SYNCED
    
      ERROR_DISCOVERY_DISABLED
    
      ERROR_POLICY_STRICT_ENABLED
    
      ERROR_INVALID_DME
    
      ERROR_THREADS_ALREADY_STARTED
    
      ERROR_NOT_IMPLEMENTED
    
      ERROR_TX_QUEUE_FULL
    
      ERROR_UNKNOWN
    """
    ERROR_ATS_NOT_SYNCED: typing.ClassVar[vexo_error_t]
    ERROR_CANNOT_CREATE_NODE: typing.ClassVar[vexo_error_t]
    ERROR_CANNOT_INITIALIZE: typing.ClassVar[vexo_error_t]
    ERROR_CANNOT_MAP_NODE: typing.ClassVar[vexo_error_t]
    ERROR_CHANNEL_FAILURE: typing.ClassVar[vexo_error_t]
    ERROR_CORE_ALREADY_INITIALIZED: typing.ClassVar[vexo_error_t]
    ERROR_CORE_STOPPED: typing.ClassVar[vexo_error_t]
    ERROR_DIN_ALREADY_EXIST: typing.ClassVar[vexo_error_t]
    ERROR_DIN_UNKNOWN: typing.ClassVar[vexo_error_t]
    ERROR_DISCOVERY_DISABLED: typing.ClassVar[vexo_error_t]
    ERROR_INVALID_DME: typing.ClassVar[vexo_error_t]
    ERROR_INVALID_USER_TYPESET: typing.ClassVar[vexo_error_t]
    ERROR_NONE: typing.ClassVar[vexo_error_t]
    ERROR_NOT_IMPLEMENTED: typing.ClassVar[vexo_error_t]
    ERROR_NO_DDO_PRESENT: typing.ClassVar[vexo_error_t]
    ERROR_POLICY_STRICT_ENABLED: typing.ClassVar[vexo_error_t]
    ERROR_SEND_DDO: typing.ClassVar[vexo_error_t]
    ERROR_THREADS_ALREADY_STARTED: typing.ClassVar[vexo_error_t]
    ERROR_TX_QUEUE_FULL: typing.ClassVar[vexo_error_t]
    ERROR_UNKNOWN: typing.ClassVar[vexo_error_t]
    __members__: typing.ClassVar[dict[str, vexo_error_t]]
    @typing.overload
    def __eq__(self: vexo_error_t, other: vexo_error_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: vexo_error_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: vexo_error_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: vexo_error_t) -> int:
        ...
    def __init__(self: vexo_error_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: vexo_error_t) -> int:
        ...
    @typing.overload
    def __ne__(self: vexo_error_t, other: vexo_error_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: vexo_error_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: vexo_error_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: vexo_error_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class link_t:
    """
    Members:
    
      _LINK_NONE
    
      _LINK_VEXO
    
      _LINK_INET4
    
      _LINK_LORA
    
      _LINK_BLE
    
      _LINK_MQTT5
    
      _LINK_UART
    
      _LINK_ZIGBEE
    
      _LINK_RAW
    
      MAX_LINKS
    """
    MAX_LINKS: typing.ClassVar[link_t]
    _LINK_BLE: typing.ClassVar[link_t]
    _LINK_INET4: typing.ClassVar[link_t]
    _LINK_LORA: typing.ClassVar[link_t]
    _LINK_MQTT5: typing.ClassVar[link_t]
    _LINK_NONE: typing.ClassVar[link_t]
    _LINK_RAW: typing.ClassVar[link_t]
    _LINK_UART: typing.ClassVar[link_t]
    _LINK_VEXO: typing.ClassVar[link_t]
    _LINK_ZIGBEE: typing.ClassVar[link_t]
    __members__: typing.ClassVar[dict[str, link_t]]
    @typing.overload
    def __eq__(self: link_t, other: link_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: link_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: link_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: link_t) -> int:
        ...
    def __init__(self: link_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: link_t) -> int:
        ...
    @typing.overload
    def __ne__(self: link_t, other: link_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: link_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: link_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: link_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class performs_mode_t:
    """
    Members:
    
      PERFORM_CORE_THREAD
    
      PERFORM_CORE_NO_THREAD
    """
    PERFORM_CORE_NO_THREAD: typing.ClassVar[performs_mode_t]
    PERFORM_CORE_THREAD: typing.ClassVar[performs_mode_t]
    __members__: typing.ClassVar[dict[str, performs_mode_t]]
    @typing.overload
    def __eq__(self: performs_mode_t, other: performs_mode_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: performs_mode_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: performs_mode_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: performs_mode_t) -> int:
        ...
    def __init__(self: performs_mode_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: performs_mode_t) -> int:
        ...
    @typing.overload
    def __ne__(self: performs_mode_t, other: performs_mode_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: performs_mode_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: performs_mode_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: performs_mode_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class discovery_state_t:
    """
    Members:
    
      discovery_off
    
      discovery_sender_only
    
      discovery_receiver_only
    
      discovery_full
    """
    __members__: typing.ClassVar[dict[str, discovery_state_t]]
    discovery_full: typing.ClassVar[discovery_state_t]
    discovery_off: typing.ClassVar[discovery_state_t]
    discovery_receiver_only: typing.ClassVar[discovery_state_t]
    discovery_sender_only: typing.ClassVar[discovery_state_t]
    @typing.overload
    def __eq__(self: discovery_state_t, other: discovery_state_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: discovery_state_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: discovery_state_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: discovery_state_t) -> int:
        ...
    def __init__(self: discovery_state_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: discovery_state_t) -> int:
        ...
    @typing.overload
    def __ne__(self: discovery_state_t, other: discovery_state_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: discovery_state_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: discovery_state_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: discovery_state_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class ddo_policy_t:
    """
    Members:
    
      ddo_policy_skip_on_failure
    
      ddo_policy_retry_on_failure
    
      ddo_policy_exponential_backoff_retry_on_failure
    """
    __members__: typing.ClassVar[dict[str, ddo_policy_t]]
    ddo_policy_exponential_backoff_retry_on_failure: typing.ClassVar[ddo_policy_t]
    ddo_policy_retry_on_failure: typing.ClassVar[ddo_policy_t]
    ddo_policy_skip_on_failure: typing.ClassVar[ddo_policy_t]
    @typing.overload
    def __eq__(self: ddo_policy_t, other: ddo_policy_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: ddo_policy_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: ddo_policy_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: ddo_policy_t) -> int:
        ...
    def __init__(self: ddo_policy_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: ddo_policy_t) -> int:
        ...
    @typing.overload
    def __ne__(self: ddo_policy_t, other: ddo_policy_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: ddo_policy_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: ddo_policy_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: ddo_policy_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class option_t:
    """
    Members:
    
      option_set_ddo_rx_buffer_size
    
      option_set_ddo_tx_buffer_size
    
      option_set_rt_buffer_size
    
      option_set_max_ddo_retry
    
      option_enable_auto_route_on_push_failure
    
      option_set_route_timeout
    
      option_set_route_ttl
    
      option_set_packet_status_queue_size
    
      option_set_fetch_timeout
    """
    __members__: typing.ClassVar[dict[str, option_t]]
    option_enable_auto_route_on_push_failure: typing.ClassVar[option_t]
    option_set_ddo_rx_buffer_size: typing.ClassVar[option_t]
    option_set_ddo_tx_buffer_size: typing.ClassVar[option_t]
    option_set_fetch_timeout: typing.ClassVar[option_t]
    option_set_max_ddo_retry: typing.ClassVar[option_t]
    option_set_packet_status_queue_size: typing.ClassVar[option_t]
    option_set_route_timeout: typing.ClassVar[option_t]
    option_set_route_ttl: typing.ClassVar[option_t]
    option_set_rt_buffer_size: typing.ClassVar[option_t]
    @typing.overload
    def __eq__(self: option_t, other: option_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: option_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: option_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: option_t) -> int:
        ...
    def __init__(self: option_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: option_t) -> int:
        ...
    @typing.overload
    def __ne__(self: option_t, other: option_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: option_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: option_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: option_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class accept_request_policy_t:
    """
    Members:
    
      trust_none
    
      trust_mapped_only
    
      trust_mapped_and_same_network
    
      trust_mapped_and_routed
    
      trust_mapped_and_routed_and_same_network
    
      trust_all
    """
    __members__: typing.ClassVar[dict[str, accept_request_policy_t]]
    trust_all: typing.ClassVar[accept_request_policy_t]
    trust_mapped_and_routed: typing.ClassVar[accept_request_policy_t]
    trust_mapped_and_routed_and_same_network: typing.ClassVar[accept_request_policy_t]
    trust_mapped_and_same_network: typing.ClassVar[accept_request_policy_t]
    trust_mapped_only: typing.ClassVar[accept_request_policy_t]
    trust_none: typing.ClassVar[accept_request_policy_t]
    @typing.overload
    def __eq__(self: accept_request_policy_t, other: accept_request_policy_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: accept_request_policy_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: accept_request_policy_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: accept_request_policy_t) -> int:
        ...
    def __init__(self: accept_request_policy_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: accept_request_policy_t) -> int:
        ...
    @typing.overload
    def __ne__(self: accept_request_policy_t, other: accept_request_policy_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: accept_request_policy_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: accept_request_policy_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: accept_request_policy_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class stream_type:
    """
    Members:
    
      STREAM_OPEN
    
      STREAM_DATA
    
      STREAM_CLOSE
    """
    STREAM_CLOSE: typing.ClassVar[stream_type]
    STREAM_DATA: typing.ClassVar[stream_type]
    STREAM_OPEN: typing.ClassVar[stream_type]
    __members__: typing.ClassVar[dict[str, stream_type]]
    @typing.overload
    def __eq__(self: stream_type, other: stream_type) -> bool:
        ...
    @typing.overload
    def __eq__(self: stream_type, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: stream_type, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: stream_type) -> int:
        ...
    def __init__(self: stream_type, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: stream_type) -> int:
        ...
    @typing.overload
    def __ne__(self: stream_type, other: stream_type) -> bool:
        ...
    @typing.overload
    def __ne__(self: stream_type, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: stream_type, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: stream_type, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class syscode_t:
    """
    Members:
    
      ___undefined
    
      _cor_dme_sended
    
      _cor_dme_received
    
      _cor_dme_routed
    
      _cor_rx_buffer_count
    
      _cor_tx_buffer_count
    
      _cor_rx_buffer_size
    
      _cor_tx_buffer_size
    
      _ats_delta_avg
    
      _ats_sync_counter
    
      _ats_msg_decoded
    
      _ats_msg_encoded
    """
    ___undefined: typing.ClassVar[syscode_t]
    __members__: typing.ClassVar[dict[str, syscode_t]]
    _ats_delta_avg: typing.ClassVar[syscode_t]
    _ats_msg_decoded: typing.ClassVar[syscode_t]
    _ats_msg_encoded: typing.ClassVar[syscode_t]
    _ats_sync_counter: typing.ClassVar[syscode_t]
    _cor_dme_received: typing.ClassVar[syscode_t]
    _cor_dme_routed: typing.ClassVar[syscode_t]
    _cor_dme_sended: typing.ClassVar[syscode_t]
    _cor_rx_buffer_count: typing.ClassVar[syscode_t]
    _cor_rx_buffer_size: typing.ClassVar[syscode_t]
    _cor_tx_buffer_count: typing.ClassVar[syscode_t]
    _cor_tx_buffer_size: typing.ClassVar[syscode_t]
    @typing.overload
    def __eq__(self: syscode_t, other: syscode_t) -> bool:
        ...
    @typing.overload
    def __eq__(self: syscode_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self: syscode_t, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self: syscode_t) -> int:
        ...
    def __init__(self: syscode_t, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self: syscode_t) -> int:
        ...
    @typing.overload
    def __ne__(self: syscode_t, other: syscode_t) -> bool:
        ...
    @typing.overload
    def __ne__(self: syscode_t, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self: syscode_t, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self: syscode_t, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class dperf_info_result:
    def __repr__(self: dperf_info_result) -> str:
        ...
    @property
    def local_end_timestamp(self) -> int:
        ...
    @property
    def remote_data_counter(self) -> int:
        ...
    @property
    def remote_first_timestamp(self) -> int:
        ...
    @property
    def remote_last_timestamp(self) -> int:
        ...
    @property
    def remote_pkt_counter(self) -> int:
        ...
    @property
    def sender_first_timestamp(self) -> int:
        ...
class node_info_t:
    def __repr__(self: node_info_t) -> str:
        ...
    @property
    def accept_request_policy(self) -> accept_request_policy_t:
        ...
    @property
    def ddo_policy(self) -> ddo_policy_t:
        ...
    @property
    def discovery_state(self) -> discovery_state_t:
        ...
    @property
    def linked(self) -> int:
        ...
    @property
    def lock(self) -> int:
        ...
    @property
    def net_in_sync(self) -> bool:
        ...
    @property
    def oCap_net(self) -> int:
        ...
    @property
    def power_on_time(self) -> int:
        ...
    @property
    def skey(self) -> bytes:
        ...
    @property
    def sklen(self) -> int:
        ...
class node_network_info_t:
    def __repr__(self: node_network_info_t) -> str:
        ...
class feature_rq_t:
    def __init__(self: feature_rq_t) -> None:
        ...
    def __repr__(self: feature_rq_t) -> str:
        ...
class InterfaceInfo:
    def __repr__(self: InterfaceInfo) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def status(self) -> str:
        ...
    @property
    def type(self) -> str:
        ...
class DDO:
    @typing.overload
    def __init__(self: DDO) -> None:
        ...
    @typing.overload
    def __init__(self: DDO, typeset: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __repr__(self: DDO) -> str:
        ...
    def allocatePayload(self: DDO, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @typing.overload
    def appendPayloadData(self: DDO, arg0: bytes) -> int:
        ...
    @typing.overload
    def appendPayloadData(self: DDO, arg0: collections.abc.Buffer) -> int:
        ...
    def clearPayload(self: DDO) -> None:
        ...
    def getOrigin(self: DDO) -> int:
        ...
    def getPayloadAsBinary(self: DDO) -> bytes:
        ...
    def getPayloadSize(self: DDO) -> int:
        ...
    def getTimestamp(self: DDO) -> int:
        ...
    def getTypeset(self: DDO) -> int:
        ...
    def payload_bytes(self: DDO) -> bytes:
        ...
    def payload_hex(self: DDO, max_bytes: typing.SupportsInt | typing.SupportsIndex = 0) -> str:
        ...
    def payload_text(self: DDO) -> str:
        ...
    @typing.overload
    def setPayload(self: DDO, arg0: bytes) -> int:
        ...
    @typing.overload
    def setPayload(self: DDO, arg0: collections.abc.Buffer) -> int:
        ...
    def setTypeset(self: DDO, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class IVexoApiEvent:
    """
    Base class for Vexo event handlers
    """
    def __init__(self: IVexoApiEvent) -> None:
        """
        Base class for Vexo event handlers
        """
    # A subclass defines these; the engine calls them on its own threads.
    def dinAccepted(self, din: int) -> None: ...
    def ddoReceived(self, size: int, typeset: int, origin: int) -> None: ...
    def frisbeeReceived(self, din: int) -> None: ...
    def nodeStateReceived(self, din: int) -> None: ...
    def atsSyncCompleted(self, din: int) -> None: ...
    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None: ...
    def networkDiscovered(self, din: int, sid: int, link: link_t) -> None: ...
    def nodeConnectedToNetwork(self, sid: int, din: int) -> None: ...
    def streamInfoReceived(self, din: int, kind: stream_type, stream_id: int) -> None: ...
class IConfigStorage:
    """
    Base class for a record store that VexoWrapper.backup / restore write to and
    read from. A subclass defines:
    
      open(mode, a, b)     mode 0: start a new backup, 1: open one for reading; a
                           and b are the arguments given to backup / restore.
      write(key, data)     store record `key` (bytes); keys come in order from 0.
      read(key, length)    return record `key` as bytes of exactly `length`; None
                           (or other bytes) when there is no such record.
      close()              end the access; after writing, commit the backup.
      recordCount()        optional: how many records the store holds after open
                           for reading, so that restore can check every count.
    
    A method reports failure by returning False (None counts as success) or by
    raising; an exception is raised again by the backup / restore call.
    """
    MODE_READ: typing.ClassVar[int] = 1
    MODE_WRITE: typing.ClassVar[int] = 0
    def __init__(self: IConfigStorage) -> None:
        ...
    # A subclass defines these; backup and restore call them.
    def open(self, mode: int, a: int, b: int) -> bool | None: ...
    def write(self, key: int, data: bytes) -> bool | None: ...
    def read(self, key: int, length: int) -> bytes | None: ...
    def close(self) -> bool | None: ...
    def recordCount(self) -> int: ...
class VexoWrapper:
    def __init__(self: VexoWrapper, config: str | None = None, eventHandler: IVexoApiEvent | None = None) -> None:
        ...
    def addNodeFeatures(self: VexoWrapper, features: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    def availablesPull(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> tuple[vexo_error_t, int]:
        ...
    @typing.overload
    def backup(self: VexoWrapper, path: os.PathLike | str | bytes) -> vexo_error_t:
        """
        Saves the local node's state to the file at `path` (str or os.PathLike):
        its status record (sid, din, policies), the enabled drivers, the channels,
        every known node with its channels and the DDOs not yet pulled, the user DDOs
        still waiting to be sent, and the features. The file is replaced only once
        the new one is complete. May be called while the engine threads run.
        
        Returns ERROR_NONE, or ERROR_UNKNOWN when the file cannot be written.
        """
    @typing.overload
    def backup(self: VexoWrapper, storage: IConfigStorage, a: typing.SupportsInt | typing.SupportsIndex = 0, b: typing.SupportsInt | typing.SupportsIndex = 0) -> vexo_error_t:
        """
        Saves the same state as records of an IConfigStorage subclass; `a` and `b`
        are passed to its open. Returns ERROR_NONE, or ERROR_UNKNOWN when the storage
        cannot be opened, refuses a record or fails to commit. An exception raised by
        a storage method is raised again here.
        """
    def ddoPayloadAsCString(self: VexoWrapper, ddo: DDO) -> str:
        ...
    def ddoPayloadAsHex(self: VexoWrapper, ddo: DDO, max_bytes: typing.SupportsInt | typing.SupportsIndex = 0) -> str:
        ...
    def ddoPayloadAsString(self: VexoWrapper, ddo: DDO) -> str:
        ...
    def doEnd(self: VexoWrapper) -> vexo_error_t:
        ...
    def doInit(self: VexoWrapper, sid: typing.SupportsInt | typing.SupportsIndex, din: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    def doPerform(self: VexoWrapper, mode: performs_mode_t) -> vexo_error_t:
        ...
    def doReset(self: VexoWrapper) -> vexo_error_t:
        ...
    def doStatisticsReset(self: VexoWrapper) -> bool:
        ...
    def enableDriver(self: VexoWrapper, link: link_t, driver: str) -> vexo_error_t:
        ...
    def errorToString(self: VexoWrapper, arg0: vexo_error_t) -> str:
        ...
    def fetch(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, opts: typing.SupportsInt | typing.SupportsIndex) -> node_info_t:
        ...
    def getActiveInterfaces(self: VexoWrapper) -> list[str]:
        ...
    def getAllNodes(self: VexoWrapper, sid: typing.SupportsInt | typing.SupportsIndex) -> list[int]:
        ...
    def getInfos(self: VexoWrapper) -> str:
        ...
    def getNodeFeatures(self: VexoWrapper) -> list[int]:
        ...
    def getStatus(self: VexoWrapper) -> node_info_t:
        ...
    def getSyncedTimestamp(self: VexoWrapper) -> int:
        ...
    def getSystemStatistics(self: VexoWrapper, label: syscode_t) -> int:
        ...
    def getVersion(self: VexoWrapper) -> str:
        ...
    def listAvailableDrivers(self: VexoWrapper) -> str:
        ...
    def listNodes(self: VexoWrapper) -> list[node_network_info_t]:
        ...
    def listSystemInterfaces(self: VexoWrapper) -> list[InterfaceInfo]:
        ...
    def listTypesets(self: VexoWrapper) -> list[int]:
        ...
    def locate(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, timeout: typing.SupportsInt | typing.SupportsIndex = 1000, ttl: typing.SupportsInt | typing.SupportsIndex = 10) -> vexo_error_t:
        ...
    @typing.overload
    def map(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    @typing.overload
    def map(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, link: link_t, uri: str) -> vexo_error_t:
        ...
    @typing.overload
    def map(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, link: link_t, uri: str, securityKey: str) -> vexo_error_t:
        ...
    def nodeHasFeature(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, feature: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    def pull(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> tuple[vexo_error_t, DDO | None]:
        ...
    def pullMany(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, max: typing.SupportsInt | typing.SupportsIndex = 1024, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 0) -> list[tuple[int, bytes]]:
        """
        Takes up to `max` of the oldest DDOs received from `din` and returns them
        as a list of (typeset, payload bytes) in arrival order, empty when none is
        there. With `timeout_ms` > 0 an empty queue is first waited for, up to that
        many milliseconds. An unknown node gives an empty list (availablesPull tells
        ERROR_DIN_UNKNOWN). No handler is needed: a handler that does not define
        ddoReceived costs the received DDOs nothing.
        """
    def pullPayload(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> tuple[vexo_error_t, int | None, bytes | None]:
        ...
    @typing.overload
    def push(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, ddo: DDO) -> vexo_error_t:
        ...
    @typing.overload
    def push(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, typeset: typing.SupportsInt | typing.SupportsIndex, payload: collections.abc.Buffer) -> vexo_error_t:
        """
        Queues one payload (bytes, bytearray or another contiguous buffer) for
        `din` with the given user typeset, as push(din, DDO(typeset)) with that
        payload would, without making a DDO object. Returns the same codes as push.
        """
    def pushMany(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex, typeset: typing.SupportsInt | typing.SupportsIndex, payloads: collections.abc.Sequence[collections.abc.Buffer], timeout_ms: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[vexo_error_t, int]:
        """
        Queues the payloads of `payloads` (a list or tuple of bytes-like objects)
        for `din`, each as push(din, typeset, payload) would, in their order, taking
        the engine's locks once for many instead of once each.

        Stops at the first payload refused. When the TX queue is full, waits up to
        `timeout_ms` milliseconds for the send thread to make room (only while the
        engine threads run) before giving up with ERROR_TX_QUEUE_FULL.

        Returns (code, count): `count` payloads were queued, and `code` is
        ERROR_NONE when all of them were, otherwise why payloads[count] was refused
        (ERROR_TX_QUEUE_FULL, ERROR_INVALID_DME, ERROR_INVALID_USER_TYPESET,
        ERROR_DIN_UNKNOWN). The rest can be pushed again from index `count`.
        """
    def remove(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    @typing.overload
    def restore(self: VexoWrapper, path: os.PathLike | str | bytes) -> vexo_error_t:
        """
        Loads a state saved by backup from the file at `path` into this node:
        re-initialises it with the saved sid and din (which are then mapped to the
        loopback, as doInit does), enables the saved drivers (one already enabled for
        the same URI is kept), adds the saved channels, nodes and unpulled DDOs, and
        queues the saved user DDOs again. The buffer counters count what was added.
        Call it before doPerform(PERFORM_CORE_THREAD), or after
        doPerform(PERFORM_CORE_NO_THREAD) has stopped the engine threads.
        
        Returns ERROR_NONE, or:
          ERROR_UNKNOWN                   the file cannot be read
          ERROR_INVALID_DME               damaged, truncated, of another format
                                          version, or inconsistent
          ERROR_THREADS_ALREADY_STARTED   the engine threads are running
          ERROR_CORE_ALREADY_INITIALIZED  the node is in a network
          ERROR_CANNOT_MAP_NODE           no room left for the saved channels
          ERROR_CANNOT_INITIALIZE         a saved driver cannot be enabled
        Nothing changes on any of these errors, except that with
        ERROR_CANNOT_INITIALIZE drivers enabled before the failing one stay enabled.
        """
    @typing.overload
    def restore(self: VexoWrapper, storage: IConfigStorage, a: typing.SupportsInt | typing.SupportsIndex = 0, b: typing.SupportsInt | typing.SupportsIndex = 0) -> vexo_error_t:
        """
        Loads the same state from the records of an IConfigStorage subclass; `a`
        and `b` are passed to its open. Results as for a file (ERROR_UNKNOWN when the
        storage cannot be opened). An exception raised by a storage method is raised
        again here.
        """
    def sendStatus(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    def setAcceptRequestsLevel(self: VexoWrapper, policy_level: accept_request_policy_t) -> None:
        ...
    def setDDOPolicy(self: VexoWrapper, policy: ddo_policy_t) -> vexo_error_t:
        ...
    def setDiscoveryState(self: VexoWrapper, mode: discovery_state_t) -> None:
        ...
    def setEventHandler(self: VexoWrapper, event: IVexoApiEvent) -> None:
        ...
    def setOptions(self: VexoWrapper, option: option_t, val: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    @typing.overload
    def setupNode(self: VexoWrapper, sid: typing.SupportsInt | typing.SupportsIndex, din: typing.SupportsInt | typing.SupportsIndex, link: link_t, uri: str) -> vexo_error_t:
        ...
    @typing.overload
    def setupNode(self: VexoWrapper, setupFilePath: str) -> vexo_error_t:
        ...
    def status(self: VexoWrapper, din: typing.SupportsInt | typing.SupportsIndex) -> node_info_t:
        ...
    def discovery(self: VexoWrapper) -> vexo_error_t:
        ...
    def discoveryLink(self: VexoWrapper, link: link_t) -> vexo_error_t:
        ...
    def discoverySid(self: VexoWrapper, sid: typing.SupportsInt | typing.SupportsIndex) -> vexo_error_t:
        ...
    def join(self: VexoWrapper, sid: typing.SupportsInt | typing.SupportsIndex = 0, link: link_t = ..., timeout: typing.SupportsInt | typing.SupportsIndex = 5000) -> vexo_error_t:
        ...
    def unbindNetwork(self: VexoWrapper) -> vexo_error_t:
        ...
def getLogLevel() -> int:
    """
    The minimum level of printed log lines.
    """
def getMaxPayloadSize() -> int:
    """
    Largest DDO payload (bytes) this process sends or accepts.
    """
def setLogLevel(level: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Drop log lines below level (0 INFO, 1 WARNING, 2 ERROR); 3 silences the log.
    """
def setMaxPayloadSize(size: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Largest DDO payload (bytes) this process sends or accepts; 16 MiB by default.
    
    A push of a larger payload returns ERROR_INVALID_DME at once, and a peer declaring a larger one
    has its channel closed. Set the same value on every node that exchanges such payloads.
    """
ERROR_ATS_NOT_SYNCED: vexo_error_t
ERROR_CANNOT_CREATE_NODE: vexo_error_t
ERROR_CANNOT_INITIALIZE: vexo_error_t
ERROR_CANNOT_MAP_NODE: vexo_error_t
ERROR_CHANNEL_FAILURE: vexo_error_t
ERROR_CORE_ALREADY_INITIALIZED: vexo_error_t
ERROR_CORE_STOPPED: vexo_error_t
ERROR_DIN_ALREADY_EXIST: vexo_error_t
ERROR_DIN_UNKNOWN: vexo_error_t
ERROR_DISCOVERY_DISABLED: vexo_error_t
ERROR_INVALID_DME: vexo_error_t
ERROR_INVALID_USER_TYPESET: vexo_error_t
ERROR_NONE: vexo_error_t
ERROR_NOT_IMPLEMENTED: vexo_error_t
ERROR_NO_DDO_PRESENT: vexo_error_t
ERROR_POLICY_STRICT_ENABLED: vexo_error_t
ERROR_SEND_DDO: vexo_error_t
ERROR_THREADS_ALREADY_STARTED: vexo_error_t
ERROR_TX_QUEUE_FULL: vexo_error_t
ERROR_UNKNOWN: vexo_error_t
MAX_LINKS: link_t
PERFORM_CORE_NO_THREAD: performs_mode_t
PERFORM_CORE_THREAD: performs_mode_t
STREAM_CLOSE: stream_type
STREAM_DATA: stream_type
STREAM_OPEN: stream_type
_LINK_BLE: link_t
_LINK_INET4: link_t
_LINK_LORA: link_t
_LINK_MQTT5: link_t
_LINK_NONE: link_t
_LINK_RAW: link_t
_LINK_UART: link_t
_LINK_VEXO: link_t
_LINK_ZIGBEE: link_t
___undefined: syscode_t
_ats_delta_avg: syscode_t
_ats_msg_decoded: syscode_t
_ats_msg_encoded: syscode_t
_ats_sync_counter: syscode_t
_cor_dme_received: syscode_t
_cor_dme_routed: syscode_t
_cor_dme_sended: syscode_t
_cor_rx_buffer_count: syscode_t
_cor_rx_buffer_size: syscode_t
_cor_tx_buffer_count: syscode_t
_cor_tx_buffer_size: syscode_t
ddo_policy_exponential_backoff_retry_on_failure: ddo_policy_t
ddo_policy_retry_on_failure: ddo_policy_t
ddo_policy_skip_on_failure: ddo_policy_t
discovery_full: discovery_state_t
discovery_off: discovery_state_t
discovery_receiver_only: discovery_state_t
discovery_sender_only: discovery_state_t
option_enable_auto_route_on_push_failure: option_t
option_set_ddo_rx_buffer_size: option_t
option_set_ddo_tx_buffer_size: option_t
option_set_fetch_timeout: option_t
option_set_max_ddo_retry: option_t
option_set_packet_status_queue_size: option_t
option_set_route_timeout: option_t
option_set_route_ttl: option_t
option_set_rt_buffer_size: option_t
trust_all: accept_request_policy_t
trust_mapped_and_routed: accept_request_policy_t
trust_mapped_and_routed_and_same_network: accept_request_policy_t
trust_mapped_and_same_network: accept_request_policy_t
trust_mapped_only: accept_request_policy_t
trust_none: accept_request_policy_t
