"""The README's masking recipes, run as written: their output appears, masked, and the
async host's recipe keeps the event loop free while the masking service is silent."""

import os
import re
import socket
import subprocess
import sys
import time

import httpx


def test_the_readme_masking_recipe_logs_masked_text(readme_blocks):
    [code] = [block for block in readme_blocks() if "init_regex_pii_logging_handler" in block]
    # the line the recipe says it writes
    promised = re.search(r"# (INFO shop: .*)", code).group(1)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [promised]
    assert "jo******om" in promised and "jo@example.com" not in result.stderr + result.stdout


# The recipe set up in an app whose routes are async: one logs, the other only answers.
ASYNC_HOST = '''
from fastapi import FastAPI

app = FastAPI()


@app.get("/log")
async def log_a_receipt():
    logging.getLogger("shop").info("receipt sent to %s", "jo@example.com")
    return "logged"


@app.get("/ping")
async def ping():
    return "pong"
'''


def test_the_readme_async_host_recipe_keeps_other_routes_fast_while_the_service_is_silent(
    readme_blocks, uvicorn_serving, tmp_path
):
    [recipe] = [block for block in readme_blocks() if "QueueListener" in block]
    # A masking service that accepts connections (its backlog) and never answers:
    # each record's exchange lasts its whole 3 s and then falls back to local masking.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}/mask"
        (tmp_path / "host.py").write_text(re.sub(r'"http://[^"]*"', repr(url), recipe, count=1) + ASYNC_HOST)
        log = tmp_path / "server.log"
        with uvicorn_serving(tmp_path, "host:app", log) as base, httpx.Client(base_url=base, timeout=30) as client:
            started = time.monotonic()
            assert [client.get("/log").json() for _ in range(2)] == ["logged"] * 2
            assert client.get("/ping").json() == "pong"
            # Masking on the loop would hold it 3 s per record, 6 s here.
            assert time.monotonic() - started < 2.5
            masked = "INFO shop: receipt sent to jo******om"
            deadline = time.monotonic() + 30
            while log.read_text().count(masked) < 2:
                assert time.monotonic() < deadline, log.read_text()
                time.sleep(0.1)
    assert "jo@example.com" not in log.read_text()
