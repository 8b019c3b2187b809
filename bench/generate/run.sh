#!/usr/bin/env bash
# Latency the server adds to POST /api/v1/ai/generate over the model call itself. nginx plays an
# OpenAI-compatible service that answers at once; wrk --latency measures, for DURATION (10s) each,
# the fake directly (POST /v1/chat/completions) and the release server's generate route configured
# with that fake as its only provider, at -c1 and -c8 on one wrk thread. The added latency is
# server minus direct, at p50 and p99. USERS (200) "Pro" callers with their own tokens spread the
# load so that no caller's rate-limit bucket (20/s refill, burst 100) runs dry.
#
#   eval "$(PGDATABASE_NAME=genbench scripts/pg up /tmp/genbenchpg)"
#   SERVER_BIN=build-genbench-rel/bin/server bench/generate/run.sh
#   scripts/pg down /tmp/genbenchpg
#
# With MODEL_DELAY_MS set, the fake is slow_model (built with the release preset), which answers
# every call after that delay: the ideal rate is then connections / delay.
#
# Everything started here is stopped at the end, by PID. Only 127.0.0.1 is used.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/../http/lib.sh"
bench_init
[[ "${MODEL_DELAY_MS:-0}" -gt 0 ]] || bench_need nginx
bench_need openssl psql curl
duration=${DURATION:-10s}
users=${USERS:-200}
secret=bench-secret
work=$bench_work

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }

# Thousands of connections need as many descriptors, in wrk, the server and the fake alike.
ulimit -n "$(ulimit -Hn)"

# The fake model service: nginx when it answers at once, slow_model when MODEL_DELAY_MS is set.
fake_port=$(bench_free_port)
delay_ms=${MODEL_DELAY_MS:-0}
if [[ "$delay_ms" -gt 0 ]]; then
  slow_model=${SLOW_MODEL_BIN:-$(dirname "$SERVER_BIN")/slow_model}
  [[ -x "$slow_model" ]] || { echo "no slow_model at $slow_model (set SLOW_MODEL_BIN)" >&2; exit 1; }
  "$slow_model" "$fake_port" "$delay_ms" &
  bench_pids+=($!)
  bench_wait_port "$fake_port" "${bench_pids[-1]}" || exit 1
else
  mkdir -p "$work/tmp"
  sed "s/@PORT@/$fake_port/" "$here/nginx.conf" >"$work/nginx.conf"
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  bench_pids+=($!)
  bench_wait_port "$fake_port" "${bench_pids[-1]}" || { cat "$work/error.log" >&2; exit 1; }
fi

# The server, in a scratch folder holding the checkout's migrations, with the fake as its only
# provider and workers pointed at an address nobody answers on.
server_port=$(bench_free_port)
bench_server_out=${SERVER_OUT:-/dev/null}
bench_start_server "$server_port" JWT_SECRET="$secret" OPENAI_API_KEY=x \
  OPENAI_BASE_URL="http://127.0.0.1:$fake_port/v1" MONITOR_INTERVAL=1h

# Start-up applied the migrations; now the callers, each with an active "Pro" subscription. Ids are
# derived from the caller number, so a second run adds nothing.
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 -v users="$users" >/dev/null <<'SQL'
INSERT INTO subscriptions (user_id, status, tier)
  SELECT md5('genbench-user-' || g)::uuid, 'active', 'Pro' FROM generate_series(1, :users) g
  WHERE NOT EXISTS (SELECT 1 FROM subscriptions s WHERE s.user_id = md5('genbench-user-' || g)::uuid);
ANALYZE subscriptions;
SQL
header=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64url)
psql "$DATABASE_URL" -At -c "SELECT md5('genbench-user-' || g)::uuid FROM generate_series(1, $users) g" |
  while read -r id; do
    input="$header.$(printf '{"sub":"%s"}' "$id" | b64url)"
    printf '%s.%s\n' "$input" "$(printf '%s' "$input" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)"
  done >"$work/tokens.txt"
[[ $(wc -l <"$work/tokens.txt") -eq $users ]] || { echo "token minting failed" >&2; exit 1; }

# Both targets must answer 200 with the expected content before they are measured.
body='{"tweet_content":"check","identity":"x"}'
direct=$(curl -sS --max-time $((5 + delay_ms / 1000)) -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$fake_port/v1/chat/completions")
[[ "$direct" == '{"choices":[{"message":{"content":"[{\"strategy\":\"A\",\"content\":\"B\"}]"}}]}' ]] ||
  { echo "the fake answered: $direct" >&2; exit 1; }
answer=$(curl -sS --max-time $((10 + delay_ms / 1000)) -w '\n%{http_code}' -H "Authorization: Bearer $(head -n 1 "$work/tokens.txt")" \
  -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$server_port/api/v1/ai/generate")
[[ "${answer##*$'\n'}" == 200 && "$answer" == *'"replies":[{"content":"B","strategy":"A"}]'* ]] ||
  { echo "POST /api/v1/ai/generate answered: $answer" >&2; exit 1; }

# wrk's latency figures in microseconds.
to_us() {
  awk '{ v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
         f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : (u == "m") ? 60000000 : -1
         if (f < 0) { print "?"; exit } printf "%.0f\n", v * f }'
}

# Runs wrk and prints "p50 p99 rps non2xx" (latencies in microseconds); the full output stays in
# $work/wrk-<label>.txt.
measure() {
  local label=$1 conns=$2 url=$3 tokens=$4
  local out="$work/wrk-$label.txt"
  TOKENS_FILE=$tokens timeout 120 wrk --latency -t1 -c"$conns" -d"$duration" --timeout "${WRK_TIMEOUT:-10s}" \
    -s "$here/generate.lua" "$url" \
    >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  local p50 p99 rps bad errors
  p50=$(awk '$1 == "50%" {print $2}' "$out" | to_us)
  p99=$(awk '$1 == "99%" {print $2}' "$out" | to_us)
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  errors=$(grep 'Socket errors' "$out" | tr -s ' ' || true)
  [[ -z "$errors" ]] || echo "warning ($label): $errors" >&2
  echo "$p50 $p99 $rps ${bad:-0}"
}

printf '%-4s %-7s %10s %10s %10s %8s   %s\n' conns target "p50 us" "p99 us" "req/s" non-2xx "load average"
for conns in ${CONNS:-1 8}; do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r d50 d99 drps dbad < <(measure "direct-c$conns" "$conns" "http://127.0.0.1:$fake_port/v1/chat/completions" "")
  printf '%-4s %-7s %10s %10s %10s %8s   %s\n' "$conns" direct "$d50" "$d99" "$drps" "$dbad" "$load"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r s50 s99 srps sbad < <(measure "server-c$conns" "$conns" "http://127.0.0.1:$server_port/api/v1/ai/generate" \
    "$work/tokens.txt")
  printf '%-4s %-7s %10s %10s %10s %8s   %s\n' "$conns" server "$s50" "$s99" "$srps" "$sbad" "$load"
  printf '%-4s %-7s %10s %10s\n' "$conns" added "$((s50 - d50))" "$((s99 - d99))"
done
echo "server VmRSS after the load: $(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status") kB," \
  "peak VmHWM: $(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status") kB"
echo "deepest fiber stack: $(bench_fiber_stack_peak "$server_pid")"
