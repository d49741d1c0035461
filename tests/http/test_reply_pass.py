"""The response wrapper renders the envelope in one native pass while the
interface module's helpers, envelope and response class are the package's
own; what a host puts in their place is used as it is. The bytes themselves
are checked against the composed path in test_reply_differential.py."""

import json
import random

import pytest
from fastapi import FastAPI
from pydantic import BaseModel
from pydantic_core import SchemaSerializer, SchemaValidator, core_schema
from starlette.responses import JSONResponse

from vorn_core.api.response import ApiResponse
from vorn_core.helpers import json as json_helpers
from vorn_core.http import interface
from vorn_core.http.fastapi import FastApiHttpInterface


@pytest.fixture
def reply(one_step):
    """reply(result, fields=None): the wrapper's answer for a handler that returns `result`."""

    def reply(result, fields=None):
        async def handler(**kwargs):
            return result

        return one_step(FastApiHttpInterface(FastAPI())._wrap_response(handler), fields)

    return reply


def test_the_answer_is_a_json_response_with_the_framework_headers(reply):
    response = reply({"userId": 1, "name": "Åsa"})
    assert isinstance(response, JSONResponse)
    assert response.status_code == 200
    assert response.body == '{"data":{"user_id":1,"name":"Åsa"},"meta":null}'.encode()
    expected = JSONResponse({"data": {"user_id": 1, "name": "Åsa"}, "meta": None})
    assert response.raw_headers == expected.raw_headers


def test_a_host_s_helpers_and_classes_are_used_in_place_of_the_package_s(reply, monkeypatch):
    seen = []

    def to_dict(obj):
        seen.append(obj)
        return {"fromHost": True}

    monkeypatch.setattr(interface, "to_dict", to_dict)
    assert json.loads(reply({"a": 1}).body) == {"data": {"from_host": True}, "meta": None}
    assert seen == [{"a": 1}]
    monkeypatch.undo()

    monkeypatch.setattr(interface, "convert_keys_to_snake_case", lambda data: {"renamed": data})
    assert json.loads(reply({"aB": 1}).body) == {"data": {"renamed": {"aB": 1}}, "meta": None}
    monkeypatch.undo()

    monkeypatch.setattr(json_helpers, "camel_to_snake_case", lambda text: text.upper())
    assert json.loads(reply({"aB": {"cD": 1}}).body) == {"data": {"AB": {"CD": 1}}, "meta": None}
    monkeypatch.undo()

    class Envelope(ApiResponse):
        def model_dump(self, **kwargs):
            return {"wrapped": super().model_dump(**kwargs)}

    monkeypatch.setattr(interface, "ApiResponse", Envelope)
    assert json.loads(reply([1]).body) == {"wrapped": {"data": [1], "meta": None}}
    monkeypatch.undo()


class Versioned(ApiResponse):
    version: int = 2


def in_both_modules(monkeypatch):
    from vorn_core.api import response

    monkeypatch.setattr(response, "ApiResponse", Versioned)
    monkeypatch.setattr(interface, "ApiResponse", Versioned)


def in_the_interface_module(monkeypatch):
    monkeypatch.setattr(interface, "ApiResponse", Versioned)


def init_assigned(monkeypatch):
    monkeypatch.setattr(ApiResponse, "__init__", lambda self, **kwargs: BaseModel.__init__(self, data=kwargs["data"],
                                                                                             meta={"by": "__init__"}))


class MetaclassOf:
    """The metaclass of `cls` as an attribute, so that monkeypatch can swap it and undo the swap."""

    def __init__(self, cls):
        self.cls = cls

    @property
    def meta(self):
        return type(self.cls)

    @meta.setter
    def meta(self, meta):
        self.cls.__class__ = meta


def metaclass_changed(monkeypatch):
    class Marking(type(ApiResponse)):
        def __call__(cls, **kwargs):
            return super().__call__(**{**kwargs, "meta": {"by": "metaclass"}})

    monkeypatch.setattr(MetaclassOf(ApiResponse), "meta", Marking)


