#!/usr/bin/env bash
# Creates .venv with CPython 3.12 and installs vorn_core (built from source)
# with every extra, the test tools and the development build's tools
# (scripts/dev-build.sh), all pinned by constraints.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
  if command -v pyenv >/dev/null 2>&1 && PYENV_VERSION=3.12.1 pyenv which python3.12 >/dev/null 2>&1; then
    PYENV_VERSION=3.12.1 pyenv which python3.12; return
  fi
  for c in python3.12 python3; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(sys.version_info[:2] < (3, 12))'; then
      command -v "$c"; return
    fi
  done
  echo "CPython 3.12 or later is required" >&2; exit 1
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
export PIP_CONSTRAINT="$PWD/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
.venv/bin/python -m pip install -q ".[test,dev]" 2>&1 | { grep -v "^WARNING: Location" || true; }
.venv/bin/python -c 'import vorn_core' 
