#!/usr/bin/env bash
# Sets everything up and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
exec .venv/bin/python examples/hello_ddo.py "$@"
