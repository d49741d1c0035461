"""The set-up script as a user meets it in a fresh clone: a failed step says why, and the build
directory it keeps between builds is the one the build backend fills."""

import contextlib
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
FAILED = "vorn_core: the install failed. Errors from build/setup.log (the whole log is there):"
NOTHING_FETCHED = (
    "vorn_core: no package could be fetched (no package index is configured, or none is reachable). "
    "Errors from build/setup.log (the whole log is there):"
)


def fresh_clone(tmp_path, *files):
    """A project directory holding `files` of this one, with no .venv and no build/; the source
    folders exist, empty: the install is expected to stop before it builds them."""
    project = tmp_path / "project"
    for name in files:
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, project / name)
    for folder in ("src", "vorn_core"):
        (project / folder).mkdir(exist_ok=True)
    return project


def too_old(path):
    """A stand-in for an interpreter older than 3.12: it answers the script's version check with a
    non-zero status, as an older python3 does."""
    path.write_text("#!/bin/sh\nexit 1\n")
    path.chmod(0o755)
    return path


def user_env(tmp_path, interpreters):
    """An environment whose PATH offers `interpreters` (name -> file) and the system's tools, with
    no pyenv and no pip configuration of this machine's. Every other name the script looks for is
    too old, so a system interpreter in /usr/bin is never taken in their place."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, target in interpreters.items():
        (bin_dir / name).symlink_to(target)
    for name in {"python3.12", "python3.13", "python3"} - set(interpreters):
        too_old(bin_dir / name)
    env = {name: value for name, value in os.environ.items() if not name.startswith(("PIP_", "PYENV", "VIRTUAL_ENV"))}
    env.update(PATH=f"{bin_dir}:/usr/bin:/bin", PYENV_ROOT=str(tmp_path / "no-pyenv"), PIP_CONFIG_FILE=os.devnull)
    env.pop("PYTHONPATH", None)
    return env


def run(command, cwd, env, timeout=120):
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def test_without_cpython_312_the_run_ends_with_one_line(tmp_path):
    # A stand-in for an older python3, so the test needs no particular old interpreter on the machine.
    old_python = too_old(tmp_path / "python3.11")
    project = fresh_clone(tmp_path, "scripts/test.sh", "scripts/setup.sh", "scripts/build_dir.py",
                          "pyproject.toml", "CMakeLists.txt", "constraints.txt")  # fmt: skip
    result = run(["bash", "scripts/test.sh"], project, user_env(tmp_path, {"python3": old_python}))
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    assert result.stderr.splitlines() == [
        "vorn_core: CPython 3.12 or later is required, and none was found "
        "(python3.12, python3.13 or python3 on PATH, pyenv's 3.12.1): install it or put it on PATH"
    ]
    assert not (project / ".venv").exists()


@pytest.mark.parametrize("name", ["python3.13", "python3"])
def test_a_later_cpython_found_by_another_name_makes_the_virtual_environment(tmp_path, name):
    # This interpreter under the name looked for: the script goes by the name and the version it answers.
    project = fresh_clone(tmp_path, "scripts/setup.sh", "scripts/build_dir.py",
                          "pyproject.toml", "CMakeLists.txt", "constraints.txt")  # fmt: skip
    env = user_env(tmp_path, {name: Path(sys._base_executable).resolve()})
    # With no index the run ends once the virtual environment is made.
    result = run(["bash", "scripts/setup.sh"], project, {**env, "PIP_NO_INDEX": "1"})
    assert result.stderr.splitlines()[0] == "vorn_core: creating the virtual environment .venv", result.stderr
    made_by = re.search(r"(?m)^command = (\S+) -m venv ", (project / ".venv" / "pyvenv.cfg").read_text())
    assert made_by and made_by.group(1) == str(tmp_path / "bin" / name)


@contextlib.contextmanager
def index_without_packages(tmp_path):
    """A package index served on loopback whose project pages list no files: pip reaches it
    and finds no version of any pin."""
    (tmp_path / "index" / "simple" / "cmake").mkdir(parents=True)

    class Pages(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    pages = functools.partial(Pages, directory=tmp_path / "index")
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), pages) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            yield f"http://127.0.0.1:{server.server_address[1]}/simple"
        finally:
            server.shutdown()


@pytest.mark.timeout(300)
@pytest.mark.parametrize(
    "index, first_line",
    [
        ("none", NOTHING_FETCHED),  # PIP_NO_INDEX
        ("unreachable", NOTHING_FETCHED),  # nothing listens on the index's port
        ("without the pins", FAILED),  # reached, and the pins are not there: a pin's fault, as the errors say
    ],
)
def test_a_failed_install_of_the_build_tools_shows_its_errors(tmp_path, free_port, index, first_line):
    project = fresh_clone(tmp_path, "scripts/setup.sh", "scripts/build_dir.py",
                          "pyproject.toml", "CMakeLists.txt", "constraints.txt")  # fmt: skip
    env = user_env(tmp_path, {"python3.12": Path(sys._base_executable).resolve()})
    with contextlib.ExitStack() as stack:
        if index == "none":
            env["PIP_NO_INDEX"] = "1"
        elif index == "unreachable":
            env["PIP_INDEX_URL"] = f"http://127.0.0.1:{free_port()}/simple"
        else:
            env["PIP_INDEX_URL"] = stack.enter_context(index_without_packages(tmp_path))
        result = run(["bash", "scripts/setup.sh"], project, env, timeout=240)
    assert result.returncode == 1, result.stderr
    said = result.stderr.splitlines()
    assert said[0] == "vorn_core: creating the virtual environment .venv" and first_line in said, result.stderr
    errors = said[said.index(first_line) + 1 :]
    # The lines come from the log as they are, the pinned tool that could not be had among them.
    log = (project / "build" / "setup.log").read_text().splitlines()
    assert errors and set(errors) <= set(log), result.stderr
    assert any(line.startswith("ERROR: ") for line in errors), result.stderr
    assert any(re.search(r"\(constraint\) cmake==", line) for line in errors), result.stderr


MINIMAL_CMAKE = "cmake_minimum_required(VERSION 3.26)\nproject(probe LANGUAGES NONE)\n"


@pytest.mark.parametrize(
    "build_dir, py_api",
    [
        (None, None),  # the project's own settings
        ("build/{name}/{state}-{build_type}/{cache_tag}-{wheel_tag}", ""),
    ],
)
def test_the_kept_build_directory_is_the_one_the_build_fills(tmp_path, build_dir, py_api):
    # This project's pyproject.toml, optionally with another build-dir or py-api, and a CMake
    # project that configures in a moment: the backend names its build directory alone.
    project = tmp_path / "project"
    (project / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "build_dir.py", project / "scripts")
    pyproject = (ROOT / "pyproject.toml").read_text()
    for key, value in (("build-dir", build_dir), ("wheel.py-api", py_api)):
        if value is not None:
            pyproject, found = re.subn(rf'(?m)^{re.escape(key)} = ".*"$', f'{key} = "{value}"', pyproject)
            assert found == 1, key
    (project / "pyproject.toml").write_text(pyproject)
    (project / "CMakeLists.txt").write_text(MINIMAL_CMAKE)
    (project / "README.md").write_text("")

    env = {**os.environ, "PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull}
    build = [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w", "dist", "."]
    built = run(build, project, env, timeout=170)
    assert built.returncode == 0, built.stdout + built.stderr
    computed = run([sys.executable, "scripts/build_dir.py"], project, env)
    assert computed.returncode == 0, computed.stderr
    filled = {str(cache.parent.relative_to(project)) for cache in (project / "build").rglob("CMakeCache.txt")}
    assert filled == {computed.stdout.strip()}
