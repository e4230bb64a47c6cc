// VexoWrapper: the Python face of one VexoAPI. Conversion only. Every call
// that may wait on the engine runs with the interpreter lock released, so an
// engine thread delivering an event to Python is never blocked by a host
// thread that waits for the engine. The calls that only queue or take data
// (push, pull and the like, without a timeout) keep the lock: no engine
// thread holds a lock they take while it waits for the interpreter, and
// handing the interpreter over on every call costs more than the call.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind_events.h"
#include "bind_storage.h"
#include "bindings.h"
#include "buffer.h"
#include "agent.h"
#include "vexo.h"

namespace py = pybind11;

namespace vexo::api {

// Owns one engine and the Python object of its current handler. Every method bound below reaches
// the engine through api(), and the engine is released only by this object's destructor.
class VexoWrapper {
 public:
  // The engine is created at once, with the engine-side reference that handlerRef makes from the
  // same object handler_ keeps. A handler argument of None arrives here as py::none() from
  // handlerObject.
  explicit VexoWrapper(const py::object& handler)
      : handler_(handler), api_(std::make_unique<VexoAPI>(bindings::handlerRef(handler), "ROVURO_V22")) {}

  ~VexoWrapper() {
    // Stopping joins engine threads that may be waiting for the interpreter.
    py::gil_scoped_release release;
    // Resetting explicitly inside the release scope is needed. If the member destructor did it
    // after the body, the engine would be destroyed with the interpreter lock held again.
    api_.reset();
  }

  VexoAPI& api() { return *api_; }
  // handler_ is replaced and handlerRef is built while the lock is still held, because both touch
  // Python reference counts. Replacing handler_ drops the previous handler object here, under the
  // lock. Only the engine call, which may wait on engine threads, runs unlocked.
  void setHandler(const py::object& handler) {
    handler_ = handler;
    std::shared_ptr<IVexoApiEvent> ref = bindings::handlerRef(handler);
    py::gil_scoped_release release;
    api_->setEventHandler(std::move(ref));
  }
  // Returned by reference, so setupNode(path) writes the drivers straight into the wrapper-owned
  // vector, which outlives the call.
  std::vector<std::pair<int32_t, std::string>>& setupDrivers() { return setupDrivers_; }

 private:
  py::object handler_;  // the handler given last; the engine holds its own reference
  std::unique_ptr<VexoAPI> api_;
  // Filled by the setupNode overload that reads a setup file, which is its only writer in this
  // file.
  std::vector<std::pair<int32_t, std::string>> setupDrivers_;
};

}  // namespace vexo::api

namespace vexo::bindings {

namespace {

using api::VexoWrapper;
using release = py::call_guard<py::gil_scoped_release>;

// Docstrings attached to the backup and restore overloads below; Python shows them through help().
constexpr const char* kBackupDoc = R"doc(Saves the local node's state to the file at `path` (str or os.PathLike):
its status record (sid, din, policies), the enabled drivers, the channels,
every known node with its channels and the DDOs not yet pulled, the user DDOs
still waiting to be sent, and the features. The file is replaced only once
the new one is complete. May be called while the engine threads run.

Returns ERROR_NONE, or ERROR_UNKNOWN when the file cannot be written.)doc";

constexpr const char* kBackupStorageDoc = R"doc(Saves the same state as records of an IConfigStorage subclass; `a` and `b`
are passed to its open. Returns ERROR_NONE, or ERROR_UNKNOWN when the storage
cannot be opened, refuses a record or fails to commit. An exception raised by
a storage method is raised again here.)doc";

constexpr const char* kRestoreDoc = R"doc(Loads a state saved by backup from the file at `path` into this node:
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
ERROR_CANNOT_INITIALIZE drivers enabled before the failing one stay enabled.)doc";

constexpr const char* kRestoreStorageDoc = R"doc(Loads the same state from the records of an IConfigStorage subclass; `a`
and `b` are passed to its open. Results as for a file (ERROR_UNKNOWN when the
storage cannot be opened). An exception raised by a storage method is raised
again here.)doc";

