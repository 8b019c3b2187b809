#!/usr/bin/env bash
# Peak memory of the server while CALLS (50) generations at once receive model answers that never
# end (endless_model.py, status STATUS: 200). The only provider is that fake, so each generation
# makes two attempts and answers 502. Prints the outcome counts, the time until all answered and the
# server's peak resident memory (VmHWM). A server whose resident memory passes LIMIT_MB (2048) is
# killed at once and reported as such, so that an unbounded build cannot take the machine with it.
#
#   eval "$(PGDATABASE_NAME=endless scripts/pg up /tmp/endlesspg)"
#   SERVER_BIN=build/bin/server bench/generate/endless.sh
#   scripts/pg down /tmp/endlesspg
#
# Everything started here is stopped at the end, by PID. Only 127.0.0.1 is used.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench_without_wrk=1
# shellcheck source=bench/http/lib.sh
source "$here/../http/lib.sh"
bench_init
bench_need python3 openssl psql curl
calls=${CALLS:-50}
status=${STATUS:-200}
limit_kb=$(( ${LIMIT_MB:-2048} * 1024 ))
secret=bench-secret

fake_port=$(bench_free_port)
python3 "$here/endless_model.py" "$fake_port" "$status" &
bench_pids+=($!)
bench_wait_port "$fake_port" "${bench_pids[-1]}" || exit 1

server_port=$(bench_free_port)
bench_start_server "$server_port" JWT_SECRET="$secret" OPENAI_API_KEY=x \
  OPENAI_BASE_URL="http://127.0.0.1:$fake_port/v1" MONITOR_INTERVAL=1h

# One "Pro" caller: its burst (100) covers every call.
user=6f1c2a4e-8d3b-4f5a-9c7e-2b1d0e9f8a7c
psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 -c \
  "INSERT INTO subscriptions (user_id, status, tier) SELECT '$user', 'active', 'Pro'
   WHERE NOT EXISTS (SELECT 1 FROM subscriptions WHERE user_id = '$user')" >/dev/null
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
input="$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"%s"}' "$user" | b64url)"
token="$input.$(printf '%s' "$input" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)"

start=$(date +%s.%N)
curl_pids=()
for i in $(seq 1 "$calls"); do
  curl -sS -o /dev/null -w '%{http_code}\n' --max-time 120 -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d '{"tweet_content":"endless","identity":"x"}' \
    "http://127.0.0.1:$server_port/api/v1/ai/generate" >"$bench_work/answer.$i" 2>/dev/null &
  curl_pids+=($!)
done
bench_pids+=("${curl_pids[@]}")

killed=""
while :; do
  running=0
  for pid in "${curl_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  [[ $running -eq 0 ]] && break
  rss=$(bench_rss "$server_pid" 2>/dev/null || echo 0)
  if [[ ${rss:-0} -gt $limit_kb ]]; then
    killed="killed at ${rss} kB resident with $running generations unanswered"
    hwm=$(bench_hwm "$server_pid")
    kill -KILL "$server_pid"
    break
  fi
  sleep 0.05
done
elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}')
for pid in "${curl_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
[[ -n "$killed" ]] || hwm=$(bench_hwm "$server_pid")
echo "calls: $calls, model status: $status, answers: $(cat "$bench_work"/answer.* | sort | uniq -c | tr -s ' \n' ' ')"
echo "elapsed: ${elapsed} s"
echo "server VmHWM: $hwm kB${killed:+ ($killed)}"
