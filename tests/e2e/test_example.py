"""The example service answered end to end: in-process and over real HTTP, its notes
guarded by the package's API-key check against the example's own store."""

import base64
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from fastapi.testclient import TestClient
import httpx
from sqlalchemy.engine import make_url


@pytest.fixture(params=["in-process", "uvicorn"])
def client(request, example_store):
    if request.param == "in-process":
        env, _ = example_store
        request.getfixturevalue("store_state")
        monkeypatch = request.getfixturevalue("monkeypatch")
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        with TestClient(request.getfixturevalue("example_app")) as c:
            yield c
    else:
        with httpx.Client(base_url=request.getfixturevalue("served_example"), timeout=10) as c:
            yield c


@pytest.fixture
def KEY(example_store):
    return {"X-Api-Key": example_store[1]}


def test_public_get_with_paging_metadata(client):
    response = client.get("/api/catalog/products", params={"page": 2, "limit": 2})
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/json"
    assert response.json() == {
        "data": [{"product_id": 3, "display_name": "Mug", "unit_price": 6.25, "stock_level": 40}],
        "meta": {"page": 2, "limit": 2, "total": 3},
    }


def test_page_and_limit_below_one_are_422(client):
    for name, value in (("page", "0"), ("limit", "0"), ("limit", "-1")):
        response = client.get("/api/catalog/products", params={name: value})
        assert response.status_code == 422, (name, value)
        assert response.json() == {
            "detail": [
                {
                    "type": "greater_than_equal",
                    "loc": ["query", name],
                    "msg": "Input should be greater than or equal to 1",
                    "input": value,
                    "ctx": {"ge": 1},
                }
            ]
        }


def test_path_parameters_and_a_missing_item(client):
    assert client.get("/api/catalog/products/2").json()["data"]["display_name"] == "Teapot"
    missing = client.get("/api/catalog/products/99")
    assert (missing.status_code, missing.json()) == (404, {"detail": "No product with id 99."})
    assert client.get("/api/catalog/products/two").status_code == 422


def test_guarded_routes_refuse_every_key_but_the_client_s(client, KEY):
    key = KEY["X-Api-Key"]
    prefix, client_id, name, secret = key[:10], *key[10:].split(".")
    other_id = base64.urlsafe_b64encode(str(uuid.uuid4()).encode()).decode().rstrip("=")
    refused = [
        {},
        {"X-Api-Key": ""},
        {"X-Api-Key": "demo-key"},
        {"X-Api-Key": "sk-client-a.b.c"},  # segments that are not an id
        {"X-Api-Key": f"{prefix}{client_id}.{name}"},  # no secret
        {"X-Api-Key": f"{prefix}{client_id}.{name}.{secret[:-1]}"},
        {"X-Api-Key": f"{prefix}{client_id[:-2]}.{name}.{secret}"},  # an id that does not decode
        {"X-Api-Key": f"{prefix}{other_id}.{name}.{secret}"},  # an id of no client
    ]
    for headers in refused:
        response = client.get("/api/notes/", headers=headers)
        assert (response.status_code, response.json()) == (401, {"detail": "Invalid API key."}), headers
    assert client.post("/api/notes/", json={"title": "t"}).status_code == 401
    assert client.get("/api/notes/", headers={"x-api-key": key}).status_code == 200


def test_guarded_post_with_field_selection(client, KEY):
    created = client.post("/api/notes/", headers=KEY, json={"title": "Hello", "tags": ["a"]}).json()["data"]
    assert set(created) == {"note_id", "title", "body", "tags", "created_at"}
    assert created["created_at"].endswith("+00:00")
    picked = client.post("/api/notes/", headers=KEY, json={"title": "Two", "response_fields": ["title", "tags"]})
    assert picked.json() == {"data": {"title": "Two", "tags": []}, "meta": None}
    form = client.post("/api/notes/", headers=KEY, data={"title": "Form", "tags": ["x", "y"]})
    assert form.json()["data"]["tags"] == ["x", "y"]
    listed = client.get("/api/notes/", headers=KEY).json()
    assert listed["meta"]["count"] == len(listed["data"]) >= 3


def test_a_keyed_request_after_the_server_closed_the_store_connections(client, KEY, example_store,
                                                                      close_connections):
    # What a restart or fail-over of the store's server leaves in the pool: connections the
    # server has closed. The first request after it is answered as any other.
    assert client.get("/api/notes/", headers=KEY).status_code == 200
    assert close_connections(example_store[0]["DATABASE_AUTHENTICATION_URL"]) >= 1
    answers = [client.get("/api/notes/", headers=KEY).status_code for _ in range(2)]
    assert answers == [200, 200]


