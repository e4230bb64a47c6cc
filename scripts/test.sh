#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suite (GoogleTest through
# ctest) and the Python suite (pytest against the installed module).
# TSAN=1 also builds and runs the C++ suite under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=$(nproc)

cmake -S . -B build/tests -G Ninja -DDOVIRAVER_TESTS=ON -DDOVIRAVER_PYTHON=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests -j "$JOBS"
ctest --test-dir build/tests --output-on-failure -j "$JOBS"

if [ "${TSAN:-0}" = "1" ]; then
  cmake -S . -B build/tsan -G Ninja -DDOVIRAVER_TESTS=ON -DDOVIRAVER_PYTHON=OFF \
        -DDOVIRAVER_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/tsan -j "$JOBS"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS"
fi

scripts/install.sh
.venv/bin/python -m pytest -q tests/python
