#!/usr/bin/env bash
# Sets up .venv (CPython 3.12, vorn_core built from source, pinned dependencies),
# provides the example's authentication store, registers a client (its API key is
# printed once) and serves the example host service on http://127.0.0.1:${PORT:-8000}
# (uvicorn on uvloop and httptools, as a production host runs it). When that port
# is taken it says so and stops before registering anything.
#
# The store's database: DATABASE_AUTHENTICATION_URL when set; else the database
# "vorn_example" on the PostgreSQL server at 127.0.0.1:5432 (EXAMPLE_PG_SERVER_URL names
# another) when one answers; else the same database on a private server of the project's
# own (scripts/example-postgres.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "example: $*" >&2; }
bash scripts/setup.sh
export PYTHONPATH="$PWD/examples${PYTHONPATH:+:$PYTHONPATH}"
store() { .venv/bin/python -m example_service.store "$@"; }

if [ -z "${DATABASE_AUTHENTICATION_URL:-}" ]; then
  say "finding a PostgreSQL server for the authentication store"
  server="${EXAMPLE_PG_SERVER_URL:-postgresql+psycopg2://postgres@127.0.0.1:5432/postgres}"
  if ! store probe "$server"; then
    server=$(bash scripts/example-postgres.sh)
  fi
  DATABASE_AUTHENTICATION_URL=$(store database "$server" vorn_example)
  export DATABASE_AUTHENTICATION_URL
fi
# The store's settings need a token signing key; the example issues no tokens.
if [ -z "${AUTH_SECRET_KEY:-}" ]; then
  AUTH_SECRET_KEY=$(.venv/bin/python -c 'import secrets; print(secrets.token_urlsafe(32))')
  export AUTH_SECRET_KEY
fi
say "taking port ${PORT:-8000}, then bringing the store's schema up to date and registering a client"
# One process takes the port, registers the client and serves on the socket it
# took: a port taken by anything else, another run of this script included, is
# refused before anything is registered.
exec .venv/bin/python -m example_service.store serve --host 127.0.0.1 --port "${PORT:-8000}"