def config_changed(monkeypatch):
    # What the rebuild replaces is set aside first, so that undo restores the class.
    for name in ("__pydantic_validator__", "__pydantic_serializer__", "__pydantic_core_schema__"):
        monkeypatch.setattr(ApiResponse, name, getattr(ApiResponse, name))
    monkeypatch.setitem(ApiResponse.model_config, "ser_json_inf_nan", "constants")
    ApiResponse.model_rebuild(force=True)


def validator_replaced(monkeypatch):
    marked = core_schema.no_info_before_validator_function(lambda values: {**values, "meta": {"by": "validator"}},
                                                           ApiResponse.__pydantic_core_schema__)
    monkeypatch.setattr(ApiResponse, "__pydantic_validator__", SchemaValidator(marked))


def serializer_replaced(monkeypatch):
    schema = {**ApiResponse.__pydantic_core_schema__,
              "serialization": core_schema.wrap_serializer_function_ser_schema(lambda value, dump: {"by": dump(value)})}
    monkeypatch.setattr(ApiResponse, "__pydantic_serializer__", SchemaSerializer(schema))


def model_dump_assigned(monkeypatch):
    dump = ApiResponse.model_dump
    monkeypatch.setattr(ApiResponse, "model_dump", lambda self, **kwargs: {"wrapped": dump(self, **kwargs)})


def outcome(produce):
    try:
        return "answer", produce()
    except Exception as e:  # the two paths must fail alike
        return "error", type(e)


