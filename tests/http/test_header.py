import pytest
from pydantic import ValidationError

from vorn_core.http.header import ExposedDefaultHeaders, HttpHeaders


def test_lookup_ignores_case_and_later_duplicates_win():
    given = {"X-Api-Key": "first", "Content-Type": "application/json", "x-API-key": "second"}
    headers = HttpHeaders(given)

    assert headers._headers == {"x-api-key": "second", "content-type": "application/json"}
    for name in ("x-api-key", "X-API-KEY", "X-Api-Key"):
        assert headers.get_header(name) == "second"
    given["Accept"] = "text/html"
    assert headers.accept is None  # the given map is not kept


@pytest.mark.parametrize(
    "name, prop",
    [("AUTHORIZATION", "authorization"), ("content-TYPE", "content_type"), ("Accept", "accept")],
)
def test_properties_read_their_header_in_any_case(name, prop):
    assert getattr(HttpHeaders({name: " Value "}), prop) == " Value "
    assert getattr(HttpHeaders({}), prop) is None


class Name(str):
    def lower(self):
        return "own-lower"


@pytest.mark.parametrize("name", ["x-key", "X-Key", "X_KEY9", "", "Ärger-X", "\u0130D", "\u00df", Name("A")])
def test_names_are_lowered_as_python_lowers_them(name):
    # ASCII names take the native path, the others Python's own str.lower.
    headers = HttpHeaders({name: "v"})
    assert list(headers._headers) == [name.lower()]
    assert headers.get_header(name) == "v"


def test_missing_header_is_none_and_bad_names_fail_like_python():
    assert HttpHeaders({"a": "1"}).get_header("b") is None
    with pytest.raises(AttributeError):
        HttpHeaders({1: "x"})


def test_properties_go_through_get_header():
    class Upper(HttpHeaders):
        def get_header(self, name):
            return name.upper()

    assert Upper({}).content_type == "CONTENT-TYPE"


def test_exposed_default_headers_model():
    fields = ["x_api_key", "authorization", "content_type", "accept", "user_agent",
              "x_forwarded_for", "x_forwarded_proto"]
    assert list(ExposedDefaultHeaders.model_fields) == fields
    assert ExposedDefaultHeaders.model_config["arbitrary_types_allowed"] is True

    empty = ExposedDefaultHeaders()
    assert all(getattr(empty, f) is None for f in fields)

    request = {"X-Forwarded-Proto": "https", "Host": "example.org"}
    model = ExposedDefaultHeaders(**{k.lower().replace("-", "_"): v for k, v in request.items()})
    assert model.x_forwarded_proto == "https"
    assert "host" not in model.model_dump()
    with pytest.raises(ValidationError):
        ExposedDefaultHeaders(accept=3)


def test_module_imports_without_deprecation_warning(fresh_python):
    fresh_python(
        """
        import warnings
        from pydantic.warnings import PydanticDeprecatedSince20
        warnings.simplefilter("error", PydanticDeprecatedSince20)
        import vorn_core.http.header
        """
    )