// Runs a backup or restore with the interpreter lock released (a Python
// storage takes it for each of its calls), then raises what the storage raised.
template <class Op>
vexo_error_t throughStorage(IConfigStorage& storage, Op op) {
  // r is set inside the unlocked scope and returned only after rethrowStorageError. If a storage
  // method raised, the caller gets that exception instead of the code.
  vexo_error_t r;
  {
    py::gil_scoped_release unlocked;
    r = op();
  }
  // Runs after the scope above has closed, so the lock is taken again before a Python exception is
  // raised.
  rethrowStorageError(storage);
  return r;
}

// Only a successful pull that produced an object gives a DDO, whose ownership moves to Python
// through py::cast of the unique_ptr. Any error code or empty pointer gives None, so Python sees
// (code, None).
py::object pulled(vexo_error_t code, std::unique_ptr<DDO> ddo) {
  if (code == ERROR_NONE && ddo) return py::cast(std::move(ddo));
  return py::none();
}

// The Python object of a handler the argument conversion produced (None for null).
py::object handlerObject(IVexoApiEvent* handler) {
  if (handler == nullptr) return py::none();
  // pybind11 returns the Python instance already registered for this pointer. The reference policy
  // keeps it from taking ownership of the C++ object.
  return py::cast(handler, py::return_value_policy::reference);
}

// Copies the payload into a std::string. A null payload buffer gives an empty string whatever
// getPayloadSize says. Used by pullPayload and ddoPayloadAsCString.
std::string payloadString(const DDO& ddo) {
  const uint8_t* p = ddo.getPayloadBuffer();
  return p ? std::string(reinterpret_cast<const char*>(p), ddo.getPayloadSize()) : std::string();
}

constexpr const char* kPushPayloadDoc = R"doc(Queues one payload (bytes, bytearray or another contiguous buffer) for
`din` with the given user typeset, as push(din, DDO(typeset)) with that
payload would, without making a DDO object. Returns the same codes as push.)doc";

constexpr const char* kPushManyDoc = R"doc(Queues the payloads of `payloads` (a list or tuple of bytes-like objects)
for `din`, each as push(din, typeset, payload) would, in their order, taking
the engine's locks once for many instead of once each.

Stops at the first payload refused. When the TX queue is full, waits up to
`timeout_ms` milliseconds for the send thread to make room (only while the
engine threads run) before giving up with ERROR_TX_QUEUE_FULL.

Returns (code, count): `count` payloads were queued, and `code` is
ERROR_NONE when all of them were, otherwise why payloads[count] was refused
(ERROR_TX_QUEUE_FULL, ERROR_INVALID_DME, ERROR_INVALID_USER_TYPESET,
ERROR_DIN_UNKNOWN). The rest can be pushed again from index `count`.)doc";

constexpr const char* kPullManyDoc = R"doc(Takes up to `max` of the oldest DDOs received from `din` and returns them
as a list of (typeset, payload bytes) in arrival order, empty when none is
there. With `timeout_ms` > 0 an empty queue is first waited for, up to that
many milliseconds. An unknown node gives an empty list (availablesPull tells
ERROR_DIN_UNKNOWN). No handler is needed: a handler that does not define
ddoReceived costs the received DDOs nothing.)doc";

// Borrowed views of the payloads of a batch, valid while the batch lives;
// built with the interpreter lock held, read without it.
class PayloadBatch {
 public:
  // Copying is deleted because each exported Py_buffer must be released exactly once, by the
  // destructor. A copy would release the same views twice.
  PayloadBatch() = default;
  PayloadBatch(const PayloadBatch&) = delete;
  PayloadBatch& operator=(const PayloadBatch&) = delete;
  ~PayloadBatch() {
    // Only views taken with PyObject_GetBuffer are listed here; bytes objects are read without
    // exporting a view, so they need no release. In pushMany the batch is declared before the
    // unlocked scope, so this runs with the lock held again.
    for (Py_buffer& b : buffers_) PyBuffer_Release(&b);
  }

