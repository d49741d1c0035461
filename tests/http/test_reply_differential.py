"""The response wrapper's reply, byte for byte against the plain composition
of the reply helpers: to_dict, convert_keys_to_snake_case, filter_json,
ApiResponse(...).model_dump(mode="json") and json.dumps as JSONResponse
renders it.

The wrapper filters its plain data by key only (a client's path never reads
an attribute), so the reference filters with `select_keys`, filter_json's
algorithm on keys, which the generated cases check against filter_json
wherever the data holds nothing but built-in values.

Replies are generated from a seed (VORN_REPLY_SEED) in any number
(VORN_REPLY_CASES): nested models, enumerations, date-times, decimals,
unicode keys, field selections, empty and deep values. A failure names the
case's seed and index; `generate_case(seed, index)` rebuilds it.
"""

import dataclasses
import datetime
import decimal
import enum
import json
import os
import random
import re
import uuid
from collections import OrderedDict, namedtuple
from typing import Any, Dict, List, Optional

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pydantic import BaseModel
from starlette.responses import JSONResponse

from vorn_core.api.pagination_meta import PaginationMeta
from vorn_core.api.response import ApiResponse
from vorn_core.helpers.json import convert_keys_to_snake_case, filter_json, to_dict
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.model import BaseRequestModel

SEED = int(os.environ.get("VORN_REPLY_SEED", "20261212"))
CASES = int(os.environ.get("VORN_REPLY_CASES", "1500"))


# ---------------------------------------------------------------- the reference


def split(result):
    """data and meta of a handler's result, as the wrapper takes them apart
    (results that are framework responses aside)."""
    if isinstance(result, ApiResponse):
        return result.data, result.meta
    if isinstance(result, tuple) and len(result) == 2:
        return result[0], result[1]
    return result, None


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def render(content) -> bytes:
    """JSONResponse's rendering, with code points that UTF-8 cannot carry
    (lone surrogates) written as JSON escapes."""
    text = json.dumps(content, ensure_ascii=False, allow_nan=False, indent=None, separators=(",", ":"))
    return LONE_SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), text).encode("utf-8")


def select_keys(data, fields):
    """filter_json on plain data, reading dictionaries by key only."""
    if not fields:
        return data
    if isinstance(data, list):
        return [select_keys(item, fields) for item in data]
    if not isinstance(data, dict):
        return data
    bases = {}  # base name -> (listed bare, paths below it), in order of first mention
    for field in fields:
        first, *rest = field.split(".")
        bare, below = bases.setdefault(first, (first in fields, []))
        if rest:
            below.append(rest)
    result = {}
    for name, (bare, below) in bases.items():
        if name not in data:
            continue
        value = data[name]
        if bare:
            result[name] = value
        elif isinstance(value, list):
            kept = [chosen for chosen in (select_paths(item, below) for item in value) if chosen]
            if kept:
                result[name] = kept
        else:
            chosen = select_paths(value, below)
            if chosen:
                result[name] = chosen
    return result


def select_paths(source, below):
    target = {}
    for path in below:
        *parents, leaf = path
        current = source
        for name in parents:
            current = current.get(name) if isinstance(current, dict) else None
        if not isinstance(current, dict) or leaf not in current:
            continue
        level = target
        for name in parents:
            level = level.setdefault(name, {})
            if not isinstance(level, dict):
                break  # a value placed whole holds the longer path already
        else:
            level[leaf] = current[leaf]
    return target


def is_builtin_data(data) -> bool:
    if isinstance(data, dict):
        return type(data) is dict and all(type(k) is str and is_builtin_data(v) for k, v in data.items())
    if isinstance(data, list):
        return type(data) is list and all(is_builtin_data(v) for v in data)
    return data is None or type(data) in (str, int, float, bool)


def reference(result, fields):
    data, meta = split(result)
    data = convert_keys_to_snake_case(to_dict(data))
    if fields:
        filtered = select_keys(data, fields)
        if is_builtin_data(data):
            assert repr(filtered) == repr(filter_json(data, fields)), "select_keys differs from filter_json"
        data = filtered
    return render(ApiResponse(data=data, meta=meta).model_dump(mode="json"))


