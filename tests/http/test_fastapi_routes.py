import pytest
from fastapi import FastAPI

from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.fastapi_schema import FastApiSchemaExtractor
from vorn_core.http.model import BaseRequestModel
from vorn_core.http.router import HttpMethod, Router


class Body(BaseRequestModel):
    name: str


class Counting(FastApiHttpInterface):
    def get_schema_extractor(self):
        self.extractor_calls += 1
        return super().get_schema_extractor()


class Plugin:
    def __init__(self, name, router):
        self.name, self.router = name, router


@pytest.fixture
def iface():
    i = Counting(FastAPI())
    i.extractor_calls = 0
    return i


def test_no_router_and_empty_router(iface):
    assert iface.get_plugin_routes(Plugin("/p", None)) == []
    assert iface.extractor_calls == 0
    assert iface.get_plugin_routes(Plugin("/p", Router())) == []
    assert iface.extractor_calls == 1


def test_route_descriptions(iface):
    router = Router()

    @router.route("/list", [HttpMethod.POST, HttpMethod.GET])
    async def with_body(body: Body) -> dict:
        """Lists things."""
        return {}

    @router.patch("/one")
    async def patch_one(body: Body):
        return {}

    @router.post("/plain")
    async def plain(q: int = 0):
        ""
        return {}

    extractor = FastApiSchemaExtractor()
    routes = iface.get_plugin_routes(Plugin("/orders", router))
    assert [(r["method"], r["plugin_path"], r["path"]) for r in routes] == [
        ("POST", "/list", "/api/orders/list"),
        ("GET", "/list", "/api/orders/list"),
        ("PATCH", "/one", "/api/orders/one"),
        ("POST", "/plain", "/api/orders/plain"),
    ]
    assert [list(r) for r in routes] == [
        ["method", "plugin_path", "path", "docstring", "parameters", "request_body", "response"],
        ["method", "plugin_path", "path", "docstring", "parameters", "response"],
        ["method", "plugin_path", "path", "docstring", "parameters", "request_body", "response"],
        ["method", "plugin_path", "path", "docstring", "parameters", "response"],
    ]
    assert [r["docstring"] for r in routes] == ["Lists things."] * 2 + ["No description available"] * 2
    assert routes[0]["request_body"] == extractor.get_request_body(with_body)
    assert routes[0]["parameters"] == extractor.get_route_parameters(with_body)
    assert routes[0]["response"] == extractor.get_response_schema(with_body)
    assert iface.extractor_calls == 1


def test_served_path_joins_without_separator(iface):
    router = Router()
    router.get("/list")(lambda: None)
    assert iface.get_plugin_routes(Plugin("orders", router))[0]["path"] == "/apiorders/list"
