import types

import pytest

from vorn_core.plugin.handler import PluginHandler
from vorn_core.plugin.manager import PluginManager


@pytest.fixture(autouse=True)
def fresh_manager():
    """Every test starts with no manager in the process."""
    PluginManager._instance = None
    yield
    PluginManager._instance = None


class Widget:
    """A service a handler offers through a factory: one per plug-in."""


class RecordingHandler(PluginHandler):
    """Offers a Widget factory and records what the manager asks of it."""

    def __init__(self, label="handler"):
        self.label = label
        self.injection_calls = 0
        self.plugins = []

    @classmethod
    def create_injections(cls, instance):
        instance.injection_calls += 1
        return {Widget: lambda: Widget()}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.plugins.append(plugin)

    def __repr__(self):
        return f"<{type(self).__name__} {self.label}>"


class SubHandler(RecordingHandler):
    pass


class OtherHandler(RecordingHandler):
    @classmethod
    def create_injections(cls, instance):
        instance.injection_calls += 1
        return {}


@pytest.fixture(scope="session")
def kit():
    """The handler classes and the service type the tests run plug-ins on."""
    return types.SimpleNamespace(
        Widget=Widget, RecordingHandler=RecordingHandler, SubHandler=SubHandler, OtherHandler=OtherHandler
    )
