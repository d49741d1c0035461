import dataclasses
import datetime
import enum
from typing import Any, Dict, List, Optional, Tuple, Union

import pytest
from pydantic import BaseModel

from vorn_core.http.header import ExposedDefaultHeaders
from vorn_core.http.schema import BaseSchemaExtractor, SchemaExtractor

ANY = {"type": "any"}


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    LOW = 1


class Inner(BaseModel):
    size: int


class Order(BaseModel):
    color: Color
    colors: List[Color]
    level: Level
    inner: Optional[Inner] = None
    either: Union[Inner, Color]


@dataclasses.dataclass
class Page:
    count: int
    names: List[str]


@pytest.fixture
def extractor():
    return BaseSchemaExtractor()


@pytest.mark.parametrize(
    "type_, schema",
    [
        (str, {"type": "string"}),
        (int, {"type": "integer"}),
        (float, {"type": "number"}),
        (bool, {"type": "boolean"}),
        (list, {"type": "array", "items": ANY}),
        (dict, {"type": "object"}),
        (List[int], {"type": "array", "items": {"type": "integer"}}),
        (list[int], {"type": "array", "items": {"type": "integer"}}),
        (List, {"type": "array", "items": ANY}),
        (Optional[int], {"type": "integer"}),
        (Union[List[str], None], {"type": "array", "items": {"type": "string"}}),
        (Union[int, str], ANY),
        (Union[None, int], ANY),
        (int | None, ANY),
        (Union[int, str, None], ANY),
        (Dict[str, int], ANY),
        (Any, ANY),
        (type(None), ANY),
        (None, ANY),
        ("int", ANY),
        (datetime.datetime, ANY),
        (Color, ANY),
        (
            Page,
            {
                "type": "object",
                "properties": {
                    "count": {"type": "integer"},
                    "names": {"type": "array", "items": {"type": "string"}},
                },
            },
        ),
    ],
)
def test_type_schema(extractor, type_, schema):
    assert extractor.get_type_schema(type_) == schema


def test_unhashable_annotation_raises_type_error(extractor):
    with pytest.raises(TypeError):
        extractor.get_type_schema([int])


def test_results_are_new_dictionaries_every_call(extractor):
    first = extractor.get_type_schema(list)
    second = extractor.get_type_schema(list)
    assert first is not second and first["items"] is not second["items"]
    first["items"]["type"] = "changed"
    first["extra"] = 1
    assert extractor.get_type_schema(list) == {"type": "array", "items": ANY}
    assert extractor.get_type_schema(Order) is not extractor.get_type_schema(Order)


def test_model_references_are_typed(extractor):
    schema = extractor.get_type_schema(Order)
    props = schema["properties"]
    assert props["color"]["type"] == "string"
    assert props["colors"]["items"] == {"$ref": "#/$defs/Color", "type": "string"}
    assert props["level"]["type"] == "string"  # an enumeration of numbers counts as text too
    assert props["inner"]["anyOf"][0] == {"$ref": "#/$defs/Inner", "type": "object"}
    assert [alt["type"] for alt in props["either"]["anyOf"]] == ["object", "string"]
    assert schema["$defs"]["Inner"]["type"] == "object"  # existing types are kept


def test_reference_typing_edge_cases(extractor):
    schema = {
        "$defs": {"E": {"enum": [1]}, "L": ["x"]},
        "properties": {
            "missing": {"$ref": "#/$defs/Nope"},
            "remote": {"$ref": "other.json#/E"},
            "through_list": {"$ref": "#/$defs/L/0"},
            "typed": {"$ref": "#/$defs/E", "type": "integer"},
            "nested": {"allOf": [{"$ref": "#/$defs/E"}], "deep": [[{"$ref": "#/$defs/E"}]]},
        },
        "items": {"$ref": "#/$defs/E"},
    }
    assert extractor._add_types_to_refs(schema) is None
    props = schema["properties"]
    assert props["missing"]["type"] == "object"
    assert props["remote"]["type"] == "object"
    assert props["through_list"]["type"] == "object"
    assert props["typed"]["type"] == "integer"
    assert props["nested"]["allOf"][0]["type"] == "string"
    assert "type" not in props["nested"]["deep"][0][0]  # lists inside lists are not entered
    assert schema["items"]["type"] == "string"

    assert extractor._is_enum_ref(schema, "#/$defs/E") is True
    assert extractor._is_enum_ref(schema, "#/$defs/L/0") is False
    assert extractor._add_types_to_refs("not a dict") is None


