#!/usr/bin/env bash
# Starts (creating it the first time) a private PostgreSQL server for the example
# in .example-postgres/ of the project, listening on 127.0.0.1:${EXAMPLE_PG_PORT:-54329}
# with trust authentication, and prints the SQLAlchemy URL of its "postgres"
# database. Uses the installed PostgreSQL binaries, installing them from the
# system's packages where missing (as scripts/services.sh does). Stop it with
#   pg_ctl -D .example-postgres/data stop      (as the postgres user when run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$PWD/.example-postgres"
port="${EXAMPLE_PG_PORT:-54329}"

bindir() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  if [ -n "$found" ] && [ -x "$found/initdb" ]; then echo "$found"; return; fi
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(command -v initdb)"; return
  fi
  return 1
}

if ! bin=$(bindir); then
  if command -v apt-get >/dev/null 2>&1; then
    echo "installing PostgreSQL from the system's packages" >&2
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >&2
  fi
  bin=$(bindir) || { echo "no PostgreSQL binaries (initdb, pg_ctl) found or installable" >&2; exit 1; }
fi

# The server refuses to run as root: root runs it as the postgres user.
as_owner=()
if [ "$(id -u)" = 0 ]; then
  as_owner=(runuser -u postgres --)
fi
mkdir -p "$dir"
if [ "$(id -u)" = 0 ]; then
  chown postgres: "$dir"
  "${as_owner[@]}" test -w "$dir" ||
    { echo "the postgres user cannot reach $dir: run from a clone it can reach (e.g. under /tmp)" >&2; exit 1; }
fi

# Two first runs at once would both create and start the server: the second
# waits here for the first, then finds the server running (which must not
# inherit the lock: it would hold it for as long as it runs).
if command -v flock >/dev/null 2>&1; then
  exec 9>"$dir/.lock"
  flock 9
fi
if [ ! -s "$dir/data/PG_VERSION" ]; then
  "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
fi
if ! "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
  "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir" start >&2 9>&- ||
    { cat "$dir/server.log" >&2; exit 1; }
fi
stop="$bin/pg_ctl -D $dir/data stop"
[ "$(id -u)" = 0 ] && stop="runuser -u postgres -- $stop"
echo "PostgreSQL for the example runs from $dir/data on 127.0.0.1:$port and stays running;" \
  "stop it with: $stop" >&2
echo "postgresql+psycopg2://postgres@127.0.0.1:$port/postgres"
