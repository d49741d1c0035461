#!/usr/bin/env bash
# Installs the wheel that scripts/setup.sh built (building it first when
# needed) into fresh environments without the test tools: one with the core
# alone and one for each extra the README names. In each, every module of the
# package must import when its extra is there and otherwise fail with an
# import error naming the extra (scripts/check_installs.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
wheel=$(ls build/dist/vorn_core-*.whl | head -n 1)
here=$PWD
export PIP_CONSTRAINT="$here/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
root=build/installs
rm -rf "$root"
mkdir -p "$root"

# check NAME [EXTRA]: a fresh environment build/installs/NAME, the wheel
# (with EXTRA) installed by .venv's pip, then the import check, run isolated
# from the working directory.
check() {
  local env="$here/$root/$1" log="$here/$root/$1.log"
  "$here/.venv/bin/python" -m venv --without-pip "$env" &&
    "$here/.venv/bin/python" -m pip --python "$env/bin/python" install -q "$here/$wheel${2:+[$2]}" >"$log" 2>&1 ||
    { echo "$1: the install failed (build/installs/$1.log):"; tail -n 20 "$log"; return 1; }
  (cd "$env" && "$env/bin/python" -I "$here/scripts/check_installs.py" "$here/src" ${2:+"$2"})
}

# The environments install side by side; their reports come in a fixed order.
names=(core jwt redis ner telemetry postgres all)
pids=()
for name in "${names[@]}"; do
  extra=$name
  [ "$name" = core ] && extra=
  check "$name" "$extra" >"$root/$name.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!names[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$root/${names[$i]}.out"
done
exit $status
