import asyncio
import inspect
import logging
from typing import Annotated, Any, Optional

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pydantic import BaseModel

from vorn_core.api.response import ApiResponse
from vorn_core.http.auth.schema import AuthenticationSchema
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.fastapi_schema import FastApiSchemaExtractor
from vorn_core.http.header import ExposedDefaultHeaders
from vorn_core.http.model import BaseRequestModel
from vorn_core.http.router import HttpMethod, Router


class AllowAll(AuthenticationSchema):
    def is_authenticated(self, headers, only_whitelisted=False):
        return True

    def verify_authenticated(self, headers, only_whitelisted=False):
        return None


class Item(BaseModel):
    id: int


class Body(BaseRequestModel):
    name: str


def dependency_names(route):
    return [d.dependency.__name__ for d in route.dependencies]


def route_of(app, path, method="GET"):
    return next(r for r in app.routes if getattr(r, "path", None) == path and method in r.methods)


def test_constructor_defaults_and_schema_extractor():
    app = FastAPI()
    iface = FastApiHttpInterface(app)
    assert (iface.base_api_prefix, iface.authentication_schema, iface._app) == ("/api", None, app)
    assert isinstance(iface.get_schema_extractor(), FastApiSchemaExtractor)
    assert iface.get_schema_extractor() is iface.get_schema_extractor()
    assert FastApiHttpInterface.__doc__ == "FastAPI HTTP interface."
    assert FastApiHttpInterface.__init__.__doc__ == "Constructor."


@pytest.mark.parametrize(
    "prefix,name,url,tags",
    [
        ("/api", "users", "/apiusers/items", ["Users"]),
        ("/api", "/users", "/api/users/items", ["Users"]),
        ("/api", "/users/", "/api/users//items", ["Users"]),
        ("/api", "user-service", "/apiuser-service/items", ["User-Service"]),
        ("/api", "my_plugin", "/apimy_plugin/items", ["My_Plugin"]),
        ("/api", "v2api", "/apiv2api/items", ["V2Api"]),
        ("", "/notes", "/notes/items", ["Notes"]),
        ("/api", "///", "/api////items", None),
    ],
)
def test_route_url_and_tag(prefix, name, url, tags):
    app = FastAPI()
    router = Router()

    @router.get("/items")
    async def items():
        return []

    FastApiHttpInterface(app, prefix).handle_routing(name, router)
    route = route_of(app, url)
    assert route.tags == (tags or [])


def test_every_verb_uses_its_registration_method():
    app = FastAPI()
    router = Router()

    async def handler():
        return None

    for method in HttpMethod:
        router.route("/x", method)(handler)
    FastApiHttpInterface(app).handle_routing("/p", router)
    registered = {m for r in app.routes if getattr(r, "path", "") == "/api/p/x" for m in r.methods}
    assert registered == {m.name for m in HttpMethod}


class Odd:
    pass


class Broken:
    @classmethod
    def __get_pydantic_core_schema__(cls, source, handler):
        raise RuntimeError("cannot describe Broken")


@pytest.mark.parametrize(
    "annotation,model",
    [
        (inspect.Signature.empty, None),
        (tuple[list[Item], dict], ApiResponse[list[Item], dict]),
        (Item, ApiResponse[Item, Any]),
        (None, ApiResponse[type(None), Any]),
        (ApiResponse[Item, dict], ApiResponse[ApiResponse[Item, dict], Any]),
        (Odd, ApiResponse[Odd, Any]),
        (Broken, None),
    ],
)
def test_declared_result_describes_the_200_answer(annotation, model):
    app = FastAPI()
    router = Router()

    async def handler():
        return {"id": 1}

    if annotation is not inspect.Signature.empty:
        handler.__annotations__["return"] = annotation
    router.get("/r")(handler)
    FastApiHttpInterface(app).handle_routing("/m", router)
    route = route_of(app, "/api/m/r")
    assert route.responses == {200: {"model": model}}
    assert route.response_model is None
    assert TestClient(app).get("/api/m/r").json() == {"data": {"id": 1}, "meta": None}


def test_unusable_result_hint_warns_and_still_registers(caplog):
    app = FastAPI()
    iface = FastApiHttpInterface(app)
    with caplog.at_level(logging.WARNING):
        assert iface._create_response_model(Broken) is None
    [record] = caplog.records
    assert record.name == "root"
    assert record.getMessage() == "Error creating response model: cannot describe Broken. Disabling response model."


