"""The three apps the API-key benchmark serves, all answering GET /api/items/item with the
same envelope: the vorn_core plug-in route guarded by ApiKeyAuthenticationSchema, the same
route open, and what a user would write instead with plain FastAPI and SQLAlchemy (a
dependency that reads the client row of the key and compares its secret).

The store is the one DATABASE_AUTHENTICATION_URL names (AUTH_SECRET_KEY set as well)."""

import base64
import hmac
import os
import uuid

from fastapi import Depends, FastAPI, Header, HTTPException
from fastapi.responses import JSONResponse
from sqlalchemy import Boolean, Column, DateTime, String, Uuid, create_engine
from sqlalchemy.orm import Session, declarative_base, sessionmaker

ITEM = {"item_id": 7, "name": "Kettle", "tags": ["kitchen", "steel"], "price": 24.5}


async def get_item():
    return ITEM


def _vorn_app(guarded: bool) -> FastAPI:
    from vorn_core import FastApiHttpInterface, Plugin, PluginManager, Router
    from vorn_core.http.auth import ApiKeyAuthenticationSchema

    from vorn_core.exception.base import VornException

    app = FastAPI()

    @app.exception_handler(VornException)
    async def refuse(request, exc: VornException):
        return JSONResponse({"detail": str(exc)}, status_code=exc.status_code)

    @Plugin.for_handler(FastApiHttpInterface)
    class Items(Plugin):
        name = "/items"
        description = "Benchmark items."
        version = "1"
        router: Router

        def __init__(self):
            super().__init__()
            self.router.get("/item")(get_item)

    schema = ApiKeyAuthenticationSchema() if guarded else None
    PluginManager(handlers=[FastApiHttpInterface(app, authentication_schema=schema)]).register_plugin(Items)
    return app


def guarded_app() -> FastAPI:
    return _vorn_app(guarded=True)


def open_app() -> FastAPI:
    return _vorn_app(guarded=False)


def plain_app() -> FastAPI:
    Base = declarative_base()

    class ClientRow(Base):
        __tablename__ = "clients"
        id = Column(Uuid, primary_key=True)
        name = Column(String)
        secret = Column(String)
        is_active = Column(Boolean)
        created_at = Column(DateTime)

    engine = create_engine(os.environ["DATABASE_AUTHENTICATION_URL"], pool_size=50, max_overflow=0)
    SessionLocal = sessionmaker(bind=engine)

    def get_db():
        db = SessionLocal()
        try:
            yield db
        finally:
            db.close()

    def unpadded(segment: str) -> str:
        return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)).decode()

    def require_client(x_api_key: str | None = Header(None), db: Session = Depends(get_db)):
        try:
            client_id, _, secret = x_api_key[len("sk-client-") :].split(".")[:3]
            row = db.get(ClientRow, uuid.UUID(unpadded(client_id)))
        except (AttributeError, ValueError):
            row = None
        if row is None or not row.is_active or not hmac.compare_digest(row.secret.encode(), secret.encode()):
            raise HTTPException(status_code=401, detail="Invalid API key.")

    app = FastAPI()

    @app.get("/api/items/item", dependencies=[Depends(require_client)])
    async def item():
        return {"data": await get_item(), "meta": None}

    return app
