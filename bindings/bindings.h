// The doviraver module is split per area; each file registers its part.
// Binding code converts between Python and the engine and holds no logic.
#pragma once

#include <pybind11/pybind11.h>

namespace vexo::bindings {

void bindTypes(pybind11::module_& m);
void bindDDO(pybind11::module_& m);
void bindEvents(pybind11::module_& m);
void bindWrapper(pybind11::module_& m);
void bindStorage(pybind11::module_& m);
void bindLogging(pybind11::module_& m);

}  // namespace vexo::bindings