def test_client_mistakes_are_422(client, KEY):
    for content in (b"{", b"[]", b'{"body": "no title"}'):
        response = client.post("/api/notes/", headers={**KEY, "Content-Type": "application/json"}, content=content)
        assert response.status_code == 422, content


def test_openapi_lists_the_plugin_routes(client):
    document = client.get("/openapi.json").json()
    assert {"/api/catalog/products", "/api/catalog/products/{product_id}", "/api/notes/"} <= set(document["paths"])
    assert document["paths"]["/api/notes/"]["post"]["tags"] == ["Notes"]
    assert document["paths"]["/api/catalog/products"]["get"]["tags"] == ["Catalog"]


def test_published_product_schema_names_the_keys_of_the_answers(client):
    document = client.get("/openapi.json").json()
    schemas = document["components"]["schemas"]
    answer = client.get("/api/catalog/products/2").json()["data"]
    assert set(schemas["Product"]["properties"]) == set(answer)


def test_stored_lone_surrogate_stays_readable(client, KEY):
    # JSON lets a client send "\ud800"; the note keeps it, and every later
    # answer that holds it still renders (the code point goes out escaped).
    body = b'{"title": "odd \\ud800 title", "tags": ["\\udfff"]}'
    created = client.post("/api/notes/", headers={**KEY, "Content-Type": "application/json"}, content=body)
    assert created.status_code == 200
    assert b'"title":"odd \\ud800 title"' in created.content
    listed = client.get("/api/notes/", headers=KEY)
    assert listed.status_code == 200
    assert {"odd \ud800 title"} <= {note["title"] for note in listed.json()["data"]}


def client_names(pg_catalog_at, env):
    return {name for (name,) in pg_catalog_at(env["DATABASE_AUTHENTICATION_URL"], "SELECT name FROM clients")}


def test_serving_on_a_taken_port_says_so_and_registers_nothing(example_store, run_store, pg_catalog_at):
    env, _ = example_store
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        refused = run_store("serve", "--client", "refused", "--port", str(port), env=env)
    message = f"Port {port} is in use; set PORT to another port.\n"
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", message)
    assert "refused" not in client_names(pg_catalog_at, env)


def _ended(run):
    """What `run` printed once it ended: given 30 s after Ctrl+C, then killed."""
    try:
        return run.communicate(timeout=30)[0]
    except BaseException:
        run.kill()
        run.communicate()
        raise


def _ctrl_c_at_its_default():
    # A run started from a terminal gets SIGINT at its default action. A suite
    # started with SIGINT ignored (a background job of a non-interactive shell)
    # would hand that on, and uvicorn, putting back the handler it found, would
    # then end with 0 after its graceful stop rather than by the signal.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_two_serves_at_once_on_one_port_one_serves_the_other_registers_nothing(
    example_store, store_command, pg_catalog_at, free_port, tmp_path
):
    # The port is held from the check to the serving: the run that loses it
    # says so, as on any taken port, and never reaches the store.
    env, _ = example_store
    port = free_port()
    runs = {}
    try:
        for name in ("first-of-two", "second-of-two"):
            command, environment = store_command("serve", "--client", name, "--port", str(port), env=env)
            with open(tmp_path / f"{name}.err", "w") as err:
                runs[name] = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=err,
                                              text=True, preexec_fn=_ctrl_c_at_its_default)  # fmt: skip
        deadline = time.monotonic() + 60
        while all(run.poll() is None for run in runs.values()):
            assert time.monotonic() < deadline, "neither run stopped"
            time.sleep(0.05)
        [loser] = [name for name, run in runs.items() if run.poll() is not None]
        [winner] = set(runs) - {loser}
        assert runs[loser].returncode == 1
        assert (tmp_path / f"{loser}.err").read_text() == f"Port {port} is in use; set PORT to another port.\n"
        answer = httpx.get(f"http://127.0.0.1:{port}/api/catalog/products", timeout=30)
        assert answer.status_code == 200 and runs[winner].poll() is None
        assert {winner, loser} & client_names(pg_catalog_at, env) == {winner}
    finally:
        for run in runs.values():
            if run.poll() is None:
                run.send_signal(signal.SIGINT)
        printed = {name: _ended(run) for name, run in runs.items()}
    # The winner printed its client's key, and stopped as uvicorn stops on
    # Ctrl+C: gracefully, then ended by the signal it caught, passed on.
    assert printed[loser] == "" and f'Client "{winner}" is registered.' in printed[winner]
    assert runs[winner].returncode == -signal.SIGINT
    assert "Finished server process" in (tmp_path / f"{winner}.err").read_text()


