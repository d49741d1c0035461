"""The two apps the HTTP benchmark serves: a vorn_core plug-in route and the
same handler as a plain FastAPI route answering the same envelope by hand."""

from fastapi import FastAPI

RECORDS = [
    {
        "record_id": i,
        "display_name": f"record number {i}",
        "created_at": "2024-05-01T12:30:00+00:00",
        "is_active": i % 2 == 0,
        "score": i * 1.5,
        "tags": ["alpha", "beta"],
        "owner": {"user_id": i * 7, "email": f"user{i}@example.com"},
    }
    for i in range(50)
]


async def list_records():
    return RECORDS


def vorn_app() -> FastAPI:
    from vorn_core import FastApiHttpInterface, Plugin, PluginManager, Router

    app = FastAPI()

    @Plugin.for_handler(FastApiHttpInterface)
    class Records(Plugin):
        name = "/records"
        description = "Benchmark records."
        version = "1"
        router: Router

        def __init__(self):
            super().__init__()
            self.router.get("/")(list_records)

    PluginManager(handlers=[FastApiHttpInterface(app)]).register_plugin(Records)
    return app


def plain_app() -> FastAPI:
    app = FastAPI()

    @app.get("/api/records/")
    async def records():
        return {"data": await list_records(), "meta": None}

    return app


def plain_response_app() -> FastAPI:
    """Reference: the envelope handed to JSONResponse directly, skipping
    FastAPI's encoder (no conversion, no key renaming)."""
    from fastapi.responses import JSONResponse

    app = FastAPI()

    @app.get("/api/records/")
    async def records():
        return JSONResponse({"data": await list_records(), "meta": None})

    return app
