from abc import ABC

import pytest
from starlette.responses import RedirectResponse

import vorn_core.http.interface as interface_module
from vorn_core.http.interface import HttpInterface
from vorn_core.http.router import Router
from vorn_core.plugin.handler import PluginHandler


class Recording(HttpInterface):
    def get_schema_extractor(self):
        return None

    def handle_routing(self, prefix, router):
        self.calls.append((prefix, router))

    calls: list


def recording(*args):
    iface = Recording(*args)
    iface.calls = []
    return iface


class Named:
    def __init__(self, name, router):
        self.name = name
        self.router = router


def test_class_shape():
    assert HttpInterface.__bases__ == (PluginHandler, ABC)
    assert HttpInterface.__doc__ == "Base interface for HTTP server implementations."
    with pytest.raises(TypeError):
        HttpInterface()

    class Partial(HttpInterface):
        def get_schema_extractor(self):
            return None

    with pytest.raises(TypeError):
        Partial()


def test_module_imports_in_order():
    names = [n for n in vars(interface_module) if not n.startswith("__")]
    assert names[: names.index("HttpInterface")] == [
        "ABC", "abstractmethod", "wraps", "Any", "Callable", "Coroutine", "Dict", "Type",
        "JSONResponse", "RedirectResponse", "Response", "StreamingResponse", "ApiResponse",
        "convert_keys_to_snake_case", "filter_json", "to_dict", "AuthenticationSchema",
        "BaseRequestModel", "Router", "SchemaExtractor", "PluginHandler", "Plugin",
    ]  # fmt: skip


@pytest.mark.parametrize("args,prefix,schema", [((), "/api", None), (("",), "", None), (("/v1/", "s"), "/v1/", "s")])
def test_constructor_stores_settings_unchanged(args, prefix, schema):
    iface = recording(*args)
    assert (iface.base_api_prefix, iface.authentication_schema) == (prefix, schema)


def test_injections_give_each_plugin_a_fresh_router(monkeypatch):
    first, second = HttpInterface.create_injections(None), HttpInterface.create_injections(None)
    assert first is not second and list(first) == [Router]
    factory = first[Router]
    assert callable(factory) and not isinstance(factory, type)
    a, b = factory(), factory()
    assert isinstance(a, Router) and a is not b and a.get_routes() == [] == b.get_routes()

    class Other(Router):
        pass

    monkeypatch.setattr(interface_module, "Router", Other)
    assert type(factory()) is Other


def test_initialize_plugin_hands_name_and_router_to_the_binding():
    iface = recording()
    router = Router()
    assert HttpInterface.initialize_plugin(iface, Named("/shop", router)) is None
    assert iface.calls == [("/shop", router)]


def test_initialize_plugin_without_instance_reads_nothing():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(name)

    assert HttpInterface.initialize_plugin(None, Untouchable()) is None


def test_initialize_plugin_without_router_fails_before_routing():
    iface = recording()

    class NoRouter:
        name = "x"

    with pytest.raises(AttributeError):
        HttpInterface.initialize_plugin(iface, NoRouter())
    assert iface.calls == []


@pytest.mark.parametrize("kwargs,status", [({}, 302), ({"status_code": 307}, 307)])
def test_redirect(kwargs, status):
    response = recording().redirect("/elsewhere", **kwargs)
    assert isinstance(response, RedirectResponse)
    assert (response.status_code, response.headers["location"]) == (status, "/elsewhere")
