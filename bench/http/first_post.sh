#!/usr/bin/env bash
# How long a monitor created through the API waits for its first collected post, behind MONITORS
# (10,000) seeded monitors of USERS (1,000) users (each watching an account of its own, so every
# monitor costs a page). The source is a fake on 127.0.0.1 that answers at once (collector.sh):
# SOURCE=nitter (INSTANCES instances, 1; pauses PAUSES=on as in production, or off) or SOURCE=x
# (X_MAX_READS posts a cycle, the server's default 100 unless set). MONITOR_INTERVAL is INTERVAL
# (15m).
#
# Once WARM_PAGES (20) pages of the first cycle are stored, the caller OWNER (existing: the first
# seeded user, who holds MONITORS/USERS monitors; new: a caller with none) creates a monitor of the
# account "fresh_1", whose posts the fake serves alone. The script then polls `tweets` every 0.5 s
# for one of them, for at most TIMEOUT (120) seconds, and prints:
# - measured: the seconds from the create's answer to the first stored post, or that none came;
# - the new monitor's place in the turn order the next monitor listing gives (the order of
#   ListAllActive: each user's first monitor, by user id, then each user's second, ...), the pages
#   of the running cycle begun before the create, and the pages per hour over the run;
# - derived: the wait these make. A cycle's list is read when it begins (or resumes), so the monitor
#   joins at the next tick; a monitor not in the last list is served first, so the wait is the time
#   to the tick plus one page. (Its place in the listing is what it would be without that.)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/collector.sh"
bench_without_wrk=1
bench_need nginx psql curl python3
bench_init

MONITORS=${MONITORS:-10000}
USERS=${USERS:-1000}
SOURCE=${SOURCE:-nitter}
INSTANCES=${INSTANCES:-1}
PAUSES=${PAUSES:-on}
INTERVAL=${INTERVAL:-15m}
OWNER=${OWNER:-existing}
WARM_PAGES=${WARM_PAGES:-20}
TIMEOUT=${TIMEOUT:-120}
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

collector_start_source "$SOURCE" "$INSTANCES"
[[ "$SOURCE" == "x" && -n "${X_MAX_READS:-}" ]] && source_env+=("X_MAX_READS_PER_CYCLE=$X_MAX_READS")

port=$(bench_free_port)
metrics_port=$(bench_free_port)
# A first start migrates an empty database; callers and monitors are added, then the measured start.
bench_start_server "$port" NITTER_BASE_URL="http://127.0.0.1:9" MONITOR_INTERVAL=24h
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
bench_seed_callers $((USERS + 1)) "$secret"
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 <<SQL >/dev/null
TRUNCATE competitor_monitors, tweets;
INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at)
SELECT b.id, 'acct_' || g, 'acct_' || g, true, now() - interval '1 day' + g * interval '1 ms'
FROM generate_series(1, $MONITORS) g JOIN bench_users b ON b.n = g % $USERS + 1;
ANALYZE competitor_monitors;
SQL
case "$OWNER" in
  existing) token=$(sed -n 1p "$bench_work/tokens.txt") ;;
  new) token=$(sed -n "$((USERS + 1))p" "$bench_work/tokens.txt") ;;
  *) echo "OWNER is existing or new" >&2; exit 1 ;;
esac

bench_start_server "$port" "${source_env[@]}" NITTER_PAUSES="$PAUSES" JWT_SECRET="$secret" \
  MONITOR_INTERVAL="$INTERVAL" METRICS_PORT="$metrics_port"
started=$(date +%s.%N)
pages() { grep -c "Successfully Upserted" "$bench_work/server.err" || true; }
for _ in $(seq 1 $((TIMEOUT * 5))); do
  [[ $(pages) -ge $WARM_PAGES ]] && break
  sleep 0.2
done
[[ $(pages) -ge $WARM_PAGES ]] || { echo "fewer than $WARM_PAGES pages within $TIMEOUT s" >&2; exit 1; }

