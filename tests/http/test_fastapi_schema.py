import dataclasses
import inspect
import re
from typing import List, Optional

import fastapi
import pytest
from fastapi import params
from pydantic import BaseModel

from vorn_core.http.fastapi_schema import FastApiSchemaExtractor
from vorn_core.http.schema import BaseSchemaExtractor


@dataclasses.dataclass
class Point:
    x: int
    label: str = "origin"


class Shape(BaseModel):
    points: List[int]


@pytest.fixture
def extractor():
    return FastApiSchemaExtractor()


def constraints(extractor, default):
    param = inspect.Parameter("p", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
    return extractor.get_param_constraints(param)


def test_data_classes_are_described_through_a_model(extractor):
    schema = extractor.get_type_schema(Point)
    assert schema["title"] == "Point"
    assert schema["required"] == ["x", "label"]
    assert schema["properties"]["x"]["type"] == "integer"
    assert extractor.get_type_schema(List[Point]) == {"type": "array", "items": schema}
    assert extractor.get_type_schema(Optional[Point]) == schema
    assert extractor.get_type_schema(Point) is not extractor.get_type_schema(Point)


def test_other_types_follow_the_common_mapping(extractor):
    common = BaseSchemaExtractor()
    for type_ in (int, str, list, dict, Shape, Optional[int]):
        assert extractor.get_type_schema(type_) == common.get_type_schema(type_)
    with pytest.raises(AttributeError):
        extractor.get_type_schema(Point(1))  # an instance has no __name__


def test_constraints_of_real_declarations_in_table_order(extractor):
    query = fastapi.Query(5, lt=10, ge=0, max_length=9, min_length=1, pattern="^a+$", description="How many")
    assert list(constraints(extractor, query).items()) == [
        ("minimum", 0),
        ("exclusiveMaximum", 10),
        ("minLength", 1),
        ("maxLength", 9),
        ("pattern", "^a+$"),
        ("in", "query"),
        ("default", 5),
        ("description", "How many"),
    ]
    path = fastapi.Path(gt=0, le=100)
    assert list(constraints(extractor, path).items()) == [
        ("exclusiveMinimum", 0),
        ("maximum", 100),
        ("in", "path"),
        ("required", True),
        ("description", None),
    ]


def test_declaration_without_constraints_and_non_declarations(extractor):
    assert list(constraints(extractor, fastapi.Query())) == ["in", "default", "description"]
    assert constraints(extractor, inspect.Parameter.empty) == {}
    assert constraints(extractor, 3) == {}
    assert constraints(extractor, fastapi.Header()) == {}


def test_constraint_attributes_of_the_declaration_itself(extractor):
    class Declared(params.Query):
        ge = 0
        le = None
        regex = re.compile("^[a-z]+$")
        enum_values = ("a", "b")

    result = constraints(extractor, Declared(default=None))
    assert result["minimum"] == 0
    assert "maximum" not in result
    assert result["pattern"] == "^[a-z]+$"
    assert result["enum"] == ["a", "b"] and isinstance(result["enum"], list)

    class TextRegex(params.Path):
        regex = "^x$"

    with pytest.raises(AttributeError):
        constraints(extractor, TextRegex())


def test_route_parameters_with_declarations(extractor):
    async def handler(
        self,
        item_id: int = fastapi.Path(ge=1, description="Item"),
        limit: int = fastapi.Query(10, le=50),
        verbose: bool = False,
    ): ...

    described = extractor.get_route_parameters(handler)
    assert list(described["item_id"].items()) == [
        ("name", "item_id"),
        ("required", True),
        ("schema", {"type": "integer"}),
        ("minimum", 1),
        ("in", "path"),
        ("description", "Item"),
    ]
    assert described["limit"]["required"] is False
    assert described["limit"]["default"] == 10
    assert described["verbose"] == {"name": "verbose", "required": False, "schema": {"type": "boolean"}}
