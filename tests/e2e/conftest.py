"""The example host service, in-process and served by uvicorn on loopback."""

import contextlib
import importlib
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


@contextlib.contextmanager
def serve(app_dir, app, log, env=None, *options):
    """Serves `app` (uvicorn's "module:attribute") from `app_dir` in a process
    of its own on a free loopback port, its output in `log`; yields the base
    URL once the app answers, and ends the process on the way out."""
    port = free_port()
    env = {**os.environ, **(env or {}), "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.Popen(
        [sys.executable, "-m", "uvicorn", *options, "--app-dir", str(app_dir), app,
         "--host", "127.0.0.1", "--port", str(port)],
        env=env,
        stdout=log.open("wb"),
        stderr=subprocess.STDOUT,
    )  # fmt: skip
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                raise RuntimeError("server exited:\n" + log.read_text())
            try:
                httpx.get(base + "/openapi.json", timeout=1)
                break
            except httpx.TransportError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        yield base
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="session")
def served_example(tmp_path_factory):
    """Base URL of the example served by uvicorn in its own process."""
    log = tmp_path_factory.mktemp("example") / "server.log"
    with serve(EXAMPLES, "example_service.app:app", log, None, "--log-level", "warning") as base:
        yield base