created=$(date +%s.%N)
begun=$(grep -c "Scraping timeline for account" "$bench_work/server.err" || true)
answer=$(curl -s -m 10 -X POST "http://127.0.0.1:$port/api/v1/monitors/competitors" \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"brand_name":"fresh_1","x_handle":"fresh_1"}')
monitor_id=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])' <<<"$answer") ||
  { echo "create failed: $answer" >&2; exit 1; }
created=$(date +%s.%N)
place=$(psql "$DATABASE_URL" -At -v ON_ERROR_STOP=1 <<SQL
SELECT place FROM (
  SELECT id, row_number() OVER (ORDER BY turn, user_id) AS place FROM (
    SELECT id, user_id, row_number() OVER (PARTITION BY user_id ORDER BY created_at, id) AS turn
    FROM competitor_monitors WHERE is_active) t) o
WHERE id = '$monitor_id';
SQL
)

first=""
while awk -v a="$created" -v b="$(date +%s.%N)" -v t="$TIMEOUT" 'BEGIN {exit !(b - a < t)}'; do
  if [[ $(psql "$DATABASE_URL" -At -c "$collector_fresh_posts_sql") -gt 0 ]]; then first=$(date +%s.%N); break; fi
  sleep 0.5
done
now=$(date +%s.%N)
total_pages=$(pages)
cycles=$(grep -c "Starting scrape cycle\|Resuming scrape cycle" "$bench_work/server.err" || true)
stops=$(grep -c "Cycle stopped at" "$bench_work/server.err" || true)
# The pace of a cycle at work: a whole cycle's, from the worker's metric, when one ended; otherwise the
# run's (a cycle was under way all along).
last_cycle=$(curl -s "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^reply_assistant_worker_last_cycle_duration_seconds\{worker="monitor"\}/ {print $2}')
grep -q "Scrape cycle completed." "$bench_work/server.err" || last_cycle=""
interval_s=$(python3 - "$INTERVAL" <<'PY'
import re, sys
v, unit = re.fullmatch(r"(\d+)(ms|s|m|h)", sys.argv[1]).groups()
print(int(v) * {"ms": 0.001, "s": 1, "m": 60, "h": 3600}[unit])
PY
)

echo "source: $SOURCE; instances: $INSTANCES; pauses: $PAUSES; MONITOR_INTERVAL=$INTERVAL; owner: $OWNER; $MONITORS monitors of $USERS users"
echo "run: $(awk -v a="$started" -v b="$now" 'BEGIN {printf "%.0f", b - a}') s, $total_pages pages stored, $cycles cycles begun, $stops stopped early"
if [[ -n "$first" ]]; then
  echo "measured: first post stored $(awk -v a="$created" -v b="$first" 'BEGIN {printf "%.1f", b - a}') s after the create"
else
  echo "measured: no post of the new monitor within $TIMEOUT s"
fi
awk -v place="$place" -v begun="$begun" -v monitors="$MONITORS" -v pages="$total_pages" \
  -v started="$started" -v created="$created" -v now="$now" -v interval="$interval_s" -v last_cycle="$last_cycle" 'BEGIN {
  rate = last_cycle > 0 ? monitors * 3600 / last_cycle : pages * 3600 / (now - started)
  to_tick = interval - (created - started)
  while (to_tick < 0) to_tick += interval
  printf "pace: %s\n", last_cycle > 0 ? "the last whole cycle (" last_cycle " s)" : "the run'"'"'s, a cycle under way throughout"
  printf "place in the next listing: %d of %d; pages of the running cycle begun before the create: %d; rate: %.0f pages an hour\n", place, monitors + 1, begun, rate
  wait = to_tick + 3600 / rate
  how = "at the tick the new monitor, not in the last list, is served first"
  printf "derived: %.0f s (%.2f h) from the create to its page (%s; next tick in %.0f s)\n", wait, wait / 3600, how, to_tick
}'
