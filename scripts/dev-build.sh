#!/usr/bin/env bash
# Incremental development build into build/dev-<name> (default: build/dev).
# Usage: scripts/dev-build.sh [name]   then: PYTHONPATH=build/dev-<name> .venv/bin/pytest
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-}
dir=build/dev${name:+-$name}
py=${PYTHON:-.venv/bin/python}
if [ ! -f "$dir/build.ninja" ]; then
  "$(dirname "$py")/cmake" -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
    -DPython_EXECUTABLE="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")" >/dev/null
fi
"$(dirname "$py")/cmake" --build "$dir" -- -j"${JOBS:-4}" | grep -vE '^\[[0-9]+/[0-9]+\] (Building|Linking)' || true
test -f "$dir"/vorn_core*.so && echo "built: $dir"
