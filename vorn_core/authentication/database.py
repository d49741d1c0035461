"""Database adapter."""

from vorn_core import _native_body


def get_db():
    """Get a database session.

    Returns:
        Session: A database session.
    """
    with _open_session() as db:
        yield db


_native_body(__name__, "vorn_core.authentication.database")
