# The SDK's names live in the extension doviraver._core; this package makes
# each of them a name of doviraver itself, so that `import doviraver` sees the
# same classes, enumerations, members and functions under the same names.
import atexit as _atexit

from . import _logsink

# Registered before the extension registers its own exit hook (which stops the
# engine), so it runs after it: the last engine lines still reach logging.
_atexit.register(_logsink.at_exit)

from . import _core  # noqa: E402

__doc__ = _core.__doc__


def _export() -> None:
    here = globals()
    for name, value in vars(_core).items():
        if (name.startswith("__") and name.endswith("__")) or name.startswith("_logSink"):
            continue
        here[name] = value
        if getattr(value, "__module__", None) == _core.__name__:
            try:
                value.__module__ = __name__
            except (AttributeError, TypeError):
                pass


_export()
del _export

useLogging = _logsink.useLogging
