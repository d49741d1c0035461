"""The suite's own check of the servers it needs (tests/conftest.py)."""

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
NEEDS_PG = "tests/authentication/test_database.py::test_url_makes_an_engine_with_the_pool_settings"
NEEDS_NONE = "tests/authentication/test_database.py::test_class_shape"
NEEDS_REDIS = "tests/helpers/cache/test_redis.py"


def run_suite(free_port, *tests, **env):
    nowhere = f"postgresql+psycopg2://postgres@127.0.0.1:{free_port()}/postgres"
    base = {k: v for k, v in os.environ.items() if k != "VORN_TEST_ALLOW_SKIP"}
    env = {**base, "VORN_TEST_PG_URL": nowhere, **env}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    return result.returncode, result.stdout, nowhere


def test_a_run_that_needs_an_unreachable_database_fails_naming_it(free_port):
    code, out, nowhere = run_suite(free_port, NEEDS_NONE, NEEDS_PG)
    assert code == pytest.ExitCode.INTERRUPTED
    named = [line for line in out.splitlines() if "no PostgreSQL server answers at " + nowhere in line]
    assert len(named) == 1 and "VORN_TEST_ALLOW_SKIP=1" in named[0]
    assert "passed" not in out


def test_allow_skip_skips_the_tests_that_need_it(free_port):
    code, out, _ = run_suite(free_port, NEEDS_NONE, NEEDS_PG, VORN_TEST_ALLOW_SKIP="1")
    assert code == pytest.ExitCode.OK
    assert "1 passed, 1 skipped" in out


def test_a_run_that_needs_no_database_does_not_ask_for_one(free_port):
    code, out, _ = run_suite(free_port, NEEDS_NONE)
    assert code == pytest.ExitCode.OK and "1 passed" in out


@pytest.mark.parametrize(
    "url, code, said",
    [
        ("redis://127.0.0.1:{port}", pytest.ExitCode.INTERRUPTED, "no Redis server answers at 127.0.0.1:{port} ("),
        ("http://127.0.0.1:{port}", pytest.ExitCode.USAGE_ERROR, "VORN_TEST_REDIS_URL='http://127.0.0.1:{port}' names no"),
        ("redis://127.0.0.1:{port}/3", pytest.ExitCode.USAGE_ERROR, "VORN_TEST_REDIS_URL='redis://127.0.0.1:{port}/3' names"),
    ],
)
def test_a_redis_url_that_reaches_no_server_fails_the_run_naming_it(free_port, url, code, said):
    port = free_port()
    result, out, _ = run_suite(free_port, NEEDS_NONE, NEEDS_REDIS, VORN_TEST_REDIS_URL=url.format(port=port))
    assert result == code
    assert len([line for line in out.splitlines() if said.format(port=port) in line]) == 1, out
    assert "passed" not in out


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def test_the_cache_tests_reach_the_redis_server_the_url_names(free_port, tmp_path):
    # A server of the test's own that asks for a password: every test that
    # reaches Redis must pass it on.
    port = free_port()
    server = subprocess.Popen(
        [shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(port), "--requirepass", "p@ss word",
         "--save", "", "--appendonly", "no", "--dir", str(tmp_path)],
        stdout=subprocess.DEVNULL,
    )  # fmt: skip
    try:
        url = f"redis://:p%40ss%20word@127.0.0.1:{port}"
        deadline = time.monotonic() + 10
        while not listening(port):
            assert time.monotonic() < deadline and server.poll() is None
            time.sleep(0.05)
        code, out, _ = run_suite(free_port, NEEDS_REDIS, VORN_TEST_REDIS_URL=url)
        assert code == pytest.ExitCode.OK, out
        assert " passed" in out and "skipped" not in out
    finally:
        server.terminate()
        server.wait(timeout=10)
