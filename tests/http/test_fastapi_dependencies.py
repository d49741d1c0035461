import inspect

import pytest
from fastapi import FastAPI, HTTPException, Request
from fastapi.dependencies.models import _is_coroutine_callable
from fastapi.testclient import TestClient
from pydantic import BaseModel, ConfigDict, Field, model_validator

from vorn_core.http.auth.schema import AuthenticationSchema
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.header import ExposedDefaultHeaders, HttpHeaders
from vorn_core.http.model import BaseRequestModel
from vorn_core.http.router import Router


class KeySchema(AuthenticationSchema):
    """Accepts one key; counts its checks."""

    def __init__(self, key="good"):
        self.key = key
        self.calls = 0

    def is_authenticated(self, headers, only_whitelisted=False):
        return headers.get_header("x-api-key") == self.key

    def verify_authenticated(self, headers, only_whitelisted=False):
        self.calls += 1
        if not self.is_authenticated(headers):
            raise HTTPException(status_code=401, detail="Invalid API key.")


class Note(BaseRequestModel):
    title: str
    tags: list[str] = []
    stars: int = 0


@pytest.fixture
def served():
    app = FastAPI()
    schema = KeySchema()
    iface = FastApiHttpInterface(app, authentication_schema=schema)
    router = Router()
    calls = []

    @router.get("/headers")
    async def headers(headers: ExposedDefaultHeaders):
        calls.append("headers")
        return headers.model_dump()

    @router.post("/notes")
    async def create(note: Note):
        calls.append("create")
        return note.model_dump(exclude={"response_fields"})

    async def open_route():
        calls.append("open")
        return "open"

    open_route.__public__ = True
    router.get("/open")(open_route)
    iface.handle_routing("/n", router)
    return TestClient(app), iface, schema, calls


GOOD = {"X-Api-Key": "good"}


def test_dependency_functions_are_coroutine_functions_with_real_signatures(served):
    client, iface, schema, calls = served
    route = next(r for r in client.app.routes if getattr(r, "path", "") == "/api/n/notes")
    convert_headers, authenticate = (d.dependency for d in route.dependencies)
    body = inspect.signature(route.endpoint).parameters["note"].annotation.__metadata__[0].dependency
    raw = inspect.signature(authenticate).parameters["headers"].default.dependency
    for fn in (convert_headers, authenticate, body, raw):
        assert inspect.iscoroutinefunction(fn) and _is_coroutine_callable(fn)
    assert inspect.signature(convert_headers).parameters["request"].annotation is Request
    assert inspect.signature(raw).parameters["request"].annotation is Request
    assert inspect.signature(body).parameters["request"].annotation is Request
    assert inspect.signature(authenticate).parameters["headers"].annotation is HttpHeaders
    assert convert_headers.__annotations__["return"] is ExposedDefaultHeaders
    assert raw.__name__ == "convert_raw_headers"


def test_header_model_from_the_request(served):
    client, *_ = served
    response = client.get(
        "/api/n/headers",
        headers=[("X-Api-Key", "good"), ("User-Agent", "u"), ("X-Request-Id", "r"), ("Accept", "a"), ("Accept", "b")],
    )
    assert response.json()["data"] == {
        "x_api_key": "good",
        "authorization": None,
        "content_type": None,
        "accept": "b",
        "user_agent": "u",
        "x_forwarded_for": None,
        "x_forwarded_proto": None,
    }


def test_header_names_meeting_in_one_model_field_follow_the_header_map(served):
    # The map holds each name once, at its first place, with its last value;
    # names that meet in one field then take the later entry of the map.
    client, *_ = served
    headers = [("X-Api-Key", "good"), ("X_Api_Key", "second"), ("X-Api-Key", "good")]
    assert client.get("/api/n/headers", headers=headers).json()["data"]["x_api_key"] == "second"


class EveryHeader(BaseModel):
    model_config = ConfigDict(extra="allow")
    x_api_key: str | None = None


class Aliased(BaseModel):
    key: str | None = Field(None, alias="x_api_key")


class Counted(BaseModel):
    count: int = 0

    @model_validator(mode="before")
    @classmethod
    def count_headers(cls, values):
        return {"count": len(values)}


# The header model is given only the headers it has fields for; a model that could read
# others (extra keywords kept, fields by alias, a validator of the whole input) gets them all.
@pytest.mark.parametrize(
    "model, expected",
    [(EveryHeader, {"x_api_key": "good", "x_request_id": "r"}), (Aliased, {"key": "good"}), (Counted, {"count": 7})],
    ids=["extra allowed", "alias", "model validator"],
)
def test_a_header_model_that_reads_more_is_given_every_header(served, monkeypatch, model, expected):
    import vorn_core.http.fastapi as binding

    client, *_ = served
    headers = {**GOOD, "X-Request-Id": "r"}  # with the client's own five
    monkeypatch.setattr(binding, "ExposedDefaultHeaders", model)
    data = client.get("/api/n/headers", headers=headers).json()["data"]
    assert {name: data[name] for name in expected} == expected
    monkeypatch.undo()
    assert client.get("/api/n/headers", headers=headers).json()["data"]["x_api_key"] == "good"


