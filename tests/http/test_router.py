import enum

import pytest

from vorn_core.http.decorators import public
from vorn_core.http.router import HttpMethod, Router


async def first(): ...
async def second(): ...


def table(router):
    return [(method.name, path, handler) for method, path, handler in router.get_routes()]


def test_http_method_is_a_plain_enumeration():
    assert HttpMethod.__bases__ == (enum.Enum,)
    assert [(m.name, m.value) for m in HttpMethod] == [
        ("GET", 1), ("POST", 2), ("PUT", 3), ("PATCH", 4), ("DELETE", 5), ("HEAD", 6), ("OPTIONS", 7),
    ]
    assert HttpMethod.GET != "GET" and HttpMethod.GET != 1
    assert str(HttpMethod.GET) == "HttpMethod.GET"
    assert HttpMethod.__doc__ == "HTTP methods supported by the router."


def test_table_keeps_first_registration_order_and_replaces_in_place():
    router = Router()
    assert router.get_routes() == []
    router.get("/a")(first)
    router.post("/a")(first)
    router.get("/b")(first)
    router.get("/a")(second)  # replaces the handler, keeps the place
    router.put("/A")(first)
    router.delete("/a/")(first)
    router.patch("")(first)
    assert table(router) == [
        ("GET", "/a", second),
        ("POST", "/a", first),
        ("GET", "/b", first),
        ("PUT", "/A", first),
        ("DELETE", "/a/", first),
        ("PATCH", "", first),
    ]


def test_route_with_several_methods_and_iterables():
    router = Router()
    decorator = router.route("/items", [HttpMethod.POST, HttpMethod.PUT])
    assert table(router) == []  # nothing until the decorator is applied
    assert decorator(first) is first
    router.route("/meta", (m for m in (HttpMethod.OPTIONS, HttpMethod.HEAD)))(second)
    assert router.route("/none", [])(second) is second
    assert table(router) == [
        ("POST", "/items", first), ("PUT", "/items", first),
        ("OPTIONS", "/meta", second), ("HEAD", "/meta", second),
    ]
    decorator(second)  # the same decorator again: the later handler wins
    assert table(router)[:2] == [("POST", "/items", second), ("PUT", "/items", second)]


def test_unapplied_shorthand_registers_nothing_and_bad_methods_fail_on_application():
    router = Router()
    router.get("/x")
    decorator = router.route("/y", 42)
    with pytest.raises(TypeError):
        decorator(first)
    assert router.get_routes() == []


def test_get_routes_is_a_new_list():
    router = Router()
    router.get("/a")(first)
    routes = router.get_routes()
    routes.clear()
    assert len(router.get_routes()) == 1
    assert router.get_routes() is not router.get_routes()


def test_every_registration_goes_through_the_instance():
    seen = []

    class Recording(Router):
        def add_route(self, method, path, handler):
            seen.append((method.name, path))
            super().add_route(method, path, handler)

        def route(self, path, methods):
            seen.append(("route", path))
            return super().route(path, methods)

    router = Recording()
    router.get("/a")(first)
    router.route("/b", [HttpMethod.HEAD, HttpMethod.POST])(first)
    assert seen == [("route", "/a"), ("GET", "/a"), ("route", "/b"), ("HEAD", "/b"), ("POST", "/b")]


@pytest.mark.parametrize("public_first", [True, False])
def test_public_stacks_with_route_decorators_in_either_order(public_first):
    router = Router()

    if public_first:
        @router.get("/open")
        @public
        async def handler(): ...
    else:
        @public
        @router.get("/open")
        async def handler(): ...

    [(_, _, stored)] = router.get_routes()
    assert stored is handler
    assert stored.__public__ is True
    assert getattr(first, "__public__", False) is False


def test_public_returns_the_object_and_needs_attribute_support():
    class Handler:
        def __call__(self): ...

    handler = Handler()
    assert public(handler) is handler and handler.__public__ is True
    with pytest.raises(AttributeError):
        public(len)
