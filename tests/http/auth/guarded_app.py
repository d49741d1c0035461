"""A host with one plug-in route guarded by the package's API-key check, for the served-app
tests (uvicorn --app-dir tests/http guarded_app:app). The store is the one the environment names."""

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

from vorn_core.exception.base import VornException
from vorn_core.http.auth import ApiKeyAuthenticationSchema
from vorn_core.http.fastapi import FastApiHttpInterface
from vorn_core.http.router import Router

app = FastAPI()


@app.exception_handler(VornException)
async def refuse(request: Request, exc: VornException):
    return JSONResponse({"detail": str(exc)}, status_code=exc.status_code)


router = Router()


@router.get("/ping")
async def ping():
    return {"pong": True}


FastApiHttpInterface(app, authentication_schema=ApiKeyAuthenticationSchema()).handle_routing("/guarded", router)
