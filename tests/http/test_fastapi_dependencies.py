import gc
import inspect
import warnings
import weakref
from typing import Optional

import pydantic
import pydantic.v1
import pytest
from fastapi import FastAPI, HTTPException, Request
from fastapi.dependencies.models import _is_coroutine_callable
from fastapi.testclient import TestClient
from pydantic import BaseModel, ConfigDict, Field, model_validator, root_validator
from pydantic_core import core_schema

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


def dump(value):
    """What a header model, whatever kind of value it is, shows of itself."""
    if isinstance(value, BaseModel):
        return value.model_dump()
    if isinstance(value, pydantic.v1.BaseModel):
        return value.dict()
    return value if isinstance(value, dict) else vars(value)


@pytest.fixture
def headers_served(served):
    """The served app, with a route that shows the header model as it came
    and a plain one that echoes the headers the server received."""
    client, *_ = served
    router = Router()

    @router.get("/shown")
    async def shown(headers: ExposedDefaultHeaders):
        return dump(headers)

    FastApiHttpInterface(client.app).handle_routing("/h", router)

    @client.app.get("/echo")
    async def echo(request: Request):
        return request.headers.items()

    def request(model):
        """The model as the route was given it, and as built from all the request's headers."""
        sent = {**GOOD, "X-Request-Id": "r"}  # with the client's own five
        shown = client.get("/api/h/shown", headers=sent)
        assert shown.status_code == 200, shown.text
        received = client.get("/echo", headers=sent).json()
        return shown.json()["data"], dump(model(**{name.replace("-", "_"): value for name, value in received}))

    return request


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


class Seen(BaseModel):
    seen: list[str] = []


with warnings.catch_warnings():
    warnings.simplefilter("ignore", pydantic.PydanticDeprecatedSince20)

    class RootValidated(Seen):
        @root_validator(pre=True)
        def names(cls, values):
            return {"seen": sorted(values)}


class MadeByNew(BaseModel):
    def __new__(cls, **headers):
        return Seen(seen=sorted(headers))


class SeeingMeta(type(BaseModel)):
    def __call__(cls, **headers):
        return super().__call__(seen=sorted(headers))


class MadeByMeta(BaseModel, metaclass=SeeingMeta):
    seen: list[str] = []


class SchemaHook(Seen):
    @classmethod
    def __get_pydantic_core_schema__(cls, source, handler):
        return core_schema.no_info_before_validator_function(lambda v: {"seen": sorted(v)}, handler(source))


class HostHeaders(ExposedDefaultHeaders):
    model_config = ConfigDict(extra="allow")


class PlainHeaders:
    def __init__(self, **headers):
        self.seen = sorted(headers)


def header_factory(**headers):
    return {"seen": sorted(headers)}


class V1Headers(pydantic.v1.BaseModel):
    x_api_key: Optional[str] = None

    class Config:
        extra = "allow"


# Only the package's own header model is given just the headers it has fields
# for; any value a host puts in its place gets every header, as it would if
# built from all of them, whatever way it has of reading them.
@pytest.mark.parametrize(
    "model",
    [
        EveryHeader, Aliased, Counted, RootValidated, MadeByNew, MadeByMeta, SchemaHook, HostHeaders,
        PlainHeaders, header_factory, V1Headers,
    ],
    ids=[
        "extra allowed", "alias", "model validator", "pre root validator", "__new__", "metaclass __call__",
        "core schema hook", "subclass of the own model", "plain class", "factory function", "pydantic.v1 model",
    ],
)  # fmt: skip
def test_a_replaced_header_model_is_given_every_header(headers_served, monkeypatch, model):
    import vorn_core.http.fastapi as binding

    monkeypatch.setattr(binding, "ExposedDefaultHeaders", model)
    shown, expected = headers_served(model)
    assert shown == expected
    monkeypatch.undo()
    shown, expected = headers_served(ExposedDefaultHeaders)
    assert shown == expected and shown["x_api_key"] == "good"


