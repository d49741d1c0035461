import collections
import datetime
import decimal
import enum
import uuid

import pytest
from pydantic import BaseModel

from vorn_core.helpers import json as helpers
from vorn_core.helpers.json import convert_keys_to_snake_case, to_dict


class Address(BaseModel):
    cityName: str
    since: datetime.datetime


class Person(BaseModel):
    firstName: str
    addresses: list[Address]
    tags: tuple[str, ...] = ()


class Holder:
    def __init__(self):
        self.publicValue = 1
        self._private = [datetime.datetime(2024, 1, 2, 3, 4, 5)]


class Slotted:
    __slots__ = ("x",)

    def __init__(self):
        self.x = 1

    def __str__(self):
        return "slotted"


class Empty:
    def __str__(self):
        return "empty"


class Colour(enum.Enum):
    RED = "red"
    PAIR = (1, 2)
    BOX = Holder()


class Level(enum.IntEnum):
    LOW = 1


class Kind(str, enum.Enum):
    A = "a"


Point = collections.namedtuple("Point", "x y")
WHEN = datetime.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, None),
        ((1, "a", 2.5, True), [1, "a", 2.5, True]),
        (Point(1, 2), [1, 2]),
        ({1, 2}, "{1, 2}"),
        (b"ab", "b'ab'"),
        (decimal.Decimal("1.50"), "1.50"),
        (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
        (datetime.date(2024, 1, 2), "2024-01-02"),
        (WHEN, "2024-05-06T07:08:09.000010+00:00"),
        (Holder(), {"publicValue": 1, "_private": ["2024-01-02T03:04:05"]}),
        (Empty(), "empty"),
        (Slotted(), "slotted"),
        ({1: "int key", "k": [WHEN]}, {1: "int key", "k": ["2024-05-06T07:08:09.000010+00:00"]}),
        (collections.OrderedDict(b=1, a=2), {"b": 1, "a": 2}),
        (
            Person(firstName="Ann", addresses=[Address(cityName="X", since=WHEN)], tags=("t",)),
            {"firstName": "Ann", "addresses": [{"cityName": "X", "since": "2024-05-06T07:08:09.000010+00:00"}],
             "tags": ["t"]},
        ),
    ],
    ids=lambda v: type(v).__name__,
)
def test_to_dict_rules(value, expected):
    result = to_dict(value)
    assert result == expected and type(result) is type(expected)


def test_to_dict_keeps_leaves_and_builds_new_containers():
    leaf, inner = "text", [1]
    data = {"a": inner, "b": leaf, "c": Level.LOW, "d": Kind.A}
    result = to_dict(data)
    assert result is not data and result["a"] is not inner
    assert result["b"] is leaf and result["c"] is Level.LOW and result["d"] is Kind.A
    assert data == {"a": [1], "b": "text", "c": Level.LOW, "d": Kind.A}


def test_plain_enumeration_member_becomes_its_value():
    assert to_dict(Colour.RED) == "red"
    assert to_dict(Colour.PAIR) == [1, 2]
    assert to_dict(Colour.BOX) == {"publicValue": 1, "_private": ["2024-01-02T03:04:05"]}
    assert to_dict({"colour": Colour.RED}) == {"colour": "red"}


def test_to_dict_errors_pass_through():
    class Broken(BaseModel):
        def model_dump(self, **kwargs):
            raise LookupError("dump failed")

    with pytest.raises(LookupError, match="dump failed"):
        to_dict([Broken()])


@pytest.mark.parametrize("function", [to_dict, convert_keys_to_snake_case])
def test_cycles_and_deep_nesting_raise_recursion_error(function):
    cyclic = {"self": None}
    cyclic["self"] = cyclic
    deep = []
    for _ in range(100_000):
        deep = [deep]
    for value in (cyclic, deep):
        with pytest.raises(RecursionError):
            function(value)


