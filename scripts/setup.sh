#!/usr/bin/env bash
# Creates .venv with CPython 3.12 or later and installs vorn_core (built from
# source) with every extra, the test tools and the development build's tools
# (scripts/dev-build.sh), all pinned by constraints.txt. The wheel it builds
# stays in build/dist.
#
# The install is skipped when .venv already holds a working vorn_core built
# from exactly these inputs (the sources, the build files, the pins and this
# script): a stamp of their hash is written after each successful install.
# Deleting .venv (as CI does) always builds afresh.
#
# The wheel is built with the pinned build tools installed in .venv (the `dev`
# extra), not in a new isolated environment each time, and in the same build
# directory (pyproject.toml's build-dir): the compiler sees the same nanobind
# at the same path on every build, so after an edit only what changed is
# compiled again. That directory is emptied when the build tools or the
# interpreter are not those that filled it (changed pins, a new .venv).
set -euo pipefail
cd "$(dirname "$0")/.."
# Two runs at once (two scripts/run-example.sh, say) would build into the same
# build/dist and install into the same .venv: they take turns, and the later
# one finds .venv up to date.
mkdir -p build
if command -v flock >/dev/null 2>&1; then
  exec 8>build/setup.lock
  flock 8
fi

find_python() {
  if command -v pyenv >/dev/null 2>&1 && PYENV_VERSION=3.12.1 pyenv which python3.12 >/dev/null 2>&1; then
    PYENV_VERSION=3.12.1 pyenv which python3.12; return
  fi
  for c in python3.12 python3.13 python3; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(sys.version_info[:2] < (3, 12))'; then
      command -v "$c"; return
    fi
  done
  echo "vorn_core: CPython 3.12 or later is required, and none was found (python3.12, python3.13 or python3 on PATH, pyenv's 3.12.1): install it or put it on PATH" >&2
  return 1
}

