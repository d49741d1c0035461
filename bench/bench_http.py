"""Requests per second of a vorn_core plug-in route against what a developer
who cares about speed would write instead, in one run on the same records:

    vorn_core          the plug-in route (header dependency, response wrapper)
    fastapi-json       FastAPI, the envelope handed to JSONResponse by hand
    fastapi-orjson     FastAPI with ORJSONResponse (orjson: the `bench` extra)
    fastapi-dict       FastAPI returning the envelope as a dict (for reference)
    litestar           Litestar, installed by this script into a virtual
                       environment of its own (a comparison, not a dependency)
    raw-asgi           a bare ASGI app sending precomputed bytes (the ceiling)

on four scenarios: GET 1, 50 and 1,000 records of ten fields, and a POST
route over 50 records whose body asks for three `response_fields`. Each app
runs in one uvicorn worker on uvloop and httptools; the load comes from wrk
(Debian's `wrk`; an asyncio/httpx client when it is missing) on loopback.
Every round starts each app afresh, in an order rotated by one per round;
the table gives the median of the rounds.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_http.py [--seconds 5] [--rounds 4]
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
LITESTAR_ENV = ROOT / "build" / "bench-litestar"

sys.path.insert(0, str(HERE))
from http_records import SEARCH_BODY  # noqa: E402

# name -> (environment, factory)
APPS = {
    "vorn_core": ("main", "http_apps:vorn_app"),
    "fastapi-json": ("main", "http_apps:fastapi_json_app"),
    "fastapi-orjson": ("main", "http_apps:fastapi_orjson_app"),
    "fastapi-dict": ("main", "http_apps:fastapi_dict_app"),
    "litestar": ("litestar", "litestar_app:litestar_app"),
    "raw-asgi": ("main", "http_apps:raw_asgi_app"),
}

# name -> (method, path, JSON body)
SCENARIOS = {
    "1 record": ("GET", "/api/records/1", None),
    "50 records": ("GET", "/api/records/50", None),
    "1,000 records": ("GET", "/api/records/1000", None),
    "POST 3 fields": ("POST", "/api/records/search", SEARCH_BODY),
}

# (scenario, other app, least ratio of vorn_core's requests/s to the other's)
TARGETS = [
    ("1 record", "fastapi-json", 0.9),
    ("50 records", "fastapi-json", 1.5),
    ("50 records", "litestar", 0.7),
    ("1,000 records", "fastapi-json", 5.0),
    ("1,000 records", "litestar", 1.0),
    ("POST 3 fields", "fastapi-json", 1.8),
]


# ---------------------------------------------------------------- environments


def litestar_python() -> str:
    """The Python of the Litestar environment, made on first use with the
    pins of ../constraints.txt and litestar-constraints.txt."""
    python = LITESTAR_ENV / "bin" / "python"
    probe = [str(python), "-c", "import litestar, msgspec, uvicorn, uvloop, httptools"]
    if python.exists() and subprocess.run(probe, capture_output=True).returncode == 0:
        return str(python)
    print(f"setting up the Litestar comparison in {LITESTAR_ENV} ...", file=sys.stderr)
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", "--clear", str(LITESTAR_ENV)], check=True)
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
         "-c", str(ROOT / "constraints.txt"), "-c", str(HERE / "litestar-constraints.txt"),
         "litestar", "msgspec", "uvicorn", "uvloop", "httptools"],
        check=True, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    subprocess.run(probe, check=True)
    return str(python)


def environment(kind: str):
    """(python, PYTHONPATH) for an app's environment."""
    if kind == "litestar":
        return litestar_python(), str(HERE)
    return sys.executable, os.pathsep.join([str(HERE), *[p for p in sys.path if p]])


# ---------------------------------------------------------------- serving


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, app: str):
        kind, factory = APPS[app]
        python, path = environment(kind)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            [python, "-m", "uvicorn", "--factory", factory, "--host", "127.0.0.1", "--port", str(self.port),
             "--workers", "1", "--loop", "uvloop", "--http", "httptools", "--no-access-log",
             "--log-level", "warning"],
            env={**os.environ, "PYTHONPATH": path, "PYTHONWARNINGS": "ignore"},
        )  # fmt: skip
        deadline = time.monotonic() + 60
        while True:
            try:
                httpx.get(self.base + SCENARIOS["1 record"][1], timeout=1).raise_for_status()
                return
            except httpx.TransportError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"{app} did not start")
                time.sleep(0.1)

    def fetch(self, scenario: str) -> httpx.Response:
        method, path, body = SCENARIOS[scenario]
        response = httpx.request(method, self.base + path, json=body, timeout=30)
        response.raise_for_status()
        return response

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- load


