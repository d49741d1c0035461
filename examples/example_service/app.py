"""The host: one FastAPI app, one plug-in manager, two plug-ins, the package's API-key check.

Run it with `bash scripts/run-example.sh`, which provides the authentication store and a client
key, or `uvicorn --app-dir examples example_service.app:app` with DATABASE_AUTHENTICATION_URL and
AUTH_SECRET_KEY set for a store started by `python -m example_service.store`.
"""

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

from vorn_core import FastApiHttpInterface, PluginManager
from vorn_core.exception.base import VornException
from vorn_core.http.auth import ApiKeyAuthenticationSchema

from example_service.plugins import CatalogPlugin, NotesPlugin


def create_app() -> FastAPI:
    app = FastAPI(title="vorn_core example service")

    @app.exception_handler(VornException)
    async def vorn_error(request: Request, exc: VornException):
        return JSONResponse({"detail": str(exc)}, status_code=exc.status_code)

    http = FastApiHttpInterface(app, authentication_schema=ApiKeyAuthenticationSchema())
    manager = PluginManager(handlers=[http])
    manager.register_plugin(CatalogPlugin)
    manager.register_plugin(NotesPlugin)
    return app


app = create_app()
