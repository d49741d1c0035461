"""The example's authentication store: its database, its start-up and a client.

    python -m example_service.store probe SERVER_URL         exit status 0 when the server answers
    python -m example_service.store database SERVER_URL NAME creates database NAME there if missing,
                                                             prints its URL
    python -m example_service.store start [--client NAME]    runs the store's migrations on
                                                             DATABASE_AUTHENTICATION_URL, creates a
                                                             client and prints its API key
    python -m example_service.store serve [--client NAME] [--host HOST] [--port PORT]
                                                             takes HOST:PORT (127.0.0.1:8000), then
                                                             does what `start` does and serves the
                                                             example on that port with uvicorn

SERVER_URL is a SQLAlchemy URL of a database the server already has (e.g. .../postgres). `start`
and `serve` need DATABASE_AUTHENTICATION_URL and AUTH_SECRET_KEY, as the service does.
"""

import argparse
import errno
import re
import socket
import sys
import uuid

from sqlalchemy import create_engine, exc, func, select, text
from sqlalchemy.engine import make_url
from sqlalchemy.pool import NullPool

from vorn_core.authentication.client.service.create_client_service import CreateClientService
from vorn_core.authentication.client.storage.client_storage import ClientStorage
from vorn_core.authentication.client.storage.models import Client
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.authentication.config import AuthenticationDbSettings
from vorn_core.authentication.database import initialize_authentication_db


# PostgreSQL's error codes for a database that already exists.
UNIQUE_VIOLATION, DUPLICATE_DATABASE = "23505", "42P04"
# Any fixed number: the key of the advisory lock that runs the migrations one at a time.
MIGRATION_LOCK = 0x766F726E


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
                try:
                    connection.execute(text(f'CREATE DATABASE "{name}"'))
                except (exc.IntegrityError, exc.ProgrammingError) as error:
                    # Another run created it between the look and the creation: the
                    # catalogue's unique key or the server's own "already exists".
                    if getattr(error.orig, "pgcode", None) not in (UNIQUE_VIOLATION, DUPLICATE_DATABASE):
                        raise
    finally:
        engine.dispose()
    return make_url(server_url).set(database=name).render_as_string(hide_password=False)


def listen(host: str, port: int) -> tuple[socket.socket | None, str | None]:
    """The listening socket the service will serve on, taken now, or why host:port cannot
    be had. Bound as uvicorn binds (SO_REUSEADDR: a port left in TIME_WAIT counts as free)
    and listening at once: on Linux two such sockets may both bind a port until one
    listens, and the port is held from this check to the serving, so that of two runs
    at once on one port exactly one gets it."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((host, port))
        listener.listen(2048)  # uvicorn's default backlog
        return listener, None
    except OSError as error:
        listener.close()
        if error.errno == errno.EADDRINUSE:
            return None, f"Port {port} is in use; set PORT to another port."
        return None, f"Cannot serve on {host}:{port} ({error.strerror}); set PORT to another port."
    except OverflowError:
        listener.close()
        return None, f"Port {port} is not a port number; set PORT to another port."


def serve(listener: socket.socket, host: str, port: int) -> None:
    """Serves the example on the socket taken by listen(): uvicorn on uvloop and httptools,
    as a production host runs it. Given a socket, uvicorn reports no address itself."""
    import uvicorn

    print(f"Serving the example on http://{host}:{port} (Ctrl+C stops it)", file=sys.stderr, flush=True)
    config = uvicorn.Config("example_service.app:app", loop="uvloop", http="httptools")
    uvicorn.Server(config).run(sockets=[listener])


def _migrated(settings: AuthenticationDbSettings) -> None:
    """Runs the store's migrations, one run at a time on a PostgreSQL server: two first
    runs at once would both create the same tables."""
    engine = create_engine(settings.database_authentication_url, poolclass=NullPool)
    try:
        if engine.dialect.name != "postgresql":
            initialize_authentication_db(settings)
            return
        with engine.connect() as connection:
            # A session-level lock, released when the connection closes whatever happens.
            connection.execute(select(func.pg_advisory_lock(MIGRATION_LOCK)))
            connection.commit()
            initialize_authentication_db(settings)
    finally:
        engine.dispose()


def shown(url: str) -> str:
    """The URL as it may be printed: its password replaced by ***, also in text that is no URL."""
    try:
        return make_url(url).render_as_string(hide_password=True)
    except exc.ArgumentError:
        return re.sub(r"(^|//)([^/@:]*:)[^/@]*@", r"\1\2***@", url)


def cause(error: exc.SQLAlchemyError) -> str:
    """The first line of what went wrong: the driver's own words where it spoke."""
    said = str(error.orig if getattr(error, "orig", None) is not None else error).strip()
    return said.splitlines()[0] if said else type(error).__name__


def driver_problem(url: str) -> str | None:
    """Why the URL's driver cannot open the store, or None when it can be tried. SQLAlchemy
    imports the driver only when the first engine is made, and a missing one ends there in
    an ImportError of its own; an asyncio driver fails later still, as the store opens its
    database synchronously."""
    try:
        dialect = make_url(url).get_dialect()
    except exc.SQLAlchemyError:
        return None  # a URL that does not parse or names no dialect: opening it says so
    try:
        dialect.import_dbapi()
        missing = None
    except ImportError as error:
        missing = f"the driver module {error.name} is not installed" if error.name else str(error)
    if dialect.is_async:
        said = f"{missing}, and an asyncio driver" if missing else f"{dialect.driver} is an asyncio driver and"
        return f"{said} cannot serve the store, which opens its database synchronously: use a postgresql+psycopg2:// URL"
    if missing:
        return f"{missing}: install it into .venv, or use a postgresql+psycopg2:// URL"
    return None


def start(client_name: str) -> Client:
    """Brings the store's schema up to date and registers a client."""
    settings = AuthenticationDbSettings()
    _migrated(settings)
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
    serve_command = commands.add_parser("serve")
    serve_command.add_argument("--client", default=None)
    serve_command.add_argument("--host", default="127.0.0.1")
    serve_command.add_argument("--port", type=int, default=8000)
    args = parser.parse_args(argv)

    if args.command == "probe":
        return 0 if server_answers(args.server_url) else 1
    if args.command == "database":
        print(ensure_database(args.server_url, args.name))
        return 0
    listener = None
    if args.command == "serve":
        listener, problem = listen(args.host, args.port)
        if problem:
            print(problem, file=sys.stderr)
            return 1
    # A wrong URL, a server that does not answer, a missing database or driver:
    # one line for the person who set DATABASE_AUTHENTICATION_URL.
    url = AuthenticationDbSettings().database_authentication_url
    try:
        problem = driver_problem(url)
        if problem is None:
            client = start(args.client or "example-" + uuid.uuid4().hex[:8])
    except exc.SQLAlchemyError as error:
        problem = cause(error)
    if problem is not None:
        print(f"Cannot open the authentication store at {shown(url)}: {problem}", file=sys.stderr)
        return 1
    print(f'Client "{client.name}" is registered. Its API key, shown this once:\n\n    {client.api_key}\n', flush=True)
    if listener is not None:
        serve(listener, args.host, args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
