#!/usr/bin/env bash
# One monitor cycle for MONITORS (10,000) monitors of USERS (100) users, each watching an account of
# its own, at a Nitter that answers at once (nginx serving the timeline fixture, six tweets, for
# every path). The pauses between pages are off (NITTER_PAUSES=off): with them a cycle lasts at least
# 3 s per page, 8.3 hours for 10,000 pages, whatever the server does. Prints the cycle's duration
# (from the worker's metrics), the pages fetched and the server's peak RSS (VmHWM).
#
# With PACED_SECONDS set, the pauses are kept (3 to 8 s after each page, per instance) and the run
# lasts that long: it prints the pages fetched, per instance, and the monitors collected per hour
# that this rate makes. INSTANCES (1) sets how many Nitter instances the worker is given (one nginx
# listening on as many ports).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_without_wrk=1
bench_need nginx psql curl
bench_init

MONITORS=${MONITORS:-10000}
USERS=${USERS:-100}
INSTANCES=${INSTANCES:-1}
PACED_SECONDS=${PACED_SECONDS:-}

nitter_ports=()
nitter_urls=""
for _ in $(seq 1 "$INSTANCES"); do
  nitter_ports+=("$(bench_free_port)")
  nitter_urls+="${nitter_urls:+,}http://127.0.0.1:${nitter_ports[-1]}"
done
nitter_dir="$bench_work/nitter"
mkdir -p "$nitter_dir/tmp" "$nitter_dir/pages"
cp "$bench_root/tests/fixtures/nitter/timeline.html" "$nitter_dir/pages/"
sed -e "s|@PAGE_DIR@|$nitter_dir/pages|" "$(dirname "$0")/nitter.conf" |
  awk -v ports="${nitter_ports[*]}" '/@PORT@/ {n = split(ports, p, " "); for (i = 1; i <= n; i++) {line = $0; sub(/@PORT@/, p[i], line); print line}; next} {print}' \
    >"$nitter_dir/nginx.conf"
nginx -p "$nitter_dir" -c "$nitter_dir/nginx.conf" -g 'daemon off;' &
bench_pids+=("$!")
for nitter_port in "${nitter_ports[@]}"; do bench_wait_port "$nitter_port" "${bench_pids[-1]}"; done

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

if [ -n "$PACED_SECONDS" ]; then
  bench_start_server "$port" NITTER_BASE_URL="$nitter_urls" NITTER_PAUSES=on \
    MONITOR_INTERVAL=24h METRICS_PORT="$metrics_port"
  cpu_before=$(bench_cpu_ticks "$server_pid")
  sleep "$PACED_SECONDS"
  cpu_after=$(bench_cpu_ticks "$server_pid")
  metrics=$(curl -s "http://127.0.0.1:$metrics_port/metrics" || true)
  pages=$(grep -c "Successfully Upserted" "$bench_work/server.err" || true)
  errors=$(grep -c "Error " "$bench_work/server.err" || true)
  echo "instances: $INSTANCES; pauses kept; $PACED_SECONDS s: pages fetched and stored: $pages; error lines: $errors"
  echo "pages by instance: $(echo "$metrics" | awk '/^reply_assistant_source_instance_pages_total\{worker="monitor"/ {printf "%s ", $0}')"
  echo "monitors collected per hour: $(awk -v p="$pages" -v s="$PACED_SECONDS" 'BEGIN {printf "%.0f", p * 3600 / s}')"
  echo "server CPU: $((cpu_after - cpu_before)) ticks in $PACED_SECONDS s; RSS $(bench_rss "$server_pid") kB, peak (VmHWM) $(bench_hwm "$server_pid") kB"
  exit 0
fi

bench_start_server "$port" NITTER_BASE_URL="$nitter_urls" NITTER_PAUSES=off \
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
