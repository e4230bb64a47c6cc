#include "bind_events.h"

#include <Python.h>

#include <algorithm>
#include <functional>

namespace py = pybind11;

namespace vexo::bindings {

namespace {

using vexo::EventDispatcher;
using vexo::IVexoApiEvent;

// One Python method per engine event. Each call takes the interpreter lock;
// a method the Python class does not define raises
// 'Tried to call pure virtual function "IVexoApiEvent::<name>"'.
class PyIVexoApiEvent : public IVexoApiEvent {
 public:
  using IVexoApiEvent::IVexoApiEvent;
  void dinAccepted(uint64_t din) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, dinAccepted, din);
  }
  void ddoReceived(int32_t payloadSize, uint16_t typeset, uint64_t origin) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, ddoReceived, payloadSize, typeset, origin);
  }
  void frisbeeReceived(uint64_t din) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, frisbeeReceived, din);
  }
  void nodeStateReceived(uint64_t din) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, nodeStateReceived, din);
  }
  void atsSyncCompleted(uint64_t din) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, atsSyncCompleted, din);
  }
  void frisbeeDperfCompleted(uint64_t din, uint32_t packets, uint32_t blockSize) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, frisbeeDperfCompleted, din, packets, blockSize);
  }
  void networkDiscovered(uint64_t din, uint64_t sid, link_t link) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, networkDiscovered, din, sid, link);
  }
  void nodeConnectedToNetwork(uint64_t sid, uint64_t din) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, nodeConnectedToNetwork, sid, din);
  }
  void streamInfoReceived(uint64_t din, stream_type kind, uint32_t streamId) override {
    PYBIND11_OVERRIDE_PURE(void, IVexoApiEvent, streamInfoReceived, din, kind, streamId);
  }
};

bool interpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// Delivers runs of events to a Python handler on the dispatcher thread: the
// interpreter lock is taken once per run, and the thread keeps its Python
// thread state from its first run to its end instead of making one per event.
class PythonDelivery : public EventDispatcher::Delivery {
 public:
  size_t deliver(const std::shared_ptr<IVexoApiEvent>& handler, const EventDispatcher::Event* events, size_t n,
                 const EventDispatcher::ErrorReporter& report, const std::function<bool()>& replaced) override {
    if (!interpreterAlive()) return n;
    // A handler known to lack ddoReceived costs data events nothing: without
    // other events the run does not even take the interpreter lock.
    const bool skipData = lacksDdoReceived(handler);
    if (skipData && std::all_of(events, events + n, [](const auto& e) { return e.code == EVENT_DDO_RECEIVED; }))
      return n;
    py::gil_scoped_acquire gil;
    if (!pinned_) {
      gil.inc_ref();  // released in threadEnding
      pinned_ = true;
    }
    if (!checked(handler)) {
      lacksDdo_ = !py::get_override(static_cast<const IVexoApiEvent*>(handler.get()), "ddoReceived");
      checkedHandler_ = handler;
      ddoReported_ = false;
    }
    for (size_t i = 0; i < n; ++i) {
      if (events[i].code == EVENT_DDO_RECEIVED && lacksDdo_) {
        // The missing method is reported once per handler, not once per DDO.
        if (ddoReported_) continue;
        ddoReported_ = true;
      }
      try {
        EventDispatcher::deliver(*handler, events[i]);
      } catch (...) {
        if (report) report(std::current_exception());
      }
      if (replaced()) return i + 1;
    }
    return n;
  }

  void threadEnding() override {
    if (!pinned_) return;
    pinned_ = false;
    checkedHandler_.reset();
    if (!interpreterAlive()) return;  // the thread state went with the interpreter
    py::gil_scoped_acquire gil;
    gil.dec_ref();  // the last release of this scope deletes the thread state
  }

 private:
  bool checked(const std::shared_ptr<IVexoApiEvent>& handler) const {
    return !checkedHandler_.expired() && checkedHandler_.lock() == handler;
  }
  bool lacksDdoReceived(const std::shared_ptr<IVexoApiEvent>& handler) const {
    return checked(handler) && lacksDdo_ && ddoReported_;
  }

  // Per dispatcher thread (one abandoned by a timed-out stop may still run
  // beside its successor).
  static thread_local bool pinned_;  // this thread's Python thread state is kept
  static thread_local std::weak_ptr<IVexoApiEvent> checkedHandler_;  // the handler lacksDdo_ describes
  static thread_local bool lacksDdo_;
  static thread_local bool ddoReported_;
};

thread_local bool PythonDelivery::pinned_ = false;
thread_local std::weak_ptr<IVexoApiEvent> PythonDelivery::checkedHandler_;
thread_local bool PythonDelivery::lacksDdo_ = false;
thread_local bool PythonDelivery::ddoReported_ = false;

}  // namespace

std::shared_ptr<EventDispatcher::Delivery> pythonDelivery() { return std::make_shared<PythonDelivery>(); }

std::shared_ptr<IVexoApiEvent> handlerRef(const py::object& handler) {
  if (handler.is_none()) return nullptr;
  auto* raw = handler.cast<IVexoApiEvent*>();
  auto* keep = new py::object(handler);  // released by the deleter below
  return std::shared_ptr<IVexoApiEvent>(raw, [keep](IVexoApiEvent*) {
    if (interpreterAlive()) {
      py::gil_scoped_acquire gil;
      delete keep;
    } else {
      keep->release();  // the interpreter is gone: nothing left to decref
      delete keep;
    }
  });
}

void reportHandlerError(std::exception_ptr error) {
  if (!interpreterAlive()) return;
  py::gil_scoped_acquire gil;
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("doviraver event handler");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in an event handler");
    PyErr_WriteUnraisable(nullptr);
  }
}

void bindEvents(py::module_& m) {
  py::class_<IVexoApiEvent, PyIVexoApiEvent>(
      m, "IVexoApiEvent", "Base class for Vexo event handlers")
      .def(py::init<>(), "Base class for Vexo event handlers");
}

}  // namespace vexo::bindings
