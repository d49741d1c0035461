import inspect
import math

import pytest

from vorn_core.services import ConfigService
from vorn_core.services.config import ConfigService as ConfigServiceInModule

KEY = "VORN_TEST_CONFIG_VALUE"


@pytest.fixture
def env(monkeypatch):
    """Sets KEY to the given text, or removes it when given None."""

    def set_value(value):
        if value is None:
            monkeypatch.delenv(KEY, raising=False)
        else:
            monkeypatch.setenv(KEY, value)

    set_value(None)
    return set_value


def test_package_reexports_the_class():
    import vorn_core.services

    assert ConfigService is ConfigServiceInModule
    assert vorn_core.services.__all__ == ["ConfigService"]
    assert vorn_core.services.__doc__ == "Services module for VORN Core."
    assert ConfigService.__doc__ == "Service for accessing environment variables with type conversion."


def test_methods_are_static_with_declared_signatures():
    names = [n for n, v in vars(ConfigService).items() if isinstance(v, staticmethod)]
    assert names == ["get_string", "get_int", "get_float", "get_bool", "get_list", "require", "require_as"]
    sig = inspect.signature(ConfigService.get_list)
    assert list(sig.parameters) == ["key", "separator", "default"]
    assert sig.parameters["separator"].default == ","
    assert list(inspect.signature(ConfigService.require_as).parameters) == ["key", "type_"]
    # callable on an object as well as on the class
    assert ConfigService().get_string("VORN_SURELY_UNSET_VARIABLE", "x") == "x"


def test_unset_variable_gives_the_default_object(env):
    default = object()
    for getter in (ConfigService.get_string, ConfigService.get_int, ConfigService.get_float,
                   ConfigService.get_bool):
        assert getter(KEY) is None
        assert getter(KEY, default) is default
    assert ConfigService.get_list(KEY) is None
    assert ConfigService.get_list(KEY, default=default) is default


def test_empty_variable(env):
    env("")
    assert ConfigService.get_string(KEY, "d") == ""
    assert ConfigService.require(KEY) == ""
    assert ConfigService.get_list(KEY) == [""]
    assert ConfigService.get_int(KEY, 5) == 5
    assert ConfigService.get_float(KEY, 5.0) == 5.0
    assert ConfigService.get_bool(KEY, True) is True


@pytest.mark.parametrize(
    "text",
    [" 42 ", "4.2", "-7", "+3", "1_000", "1__0", "_1", "0x1f", "٣", "", "abc", "1e3", " 1E3\n",
     "inf", "-Infinity", "nan", "1_0.5", ".5", "5.", "١٢.٥"],
)
def test_numbers_follow_python_conversion(env, text):
    env(text)
    sentinel = object()

    def python(conv):
        try:
            return conv(text)
        except ValueError:
            return sentinel

    for getter, conv in ((ConfigService.get_int, int), (ConfigService.get_float, float)):
        got, want = getter(KEY, sentinel), python(conv)
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got)
        else:
            assert got == want and type(got) is type(want)


@pytest.mark.parametrize(
    "text,expected",
    [("true", True), ("TRUE", True), ("yEs", True), ("On", True), ("1", True),
     ("false", False), ("No", False), ("OFF", False), ("0", False),
     (" true", None), ("y", None), ("2", None), ("", None), ("İ", None)],
)
def test_get_bool(env, text, expected):
    env(text)
    assert ConfigService.get_bool(KEY) is expected


def test_get_list(env):
    env(" a , b,, c")
    assert ConfigService.get_list(KEY) == ["a", "b", "", "c"]
    env("a,b,")
    assert ConfigService.get_list(KEY) == ["a", "b", ""]
    env("a,b")
    assert ConfigService.get_list(KEY, ";") == ["a,b"]
    env("a::b")
    assert ConfigService.get_list(KEY, separator="::") == ["a", "b"]
    with pytest.raises(ValueError, match="empty separator"):
        ConfigService.get_list(KEY, "")


def test_reads_the_environment_at_every_call(env):
    assert ConfigService.get_string(KEY) is None
    env("late")
    assert ConfigService.get_string(KEY) == "late"


def test_require(env):
    with pytest.raises(ValueError) as info:
        ConfigService.require(KEY)
    assert str(info.value) == f"Required environment variable {KEY} is not set"
    env("v")
    assert ConfigService.require(KEY) == "v"


def test_require_as_converts(env):
    env("8080")
    assert ConfigService.require_as(KEY, int) == 8080
    assert ConfigService.require_as(KEY, str) == "8080"
    assert ConfigService.require_as(KEY, lambda v: [v]) == ["8080"]
    env("no")
    assert ConfigService.require_as(KEY, bool) is False
    env("ON")
    assert ConfigService.require_as(KEY, bool) is True


def test_require_as_unset_raises_the_require_error(env):
    with pytest.raises(ValueError) as info:
        ConfigService.require_as(KEY, int)
    assert str(info.value) == f"Required environment variable {KEY} is not set"
    assert info.value.__cause__ is None


def test_require_as_conversion_error_is_chained(env):
    env("letters")
    with pytest.raises(ValueError) as info:
        ConfigService.require_as(KEY, int)
    assert str(info.value) == f"Environment variable {KEY} cannot be converted to int"
    cause = info.value.__cause__
    assert type(cause) is ValueError and "invalid literal for int()" in str(cause)
    assert info.value.__suppress_context__

    with pytest.raises(ValueError) as info:
        ConfigService.require_as(KEY, bool)
    assert str(info.value) == f"Environment variable {KEY} cannot be converted to bool"
    assert type(info.value.__cause__) is ValueError and info.value.__cause__.args == ()


def test_require_as_other_errors_pass_through(env):
    env("x")

    def bad(_):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        ConfigService.require_as(KEY, bad)
    with pytest.raises(TypeError):
        ConfigService.require_as(KEY, bytes)
    with pytest.raises(TypeError, match="type_"):
        ConfigService.require_as(KEY)


def test_require_as_goes_through_the_class(env, monkeypatch):
    monkeypatch.setattr(ConfigService, "require", staticmethod(lambda key: "17"))
    assert ConfigService.require_as(KEY, int) == 17


def test_module_globals_are_read_at_each_call(env, monkeypatch):
    import types

    import vorn_core.services.config as module

    env("from the process")
    with monkeypatch.context() as patch:
        patch.setattr(module, "os", types.SimpleNamespace(environ={KEY: "from the module"}))
        assert ConfigService.get_string(KEY) == "from the module"
        assert ConfigService.require(KEY) == "from the module"
    monkeypatch.delattr(module, "ConfigService")
    with pytest.raises(NameError, match="ConfigService"):
        ConfigService.require_as(KEY, str)
