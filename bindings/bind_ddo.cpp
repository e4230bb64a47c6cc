/*
 * Exposes the engine's DDO to Python as the class DDO. Python code can build one, read its
 * typeset, origin, timestamp and size, and fill its payload from bytes or any buffer-protocol
 * object. Writes hand a pointer and length from ByteView to DDO's own append and set methods, and
 * their result goes back to Python. Reads copy the payload into a new Python bytes object.
 */
#include <string>

#include "bindings.h"
#include "buffer.h"
#include "dme/ddo/ddo.h"

namespace py = pybind11;

namespace vexo::bindings {

namespace {

// A null payload buffer gives empty bytes, and the size is then ignored, so a nonzero size can
// never be read through a null pointer. Both getPayloadAsBinary and payload_bytes share this
// function.
py::bytes payloadBytes(const DDO& d) {
  const uint8_t* p = d.getPayloadBuffer();
  return py::bytes(p ? reinterpret_cast<const char*>(p) : "", p ? d.getPayloadSize() : 0);
}

}  // namespace

void bindDDO(py::module_& m) {
  py::class_<DDO>(m, "DDO")
      .def(py::init<>())
      .def(py::init<uint16_t>(), py::arg("typeset"))
      .def("clearPayload", &DDO::clearPayload)
      .def("setTypeset", &DDO::setTypeset)
      .def("getOrigin", &DDO::getOrigin)
      .def("getTypeset", &DDO::getTypeset)
      .def("getTimestamp", &DDO::getTimestamp)
      .def("allocatePayload", &DDO::allocatePayload)
      .def("getPayloadSize", &DDO::getPayloadSize)
      .def("appendPayloadData",
           [](DDO& d, const py::bytes& b) {
             // pybind11 tries overloads in the order they were registered. So a bytes argument
             // takes this path, and other buffer objects such as bytearray or memoryview fall
             // through to the py::buffer overload below.
             ByteView v(b);
             return d.appendPayloadData(v.data(), v.size());
           })
      .def("appendPayloadData",
           [](DDO& d, const py::buffer& b) {
             ByteView v(b);
             return d.appendPayloadData(v.data(), v.size());
           })
      .def("setPayload",
           [](DDO& d, const py::bytes& b) {
             ByteView v(b);
             return d.setPayload(v.data(), v.size());
           })
      .def("setPayload",
           [](DDO& d, const py::buffer& b) {
             ByteView v(b);
             return d.setPayload(v.data(), v.size());
           })
      .def("getPayloadAsBinary", &payloadBytes)
      .def("payload_bytes", &payloadBytes)
      .def("payload_text",
           [](const DDO& d) { return decodeUtf8Strict(d.getPayloadBuffer(), d.getPayloadSize()); })
      .def("payload_hex", &payloadHex, py::arg("max_bytes") = 0)
      .def("__repr__", [](const DDO& d) {
        return "<doviraver.DDO typeset=" + std::to_string(d.getTypeset()) +
               " origin=" + std::to_string(d.getOrigin()) +
               " timestamp=" + std::to_string(d.getTimestamp()) +
               " size=" + std::to_string(d.getPayloadSize()) + ">";
      });
}

}  // namespace vexo::bindings
