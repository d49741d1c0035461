#!/usr/bin/env bash
# Sets up .venv (CPython 3.12, vorn_core built from source, pinned dependencies)
# and serves the example host service on http://127.0.0.1:8000, on uvicorn with
# uvloop and httptools as a production host runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m uvicorn --app-dir examples example_service.app:app --host 127.0.0.1 --port "${PORT:-8000}" \
  --loop uvloop --http httptools