def outcome(produce):
    try:
        return "answer", produce()
    except Exception as e:  # the two paths must fail alike
        return "error", type(e)


def compare(one_step, wrapper, result, fields, label):
    expected = outcome(lambda: reference(result, fields))
    got = outcome(lambda: one_step(wrapper, fields))
    if got[0] == "answer":
        response = got[1]
        assert type(response) is JSONResponse or isinstance(response, JSONResponse), label
        assert response.status_code == 200, label
        headers = dict(response.raw_headers)
        assert headers[b"content-type"] == b"application/json", label
        assert headers[b"content-length"] == str(len(response.body)).encode(), label
        got = ("answer", bytes(response.body))
    if got != expected:
        detail = ""
        if got[0] == expected[0] == "answer":
            at = next((i for i, (a, b) in enumerate(zip(got[1], expected[1])) if a != b), None)
            at = min(len(got[1]), len(expected[1])) if at is None else at
            detail = f"\n first difference at byte {at}:\n  served    {got[1][max(0, at - 60):at + 60]!r}\n" \
                     f"  reference {expected[1][max(0, at - 60):at + 60]!r}"  # fmt: skip
        raise AssertionError(f"{label}: served {got[0]}, reference {expected[0]}{detail}\n"
                             f" fields={fields!r}\n result={result!r:.3000}")  # fmt: skip


# ---------------------------------------------------------------- what replies hold


class Colour(enum.Enum):
    RED = 1
    GREEN = "green"
    BLUE = (0, 0, 255)


class Size(str, enum.Enum):
    SMALL = "small"
    LARGE = "lärge"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 10


class Perm(enum.Flag):
    READ = 1
    WRITE = 2


class Label(str):
    pass


class Count(int):
    pass


class Ratio(float):
    pass


class Moment(datetime.datetime):
    pass


class Point(BaseModel):
    xValue: float
    yValue: float


class Owner(BaseModel):
    userId: int
    displayName: str
    joinedAt: datetime.datetime
    homePoint: Optional[Point] = None


class Item(BaseModel):
    itemId: uuid.UUID
    unitPrice: decimal.Decimal
    size: Size
    colour: Colour
    level: Level = Level.LOW
    tagList: List[str] = []
    extraData: Dict[str, Any] = {}


class Order(BaseModel):
    orderId: int
    owner: Owner
    lineItems: List[Item]
    placedAt: datetime.datetime
    shippedOn: Optional[datetime.date] = None
    noteText: str = ""


