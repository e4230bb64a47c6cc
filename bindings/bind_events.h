// The Python side of engine events: the trampoline that turns handler calls
// into Python method calls, and the reference that keeps a Python handler
// alive while the engine may call it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

#include "event_dispatcher.h"
#include "vexo_api_event.h"

namespace vexo::bindings {

// A shared reference to a Python handler object: the engine's copy keeps the
// Python object alive; the last release drops it with the interpreter lock.
std::shared_ptr<IVexoApiEvent> handlerRef(const pybind11::object& handler);

// Reports an exception that escaped a handler on an engine thread as an
// unraisable exception; the event is dropped and the engine goes on.
void reportHandlerError(std::exception_ptr error);

// The dispatcher's delivery for Python handlers: one interpreter-lock
// acquisition per run of events, on a thread that keeps its thread state.
std::shared_ptr<EventDispatcher::Delivery> pythonDelivery();

void bindEvents(pybind11::module_& m);

}  // namespace vexo::bindings
