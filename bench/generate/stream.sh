#!/usr/bin/env bash
# Streamed against whole generation on POST /api/v1/ai/generate, with stream_model (an
# OpenAI-compatible fake writing TOKENS_PER_SECOND (50) tokens a second: three candidates of 60
# tokens, 3.6 s in all) as the only provider. For each of CONNS ("1 500") connections, stream_client
# measures for DURATION (20) seconds (one connection: SINGLE_DURATION, 60), streamed and not, first the fake directly and then the server:
# time to the first candidate and to the end (p50, p99), and for streamed candidates the time from
# the fake writing a candidate's closing piece to the client reading it (the piece carries its write
# time; the direct figure is the loopback and the client's own share, the server's added latency is
# the difference). Then STREAMS (2000) streamed connections for RSS_DURATION (30) seconds, sampling
# the server's VmRSS once a second after the first third: its median and peak at the plateau, with
# the requests in flight from the server's metrics (RSS_STREAM=0: whole answers instead).
#
#   eval "$(PGDATABASE_NAME=streambench taskset -c 2-5 scripts/pg up /tmp/streambenchpg)"
#   bench/generate/stream.sh
#   scripts/pg down /tmp/streambenchpg
#
# The server runs on SERVER_CPUS (0-1), the fake and the client on CLIENT_CPUS (2-5). Everything
# started here is stopped at the end, by PID. Only 127.0.0.1 is used.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench_without_wrk=1
# shellcheck source=bench/http/lib.sh
source "$here/../http/lib.sh"
bench_init
bench_need psql curl taskset
duration=${DURATION:-20}
single_duration=${SINGLE_DURATION:-60}  # one connection sees one generation per 3.6 s
rss_duration=${RSS_DURATION:-30}
streams=${STREAMS:-2000}
users=${USERS:-200}
rate=${TOKENS_PER_SECOND:-50}
server_cpus=${SERVER_CPUS:-0-1}
client_cpus=${CLIENT_CPUS:-2-5}
secret=bench-secret
work=$bench_work
bin=$(dirname "$SERVER_BIN")
model_bin=${STREAM_MODEL_BIN:-$bin/stream_model}
client_bin=${STREAM_CLIENT_BIN:-$bin/stream_client}
for b in "$model_bin" "$client_bin"; do
  [[ -x "$b" ]] || { echo "no $(basename "$b") at $b (release build of the benchmarks)" >&2; exit 1; }
done

# Thousands of connections need as many descriptors, in the client, the server and the fake alike.
ulimit -n "$(ulimit -Hn)"
[[ $(ulimit -n) -ge $((2 * streams + 100)) ]] || { echo "ulimit -n $(ulimit -n) is too low for $streams streams" >&2; exit 1; }

own_mask=$(taskset -p $$ | awk '{print $NF}')
taskset -p -c "$client_cpus" $$ >/dev/null
fake_port=$(bench_free_port)
"$model_bin" "$fake_port" "$rate" &
bench_pids+=($!)
bench_wait_port "$fake_port" "${bench_pids[-1]}" || exit 1

# The server's socket threads are one per core it may run on: it starts pinned.
server_port=$(bench_free_port)
metrics_port=$(bench_free_port)
taskset -p -c "$server_cpus" $$ >/dev/null
bench_start_server "$server_port" JWT_SECRET="$secret" OPENAI_API_KEY=x \
  OPENAI_BASE_URL="http://127.0.0.1:$fake_port/v1" MONITOR_INTERVAL=1h PERFORMANCE_INTERVAL=1h \
  METRICS_PORT="$metrics_port"
taskset -p -c "$client_cpus" $$ >/dev/null

# Callers with an active "Pro" subscription: each connection takes one in turn, and at 3.6 s a
# generation no caller comes near its 20 requests a second.
bench_seed_callers "$users" "$secret"
tokens=$work/tokens.txt
taskset -p "$own_mask" $$ >/dev/null

# The streamed answer must be three `reply` events and `done` before anything is measured.
answer=$(curl -sSN --max-time 15 -H "Authorization: Bearer $(head -n 1 "$tokens")" -H 'Accept: text/event-stream' \
  -H 'Content-Type: application/json' -d '{"tweet_content":"check","identity":"x"}' \
  "http://127.0.0.1:$server_port/api/v1/ai/generate")
[[ $(grep -c '^event: reply' <<<"$answer") -eq 3 && $(grep -c '^event: done' <<<"$answer") -eq 1 ]] ||
  { echo "the streamed generate answered: $answer" >&2; exit 1; }

field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k {print $2}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }
# The server's CPU time per generation, in ms, from its clock ticks before and after.
cpu_ms() {
  awk -v t=$(($2 - $1)) -v hz="$(getconf CLK_TCK)" -v n="$3" 'BEGIN {if (n > 0) printf "%.2f", t * 1000 / hz / n; else print "n/a"}'
}

