// The Python side of IConfigStorage: a base class that Python code subclasses
// to supply its own record store to VexoWrapper.backup / restore.
#pragma once

#include <pybind11/pybind11.h>

#include "functionalities/backup/config_storage.h"

namespace vexo::bindings {

// Re-raises, with the interpreter lock held, an exception a Python storage
// method raised while the engine used it (the engine saw a failure).
void rethrowStorageError(IConfigStorage& storage);

void bindStorage(pybind11::module_& m);

}  // namespace vexo::bindings
