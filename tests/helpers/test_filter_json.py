import time

import pytest

from vorn_core.helpers import json as helpers
from vorn_core.helpers.json import filter_json, get_value, has_value

DATA = {
    "id": 7,
    "name": "Ann",
    "address": {"city": "X", "zip": 1},
    "orders": [{"id": 1, "total": 5}, {"id": 2}, {"note": "n"}],
}


class User:
    def __init__(self):
        self.name = "Ann"
        self.profile = {"age": 30, "city": "X"}
        self.nothing = None


@pytest.mark.parametrize(
    "fields,expected",
    [
        (["id", "address.city", "orders.id", "orders.total"],
         {"id": 7, "address": {"city": "X"}, "orders": [{"id": 1, "total": 5}, {"id": 2}]}),
        (["orders", "orders.id"], {"orders": DATA["orders"]}),
        (["address.city", "address"], {"address": DATA["address"]}),
        (["address.city", "address.city"], {"address": {"city": "X"}}),
        (["missing", "address.nowhere", "address.city.deeper", "orders.nothing"], {}),
        (["orders.note"], {"orders": [{"note": "n"}]}),
        (["address.items"], {}),
        (["address.zip", "address.city"], {"address": {"zip": 1, "city": "X"}}),
    ],
)
def test_paths_on_plain_data(fields, expected):
    result = filter_json(DATA, fields)
    assert result == expected
    assert list(result.get("address", {})) == list(expected.get("address", {}))


def test_whole_values_are_the_input_objects():
    result = filter_json(DATA, ["address", "orders.id", "name"])
    assert result["address"] is DATA["address"]
    assert result["name"] is DATA["name"]
    assert result["orders"][0] is not DATA["orders"][0]


def test_top_level_keys_follow_the_fields():
    assert list(filter_json(DATA, ["orders.id", "name", "id", "name"])) == ["orders", "name", "id"]


@pytest.mark.parametrize("fields", [None, [], ()])
def test_no_fields_returns_the_same_object(fields):
    assert filter_json(DATA, fields) is DATA


@pytest.mark.parametrize("value", ["text", 5, 2.5, True, None, ({"id": 1},)])
def test_values_without_fields_of_their_own_pass_through(value):
    assert filter_json(value, ["id"]) is value


def test_list_keeps_its_length():
    assert filter_json([{"id": 1, "x": 2}, {"x": 3}, 5], ["id"]) == [{"id": 1}, {}, 5]


def test_bare_names_present_with_none_and_absent():
    assert filter_json({"a": None}, ["a", "b"]) == {"a": None}


def test_lists_below_the_base_are_not_looked_into():
    assert filter_json({"a": {"b": [{"c": 1}]}}, ["a.b.c"]) == {}


def test_trailing_dot_selects_the_empty_key():
    assert filter_json({"a": {"": 1, "b": 2}}, ["a."]) == {"a": {"": 1}}


def test_objects_are_read_by_attribute():
    assert filter_json(User(), ["name", "profile.age", "nothing", "absent"]) == {
        "name": "Ann", "profile": {"age": 30}, "nothing": None}
    assert filter_json([User()], ["profile.city"]) == [{"profile": {"city": "X"}}]


def test_longer_path_below_a_value_selected_whole_leaves_it():
    data = {"user": {"name": "Ann", "tags": ["a"]}}
    assert filter_json(data, ["user.name", "user.name.upper", "user.tags", "user.tags.count"]) == {
        "user": {"name": "Ann", "tags": ["a"]}}


def test_errors_of_fields_and_lookups_pass_through():
    with pytest.raises(AttributeError, match="split"):
        filter_json(DATA, ["id", 3])

    class Failing:
        @property
        def value(self):
            raise ValueError("lookup failed")

    with pytest.raises(ValueError, match="lookup failed"):
        filter_json(Failing(), ["value"])


def test_reads_go_through_the_module_accessors(monkeypatch):
    seen = []

    def spying_get(obj, key):
        seen.append(key)
        return get_value(obj, key)

    monkeypatch.setattr(helpers, "get_value", spying_get)
    assert filter_json({"a": {"b": 1}}, ["a.b"]) == {"a": {"b": 1}}
    assert seen == ["a", "b"]


def test_list_items_go_through_the_module_function(monkeypatch):
    seen = []

    def spying_filter(data, fields):
        seen.append(data)
        return filter_json(data, fields)

    monkeypatch.setattr(helpers, "filter_json", spying_filter)
    items = [{"a": 1, "b": 2}, [{"a": 3}], 5]
    assert filter_json(items, ["a"]) == [{"a": 1}, [{"a": 3}], 5]
    assert seen == [items[0], items[1], items[1][0], 5]


def best_time(function, *args, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def fields_naming_absent_keys(n, suffix=""):
    return [f"absent{i}{suffix}" for i in range(n)]


def records(n):
    return [{"id": i, "name": "Ann", "address": {"city": "X"}} for i in range(n)]


def orders(n):
    return {"orders": records(n)}


@pytest.mark.parametrize(
    "make_data,suffix",
    [(lambda n: DATA, ""), (lambda n: DATA, ".inner"), (records, ""), (orders, "")],
    ids=["paths", "sub-paths", "paths-and-records", "paths-below-records"],
)
def test_cost_grows_linearly(make_data, suffix):
    # Eight times the paths (each naming an absent key), and as many times the
    # records, may cost about eight times as much: far from the sixty-four
    # times of a filter whose cost is their square or their product.
    prefix = "orders.address." if make_data is orders else ""
    small = (make_data(100), [prefix + f for f in fields_naming_absent_keys(1000, suffix)])
    large = (make_data(800), [prefix + f for f in fields_naming_absent_keys(8000, suffix)])
    filter_json(*small)
    ratio = best_time(filter_json, *large) / best_time(filter_json, *small)
    assert ratio < 20, ratio


@pytest.mark.parametrize(
    "obj,key,value,present",
    [
        ({"a": None}, "a", None, True),
        ({"a": 1}, "b", None, False),
        ({"items": 1}, "items", 1, True),
        ({}, "items", None, False),
        ("text", "upper", "text".upper, True),
        (User(), "name", "Ann", True),
        (User(), "nope", None, False),
        (None, "a", None, False),
    ],
)
def test_accessors(obj, key, value, present):
    assert get_value(obj, key) == value
    assert has_value(obj, key) is present


def test_accessors_of_dict_subclasses_use_their_methods():
    class Defaulting(dict):
        def get(self, key, default=None):
            return super().get(key, "fallback")

        def __contains__(self, key):
            return True

    assert get_value(Defaulting(), "x") == "fallback"
    assert has_value(Defaulting(), "x") is True
