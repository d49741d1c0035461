"""The example's authentication store: its database, its start-up and a client.

    python -m example_service.store probe SERVER_URL         exit status 0 when the server answers
    python -m example_service.store database SERVER_URL NAME creates database NAME there if missing,
                                                             prints its URL
    python -m example_service.store start [--client NAME]    runs the store's migrations on
                                                             DATABASE_AUTHENTICATION_URL, creates a
                                                             client and prints its API key

SERVER_URL is a SQLAlchemy URL of a database the server already has (e.g. .../postgres). `start`
needs DATABASE_AUTHENTICATION_URL and AUTH_SECRET_KEY, as the service does.
"""

import argparse
import sys
import uuid

from sqlalchemy import create_engine, exc, text
from sqlalchemy.engine import make_url
from sqlalchemy.pool import NullPool

from vorn_core.authentication.client.service.create_client_service import CreateClientService
from vorn_core.authentication.client.storage.client_storage import ClientStorage
from vorn_core.authentication.client.storage.models import Client
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.authentication.config import AuthenticationDbSettings
from vorn_core.authentication.database import initialize_authentication_db


def _admin(server_url: str):
    return create_engine(server_url, poolclass=NullPool, isolation_level="AUTOCOMMIT",
                         connect_args={"connect_timeout": 3})  # fmt: skip


def server_answers(server_url: str) -> bool:
    engine = _admin(server_url)
    try:
        with engine.connect() as connection:
            connection.execute(text("SELECT 1"))
        return True
    except exc.OperationalError:
        return False
    finally:
        engine.dispose()


def ensure_database(server_url: str, name: str) -> str:
    """URL of the database `name` on the server, created when missing."""
    engine = _admin(server_url)
    try:
        with engine.connect() as connection:
            found = connection.execute(text("SELECT 1 FROM pg_database WHERE datname = :name"), {"name": name})
            if found.first() is None:
                connection.execute(text(f'CREATE DATABASE "{name}"'))
    finally:
        engine.dispose()
    return make_url(server_url).set(database=name).render_as_string(hide_password=False)


def start(client_name: str) -> Client:
    """Brings the store's schema up to date and registers a client."""
    settings = AuthenticationDbSettings()
    initialize_authentication_db(settings)
    storage = ClientStorage(SqlAlchemyClientRepository(settings.database_authentication_url))
    return CreateClientService(storage).create_client(client_name)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m example_service.store")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("probe").add_argument("server_url")
    database = commands.add_parser("database")
    database.add_argument("server_url")
    database.add_argument("name")
    commands.add_parser("start").add_argument("--client", default=None)
    args = parser.parse_args(argv)

    if args.command == "probe":
        return 0 if server_answers(args.server_url) else 1
    if args.command == "database":
        print(ensure_database(args.server_url, args.name))
        return 0
    client = start(args.client or "example-" + uuid.uuid4().hex[:8])
    print(f'Client "{client.name}" is registered. Its API key, shown this once:\n\n    {client.api_key}\n')
    return 0


if __name__ == "__main__":
    sys.exit(main())
