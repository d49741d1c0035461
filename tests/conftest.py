import subprocess
import sys
import textwrap

import pytest


def run_python(code: str) -> str:
    """Runs code in a fresh interpreter and returns its standard output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if result.returncode != 0:
        raise AssertionError(f"exit status {result.returncode}\n{result.stderr}")
    return result.stdout


@pytest.fixture
def fresh_python():
    return run_python
