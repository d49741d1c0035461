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


def best_time(function, *args, rounds=9):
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
    # times of a filter whose cost is their square or their product. The
    # bound leaves room for a busy machine and still tells the two apart.
    prefix = "orders.address." if make_data is orders else ""
    small = (make_data(100), [prefix + f for f in fields_naming_absent_keys(1000, suffix)])
    large = (make_data(800), [prefix + f for f in fields_naming_absent_keys(8000, suffix)])
    filter_json(*small)
    ratio = best_time(filter_json, *large) / best_time(filter_json, *small)
    assert ratio < 32, ratio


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


# ---------------------------------------------------------------- paths sharing names


def plain_filter(data, fields):
    """filter_json written out plainly: every path walked from the top."""
    if isinstance(data, list):
        return [plain_filter(item, fields) for item in data]
    if not isinstance(data, dict) and not hasattr(data, "__dict__"):
        return data

    def walk(source, path, target):
        for name in path[:-1]:
            if not has_value(source, name):
                return
            source = get_value(source, name)
        if not has_value(source, path[-1]):
            return
        for name in path[:-1]:
            target = target.setdefault(name, {})
            if not isinstance(target, dict):
                return
        target[path[-1]] = get_value(source, path[-1])

    result = {}
    for base in dict.fromkeys(field.split(".")[0] for field in fields):
        value = get_value(data, base)
        if value is None and not has_value(data, base):
            continue
        if base in fields:
            result[base] = value
            continue
        paths = [field.split(".")[1:] for field in fields if field.split(".")[0] == base]
        selections = []
        for item in value if isinstance(value, list) else [value]:
            selected = {}
            for path in paths:
                walk(item, path, selected)
            selections.append(selected)
        kept = [s for s in selections if s]
        if kept:
            result[base] = kept if isinstance(value, list) else kept[0]
    return result


def random_value(rng, depth, objects):
    if depth == 0 or rng.random() < 0.2:
        return rng.choice([1, "t", None, [1, 2]])
    names = rng.sample(["a", "b", ""], rng.randint(1, 3))
    fields = {name: random_value(rng, depth - 1, objects) for name in names}
    if rng.random() < 0.2:
        return [fields, random_value(rng, depth - 1, objects)]
    return Namespace(**fields) if objects and rng.random() < 0.3 and "" not in fields else fields


class Namespace:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __eq__(self, other):
        return type(other) is Namespace and vars(self) == vars(other)


@pytest.mark.parametrize("objects", [False, True], ids=["dicts", "objects"])
def test_paths_sharing_runs_of_names_select_what_each_path_selects_alone(objects):
    # Paths that share a run of names, part from it anywhere, end inside
    # another's run or repeat it, given in every order.
    import random

    rng = random.Random(20)
    for _ in range(400):
        data = {"x": random_value(rng, 5, objects), "y": 1}
        pool = [".".join(rng.choice(["a", "b", ""]) for _ in range(rng.randint(1, 5))) for _ in range(6)]
        fields = ["x." + rng.choice(pool)[: rng.randint(0, 9)] for _ in range(rng.randint(1, 8))]
        fields += rng.sample(["y", "x.a.a.a.a", "x.a.a"], rng.randint(0, 2))
        rng.shuffle(fields)
        assert filter_json(data, fields) == plain_filter(data, fields), (data, fields)


def test_a_path_deeper_than_the_data_selects_what_the_data_holds():
    deep = {"": "leaf"}
    for _ in range(300):
        deep = {"": deep}
    dots = "." * 301
    assert filter_json({"": deep}, [dots]) == {"": deep}
    assert filter_json({"": deep}, [dots + "."]) == {}
    assert filter_json({"": deep}, [dots + ".", dots[:-50] + ".absent"]) == {}


MILLIONS_OF_DOTS = """
import resource
from fastapi import FastAPI
from vorn_core.helpers.json import filter_json
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.model import BaseRequestModel

class Query(BaseRequestModel):
    pass

data = {"title": "t", "": {"": "x"}}
fields = ["." * (4 << 20), ".", "title.a"]

async def handler(**kwargs):
    return data

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(filter_json(data, fields))
try:
    FastApiHttpInterface(FastAPI())._wrap_response(handler)(query=Query(response_fields=fields)).send(None)
except StopIteration as stop:
    print(stop.value.body.decode())
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


def test_a_path_of_millions_of_dots_costs_memory_in_proportion_to_its_length(fresh_python):
    # A 4 MiB path is a list of 4 Mi names (32 MiB of references): the plan
    # holds them, not a node per name, in filter_json and in the reply pass.
    selected, reply, grown_mib = fresh_python(MILLIONS_OF_DOTS).splitlines()
    assert selected == "{'': {'': 'x'}}"
    assert reply == '{"data":{"":{"":"x"}},"meta":null}'
    assert int(grown_mib) < 150
