import os
import threading
import time
import uuid
from pathlib import Path

import pytest

import vorn_core.plugin.manager as manager_module
from vorn_core.plugin.handler import PluginHandler
from vorn_core.plugin.manager import PluginManager
from vorn_core.plugin.registry import ServiceRegistry
from vorn_core.services.config import ConfigService


def test_class_state_when_defined():
    assert type(PluginManager._lock) is type(threading.Lock())
    assert PluginManager._initialized is False
    assert manager_module.T.__bound__ is PluginHandler


def test_handler_contract_is_abstract(kit):
    with pytest.raises(TypeError):
        PluginHandler()

    class Half(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

    with pytest.raises(TypeError):
        Half()
    assert isinstance(kit.RecordingHandler(), PluginHandler)


def test_construction_is_keyword_only(kit):
    with pytest.raises(TypeError):
        PluginManager([kit.RecordingHandler()])


def test_first_construction_needs_handlers_then_succeeds(kit):
    with pytest.raises(ValueError, match="^handlers must be provided when creating the first instance$"):
        PluginManager()
    assert PluginManager._instance is None
    manager = PluginManager(handlers=[kit.RecordingHandler()])
    assert manager is PluginManager._instance and manager._initialized is True


def test_empty_handlers_leave_the_manager_allocated(kit):
    message = "^At least one plugin handler must be provided$"
    with pytest.raises(ValueError, match=message):
        PluginManager(handlers=[])
    allocated = PluginManager._instance
    assert allocated is not None and allocated._initialized is False
    with pytest.raises(ValueError, match=message):
        PluginManager()
    assert PluginManager(handlers=[kit.RecordingHandler()]) is allocated
    assert allocated._initialized is True


def test_later_constructions_ignore_their_arguments(kit, monkeypatch):
    loads = []
    monkeypatch.setattr(manager_module, "load_dotenv", loads.append)
    first = kit.RecordingHandler()
    manager = PluginManager(handlers=[first], env_file="first.env")
    other = kit.OtherHandler()
    again = PluginManager(handlers=[other], env_file="second.env", global_services=[object()])
    assert again is manager
    assert loads == ["first.env"]
    assert manager.get_handlers() == [first] and other.injection_calls == 0


def test_registries_per_handler_class(kit):
    class Marker:
        pass

    class MarkingHandler(kit.RecordingHandler):
        @classmethod
        def create_injections(cls, instance):
            instance.injection_calls += 1
            return {Marker: instance}

    a1, b, a2 = MarkingHandler("a1"), kit.OtherHandler("b"), MarkingHandler("a2")
    shared = Marker()
    manager = PluginManager(handlers=[a1, b, a2], global_services=[shared])
    assert list(manager._handlers.items()) == [(MarkingHandler, a2), (kit.OtherHandler, b)]
    assert list(manager._handler_registries) == [MarkingHandler, kit.OtherHandler]
    assert a1.injection_calls == b.injection_calls == a2.injection_calls == 1
    registry_a = manager._handler_registries[MarkingHandler]
    registry_b = manager._handler_registries[kit.OtherHandler]
    assert isinstance(registry_a, ServiceRegistry)
    # keys in order: ConfigService, global services, then the handler's own entries
    assert list(registry_a._services) == [ConfigService, Marker]
    assert registry_a.get(Marker) is a2  # the handler's entry replaced the global service
    assert registry_b.get(Marker) is shared
    assert isinstance(registry_a.get(ConfigService), ConfigService)
    assert registry_a.get(ConfigService) is not registry_b.get(ConfigService)
    assert manager._plugins == {}


def test_global_config_service_replaces_the_default_everywhere(kit):
    config = ConfigService()
    manager = PluginManager(handlers=[kit.RecordingHandler(), kit.OtherHandler()], global_services=[config])
    for registry in manager._handler_registries.values():
        assert list(registry._services)[0] is ConfigService
        assert registry.get(ConfigService) is config


def test_failed_initialisation_is_retried_with_new_arguments(kit, monkeypatch):
    loads = []
    monkeypatch.setattr(manager_module, "load_dotenv", loads.append)

    class Failing(kit.RecordingHandler):
        @classmethod
        def create_injections(cls, instance):
            instance.injection_calls += 1
            raise RuntimeError("not ready")

    failing = Failing()
    with pytest.raises(RuntimeError, match="not ready"):
        PluginManager(handlers=[kit.OtherHandler(), failing], env_file="one.env")
    allocated = PluginManager._instance
    assert allocated._initialized is False and list(allocated._handlers) == [kit.OtherHandler]
    assert not PluginManager._lock.locked()

    good = kit.RecordingHandler()
    assert PluginManager(handlers=[good], env_file="two.env") is allocated
    assert loads == ["one.env", "two.env"]
    assert list(allocated._handlers.values()) == [good]
    PluginManager(handlers=[failing])
    assert failing.injection_calls == 1


def test_failure_iterating_global_services_propagates(kit):
    with pytest.raises(TypeError):
        PluginManager(handlers=[kit.RecordingHandler()], global_services=None)
    assert PluginManager._instance._initialized is False


def test_two_threads_race_to_construct(kit):
    entered, release = threading.Event(), threading.Event()

    class Slow(kit.RecordingHandler):
        @classmethod
        def create_injections(cls, instance):
            instance.injection_calls += 1
            entered.set()
            assert release.wait(10)
            return {}

    slow, other = Slow(), kit.OtherHandler()
    results = {}

    def construct(key, handler):
        results[key] = PluginManager(handlers=[handler])

    first = threading.Thread(target=construct, args=("first", slow))
    first.start()
    assert entered.wait(10)
    second = threading.Thread(target=construct, args=("second", other))
    second.start()
    time.sleep(0.2)  # the second thread now waits on the class lock
    assert second.is_alive()
    release.set()
    first.join(10)
    second.join(10)
    assert results["first"] is results["second"]
    assert slow.injection_calls == 1 and other.injection_calls == 0
    assert results["first"].get_handlers() == [slow]


def test_construction_from_inside_initialisation_raises(kit, monkeypatch):
    class Reentrant(kit.RecordingHandler):
        @classmethod
        def create_injections(cls, instance):
            PluginManager(handlers=[kit.OtherHandler()])
            return {}

    with pytest.raises(RuntimeError, match="initialization is running on the same thread"):
        PluginManager(handlers=[Reentrant()])
    assert not PluginManager._lock.locked()

    monkeypatch.setattr(manager_module, "load_dotenv", lambda path: PluginManager(handlers=[kit.OtherHandler()]))
    with pytest.raises(RuntimeError, match="initialization is running on the same thread"):
        PluginManager(handlers=[kit.RecordingHandler()], env_file="x.env")

    monkeypatch.undo()
    handler = kit.RecordingHandler()
    assert PluginManager(handlers=[handler]).get_handlers() == [handler]


# ------------------------------------------------------------------ ".env" search


@pytest.fixture
def env_var(monkeypatch):
    name = "VORN_TEST_" + uuid.uuid4().hex.upper()
    monkeypatch.delenv(name, raising=False)
    return name


@pytest.fixture
def nested(tmp_path, monkeypatch):
    """tmp/l4/l3/l2/l1/cwd, the working directory at the bottom."""
    cwd = tmp_path / "l4" / "l3" / "l2" / "l1" / "cwd"
    cwd.mkdir(parents=True)
    monkeypatch.chdir(cwd)
    return cwd


@pytest.fixture
def spy_loads(monkeypatch):
    loads = []
    real = manager_module.load_dotenv

    def spy(*args, **kwargs):
        loads.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(manager_module, "load_dotenv", spy)
    return loads


@pytest.mark.parametrize("levels_up, found", [(0, True), (1, True), (3, True), (4, False)])
def test_env_file_search_reaches_three_parents(nested, env_var, spy_loads, kit, levels_up, found):
    directory = nested
    for _ in range(levels_up):
        directory = directory.parent
    (directory / ".env").write_text(f"{env_var}=from-file\n")
    PluginManager(handlers=[kit.RecordingHandler()])
    assert os.environ.get(env_var) == ("from-file" if found else None)
    assert [Path(args[0]) for args, _ in spy_loads] == ([directory / ".env"] if found else [])
    assert all(kwargs == {} and len(args) == 1 for args, kwargs in spy_loads)


def test_nearest_env_file_wins_and_a_directory_ends_the_search(nested, env_var, spy_loads, kit):
    (nested.parent / ".env").write_text(f"{env_var}=parent\n")
    (nested / ".env").mkdir()
    PluginManager(handlers=[kit.RecordingHandler()])
    assert [Path(args[0]) for args, _ in spy_loads] == [nested / ".env"]
    assert env_var not in os.environ


def test_explicit_env_file_is_not_searched_for(nested, env_var, spy_loads, kit):
    (nested / ".env").write_text(f"{env_var}=searched\n")
    PluginManager(handlers=[kit.RecordingHandler()], env_file="missing.env")
    assert spy_loads == [(("missing.env",), {})]
    assert env_var not in os.environ


def test_explicit_env_file_is_loaded_and_empty_text_searches(nested, env_var, kit, monkeypatch):
    explicit = nested.parent / "custom.env"
    explicit.write_text(f"{env_var}=explicit\n")
    PluginManager(handlers=[kit.RecordingHandler()], env_file=str(explicit))
    assert os.environ[env_var] == "explicit"

    PluginManager._instance = None
    monkeypatch.delenv(env_var)
    (nested / ".env").write_text(f"{env_var}=searched\n")
    PluginManager(handlers=[kit.RecordingHandler()], env_file="")
    assert os.environ[env_var] == "searched"


def test_env_file_never_overrides_existing_variables(nested, env_var, kit, monkeypatch):
    other = env_var + "_OTHER"
    monkeypatch.setenv(env_var, "from-process")
    monkeypatch.delenv(other, raising=False)
    (nested / ".env").write_text(f"{env_var}=from-file\n{other}=added\n")
    PluginManager(handlers=[kit.RecordingHandler()])
    assert os.environ[env_var] == "from-process"
    assert os.environ[other] == "added"
    assert ConfigService.get_string(other) == "added"
