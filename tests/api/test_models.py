import dataclasses
import inspect
from typing import Any

import pytest
from pydantic import BaseModel, ValidationError

from vorn_core.api.error import ErrorResponse
from vorn_core.api.pagination_meta import PaginationMeta
from vorn_core.api.response import ApiResponse


class Plain:
    """A class the validation library knows no schema for."""


class Item(BaseModel):
    name: str


def test_package_imports_none_of_its_modules(fresh_python):
    out = fresh_python(
        """
        import types, vorn_core.api
        # The package root loads the modules; the package itself binds nothing.
        print(sorted(n for n, v in vars(vorn_core.api).items()
                     if not n.startswith("__") and not isinstance(v, types.ModuleType)))
        """
    )
    assert out.strip() == "[]"


def test_envelope_shape():
    assert ApiResponse.__doc__ == "API Response Entity."
    assert list(ApiResponse.model_fields) == ["data", "meta"]
    assert ApiResponse.model_fields["data"].is_required()
    assert ApiResponse.model_config["arbitrary_types_allowed"] is True
    assert [p.__name__ for p in ApiResponse.__pydantic_generic_metadata__["parameters"]] == ["T", "K"]


@pytest.mark.parametrize(
    "kwargs,dump",
    [
        ({"data": None}, {"data": None, "meta": None}),
        ({"data": [1, 2], "meta": PaginationMeta(1, 10, 2)},
         {"data": [1, 2], "meta": {"page": 1, "limit": 10, "total": 2}}),
        ({"data": Item(name="a"), "meta": {"x": 1}}, {"data": {"name": "a"}, "meta": {"x": 1}}),
        ({"data": 1, "unknown": 2}, {"data": 1, "meta": None}),
    ],
)
def test_unparameterised_envelope_dumps(kwargs, dump):
    result = ApiResponse(**kwargs).model_dump()
    assert result == dump and list(result) == ["data", "meta"]


def test_missing_data_is_a_validation_error():
    with pytest.raises(ValidationError) as info:
        ApiResponse(meta=1)
    assert [e["loc"] for e in info.value.errors()] == [("data",)]


def test_parameterised_envelope():
    Envelope = ApiResponse[Item, int]
    assert issubclass(Envelope, ApiResponse)
    assert ApiResponse[Item, int] is Envelope
    reply = Envelope(data={"name": "n"}, meta=3)
    assert isinstance(reply, ApiResponse) and reply.data == Item(name="n")
    with pytest.raises(ValidationError):
        Envelope(data={"name": "n"}, meta="three")


def test_plain_class_parameter_is_checked_by_instance():
    Envelope = ApiResponse[Plain, Any]
    value = Plain()
    assert Envelope(data=value).data is value
    with pytest.raises(ValidationError):
        Envelope(data=1)


def test_module_level_parameterisation_from_python(fresh_python):
    # pydantic's own rule for module-level code stays as it is.
    out = fresh_python(
        """
        from typing import Any
        from vorn_core.api.response import ApiResponse
        class Plain: pass
        Envelope = ApiResponse[Plain, Any]
        def inside():
            return ApiResponse[int, Any]
        print(Envelope.__module__, inside().__module__, "ApiResponse[Plain, Any]" in globals())
        """
    )
    assert out.split() == ["__main__", "vorn_core.api.response", "True"]


def test_error_response():
    assert ErrorResponse.__doc__ == "Error response entity."
    error = ErrorResponse(message="m", source="s", reference_id="r", other=1)
    assert error.model_dump() == {"message": "m", "source": "s", "reference_id": "r"}
    with pytest.raises(ValidationError) as info:
        ErrorResponse(message="m", source="s")
    assert [e["loc"] for e in info.value.errors()] == [("reference_id",)]
    with pytest.raises(ValidationError):
        ErrorResponse(message=1, source="s", reference_id="r")


def test_pagination_meta_is_a_plain_data_class():
    assert dataclasses.is_dataclass(PaginationMeta)
    assert [f.name for f in dataclasses.fields(PaginationMeta)] == ["page", "limit", "total"]
    assert PaginationMeta.__doc__ == "The pagination meta entity."
    assert PaginationMeta.__init__.__doc__ == "Constructor."
    assert str(inspect.signature(PaginationMeta)) == "(page: int, limit: int, total: int) -> None"
    meta = PaginationMeta(1, limit=10, total=2)
    assert repr(meta) == "PaginationMeta(page=1, limit=10, total=2)"
    assert meta == PaginationMeta(1, 10, 2)
    assert meta != PaginationMeta(2, 10, 2) and meta != PaginationMeta(1, 10, 3)
    assert meta != (1, 10, 2)
    with pytest.raises(TypeError):
        hash(meta)
    assert PaginationMeta("one", None, 2.5).page == "one"
    with pytest.raises(TypeError):
        PaginationMeta(1, 2)
    assert dataclasses.asdict(meta) == {"page": 1, "limit": 10, "total": 2}
