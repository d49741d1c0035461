"""The API-key guard, in process and over HTTP, against the careful hand-written guard a user
would write instead (a synchronous dependency: engine.connect(), a Core select of the client
row, hmac.compare_digest) and the ORM way (a session per request and db.get).

In process: microseconds per check of ApiKeyAuthenticationSchema().verify_authenticated with
a valid key and of the careful check, in this build and (with --before, the import path of
a build of the code before) in that one, each in processes of its own taken in turn; the
statements each check sends (socket sends under strace, when installed); and the cyclic
garbage 10,000 checks leave to the collector.

Over HTTP: requests per second of the guarded plug-in route, the same route open, the careful
hand-written route and the ORM route, all answering a small reply, each served by uvicorn
(uvloop, httptools) on loopback and loaded by wrk with 2 threads and 32 connections, rounds
taken in turn; then the guarded route with 4 workers against 1, and PostgreSQL's connections
to the store while 4 workers serve.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_auth.py [--seconds 10] [--rounds 4]
        [--before build/dev-base] [--skip-http]

Needs the PostgreSQL server the tests use (VORN_TEST_PG_URL, default 127.0.0.1:5432); the
store lives in a database of its own, dropped at the end.
"""

import argparse
import contextlib
import gc
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

import httpx
from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url
from sqlalchemy.pool import NullPool

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _harness import GENERATOR, load, serving, timings  # noqa: E402

PATH = "/api/items/item"
SERVER = os.environ.get("VORN_TEST_PG_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/postgres")
APPS = ("guarded_app", "open_app", "careful_app", "plain_app")
UVICORN = ("--factory", "--loop", "uvloop", "--http", "httptools")


# ---------------------------------------------------------------- the store


def connections_to(database: str) -> int:
    engine = create_engine(SERVER, poolclass=NullPool)
    try:
        with engine.connect() as connection:
            query = text("SELECT count(*) FROM pg_stat_activity WHERE datname = :db")
            return connection.execute(query, {"db": database}).scalar()
    finally:
        engine.dispose()