# Everything the installed package is made from. Paths are sorted so the hash
# does not depend on the order the file system lists them in.
inputs_hash() {
  {
    printf '%s\n' pyproject.toml CMakeLists.txt constraints.txt scripts/setup.sh
    find src vorn_core -type f ! -path '*/__pycache__/*' | LC_ALL=C sort
  } | tr '\n' '\0' | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# The wheel the last install built (none when build/ was removed since).
wheel() { ls build/dist/vorn_core-*.whl 2>/dev/null | head -n 1; }
# The build tools: the names the `dev` extra of pyproject.toml lists; with
# `versions`, the interpreter's version and each tool's, one a line.
dev_tools() {
  .venv/bin/python -c 'import importlib.metadata, re, sys, tomllib
tools = [re.match("[A-Za-z0-9_.-]+", r)[0]
         for r in tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["dev"]]
if sys.argv[1:] == ["versions"]:
    print(sys.version, *(f"{t}=={importlib.metadata.version(t)}" for t in tools), sep="\n")
else:
    print(*tools)' "$@"
}
# The failed step's lines of build/setup.log (`logged` notes where they begin).
step_log() { tail -n +"$step_from" build/setup.log; }
# Whether the failed step found nothing to install because pip had no index to
# ask: none is configured (PIP_NO_INDEX, or no-index in a configuration file,
# which `pip config list` shows alike), or connecting to each one failed. pip
# then reports the pins as a conflict with the user's own request
# (ResolutionImpossible) or as versions it cannot find, which reads like a
# wrong pin. A pin that a reachable index does not hold fails with the same
# errors, and is not reported as this.
nothing_fetched() {
  local step config
  step=$(step_log)
  grep -q -E 'ResolutionImpossible|No matching distribution found|Could not find a version that satisfies' <<<"$step" ||
    return 1
  grep -q -E 'NewConnectionError|Failed to establish a new connection|Temporary failure in name resolution|Name or service not known|Network is unreachable|ConnectTimeoutError|Max retries exceeded' <<<"$step" &&
    return 0
  config=$(.venv/bin/python -m pip config list 2>/dev/null) || return 1
  grep -q -i -E "no-index='(1|y|yes|t|true|on)'$" <<<"$config"
}
# Prints the errors of the failed step from build/setup.log and ends the run.
# pip's "conflict is caused by" block goes with them: the ERROR lines alone
# would not name the pin that could not be had.
install_failed() {
  if nothing_fetched; then
    echo "vorn_core: no package could be fetched (no package index is configured, or none is reachable)." \
         "Errors from build/setup.log (the whole log is there):" >&2
  else
    echo "vorn_core: the install failed. Errors from build/setup.log (the whole log is there):" >&2
  fi
  local errors
  # head may close the pipe on sed: that is no failure of the script's.
  errors=$(sed -n -E -e '/^The conflict is caused by:/,/^$/{p;d}' \
             -e '/(^|[^a-zA-Z])(error|ERROR|Error)[: ]/p' <(step_log) | head -n 30) || true
  if [ -n "$errors" ]; then echo "$errors" >&2; else step_log | tail -n 30 >&2; fi
  exit 1
}

stamp=.venv/.vorn_core-installed
hash=$(inputs_hash)
if [ -x .venv/bin/python ] && [ "$(cat "$stamp" 2>/dev/null)" = "$hash" ] && [ -n "$(wheel)" ] &&
   .venv/bin/python -c 'import importlib.util, sys; sys.exit(not importlib.util.find_spec("vorn_core"))'; then
  echo "vorn_core: .venv is up to date with the sources" >&2
  exit 0
fi

if [ ! -x .venv/bin/python ]; then
  # An assignment, not "$(find_python)" as the command: set -e then ends the
  # run when no interpreter is found, with find_python's line alone.
  python=$(find_python)
  echo "vorn_core: creating the virtual environment .venv" >&2
  "$python" -m venv .venv
fi
# The directory the wheel is built in (scripts/build_dir.py says how it is found).
build_dir=$(.venv/bin/python scripts/build_dir.py)
rm -f "$stamp"
# Ctrl+C reaches pip too, which reports it as an error of its own and exits 1:
# say what happened, then end by the signal as an interrupted command does.
trap 'echo "vorn_core: the build was interrupted; the next run goes on from where it stopped." >&2
      trap - INT; kill -INT $$' INT
if [ -f "$build_dir/.built-by" ]; then
  echo "vorn_core: building the package again from the changed sources (log: build/setup.log)" >&2
else
  cat >&2 <<'EOF'
vorn_core: installing the pinned dependencies and building the package from source.
  The first build compiles about 150 C++ files: 71 to 80 s on 8 cores from a fresh
  clone, more on fewer. The full build log goes to build/setup.log.
EOF
fi
export PIP_CONSTRAINT="$PWD/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
# pip -v streams the build backend's output: the terminal gets the packages
# being fetched and the compiler's progress, build/setup.log everything. sed
# never fails by itself, so under pipefail a failed step fails the script.
logged() {
  step_from=$(($(wc -l <build/setup.log) + 1))   # where this step's lines begin
  PYTHONUNBUFFERED=1 "$@" 2>&1 | tee -a build/setup.log |
    sed -u -n -E \
      -e 's/^Collecting ([^ ]+).*/  fetching \1/p' \
      -e 's/^ *(\[[0-9]+\/[0-9]+\]) Building [A-Z]+ object .*\/src\/(.*)\.o$/  \1 compiling \2/p' \
      -e 's/^ *(\[[0-9]+\/[0-9]+\]) Linking .* ([^ ]+)$/  \1 linking \2/p' >&2
}
# The build tools, as pinned, and what the build directory was last built
# with: those tools and the interpreter.
: >build/setup.log
logged .venv/bin/python -m pip install -v $(dev_tools) || install_failed
built_by=$(dev_tools versions)
if [ "$(cat "$build_dir/.built-by" 2>/dev/null)" != "$built_by" ]; then
  rm -rf "$build_dir"
  mkdir -p "$build_dir"
  echo "$built_by" >"$build_dir/.built-by"
fi
# The wheel is built once, into build/dist: .venv installs that file, and
# scripts/check-installs.sh installs the same file into fresh environments.
# The old vorn_core is uninstalled first because every build carries the same
# version (pyproject.toml's): given a wheel of the version already installed, pip keeps
# the installed package ("already installed with the same version as the
# provided wheel"), installing only missing dependencies, so .venv would go on
# running the previous build. --force-reinstall would reinstall every
# dependency as well.
rm -rf build/dist
if ! logged .venv/bin/python -m pip wheel -v --no-deps --no-build-isolation -w build/dist . ||
   ! logged .venv/bin/python -m pip uninstall -y -q vorn_core ||
   ! logged .venv/bin/python -m pip install -v "$(wheel)[test,dev]"; then
  install_failed
fi
.venv/bin/python -c 'import vorn_core'
echo "$hash" >"$stamp"
echo "vorn_core: installed into .venv" >&2
