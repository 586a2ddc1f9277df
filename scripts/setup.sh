#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine and is quick when it is
# already there: Debian packages, a .venv with Python 3.13 (3.11+ accepted) and the PyPI packages.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

debs=(g++ cmake ninja-build pkg-config libtbb-dev nlohmann-json3-dev libgtest-dev liblemon-dev)
missing=()
for pkg in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

find_python() {
  local cands=(python3.13)
  for root in "${PYENV_ROOT:-$HOME/.pyenv}" /root/.pyenv /opt/pyenv; do
    for p in "$root"/versions/3.13*/bin/python3.13; do [ -x "$p" ] && cands+=("$p"); done
  done
  cands+=(python3.12 python3.11 python3)
  for c in "${cands[@]}"; do
    if "$c" -c 'import sys, venv; sys.exit(0 if sys.version_info >= (3, 11) else 1)' >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}

PY=$(find_python || true)
if [ -z "$PY" ]; then missing+=(python3 python3-venv python3-dev); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
fi
[ -n "$PY" ] || PY=$(find_python)

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)' 2>/dev/null; then
  echo "setup: creating .venv with $("$PY" --version)"
  rm -rf .venv
  "$PY" -m venv .venv
fi
if ! .venv/bin/python -c 'import nanobind, scikit_build_core, numpy, pytest, safetensors, stim, sinter, scipy, matplotlib, mcp' 2>/dev/null; then
  echo "setup: installing Python packages"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi
