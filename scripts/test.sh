#!/usr/bin/env bash
# Builds vorn_core from source into .venv, starts the services the tests need
# and runs the test suite. Extra arguments go to pytest. The suite fails when
# a server its tests need does not answer (PostgreSQL at VORN_TEST_PG_URL,
# Redis at VORN_TEST_REDIS_URL); VORN_TEST_ALLOW_SKIP=1 skips those tests instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/services.sh
exec .venv/bin/python -m pytest "$@"
