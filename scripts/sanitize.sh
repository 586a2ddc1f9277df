#!/usr/bin/env bash
# The native tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSYLVIX_SANITIZE=ON -DSYLVIX_BUILD_TESTS=ON >/dev/null
cmake --build build/asan -j "$(nproc 2>/dev/null || echo 2)"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" ctest --test-dir build/asan --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
