import inspect
import json
import socket
import time
import typing
import uuid

import pytest
import redis

from vorn_core.helpers.cache import CacheService, RedisCacheService
from vorn_core.helpers.cache import interface
from vorn_core.helpers.cache import redis as redis_module

# Settings the configuration tests pass; the tests that reach a server take
# it from the redis_server fixture.
HOST, PORT = "127.0.0.1", 6379
SPARE_DB = 9
ENV = ("REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD")

MISSING_HOST_OR_PORT = "Redis Connection requires at least a host and a port"


class Keys:
    """Fresh key names under a random prefix, and raw clients to look behind the service."""

    def __init__(self, prefix, server):
        self.prefix, self.server = prefix, server
        self.raw = {}

    def __call__(self, name="key"):
        return f"{self.prefix}{name}"

    def client(self, db=0):
        if db not in self.raw:
            self.raw[db] = redis.Redis(**self.server._asdict(), db=db, decode_responses=True)
        return self.raw[db]


@pytest.fixture
def keys(redis_server):
    """Keys on the real server (tests/conftest.py names it); removed afterwards."""
    found = Keys(f"vorn-test:{uuid.uuid4().hex}:", redis_server)
    yield found
    for client in found.raw.values():
        for key in client.scan_iter(match=found.prefix + "*"):
            client.delete(key)
        client.close()


@pytest.fixture
def redis_env(monkeypatch):
    """The four variables unset; returns a setter."""
    for name in ENV:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)

    return set_env


@pytest.fixture
def closed_port():
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def pool_settings(service):
    kwargs = service.client.connection_pool.connection_kwargs
    return {name: kwargs[name] for name in ("host", "port", "db", "password")}


def test_class_shape_and_signatures():
    assert RedisCacheService.__bases__ == (CacheService,)
    assert RedisCacheService.__doc__ == "Redis Cache Interface."
    assert [n for n in vars(RedisCacheService) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "set", "get", "delete"]
    assert RedisCacheService.build_key is CacheService.build_key
    assert str(inspect.signature(RedisCacheService.__init__)) == (
        "(self, *, host: Optional[str] = None, port: Optional[int] = None, db: int = 0, password: Optional[str] = None)")
    assert str(inspect.signature(RedisCacheService.set)) == "(self, key: str, value: str, ttl: Optional[int] = None) -> None"
    assert str(inspect.signature(RedisCacheService.get)) == "(self, key: str, clazz: Optional[Type[~T]] = None) -> Optional[~T]"
    assert str(inspect.signature(RedisCacheService.delete)) == "(self, key: str) -> None"
    # each module has a type variable of its own
    assert isinstance(redis_module.T, typing.TypeVar) and redis_module.T.__name__ == "T"
    assert redis_module.T is not interface.T
    assert RedisCacheService.get.__annotations__["clazz"] == typing.Optional[typing.Type[redis_module.T]]


def test_parameters_are_keyword_only(redis_env):
    with pytest.raises(TypeError):
        RedisCacheService(HOST, PORT)


@pytest.mark.parametrize(
    "kwargs, env, expected",
    [
        # arguments as given
        (dict(host=HOST, port=PORT, db=3, password="pw"), {}, dict(host=HOST, port=PORT, db=3, password="pw")),
        # a set argument wins over its variable
        (dict(host=HOST, port=PORT, db=2, password="a"),
         dict(REDIS_HOST="elsewhere", REDIS_PORT="1", REDIS_DB="5", REDIS_PASSWORD="b"),
         dict(host=HOST, port=PORT, db=2, password="a")),
        # unset arguments (none, empty text, 0) defer to the variables, which stay text
        ({}, dict(REDIS_HOST=HOST, REDIS_PORT="6379", REDIS_DB="4", REDIS_PASSWORD="s"),
         dict(host=HOST, port="6379", db="4", password="s")),
        (dict(host="", port=0, db=0, password=""), dict(REDIS_HOST=HOST, REDIS_PORT="6380"),
         dict(host=HOST, port="6380", db=None, password=None)),
        # db 0 with no REDIS_DB reaches the pool as none
        (dict(host=HOST, port=PORT), {}, dict(host=HOST, port=PORT, db=None, password=None)),
        (dict(host=HOST), dict(REDIS_PORT="7000"), dict(host=HOST, port="7000", db=None, password=None)),
    ],
)
def test_configuration_from_arguments_then_environment(redis_env, kwargs, env, expected):
    redis_env(**env)
    service = RedisCacheService(**kwargs)
    assert pool_settings(service) == expected
    assert list(vars(service)) == ["client"]
    assert isinstance(service.client, redis.Redis)