def composed(data):
    """The envelope's bytes as the interface module's envelope class, as it is now, makes them."""
    dumped = interface.ApiResponse(data=data, meta=None).model_dump(mode="json")
    return json.dumps(dumped, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode()


# The package's envelope counts as its own only as the interface module found
# it: a class a host put in its place, or a change of the class itself that a
# call of it or its dump would reach, is used as it is.
@pytest.mark.parametrize(
    "change",
    [in_both_modules, in_the_interface_module, init_assigned, metaclass_changed, config_changed,
     validator_replaced, serializer_replaced, model_dump_assigned],
    ids=["a subclass in both modules", "a subclass in the interface module", "__init__ assigned",
         "metaclass changed", "model_config changed", "validator replaced", "serializer replaced",
         "model_dump assigned"],
)  # fmt: skip
def test_an_envelope_replaced_or_changed_in_place_is_used_as_it_is(reply, monkeypatch, change):
    data = {"ratio": float("inf"), "count": 1}
    own = outcome(lambda: reply(data).body)
    assert own == ("answer", composed(data))
    change(monkeypatch)
    served = outcome(lambda: reply(data).body)
    assert served == outcome(lambda: composed(data)) and served != own
    monkeypatch.undo()
    assert outcome(lambda: reply(data).body) == own


def test_an_envelope_given_a_new_of_its_own_is_used_as_it_is(fresh_python):
    # A class keeps the slot of a __new__ assigned to it even once it is deleted: in a child.
    out = fresh_python(
        """
        from fastapi import FastAPI
        from pydantic import BaseModel
        from vorn_core.api.response import ApiResponse
        from vorn_core.http.fastapi import FastApiHttpInterface
        from vorn_core.http.model import BaseRequestModel

        class Query(BaseRequestModel):
            pass

        class Versioned(BaseModel):
            data: object
            meta: object = None
            version: int = 2

        async def handler(**kwargs):
            return [1]

        wrapper = FastApiHttpInterface(FastAPI())._wrap_response(handler)
        for change in (lambda: None, lambda: setattr(ApiResponse, "__new__", lambda cls, **kwargs: Versioned(**kwargs))):
            change()
            try:
                wrapper(query=Query()).send(None)
            except StopIteration as stop:
                print(stop.value.body.decode())
        """
    )
    assert out.splitlines() == ['{"data":[1],"meta":null}', '{"data":[1],"meta":null,"version":2}']


class Boom:
    def __str__(self):
        raise RuntimeError("not convertible")


def test_values_no_requested_field_selects_are_not_converted(reply):
    # Fields are applied while walking: what no path reaches is never
    # converted, so it cannot fail the reply.
    response = reply({"keep": 1, "skip": Boom()}, ["keep"])
    assert response.body == b'{"data":{"keep":1},"meta":null}'
    with pytest.raises(RuntimeError, match="not convertible"):
        reply({"keep": 1, "skip": Boom()})


def test_a_model_reached_by_a_path_and_taken_whole_is_dumped_once(reply):
    from pydantic import BaseModel

    dumps = []

    class Inner(BaseModel):
        innerValue: int = 1

        def model_dump(self, **kwargs):
            dumps.append(1)
            return super().model_dump(**kwargs)

    response = reply({"outer": {"inner": Inner()}}, ["outer.inner.inner_value", "outer.inner"])
    assert response.body == b'{"data":{"outer":{"inner":{"inner_value":1}}},"meta":null}'
    assert len(dumps) == 1


DEEP_REPLY = """
import threading
from fastapi import FastAPI
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.model import BaseRequestModel

class Query(BaseRequestModel):
    pass

value = None
for _ in range(100_000):
    value = {{"someKey": [value]}}

async def handler(**kwargs):
    return value

wrapper = FastApiHttpInterface(FastAPI())._wrap_response(handler)
outcome = []

def run():
    try:
        wrapper(query=Query(response_fields={fields})).send(None)
    except StopIteration:
        outcome.append("answered")
    except RecursionError:
        outcome.append("RecursionError")

threading.stack_size(512 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome[0])
"""


@pytest.mark.parametrize("fields", [None, ["some_key"], ["some_key.some_key"]])
def test_deep_replies_end_in_recursion_error_on_a_small_stack(fresh_python, fields):
    # Past the depth it renders itself the pass leaves the reply to the
    # composed path, which ends in RecursionError as before, within the
    # stack the JSON helpers need.
    assert fresh_python(DEEP_REPLY.format(fields=fields)).strip() == "RecursionError"


def test_paths_below_a_list_cost_the_records_plus_the_paths(reply):
    # Eight times the records and eight times the paths below them, each path
    # running into a value that holds nothing: about eight times the cost, not
    # the sixty-four times of matching every record against every path (the
    # bound leaves room for a busy machine and still tells the two apart).
    import time

    def case(n):
        data = {"orders": [{"id": i, "address": {"city": "X"}} for i in range(n)]}
        return data, [f"orders.id.absent{i}" for i in range(10 * n)] + ["orders.address.city"]

    def best(data, fields):
        times = []
        for _ in range(9):
            start = time.perf_counter()
            reply(data, fields)
            times.append(time.perf_counter() - start)
        return min(times)

    small, large = case(100), case(800)
    assert json.loads(reply(*small).body)["data"]["orders"][0] == {"address": {"city": "X"}}
    ratio = best(*large) / best(*small)
    assert ratio < 32, ratio


ENDLESS_OBJECTS = """
from fastapi import FastAPI
from pydantic import BaseModel
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.model import BaseRequestModel

class Query(BaseRequestModel):
    pass

class Itself(BaseModel):
    def model_dump(self, **kwargs):
        return self

class Attributes:
    @property
    def __dict__(self):
        return Attributes()

for value in ({{"a": Itself()}}, {{"a": Attributes()}}):
    async def handler(**kwargs):
        return value

    wrapper = FastApiHttpInterface(FastAPI())._wrap_response(handler)
    try:
        wrapper(query=Query(response_fields={fields})).send(None)
    except RecursionError:
        print("RecursionError")
"""


@pytest.mark.parametrize("fields", [None, ["a.b"]])
def test_a_model_dump_or_instance_dict_that_never_ends_is_a_recursion_error(fresh_python, fields):
    # Each model_dump() and __dict__ counts as a level of the walk, so an
    # answer that is again a model or an object runs into the depth bound.
    assert fresh_python(ENDLESS_OBJECTS.format(fields=fields)).split() == ["RecursionError"] * 2


class Dumps:
    """A model whose model_dump() answers what it is given."""

    @staticmethod
    def of(answer):
        from pydantic import BaseModel

        class Model(BaseModel):
            def model_dump(self, **kwargs):
                return answer

        return Model()


@pytest.mark.parametrize(
    "answer, below, whole",
    [([{"b": 1}, 2], b'{"a":[{"b":1}]}', b'[{"b":1},2]'), ("text", b"{}", b'"text"')],
)
def test_a_model_dump_that_is_not_a_dict_is_converted_as_to_dict_converts_it(reply, answer, below, whole):
    assert reply({"a": Dumps.of(answer)}, ["a.b"]).body == b'{"data":' + below + b',"meta":null}'
    assert reply(Dumps.of(answer), ["b"]).body == b'{"data":' + whole + b',"meta":null}'


@pytest.mark.parametrize("number", [2**128, 2**130 + 5, -7, 2**128 - 1, 0])
def test_a_uuid_is_written_as_str_writes_it_whatever_its_number(reply, number):
    import uuid

    value = uuid.UUID(int=1)
    object.__setattr__(value, "int", number)  # immutable only by convention
    assert reply([value]).body == b'{"data":["' + str(value).encode() + b'"],"meta":null}'


def test_text_is_escaped_wherever_the_escape_stands(reply):
    # Text is read in blocks, its tail in a block that overlaps the one before:
    # an escape, or a character that needs none, at every place of every length.
    texts = []
    for length in range(41):
        texts.append("a" * length)
        for at in range(length):
            texts += ["a" * at + c + "a" * (length - at - 1) for c in '"\\\n\x00\x1f\x7f é€']
    assert reply(texts).body == json.dumps({"data": texts, "meta": None}, ensure_ascii=False, separators=(",", ":")).encode()


def test_floats_are_written_as_repr_writes_them(reply):
    rng = random.Random(20261212)
    floats = [
        0.1, 0.3, 0.7, 1.5, -2.25, 2.675, 100.0, 1e-4, 9.999e-5, 0.000123, 123456.000001, 0.1234567, 99999.99999999,
        999999999999999.9, 1e15 - 1, 1e15, 4503599627370495.5, 0.1 + 0.2, -0.0, 0.0, 5e-324,
    ]  # fmt: skip
    for _ in range(5000):
        floats.append(float(f"{rng.choice('+-')}{rng.randrange(1, 10 ** rng.randrange(1, 17))}e-{rng.randrange(0, 20)}"))
        floats.append(round(rng.uniform(-1e6, 1e6), rng.randrange(0, 9)))
        floats.append(rng.uniform(-1e3, 1e3))
    assert reply(floats).body == json.dumps({"data": floats, "meta": None}, separators=(",", ":")).encode()


class Acts:
    """A model whose model_dump() first does something to the dict it stands in."""

    @staticmethod
    def on(parent, action):
        from pydantic import BaseModel

        class Model(BaseModel):
            def model_dump(self, **kwargs):
                action(parent)
                return {}

        return Model()


@pytest.mark.parametrize("nest", [lambda model: model, lambda model: [model], lambda model: {"inner": model}])
def test_a_dict_changed_while_it_is_written_is_read_as_iterating_it_reads_it(reply, nest):
    # The dict before the changed one has the same keys, so the changed one is
    # read in one pass up to the value whose writing runs code.
    def records(action):
        changed = {"first": 1, "model": None, "later": "old"}
        changed["model"] = nest(Acts.on(changed, action))
        return [{"first": 0, "model": 0, "later": 0}, changed]

    body = reply(records(lambda d: d.__setitem__("later", "new"))).body
    assert json.loads(body)["data"][1]["later"] == "new"
    for action, message in [
        (lambda d: (d.pop("later"), d.__setitem__("other", 1)), "keys changed"),
        (lambda d: d.__setitem__("more", 1), "changed size"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            reply(records(action))