  // Bytes are read in place; any other object must export a contiguous buffer.
  void add(py::handle item) {
    // Taking a reference first keeps the object alive while the pointer into its memory sits in
    // refs_. Another Python thread could otherwise drop it while the engine reads without the
    // lock.
    keep_.push_back(py::reinterpret_borrow<py::object>(item));
    if (PyBytes_Check(item.ptr())) {
      // bytes are immutable, so their internal storage can be read in place without the lock.
      addRef(PyBytes_AS_STRING(item.ptr()), PyBytes_GET_SIZE(item.ptr()));
      return;
    }
    Py_buffer view;
    // A non-contiguous object, such as a strided memoryview, fails here and its Python error is
    // raised. Views exported by earlier items are still released by the destructor during
    // unwinding.
    if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    // Recorded only after a successful export, so the destructor never releases a view that was
    // never obtained.
    buffers_.push_back(view);
    addRef(view.buf, view.len);
  }

  const Agent::PayloadRef* data() const { return refs_.data(); }
  size_t size() const { return refs_.size(); }

 private:
  void addRef(const void* p, Py_ssize_t n) {
    // The engine takes sizes as uint32_t. A 4294967296-byte payload is refused with ValueError
    // instead of wrapping to a size of 0.
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<uint32_t>::max())
      throw py::value_error("payload larger than 4 GiB");
    refs_.push_back({static_cast<const uint8_t*>(p), static_cast<uint32_t>(n)});
  }

  std::vector<py::object> keep_;  // the payload objects stay alive while the lock is released
  // Views exported by non-bytes objects; each is released once in the destructor.
  std::vector<Py_buffer> buffers_;
  // Pointer and size pairs in the order add was called, handed to the engine as one array.
  std::vector<Agent::PayloadRef> refs_;
};

py::tuple pushMany(VexoWrapper& w, uint64_t din, uint16_t typeset, const py::sequence& payloads,
                   uint32_t timeoutMs) {
  // The batch is built with the lock held because add calls the Python C API.
  PayloadBatch batch;
  for (py::handle item : payloads) batch.add(item);
  // accepted is returned even when r is an error, so Python knows the index to resume from.
  size_t accepted = 0;
  vexo_error_t r;
  if (timeoutMs == 0) {
    r = w.api().pushMany(din, typeset, batch.data(), batch.size(), 0, &accepted);
  } else {
    // This scope ends before the batch is destroyed, so the PyBuffer_Release calls run with the
    // lock held.
    py::gil_scoped_release unlocked;
    r = w.api().pushMany(din, typeset, batch.data(), batch.size(), timeoutMs, &accepted);
  }
  return py::make_tuple(r, accepted);
}

py::list pullMany(VexoWrapper& w, uint64_t din, size_t max, uint32_t timeoutMs) {
  std::vector<std::unique_ptr<DDO>> ddos;
  if (timeoutMs == 0) {
    // The code that pullMany returns is not looked at. The list holds whatever was placed in ddos,
    // so an unknown node and an empty queue both give [].
    w.api().pullMany(din, max, 0, &ddos);
  } else {
    py::gil_scoped_release unlocked;
    w.api().pullMany(din, max, timeoutMs, &ddos);
  }
  // Building bytes objects needs the lock, so conversion happens only after the unlocked scope has
  // closed.
  py::list out(ddos.size());
  for (size_t i = 0; i < ddos.size(); ++i) {
    const DDO& d = *ddos[i];
    const uint8_t* p = d.getPayloadBuffer();
    // A null payload buffer becomes an empty bytes object of length 0.
    PyObject* bytes = PyBytes_FromStringAndSize(p ? reinterpret_cast<const char*>(p) : "",
                                                p ? static_cast<Py_ssize_t>(d.getPayloadSize()) : 0);
    // A failed allocation leaves Python's MemoryError set, and that error is raised.
    if (bytes == nullptr) throw py::error_already_set();
    // reinterpret_steal takes over the new reference from PyBytes_FromStringAndSize, so it is
    // counted once.
    out[i] = py::make_tuple(d.getTypeset(), py::reinterpret_steal<py::bytes>(bytes));
  }
  return out;
}

}  // namespace

