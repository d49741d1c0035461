#!/usr/bin/env bash
# Installs the wheel that scripts/setup.sh built (building it first when
# needed) into fresh environments, each holding only what its install
# brings: one with the core alone and one for each extra pyproject.toml
# declares (`test` included). In each, every module of the package must
# import when the extras it needs are there and otherwise fail with an import
# error naming one of them (scripts/check_installs.py, which finds the extras
# each module needs in the C++ sources and what each extra brings in
# pyproject.toml, and holds the README's table to both).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
wheel=$(ls build/dist/vorn_core-*.whl | head -n 1)
here=$PWD
export PIP_CONSTRAINT="$here/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
root=build/installs
rm -rf "$root"
mkdir -p "$root"
plan="$here/$root/plan.json"
# .venv holds the same wheel with every extra: each module imports there, and
# shows what it loads.
(cd "$root" && "$here/.venv/bin/python" -I "$here/scripts/check_installs.py" plan "$here" >"$plan")

# check NAME: a fresh environment build/installs/NAME, the wheel (with the
# extra NAME; "core": none) installed by .venv's pip, then the import check,
# run isolated from the working directory.
check() {
  local env="$here/$root/$1" log="$here/$root/$1.log" extra=$1
  [ "$1" = core ] && extra=
  "$here/.venv/bin/python" -m venv --without-pip "$env" &&
    "$here/.venv/bin/python" -m pip --python "$env/bin/python" install -q "$here/$wheel${extra:+[$extra]}" >"$log" 2>&1 ||
    { echo "$1: the install failed (build/installs/$1.log):"; tail -n 20 "$log"; return 1; }
  (cd "$env" && "$env/bin/python" -I "$here/scripts/check_installs.py" check "$plan" ${extra:+"$extra"})
}

# The environments install side by side; their reports come in a fixed order.
mapfile -t names < <("$here/.venv/bin/python" -I scripts/check_installs.py environments "$plan")
pids=()
for name in "${names[@]}"; do
  check "$name" >"$root/$name.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!names[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$root/${names[$i]}.out"
done
exit $status
