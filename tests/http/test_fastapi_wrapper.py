import asyncio
import datetime
import decimal
import gc
import inspect
import json
import uuid
import weakref
from collections import namedtuple

import pytest
from fastapi.dependencies.models import _is_coroutine_callable
from starlette.responses import (
    FileResponse,
    JSONResponse,
    PlainTextResponse,
    RedirectResponse,
    Response,
    StreamingResponse,
)

from vorn_core.api.response import ApiResponse
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.model import BaseRequestModel


class Query(BaseRequestModel):
    q: str | None = None


@pytest.fixture
def wrap():
    from fastapi import FastAPI

    return FastApiHttpInterface(FastAPI())._wrap_response


def answer(wrap, result, *args, **kwargs):
    async def handler(*a, **k):
        await asyncio.sleep(0)
        return result

    response = asyncio.run(wrap(handler)(*args, **kwargs))
    return response


def envelope(response):
    assert isinstance(response, JSONResponse)
    return response.status_code, json.loads(response.body)


def test_wrapper_is_a_coroutine_function_carrying_the_handler_metadata(wrap):
    async def list_items(page: int = 1) -> dict:
        """Lists items."""
        return {}

    list_items.__public__ = True
    wrapper = wrap(list_items)
    assert inspect.iscoroutinefunction(wrapper)
    assert asyncio.iscoroutinefunction(wrapper)
    assert inspect.isroutine(wrapper)
    assert _is_coroutine_callable(wrapper)
    assert wrapper.__wrapped__ is list_items
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
        list_items.__name__,
        list_items.__qualname__,
        "Lists items.",
        __name__,
    )
    assert wrapper.__annotations__ == {"page": int, "return": dict}
    assert wrapper.__public__ is True
    assert str(inspect.signature(wrapper)) == "(page: int = 1) -> dict"
    assert wrap(list_items) is not wrapper


MetaPair = namedtuple("MetaPair", "items paging")

ENVELOPES = [
    ({"userId": 1, "nestedList": [{"innerKey": True}]}, 200, {"user_id": 1, "nested_list": [{"inner_key": True}]}, None),
    (None, 200, None, None),
    (([{"itemId": 1}], {"pageSize": 2}), 200, [{"item_id": 1}], {"pageSize": 2}),
    ((1, 2, 3), 200, [1, 2, 3], None),
    (MetaPair([{"aB": 1}], {"totalCount": 3}), 200, [{"a_b": 1}], {"totalCount": 3}),
    (ApiResponse(data={"firstName": "Ann"}, meta={"keptCase": 1}), 200, {"first_name": "Ann"}, {"keptCase": 1}),
    (JSONResponse({"createdId": 5}, status_code=201), 201, {"created_id": 5}, None),
    ((JSONResponse({"x": 1}, status_code=201), {"m": 1}), 200, {"x": 1}, {"m": 1}),
    ((RedirectResponse("/elsewhere"), {"m": 1}), 200, "", {"m": 1}),
    (PlainTextResponse("plain text", status_code=202), 202, "plain text", None),
    (Response(b"\xffbinary", media_type="application/octet-stream"), 200, "\ufffdbinary", None),
    (Response(b"{not json", media_type="application/json"), 200, "{not json", None),
]


@pytest.mark.parametrize("result,status,data,meta", ENVELOPES)
def test_handler_results_become_the_envelope(wrap, result, status, data, meta):
    assert envelope(answer(wrap, result)) == (status, {"data": data, "meta": meta})


def test_meta_with_dates_uuids_and_decimals_renders(wrap):
    when = datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc)
    ident = uuid.UUID(int=7)
    status, body = envelope(answer(wrap, ({"ok": True}, {"at": when, "id": ident, "cost": decimal.Decimal("1.5")})))
    assert status == 200
    assert body["meta"] == {"at": "2024-05-01T12:30:00Z", "id": str(ident), "cost": "1.5"}


def test_lone_surrogates_go_out_escaped_and_other_text_as_it_is(wrap):
    # Text a client once sent (and a store kept) can hold a lone surrogate,
    # which UTF-8 cannot carry: it goes out as a JSON escape, nothing lost.
    result = {"textValue": "a\ud800b\udfff", "other": "é 😀"}
    response = answer(wrap, result)
    assert response.body == '{"data":{"text_value":"a\\ud800b\\udfff","other":"é 😀"},"meta":null}'.encode()
    assert envelope(response) == (200, {"data": {"text_value": "a\ud800b\udfff", "other": "é 😀"}, "meta": None})
    assert response.headers["content-length"] == str(len(response.body))


@pytest.mark.parametrize(
    "make",
    [
        lambda: RedirectResponse("/elsewhere", status_code=307),
        lambda: StreamingResponse(iter([b"a"]), status_code=206),
        lambda: FileResponse(__file__),
        # A status that forbids a body: an envelope would break the connection.
        lambda: Response(status_code=204),
        lambda: JSONResponse(None, status_code=304),
        lambda: Response(status_code=101),
    ],
)
def test_redirects_streams_and_files_pass_through_untouched(wrap, make):
    response = make()
    assert answer(wrap, response) is response


