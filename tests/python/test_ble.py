"""The Bluetooth LE driver from Python: enabled with an eight-character service
name, listed, and stopped by doEnd, after which a new one starts. Runs in a
fresh interpreter, whose threads the test counts."""

import json
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import ctypes, json, os
    import doviraver as dv

    def threads():
        return len(os.listdir("/proc/self/task"))

    w = dv.VexoWrapper()
    w.doEnd()  # the engine exists before the threads are counted
    base = threads()
    out = {"drivers": w.listAvailableDrivers()}
    out["enable"] = int(w.enableDriver(dv._LINK_BLE, "A1B2C3D4"))
    out["running"] = threads() - base
    out["end"] = int(w.doEnd())
    out["after_end"] = threads() - base
    out["again"] = int(w.enableDriver(dv._LINK_BLE, "A1B2C3D4"))
    out["running_again"] = threads() - base
    w.doEnd()
    out["after_second_end"] = threads() - base
    ctypes.CDLL(None).fflush(None)
    print("RESULT " + json.dumps(out), flush=True)
""")


def test_ble_driver_enables_lists_and_ends_with_doEnd():
    p = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
    result = [l for l in p.stdout.splitlines() if l.startswith("RESULT ")]
    assert result, p.stdout
    out = json.loads(result[-1][len("RESULT "):])

    assert "BLE" in out["drivers"].split(";")
    assert (out["enable"], out["end"], out["again"]) == (0, 0, 0)
    # One worker thread while the driver is enabled, none once doEnd returns.
    assert (out["running"], out["after_end"]) == (1, 0)
    assert (out["running_again"], out["after_second_end"]) == (1, 0)
    assert p.stdout.count("[BLE] Driver initialized with service uuid: a1b2c3d4-0000-1000-8000-e7c5e7c5e7c5") == 2
    assert p.stdout.count("[BLE] BLE thread terminated") == 2