def make_store():
    """A database of its own with the store started and one client: (env, key, name, drop)."""
    name = "vorn_bench_" + uuid.uuid4().hex[:12]
    admin = create_engine(SERVER, poolclass=NullPool, isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{name}"'))
    url = make_url(SERVER).set(database=name).render_as_string(hide_password=False)
    env = {"DATABASE_AUTHENTICATION_URL": url, "AUTH_SECRET_KEY": "bench-signing-key"}
    os.environ.update(env)
    from vorn_core.authentication.client.service.create_client_service import CreateClientService
    from vorn_core.authentication.client.storage.client_storage import ClientStorage
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vorn_core.authentication.config import AuthenticationDbSettings
    from vorn_core.authentication.database import DatabaseAdapter, initialize_authentication_db
    import vorn_core.authentication.database as database

    initialize_authentication_db(AuthenticationDbSettings())
    key = CreateClientService(ClientStorage(SqlAlchemyClientRepository(url))).create_client("bench").api_key
    for engine in (DatabaseAdapter.engine, database.engine):
        engine.dispose()

    def drop():
        with admin.connect() as connection:
            connection.execute(
                text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = :db"), {"db": name}
            )
            connection.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
        admin.dispose()

    return env, key, name, drop


# ---------------------------------------------------------------- in process

# What a child process runs (`bench_auth.py child MODE KEY COUNT`, the store in its
# environment): the checks as a guarded request makes them.


def checks(key: str) -> dict:
    from auth_apps import careful_guard

    from vorn_core.http.auth import ApiKeyAuthenticationSchema
    from vorn_core.http.header import HttpHeaders

    headers = HttpHeaders({"X-Api-Key": key})
    is_valid = careful_guard(os.environ["DATABASE_AUTHENTICATION_URL"])

    def ours():
        ApiKeyAuthenticationSchema().verify_authenticated(headers=headers)

    def careful():
        assert is_valid(key)

    return {"ours": ours, "careful": careful}


def child(mode: str, key: str, count: int) -> None:
    candidates = checks(key)
    if mode == "time":  # microseconds per check, one sample per batch of `count`
        samples = timings(candidates, count, repeat=3)
        print(json.dumps({name: [s * 1e6 for s in values] for name, values in samples.items()}))
    elif mode == "garbage":  # objects the collector finds after `count` checks
        candidates["ours"]()
        gc.collect()
        gc.disable()
        for _ in range(count):
            candidates["ours"]()
        print(gc.collect())
    else:  # `count` checks of one candidate after a first one, for strace to count the sends
        candidates[mode]()
        for _ in range(count):
            candidates[mode]()


def run_child(path: list, env: dict, *args, strace: str = None) -> str:
    command = [sys.executable, __file__, "child", *map(str, args)]
    if strace:
        command = ["strace", "-f", "-c", "-e", "trace=sendto,sendmsg", "-o", strace, *command]
    environment = {**os.environ, **env, "PYTHONPATH": os.pathsep.join(map(str, path))}
    return subprocess.run(command, env=environment, capture_output=True, text=True, check=True).stdout


def sends_per_check(path: list, env: dict, key: str, mode: str, count: int = 1000) -> float:
    """Socket writes per check: a run of `count` checks less a run of none, under strace."""
    totals = []
    for n in (0, count):
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            run_child(path, env, mode, key, n, strace=out.name)
            report = out.read()
        totals.append(sum(int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(?:sendto|sendmsg)$", report, re.M)))
    return (totals[1] - totals[0]) / count


def in_process(builds: dict, env: dict, key: str, rounds: int) -> dict:
    samples = {f"{candidate} ({build})": [] for build in builds for candidate in ("ours", "careful")}
    for _ in range(rounds):
        for build, path in builds.items():
            for candidate, values in json.loads(run_child(path, env, "time", key, 1000)).items():
                samples[f"{candidate} ({build})"] += values
    result = {"us per check": samples}
    result["garbage after 10,000 checks"] = {b: int(run_child(p, env, "garbage", key, 10000)) for b, p in builds.items()}
    if shutil.which("strace"):
        sends = {f"ours ({b})": sends_per_check(p, env, key, "ours") for b, p in builds.items()}
        sends["careful"] = sends_per_check(builds["after"], env, key, "careful")
        result["socket sends per check"] = sends
    return result


# ---------------------------------------------------------------- over HTTP


@contextlib.contextmanager
def served(factory: str, env: dict, key: str, workers: int = 1):
    """The URL of the benchmark route, served by uvicorn running `factory`."""
    options = (*UVICORN, "--workers", str(workers))
    with serving(f"auth_apps:{factory}", probe=PATH, headers={"X-Api-Key": key}, env=env, options=options,
                 timeout=30) as base:  # fmt: skip
        yield base + PATH


def same_answer(env: dict, key: str) -> None:
    answers = []
    for factory in APPS:
        with served(factory, env, key) as url:
            answers.append(httpx.get(url, headers={"X-Api-Key": key}).json())
            if factory != "open_app":
                for bad in (key[:-1], "sk-client-x", None):
                    refused = httpx.get(url, headers={"X-Api-Key": bad} if bad else {})
                    assert refused.status_code == 401 and refused.json() == {"detail": "Invalid API key."}, factory
    assert all(answer == answers[0] for answer in answers), "the routes answer differently"


def measured(url: str, key: str, seconds: int, connections: int) -> float:
    load(url, 2, connections, headers={"X-Api-Key": key})  # warm-up
    return load(url, seconds, connections, headers={"X-Api-Key": key})


def over_http(env: dict, key: str, database: str, rounds: int, seconds: int, connections: int) -> dict:
    same_answer(env, key)
    rps = {factory: [] for factory in APPS}
    workers = {"guarded, 1 worker": [], "guarded, 4 workers": []}
    pg_connections = []
    for _ in range(rounds):
        for factory in APPS:
            with served(factory, env, key) as url:
                rps[factory].append(measured(url, key, seconds, connections))
        for count in (1, 4):
            with served("guarded_app", env, key, workers=count) as url:
                workers[f"guarded, {count} worker{'s' if count > 1 else ''}"].append(
                    measured(url, key, seconds, connections))
                if count == 4:
                    pg_connections.append(connections_to(database))
    return {"req/s": rps, "workers req/s": workers, "PostgreSQL connections while 4 workers serve": pg_connections}


# ---------------------------------------------------------------- report


def median(values: list) -> float:
    return statistics.median(values)


def spread(values: list) -> str:
    return f"{min(values):.0f}-{max(values):.0f}"


def report(results: dict) -> None:
    inproc = results.get("in process")
    if inproc:
        times = inproc["us per check"]
        print("\nIn process, us per check (median of the batches; spread)")
        for name, values in times.items():
            print(f"  {name:22s} {median(values):8.1f}   {spread(values)}")
        after = median(times["ours (after)"])
        if "ours (before)" in times:
            print(f"  after / before: {after / median(times['ours (before)']):.2f} (target <= 0.5)")
        print(f"  ours / careful (same build): {after / median(times['careful (after)']):.2f} (about <= 0.7)")
        print(f"  garbage after 10,000 checks: {inproc['garbage after 10,000 checks']}")
        if "socket sends per check" in inproc:
            print(f"  socket sends per check: {inproc['socket sends per check']} (target: 1 for ours)")
    http = results.get("over HTTP")
    if http:
        rps = http["req/s"]
        print(f"\nOver HTTP, requests per second ({GENERATOR}, small reply; median; spread)")
        for name, values in {**rps, **http["workers req/s"]}.items():
            print(f"  {name:22s} {median(values):8.0f}   {spread(values)}")
        guarded = median(rps["guarded_app"])
        print(f"  guarded / careful hand-written: {guarded / median(rps['careful_app']):.2f} (target >= 1.1)")
        print(f"  guarded / open: {guarded / median(rps['open_app']):.2f} (target >= 0.20)")
        print(f"  guarded / ORM: {guarded / median(rps['plain_app']):.2f}")
        w = http["workers req/s"]
        print(f"  4 workers / 1: {median(w['guarded, 4 workers']) / median(w['guarded, 1 worker']):.2f} (target >= 3.5)")
        print(f"  PostgreSQL connections while 4 workers serve: {http['PostgreSQL connections while 4 workers serve']}"
              " (target: 4)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--before", help="import path of a build of the code before, for the in-process figures")
    parser.add_argument("--skip-http", action="store_true")
    parser.add_argument("--skip-in-process", action="store_true")
    args = parser.parse_args()
    here = [str(HERE), *(p for p in sys.path if p)]
    builds = {"after": here}
    if args.before:
        builds = {"before": [str(Path(args.before).resolve()), *here], **builds}
    env, key, database, drop = make_store()
    results = {}
    try:
        if not args.skip_in_process:
            results["in process"] = in_process(builds, env, key, args.rounds)
        if not args.skip_http:
            results["over HTTP"] = over_http(env, key, database, args.rounds, args.seconds, args.connections)
    finally:
        drop()
    print(json.dumps(results, indent=1))
    report(results)


if __name__ == "__main__":
    if sys.argv[1:2] == ["child"]:
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
