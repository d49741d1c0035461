"""The example host service, in-process and served by uvicorn on loopback, over an
authentication store of its own started as the example's run script starts it."""

import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def _store_command(*args, env=None):
    """The command line of `python -m example_service.store ARGS` as the run script runs it,
    and its environment: this process's with `env` added."""
    paths = [str(EXAMPLES), *(p for p in sys.path if p)]
    command = [sys.executable, "-m", "example_service.store", *args]
    return command, {**os.environ, **(env or {}), "PYTHONPATH": os.pathsep.join(paths)}


def _run_store(*args, env=None):
    """Runs the store's command (see _store_command); answers the finished process (output as text)."""
    command, environment = _store_command(*args, env=env)
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="session")
def store_command():
    return _store_command


@pytest.fixture(scope="session")
def run_store():
    return _run_store


@pytest.fixture(scope="session")
def example_store(database_factory):
    """The environment the example runs with (a database of its own, a signing key) and the API
    key of the client that `python -m example_service.store start` registered and printed."""
    env = {"DATABASE_AUTHENTICATION_URL": database_factory(), "AUTH_SECRET_KEY": "example-signing-key"}
    result = _run_store("start", "--client", "e2e", env=env)
    assert result.returncode == 0, result.stderr
    keys = [word for word in result.stdout.split() if word.startswith("sk-client-")]
    assert len(keys) == 1, result.stdout
    return env, keys[0]


@pytest.fixture(scope="session")
def example_app():
    """The example app built in this process, with the process-wide manager
    set aside for it and put back afterwards."""
    from vorn_core.plugin.manager import PluginManager

    sys.path.insert(0, str(EXAMPLES))
    saved = PluginManager.__dict__.get("_instance")
    PluginManager._instance = None
    try:
        if "example_service.app" in sys.modules:
            app = sys.modules["example_service.app"].create_app()
        else:
            app = importlib.import_module("example_service.app").app
    finally:
        PluginManager._instance = saved
        sys.path.remove(str(EXAMPLES))
    return app


@pytest.fixture(scope="session")
def served_example(tmp_path_factory, example_store, uvicorn_serving):
    """Base URL of the example served by uvicorn in its own process, on uvloop
    and httptools as scripts/run-example.sh serves it."""
    env, _ = example_store
    log = tmp_path_factory.mktemp("example") / "server.log"
    options = ("--loop", "uvloop", "--http", "httptools")
    with uvicorn_serving(EXAMPLES, "example_service.app:app", log, env, options) as base:
        yield base