def test_to_dict_cyclic_object_raises_recursion_error():
    holder = Holder()
    holder.me = holder
    with pytest.raises(RecursionError):
        to_dict(holder)


def test_dict_changed_while_converting_is_an_error_not_a_crash():
    data = {}

    class Grower:
        __slots__ = ()

        def __str__(self):
            for i in range(100):
                data[f"k{i}"] = i
            return "grown"

    data["first"] = Grower()
    with pytest.raises(RuntimeError, match="changed size"):
        to_dict(data)


def test_convert_keys_at_every_depth_and_values_untouched():
    value = "camelValue"
    data = {"userName": value, "homeAddress": {"zipCode": 1, "lineItems": [{"itemId": 2}, 3]}}
    result = convert_keys_to_snake_case(data)
    assert result == {"user_name": "camelValue", "home_address": {"zip_code": 1, "line_items": [{"item_id": 2}, 3]}}
    assert result["user_name"] is value
    assert data["homeAddress"] == {"zipCode": 1, "lineItems": [{"itemId": 2}, 3]}


def test_convert_keys_collision_keeps_first_position_and_last_value():
    result = convert_keys_to_snake_case({"userId": 1, "other": 0, "user_id": 2})
    assert list(result.items()) == [("user_id", 2), ("other", 0)]


def test_convert_keys_passes_other_values_through():
    inner = {"camelKey": 1}
    for value in ((inner,), {1, 2}, "someText", None, 5):
        assert convert_keys_to_snake_case(value) is value


def test_convert_keys_of_subclasses():
    class MyDict(dict):
        pass

    class MyList(list):
        pass

    result = convert_keys_to_snake_case(MyList([MyDict(aB=1)]))
    assert result == [{"a_b": 1}] and type(result) is list and type(result[0]) is dict


@pytest.mark.parametrize("key", [1, None, b"aB"])
def test_convert_keys_non_text_key_is_a_type_error(key):
    with pytest.raises(TypeError):
        convert_keys_to_snake_case({"ok": [{key: 1}]})


def test_pipeline_with_integer_key_fails_in_key_conversion():
    with pytest.raises(TypeError):
        convert_keys_to_snake_case(to_dict({1: "a"}))


def test_convert_keys_uses_the_module_camel_function(monkeypatch):
    monkeypatch.setattr(helpers, "camel_to_snake_case", str.upper)
    assert convert_keys_to_snake_case({"aB": {"cD": 1}}) == {"AB": {"CD": 1}}


def test_mixed_values_in_one_call_convert_as_one_by_one():
    values = [Person(firstName="A", addresses=[]), WHEN, Colour.RED, Holder(), datetime.date(2024, 1, 2),
              Level.LOW, Slotted(), uuid.UUID(int=5), Kind.A, Point(1, 2)]
    assert to_dict(values * 3) == [to_dict(v) for v in values] * 3


def test_dump_shared_with_someone_else_is_left_intact():
    shared = {"when": WHEN, "items": [WHEN]}

    class Cached(BaseModel):
        def model_dump(self, **kwargs):
            return shared

    iso = WHEN.isoformat()
    assert to_dict([Cached(), Cached()]) == [{"when": iso, "items": [iso]}] * 2
    assert shared == {"when": WHEN, "items": [WHEN]}


class ClaimsDateTime:
    """isinstance(x, datetime) holds through __class__."""

    __class__ = property(lambda self: datetime.datetime)

    def isoformat(self):
        return "claimed"


class ClaimsDict:
    def __getattribute__(self, name):
        if name == "__class__":
            return dict
        return object.__getattribute__(self, name)

    def items(self):
        return iter([("a", WHEN)])


def test_objects_claiming_another_class_follow_isinstance():
    assert to_dict([ClaimsDateTime(), ClaimsDict()] * 2) == ["claimed", {"a": WHEN.isoformat()}] * 2


