/*
 * Registers the engine's enums and plain record types as Python classes. While it registers
 * vexo_error_t, it fills a fixed table, indexed by error code, with references to that enum's
 * Python members. cachedErrorMember can then turn a code into its member by indexing instead of
 * searching. Records are exposed read-only. node_info_t is served through NodeRecord, whose get()
 * returns a node_info_t value that each property reads.
 */
#include <string>

#include "bindings.h"
#include "node.h"
#include "vexo_types.h"

namespace py = pybind11;

namespace vexo::bindings {

namespace {
// Members by code; set once at import, kept for the life of the process.
constexpr int kErrorCodes = 32;
// Slot i holds a reference to the member whose value is i, or null when no member has that value.
// With 32 slots, only codes 0 to 31 can be cached.
PyObject* errorMembers[kErrorCodes] = {};
}  // namespace

// The returned pointer is borrowed: the table keeps its own reference, so a caller that keeps the
// member must add one. A negative code, a code of 32 or more, a code without a member, or any call
// before bindTypes has run returns null.
PyObject* cachedErrorMember(vexo_error_t code) {
  const int i = static_cast<int>(code);
  return i >= 0 && i < kErrorCodes ? errorMembers[i] : nullptr;
}

void bindTypes(py::module_& m) {
  // The enum is kept in a variable so that its __members__ can be walked once all values have been
  // added.
  auto errors = py::enum_<vexo_error_t>(m, "vexo_error_t");
  errors
      .value("ERROR_NONE", ERROR_NONE)
      .value("ERROR_CORE_ALREADY_INITIALIZED", ERROR_CORE_ALREADY_INITIALIZED)
      .value("ERROR_CORE_STOPPED", ERROR_CORE_STOPPED)
      .value("ERROR_CANNOT_INITIALIZE", ERROR_CANNOT_INITIALIZE)
      .value("ERROR_CANNOT_CREATE_NODE", ERROR_CANNOT_CREATE_NODE)
      .value("ERROR_DIN_ALREADY_EXIST", ERROR_DIN_ALREADY_EXIST)
      .value("ERROR_CANNOT_MAP_NODE", ERROR_CANNOT_MAP_NODE)
      .value("ERROR_INVALID_USER_TYPESET", ERROR_INVALID_USER_TYPESET)
      .value("ERROR_SEND_DDO", ERROR_SEND_DDO)
      .value("ERROR_NO_DDO_PRESENT", ERROR_NO_DDO_PRESENT)
      .value("ERROR_DIN_UNKNOWN", ERROR_DIN_UNKNOWN)
      .value("ERROR_CHANNEL_FAILURE", ERROR_CHANNEL_FAILURE)
      .value("ERROR_ATS_NOT_SYNCED", ERROR_ATS_NOT_SYNCED)
      .value("ERROR_DISCOVERY_DISABLED", ERROR_DISCOVERY_DISABLED)
      .value("ERROR_POLICY_STRICT_ENABLED", ERROR_POLICY_STRICT_ENABLED)
      .value("ERROR_INVALID_DME", ERROR_INVALID_DME)
      .value("ERROR_THREADS_ALREADY_STARTED", ERROR_THREADS_ALREADY_STARTED)
      .value("ERROR_NOT_IMPLEMENTED", ERROR_NOT_IMPLEMENTED)
      .value("ERROR_TX_QUEUE_FULL", ERROR_TX_QUEUE_FULL)
      .value("ERROR_UNKNOWN", ERROR_UNKNOWN)
      .export_values();
  for (auto item : py::dict(errors.attr("__members__"))) {
    const int code = item.second.attr("value").cast<int>();
    // reinterpret_borrow adds a reference and release() hands it to the table without dropping it.
    // Each cached slot therefore owns one reference that is never released, which keeps the member
    // alive for the process. A member whose value falls outside 0 to 31 is left out of the table.
    if (code >= 0 && code < kErrorCodes) errorMembers[code] = py::reinterpret_borrow<py::object>(item.second).release().ptr();
  }

  // MAX_LINKS is bound as a member next to the real links. export_values also makes each name a
  // module attribute, so m._LINK_INET4 works as well as m.link_t._LINK_INET4.
  py::enum_<link_t>(m, "link_t")
      .value("_LINK_NONE", _LINK_NONE)
      .value("_LINK_VEXO", _LINK_VEXO)
      .value("_LINK_INET4", _LINK_INET4)
      .value("_LINK_LORA", _LINK_LORA)
      .value("_LINK_BLE", _LINK_BLE)
      .value("_LINK_MQTT5", _LINK_MQTT5)
      .value("_LINK_UART", _LINK_UART)
      .value("_LINK_ZIGBEE", _LINK_ZIGBEE)
      .value("_LINK_RAW", _LINK_RAW)
      .value("MAX_LINKS", MAX_LINKS)
      .export_values();

  // This and the enums below only map names to the engine's constants; the Python code reads and
  // passes them, and nothing here checks them.
  py::enum_<performs_mode_t>(m, "performs_mode_t")
      .value("PERFORM_CORE_THREAD", PERFORM_CORE_THREAD)
      .value("PERFORM_CORE_NO_THREAD", PERFORM_CORE_NO_THREAD)
      .export_values();

  py::enum_<discovery_state_t>(m, "discovery_state_t")
      .value("discovery_off", discovery_off)
      .value("discovery_sender_only", discovery_sender_only)
      .value("discovery_receiver_only", discovery_receiver_only)
      .value("discovery_full", discovery_full)
      .export_values();

  py::enum_<ddo_policy_t>(m, "ddo_policy_t")
      .value("ddo_policy_skip_on_failure", ddo_policy_skip_on_failure)
      .value("ddo_policy_retry_on_failure", ddo_policy_retry_on_failure)
      .value("ddo_policy_exponential_backoff_retry_on_failure",
             ddo_policy_exponential_backoff_retry_on_failure)
      .export_values();

  py::enum_<option_t>(m, "option_t")
      .value("option_set_ddo_rx_buffer_size", option_set_ddo_rx_buffer_size)
      .value("option_set_ddo_tx_buffer_size", option_set_ddo_tx_buffer_size)
      .value("option_set_rt_buffer_size", option_set_rt_buffer_size)
      .value("option_set_max_ddo_retry", option_set_max_ddo_retry)
      .value("option_enable_auto_route_on_push_failure", option_enable_auto_route_on_push_failure)
      .value("option_set_route_timeout", option_set_route_timeout)
      .value("option_set_route_ttl", option_set_route_ttl)
      .value("option_set_packet_status_queue_size", option_set_packet_status_queue_size)
      .value("option_set_fetch_timeout", option_set_fetch_timeout)
      .export_values();

  py::enum_<accept_request_policy_t>(m, "accept_request_policy_t")
      .value("trust_none", trust_none)
      .value("trust_mapped_only", trust_mapped_only)
      .value("trust_mapped_and_same_network", trust_mapped_and_same_network)
      .value("trust_mapped_and_routed", trust_mapped_and_routed)
      .value("trust_mapped_and_routed_and_same_network", trust_mapped_and_routed_and_same_network)
      .value("trust_all", trust_all)
      .export_values();

  py::enum_<stream_type>(m, "stream_type")
      .value("STREAM_OPEN", STREAM_OPEN)
      .value("STREAM_DATA", STREAM_DATA)
      .value("STREAM_CLOSE", STREAM_CLOSE)
      .export_values();

  py::enum_<syscode_t>(m, "syscode_t")
      .value("___undefined", ___undefined)
      .value("_cor_dme_sended", _cor_dme_sended)
      .value("_cor_dme_received", _cor_dme_received)
      .value("_cor_dme_routed", _cor_dme_routed)
      .value("_cor_rx_buffer_count", _cor_rx_buffer_count)
      .value("_cor_tx_buffer_count", _cor_tx_buffer_count)
      .value("_cor_rx_buffer_size", _cor_rx_buffer_size)
      .value("_cor_tx_buffer_size", _cor_tx_buffer_size)
      .value("_ats_delta_avg", _ats_delta_avg)
      .value("_ats_sync_counter", _ats_sync_counter)
      .value("_ats_msg_decoded", _ats_msg_decoded)
      .value("_ats_msg_encoded", _ats_msg_encoded)
      .export_values();

  // No constructor is bound, so Python code cannot create a dperf_info_result; it gets one only as
  // a value returned from C++. Every field is read-only.
  py::class_<dperf_info_result>(m, "dperf_info_result")
      .def_readonly("sender_first_timestamp", &dperf_info_result::sender_first_timestamp)
      .def_readonly("local_end_timestamp", &dperf_info_result::local_end_timestamp)
      .def_readonly("remote_first_timestamp", &dperf_info_result::remote_first_timestamp)
      .def_readonly("remote_last_timestamp", &dperf_info_result::remote_last_timestamp)
      .def_readonly("remote_pkt_counter", &dperf_info_result::remote_pkt_counter)
      .def_readonly("remote_data_counter", &dperf_info_result::remote_data_counter)
      .def("__repr__", [](const dperf_info_result& r) {
        // The repr shows only the two remote counters; the timestamps stay reachable through their
        // attributes.
        return "<doviraver.dperf_info_result remote_pkt_counter=" +
               std::to_string(r.remote_pkt_counter) +
               " remote_data_counter=" + std::to_string(r.remote_data_counter) + ">";
      });

  // One Python class for the local record (a copy) and for the records the
  // node map holds (the node's own, live: each attribute reads it afresh).
  py::class_<NodeRecord, NodeRecordRef>(m, "node_info_t")
      .def_property_readonly("power_on_time", [](const NodeRecord& r) { return r.get().power_on_time; })
      .def_property_readonly("linked", [](const NodeRecord& r) { return r.get().linked; })
      .def_property_readonly("lock", [](const NodeRecord& r) { return r.get().lock; })
      .def_property_readonly("sklen", [](const NodeRecord& r) { return r.get().sklen; })
      .def_property_readonly("accept_request_policy",
                             [](const NodeRecord& r) {
                               // The record stores these policies as plain integers. The casts
                               // hand them to Python as members of the enums bound above, so
                               // callers can compare them with names such as trust_all.
                               return static_cast<accept_request_policy_t>(r.get().accept_request_policy);
                             })
      .def_property_readonly("ddo_policy",
                             [](const NodeRecord& r) { return static_cast<ddo_policy_t>(r.get().ddo_policy); })
      .def_property_readonly(
          "discovery_state",
          [](const NodeRecord& r) { return static_cast<discovery_state_t>(r.get().discovery_state); })
      .def_property_readonly("oCap_net", [](const NodeRecord& r) { return r.get().oCap_net; })
      .def_property_readonly("net_in_sync", [](const NodeRecord& r) { return r.get().net_in_sync; })
      .def_property_readonly("skey",
                             [](const NodeRecord& r) {
                               // get() is called once and kept in n, so all kSecurityKeySize key
                               // bytes come from one snapshot and are copied into a new bytes
                               // object.
                               const node_info_t n = r.get();
                               return py::bytes(reinterpret_cast<const char*>(n.skey), kSecurityKeySize);
                             })
      .def("__repr__", [](const NodeRecord& r) {
        // One snapshot serves both fields, so linked and net_in_sync in the repr always come from
        // the same reading.
        const node_info_t n = r.get();
        return "<doviraver.node_info_t linked=" + std::to_string(n.linked) +
               " net_in_sync=" + (n.net_in_sync ? "true" : "false") + ">";
      });

  // node_network_info_t has no fields and no constructor in Python. It can only be received from
  // C++ and passed back, and its repr carries no contents.
  py::class_<node_network_info_t>(m, "node_network_info_t")
      .def("__repr__", [](const node_network_info_t&) { return "<doviraver.node_network_info_t>"; });

  // Unlike node_network_info_t, feature_rq_t has a default constructor, so Python code can create
  // an empty one to pass into C++; it still has no fields visible to Python.
  py::class_<feature_rq_t>(m, "feature_rq_t")
      .def(py::init<>())
      .def("__repr__", [](const feature_rq_t&) { return "<doviraver.feature_rq_t>"; });

  // The three fields are read-only; reading one returns a Python str converted from the C++
  // string, and assigning to it raises AttributeError.
  py::class_<InterfaceInfo>(m, "InterfaceInfo")
      .def_readonly("name", &InterfaceInfo::name)
      .def_readonly("type", &InterfaceInfo::type)
      .def_readonly("status", &InterfaceInfo::status)
      .def("__repr__", [](const InterfaceInfo& i) {
        // name, type and status are joined with + to build the repr, so the repr shows their text
        // exactly as stored, with no quoting.
        return "<doviraver.InterfaceInfo name=" + i.name + " type=" + i.type +
               " status=" + i.status + ">";
      });
}

}  // namespace vexo::bindings
