#!/usr/bin/env bash
# Makes sure the PostgreSQL and Redis servers the tests use are running: the
# PostgreSQL server of VORN_TEST_PG_URL (default 127.0.0.1:5432) and the Redis
# server of VORN_TEST_REDIS_URL (default 127.0.0.1:6379). Local servers at
# their default ports are started here (installed from Debian's packages on a
# machine without them); any other server is only checked. Reports each
# server; the test suite itself fails when one it needs does not answer.
# Installs wrk, the load generator a logging test drives a served app with,
# when it is missing.
set -uo pipefail

# host_port URL SCHEME DEFAULT_PORT: the host and port of URL, as
# tests/conftest.py reads them (127.0.0.1 and DEFAULT_PORT for a URL whose
# scheme does not match the pattern SCHEME).
host_port() {
  if [[ $1 =~ ^$2://([^@/]*@)?(\[[^]/]*\]|[^:/?]*)(:([0-9]+))? ]]; then
    host=${BASH_REMATCH[2]} port=${BASH_REMATCH[4]:-$3}
  else
    host=127.0.0.1 port=$3
  fi
  host=${host#[} host=${host%]}
}
# VORN_TEST_PG_URL is a SQLAlchemy URL.
pg_url=${VORN_TEST_PG_URL:-postgresql+psycopg2://postgres@127.0.0.1:5432/postgres}
host_port "$pg_url" '[^:]+' 5432
pg_host=$host pg_port=$port
# VORN_TEST_REDIS_URL is redis://[:PASSWORD@]HOST[:PORT].
redis_url=${VORN_TEST_REDIS_URL:-redis://127.0.0.1:6379}
host_port "$redis_url" redis 6379
redis_host=$host redis_port=$port

is_local() { case "$1" in "" | 127.0.0.1 | localhost | ::1) return 0 ;; *) return 1 ;; esac; }
# Only the system's own cluster (port 5432) and a Redis server on its usual
# port are started here.
pg_local=false
is_local "$pg_host" && [ "$pg_port" = 5432 ] && pg_local=true
redis_local=false
is_local "$redis_host" && [ "$redis_port" = 6379 ] && redis_local=true

pg_up() { pg_isready -q ${pg_host:+-h "$pg_host"} -p "$pg_port" 2>/dev/null; }
# The URL carries the password, if any; redis-cli's warning about that is not
# for this script's reader.
redis_up() { redis-cli -u "$redis_url" ping 2>/dev/null | grep -q PONG; }

missing=()
$pg_local && ! pg_up && ! command -v pg_ctlcluster >/dev/null 2>&1 && missing+=(postgresql)
command -v pg_isready >/dev/null 2>&1 || missing+=(postgresql-client)
command -v redis-cli >/dev/null 2>&1 || missing+=(redis-tools)
$redis_local && ! command -v redis-server >/dev/null 2>&1 && missing+=(redis-server)
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if $pg_local && ! pg_up && command -v pg_ctlcluster >/dev/null 2>&1; then
  ver=$(ls /etc/postgresql 2>/dev/null | sort -V | tail -n1)
  if [ -n "$ver" ] && pg_ctlcluster --skip-systemctl-redirect "$ver" main start >/dev/null 2>&1; then
    for _ in $(seq 30); do pg_up && break; sleep 1; done
  fi
fi
if $redis_local && ! redis_up && command -v redis-server >/dev/null 2>&1; then
  mkdir -p /var/lib/redis /var/log/redis
  redis-server --daemonize yes --bind 127.0.0.1 -::1 --port "$redis_port" --save "" --appendonly no \
    --dir /var/lib/redis --logfile /var/log/redis/ci.log >/dev/null
  for _ in $(seq 30); do redis_up && break; sleep 1; done
fi
pg_where="${pg_host:-local socket}:$pg_port"
pg_up && echo "postgresql at $pg_where: up" || echo "postgresql at $pg_where: not available"
redis_up && echo "redis at $redis_host:$redis_port: up" || echo "redis at $redis_host:$redis_port: not available"
