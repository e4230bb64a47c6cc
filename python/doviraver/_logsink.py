"""Hands the engine's log lines to Python's logging (logger "doviraver")."""

import importlib
import logging
import threading
from typing import Any, Optional

LOGGER_NAME = "doviraver"

# Engine levels: 0 INFO, 1 WARNING, 2 ERROR; anything else ranks as INFO.
_TO_PYTHON = {0: logging.INFO, 1: logging.WARNING, 2: logging.ERROR}

_lock = threading.Lock()  # guards _pump
_pump: Optional[threading.Thread] = None


def _engine_level(python_level: int) -> int:
    """The lowest engine level that the logger would still emit."""
    if python_level <= logging.INFO:
        return 0
    if python_level <= logging.WARNING:
        return 1
    if python_level <= logging.ERROR:
        return 2
    return 3


def _run(core: Any, log: logging.Logger) -> None:
    while True:
        # Wakes for lines, for a stop, or each second to follow the logger's level.
        lines, dropped, still_open = core._logSinkTake(1000)
        core._logSinkLevel(_engine_level(log.getEffectiveLevel()))
        for level, file, line, function, message, created in lines:
            py_level = _TO_PYTHON.get(level, logging.INFO)
            if not log.isEnabledFor(py_level):
                continue
            record = log.makeRecord(log.name, py_level, file, line, message, (), None, function)
            record.created = created
            record.msecs = (created - int(created)) * 1000
            log.handle(record)
        if dropped:
            log.warning("%d engine log lines dropped: the logging thread fell behind", dropped)
        if not still_open and not lines:
            return


def useLogging(enabled: bool = True) -> None:
    """Routes the engine's log lines into Python's logging (logger "doviraver",
    engine INFO/WARNING/ERROR as logging.INFO/WARNING/ERROR, no colour codes)
    instead of printing them to standard output; useLogging(False) goes back to
    the console. setLogLevel still drops lines before either destination, and
    lines below the logger's effective level are never formatted. A thread of
    the module hands the lines to the logger's handlers."""
    core = importlib.import_module("doviraver._core")

    global _pump
    with _lock:
        if enabled:
            if _pump is not None and _pump.is_alive():
                return
            log = logging.getLogger(LOGGER_NAME)
            core._logSinkStart(_engine_level(log.getEffectiveLevel()))
            _pump = threading.Thread(target=_run, args=(core, log), name="doviraver-log", daemon=True)
            _pump.start()
        else:
            pump, _pump = _pump, None
            core._logSinkStop()
    if not enabled and pump is not None:
        pump.join()


def at_exit() -> None:
    """Delivers what is still queued and stops the logging thread."""
    if _pump is not None:
        useLogging(False)
