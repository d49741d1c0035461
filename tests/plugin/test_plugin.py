import pytest

from vorn_core.plugin.plugin import Plugin
from vorn_core.plugin.registry import ServiceRegistry
from vorn_core.services.config import ConfigService


def plugin_class(name="demo", **body):
    attrs = {"name": name, "description": "A demo plug-in", "version": "1.0"}
    attrs.update(body)
    return type("Demo", (Plugin,), attrs)


@pytest.fixture
def registry(kit):
    registry = ServiceRegistry()
    registry.register(ConfigService, ConfigService())
    registry.register(kit.Widget, lambda: kit.Widget())
    return registry


def test_handler_type_declaration_and_inheritance(kit):
    plain = plugin_class()
    assert plain.get_handler_type() is None

    decorated = Plugin.for_handler(kit.RecordingHandler)(plain)
    assert decorated is plain
    assert plain.get_handler_type() is kit.RecordingHandler
    assert plain().handler_type is kit.RecordingHandler

    sub = type("Sub", (plain,), {})
    assert sub.get_handler_type() is kit.RecordingHandler
    Plugin.for_handler(kit.OtherHandler)(sub)
    assert sub.get_handler_type() is kit.OtherHandler
    assert plain.get_handler_type() is kit.RecordingHandler
    assert Plugin.get_handler_type() is None


def test_for_handler_stores_anything_unchanged():
    marker = object()
    cls = Plugin.for_handler(marker)(plugin_class())
    assert cls.get_handler_type() is marker


def test_services_are_injected_before_the_initialiser_runs(registry, kit):
    seen = {}

    class Demo(Plugin):
        name, description, version = "demo", "d", "1"
        config: "ConfigService"  # string annotations resolve in this module
        widget: kit.Widget

        def __init__(self):
            seen["config"] = self.config
            seen["widget"] = self.widget
            super().__init__()

    Demo.set_registry(registry)
    first, second = Demo(), Demo()
    assert seen["config"] is registry.get(ConfigService)
    assert isinstance(first.widget, kit.Widget) and first.widget is not second.widget
    assert vars(Demo)["_registry"] is registry and Plugin._registry is None


@pytest.mark.parametrize(
    "body",
    [{"name": ""}, {"version": None}, {"description": 0}],
)
def test_missing_descriptive_attributes(registry, body):
    cls = plugin_class(**{"config": None, "__annotations__": {"config": ConfigService}, **body})
    cls.set_registry(registry)
    with pytest.raises(ValueError) as info:
        cls()
    assert str(info.value) == "Plugin class Demo must set name, description, and version as class attributes"


def test_any_true_values_pass_the_check():
    assert plugin_class(version=2)().version == 2


def test_own_initialiser_without_base_call_skips_check_but_gets_services(registry):
    class Quiet(Plugin):
        config: ConfigService

        def __init__(self, extra):
            self.extra = extra

    Quiet.set_registry(registry)
    quiet = Quiet("given")
    assert quiet.extra == "given" and quiet.config is registry.get(ConfigService)


def test_arguments_reach_only_the_initialisers():
    with pytest.raises(TypeError):
        plugin_class()("unexpected")


def test_cooperative_new_and_init_with_multiple_inheritance(registry):
    calls = []

    class Tracking:
        def __new__(cls, *args, **kwargs):
            calls.append(("mixin new", args))
            return super().__new__(cls)

        def __init__(self, *args, **kwargs):
            calls.append(("mixin init", args))
            super().__init__()

    class Mixed(Plugin, Tracking):
        name, description, version = "mixed", "d", "1"
        config: ConfigService

        def __new__(cls, *args, **kwargs):
            calls.append(("own new", args))
            return super().__new__(cls, *args, **kwargs)

    Mixed.set_registry(registry)
    mixed = Mixed("arg")
    assert calls == [("own new", ("arg",)), ("mixin new", ()), ("mixin init", ("arg",))]
    assert mixed.config is registry.get(ConfigService)

    class MixinFirst(Tracking, Plugin):
        name, description, version = "first", "d", "1"

    calls.clear()
    MixinFirst()
    assert calls == [("mixin new", ()), ("mixin init", ())]


def test_failed_injection_stops_construction_before_init(registry):
    ran = []

    class Broken(Plugin):
        name, description, version = "broken", "d", "1"
        missing: "NotDefinedAnywhere"  # noqa: F821

        def __init__(self):
            ran.append(True)

    Broken.set_registry(registry)
    with pytest.raises(NameError):
        Broken()
    assert ran == []


def test_unregistered_class_injects_nothing():
    cls = plugin_class(config="class value", __annotations__={"config": ConfigService})
    assert cls().config == "class value"