def extra_allowed(model, monkeypatch):
    # What the rebuild replaces is set aside first, so that undo restores the class.
    for name in ("__pydantic_validator__", "__pydantic_serializer__", "__pydantic_core_schema__"):
        monkeypatch.setattr(model, name, getattr(model, name))
    monkeypatch.setitem(model.model_config, "extra", "allow")
    model.model_rebuild(force=True)


def key_from_request_id(self, **headers):
    BaseModel.__init__(self, x_api_key=headers.get("x_request_id"))


def init_assigned(model, monkeypatch):
    monkeypatch.setattr(model, "__init__", key_from_request_id)


# A model changed after it served a request, a host's or the package's own
# changed in place, is served as it is now.
@pytest.mark.parametrize("own", [False, True], ids=["host model", "own model"])
@pytest.mark.parametrize("change", [extra_allowed, init_assigned], ids=["rebuilt with extra allowed", "__init__ assigned"])
def test_a_header_model_changed_after_a_request_is_served_as_it_is_now(headers_served, monkeypatch, own, change):
    import vorn_core.http.fastapi as binding

    class Later(BaseModel):
        x_api_key: str | None = None

    model = ExposedDefaultHeaders if own else Later
    monkeypatch.setattr(binding, "ExposedDefaultHeaders", model)
    before, expected = headers_served(model)
    assert before == expected
    change(model, monkeypatch)
    shown, expected = headers_served(model)
    assert shown == expected and shown != before
    monkeypatch.undo()
    shown, expected = headers_served(ExposedDefaultHeaders)
    assert shown == expected and shown["x_api_key"] == "good"


def test_no_replaced_header_model_is_kept(headers_served, monkeypatch):
    import vorn_core.http.fastapi as binding

    class Passing(EveryHeader):
        pass

    monkeypatch.setattr(binding, "ExposedDefaultHeaders", Passing)
    headers_served(Passing)
    monkeypatch.undo()
    gone = weakref.ref(Passing)
    del Passing
    gc.collect()
    assert gone() is None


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


def asgi_statuses(app, method, path, headers, messages):
    """Runs one request on the app with these raw headers and body messages;
    returns the statuses the app sent, or raises what it raised (what a server
    logs as an error, with its traceback)."""
    import asyncio

    scope = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method,
        "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
        "headers": headers, "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 80),
    }  # fmt: skip
    sent = []

    async def receive():
        return messages.pop(0) if messages else {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)

    asyncio.run(app(scope, receive, send))
    return [m["status"] for m in sent if m["type"] == "http.response.start"]


def disconnected_mid_upload(app, path, content_type, first_chunk):
    """Runs one request whose client goes away after the first chunk of a longer body."""
    headers = [(b"content-type", content_type), (b"content-length", b"100000"), (b"x-api-key", b"good")]
    messages = [{"type": "http.request", "body": first_chunk, "more_body": True}, {"type": "http.disconnect"}]
    return asgi_statuses(app, "POST", path, headers, messages)


class Watched:
    """A raw header value that counts how often it is decoded."""

    def __init__(self, raw):
        self.raw, self.decoded = raw, 0

    def decode(self, encoding):
        self.decoded += 1
        return self.raw.decode(encoding)


# The package's own header model is served filtered: a header it has no field
# for is not even decoded. A replaced model reads it.
@pytest.mark.parametrize("model, decoded", [(None, 0), (EveryHeader, 1)], ids=["own model", "replaced"])
def test_only_the_headers_the_own_model_reads_are_decoded(served, monkeypatch, model, decoded):
    import vorn_core.http.fastapi as binding

    client, *_ = served
    if model:
        monkeypatch.setattr(binding, "ExposedDefaultHeaders", model)
    value = Watched(b"r")
    assert asgi_statuses(client.app, "GET", "/api/n/open", [(b"x-api-key", b"good"), (b"x-request-id", value)], []) == [200]
    assert value.decoded == decoded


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
