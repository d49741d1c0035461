from typing import Generic, List, Optional, TypeVar

import pytest

from vorn_core.plugin.registry import ServiceRegistry
from vorn_core.services.config import ConfigService

X = TypeVar("X")


class Base:
    pass


class Derived(Base):
    pass


class Other(Base):
    pass


class Box(Generic[X]):
    pass


class Target:
    """A plain object to inject into (injection knows nothing of plug-ins)."""


class BrokenName:
    """A key whose name cannot be read for a reason other than its absence."""

    @property
    def __name__(self):
        raise LookupError("no name today")


def registry_of(*pairs):
    registry = ServiceRegistry()
    for key, value in pairs:
        registry.register(key, value)
    return registry


def injected(registry, annotations, **class_attrs):
    cls = type("Target", (Target,), {"__annotations__": annotations, **class_attrs})
    target = cls()
    registry.inject_services(target)
    return target


def test_register_keeps_first_position_and_last_value():
    first, second = Derived(), Derived()
    registry = registry_of((Derived, first), (Other, Other()), (Derived, second))
    assert list(registry._services) == [Derived, Other]
    assert registry.get(Derived) is second


@pytest.mark.parametrize(
    "key, error, text",
    [
        (str, TypeError, "Built-in type str cannot be injected. Pass this value directly instead."),
        (int, TypeError, "Built-in type int cannot be injected. Pass this value directly instead."),
        (Base, KeyError, "'Service Base not registered'"),
        ("plain", KeyError, "'Service plain not registered'"),
        pytest.param(BrokenName(), LookupError, "no name today", id="name-lookup-fails"),
    ],
)
def test_get_errors(key, error, text):
    registry = registry_of((str, "registered anyway"))
    with pytest.raises(error) as info:
        registry.get(key)
    assert str(info.value) == text


def test_get_returns_factory_uncalled_and_none_as_stored():
    factory = lambda: Derived()  # noqa: E731
    registry = registry_of((Derived, factory), (Other, None))
    assert registry.get(Derived) is factory
    assert registry.get(Other) is None


def test_exact_then_first_registered_subclass():
    config, derived, other = ConfigService(), Derived(), Other()
    registry = registry_of((ConfigService, config), (Derived, derived), (Other, other))
    target = injected(registry, {"config": ConfigService, "base": Base, "other": Other, "anything": object})
    assert target.config is config
    assert target.base is derived  # first subclass key wins
    assert target.other is other  # exact key beats the earlier subclass
    assert target.anything is config  # object: the first service


def test_optional_annotation_gets_nothing_and_class_value_stays_visible():
    registry = registry_of((ConfigService, ConfigService()))
    target = injected(registry, {"maybe": Optional[ConfigService], "union": ConfigService | None}, maybe="class")
    assert target.maybe == "class"
    assert "union" not in vars(target)


def test_factories_give_fresh_products_and_classes_are_injected_as_classes():
    class Callable_:
        def __call__(self):
            return "called"

    registry = registry_of((Derived, lambda: Derived()), (Base, Other), (Target, Callable_()))
    first = injected(registry, {"made": Derived, "cls": Base, "called": Target})
    second = injected(registry, {"made": Derived})
    assert isinstance(first.made, Derived) and first.made is not second.made
    assert first.cls is Other
    assert first.called == "called"


def test_none_is_never_injected():
    derived = Derived()
    # exact key holds None: the walk finds the earlier subclass key
    registry = registry_of((Derived, derived), (Base, None))
    assert injected(registry, {"svc": Base}).svc is derived
    # the walk reaches a matching key holding None first: nothing
    registry = registry_of((Base, None), (Derived, derived))
    assert "svc" not in vars(injected(registry, {"svc": Base}))


def test_generic_keys_match_by_origin():
    boxed = Box()
    registry = registry_of((Box[int], boxed))
    target = injected(registry, {"bare": Box, "other": Box[str], "same": Box[int]})
    assert target.bare is boxed and target.other is boxed and target.same is boxed


def test_value_type_annotations_are_never_overwritten():
    # One text or list registered as a global service must not replace every
    # plug-in's own name/description/version or other plain data.
    registry = registry_of((str, "global text"), (list, ["global"]), (int, 7))
    target = injected(registry, {"name": str, "tags": List[str], "items": list, "count": int}, name="mine")
    assert target.name == "mine"
    assert vars(target) == {}


def test_failures_propagate_without_rollback():
    def broken():
        raise LookupError("factory failed")

    registry = registry_of((Derived, Derived()), (Other, broken))
    cls = type("Target", (Target,), {"__annotations__": {"first": Derived, "second": Other}})
    target = cls.__new__(cls)
    with pytest.raises(LookupError, match="factory failed"):
        registry.inject_services(target)
    assert isinstance(target.first, Derived)


def test_unresolvable_string_annotation_injects_nothing():
    registry = registry_of((Derived, Derived()))
    cls = type("Target", (Target,), {"__annotations__": {"first": Derived, "later": "Undefined"}})
    target = cls()
    with pytest.raises(NameError):
        registry.inject_services(target)
    assert vars(target) == {}