@dataclasses.dataclass
class Node:
    children: List["Node"]


def test_cycles_raise_recursion_error(extractor):
    schema = {}
    schema["self"] = schema
    with pytest.raises(RecursionError):
        extractor._add_types_to_refs(schema)
    with pytest.raises(RecursionError):
        extractor.get_type_schema(Node)


class Lister(BaseSchemaExtractor):
    """Describes every int as a custom type; the override must reach the recursion."""

    def get_type_schema(self, type_):
        if type_ is int:
            return {"type": "custom"}
        return super().get_type_schema(type_)

    def get_param_constraints(self, param):
        return {"required": "overridden", "extra": param.name}


def test_overrides_apply_inside_the_recursion():
    lister = Lister()
    assert lister.get_type_schema(List[int]) == {"type": "array", "items": {"type": "custom"}}
    assert lister.get_type_schema(Optional[int]) == {"type": "custom"}
    assert lister.get_type_schema(Page)["properties"]["count"] == {"type": "custom"}

    async def handler(a: int): ...

    assert lister.get_route_parameters(handler) == {
        "a": {"name": "a", "required": "overridden", "schema": {"type": "custom"}, "extra": "a"}
    }
    assert list(lister.get_route_parameters(handler)["a"]) == ["name", "required", "schema", "extra"]


def test_route_parameters(extractor):
    async def handler(self, count: int, name: str = "x", *args, flag=False, **kwargs): ...

    params = extractor.get_route_parameters(handler)
    assert list(params) == ["count", "name", "args", "flag", "kwargs"]
    assert params["count"] == {"name": "count", "required": True, "schema": {"type": "integer"}}
    assert params["name"] == {"name": "name", "required": False, "schema": {"type": "string"}}
    assert params["flag"] == {"name": "flag", "required": False, "schema": ANY}


def test_textual_annotations(extractor):
    async def handler(order: "Order", size: "int"): ...

    assert all(p["schema"] == ANY for p in extractor.get_route_parameters(handler).values())
    assert extractor.get_request_body(handler)["title"] == "Order"


def test_request_body_is_first_model_and_skips_the_header_model(extractor):
    async def two(self, headers: ExposedDefaultHeaders, page: Page, inner: Inner, order: Order): ...
    async def optional_only(inner: Optional[Inner], items: List[Inner]): ...

    assert extractor.get_request_body(two)["title"] == "Inner"
    assert extractor.get_request_body(optional_only) is None

    async def header_only(headers: ExposedDefaultHeaders): ...

    assert extractor.get_request_body(header_only) is None


def test_response_schema(extractor):
    async def pair() -> Tuple[Inner, Page]: ...
    async def plain() -> List[str]: ...
    async def undeclared(): ...
    async def triple() -> tuple[int, int, int]: ...
    async def ellipsis() -> Tuple[int, ...]: ...

    schema = extractor.get_response_schema(pair)
    assert list(schema) == ["type", "properties"]
    assert list(schema["properties"]) == ["data", "meta"]
    assert schema["properties"]["data"]["title"] == "Inner"
    assert schema["properties"]["meta"]["properties"]["count"] == {"type": "integer"}
    assert extractor.get_response_schema(plain) == {"type": "array", "items": {"type": "string"}}
    assert extractor.get_response_schema(undeclared) == ANY
    assert extractor.get_response_schema(triple) == ANY
    assert extractor.get_response_schema(ellipsis)["properties"] == {"data": {"type": "integer"}, "meta": ANY}


def test_unresolvable_annotation_errors_pass_through(extractor):
    async def handler(x: "Missing") -> "AlsoMissing": ...  # noqa: F821

    with pytest.raises(NameError):
        extractor.get_request_body(handler)
    with pytest.raises(NameError):
        extractor.get_response_schema(handler)
    with pytest.raises(TypeError):
        extractor.get_route_parameters(42)


def test_interface_is_abstract():
    assert set(SchemaExtractor.__abstractmethods__) == {
        "get_type_schema", "get_param_constraints", "get_route_parameters",
        "get_request_body", "get_response_schema",
    }
    with pytest.raises(TypeError):
        SchemaExtractor()
    assert BaseSchemaExtractor.__bases__ == (SchemaExtractor,)