@pytest.mark.parametrize(
    "url, said",
    [
        ("postgresql+psycopg2://ann:s3cret@127.0.0.1:{port}/store",
         'postgresql+psycopg2://ann:***@127.0.0.1:{port}/store: connection to server at "127.0.0.1", port {port} '
         "failed: Connection refused"),
        ("{missing}", 'database "no_such_store" does not exist'),
        ("postgresql+nodriver://ann:s3cret@127.0.0.1/store",
         "postgresql+nodriver://ann:***@127.0.0.1/store: Can't load plugin: sqlalchemy.dialects:postgresql.nodriver"),
        ("ann:s3cret@127.0.0.1", "ann:***@127.0.0.1: Could not parse SQLAlchemy URL from given URL string"),
        # Drivers the store cannot use: one not installed, and an asyncio one, installed or not.
        ("mysql://ann:s3cret@127.0.0.1/store",
         "mysql://ann:***@127.0.0.1/store: the driver module MySQLdb is not installed: install it into .venv, "
         "or use a postgresql+psycopg2:// URL"),
        ("postgresql+asyncpg://ann:s3cret@127.0.0.1/store",
         "cannot serve the store, which opens its database synchronously: use a postgresql+psycopg2:// URL"),
    ],
)  # fmt: skip
def test_a_store_that_cannot_be_opened_is_one_line_naming_it(url, said, run_store, database_factory, free_port):
    missing = make_url(database_factory()).set(database="no_such_store").render_as_string(hide_password=False)
    port = free_port()
    url, said = (text.format(port=port, missing=missing) for text in (url, said))
    run = run_store("serve", "--port", "0", env={"DATABASE_AUTHENTICATION_URL": url, "AUTH_SECRET_KEY": "k"})
    assert (run.returncode, run.stdout, run.stderr.count("\n")) == (1, "", 1), run.stderr
    assert run.stderr.startswith("Cannot open the authentication store at ") and said in run.stderr
    assert "s3cret" not in run.stderr


def test_two_first_runs_at_once_both_register(database_factory, run_store, pg_catalog_at):
    # A database name that nothing has made yet: both runs find it missing and
    # create it, then both bring the same empty store up to date.
    server = database_factory()
    fresh = database_factory()
    name = make_url(fresh).database
    pg_catalog_at(server, f'DROP DATABASE "{name}"')

    def first_run(client):
        made = run_store("database", server, name)
        assert made.returncode == 0, made.stderr
        env = {"DATABASE_AUTHENTICATION_URL": made.stdout.strip(), "AUTH_SECRET_KEY": "example-signing-key"}
        return run_store("start", "--client", client, env=env)

    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(first_run, ["first", "second"]))
    assert [run.returncode for run in runs] == [0, 0], [run.stderr for run in runs]
    assert sorted(pg_catalog_at(fresh, "SELECT name FROM clients")) == [("first",), ("second",)]


@pytest.mark.skipif(
    not (glob.glob("/usr/lib/postgresql/*/bin/initdb") or shutil.which("initdb")),
    reason="no PostgreSQL binaries to make the example's private server from",
)
def test_two_first_starts_of_the_private_server_at_once(free_port):
    # A project copy of its own (one the postgres user can reach when the test
    # runs as root): both runs find no server there and make one.
    home = Path(tempfile.mkdtemp(prefix="vorn-example-pg-", dir="/tmp"))
    home.chmod(0o755)
    (home / "scripts").mkdir()
    shutil.copy(Path(__file__).resolve().parents[2] / "scripts" / "example-postgres.sh", home / "scripts")
    port = free_port()
    env = {**os.environ, "EXAMPLE_PG_PORT": str(port)}
    runs = []
    try:
        for _ in range(2):
            runs.append(subprocess.Popen(["bash", str(home / "scripts" / "example-postgres.sh")], env=env,
                                         text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE))  # fmt: skip
        answers = [run.communicate(timeout=120) for run in runs]
        assert [run.returncode for run in runs] == [0, 0], [err for _, err in answers]
        assert [out for out, _ in answers] == [f"postgresql+psycopg2://postgres@127.0.0.1:{port}/postgres\n"] * 2
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
        pid_file = home / ".example-postgres" / "data" / "postmaster.pid"
        if pid_file.exists():
            server = int(pid_file.read_text().split()[0])
            os.kill(server, signal.SIGINT)  # a fast shutdown
            deadline = time.monotonic() + 30
            while pid_file.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
        shutil.rmtree(home, ignore_errors=True)
