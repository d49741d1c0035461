"""Field paths cost in proportion to their size: one path of millions of dots.

    filter_json   {"title": "t"} filtered by one path of 4 MiB of dots, in a
                  fresh interpreter: time and growth of the peak resident memory
    reply         a 9 MiB request body whose response_fields is one such path,
                  posted to a plug-in route whose request model derives from
                  BaseRequestModel (served by uvicorn): time of the answer
                  against json.loads of the same body, and growth of the
                  server's peak resident memory

    PYTHONPATH=build/dev .venv/bin/python bench/bench_field_paths.py [--rounds 3]

Targets: filter_json under 1.5 s and 150 MiB; the reply within
max(2 s, 10 x json.loads) and under 250 MiB.
"""

import argparse
import json
import resource
import subprocess
import sys
import time

from _harness import serving

FILTER_CASE = """
import resource, time
from vorn_core.helpers.json import filter_json
path = "." * (4 << 20)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
assert filter_json({"title": "t"}, [path]) == {}
print(time.perf_counter() - start, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""


def app():
    """The benchmark's plug-in app (its search route reads a BaseRequestModel
    body), and the server's peak memory."""
    from http_apps import vorn_app

    served = vorn_app()

    @served.get("/peak")
    def peak():
        return {"kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}

    return served


def filter_json_figures(rounds: int):
    runs = []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-c", FILTER_CASE], capture_output=True, text=True, check=True).stdout
        runs.append(tuple(map(float, out.split())))
    return min(r[0] for r in runs), max(r[1] for r in runs)


def reply_figures(rounds: int):
    import httpx

    body = json.dumps({"response_fields": ["." * (9 << 20)]}).encode()
    loads = min(_seconds(json.loads, body) for _ in range(5))
    times, growth = [], []
    for _ in range(rounds):
        with serving("bench_field_paths:app", probe="/peak", options=("--factory",)) as base:
            with httpx.Client(base_url=base, timeout=120) as client:
                small = client.post("/api/records/search", json={"response_fields": ["id"]})
                small.raise_for_status()
                before = client.get("/peak").json()["kib"]
                start = time.perf_counter()
                answer = client.post("/api/records/search", content=body, headers={"content-type": "application/json"})
                times.append(time.perf_counter() - start)
                answer.raise_for_status()
                assert all(record == {} for record in answer.json()["data"]), answer.text[:200]
                growth.append((client.get("/peak").json()["kib"] - before) / 1024)
    return len(body), loads, min(times), max(growth)


def _seconds(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    seconds, mib = filter_json_figures(args.rounds)
    ok_filter = seconds < 1.5 and mib < 150
    print(f"filter_json, one path of 4 MiB of dots: {seconds:.3f} s, peak memory +{mib:.1f} MiB "
          f"(target < 1.5 s, < 150 MiB): {'ok' if ok_filter else 'MISSED'}")

    size, loads, seconds, mib = reply_figures(args.rounds)
    bound = max(2.0, 10 * loads)
    ok_reply = seconds <= bound and mib < 250
    print(f"reply to a {size / 2**20:.1f} MiB body with such a path: {seconds:.3f} s "
          f"(json.loads of the body {loads * 1e3:.1f} ms; target <= {bound:.1f} s), "
          f"server peak memory +{mib:.1f} MiB (target < 250 MiB): {'ok' if ok_reply else 'MISSED'}")
    return 0 if ok_filter and ok_reply else 1


if __name__ == "__main__":
    sys.exit(main())
