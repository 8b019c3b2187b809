# shellcheck shell=bash
# Shared by monitor_cycle.sh and first_post.sh (after lib.sh): the fake post source on 127.0.0.1 and
# the seeded monitors.
#   collector_start_source SOURCE INSTANCES  starts nginx as INSTANCES Nitter instances (SOURCE=nitter,
#                                            nitter.conf) or as X's API v2 (SOURCE=x, x_api.conf) and
#                                            sets source_env, the server settings that point at it
# Both fakes answer the account "fresh_1" with posts of its own: Nitter tweet ids 9765..., X post ids
# 9000000000000000xxx (collector_fresh_posts_sql counts them in `tweets`).

collector_fresh_posts_sql="SELECT count(*) FROM tweets WHERE x_tweet_id LIKE '9765%' OR x_tweet_id LIKE '9000000000000000%'"

collector_start_source() {
  local source=$1 instances=$2 here dir ports=() urls=""
  here=$(dirname "${BASH_SOURCE[0]}")
  dir="$bench_work/fake"
  mkdir -p "$dir/tmp" "$dir/pages"
  local count=1
  [[ "$source" == "nitter" ]] && count=$instances
  for _ in $(seq 1 "$count"); do ports+=("$(bench_free_port)"); done
  if [[ "$source" == "x" ]]; then
    python3 "$here/x_posts.py" 1765000000000000100 1 acct_1 20 >"$dir/pages/posts.json"
    python3 "$here/x_posts.py" 9000000000000000100 900000001 fresh_1 20 >"$dir/pages/fresh.json"
    sed -e "s|@PAGE_DIR@|$dir/pages|" -e "s|@PORT@|${ports[0]}|" -e "s|@RESET@|$(($(date +%s) + 900))|" \
      "$here/x_api.conf" >"$dir/nginx.conf"
    source_env=(COLLECTOR_SOURCE=x X_BEARER_TOKEN=bench-bearer "X_API_BASE_URL=http://127.0.0.1:${ports[0]}/2")
  else
    cp "$bench_root/tests/fixtures/nitter/timeline.html" "$dir/pages/"
    sed -e 's/1765/9765/g' "$bench_root/tests/fixtures/nitter/timeline.html" >"$dir/pages/fresh.html"
    sed -e "s|@PAGE_DIR@|$dir/pages|" "$here/nitter.conf" |
      awk -v ports="${ports[*]}" '/@PORT@/ {n = split(ports, p, " "); for (i = 1; i <= n; i++) {line = $0; sub(/@PORT@/, p[i], line); print line}; next} {print}' \
        >"$dir/nginx.conf"
    local port
    for port in "${ports[@]}"; do urls+="${urls:+,}http://127.0.0.1:$port"; done
    source_env=("NITTER_BASE_URL=$urls")
  fi
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  bench_pids+=("$!")
  local p
  for p in "${ports[@]}"; do bench_wait_port "$p" "${bench_pids[-1]}"; done
}

# CPU time of a process so far, in seconds (user + system, threads that ended included).
collector_cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}