RECORDS = [{"id": 1, "name": "Ann", "address": {"city": "X", "zip": 1}}, {"id": 2, "name": "Bo"}]


@pytest.mark.parametrize(
    "args,kwargs,data",
    [
        ((), {"body": Query(response_fields=["id"])}, [{"id": 1}, {"id": 2}]),
        ((), {"body": Query(response_fields=[])}, RECORDS),
        ((), {"body": Query()}, RECORDS),
        ((Query(response_fields=["id"]),), {"body": Query()}, RECORDS),
        ((Query(response_fields=["id"]),), {}, [{"id": 1}, {"id": 2}]),
        ((), {"a": Query(response_fields=["name"]), "b": Query(response_fields=["id"])}, [{"name": "Ann"}, {"name": "Bo"}]),
        ((), {"body": Query(response_fields=["address.city"])}, [{"address": {"city": "X"}}, {}]),
    ],
)
def test_response_fields_select_from_the_first_request_model(wrap, args, kwargs, data):
    assert envelope(answer(wrap, RECORDS, *args, **kwargs))[1]["data"] == data


def test_response_fields_name_snake_case_keys(wrap):
    result = {"createdAt": "t", "userName": "u"}
    data = envelope(answer(wrap, result, body=Query(response_fields=["created_at", "userName"])))[1]["data"]
    assert data == {"created_at": "t"}


@pytest.mark.parametrize("fields", [["name.upper"], ["id.__class__"], ["name.__len__", "tags.count"]])
def test_response_fields_never_read_attributes_of_values(wrap, fields):
    result = {"id": 1, "name": "Ann", "tags": ["a"]}
    assert envelope(answer(wrap, result, body=Query(response_fields=fields))) == (200, {"data": {}, "meta": None})


def test_handler_errors_pass_through_unchanged(wrap):
    class Boom(Exception):
        pass

    async def failing():
        raise Boom("no")

    with pytest.raises(Boom, match="no"):
        asyncio.run(wrap(failing)())

    def not_async():
        return {}

    with pytest.raises(TypeError):
        asyncio.run(wrap(not_async)())


def test_concurrent_calls_do_not_share_state(wrap):
    async def echo(n):
        await asyncio.sleep(0.01 * (3 - n))
        return {"valueN": n}

    wrapper = wrap(echo)

    async def main():
        return await asyncio.gather(*(wrapper(n=n) for n in range(3)))

    bodies = [json.loads(r.body) for r in asyncio.run(main())]
    assert bodies == [{"data": {"value_n": n}, "meta": None} for n in range(3)]


def test_a_module_name_removed_by_the_host_is_a_name_error(fresh_python):
    out = fresh_python(
        """
        import asyncio
        from fastapi import FastAPI
        import vorn_core.http.interface as interface
        from vorn_core.http.fastapi import FastApiHttpInterface

        async def handler():
            return 1

        wrapper = FastApiHttpInterface(FastAPI())._wrap_response(handler)
        del interface.RedirectResponse
        try:
            asyncio.run(wrapper())
        except NameError as e:
            print(e)
        """
    )
    assert out == "name 'RedirectResponse' is not defined\n"


def test_cancelling_the_endpoint_cancels_the_awaited_handler(wrap):
    events = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            events.append("cancelled")
            raise
        finally:
            events.append("cleaned up")

    async def main():
        task = asyncio.create_task(wrap(slow)())
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(wrap(slow)(), 0.01)

    asyncio.run(main())
    assert events == ["cancelled", "cleaned up"] * 2


def test_abandoned_calls_free_their_handler_frames(wrap):
    # Calls left pending when their loop closes form cycles through the
    # endpoint's coroutine (task, handler frame, awaited future): the
    # collector must be able to free them.
    class Marker:
        pass

    alive = weakref.WeakSet()

    async def handler():
        marker = Marker()
        alive.add(marker)
        await asyncio.Event().wait()

    endpoint = wrap(handler)
    loop = asyncio.new_event_loop()
    tasks = [loop.create_task(endpoint()) for _ in range(20)]
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    assert len(alive) == 20
    del tasks, loop
    gc.collect()
    assert len(alive) == 0


def test_driving_the_endpoint_from_inside_itself_is_refused(fresh_python):
    # An awaitable whose __await__ reaches back into the endpoint's own coroutine.
    out = fresh_python(
        """
        from fastapi import FastAPI
        from vorn_core.http.fastapi import FastApiHttpInterface

        held = {}

        class Reentrant:
            def __await__(self):
                held["coroutine"].send(None)
                yield

        coroutine = FastApiHttpInterface(FastAPI())._wrap_response(lambda: Reentrant())()
        held["coroutine"] = coroutine
        try:
            coroutine.send(None)
        except ValueError as e:
            print(e)
        try:
            coroutine.send(None)
        except RuntimeError as e:
            print(e)
        """
    )
    assert out.splitlines() == ["coroutine already executing", "cannot reuse already awaited coroutine"]
