"""The README's masking recipes, run as written: their output appears, masked, and the
async host's recipe keeps the event loop free while the masking service is silent, holds
its queue to its bound, stops in the time the README states and writes every record masked."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import httpx
import pytest

# From SIGINT to the end of the process, as the README states.
STOP_WITHIN = 5.0
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def test_the_readme_masking_recipe_logs_masked_text(readme_blocks):
    [code] = [block for block in readme_blocks() if "init_regex_pii_logging_handler" in block]
    # the line the recipe says it writes
    promised = re.search(r"# (INFO shop: .*)", code).group(1)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=ENV)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [promised]
    assert "jo******om" in promised and "jo@example.com" not in result.stderr + result.stdout


@contextlib.contextmanager
def silent_masking_service():
    """A masking service that accepts connections (its backlog) and never answers: each
    record's exchange lasts its whole 3 s and then falls back to local masking."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        yield f"http://127.0.0.1:{silent.getsockname()[1]}/mask"


def async_recipe(readme_blocks, url):
    [recipe] = [block for block in readme_blocks() if "QueueListener" in block]
    return re.sub(r'"http://[^"]*"', repr(url), recipe, count=1)


def written_receipts(log_text):
    """The numbers of the receipts written masked, in order."""
    return [int(n) for n in re.findall(r"INFO shop: receipt (\d+) sent to jo\*\*\*\*\*\*om", log_text)]


# The recipe set up in an app whose routes are async: one logs numbered receipts, the
# other only answers. At shut-down the app reports what it logged and queued, then stops
# the recipe's logging, as a host's lifespan would.
ASYNC_HOST = '''
import contextlib
import itertools
import sys

from fastapi import FastAPI

receipts = itertools.count()
most_queued = 0


@contextlib.asynccontextmanager
async def lifespan(app):
    yield
    print(f"logged {next(receipts)}, queued at most {most_queued} of {QUEUE_LIMIT}", file=sys.stderr, flush=True)
    stop_logging()


app = FastAPI(lifespan=lifespan)


@app.get("/log")
async def log_a_receipt():
    global most_queued
    logging.getLogger("shop").info("receipt %d sent to %s", next(receipts), "jo@example.com")
    most_queued = max(most_queued, records.qsize())
    return "logged"


@app.get("/ping")
async def ping():
    return "pong"
'''


def test_the_readme_async_host_recipe_keeps_other_routes_fast_while_the_service_is_silent(
    readme_blocks, uvicorn_serving, tmp_path
):
    with silent_masking_service() as url:
        (tmp_path / "host.py").write_text(async_recipe(readme_blocks, url) + ASYNC_HOST)
        log = tmp_path / "server.log"
        with uvicorn_serving(tmp_path, "host:app", log) as base, httpx.Client(base_url=base, timeout=30) as client:
            started = time.monotonic()
            assert [client.get("/log").json() for _ in range(2)] == ["logged"] * 2
            assert client.get("/ping").json() == "pong"
            # Masking on the loop would hold it 3 s per record, 6 s here.
            assert time.monotonic() - started < 2.5
            deadline = time.monotonic() + 30
            while written_receipts(log.read_text()) != [0, 1]:
                assert time.monotonic() < deadline, log.read_text()
                time.sleep(0.1)
    assert "jo@example.com" not in log.read_text()


def test_the_readme_async_host_recipe_stops_in_time_under_load_with_every_record_written_masked(
    readme_blocks, free_port, tmp_path
):
    wrk = shutil.which("wrk")
    if wrk is None:
        pytest.fail("wrk is not installed: scripts/services.sh installs it (Debian package wrk)", pytrace=False)
    log = tmp_path / "server.log"
    base = f"http://127.0.0.1:{free_port()}"
    with silent_masking_service() as url:
        (tmp_path / "host.py").write_text(async_recipe(readme_blocks, url) + ASYNC_HOST)
        with open(log, "wb") as out:
            server = subprocess.Popen(
                [sys.executable, "-m", "uvicorn", "--app-dir", str(tmp_path), "host:app",
                 "--host", "127.0.0.1", "--port", base.rsplit(":", 1)[1], "--log-level", "warning"],
                env=ENV, stdout=out, stderr=subprocess.STDOUT,
            )  # fmt: skip
        load = None
        try:
            deadline = time.monotonic() + 30
            while not _answers(base + "/ping"):
                assert server.poll() is None and time.monotonic() < deadline, log.read_text()
                time.sleep(0.1)
            load = subprocess.Popen([wrk, "-t2", "-c16", "-d60s", base + "/log"], stdout=subprocess.DEVNULL)
            # Thousands of records in the time the service would take for one: the queue is
            # full, and one record is in its exchange, when the signal comes.
            time.sleep(3)
            server.send_signal(signal.SIGINT)
            try:
                server.wait(timeout=STOP_WITHIN)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the server did not exit within {STOP_WITHIN} s of SIGINT", pytrace=False)
        finally:
            for process in (load, server):
                if process is not None and process.poll() is None:
                    process.kill()
                    process.wait()
    text = log.read_text()
    assert server.returncode == 0, text[-3000:]
    assert "jo@example.com" not in text
    logged, most_queued, limit = map(int, re.search(r"logged (\d+), queued at most (\d+) of (\d+)", text).groups())
    assert logged > limit, "the load never filled the queue"
    assert most_queued <= limit
    assert sorted(written_receipts(text)) == list(range(logged))


def _answers(url):
    try:
        return httpx.get(url, timeout=1).status_code == 200
    except httpx.TransportError:
        return False


# A host that is not served with a lifespan: the recipe's atexit step stops the listener.
LOG_3000 = """
for number in range(3000):
    logging.getLogger("shop").info("receipt %d sent to %s", number, "jo@example.com")
"""
# The host stops the listener itself and logs once more; the atexit step then has nothing to do.
STOP_THEN_LOG = """
stop_logging()
logging.getLogger("shop").info("receipt %d sent to %s", 3000, "jo@example.com")
"""


@pytest.mark.parametrize("host, receipts", [(LOG_3000, 3000), (LOG_3000 + STOP_THEN_LOG, 3001)])
def test_the_readme_async_host_recipe_writes_every_record_masked_at_exit(readme_blocks, host, receipts):
    with silent_masking_service() as url:
        result = subprocess.run(
            [sys.executable, "-c", async_recipe(readme_blocks, url) + host],
            capture_output=True, text=True, timeout=60, env=ENV,
        )  # fmt: skip
    assert result.returncode == 0, result.stderr[-3000:]
    # Nothing but the receipts: no traceback, no unmasked address.
    assert len(result.stderr.splitlines()) == receipts, result.stderr[-3000:]
    assert sorted(written_receipts(result.stderr)) == list(range(receipts))
