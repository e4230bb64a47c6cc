"""The type stubs against the installed module, and the examples against the stubs."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ALLOWLIST = ROOT / "tests" / "typing" / "stubtest_allowlist.txt"


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", "mypy", "--check-untyped-defs", "--no-error-summary",
                           "--cache-dir", str(cwd / ".mypy_cache"), *args],
                          capture_output=True, text=True, cwd=cwd, timeout=600)


def test_stubs_match_the_module(tmp_path):
    # From a directory without sources, so that the installed package is checked.
    p = subprocess.run([sys.executable, "-m", "mypy.stubtest", "doviraver", "--allowlist", str(ALLOWLIST),
                        "--mypy-config-file", str(tmp_path / "none.ini")],
                       capture_output=True, text=True, cwd=tmp_path, timeout=600)
    # A name added to the bindings needs its declaration in python/doviraver/__init__.pyi.
    assert p.returncode == 0, p.stdout + p.stderr


def test_examples_type_check(tmp_path):
    p = mypy(str(ROOT / "examples"), cwd=tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr


def test_a_misspelt_method_or_argument_fails_the_check(tmp_path):
    bad = tmp_path / "bad_example.py"
    bad.write_text(
        "import doviraver as dv\n"
        "def main():\n"
        "    w = dv.VexoWrapper()\n"
        "    w.doInitt(1, 2)\n"
        "    w.push(din=3, dddo=dv.DDO(5))\n"
        "    w.setDiscoveryState(dv.trust_all)\n"
        "    dv.DDO(5).payload_hex(maxbytes=3)\n")
    p = mypy(str(bad), cwd=tmp_path)
    assert p.returncode == 1
    for line in (4, 5, 6, 7):
        assert f"bad_example.py:{line}: error" in p.stdout, p.stdout