def test_module_classes_are_read_at_each_call(monkeypatch):
    import abc

    class AnyDate(abc.ABC):
        pass

    AnyDate.register(datetime.date)
    monkeypatch.setattr(helpers, "datetime", AnyDate)
    assert to_dict([datetime.date(2024, 1, 2), WHEN]) == ["2024-01-02", WHEN.isoformat()]


def test_records_sharing_keys_convert_each_by_its_own_order():
    keys = ["recordId", "record_id", "someName", "otherValue"]
    first = dict(zip(keys, [1, 2, 3, 4]))
    reordered = dict(zip(reversed(keys), [5, 6, 7, 8]))
    fewer = dict(zip(keys[:3], [9, 10, 11]))
    rows = [first, dict(zip(keys, ["a", "b", "c", {"innerKey": [first]}])), reordered, fewer, first]
    assert convert_keys_to_snake_case(rows) == [
        {"record_id": 2, "some_name": 3, "other_value": 4},
        {"record_id": "b", "some_name": "c", "other_value": {"inner_key": [{"record_id": 2, "some_name": 3, "other_value": 4}]}},
        {"other_value": 5, "some_name": 6, "record_id": 8},
        {"record_id": 10, "some_name": 11},
        {"record_id": 2, "some_name": 3, "other_value": 4},
    ]


def test_convert_keys_with_values_and_keys_beyond_plain_data():
    when = datetime.datetime(2024, 1, 1)
    holder = Holder()
    data = [{"aB": 1}, {"cD": [when, holder, (1, {"eF": 2})]}, {"ÉcoleName": {"gH": None}}]
    result = convert_keys_to_snake_case(data)
    assert result == [{"a_b": 1}, {"c_d": [when, holder, (1, {"eF": 2})]}, {"école_name": {"g_h": None}}]
    assert result[1]["c_d"][0] is when and result[1]["c_d"][1] is holder



HOSTILE_PRELUDE = """
import gc
from pydantic import BaseModel
from vorn_core.helpers.json import to_dict

def holders(obj):
    return [r for r in gc.get_referrers(obj) if type(r) in (dict, list) and r is not globals()]

def is_plain(value):
    if type(value) is dict:
        return all(is_plain(k) and is_plain(v) for k, v in value.items())
    if type(value) is list:
        return all(is_plain(v) for v in value)
    return value is None or type(value) in (str, int, float, bool)

class Emptying:
    # Empties the containers that hold it and those that hold them.
    __slots__ = ()
    def __str__(self):
        for holder in holders(self):
            for outer in holders(holder):
                outer.clear()
            holder.clear()
        return "emptied"

class Replacing:
    # Puts new objects in the place of everything its containers hold.
    __slots__ = ()
    def __str__(self):
        for holder in holders(self):
            if type(holder) is dict:
                for key in holder:
                    holder[key] = Replacing()
            else:
                holder[:] = [Replacing() for _ in holder]
        return "replaced"

class Model(BaseModel):
    model_config = {"arbitrary_types_allowed": True}
    a: dict = {}
    b: list = []
"""


@pytest.mark.parametrize(
    "model",
    [
        'Model(a={"x": Emptying(), "y": [1, 2]}, b=[{"z": Emptying()}])',
        "Model(b=[[Emptying(), 2], 3, Emptying()])",
        'Model(a={"x": Replacing(), "y": Replacing()}, b=[Replacing(), Replacing()])',
    ],
    ids=["dicts-emptied", "lists-emptied", "entries-replaced"],
)
def test_dump_changed_by_the_values_it_holds_is_no_crash(fresh_python, model):
    # Code run during the conversion can reach a model's dump through the
    # garbage collector and change it while it is being filled.
    out = fresh_python(HOSTILE_PRELUDE + f"""
try:
    result = to_dict({model})
except RuntimeError as error:
    print("error", error)
else:
    print("plain" if is_plain(result) else "not plain", result)
""")
    assert out.startswith(("plain", "error dictionary changed")), out
