#!/usr/bin/env bash
# Runs every test: native (GoogleTest via CTest) and Python (pytest), after all set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
.venv/bin/python -m pytest -q tests/python