class Holder:
    """A plain object: to_dict takes its instance attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Empty:
    """No instance attributes: to_dict takes its text form."""

    def __str__(self):
        return "Empty «object»"


@dataclasses.dataclass
class Slot:
    slotName: str
    slotValue: Any


Pair = namedtuple("Pair", "left right")

ZONE = None
try:
    import zoneinfo

    ZONE = zoneinfo.ZoneInfo("Europe/Berlin")
except Exception:  # no time-zone data on this machine
    pass

BUILTIN_ATTRIBUTES = {name for t in (str, int, float, bool, list, dict, tuple, type(None)) for name in dir(t)}
KEYS = [
    "id", "name", "record_id", "display_name", "userId", "user_id", "HTTPServer", "getHTTPResponse",
    "x1Y", "version2Name", "user_Id", "X-Api-Key", "Hello World", "already_snake", "APIResponse",
    "IOStream", "createdAt", "is_active", "score", "tags", "", "café", "naïveKey", "ÄrgerNis",
    "ΣίγμαKey", "ключ", "日本語", "emoji😀Key", "quote\"d", "back\\slash", "new\nline", "tab\tkey",
    "\x00nul", "line\u2028sep", "dotted.key", "ID", "a", "B", "nestedItems", "nested_items",
]  # fmt: skip
assert not BUILTIN_ATTRIBUTES & set(KEYS), "a path through a leaf would read an attribute"
ABSENT = ["missing", "noSuchKey", "zz_absent", "ünknown"]
# Lone surrogates too: JSON lets a client send them, a store keeps them.
TEXT_CHARS = "abcXYZ 019_-.,:/\"\\\b\f\n\r\t\x00\x01\x1f\x7féßü€😀\u2028\u2029\ufeff\u0301Σ\ud800\udbff\udc00\udfff"
FLOATS = [
    0.0, -0.0, 1.5, 0.1, 1 / 3, 2 / 3, 1e16, 1e15 + 0.3, 9007199254740993.0, 123456789012345680.0,
    1e-5, 1e-4, 0.0001234, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 1e22, 1e23,
    -123.456, 100.0, 1e100, float("inf"), float("-inf"), float("nan"),
]  # fmt: skip
INTS = [0, 1, -1, 7, 255, 2**31, -(2**31) - 1, 2**63 - 1, 2**63, -(2**64), 10**30, -(10**40)]


class ReplyGen:
    def __init__(self, rng: random.Random):
        self.rng = rng

    def text(self):
        r = self.rng
        if r.random() < 0.3:
            return r.choice(KEYS)
        return "".join(r.choice(TEXT_CHARS) for _ in range(r.randrange(0, 12)))

    def float(self):
        r = self.rng
        if r.random() < 0.5:
            return r.choice(FLOATS)
        if r.random() < 0.5:
            return r.uniform(-1e6, 1e6)
        bits = r.getrandbits(64)
        return __import__("struct").unpack("<d", bits.to_bytes(8, "little"))[0]

    def moment(self):
        r = self.rng
        naive = datetime.datetime(
            r.choice([1, 999, 1970, 2024, 9999]), r.randint(1, 12), r.randint(1, 28), r.randint(0, 23),
            r.randint(0, 59), r.randint(0, 59), r.choice([0, 0, 1, 500000, 999999, r.randrange(1000000)]),
            fold=r.choice([0, 0, 1]),
        )  # fmt: skip
        zones = [
            None, datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
            datetime.timezone(datetime.timedelta(hours=-8)), datetime.timezone(datetime.timedelta(seconds=3661)),
            datetime.timezone(datetime.timedelta(minutes=-1, microseconds=5)),
            datetime.timezone(datetime.timedelta(0), "Named"), ZONE,
        ]  # fmt: skip
        moment = naive.replace(tzinfo=r.choice(zones))
        if r.random() < 0.05:
            moment = Moment.fromisoformat(moment.isoformat())
        return moment

    def scalar(self):
        r = self.rng
        kind = r.randrange(22)
        if kind == 0:
            return None
        if kind == 1:
            return r.random() < 0.5
        if kind == 2:
            return r.choice(INTS) if r.random() < 0.5 else r.randint(-(10**6), 10**6)
        if kind in (3, 4):
            return self.float()
        if kind in (5, 6, 7):
            return self.text()
        if kind in (8, 9):
            return self.moment()
        if kind == 10:
            return r.choice([datetime.date(2024, 2, 29), datetime.time(12, 30, 1, 5), datetime.timedelta(days=-1, seconds=5)])
        if kind == 11:
            return decimal.Decimal(r.choice(["1.10", "-0", "1E+3", "NaN", "3.14159265358979323846", "0.000001"]))
        if kind == 12:
            return uuid.UUID(int=r.getrandbits(128))
        if kind == 13:
            return r.choice([b"bytes", b"\xff\x00", bytearray(b"ba")])
        if kind == 14:
            return r.choice([*Colour, *Size, *Level, Perm.READ | Perm.WRITE])
        if kind == 15:
            return r.choice([Label("label"), Count(5), Ratio(0.25)])
        if kind == 16:
            return r.choice([{1, 2, 3}, frozenset(), complex(1, -2), Empty(), range(3)])
        return self.text()

    def key(self):
        return self.rng.choice(KEYS) if self.rng.random() < 0.85 else self.text()

    def value(self, depth: int):
        r = self.rng
        if depth <= 0 or r.random() < 0.35:
            return self.scalar()
        kind = r.randrange(12)
        if kind in (0, 1, 2):
            return {self.key(): self.value(depth - 1) for _ in range(r.randrange(0, 6))}
        if kind in (3, 4):
            return [self.value(depth - 1) for _ in range(r.randrange(0, 5))]
        if kind == 5:
            return tuple(self.value(depth - 1) for _ in range(r.randrange(0, 3)))
        if kind == 6:
            return self.order(depth)
        if kind == 7:
            return r.choice([
                lambda: OrderedDict((self.key(), self.value(depth - 1)) for _ in range(3)),
                lambda: Holder(**{"fieldOne": self.value(depth - 1), "_private": 1, "otherField": self.scalar()}),
                lambda: Slot(self.text(), self.value(depth - 1)),
                lambda: Pair(self.value(depth - 1), self.scalar()),
            ])()  # fmt: skip
        if kind == 8:
            return self.item(depth)
        if kind == 9:
            return r.choice([{}, [], "", (), Holder(), ApiResponse(data=1)])
        # records of one shape, as a list of rows
        keys = [self.key() for _ in range(r.randrange(1, 6))]
        return [{k: self.value(depth - 2) for k in keys} for _ in range(r.randrange(1, 5))]

    def item(self, depth: int):
        r = self.rng
        return Item(
            itemId=uuid.UUID(int=r.getrandbits(128)), unitPrice=decimal.Decimal(r.choice(["9.99", "10", "-0.5"])),
            size=r.choice(list(Size)), colour=r.choice(list(Colour)), level=r.choice(list(Level)),
            tagList=[self.text() for _ in range(r.randrange(3))],
            extraData={self.key(): self.value(depth - 2) for _ in range(r.randrange(3))},
        )  # fmt: skip

    def order(self, depth: int):
        r = self.rng
        return Order(
            orderId=r.randint(1, 10**9),
            owner=Owner(userId=r.randint(1, 99), displayName=self.text(), joinedAt=self.moment(),
                        homePoint=Point(xValue=self.float(), yValue=1.0) if r.random() < 0.5 else None),
            lineItems=[self.item(depth) for _ in range(r.randrange(3))],
            placedAt=self.moment(), shippedOn=datetime.date(2024, 1, 31) if r.random() < 0.5 else None,
            noteText=self.text(),
        )  # fmt: skip

    def deep(self, levels: int):
        value = self.scalar()
        for i in range(levels):
            value = [value] if i % 3 == 0 else {self.key(): value}
        return value

    def meta(self):
        r = self.rng
        return r.choice([
            None, None, PaginationMeta(page=1, limit=10, total=r.randint(0, 99)),
            {"totalCount": 3, "nextPage": None, "at": self.moment()}, [self.float(), self.text()],
            {"decimal": decimal.Decimal("1.5"), "when": datetime.date(2024, 1, 1), "colour": Colour.RED},
            self.item(1),
        ])  # fmt: skip


def paths(data, prefix=(), depth=0):
    """The dot paths of renamed plain data: through dictionaries at any
    depth, and through the items of a list right below the top level."""
    if isinstance(data, list) and depth <= 1:
        for item in data[:3]:
            yield from paths(item, prefix, depth + 1)
    elif isinstance(data, dict) and depth < 6:
        for key, value in data.items():
            if isinstance(key, str):
                here = (*prefix, key)
                yield here
                yield from paths(value, here, depth + 1)


def fields_for(rng: random.Random, data):
    """A field selection over `data`'s renamed form: present paths, absent
    ones, bare bases beside their dotted paths, repeats, in shuffled order."""
    if rng.random() < 0.35:
        return rng.choice([None, []])
    try:
        plain = convert_keys_to_snake_case(to_dict(data))
    except Exception:
        return None
    found = list(dict.fromkeys(paths(plain)))
    chosen = [".".join(p) for p in rng.sample(found, min(len(found), rng.randrange(1, 7)))]
    for _ in range(rng.randrange(3)):
        base = rng.choice(found) if found else ()
        chosen.append(".".join((*base[: rng.randrange(len(base) + 1)], rng.choice(ABSENT))))
    if chosen and rng.random() < 0.3:
        chosen.append(rng.choice(chosen))
    rng.shuffle(chosen)
    return chosen or [rng.choice(ABSENT)]


def generate_case(seed: int, index: int):
    """(handler result, response fields) of case `index`."""
    rng = random.Random(f"{seed}:{index}")
    gen = ReplyGen(rng)
    roll = rng.random()
    if roll < 0.03:
        data = gen.deep(rng.choice([40, 120, 250]))
    elif roll < 0.08:
        data = rng.choice([None, {}, [], "", 0, gen.scalar()])
    else:
        data = gen.value(rng.randrange(1, 6))
    fields = fields_for(rng, data)
    if not fields and rng.random() < 0.02:
        data = {"intKeys": {1: "one"}}  # a key that is not text fails the renaming
    form = rng.randrange(6)
    if form == 0:
        result = (data, gen.meta())
    elif form == 1:
        result = ApiResponse(data=data, meta=gen.meta())
    elif form == 2:
        result = (data, gen.scalar(), gen.scalar())
    else:
        result = data
    return result, fields


# ---------------------------------------------------------------- tests


@pytest.fixture(scope="module")
def wrap():
    return FastApiHttpInterface(FastAPI())._wrap_response


def wrapper_for(wrap, result):
    async def handler(**kwargs):
        return result

    return wrap(handler)


HAND_PICKED = [
    ({"userId": 1, "user_id": 2}, None),
    ({"user_id": 2, "userId": 1}, None),
    ({"a": {"x": {"q": 1}, "y": {"p": 2}}}, ["a.x.missing", "a.y.p", "a.x.q"]),
    ({"a": {"b": {"c": 1, "d": 2}}}, ["a.b.c", "a.b"]),
    ({"a": {"b": {"c": 1, "d": 2}}}, ["a.b", "a.b.c", "a"]),
    ({"a": [{"b": 1, "c": 2}, {"c": 3}, "text", [1]]}, ["a.b"]),
    ([{"aB": 1, "c": 2}, [{"aB": 3}], 5], ["a_b"]),
    ({"a": "text"}, ["a.b"]),
    ({"camelKey": {"innerKey": 1}}, ["camel_key.inner_key", "camelKey"]),
    ([float(x) for x in ("inf", "-inf", "nan")] + FLOATS, None),
    ({"t": TEXT_CHARS, TEXT_CHARS: 1}, None),
    ([Size.SMALL, Level.HIGH, Colour.BLUE, Label("x"), Count(3), Ratio(0.5), True, 2**100], None),
    ([datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc), datetime.datetime(1, 1, 1)], None),
    ({"deep": [[[[{"x": 1}]]]]}, ["deep"]),
]


@pytest.mark.parametrize("data, fields", HAND_PICKED)
def test_hand_picked_replies_match_the_plain_composition(one_step, wrap, data, fields):
    compare(one_step, wrapper_for(wrap, data), data, fields, f"{data!r:.80}")


def test_generated_replies_match_the_plain_composition(one_step, wrap):
    for index in range(CASES):
        result, fields = generate_case(SEED, index)
        compare(one_step, wrapper_for(wrap, result), result, fields, f"case {index} of seed {SEED}")


def test_served_replies_carry_the_same_status_headers_and_bytes():
    """Through a real FastAPI app: the reply on the wire is the composition's."""
    from vorn_core import Plugin, PluginManager, Router

    cases = [generate_case(SEED + 1, index) for index in range(40)]
    current = {}

    class Search(BaseRequestModel):
        pass

    async def reply(query: Search):
        return current["result"]

    @Plugin.for_handler(FastApiHttpInterface)
    class Replies(Plugin):
        name = "/replies"
        description = "Generated replies."
        version = "1"
        router: Router

        def __init__(self):
            super().__init__()
            self.router.post("/")(reply)

    app = FastAPI()
    saved = PluginManager.__dict__.get("_instance")
    PluginManager._instance = None
    try:
        PluginManager(handlers=[FastApiHttpInterface(app)]).register_plugin(Replies)
    finally:
        PluginManager._instance = saved
    with TestClient(app, raise_server_exceptions=False) as client:
        for index, (result, fields) in enumerate(cases):
            current["result"] = result
            expected = outcome(lambda: reference(result, fields))
            # ASCII JSON: a field path may hold a lone surrogate, sent escaped.
            body = json.dumps({"response_fields": fields})
            response = client.post("/api/replies/", content=body, headers={"content-type": "application/json"})
            if expected[0] == "error":
                assert response.status_code == 500, f"case {index}"
                continue
            assert response.status_code == 200, f"case {index}: {response.text[:300]}"
            assert response.content == expected[1], f"case {index}"
            assert response.headers["content-type"] == "application/json"
            assert response.headers["content-length"] == str(len(expected[1]))
