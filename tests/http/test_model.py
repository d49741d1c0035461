import pytest
from pydantic import BaseModel, ValidationError

from vorn_core.http.model import BaseRequestModel


class Search(BaseRequestModel):
    term: str


def test_response_fields_is_optional_and_described():
    assert Search(term="a").response_fields is None
    assert Search(term="a", response_fields=["user.name", "id"]).response_fields == ["user.name", "id"]
    field = BaseRequestModel.model_fields["response_fields"]
    assert field.annotation == (list[str] | None)
    schema = Search.model_json_schema()["properties"]["response_fields"]
    assert schema["description"] == "List of dot-notation paths to include in the response"
    assert "response_fields" not in Search.model_json_schema().get("required", [])


@pytest.mark.parametrize("bad", ["id", [1], {"a": 1}])
def test_response_fields_rejects_non_lists_of_text(bad):
    with pytest.raises(ValidationError):
        Search(term="a", response_fields=bad)


def test_class_shape():
    assert BaseRequestModel.__bases__ == (BaseModel,)
    assert BaseRequestModel.__doc__ == "Base model for all requests that enables response field filtering."
