#!/usr/bin/env bash
# One monitor cycle for MONITORS (10,000) monitors of USERS (100) users, each watching an account of
# its own, at a Nitter that answers at once (nginx serving the timeline fixture, six tweets, for
# every path). The pauses between pages are off (NITTER_PAUSES=off): with them a cycle lasts at least
# 3 s per page, 8.3 hours for 10,000 pages, whatever the server does. Prints the cycle's duration
# (from the worker's metrics), the pages fetched and the server's peak RSS (VmHWM).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_without_wrk=1
bench_need nginx psql curl
bench_init

MONITORS=${MONITORS:-10000}
USERS=${USERS:-100}

nitter_port=$(bench_free_port)
nitter_dir="$bench_work/nitter"
mkdir -p "$nitter_dir/tmp" "$nitter_dir/pages"
cp "$bench_root/tests/fixtures/nitter/timeline.html" "$nitter_dir/pages/"
sed -e "s/@PORT@/$nitter_port/" -e "s|@PAGE_DIR@|$nitter_dir/pages|" "$(dirname "$0")/nitter.conf" \
  >"$nitter_dir/nginx.conf"
nginx -p "$nitter_dir" -c "$nitter_dir/nginx.conf" -g 'daemon off;' &
bench_pids+=("$!")
bench_wait_port "$nitter_port" "$!"

# The monitors go in before the server starts, so that its first cycle (at once) reads them all.
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 <<SQL >/dev/null
DO \$\$ BEGIN
  IF to_regclass('competitor_monitors') IS NOT NULL THEN
    TRUNCATE competitor_monitors, tweets;
  END IF;
END \$\$;
SQL

port=$(bench_free_port)
metrics_port=$(bench_free_port)
# A first start migrates an empty database; the monitors are added, then the measured start follows.
bench_start_server "$port" NITTER_BASE_URL="http://127.0.0.1:9" MONITOR_INTERVAL=24h
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 <<SQL >/dev/null
TRUNCATE competitor_monitors, tweets;
INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at)
SELECT md5('user' || (g % $USERS))::uuid, 'acct_' || g, 'acct_' || g, true, now() - g * interval '1 ms'
FROM generate_series(1, $MONITORS) g;
SQL

bench_start_server "$port" NITTER_BASE_URL="http://127.0.0.1:$nitter_port" NITTER_PAUSES=off \
  MONITOR_INTERVAL=24h METRICS_PORT="$metrics_port"
start=$(date +%s.%N)
for _ in $(seq 1 3600); do
  grep -q "Scrape cycle completed." "$bench_work/server.err" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$bench_work/server.err" >&2; exit 1; }
  sleep 0.2
done
end=$(date +%s.%N)
grep -q "Scrape cycle completed." "$bench_work/server.err" || { echo "no cycle completed within 12 minutes" >&2; exit 1; }

metrics=$(curl -s "http://127.0.0.1:$metrics_port/metrics" || true)
pages=$(grep -c "Successfully Upserted" "$bench_work/server.err" || true)
errors=$(grep -c "Error " "$bench_work/server.err" || true)
echo "monitors: $MONITORS of $USERS users; pages fetched and stored: $pages; error lines: $errors"
echo "cycle (seen from outside): $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}') s"
echo "cycle (worker's metric): $(echo "$metrics" | awk '/^reply_assistant_worker_last_cycle_duration_seconds\{worker="monitor"\}/ {printf "%.1f s", $2}')"
echo "server RSS: $(bench_rss "$server_pid") kB, peak (VmHWM) $(bench_hwm "$server_pid") kB"
