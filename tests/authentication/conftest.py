"""Small recording stand-ins for repositories, shared by the storage facade tests."""

import pytest


class Recorder:
    """Answers every method call with a preset result (or raises it) and records the call."""

    def __init__(self, **results):
        self.calls = []
        self.results = results

    def __getattr__(self, name):
        if name.startswith("__") or name not in self.results:
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            result = self.results[name]
            if isinstance(result, BaseException):
                raise result
            return result

        return method


@pytest.fixture
def recorder():
    return Recorder


def exported_names(package):
    """Names a package binds itself, leaving out dunders and the submodules that imports attach to it."""
    import types

    return [n for n, v in vars(package).items() if not n.startswith("__") and not isinstance(v, types.ModuleType)]


@pytest.fixture
def own_names():
    return exported_names
