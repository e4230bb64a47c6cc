#!/usr/bin/env bash
# Sets everything up and runs the two-node demo: two processes on 127.0.0.1
# that map each other and exchange data objects.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
exec .venv/bin/doviraver demo "$@"
