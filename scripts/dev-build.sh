#!/usr/bin/env bash
# Incremental development build into build/dev-<name> (default: build/dev).
# Usage: scripts/dev-build.sh [name]   then: PYTHONPATH=build/dev-<name> .venv/bin/pytest
# On a fresh clone it first runs scripts/setup.sh (.venv with everything
# pinned); a given PYTHON whose environment lacks the build tools gets the
# pinned tools of the `dev` extra (CMake, Ninja, nanobind, scikit-build-core).
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-}
dir=build/dev${name:+-$name}
if [ -z "${PYTHON:-}" ] && [ ! -x .venv/bin/python ]; then
  bash scripts/setup.sh
fi
py=${PYTHON:-.venv/bin/python}
bin="$(cd "$(dirname "$py")" && pwd)"
if [ ! -x "$bin/cmake" ] || [ ! -x "$bin/ninja" ] || ! "$py" -c 'import nanobind' 2>/dev/null; then
  PIP_CONSTRAINT="$PWD/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1 \
    "$py" -m pip install -q cmake ninja nanobind scikit-build-core 2>&1 | { grep -v "^WARNING: Location" || true; }
fi
first=false
if [ ! -f "$dir/build.ninja" ]; then
  first=true
  echo "configuring $dir; the first build compiles every file (about 150)" >&2
  "$bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
    -DPython_EXECUTABLE="$bin/$(basename "$py")" >/dev/null
fi
# The first build shows each file as it compiles ([12/150] compiling
# vorn_core/http/router.cpp); later ones, which compile a few, show only the
# compiler's messages. The filters themselves never fail (grep exits 1 when it
# lets nothing through), so under pipefail the script fails exactly when the
# build does.
if $first; then
  progress() {
    sed -u -E -e 's/^(\[[0-9]+\/[0-9]+\]) Building [A-Z]+ object .*\/src\/(.*)\.o$/\1 compiling \2/' \
      -e 's/^(\[[0-9]+\/[0-9]+\]) Building [A-Z]+ object .*\/([^/]*)\.o$/\1 compiling \2/' \
      -e 's/^(\[[0-9]+\/[0-9]+\]) Linking .* ([^ ]+)$/\1 linking \2/'
  }
else
  progress() { grep -vE '^\[[0-9]+/[0-9]+\] (Building|Linking)' || true; }
fi
"$bin/cmake" --build "$dir" -- -j"${JOBS:-4}" 2>&1 | progress
test -f "$dir"/vorn_core*.so && echo "built: $dir"
