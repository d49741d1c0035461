"""The host: one FastAPI app, one plug-in manager, two plug-ins.

Run it with `bash scripts/run-example.sh`, or `uvicorn --app-dir examples example_service.app:app`.
"""

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

from vorn_core import FastApiHttpInterface, PluginManager
from vorn_core.exception.base import VornException

from example_service.auth import ExampleKeySchema
from example_service.plugins import CatalogPlugin, NotesPlugin


def create_app() -> FastAPI:
    app = FastAPI(title="vorn_core example service")

    @app.exception_handler(VornException)
    async def vorn_error(request: Request, exc: VornException):
        return JSONResponse({"detail": str(exc)}, status_code=exc.status_code)

    http = FastApiHttpInterface(app, authentication_schema=ExampleKeySchema())
    manager = PluginManager(handlers=[http])
    manager.register_plugin(CatalogPlugin)
    manager.register_plugin(NotesPlugin)
    return app


app = create_app()
