"""The README's masking recipe, run as written: its output appears, masked."""

import os
import re
import subprocess
import sys

def test_the_readme_masking_recipe_logs_masked_text(readme_blocks):
    [code] = [block for block in readme_blocks() if "init_regex_pii_logging_handler" in block]
    # the line the recipe says it writes
    promised = re.search(r"# (INFO shop: .*)", code).group(1)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [promised]
    assert "jo******om" in promised and "jo@example.com" not in result.stderr + result.stdout
