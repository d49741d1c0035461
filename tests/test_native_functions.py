"""Native functions behave like Python functions where callers can tell."""

import copy
import functools
import gc
import importlib
import inspect
import pickle
import weakref

import pytest

from vorn_core.helpers import json as json_helpers
from vorn_core.http.router import Router
from vorn_core.services.config import ConfigService


def python_twin(key: str, default=None):
    """A Python function with the same parameters as ConfigService.get_string."""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a", "b", "c"), {}),
        (("a", "b", "c", "d"), {}),
        (("a",), {"key": "b"}),
        (("a",), {"nope": 1}),
    ],
)
def test_argument_errors_read_like_python(args, kwargs):
    with pytest.raises(TypeError) as native:
        ConfigService.get_string(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        python_twin(*args, **kwargs)
    assert str(native.value).replace("ConfigService.get_string", "python_twin") == str(python.value)


def test_binds_as_method_and_keeps_identity_on_class():
    router = Router()
    bound = router.add_route
    assert inspect.ismethod(bound) and bound.__self__ is router
    assert Router.__dict__["add_route"].__get__(None, Router) is Router.__dict__["add_route"]
    assert inspect.isroutine(Router.add_route)
    assert list(inspect.signature(bound).parameters) == ["method", "path", "handler"]


def test_metadata_attributes_and_wraps():
    fn = json_helpers.to_dict
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("to_dict", "to_dict", "vorn_core.helpers.json")
    assert fn.__globals__ is vars(json_helpers)
    assert fn.__doc__.startswith("Convert any object to a dictionary recursively.")

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn and wrapper.__name__ == "to_dict"
    assert inspect.signature(wrapper) == inspect.signature(fn)


def test_attributes_live_in_the_instance_dict():
    fn = json_helpers.merge_dicts
    saved = dict(fn.__dict__)
    try:
        fn.custom_flag = True
        assert fn.__dict__["custom_flag"] is True and fn.custom_flag is True
    finally:
        fn.__dict__.clear()
        fn.__dict__.update(saved)
    assert not hasattr(fn, "custom_flag")


def test_pickled_by_qualified_name():
    for fn in (json_helpers.to_dict, ConfigService.get_int):
        assert pickle.loads(pickle.dumps(fn)) is fn


def test_repr_names_the_function():
    assert repr(json_helpers.to_dict).startswith("<function to_dict at 0x")


def nested_functions():
    from vorn_core.http.interface import HttpInterface
    from vorn_core.http.router import HttpMethod
    from vorn_core.plugin.handler import PluginHandler
    from vorn_core.plugin.plugin import Plugin

    router = Router()
    return [
        (router.route("/a", HttpMethod.GET), "Router.route.<locals>.decorator", "vorn_core.http.router"),
        (router.get("/b"), "Router.route.<locals>.decorator", "vorn_core.http.router"),
        (Plugin.for_handler(PluginHandler), "Plugin.for_handler.<locals>.decorator", "vorn_core.plugin.plugin"),
        (
            HttpInterface.create_injections(None)[Router],
            "HttpInterface.create_injections.<locals>.new_router",
            "vorn_core.http.interface",
        ),
    ]


def test_nested_functions_take_qualname_and_globals_from_their_maker():
    import importlib

    for fn, qualname, module in nested_functions():
        assert (fn.__qualname__, fn.__module__) == (qualname, module)
        assert fn.__globals__ is vars(importlib.import_module(module))


class Marker:
    pass


def collected(make_cycle):
    """Whether the collector frees a cycle that holds a fresh marker."""
    marker = Marker()
    ref = weakref.ref(marker)
    make_cycle(marker)
    del marker
    gc.collect()
    return ref() is None


def test_cycles_through_native_functions_and_coroutines_are_collected():
    from fastapi import FastAPI

    from vorn_core.http.fastapi import FastApiHttpInterface

    async def handler(*args):
        pass

    def through_module(marker):
        fn = FastApiHttpInterface(FastAPI())._wrap_response(handler)
        fn.__module__ = marker
        marker.fn = fn

    def through_pending_arguments(marker):
        coroutine = FastApiHttpInterface(FastAPI())._wrap_response(handler)(marker)
        marker.coroutine = coroutine

    assert collected(through_module)
    assert collected(through_pending_arguments)


@pytest.mark.parametrize(
    "implementation, interface, names",
    [
        ("vorn_core.authentication.user.storage.user_storage:UserStorage",
         "vorn_core.authentication.user.storage.repository.base_repository:BaseRepository",
         ["get_user", "get_user_by_identifier", "create_user"]),
        ("vorn_core.authentication.token.storage.token_storage:TokenStorage",
         "vorn_core.authentication.token.storage.repository.base_repository:BaseTokenRepository",
         ["get_token", "create_token", "revoke_token"]),
        ("vorn_core.authentication.client.storage.client_storage:ClientStorage",
         "vorn_core.authentication.client.storage.repository.base_repository:BaseRepository",
         ["create_client", "get_client_by_id"]),
        ("vorn_core.http.auth.api_key:ApiKeyAuthenticationSchema", "vorn_core.http.auth.schema:AuthenticationSchema",
         ["is_authenticated", "verify_authenticated"]),
        ("vorn_core.authentication.security.argon2:Argon2PasswordHashService",
         "vorn_core.authentication.security.hash:PasswordHashService", ["hash", "verify"]),
    ],
)  # fmt: skip
def test_an_implementation_reads_as_the_interface_it_fulfils(implementation, interface, names):
    def load(path):
        module, name = path.split(":")
        return getattr(importlib.import_module(module), name)

    cls, base = load(implementation), load(interface)
    for name in names:
        assert getattr(cls, name).__doc__ == getattr(base, name).__doc__
        assert getattr(cls, name).__doc__
