import logging
from typing import Optional

import pytest

from vorn_core.plugin.manager import HandlerNotFoundError, PluginManager
from vorn_core.plugin.plugin import Plugin
from vorn_core.services.config import ConfigService


class Unregistered:
    pass


def make_plugin(handler_type, name="demo", annotations=None, cls_name="Demo", bases=(Plugin,), **body):
    attrs = {"name": name, "description": "A demo plug-in", "version": "1.0", "__annotations__": annotations or {}}
    attrs.update(body)
    cls = type(cls_name, bases, attrs)
    return Plugin.for_handler(handler_type)(cls) if handler_type else cls


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]


@pytest.fixture
def handlers(kit):
    return kit.RecordingHandler("first"), kit.SubHandler("sub"), kit.OtherHandler("other")


@pytest.fixture
def manager(handlers):
    return PluginManager(handlers=list(handlers))


def test_registration_runs_its_steps_in_order(manager, handlers, kit, caplog):
    caplog.set_level(logging.INFO)
    first = handlers[0]
    order = []

    class Demo(Plugin):
        name, description, version = "/demo", "d", "1"
        config: ConfigService
        widget: kit.Widget

        def __init__(self):
            order.append(("init", self.config, type(self.widget)))
            super().__init__()

    Plugin.for_handler(kit.RecordingHandler)(Demo)
    manager.register_plugin(Demo, custom_initializer=lambda p: order.append(("custom", list(first.plugins))))
    plugin = manager.get_plugin("/demo")
    registry = manager._handler_registries[kit.RecordingHandler]
    assert Demo._registry is registry
    assert order == [("init", registry.get(ConfigService), kit.Widget), ("custom", [plugin])]
    assert records(caplog) == [("INFO", "Initializing plugin Demo")]


def test_first_compatible_handler_in_insertion_order(manager, handlers, kit):
    manager.register_plugin(make_plugin(kit.RecordingHandler, name="base"))
    manager.register_plugin(make_plugin(kit.SubHandler, name="sub"))
    first, sub, _ = handlers
    assert [p.name for p in first.plugins] == ["base"]
    assert [p.name for p in sub.plugins] == ["sub"]


@pytest.mark.parametrize(
    "declared, error, message",
    [
        (None, ValueError, "Plugin Demo must specify a handler type using @Plugin.for_handler decorator"),
        (PluginManager, RuntimeError, "Plugin Demo requires handler PluginManager or a subclass, but none was provided"),
    ],
)
def test_registration_errors_change_nothing(manager, caplog, declared, error, message):
    caplog.set_level(logging.INFO)
    cls = make_plugin(declared)
    with pytest.raises(error) as info:
        manager.register_plugin(cls)
    assert str(info.value) == message
    assert records(caplog) == [] and manager._plugins == {}
    assert "_registry" not in vars(cls)


def test_missing_subclass_handler_names_the_declared_type(kit):
    manager = PluginManager(handlers=[kit.RecordingHandler()])
    with pytest.raises(RuntimeError, match="^Plugin Demo requires handler SubHandler or a subclass, but none"):
        manager.register_plugin(make_plugin(kit.SubHandler))


def test_annotation_warnings(kit, caplog):
    caplog.set_level(logging.INFO)

    class Base:
        pass

    class GlobalService(Base):
        pass

    manager = PluginManager(handlers=[kit.RecordingHandler()], global_services=[GlobalService()])
    parent = make_plugin(kit.RecordingHandler, annotations={"inherited": Unregistered}, cls_name="Parent")
    annotations = {
        "config": ConfigService,
        "widget": kit.Widget,
        "count": int,  # plain value: skipped
        "base": Base,  # served by the global service's class
        "x": Optional[kit.Widget],
        "missing": Unregistered,
        "y": kit.Widget | None,
        "forward": "ConfigService",
    }
    manager.register_plugin(make_plugin(None, annotations=annotations, bases=(parent,), cls_name="Child"))
    prefix = "Plugin Child using handler RecordingHandler"
    assert records(caplog) == [
        ("INFO", "Initializing plugin Child"),
        ("WARNING", f"{prefix} has Union types which are not supported for injection: x, y"),
        ("WARNING", f"{prefix} could not inject the following services: Unregistered, ConfigService"),
    ]


def test_creation_failure_keeps_the_registry_and_stores_nothing(manager, handlers, kit):
    cls = make_plugin(kit.RecordingHandler, name="")
    with pytest.raises(ValueError, match="^Plugin class Demo must set name"):
        manager.register_plugin(cls)
    assert cls._registry is manager._handler_registries[kit.RecordingHandler]
    assert manager._plugins == {} and handlers[0].plugins == []


def test_handler_and_custom_initializer_failures(kit):
    class Refusing(kit.RecordingHandler):
        @classmethod
        def initialize_plugin(cls, instance, plugin):
            raise LookupError("refused")

    manager = PluginManager(handlers=[Refusing()])
    called = []
    with pytest.raises(LookupError):
        manager.register_plugin(make_plugin(Refusing, name="stored"), custom_initializer=called.append)
    assert manager.get_plugin("stored") is not None and called == []


def test_same_name_replaces_in_place(manager, kit):
    manager.register_plugin(make_plugin(kit.RecordingHandler, name="a"))
    manager.register_plugin(make_plugin(kit.OtherHandler, name="b"))
    cls = make_plugin(kit.RecordingHandler, name="a")
    manager.register_plugin(cls)
    assert type(manager.get_plugin("a")) is cls
    assert [p.name for p in manager.get_plugins()] == ["a", "b"]


def test_plugin_lookups(manager, handlers, kit):
    for name, handler_type in [("base", kit.RecordingHandler), ("sub", kit.SubHandler), ("other", kit.OtherHandler)]:
        manager.register_plugin(make_plugin(handler_type, name=name))
    names = lambda plugins: [p.name for p in plugins]  # noqa: E731
    assert manager.get_plugin("nope") is None
    assert names(manager.get_plugins()) == ["base", "sub", "other"]
    assert names(manager.get_plugins(kit.RecordingHandler)) == ["base", "sub", "other"]
    assert names(manager.get_plugins(kit.SubHandler)) == ["sub"]
    assert names(manager.get_plugins(plugin_names=["other", "base", "ghost"])) == ["base", "other"]
    assert manager.get_plugins(plugin_names=[]) == []
    result = manager.get_plugins()
    result.clear()
    assert len(manager.get_plugins()) == 3


def test_handler_lookups(manager, handlers, kit):
    first, sub, other = handlers
    assert manager.get_handlers() == [first, sub, other]
    assert manager.get_handlers(kit.RecordingHandler) == [first, sub, other]
    assert manager.get_handlers(kit.SubHandler) == [sub]
    assert manager.get_handlers(Unregistered) == []
    assert manager.get_handler(kit.SubHandler) is sub
    assert manager.get_handler(kit.RecordingHandler) is first
    with pytest.raises(HandlerNotFoundError) as info:
        manager.get_handler(Unregistered)
    assert isinstance(info.value, RuntimeError)
    assert info.value.args == ("No handler of type Unregistered found",)


def test_custom_initializer_failure_after_storing_and_handing_over(manager, handlers, kit):
    def failing(plugin):
        raise KeyError("custom")

    with pytest.raises(KeyError):
        manager.register_plugin(make_plugin(kit.RecordingHandler, name="kept"), custom_initializer=failing)
    assert handlers[0].plugins == [manager.get_plugin("kept")]
