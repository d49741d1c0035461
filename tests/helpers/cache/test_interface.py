import inspect
import typing

import pytest

from vorn_core.helpers.cache import interface
from vorn_core.helpers.cache.interface import CacheService


def test_importing_the_root_package_loads_no_cache_or_logger_module(fresh_python):
    out = fresh_python(
        """
        import sys, vorn_core
        print(sorted(n for n in sys.modules if n.startswith(("vorn_core.helpers.cache", "vorn_core.logger"))))
        print("redis" in sys.modules, "requests" in sys.modules)
        import vorn_core.helpers.cache as cache
        from vorn_core.helpers.cache.interface import CacheService
        from vorn_core.helpers.cache.redis import RedisCacheService
        print(cache.__doc__, cache.__all__, cache.CacheService is CacheService, cache.RedisCacheService is RedisCacheService)
        """
    )
    assert out.splitlines() == [
        "[]",
        "False False",
        "Caching Service Modules. ['CacheService', 'RedisCacheService'] True True",
    ]


def test_a_plain_class_with_its_members_in_order():
    assert type(CacheService) is type and CacheService.__bases__ == (object,)
    assert not inspect.isabstract(CacheService)
    assert CacheService.__doc__ == "Cache interface template."
    assert CacheService.__module__ == "vorn_core.helpers.cache.interface"
    members = [name for name in vars(CacheService) if not name.startswith("__")]
    assert members == ["build_key", "set", "get", "delete"]
    assert isinstance(vars(CacheService)["build_key"], staticmethod)
    assert isinstance(interface.T, typing.TypeVar) and interface.T.__name__ == "T"


def test_signatures():
    signatures = {name: str(inspect.signature(getattr(CacheService, name))) for name in ("build_key", "set", "get", "delete")}
    assert signatures == {
        "build_key": "(namespace: str, *args: Any) -> str",
        "set": "(self, key: str, value: str, ttl: Optional[int] = None)",
        "get": "(self, key: str, clazz: Optional[Type[~T]] = None) -> Optional[~T]",
        "delete": "(self, key: str) -> None",
    }
    assert CacheService.get.__annotations__["return"] == typing.Optional[interface.T]


class Named:
    def __str__(self):
        return "named!"


@pytest.mark.parametrize(
    "namespace, args, expected",
    [
        ("orders", (), "orders"),
        ("orders", (42, "items"), "orders::42::items"),
        ("orders", (None,), "orders::None"),
        ("orders", ("",), "orders::"),
        ("a::b", ("c",), "a::b::c"),
        ("orders", (Named(), 1.5, "x::y"), "orders::named!::1.5::x::y"),
        ("", (), ""),
    ],
)
def test_build_key(namespace, args, expected):
    assert CacheService.build_key(namespace, *args) == expected
    assert CacheService().build_key(namespace, *args) == expected


def test_build_key_leaves_a_lone_namespace_as_it_is_and_refuses_to_join_one_that_is_not_text():
    namespace = object()
    assert CacheService.build_key(namespace) is namespace
    with pytest.raises(TypeError):
        CacheService.build_key(7, "x")


def test_a_bare_cache_keeps_nothing():
    cache = CacheService()
    assert cache.set("k", "v") is None
    assert cache.set("k", "v", ttl=5) is None
    assert cache.get("k") is None
    assert cache.get("k", dict) is None
    assert cache.delete("k") is None
    assert vars(cache) == {}
