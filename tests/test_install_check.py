"""The install check (scripts/check-installs.sh) tries every environment a user can install."""

import importlib.metadata
import os
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CHECK = ROOT / "scripts" / "check_installs.py"


def run_check(*args, cwd):
    """check_installs.py ARGS, run as check-installs.sh runs it, on the vorn_core these tests import."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    result = subprocess.run([sys.executable, str(CHECK), *args], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=120)  # fmt: skip
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_environments_are_the_core_and_every_extra_pyproject_declares(tmp_path):
    # Read here from pyproject.toml itself, not through the check's own reading.
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    plan = tmp_path / "plan.json"
    plan.write_text(run_check("plan", str(ROOT), cwd=tmp_path))
    assert run_check("environments", str(plan), cwd=tmp_path).split() == ["core", *declared]


def test_the_ner_extra_admits_no_urllib3_whose_reads_inflate_past_the_reply_budget():
    # Read from the installed package's metadata: what pip resolves an install of vorn_core[ner] against.
    from packaging.requirements import Requirement

    wanted = [Requirement(text) for text in importlib.metadata.requires("vorn_core")]
    [urllib3] = [r for r in wanted if r.name == "urllib3" and r.marker and r.marker.evaluate({"extra": "ner"})]
    pinned = next(line.split("==")[1] for line in (ROOT / "constraints.txt").read_text().splitlines()
                  if line.startswith("urllib3=="))  # fmt: skip
    assert [v for v in ("1.26.20", "2.5.0", "2.6.0", "2.6.3", "2.7.0", pinned) if urllib3.specifier.contains(v)] == [
        "2.7.0",
        pinned,
    ]
