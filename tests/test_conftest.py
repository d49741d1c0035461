"""The suite's own check of the servers it needs (tests/conftest.py)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
NEEDS_PG = "tests/authentication/test_database.py::test_url_makes_an_engine_with_the_pool_settings"
NEEDS_NONE = "tests/authentication/test_database.py::test_class_shape"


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