def wrk_script(method: str, body) -> str:
    if body is None:
        return ""
    fd, path = tempfile.mkstemp(suffix=".lua")
    with os.fdopen(fd, "w") as f:
        f.write(f"wrk.method = {json.dumps(method)}\n")
        f.write(f"wrk.body = {json.dumps(json.dumps(body))}\n")
        f.write('wrk.headers["Content-Type"] = "application/json"\n')
    return path


def load_wrk(url: str, method: str, body, seconds: float, connections: int) -> float:
    script = wrk_script(method, body)
    try:
        out = subprocess.run(
            ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", *(["-s", script] if script else []), url],
            capture_output=True, text=True, check=True,
        ).stdout  # fmt: skip
    finally:
        if script:
            os.unlink(script)
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        raise RuntimeError(out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def load_python(url: str, method: str, body, seconds: float, connections: int) -> float:
    # A separate process with asyncio and httpx keeps `connections` requests in flight.
    code = f"""
import asyncio, httpx, time
async def main():
    done = 0
    end = time.monotonic() + {seconds}
    async with httpx.AsyncClient(limits=httpx.Limits(max_connections={connections})) as c:
        async def worker():
            nonlocal done
            while time.monotonic() < end:
                (await c.request({method!r}, {url!r}, json={body!r})).raise_for_status()
                done += 1
        await asyncio.gather(*(worker() for _ in range({connections})))
    print(done / {seconds})
asyncio.run(main())
"""
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)


# ---------------------------------------------------------------- run


def check_answers(apps) -> list:
    """Every app answers every scenario with the same JSON; returns notes on
    bodies that differ from vorn_core's byte for byte."""
    notes, expected = [], {}
    for app in apps:
        with Server(app) as server:
            for scenario in SCENARIOS:
                response = server.fetch(scenario)
                mine = (response.json(), response.content)
                if scenario not in expected:
                    expected[scenario] = mine
                    continue
                if mine[0] != expected[scenario][0]:
                    raise AssertionError(f"{app} answers {scenario} differently from {apps[0]}")
                if mine[1] != expected[scenario][1]:
                    notes.append(f"{app}, {scenario}: same JSON, other bytes")
    return notes


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=5, help="load per scenario and round")
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--apps", default=",".join(APPS), help="comma-separated, from: " + ", ".join(APPS))
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    apps = [a for a in args.apps.split(",") if a]
    unknown = set(apps) - set(APPS)
    if unknown:
        parser.error(f"unknown apps: {', '.join(sorted(unknown))}")
    if "fastapi-orjson" in apps:
        try:
            import orjson  # noqa: F401
        except ImportError:
            parser.error("fastapi-orjson needs orjson: pip install -c constraints.txt '.[bench]'")
    load = load_wrk if shutil.which("wrk") else load_python

    notes = check_answers(apps)
    rps = {app: {s: [] for s in SCENARIOS} for app in apps}
    for r in range(args.rounds):
        order = apps[r % len(apps):] + apps[: r % len(apps)]
        for app in order:
            with Server(app) as server:
                for scenario, (method, path, body) in SCENARIOS.items():
                    url = server.base + path
                    load(url, method, body, args.warmup, args.connections)
                    rps[app][scenario].append(load(url, method, body, args.seconds, args.connections))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    median = {app: {s: statistics.median(v) for s, v in by.items()} for app, by in rps.items()}
    width = max(len(a) for a in apps) + 2
    print(f"requests/s, median of {args.rounds} rounds ({load.__name__}, {args.connections} connections, "
          f"{args.seconds:g} s each; one uvicorn worker, uvloop, httptools)")
    print("scenario".ljust(16) + "".join(a.rjust(width) for a in apps))
    for scenario in SCENARIOS:
        print(scenario.ljust(16) + "".join(f"{median[a][scenario]:{width}.0f}" for a in apps))
    if "vorn_core" in apps:
        print("\nvorn_core / other")
        print("scenario".ljust(16) + "".join(a.rjust(width) for a in apps if a != "vorn_core"))
        for scenario in SCENARIOS:
            ours = median["vorn_core"][scenario]
            print(scenario.ljust(16) + "".join(f"{ours / median[a][scenario]:{width}.2f}"
                                               for a in apps if a != "vorn_core"))  # fmt: skip
        print("\ntargets")
        for scenario, other, least in TARGETS:
            if other in apps:
                ratio = median["vorn_core"][scenario] / median[other][scenario]
                print(f"  {scenario:14} vs {other:14} {ratio:5.2f}x  (target >= {least:.1f}x: "
                      f"{'met' if ratio >= least else 'NOT MET'})")
    for note in notes:
        print("note:", note)
    if args.json:
        Path(args.json).write_text(json.dumps({"load": load.__name__, "rounds": rps, "median": median}, indent=2))


if __name__ == "__main__":
    main()
