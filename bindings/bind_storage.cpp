/*
 * Lets a Python subclass of IConfigStorage act as the engine's record store. PyConfigStorage
 * forwards each engine call to the Python method of the same name through guarded. guarded holds
 * the interpreter lock for that call, keeps any exception in error_, and returns false. Once
 * error_ is set, every later call returns false without entering Python, so the engine's operation
 * fails out. Afterwards rethrowStorageError takes the kept exception and raises it.
 */
#include "bind_storage.h"

#include <cstring>
#include <exception>
#include <utility>

#include "buffer.h"

namespace py = pybind11;

namespace vexo::bindings {

namespace {

// Turns the engine's calls into Python method calls, each with the
// interpreter lock taken for the call alone. The engine throws nothing: an
// exception a method raises is kept, the call reports a failure, and the
// binding raises the exception once the engine has returned.
class PyConfigStorage : public IConfigStorage {
 public:
  bool open(uint8_t mode, uint32_t a, uint32_t b) override {
    return guarded([&] { return succeeded(call("open", mode, a, b)); });
  }
  bool close() override {
    return guarded([&] { return succeeded(call("close")); });
  }
  bool write(uint32_t key, const uint8_t* data, uint32_t length) override {
    return guarded([&] {
      py::bytes record(reinterpret_cast<const char*>(data), length);
      return succeeded(call("write", key, record));
    });
  }
  bool read(uint32_t key, uint8_t* buffer, uint32_t length) override {
    return guarded([&] {
      // A result that is a buffer of the wrong length counts as a missing record and leaves the
      // buffer untouched: asking for 16 bytes and getting 15 returns false. A non-buffer result
      // such as an int raises TypeError, which guarded keeps.
      py::object r = call("read", key, length);
      if (r.is_none()) return false;
      if (!py::isinstance<py::buffer>(r)) throw py::type_error("IConfigStorage.read must return bytes or None");
      const ByteView view(r.cast<py::buffer>());
      if (view.size() != length) return false;
      // When length is 0, nothing is copied, so an empty or null buffer is never written to.
      if (length != 0) std::memcpy(buffer, view.data(), length);
      return true;
    });
  }
  uint32_t recordCount() override {
    // recordCount is optional: with no Python override, the result stays kUnknownRecordCount.
    // guarded's result is ignored here, so an exception also yields that value, with error_ set
    // for the rethrow.
    uint32_t n = kUnknownRecordCount;
    guarded([&] {
      py::function f = py::get_override(static_cast<const IConfigStorage*>(this), "recordCount");
      if (f) n = f().cast<uint32_t>();
      return true;
    });
    return n;
  }

  std::exception_ptr takeError() { return std::exchange(error_, nullptr); }

 private:
  template <class... Args>
  py::object call(const char* name, Args&&... args) {
    py::function f = py::get_override(static_cast<const IConfigStorage*>(this), name);
    // A missing method becomes a TypeError that guarded keeps, instead of a call into the pure
    // virtual base.
    if (!f) throw py::type_error(std::string("IConfigStorage subclass does not define ") + name + "()");
    return f(std::forward<Args>(args)...);
  }
  // None (a method that returns nothing) or a true value: done.
  static bool succeeded(const py::object& r) { return r.is_none() || py::bool_(r); }

  template <class F>
  bool guarded(F f) {
    if (error_) return false;  // the first exception ends the operation
    try {
      // The lock is taken inside the try, so it is held only while the Python method runs and is
      // released on every path out.
      py::gil_scoped_acquire gil;
      return f();
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
  }

  std::exception_ptr error_;
};

}  // namespace

// Storages not implemented in Python have no kept exception. takeError clears error_, so each
// exception is raised once only.
void rethrowStorageError(IConfigStorage& storage) {
  auto* py = dynamic_cast<PyConfigStorage*>(&storage);
  if (py == nullptr) return;
  if (std::exception_ptr e = py->takeError()) std::rethrow_exception(e);
}

void bindStorage(py::module_& m) {
  // MODE_WRITE and MODE_READ are read-only class attributes, so Python code can read them from the
  // class itself without making an instance.
  py::class_<IConfigStorage, PyConfigStorage>(m, "IConfigStorage", R"doc(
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
raising; an exception is raised again by the backup / restore call.)doc")
      .def(py::init<>())
      .def_property_readonly_static("MODE_WRITE", [](const py::object&) { return IConfigStorage::kModeWrite; })
      .def_property_readonly_static("MODE_READ", [](const py::object&) { return IConfigStorage::kModeRead; });
}

}  // namespace vexo::bindings