@pytest.mark.parametrize(
    "kwargs, env",
    [
        ({}, {}),
        (dict(host=HOST), {}),
        (dict(port=PORT), {}),
        ({}, dict(REDIS_HOST=HOST)),
        ({}, dict(REDIS_PORT="6379")),
        (dict(host="", port=PORT), dict(REDIS_HOST="")),
        (dict(db=1, password="x"), dict(REDIS_DB="1", REDIS_PASSWORD="x")),
    ],
)
def test_host_and_port_are_required(redis_env, kwargs, env):
    redis_env(**env)
    with pytest.raises(redis.RedisError) as caught:
        RedisCacheService(**kwargs)
    assert type(caught.value) is redis.RedisError
    assert caught.value.args == (MISSING_HOST_OR_PORT,)


def test_configuration_is_read_once(redis_env, keys, redis_server):
    redis_env(REDIS_HOST=redis_server.host, REDIS_PORT=str(redis_server.port), REDIS_PASSWORD=redis_server.password or "")
    service = RedisCacheService()
    redis_env(REDIS_HOST="nowhere.invalid", REDIS_PORT="1")
    service.set(keys(), "still here")
    assert service.get(keys()) == "still here"


@pytest.fixture
def cache(redis_env, redis_server):
    return RedisCacheService(**redis_server._asdict())


def test_values_round_trip_as_text(cache, keys):
    key = keys()
    assert cache.set(key, "hello") is None
    assert cache.get(key) == "hello"          # text, not bytes
    assert keys.client().get(key) == "hello"  # the key reaches the server unchanged
    cache.set(key, "ünïcødé ✓ 𝟏")
    assert cache.get(key) == "ünïcødé ✓ 𝟏"
    cache.set(key, "")
    assert cache.get(key) == ""               # an empty text is a value, not a miss
    assert cache.delete(key) is None
    assert cache.get(key) is None
    assert cache.delete(key) is None          # deleting an absent key is fine


def test_keys_are_composed_by_the_caller(cache, keys):
    key = cache.build_key(keys("orders"), 42, "items")
    cache.set(key, "x")
    assert keys.client().get(keys("orders") + "::42::items") == "x"


class Item:
    def __init__(self, a, b):
        self.a, self.b = a, b


def test_typed_reads(cache, keys):
    key = keys()
    assert cache.get(keys("absent"), Item) is None
    cache.set(key, json.dumps({"a": 1, "b": [2, "three"]}))
    item = cache.get(key, Item)
    assert type(item) is Item and (item.a, item.b) == (1, [2, "three"])
    assert cache.get(key, dict) == {"a": 1, "b": [2, "three"]}
    assert cache.get(key, None) == json.dumps({"a": 1, "b": [2, "three"]})


@pytest.mark.parametrize(
    "stored, error",
    [
        ("", json.JSONDecodeError),
        ("not json", json.JSONDecodeError),
        ("[1, 2]", TypeError),
        ("7", TypeError),
        ("null", TypeError),
        ('{"a": 1, "c": 2}', TypeError),
    ],
)
def test_typed_read_errors_leave_the_value_in_place(cache, keys, stored, error):
    key = keys()
    cache.set(key, stored)
    with pytest.raises(error):
        cache.get(key, Item)
    assert cache.get(key) == stored


@pytest.mark.parametrize("stored", ["[1, 2]", "null", '"text"'])
def test_json_that_is_not_an_object_fails_as_the_interpreter_would(cache, keys, stored):
    cache.set(keys(), stored)
    with pytest.raises(TypeError) as ours:
        cache.get(keys(), Item)
    with pytest.raises(TypeError) as interpreters:
        Item(**json.loads(stored))
    assert str(ours.value) == str(interpreters.value)


def test_expiry(cache, keys):
    forever, short = keys("forever"), keys("short")
    cache.set(forever, "v", ttl=None)
    assert keys.client().ttl(forever) == -1
    cache.set(short, "v", ttl=1)
    assert 0 < keys.client().pttl(short) <= 1000
    deadline = time.monotonic() + 5
    while cache.get(short) is not None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert cache.get(short) is None
    assert cache.get(forever) == "v"
    cache.set(short, "again")  # a write without ttl replaces the value and its expiry
    assert keys.client().ttl(short) == -1


def test_database_selection(redis_env, keys, redis_server):
    key = keys()
    RedisCacheService(**redis_server._asdict(), db=SPARE_DB).set(key, "spare")
    assert keys.client(SPARE_DB).get(key) == "spare"
    assert keys.client(0).get(key) is None
    redis_env(REDIS_DB=str(SPARE_DB))
    assert RedisCacheService(**redis_server._asdict()).get(key) == "spare"


def test_server_errors_pass_through(redis_env, closed_port):
    service = RedisCacheService(host=HOST, port=closed_port)
    for call in (lambda: service.get("k"), lambda: service.set("k", "v"), lambda: service.delete("k")):
        with pytest.raises(redis.ConnectionError):
            call()


def test_injected_where_a_cache_service_is_asked_for(cache):
    from vorn_core.plugin.registry import ServiceRegistry

    registry = ServiceRegistry()
    registry.register(RedisCacheService, cache)
    target = type("Consumer", (), {"__annotations__": {"cache": CacheService}})()
    registry.inject_services(target)
    assert target.cache is cache
