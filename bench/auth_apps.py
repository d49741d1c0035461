"""The four apps the API-key benchmark serves, all answering GET /api/items/item with the
same envelope: the vorn_core plug-in route guarded by ApiKeyAuthenticationSchema, the same
route open, and what a user would write instead with plain FastAPI and SQLAlchemy: the
careful way (a synchronous dependency that reads the client row with a Core select on a
pooled connection and compares the secret in constant time) and the ORM way (a session per
request and `db.get` of a mapped class).

The store is the one DATABASE_AUTHENTICATION_URL names (AUTH_SECRET_KEY set as well)."""

import base64
import hmac
import os
import uuid

from fastapi import Depends, FastAPI, Header, HTTPException
from fastapi.responses import JSONResponse
from sqlalchemy import Boolean, Column, DateTime, MetaData, String, Table, Uuid, bindparam, create_engine, select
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


def unpadded(segment: str) -> str:
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)).decode()


def careful_guard(url: str):
    """The check a careful user writes: the key's id and secret, the client row read with a
    Core select on a pooled connection, the secret compared in constant time. Answers
    whether the key is a valid client key."""
    engine = create_engine(url, pool_size=50, max_overflow=0)
    clients = Table("clients", MetaData(), Column("id", Uuid, primary_key=True), Column("secret", String),
                    Column("is_active", Boolean))  # fmt: skip
    by_id = select(clients.c.secret, clients.c.is_active).where(clients.c.id == bindparam("client_id"))

    def is_valid(api_key: str | None) -> bool:
        try:
            encoded_id, _, secret = api_key[len("sk-client-") :].split(".")[:3]
            client_id = uuid.UUID(unpadded(encoded_id))
        except (TypeError, ValueError):
            return False
        with engine.connect() as connection:
            row = connection.execute(by_id, {"client_id": client_id}).first()
        return row is not None and row.is_active and hmac.compare_digest(row.secret.encode(), secret.encode())

    return is_valid


def careful_app() -> FastAPI:
    is_valid = careful_guard(os.environ["DATABASE_AUTHENTICATION_URL"])

    def require_client(x_api_key: str | None = Header(None)):
        if not is_valid(x_api_key):
            raise HTTPException(status_code=401, detail="Invalid API key.")

    app = FastAPI()

    @app.get("/api/items/item", dependencies=[Depends(require_client)])
    async def item():
        return {"data": await get_item(), "meta": None}

    return app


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