@pytest.mark.parametrize(
    "kwargs",
    [
        {"json": {"title": "t", "tags": ["a"]}},
        {"content": b'{"title": "t", "tags": ["a"]}', "headers": {"Content-Type": "text/plain"}},
        {"content": b'{"title": "t", "tags": ["a"]}'},
        {"data": {"title": "t", "tags": "a"}},
        {"data": {"title": "t", "tags": "a"}, "headers": {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"}},
        {"data": {"title": "t", "tags": "a"}, "headers": {"Content-Type": "APPLICATION/X-WWW-FORM-URLENCODED"}},
        {"data": {"title": "t", "tags": "a"}, "files": {"attachment": ("a.txt", b"x")}},
    ],
)
def test_body_from_json_or_form(served, kwargs):
    client, *_ = served
    headers = {**GOOD, **kwargs.pop("headers", {})}
    response = client.post("/api/n/notes", headers=headers, **kwargs)
    assert response.status_code == 200, response.text
    assert response.json()["data"] == {"title": "t", "tags": ["a"], "stars": 0}


def test_repeated_form_field_fills_a_list(served):
    client, *_ = served
    response = client.post("/api/n/notes", headers=GOOD, data={"title": "t", "tags": ["a", "b", "c"]})
    assert response.json()["data"]["tags"] == ["a", "b", "c"]


@pytest.mark.parametrize(
    "content,error_type,loc",
    [
        (b"{not json", "json_invalid", ["body", 1]),
        (b"{\"title\": \"\xff\"}", "json_invalid", ["body"]),
        (b"[" * 100_000 + b"]" * 100_000, "json_invalid", ["body"]),
        (b"[1, 2]", "model_type", ["body"]),
        (b"42", "model_type", ["body"]),
        (b"", "missing", ["body"]),
        (b'{"stars": "many"}', "missing", ["body", "title"]),
        (b'{"title": "t", "stars": "many"}', "int_parsing", ["body", "stars"]),
        (b'{"title": "t", "response_fields": "id"}', "list_type", ["body", "response_fields"]),
    ],
)
def test_bad_bodies_are_client_errors(served, content, error_type, loc):
    client, iface, schema, calls = served
    response = client.post("/api/n/notes", headers={**GOOD, "Content-Type": "application/json"}, content=content)
    assert response.status_code == 422
    detail = response.json()["detail"]
    assert detail[0]["type"] == error_type and detail[0]["loc"] == loc
    assert "create" not in calls


def test_guard_runs_before_the_body_and_the_handler(served):
    client, iface, schema, calls = served
    response = client.post("/api/n/notes", headers={"X-Api-Key": "bad"}, content=b"not even json")
    assert response.status_code == 401
    assert response.json() == {"detail": "Invalid API key."}
    assert calls == [] and schema.calls == 1


def test_public_route_skips_the_guard(served):
    client, iface, schema, calls = served
    assert client.get("/api/n/open").json() == {"data": "open", "meta": None}
    assert schema.calls == 0


def test_replaced_schema_applies_from_the_next_request(served):
    client, iface, schema, calls = served
    assert client.get("/api/n/headers", headers={"X-Api-Key": "other"}).status_code == 401
    iface.authentication_schema = KeySchema("other")
    assert client.get("/api/n/headers", headers={"X-Api-Key": "other"}).status_code == 200


def test_uploaded_files_are_closed_once_the_answer_is_sent():
    from pydantic import BaseModel

    from vorn_core.http.input import InputFile

    class Upload(BaseModel):
        file: InputFile

    kept = []
    app = FastAPI()
    router = Router()

    @router.post("/upload")
    async def upload(body: Upload):
        kept.append(body.file)
        return {"open": not body.file.file.closed, "size": len(await body.file.read())}

    FastApiHttpInterface(app).handle_routing("/f", router)
    response = TestClient(app).post("/api/f/upload", files={"file": ("a.bin", b"x" * 2048)})
    assert response.json()["data"] == {"open": True, "size": 2048}
    assert kept[0].file.closed


def disconnected_mid_upload(app, path, content_type, first_chunk):
    """Runs one request whose client goes away after the first chunk of a
    longer body; returns the statuses the app sent, or raises what it raised
    (what a server logs as an error, with its traceback)."""
    import asyncio

    scope = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST",
        "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
        "headers": [(b"content-type", content_type), (b"content-length", b"100000"), (b"x-api-key", b"good")],
        "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 80),
    }  # fmt: skip
    messages = [{"type": "http.request", "body": first_chunk, "more_body": True}, {"type": "http.disconnect"}]
    sent = []

    async def receive():
        return messages.pop(0) if messages else {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)

    asyncio.run(app(scope, receive, send))
    return [m["status"] for m in sent if m["type"] == "http.response.start"]


@pytest.mark.parametrize(
    "content_type,first_chunk",
    [
        (b"application/json", b'{"title": "a long'),
        (b"application/x-www-form-urlencoded", b"title=a+long"),
        (b"multipart/form-data; boundary=b", b'--b\r\nContent-Disposition: form-data; name="title"\r\n\r\na long'),
    ],
    ids=["json", "urlencoded", "multipart"],
)
def test_client_gone_mid_upload_is_answered_as_fastapi_does(served, content_type, first_chunk):
    client, iface, schema, calls = served

    @client.app.post("/plain/notes")
    async def plain(note: Note):
        return note

    expected = disconnected_mid_upload(client.app, "/plain/notes", content_type, first_chunk)
    assert expected == [400]
    assert disconnected_mid_upload(client.app, "/api/n/notes", content_type, first_chunk) == expected
    assert "create" not in calls
