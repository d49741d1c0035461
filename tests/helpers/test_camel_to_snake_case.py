import random
import re

import pytest

from vorn_core.helpers import json as helpers
from vorn_core.helpers.json import camel_to_snake_case


def reference(text):
    """The rule itself: two substitutions, then lower-casing."""
    text = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text)
    return re.sub("([a-z0-9])([A-Z])", r"\1_\2", text).lower()


class Text(str):
    """A str subclass: takes the general (regular-expression) path."""


TABLE = [
    ("helloWorld", "hello_world"),
    ("APIResponse", "api_response"),
    ("IOStream", "io_stream"),
    ("HTTPServerError", "http_server_error"),
    ("getHTTPResponse", "get_http_response"),
    ("userID", "user_id"),
    ("version2Name", "version2_name"),
    ("x1Y", "x1_y"),
    ("user_Id", "user__id"),
    ("X-Api-Key", "x-_api-_key"),
    ("Hello World", "hello _world"),
    ("Name", "name"),
    ("already_snake", "already_snake"),
    ("", ""),
    ("A", "a"),
    ("aB", "a_b"),
    ("ABC", "abc"),
    ("aBC", "a_bc"),
    ("AbcDefGhi", "abc_def_ghi"),
    ("\nAbc", "\nabc"),
    ("a\nBcd", "a\nbcd"),
    ("x\nY", "x\ny"),
    ("a1B2C", "a1_b2_c"),
    ("__Init__", "___init__"),
]


@pytest.mark.parametrize("make", [str, Text], ids=["ascii-fast-path", "regex-path"])
@pytest.mark.parametrize("text,expected", TABLE)
def test_table(make, text, expected):
    result = camel_to_snake_case(make(text))
    assert result == expected == reference(text)
    assert type(result) is str


@pytest.mark.parametrize("text", ["ÉcoleName", "straßeName", "naïveValue", "İName", "ǅungla", "aΣb", "\udc80Abc", "ÄÖÜ"])
def test_non_ascii_text_follows_the_rule(text):
    assert camel_to_snake_case(text) == reference(text)


def test_random_text_matches_the_rule():
    rng = random.Random(7)
    for alphabet in ("aAbBzZ09_ -.\n", "aAbZ0_\né"):
        for _ in range(20000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
            assert camel_to_snake_case(text) == reference(text), repr(text)


@pytest.mark.parametrize("value", [1, None, b"helloWorld"])
def test_non_text_is_a_type_error(value):
    with pytest.raises(TypeError):
        camel_to_snake_case(value)


def test_reads_re_from_the_module(monkeypatch):
    calls = []

    class Spy:
        @staticmethod
        def sub(pattern, repl, text):
            calls.append(pattern)
            return re.sub(pattern, repl, text)

    monkeypatch.setattr(helpers, "re", Spy)
    assert camel_to_snake_case("ÀbcDef") == "àbc_def"
    assert calls == ["(.)([A-Z][a-z]+)", "([a-z0-9])([A-Z])"]
