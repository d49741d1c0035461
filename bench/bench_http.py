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
import contextlib
import json
import statistics
import subprocess
import sys
from pathlib import Path

import httpx

HERE = Path(__file__).resolve().parent
LITESTAR_ENV = HERE.parent / "build" / "bench-litestar"

sys.path.insert(0, str(HERE))
from _harness import GENERATOR, ROOT, load, serving  # noqa: E402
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


# ---------------------------------------------------------------- serving


@contextlib.contextmanager
def served(app: str):
    """The base URL of `app`, served by one uvicorn worker on uvloop and httptools."""
    kind, factory = APPS[app]
    python = litestar_python() if kind == "litestar" else sys.executable
    path = [HERE] if kind == "litestar" else None
    with serving(factory, probe=SCENARIOS["1 record"][1], python=python, path=path,
                 options=("--factory", "--loop", "uvloop", "--http", "httptools")) as base:  # fmt: skip
        yield base


def fetch(base: str, scenario: str) -> httpx.Response:
    method, path, body = SCENARIOS[scenario]
    response = httpx.request(method, base + path, json=body, timeout=30)
    response.raise_for_status()
    return response


# ---------------------------------------------------------------- run


def check_answers(apps) -> list:
    """Every app answers every scenario with the same JSON; returns notes on
    bodies that differ from vorn_core's byte for byte."""
    notes, expected = [], {}
    for app in apps:
        with served(app) as base:
            for scenario in SCENARIOS:
                response = fetch(base, scenario)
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
    notes = check_answers(apps)
    rps = {app: {s: [] for s in SCENARIOS} for app in apps}
    for r in range(args.rounds):
        order = apps[r % len(apps):] + apps[: r % len(apps)]
        for app in order:
            with served(app) as base:
                for scenario, (method, path, body) in SCENARIOS.items():
                    load(base + path, args.warmup, args.connections, method=method, body=body)
                    rps[app][scenario].append(load(base + path, args.seconds, args.connections, method=method, body=body))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    median = {app: {s: statistics.median(v) for s, v in by.items()} for app, by in rps.items()}
    width = max(len(a) for a in apps) + 2
    print(f"requests/s, median of {args.rounds} rounds ({GENERATOR}, {args.connections} connections, "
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
        Path(args.json).write_text(json.dumps({"load": GENERATOR, "rounds": rps, "median": median}, indent=2))


if __name__ == "__main__":
    main()
