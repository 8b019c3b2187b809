#!/usr/bin/env bash
# One monitor cycle for MONITORS (10,000) monitors of USERS (100) users, each watching an account of
# its own, at a post source that answers at once: SOURCE=nitter (default; nginx serving the timeline
# fixture, six tweets, for every path) or SOURCE=x (nginx answering X's API v2 shapes, 20 posts a
# page; x_api.conf). The Nitter pauses between pages are off (NITTER_PAUSES=off): with them a cycle
# lasts at least 3 s per page, 8.3 hours for 10,000 pages, whatever the server does. With SOURCE=x,
# X_MAX_READS (10000000 here, the server's default is 100) is the cycle's read budget. Prints the
# cycle's duration (from the worker's metrics), the pages fetched, the server's CPU time over the
# cycle and its peak RSS (VmHWM).
#
# With PACED_SECONDS set, the run lasts that long instead, the Nitter pauses kept (3 to 8 s after
# each page, per instance): it prints the pages fetched, per instance, the monitors collected per
# hour that this rate makes, the cycles begun and the pages per cycle. INSTANCES (1) sets how many
# Nitter instances the worker is given (one nginx listening on as many ports); INTERVAL (24h) is
# MONITOR_INTERVAL.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/collector.sh"
bench_without_wrk=1
bench_need nginx psql curl python3
bench_init

MONITORS=${MONITORS:-10000}
USERS=${USERS:-100}
INSTANCES=${INSTANCES:-1}
SOURCE=${SOURCE:-nitter}
INTERVAL=${INTERVAL:-24h}
X_MAX_READS=${X_MAX_READS:-10000000}
PACED_SECONDS=${PACED_SECONDS:-}

collector_start_source "$SOURCE" "$INSTANCES"
[[ "$SOURCE" == "x" ]] && source_env+=("X_MAX_READS_PER_CYCLE=$X_MAX_READS")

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
  bench_start_server "$port" "${source_env[@]}" NITTER_PAUSES=on \
    MONITOR_INTERVAL="$INTERVAL" METRICS_PORT="$metrics_port"
  cpu_before=$(collector_cpu_seconds "$server_pid")
  sleep "$PACED_SECONDS"
  cpu_after=$(collector_cpu_seconds "$server_pid")
  metrics=$(curl -s "http://127.0.0.1:$metrics_port/metrics" || true)
  pages=$(grep -c "Successfully Upserted" "$bench_work/server.err" || true)
  errors=$(grep -c "Error " "$bench_work/server.err" || true)
  cycles=$(grep -c "Starting scrape cycle\|Resuming scrape cycle" "$bench_work/server.err" || true)
  stops=$(grep -c "Cycle stopped at" "$bench_work/server.err" || true)
  accounts=$(grep -o "Scraping timeline for account @[a-z_0-9]*" "$bench_work/server.err" | sort -u | wc -l)
  echo "source: $SOURCE; instances: $INSTANCES; pauses kept; $PACED_SECONDS s: pages fetched and stored: $pages; error lines: $errors"
  echo "pages by instance: $(echo "$metrics" | awk '/^reply_assistant_source_instance_pages_total\{worker="monitor"/ {printf "%s ", $0}')"
  echo "monitors collected per hour: $(awk -v p="$pages" -v s="$PACED_SECONDS" 'BEGIN {printf "%.0f", p * 3600 / s}')"
  echo "cycles begun: $cycles (MONITOR_INTERVAL=$INTERVAL), stopped early: $stops; pages per cycle: $(bench_ratio "$pages" "$cycles"); distinct accounts read: $accounts"
  echo "server CPU: $(awk -v a="$cpu_before" -v b="$cpu_after" -v p="$pages" 'BEGIN {printf "%.2f s in the run, %.2f ms a page", b - a, p ? (b - a) * 1000 / p : 0}') over $PACED_SECONDS s"
  echo "server RSS $(bench_rss "$server_pid") kB, peak (VmHWM) $(bench_hwm "$server_pid") kB"
  exit 0
fi

bench_start_server "$port" "${source_env[@]}" NITTER_PAUSES=off \
  MONITOR_INTERVAL="$INTERVAL" METRICS_PORT="$metrics_port"
cpu_before=$(collector_cpu_seconds "$server_pid")
start=$(date +%s.%N)
for _ in $(seq 1 3600); do
  grep -q "Scrape cycle completed.\|Cycle stopped at" "$bench_work/server.err" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$bench_work/server.err" >&2; exit 1; }
  sleep 0.2
done
end=$(date +%s.%N)
cpu_after=$(collector_cpu_seconds "$server_pid")
grep -q "Scrape cycle completed.\|Cycle stopped at" "$bench_work/server.err" || { echo "no cycle completed within 12 minutes" >&2; exit 1; }
grep "Cycle stopped at" "$bench_work/server.err" >&2 || true

metrics=$(curl -s "http://127.0.0.1:$metrics_port/metrics" || true)
pages=$(grep -c "Successfully Upserted" "$bench_work/server.err" || true)
errors=$(grep -c "Error " "$bench_work/server.err" || true)
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}')
echo "source: $SOURCE; instances: $INSTANCES; monitors: $MONITORS of $USERS users; pages fetched and stored: $pages; error lines: $errors"
echo "cycle (seen from outside): $seconds s; $(awk -v p="$pages" -v s="$seconds" 'BEGIN {printf "%.0f", p * 3600 / s}') monitors an hour at this pace"
echo "cycle (worker's metric): $(echo "$metrics" | awk '/^reply_assistant_worker_last_cycle_duration_seconds\{worker="monitor"\}/ {printf "%.1f s", $2}')"
echo "server CPU: $(awk -v a="$cpu_before" -v b="$cpu_after" -v p="$pages" 'BEGIN {printf "%.2f s over the cycle, %.2f ms a page", b - a, p ? (b - a) * 1000 / p : 0}')"
echo "server RSS: $(bench_rss "$server_pid") kB, peak (VmHWM) $(bench_hwm "$server_pid") kB"
