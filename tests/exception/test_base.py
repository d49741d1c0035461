import copy
import inspect
import pickle

import pytest

import vorn_core.exception as package
from vorn_core.exception import base
from vorn_core.exception.base import VornException

SUBCLASSES = [
    (base.UninitializedException, "Database adapter is not initialized.", 500),
    (base.UnauthorizedException, "Unauthorized", 401),
    (base.InvalidClientException, "Client not found", 404),
    (base.UserAlreadyExistsException, "User already exists", 409),
    (base.NotFoundException, "Not found", 404),
]


def test_class_tree_in_definition_order():
    assert VornException.__bases__ == (Exception,)
    assert VornException.__subclasses__() == [cls for cls, _, _ in SUBCLASSES]
    assert VornException.__doc__ == "Base exception."
    assert not issubclass(base.InvalidClientException, base.NotFoundException)


def test_package_exports():
    assert package.__all__ == ["VornException", "UnauthorizedException", "InvalidClientException"]
    assert package.VornException is VornException
    namespace = {}
    exec("from vorn_core.exception import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(package.__all__)


def test_base_constructor():
    assert str(inspect.signature(VornException)) == "(message: str, *, status_code: int, extra_info: dict = None)"
    assert VornException.__init__.__doc__.startswith("Initialize the exception.")
    error = VornException("teapot", status_code=418)
    assert (str(error), error.args, error.status_code, error.extra_info) == ("teapot", ("teapot",), 418, None)
    info = {"k": 1}
    assert VornException("m", status_code=400, extra_info=info).extra_info is info
    with pytest.raises(TypeError, match="status_code"):
        VornException("m")
    with pytest.raises(TypeError):
        VornException("m", 418)


@pytest.mark.parametrize("cls,message,status", SUBCLASSES)
def test_subclasses(cls, message, status):
    error = cls()
    assert (str(error), error.args, error.status_code, error.extra_info) == (message, (message,), status, None)
    assert isinstance(error, VornException) and isinstance(error, Exception)
    assert cls.__init__.__doc__.startswith("Initialize the exception.")
    assert str(inspect.signature(cls)) == f"(message: str = {message!r})"
    custom = cls(message="custom")
    assert str(custom) == "custom" and custom.status_code == status
    with pytest.raises(TypeError):
        cls("m", status_code=status)
    with pytest.raises(TypeError):
        cls("m", extra_info={})


class CustomNotFound(base.NotFoundException):
    def __init__(self, thing):
        super().__init__(f"{thing} is missing")
        self.thing = thing


COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda e: pickle.loads(pickle.dumps(e)),
    "pickle-0": lambda e: pickle.loads(pickle.dumps(e, protocol=0)),
}


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize(
    "error",
    [VornException("m", status_code=418, extra_info={"a": [1]}), base.UnauthorizedException("no"),
     base.UninitializedException(), CustomNotFound("thing")],
    ids=lambda e: type(e).__name__,
)
def test_copy_and_pickle_rebuild_faithfully(copier, error):
    clone = copier(error)
    assert type(clone) is type(error)
    assert (clone.args, str(clone), clone.status_code, clone.extra_info) == (
        error.args, str(error), error.status_code, error.extra_info)
    assert vars(clone) == vars(error)


def test_raised_and_caught_as_family():
    with pytest.raises(VornException) as info:
        raise base.UserAlreadyExistsException()
    assert info.value.status_code == 409
