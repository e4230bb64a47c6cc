#include "bind_events.h"

#include <Python.h>

namespace py = pybind11;

namespace vexo::bindings {

namespace {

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

}  // namespace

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
