// Reads a Python bytes object or 1-D buffer as a byte range without copying
// when the buffer is contiguous.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace vexo::bindings {

class ByteView {
 public:
  explicit ByteView(const pybind11::bytes& b) {
    std::string_view sv = b;  // valid while the bytes object lives
    data_ = reinterpret_cast<const uint8_t*>(sv.data());
    size_ = sv.size();
    checkSize();
  }

  explicit ByteView(const pybind11::buffer& b) : info_(b.request()) {
    if (info_.ndim != 1) throw pybind11::value_error("Expected 1-D buffer");
    const size_t item = static_cast<size_t>(info_.itemsize);
    const size_t count = static_cast<size_t>(info_.shape[0]);
    size_ = item * count;
    checkSize();
    if (info_.strides[0] == info_.itemsize || count <= 1) {
      data_ = static_cast<const uint8_t*>(info_.ptr);
    } else {
      // A strided view: gather its items into one contiguous run.
      gathered_.resize(size_);
      const auto* base = static_cast<const uint8_t*>(info_.ptr);
      for (size_t i = 0; i < count; ++i)
        std::memcpy(gathered_.data() + i * item, base + static_cast<ptrdiff_t>(i) * info_.strides[0], item);
      data_ = gathered_.data();
    }
  }

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

 private:
  void checkSize() const {
    if (size_ > std::numeric_limits<uint32_t>::max())
      throw pybind11::value_error("payload larger than 4 GiB");
  }

  pybind11::buffer_info info_;
  std::vector<uint8_t> gathered_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Strict UTF-8 decoding; invalid bytes raise UnicodeDecodeError.
inline pybind11::str decodeUtf8Strict(const uint8_t* p, size_t n) {
  PyObject* s = PyUnicode_DecodeUTF8(p ? reinterpret_cast<const char*>(p) : "",
                                     p ? static_cast<Py_ssize_t>(n) : 0, "strict");
  if (s == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(s);
}

}  // namespace vexo::bindings
