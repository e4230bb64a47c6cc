// The doviraver module is split per area; each file registers its part.
// Binding code converts between Python and the engine and holds no logic.
#pragma once

#include <pybind11/pybind11.h>

#include "vexo_types.h"

namespace vexo::bindings {

// The registered member for a result code, a borrowed reference; null for a
// code that is no named member (or before bindTypes ran).
PyObject* cachedErrorMember(vexo_error_t code);

void bindTypes(pybind11::module_& m);
void bindDDO(pybind11::module_& m);
void bindEvents(pybind11::module_& m);
void bindWrapper(pybind11::module_& m);
void bindStorage(pybind11::module_& m);
void bindLogging(pybind11::module_& m);

}  // namespace vexo::bindings

// Result codes come back as the module's own enumeration members (the
// objects `doviraver.ERROR_NONE` and the rest are), not as a new object per
// call. Everything else about the conversion is pybind11's.
namespace pybind11::detail {
template <>
struct type_caster<vexo::vexo_error_t> : type_caster_base<vexo::vexo_error_t> {
  using type_caster_base<vexo::vexo_error_t>::cast;
  static handle cast(const vexo::vexo_error_t& src, return_value_policy policy, handle parent) {
    if (PyObject* member = vexo::bindings::cachedErrorMember(src)) return handle(member).inc_ref();
    return type_caster_base<vexo::vexo_error_t>::cast(src, policy, parent);
  }
  static handle cast(vexo::vexo_error_t&& src, return_value_policy policy, handle parent) {
    return cast(static_cast<const vexo::vexo_error_t&>(src), policy, parent);
  }
};
}  // namespace pybind11::detail
