#!/usr/bin/env bash
# Builds the native core with its tests, benchmarks and examples (build/native) and installs the
# Python package into .venv (incremental: scikit-build-core keeps its tree under build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSYLVIX_BUILD_TESTS=ON -DSYLVIX_BUILD_BENCH=ON >/dev/null
cmake --build build/native -j "$jobs"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