def test_creating_endpoint_is_logged(caplog):
    router = Router()

    @router.get("/items")
    async def items():
        return []

    with caplog.at_level(logging.INFO):
        FastApiHttpInterface(FastAPI()).handle_routing("/users", router)
    assert "Creating endpoint HttpMethod.GET /api/users/items" in [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize(
    "schema,public,names",
    [
        (AllowAll(), True, ["convert_headers"]),
        (AllowAll(), False, ["convert_headers", "authenticate"]),
        (None, False, ["convert_headers"]),
    ],
)
def test_route_dependencies(schema, public, names):
    app = FastAPI()
    router = Router()

    async def handler():
        return None

    if public:
        handler.__public__ = True
    router.get("/d")(handler)
    FastApiHttpInterface(app, authentication_schema=schema).handle_routing("/p", router)
    assert dependency_names(route_of(app, "/api/p/d")) == names


def test_parameters_are_rebuilt_as_dependencies():
    app = FastAPI()
    router = Router()

    class SubHeaders(ExposedDefaultHeaders):
        pass

    async def handler(
        headers: ExposedDefaultHeaders,
        body: Body,
        other: SubHeaders,
        again: Body,
        tags: list[str],
        anything,
        q: Optional[str] = None,
        page: int = 1,
    ):
        return None

    original = inspect.signature(handler)
    router.post("/h")(handler)
    FastApiHttpInterface(app).handle_routing("/p", router)
    endpoint = route_of(app, "/api/p/h", "POST").endpoint
    params = inspect.signature(endpoint).parameters
    assert inspect.signature(handler) == original
    assert list(params) == list(original.parameters)
    for name in ("tags", "anything", "q", "page"):
        assert params[name] == original.parameters[name]
    deps = {}
    for name, cls in (("headers", ExposedDefaultHeaders), ("body", Body), ("other", SubHeaders), ("again", Body)):
        param = params[name]
        assert param.default is inspect.Parameter.empty
        base, depends = param.annotation.__origin__, param.annotation.__metadata__[0]
        assert base is cls
        deps[name] = depends.dependency
    assert deps["headers"].__name__ == "convert_headers"
    assert deps["headers"] is route_of(app, "/api/p/h", "POST").dependencies[0].dependency
    assert deps["other"].__name__ == deps["body"].__name__ == "dependency"
    assert len({id(deps["body"]), id(deps["again"]), id(deps["other"])}) == 3


def test_model_parameter_after_a_default_is_a_signature_error():
    router = Router()

    async def handler(page: int = 1, body: Body = None):
        return None

    router.post("/h")(handler)
    with pytest.raises(ValueError):
        FastApiHttpInterface(FastAPI()).handle_routing("/p", router)


def test_failure_keeps_earlier_routes_registered():
    app = FastAPI()
    router = Router()

    async def ok():
        return None

    async def broken() -> "NoSuchName":  # noqa: F821
        return None

    router.get("/a")(ok)
    router.get("/b")(ok)
    router.get("/c")(broken)
    router.get("/d")(ok)
    with pytest.raises(NameError):
        FastApiHttpInterface(app).handle_routing("/p", router)
    paths = {getattr(r, "path", "") for r in app.routes}
    assert {"/api/p/a", "/api/p/b"} <= paths
    assert not {"/api/p/c", "/api/p/d"} & paths


def test_served_request_awaits_the_handler_and_renames_keys():
    app = FastAPI()
    router = Router()
    seen = []

    @router.get("/slow/{itemId}")
    async def slow(itemId: int, headers: Annotated[str | None, None] = None):
        await asyncio.sleep(0.01)
        seen.append(itemId)
        return {"itemId": itemId, "deepValue": {"someKey": [1, 2]}}

    FastApiHttpInterface(app).handle_routing("/things", router)
    response = TestClient(app).get("/api/things/slow/4")
    assert response.status_code == 200
    assert response.json() == {"data": {"item_id": 4, "deep_value": {"some_key": [1, 2]}}, "meta": None}
    assert seen == [4]


def test_openapi_documents_the_envelope():
    app = FastAPI()
    router = Router()

    @router.get("/one")
    async def one() -> Item:
        return Item(id=1)

    FastApiHttpInterface(app).handle_routing("/docs", router)
    schema = app.openapi()
    content = schema["paths"]["/api/docs/one"]["get"]["responses"]["200"]["content"]["application/json"]
    assert "$ref" in content["schema"]
    assert TestClient(app).get("/api/docs/one").json() == {"data": {"id": 1}, "meta": None}


HOST_MODULE = '''
from typing import Any

from fastapi import FastAPI
from pydantic import BaseModel

from vorn_core import ApiResponse, FastApiHttpInterface, Plugin, PluginManager, Router


class Item(BaseModel):
    id: int


@Plugin.for_handler(FastApiHttpInterface)
class Items(Plugin):
    name = "/items"
    description = "Items."
    version = "1"
    router: Router

    def __init__(self):
        super().__init__()

        @self.router.get("/one")
        async def one() -> Item:
            return Item(id=1)

        @self.router.get("/page")
        async def page() -> tuple[list[Item], dict]:
            return [Item(id=1)], {}


app = FastAPI()
PluginManager(handlers=[FastApiHttpInterface(app)]).register_plugin(Items)
'''


def test_registering_from_module_level_code_leaves_the_host_module_alone(tmp_path, fresh_python):
    (tmp_path / "host_service.py").write_text(HOST_MODULE)
    out = fresh_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import host_service
        from vorn_core.api.response import ApiResponse
        print(sorted(name for name in vars(host_service) if "[" in name))
        models = [r.responses[200]["model"] for r in host_service.app.routes if getattr(r, "responses", None)]
        print(sorted(m.__name__ for m in models), {{m.__module__ for m in models}})
        """
    )
    assert out.splitlines() == [
        "[]",
        "['ApiResponse[Item, Any]', 'ApiResponse[list[Item], dict]'] {'vorn_core.api.response'}",
    ]
