#!/usr/bin/env bash
# Heap allocations (malloc, calloc, realloc) per request of the release server on GET /health, GET
# /api/v1/users/me and POST /api/v1/users/register, counted by a preload (count_malloc.c): after FEW
# (200) requests of warm-up, the count is read, MANY (2000) requests follow one after another on one
# connection, and the count is read again. Request log on, as in production. Needs python3 and cc.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/allocations.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench_without_wrk=1
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
few=${FEW:-200}
many=${MANY:-2000}
secret="bench-secret-$RANDOM$RANDOM"
cc -O2 -shared -fPIC -o "$bench_work/count_malloc.so" "$here/count_malloc.c"

# The count of the preload so far.
read_count() {
  rm -f "$bench_work/mallocs"
  kill -USR2 "$server_pid"
  for _ in $(seq 1 100); do [[ -s "$bench_work/mallocs" ]] && break; sleep 0.05; done
  cat "$bench_work/mallocs"
}

# Allocations per request of `kind` on a fresh server.
measure() {
  local kind=$1
  local port before after
  port=$(bench_free_port)
  bench_start_server "$port" JWT_SECRET="$secret" LD_PRELOAD="$bench_work/count_malloc.so" \
    MALLOC_COUNT_FILE="$bench_work/mallocs" IO_THREADS=1
  python3 "$here/send_requests.py" "$port" "$kind" "$few" "$bench_work/tokens.txt"
  before=$(read_count)
  python3 "$here/send_requests.py" "$port" "$kind" "$many" "$bench_work/tokens.txt"
  after=$(read_count)
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  awk -v a="$before" -v b="$after" -v n="$many" 'BEGIN {printf "%.1f", (b - a) / n}'
}

# A first server migrates the database, so that users_me finds its tables and callers.
: >"$bench_work/tokens.txt"
measure health >/dev/null
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 -v users=1000 -f "$here/seed_users.sql" >/dev/null
psql "$DATABASE_URL" -q -At -v ON_ERROR_STOP=1 -v users=1000 -v secret="$secret" -f "$here/tokens.sql" \
  >"$bench_work/tokens.txt"

printf '%-10s %s\n' route "allocations per request"
for kind in health users_me register; do
  printf '%-10s ' "$kind"
  measure "$kind"
  echo
done
