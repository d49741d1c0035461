"""What the benchmarks share: timing loops that alternate between the
candidates they compare, an app served by uvicorn in a process of its own on a
free loopback port, and the HTTP load generator (wrk when installed, else a
separate process keeping requests in flight with asyncio and httpx).

    python bench/_harness.py load PARAMETERS   is that separate process
"""

import asyncio
import contextlib
import gc
import inspect
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# ---------------------------------------------------------------- timing


def timings(candidates: dict, count: int, repeat: int, *, args: tuple = (), warmup: int = 1) -> dict:
    """Seconds per call of each candidate (called with `args`; a coroutine
    function is awaited), one sample per batch of `count` calls: {name: samples}.
    Batches alternate between the candidates, so a busy machine slows each
    alike; each starts after a full garbage collection, so that none pays for
    the garbage of the one before. The first `warmup` rounds are not kept."""
    loop = asyncio.new_event_loop()
    try:
        samples = {name: [] for name in candidates}
        for round_ in range(warmup + repeat):
            for name, fn in candidates.items():
                gc.collect()
                seconds = _batch(loop, fn, args, count)
                if round_ >= warmup:
                    samples[name].append(seconds / count)
        return samples
    finally:
        loop.close()


def timing(fn, count: int, repeat: int, *, args: tuple = (), warmup: int = 1) -> list:
    """Seconds per call of `fn` alone, one sample per batch (see `timings`)."""
    return timings({"": fn}, count, repeat, args=args, warmup=warmup)[""]


def _batch(loop, fn, args, count) -> float:
    if inspect.iscoroutinefunction(fn):

        async def run():
            start = time.perf_counter()
            for _ in range(count):
                await fn(*args)
            return time.perf_counter() - start

        return loop.run_until_complete(run())
    start = time.perf_counter()
    for _ in range(count):
        fn(*args)
    return time.perf_counter() - start


# ---------------------------------------------------------------- serving


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serving(target: str, *, probe: str = "/", headers: dict = None, env: dict = None, python: str = sys.executable,
            path: list = None, options=(), timeout: float = 60):  # fmt: skip
    """The base URL of `target` ("module:attribute") served by one uvicorn
    worker in a process of its own, once a GET of `probe` (with `headers`)
    answers 2xx. `path` is the child's import path (default: this folder,
    then this interpreter's path); `options` are further uvicorn options."""
    import httpx

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    path = [str(HERE), *(p for p in sys.path if p)] if path is None else path
    proc = subprocess.Popen(
        [python, "-m", "uvicorn", target, "--host", "127.0.0.1", "--port", str(port), "--workers", "1",
         "--no-access-log", "--log-level", "warning", *options],
        env={**os.environ, **(env or {}), "PYTHONPATH": os.pathsep.join(map(str, path)), "PYTHONWARNINGS": "ignore"},
    )  # fmt: skip
    try:
        deadline = time.monotonic() + timeout
        while True:
            try:
                httpx.get(base + probe, headers=headers, timeout=1).raise_for_status()
                break
            except httpx.TransportError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{target} did not start")
                time.sleep(0.1)
        yield base
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---------------------------------------------------------------- load

GENERATOR = "wrk" if shutil.which("wrk") else "python"


def load(url: str, seconds: float, connections: int, *, method: str = "GET", body=None, headers: dict = None,
         count: int = 0) -> float:  # fmt: skip
    """Requests per second that `connections` concurrent clients get from
    `url` in `seconds` (or, with the Python generator, until `count` requests
    are answered); any answer other than 2xx stops the benchmark."""
    if GENERATOR == "wrk" and not count:
        return _load_wrk(url, seconds, connections, method, body, headers or {})
    parameters = dict(url=url, seconds=seconds, connections=connections, method=method, body=body,
                      headers=headers or {}, count=count)  # fmt: skip
    out = subprocess.run(
        [sys.executable, __file__, "load", json.dumps(parameters)], capture_output=True, text=True, check=True
    ).stdout
    return float(out)


def _load_wrk(url, seconds, connections, method, body, headers) -> float:
    script = None
    if method != "GET" or body is not None:
        fd, script = tempfile.mkstemp(suffix=".lua")
        with os.fdopen(fd, "w") as f:
            f.write(f"wrk.method = {json.dumps(method)}\n")
            if body is not None:
                f.write(f"wrk.body = {json.dumps(json.dumps(body))}\n")
                f.write('wrk.headers["Content-Type"] = "application/json"\n')
    command = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s"]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    try:
        out = subprocess.run([*command, *(["-s", script] if script else []), url],
                             capture_output=True, text=True, check=True).stdout  # fmt: skip
    finally:
        if script:
            os.unlink(script)
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        raise RuntimeError(out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


async def _python_load(url, seconds, connections, method, body, headers, count) -> float:
    import httpx

    started = done = 0
    begin = time.monotonic()
    end = begin + (seconds or 1e9)
    limits = httpx.Limits(max_connections=connections)
    async with httpx.AsyncClient(limits=limits, headers=headers, timeout=30) as client:

        async def worker():
            nonlocal started, done
            while time.monotonic() < end and (not count or started < count):
                started += 1
                (await client.request(method, url, json=body)).raise_for_status()
                done += 1

        await asyncio.gather(*(worker() for _ in range(connections)))
    return done / (time.monotonic() - begin)


if __name__ == "__main__" and sys.argv[1:2] == ["load"]:
    print(asyncio.run(_python_load(**json.loads(sys.argv[2]))))
