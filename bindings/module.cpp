#include <pybind11/pybind11.h>

#include "bindings.h"
#include "dme/dme.h"
#include "logger.h"

namespace py = pybind11;

// pybind11 refuses the import with "Python version mismatch: ..." when the
// interpreter is not the 3.12 the module was compiled for. The package
// doviraver (python/doviraver) re-exports every name of this module.
PYBIND11_MODULE(_core, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Python bindings for libvexo.a v0.22.0 (Vexo-IoT SDK)";
  vexo::bindings::bindTypes(m);
  vexo::bindings::bindDDO(m);
  vexo::bindings::bindEvents(m);
  vexo::bindings::bindStorage(m);
  vexo::bindings::bindWrapper(m);
  vexo::bindings::bindLogging(m);
  m.def("setLogLevel", &vexo::setLogLevel, py::arg("level"),
        "Drop log lines below level (0 INFO, 1 WARNING, 2 ERROR); 3 silences the log.");
  m.def("getLogLevel", &vexo::getLogLevel, "The minimum level of printed log lines.");
  m.def("setMaxPayloadSize", &vexo::setMaxPayloadSize, py::arg("size"),
        "Largest DDO payload (bytes) this process sends or accepts; 16 MiB by default.\n\n"
        "A push of a larger payload returns ERROR_INVALID_DME at once, and a peer declaring a larger one\n"
        "has its channel closed. Set the same value on every node that exchanges such payloads.");
  m.def("getMaxPayloadSize", &vexo::maxPayloadSize, "Largest DDO payload (bytes) this process sends or accepts.");
}