# Runs the client (bounded by its duration; a hung request is cut at 60 s) and prints its summary.
run_client() {
  local label=$1 target=$2 stream=$3 conns=$4 seconds=$5
  local port=$server_port
  [[ "$target" == direct ]] && port=$fake_port
  timeout $((seconds + 90)) taskset -c "$client_cpus" "$client_bin" "$port" "$target" "$stream" "$conns" "$seconds" \
    "$tokens" "${RAMP_MS:-1000}" >"$work/client-$label.txt" 2>"$work/client-$label.err" ||
    { cat "$work/client-$label.err" >&2; exit 1; }
  if [[ -s "$work/client-$label.err" ]]; then echo "warning ($label): $(cat "$work/client-$label.err")" >&2; fi
  cat "$work/client-$label.txt"
}

printf '%-5s %-8s %-6s %10s %10s %10s %10s %10s %10s %8s %6s %9s\n' conns answer target "first p50" "first p99" \
  "done p50" "done p99" "event p50" "event p99" requests errors "cpu/gen"
for conns in ${CONNS:-1 500}; do
  for stream in 1 0; do
    kind=$([[ $stream -eq 1 ]] && echo streamed || echo whole)
    for target in direct server; do
      seconds=$duration
      [[ $conns -eq 1 ]] && seconds=$single_duration
      ticks=$(bench_cpu_ticks "$server_pid")
      out=$(run_client "$target-$kind-c$conns" "$target" "$stream" "$conns" "$seconds")
      cpu=-
      if [[ $target == server ]]; then cpu="$(cpu_ms "$ticks" "$(bench_cpu_ticks "$server_pid")" "$(field "$out" requests)")ms"; fi
      event50=$(field "$out" event_p50) event99=$(field "$out" event_p99)
      if [[ $stream -eq 0 ]]; then event50=- event99=-; else event50="$event50µs" event99="$event99µs"; fi
      printf '%-5s %-8s %-6s %8sms %8sms %8sms %8sms %10s %10s %8s %6s %9s\n' "$conns" "$kind" "$target" \
        "$(ms "$(field "$out" first_p50)")" "$(ms "$(field "$out" first_p99)")" \
        "$(ms "$(field "$out" done_p50)")" "$(ms "$(field "$out" done_p99)")" "$event50" "$event99" \
        "$(field "$out" requests)" "$(( $(field "$out" errors) + $(field "$out" missing) ))" "$cpu"
    done
  done
done

# Memory at STREAMS streams in flight: VmRSS once a second once the connections are all open.
[[ $streams -gt 0 ]] || exit 0
held=$([[ ${RSS_STREAM:-1} -eq 0 ]] && echo "whole generations" || echo streams)
echo "server VmRSS before the $streams $held: $(bench_rss "$server_pid") kB"
taskset -c "$client_cpus" "$client_bin" "$server_port" server "${RSS_STREAM:-1}" "$streams" "$rss_duration" "$tokens" \
  "${RAMP_MS:-1000}" >"$work/client-rss.txt" 2>"$work/client-rss.err" &
client_pid=$!
bench_pids+=("$client_pid")
ticks=$(bench_cpu_ticks "$server_pid") started=$(date +%s.%N)
: >"$work/rss.txt"
sleep $((rss_duration / 3))
for _ in $(seq 1 $((rss_duration - rss_duration / 3 - 1))); do
  kill -0 "$client_pid" 2>/dev/null || break
  in_flight=$(curl -s --max-time 2 "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 == "reply_assistant_http_requests_in_flight" {print $2}')
  echo "$(bench_rss "$server_pid") ${in_flight:-?}" >>"$work/rss.txt"
  sleep 1
done
wait "$client_pid" || { cat "$work/client-rss.err" >&2; exit 1; }
busy=$(awk -v t=$(($(bench_cpu_ticks "$server_pid") - ticks)) -v hz="$(getconf CLK_TCK)" -v s="$started" \
  -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", t / hz / (e - s)}')
if [[ -s "$work/client-rss.err" ]]; then echo "warning (rss): $(cat "$work/client-rss.err")" >&2; fi
out=$(cat "$work/client-rss.txt")
sort -n "$work/rss.txt" | awk -v streams="$streams" -v held="$held" '
  { rss[NR] = $1; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 }
  END { printf "server VmRSS at %d %s: median %d kB, peak %d kB over %d samples (requests in flight %s to %s)\n",
               streams, held, rss[int((NR + 1) / 2)], rss[NR], NR, min, max }'
echo "  client: $out"
echo "  server CPU: $busy cores busy on average"
echo "server VmHWM: $(bench_hwm "$server_pid") kB; deepest fiber stack: $(bench_fiber_stack_peak "$server_pid")"
