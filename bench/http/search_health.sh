#!/usr/bin/env bash
# /health latency while CLIENTS (20) callers search GET /api/v1/tweets/search with KEYWORD_LENGTH (256)
# random letters over TWEETS (100,000) stored tweets. wrk measures /health pinned to cores 0 and 1
# (-t2 -c16 --latency, DURATION 10s): once idle, once beside the searchers (their wrk on the other
# cores), once beside searchers whose keywords are over the cap (LONG_KEYWORD, 4096 letters), which
# are refused before the database, and, as a control, once beside pgbench sending the search statement
# straight to the database from as many clients as the server's pool has connections (POOL_CONNS, 16).
# Everything is on 127.0.0.1 and stopped at the end, by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/search_health.sh
#
# On a shared machine the database's busy backends also run on cores 0 and 1. To see the server alone,
# pin the cluster's postmaster before the run (its backends inherit it) and give the server cores of
# its own: taskset -p -c 4-14 <postmaster pid>; SERVER_CORES=2,3 SEARCH_CORES=4-14 bench/http/...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
bench_need pgbench psql taskset
duration=${DURATION:-10s}
clients=${CLIENTS:-20}
tweets=${TWEETS:-100000}
long_keyword=${LONG_KEYWORD:-4096}
secret="bench-secret-$RANDOM$RANDOM"
last_core=$(($(nproc) - 1))
(( last_core >= 3 )) || { echo "needs 4 cores: /health on 0-1, the searchers on the rest" >&2; exit 1; }

server_port=$(bench_free_port)
# shellcheck disable=SC2086
bench_start_server "$server_port" JWT_SECRET="$secret" ${SERVER_ENV:-}
if [[ -n "${SERVER_CORES:-}" ]]; then taskset -a -p -c "$SERVER_CORES" "$server_pid" >/dev/null; fi
search_cores=${SEARCH_CORES:-2-$last_core}

psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 -v users="$clients" -f "$here/seed_users.sql" >/dev/null
psql "$DATABASE_URL" -q -At -v ON_ERROR_STOP=1 -v users="$clients" -v secret="$secret" -f "$here/tokens.sql" \
  >"$bench_work/tokens.txt"
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 <<SQL
INSERT INTO tweets (x_tweet_id, author_handle, content, posted_at, created_at)
  SELECT 'bench-search-' || g, 'author' || (g % 500),
         'post ' || g || ' ' || md5(g::text) || ' about shipping, pricing and ' || md5((g * 7)::text),
         now() - g * interval '1 minute', now()
  FROM generate_series(1, $tweets) g
  ON CONFLICT (x_tweet_id) DO NOTHING;
ANALYZE tweets;
SQL
echo "tweets stored: $(psql "$DATABASE_URL" -At -c 'SELECT count(*) FROM tweets')"

health() {
  local label=$1
  timeout 60 taskset -c 0,1 wrk -t2 -c16 -d"$duration" --latency "http://127.0.0.1:$server_port/health" \
    >"$bench_work/health-$label.txt" 2>&1
  awk -v l="$label" '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /^Requests\/sec:/ {rps = $2}
    END {printf "%-22s p50 %-9s p99 %-9s %s req/s\n", l, p50, p99, rps}' "$bench_work/health-$label.txt"
  echo "  load average after: $(bench_load)"
}

# Searchers on the cores /health leaves free, running a little longer than the measurement.
searchers() {
  local label=$1 length=$2
  TOKENS_FILE="$bench_work/tokens.txt" KEYWORD_LENGTH=$length timeout 60 taskset -c "$search_cores" \
    wrk -t2 -c"$clients" -d"$(( ${duration%s} + 4 ))s" -s "$here/search.lua" "http://127.0.0.1:$server_port/" \
    >"$bench_work/search-$label.txt" 2>&1 &
  search_pid=$!
  bench_pids+=("$search_pid")
  sleep 2
}

searchers_report() {
  local label=$1 shown=$2
  wait "$search_pid" || true
  awk -v l="$shown" '/^Requests\/sec:/ {rps = $2} /Non-2xx/ {non2xx = $NF}
    END {printf "%-22s %s searches/s, non-2xx answers: %s\n", l, rps, (non2xx == "" ? 0 : non2xx)}' \
    "$bench_work/search-$label.txt"
}

timeout 30 taskset -c 0,1 wrk -t2 -c16 -d2s "http://127.0.0.1:$server_port/health" >/dev/null  # warm-up
echo "load average before: $(bench_load)"
health idle
searchers capped 256
health "beside 256-char"
searchers_report capped "searchers (256)"
searchers refused "$long_keyword"
health "beside over-cap"
searchers_report refused "searchers ($long_keyword)"
timeout 60 taskset -c "$search_cores" pgbench -n -c "${POOL_CONNS:-16}" -j 2 -T "$(( ${duration%s} + 4 ))" \
  -f "$here/search.pgbench.sql" "$DATABASE_URL" >"$bench_work/pgbench.txt" 2>&1 &
pgbench_pid=$!
bench_pids+=("$pgbench_pid")
sleep 2
health "beside pgbench"
wait "$pgbench_pid" || true
echo "pgbench (control)      $(awk '/^tps/ {print $3; exit}' "$bench_work/pgbench.txt") searches/s"
echo "server VmHWM: $(bench_hwm "$server_pid") kB"
