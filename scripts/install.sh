#!/usr/bin/env bash
# Builds the engine and the doviraver module into the project's venv. The
# CMake build tree under build/py is kept, so a rebuild is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
