"""Where one request to a plug-in route spends its time, in process (no
server, no sockets): whole requests driven through the ASGI apps of
http_apps.py, and the reply's stages timed one by one on the same records.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_reply_breakdown.py [--records 50]

The framework's share is a FastAPI route answering a finished Response; the
response wrapper is timed on its own, driven without a request; the rest
(the header dependency, FastAPI resolving it) is what remains.
"""

import argparse
import json
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from fastapi import FastAPI  # noqa: E402
from starlette.responses import JSONResponse, Response  # noqa: E402

import http_apps  # noqa: E402
from _harness import timing  # noqa: E402
from http_records import RECORDS, SEARCH_FIELDS, envelope  # noqa: E402


def scope_for(method: str, path: str, body: bytes) -> dict:
    headers = [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"wrk"), (b"accept", b"*/*")]
    if body:
        headers += [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]
    return {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method, "scheme": "http",
        "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "", "headers": headers,
        "client": ("127.0.0.1", 40000), "server": ("127.0.0.1", 8000), "state": {},
    }  # fmt: skip


def per_request(app, method: str, path: str, body: bytes = b"", count: int = 2000, repeat: int = 7) -> float:
    """Median seconds per request over `repeat` batches of `count`."""
    scope = scope_for(method, path, body)

    async def receive():
        return {"type": "http.request", "body": body, "more_body": False}

    async def send(message):
        if message["type"] == "http.response.start" and message["status"] != 200:
            raise RuntimeError(f"{path} answered {message['status']}")

    async def request():
        await app(dict(scope), receive, send)

    return timed(request, count, repeat)


def timed(fn, count: int = 2000, repeat: int = 7) -> float:
    """Median seconds per call of `fn` (awaited when a coroutine function)."""
    return statistics.median(timing(fn, count, repeat))


def wrapper_alone(records, fields) -> float:
    """The response wrapper of a plug-in route, driven without a request: the
    handler's result to the finished response."""
    from vorn_core.http.fastapi import FastApiHttpInterface
    from vorn_core.http.model import BaseRequestModel

    class Query(BaseRequestModel):
        pass

    async def handler(**kwargs):
        return records

    wrapper = FastApiHttpInterface(FastAPI())._wrap_response(handler)
    query = Query(response_fields=fields)

    def once():
        coroutine = wrapper(query=query)
        try:
            coroutine.send(None)
        except StopIteration:
            return
        raise RuntimeError("the wrapper suspended")

    return timed(once)


def finished_response_app(body: bytes) -> FastAPI:
    app = FastAPI()

    @app.get("/finished")
    async def finished():
        return Response(body, media_type="application/json")

    return app


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=50, choices=sorted(RECORDS))
    args = parser.parse_args()
    records = RECORDS[args.records]

    from vorn_core.api.response import ApiResponse
    from vorn_core.helpers.json import convert_keys_to_snake_case, to_dict

    vorn = http_apps.vorn_app()
    body = JSONResponse(envelope(records)).body
    search = json.dumps({"response_fields": SEARCH_FIELDS}).encode()

    whole = per_request(vorn, "GET", f"/api/records/{args.records}")
    whole_search = per_request(vorn, "POST", "/api/records/search", search)
    hand = per_request(http_apps.fastapi_json_app(), "GET", f"/api/records/{args.records}")
    framework = per_request(finished_response_app(body), "GET", "/finished")

    plain = convert_keys_to_snake_case(to_dict(records))
    composed = {
        "to_dict": timed(lambda: to_dict(records)),
        "key renaming": timed(lambda: convert_keys_to_snake_case(plain)),
        "ApiResponse + model_dump(mode='json')": timed(lambda: ApiResponse(data=plain, meta=None).model_dump(mode="json")),
        "JSONResponse rendering (json.dumps)": timed(lambda: JSONResponse({"data": plain, "meta": None})),
    }
    wrapper = wrapper_alone(records, None)
    rest = whole - framework - wrapper

    print(f"in-process, {args.records} records of ten fields, microseconds per request (medians)")
    print(f"  plug-in route, whole request                    {whole * 1e6:8.1f}")
    print(f"    FastAPI middleware, routing, request handling {framework * 1e6:8.1f}  (a route answering a finished Response)")
    print(f"    header dependency and the rest                {rest * 1e6:8.1f}")
    print(f"    response wrapper (handler result to response) {wrapper * 1e6:8.1f}")
    print("  the composed reply helpers on their own, for comparison:")
    for name, seconds in composed.items():
        print(f"    {name:46}{seconds * 1e6:8.1f}")
    print(f"  plug-in POST route, three response_fields       {whole_search * 1e6:8.1f}")
    print(f"    response wrapper with the three fields        {wrapper_alone(records, SEARCH_FIELDS) * 1e6:8.1f}")
    print(f"  hand-written FastAPI route with JSONResponse    {hand * 1e6:8.1f}")
    try:
        import orjson

        print(f"  for scale: orjson.dumps of the envelope         {timed(lambda: orjson.dumps(envelope(records))) * 1e6:8.1f}")
    except ImportError:
        pass


if __name__ == "__main__":
    main()
