"""The apps the HTTP benchmark serves, each answering the same envelope
{"data": ..., "meta": null} on the same routes:

    GET  /api/records/1, /api/records/50, /api/records/1000
    POST /api/records/search   body {"response_fields": [...]} over 50 records

- vorn_app: a vorn_core plug-in route (header dependency, response wrapper).
- fastapi_json_app: what a developer writes by hand in FastAPI: the envelope
  handed to JSONResponse, response_fields applied by hand.
- fastapi_orjson_app: the same with ORJSONResponse (needs orjson, the `bench` extra).
- fastapi_dict_app: plain FastAPI returning the envelope as a dict (FastAPI's
  encoder walks it).
- raw_asgi_app: a bare ASGI callable sending precomputed bytes: the ceiling.
The Litestar comparison lives in litestar_app.py (its own virtual environment).
"""

import json
from typing import List, Optional

from fastapi import FastAPI
from pydantic import BaseModel

from http_records import RECORDS, SEARCH_SIZE, SIZES, envelope, search_reply


class SearchQuery(BaseModel):
    response_fields: Optional[List[str]] = None


def vorn_app() -> FastAPI:
    from vorn_core import FastApiHttpInterface, Plugin, PluginManager, Router
    from vorn_core.http.model import BaseRequestModel

    class RecordSearch(BaseRequestModel):
        pass

    app = FastAPI()

    def lister(records):
        async def list_records():
            return records

        return list_records

    async def search_records(query: RecordSearch):
        return RECORDS[SEARCH_SIZE]

    @Plugin.for_handler(FastApiHttpInterface)
    class Records(Plugin):
        name = "/records"
        description = "Benchmark records."
        version = "1"
        router: Router

        def __init__(self):
            super().__init__()
            for size in SIZES:
                self.router.get(f"/{size}")(lister(RECORDS[size]))
            self.router.post("/search")(search_records)

    PluginManager(handlers=[FastApiHttpInterface(app)]).register_plugin(Records)
    return app


def _fastapi_by_hand(response_class) -> FastAPI:
    app = FastAPI()

    def lister(records):
        async def list_records():
            return response_class(envelope(records))

        return list_records

    for size in SIZES:
        app.get(f"/api/records/{size}")(lister(RECORDS[size]))

    @app.post("/api/records/search")
    async def search_records(query: SearchQuery):
        return response_class(search_reply(query.response_fields))

    return app


def fastapi_json_app() -> FastAPI:
    from fastapi.responses import JSONResponse

    return _fastapi_by_hand(JSONResponse)


def fastapi_orjson_app() -> FastAPI:
    from fastapi.responses import ORJSONResponse

    return _fastapi_by_hand(ORJSONResponse)


def fastapi_dict_app() -> FastAPI:
    app = FastAPI()

    def lister(records):
        async def list_records():
            return envelope(records)

        return list_records

    for size in SIZES:
        app.get(f"/api/records/{size}")(lister(RECORDS[size]))

    @app.post("/api/records/search")
    async def search_records(query: SearchQuery):
        return search_reply(query.response_fields)

    return app


def raw_asgi_app():
    """The ceiling: no framework, each answer's bytes made once up front (the
    search route reads its body and answers the bytes for the benchmark's
    fields)."""
    from http_records import SEARCH_FIELDS

    def render(content) -> bytes:
        return json.dumps(content, ensure_ascii=False, separators=(",", ":")).encode()

    bodies = {f"/api/records/{size}": render(envelope(RECORDS[size])) for size in SIZES}
    bodies["/api/records/search"] = render(search_reply(SEARCH_FIELDS))
    headers = {path: [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]
               for path, body in bodies.items()}  # fmt: skip

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        path = scope["path"]
        if path not in bodies:
            await send({"type": "http.response.start", "status": 404, "headers": []})
            await send({"type": "http.response.body", "body": b""})
            return
        more = True
        while more:  # read the request body through
            more = (await receive()).get("more_body", False)
        await send({"type": "http.response.start", "status": 200, "headers": headers[path]})
        await send({"type": "http.response.body", "body": bodies[path]})

    return app
