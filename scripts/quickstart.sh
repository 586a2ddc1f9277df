#!/usr/bin/env bash
# The quick-start: builds everything, then decodes real syndromes and prints corrections,
# logical error rates and µs/shot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
.venv/bin/python examples/quickstart.py
./build/native/quickstart_native
