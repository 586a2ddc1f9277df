#!/usr/bin/env bash
# Long fuzz run of the Python module: every public function, constructor, method and getter
# called with random and adversarial arguments in a memory-limited worker; crashes, hangs,
# SystemError and stray panics are reported with a reproducer each (exit status 1).
#   bash scripts/fuzz.sh [calls] [seed]      defaults: 100000 calls, seed 1
# Extra driver options go after the seed, e.g. --timeout-per-call 20 --show 20.
set -euo pipefail
cd "$(dirname "$0")/.."
calls="${1:-100000}"
seed="${2:-1}"
shift $(( $# < 2 ? $# : 2 ))
exec .venv/bin/python tests/fuzz/fuzz_module.py --seed "$seed" --calls "$calls" "$@"