void bindWrapper(py::module_& m) {
  // The engine outlives the interpreter: stop its threads and drop the Python
  // handler while Python can still take them.
  VexoAPI::agent().events().setErrorReporter(&reportHandlerError);
  VexoAPI::agent().events().setDelivery(pythonDelivery());
  // atexit callbacks run while the interpreter still exists. Shutdown joins engine threads that
  // may be waiting for the lock, so the lock is released around it.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    py::gil_scoped_release unlocked;
    VexoAPI::shutdown();
  }));

  py::class_<VexoWrapper>(m, "VexoWrapper")
      // The handler arguments name their class: anything else is refused by
      // the argument conversion with a TypeError that lists the signatures.
      .def(py::init([](const std::optional<std::string>&, IVexoApiEvent* handler) {
             // The handler argument arrives as IVexoApiEvent* (nullptr for None) and is turned
             // back into its Python object, which the wrapper keeps.
             return std::make_unique<VexoWrapper>(handlerObject(handler));
           }),
           py::arg("config") = py::none(), py::arg("eventHandler") = py::none())
      .def("getActiveInterfaces", [](VexoWrapper&) { return std::vector<std::string>{}; })
      .def("listSystemInterfaces", [](VexoWrapper&) { return std::vector<InterfaceInfo>{}; })
      .def("doInit", [](VexoWrapper& w, uint64_t sid, uint64_t din) { return w.api().doInit(sid, din); },
           py::arg("sid"), py::arg("din"), release())
      .def("doPerform", [](VexoWrapper& w, performs_mode_t mode) { return w.api().doPerform(mode); },
           py::arg("mode"), release())
      .def("doEnd", [](VexoWrapper& w) { return w.api().doEnd(); }, release())
      .def("doReset", [](VexoWrapper& w) { return w.api().doReset(); }, release())
      .def("getVersion", [](VexoWrapper& w) { return std::string(w.api().getVersion()); })
      .def("getInfos", [](VexoWrapper& w) { return w.api().getInfos(); })
      .def("errorToString", [](VexoWrapper& w, vexo_error_t code) { return std::string(w.api().errorToString(code)); })
      .def("listAvailableDrivers", [](VexoWrapper& w) { return std::string(w.api().listAvailableDrivers()); })
      .def("enableDriver",
           [](VexoWrapper& w, link_t link, const std::string& driver) {
             // driver.c_str() stays valid for the call because the converted std::string outlives
             // the call guard.
             return w.api().enableDriver(link, driver.c_str());
           },
           py::arg("link"), py::arg("driver"), release())
      .def("setupNode",
           [](VexoWrapper& w, uint64_t sid, uint64_t din, link_t link, const std::string& uri) {
             return w.api().setupNode(sid, din, link, uri.c_str());
           },
           py::arg("sid"), py::arg("din"), py::arg("link"), py::arg("uri"), release())
      .def("setupNode",
           [](VexoWrapper& w, const std::string& path) {
             py::gil_scoped_release unlocked;
             // The lock is released inside the body; the path was already converted to a
             // std::string while the lock was held.
             return w.api().setupNode(path, &w.setupDrivers());
           },
           py::arg("setupFilePath"))
      .def("getStatus", [](VexoWrapper& w) { return std::make_shared<NodeRecord>(w.api().getStatus()); }, release())
      .def("status", [](VexoWrapper& w, uint64_t din) { return w.api().status(din); }, py::arg("din"), release())
      .def("fetch", [](VexoWrapper& w, uint64_t din, int32_t opts) { return w.api().fetch(din, opts); },
           py::arg("din"), py::arg("opts"), release())
      .def("listNodes", [](VexoWrapper& w) { return w.api().listNodes(); }, release())
      .def("doStatisticsReset", [](VexoWrapper& w) { return w.api().doStatisticsReset(); }, release())
      .def("getSystemStatistics", [](VexoWrapper& w, syscode_t label) { return w.api().getSystemStatistics(label); },
           py::arg("label"))
      .def("getSyncedTimestamp", [](VexoWrapper& w) { return w.api().getSyncedTimestamp(); })
      .def("addNodeFeatures", [](VexoWrapper& w, uint16_t f) { return w.api().addNodeFeatures(f); },
           py::arg("features"), release())
      .def("getNodeFeatures", [](VexoWrapper& w) { return w.api().getNodeFeatures(); })
      .def("nodeHasFeature",
           [](VexoWrapper& w, uint64_t din, uint16_t feature) { return w.api().nodeHasFeature(din, feature); },
           py::arg("din"), py::arg("feature"), release())
      .def("join",
           [](VexoWrapper& w, uint64_t sid, link_t link, int32_t timeout) { return w.api().join(sid, link, timeout); },
           py::arg("sid") = 0, py::arg("link") = _LINK_NONE, py::arg("timeout") = 5000, release())
      .def("setAcceptRequestsLevel",
           [](VexoWrapper& w, accept_request_policy_t p) { w.api().setAcceptRequestsLevel(p); },
           py::arg("policy_level"))
      .def("setDiscoveryState", [](VexoWrapper& w, discovery_state_t s) { w.api().setDiscoveryState(s); },
           py::arg("mode"))
      .def("setDDOPolicy", [](VexoWrapper& w, ddo_policy_t p) { return w.api().setDDOPolicy(p); }, py::arg("policy"))
      .def("setOptions", [](VexoWrapper& w, option_t o, int32_t v) { return w.api().setOptions(o, v); },
           py::arg("option"), py::arg("val"), release())
      .def("unbindNetwork", [](VexoWrapper& w) { return w.api().unbindNetwork(); }, release())
      .def("map", [](VexoWrapper& w, uint64_t din) { return w.api().map(din); }, py::arg("din"), release())
      .def("map",
           [](VexoWrapper& w, uint64_t din, link_t link, const std::string& uri) {
             return w.api().map(din, link, uri.c_str());
           },
           py::arg("din"), py::arg("link"), py::arg("uri"), release())
      .def("map",
           [](VexoWrapper& w, uint64_t din, link_t link, const std::string& uri, const std::string&) {
             return w.api().map(din, link, uri.c_str());
           },
           py::arg("din"), py::arg("link"), py::arg("uri"), py::arg("securityKey"), release())
      .def("remove", [](VexoWrapper& w, uint64_t din) { return w.api().remove(din); }, py::arg("din"), release())
      .def("sendStatus", [](VexoWrapper& w, uint64_t din) { return w.api().sendStatus(din); }, py::arg("din"),
           release())
      .def("availablesPull",
           [](VexoWrapper& w, uint64_t din) {
             // count stays 0 unless the engine writes it; Agent::availablesPull writes it only for
             // a known node.
             int32_t count = 0;
             const vexo_error_t r = w.api().availablesPull(din, &count);
             return std::make_pair(r, count);
           },
           py::arg("din"))
      .def("pull",
           [](VexoWrapper& w, uint64_t din) -> py::tuple {
             std::unique_ptr<DDO> ddo;
             const vexo_error_t r = w.api().pull(din, &ddo);
             return py::make_tuple(r, pulled(r, std::move(ddo)));
           },
           py::arg("din"))
      .def("pullPayload",
           [](VexoWrapper& w, uint64_t din) -> py::tuple {
             std::unique_ptr<DDO> ddo;
             const vexo_error_t r = w.api().pull(din, &ddo);
             // Three elements are returned on failure too, so Python can unpack (code, typeset,
             // payload) the same way in both cases.
             if (r != ERROR_NONE || !ddo) return py::make_tuple(r, py::none(), py::none());
             return py::make_tuple(r, ddo->getTypeset(), py::bytes(payloadString(*ddo)));
           },
           py::arg("din"))
      .def("push", [](VexoWrapper& w, uint64_t din, const DDO& ddo) { return w.api().push(din, ddo); },
           py::arg("din"), py::arg("ddo"))
      .def("push",
           [](VexoWrapper& w, uint64_t din, uint16_t typeset, const py::buffer& payload) {
             // One payload goes through the batch path with no wait, and the accepted count is
             // discarded. With timeout 0 the lock is kept, as in pushMany.
             PayloadBatch batch;
             batch.add(payload);
             size_t accepted = 0;
             return w.api().pushMany(din, typeset, batch.data(), 1, 0, &accepted);
           },
           py::arg("din"), py::arg("typeset"), py::arg("payload"), kPushPayloadDoc)
      .def("pushMany", &pushMany, py::arg("din"), py::arg("typeset"), py::arg("payloads"),
           py::arg("timeout_ms") = 0, kPushManyDoc)
      .def("pullMany", &pullMany, py::arg("din"), py::arg("max") = 1024, py::arg("timeout_ms") = 0, kPullManyDoc)
      .def("locate",
           [](VexoWrapper& w, uint64_t din, int32_t timeout, int32_t ttl) { return w.api().locate(din, timeout, ttl); },
           py::arg("din"), py::arg("timeout") = 1000, py::arg("ttl") = 10, release())
      .def("discovery", [](VexoWrapper& w) { return w.api().discovery(); }, release())
      .def("discoveryLink", [](VexoWrapper& w, link_t link) { return w.api().discoveryLink(link); }, py::arg("link"),
           release())
      .def("discoverySid", [](VexoWrapper& w, uint64_t sid) { return w.api().discoverySid(sid); }, py::arg("sid"),
           release())
      .def("getAllNodes", [](VexoWrapper& w, uint64_t sid) { return w.api().getAllNodes(sid); }, py::arg("sid"),
           release())
      .def("listTypesets", [](VexoWrapper& w) { return w.api().listTypesets(); })
      .def("backup",
           [](VexoWrapper& w, const std::filesystem::path& path) { return w.api().backup(path.string()); },
           py::arg("path"), release(), kBackupDoc)
      .def("backup",
           [](VexoWrapper& w, IConfigStorage& storage, uint32_t a, uint32_t b) {
             // The lambda captures by reference and runs inside throughStorage's unlocked scope. A
             // Python storage takes the lock for each of its own calls.
             return throughStorage(storage, [&] { return w.api().backup(&storage, a, b); });
           },
           py::arg("storage"), py::arg("a") = 0, py::arg("b") = 0, kBackupStorageDoc)
      .def("restore",
           [](VexoWrapper& w, const std::filesystem::path& path) { return w.api().restore(path.string()); },
           py::arg("path"), release(), kRestoreDoc)
      .def("restore",
           [](VexoWrapper& w, IConfigStorage& storage, uint32_t a, uint32_t b) {
             return throughStorage(storage, [&] { return w.api().restore(&storage, a, b); });
           },
           py::arg("storage"), py::arg("a") = 0, py::arg("b") = 0, kRestoreStorageDoc)
      .def("setEventHandler", [](VexoWrapper& w, IVexoApiEvent* h) { w.setHandler(handlerObject(h)); },
           py::arg("event"))
      .def("ddoPayloadAsString",
           [](VexoWrapper&, const DDO& ddo) { return decodeUtf8Strict(ddo.getPayloadBuffer(), ddo.getPayloadSize()); },
           py::arg("ddo"))
      .def("ddoPayloadAsCString",
           [](VexoWrapper&, const DDO& ddo) {
             std::string text = payloadString(ddo);
             // The appended NUL is decoded too. A payload "ab" gives the three-character str
             // 'ab\x00'.
             text.push_back('\0');
             return decodeUtf8Strict(reinterpret_cast<const uint8_t*>(text.data()), text.size());
           },
           py::arg("ddo"))
      .def("ddoPayloadAsHex", [](VexoWrapper&, const DDO& ddo, uint32_t maxBytes) { return payloadHex(ddo, maxBytes); },
           py::arg("ddo"), py::arg("max_bytes") = 0);
}

}  // namespace vexo::bindings
