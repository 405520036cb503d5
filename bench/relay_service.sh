# The relay service's figures, sourced by bench/run (which provides $py,
# $bench, $tmp, $data, $results, $rounds, $duration, log, json_get, median,
# stop_pid, free_port and alternate_wrk, and a running serve_fixture:
# $ours_port, $ours_pid, $movies_id, $movies_token).
#
# Our side: curl and wrk at quillet-relay's public URL, which relays over
# the tunnel of relay_host (the Movies and List folders shared remote). The
# reference: the same requests to nginx as a reverse proxy in front of
# serve_fixture's LAN listener. Both hosts are the same server code, the
# relayed one on the remote runtime's two threads as a desktop host runs
# it, serve_fixture on four; the relay and nginx run four threads each.

relay_pid=
relayed_pid=
proxy_pid=
idle_relay_pid=

relay_stop_all() {
  stop_pid "$relayed_pid"
  stop_pid "$relay_pid"
  stop_pid "$idle_relay_pid"
  stop_pid "$proxy_pid"
  relayed_pid= relay_pid= idle_relay_pid= proxy_pid=
}

# quillet-relay from the build that holds serve_fixture.
relay_binaries() {
  local build_root
  build_root=$(cd "$(dirname "$fixture")/../../.." && pwd)
  relay_bin=$build_root/relay/quillet-relay
  if [ ! -x "$relay_bin" ]; then
    log "building quillet-relay in $build_root"
    ninja -C "$build_root" quillet-relay >>/tmp/bench-build.log 2>&1 ||
      { tail -30 /tmp/bench-build.log >&2; exit 1; }
  fi
}

# start_relay_process NAME: a relay on a free port; sets NAME_pid, NAME_port.
# Every client of the run is this machine, one address: the shares that
# keep one address of the public from taking a relay's pools are lifted to
# the pools themselves, so the figures measure the relay, not its fairness.
start_relay_process() {
  local name=$1 out=$tmp/$1.out
  "$relay_bin" --listen 127.0.0.1:0 --threads 4 \
    --max-tunnels-per-address 10000 --max-connections-per-address 10000 \
    --max-open-requests-per-address 64 >"$out" 2>"$tmp/$name.err" &
  local pid=$!
  for _ in $(seq 100); do
    grep -q '^{' "$out" && break
    kill -0 "$pid" 2>/dev/null || { log "quillet-relay exited:"; cat "$tmp/$name.err" >&2; exit 1; }
    sleep 0.1
  done
  local listen
  listen=$(json_get "$out" '["listen"]') || { log "quillet-relay did not start"; exit 1; }
  printf -v "${name}_pid" '%s' "$pid"
  printf -v "${name}_port" '%s' "${listen##*:}"
}

start_relayed_host() {
  start_relay_host relayed "ws://127.0.0.1:$relay_port" \
    '{"name":"Movies","path":"'"$data/movies"'","scope":"remote","readOnly":false,"password":null}' \
    '{"name":"List","path":"'"$data/list"'","scope":"remote","readOnly":false,"password":null}'
  relayed_url=$(json_get "$tmp/relayed.line" '["publicUrl"]')
  relayed_path=${relayed_url#http://127.0.0.1:$relay_port}
  relayed_movies_id=$(json_get "$tmp/relayed.line" '["shares"][0]["id"]')
  relayed_movies_token=$($py "$bench/relay_pair.py" "$relayed_url" "$(json_get "$tmp/relayed.line" '["pin"]')" \
    "$relayed_movies_id")
  log "relay_host pid $relayed_pid at $relayed_url through quillet-relay pid $relay_pid"
}

start_proxy() {
  local prefix=$tmp/nginx-proxy
  mkdir -p "$prefix"
  proxy_port=$(free_port)
  sed -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$proxy_port|g" -e "s|@UPSTREAM@|$ours_port|g" \
    -e "s|@NOFILE@|$(ulimit -n)|g" "$bench/nginx-proxy.conf.template" >"$prefix/nginx.conf"
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  proxy_pid=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$proxy_port/api/v1/health" && break
    kill -0 "$proxy_pid" 2>/dev/null || { log "nginx (proxy) exited:"; cat "$prefix/error.log" >&2; exit 1; }
    sleep 0.1
  done
  log "nginx pid $proxy_pid proxies 127.0.0.1:$proxy_port to serve_fixture on $ours_port"
}

# One whole download at a time through each; the CPU time of each path is
# that of both its processes: quillet-relay and relay_host, nginx's workers
# and serve_fixture.
measure_relay_throughput() {
  local size r side out ours_mib=() ref_mib=() ours_cpu=() ref_cpu=() proxy_workers
  size=$(stat -c %s "$data/movies/big.bin")
  proxy_workers=$($py "$bench/procstat.py" workers "$proxy_pid" | tr ' ' ',')
  local ours_url="$relayed_url/api/v1/shares/$relayed_movies_id/media/stream?path=/big.bin&token=$relayed_movies_token"
  local ref_url="http://127.0.0.1:$proxy_port/api/v1/shares/$movies_id/media/stream?path=/big.bin&token=$movies_token"
  for r in $(seq "$rounds"); do
    local order="ours ref"
    [ $((r % 2)) -eq 0 ] && order="ref ours"
    for side in $order; do
      if [ "$side" = ours ]; then
        out=$($py "$bench/stream_whole.py" --url "$ours_url" --bytes "$size" --pids "$relay_pid,$relayed_pid" \
          --parallel 1) || echo "fail relay_mib_s ours: $out" >>"$results"
        ours_mib+=("$(json_get <(echo "$out") '["mib_s"]')")
        ours_cpu+=("$(json_get <(echo "$out") '["cpu_per_gib"]')")
      else
        out=$($py "$bench/stream_whole.py" --url "$ref_url" --bytes "$size" --pids "$proxy_workers,$ours_pid" \
          --parallel 1) || echo "fail relay_mib_s ref: $out" >>"$results"
        ref_mib+=("$(json_get <(echo "$out") '["mib_s"]')")
        ref_cpu+=("$(json_get <(echo "$out") '["cpu_per_gib"]')")
      fi
      log "relay 1 GiB $side round $r: $out"
    done
  done
  echo "relay_mib_s $(median "${ours_mib[@]}") $(median "${ref_mib[@]}")" >>"$results"
  echo "relay_cpu_per_gib $(median "${ours_cpu[@]}") $(median "${ref_cpu[@]}")" >>"$results"
}

measure_relay_latency() {
  local out
  out=$($py "$bench/latency.py" --relayed-port "$relay_port" --relayed-path "$relayed_path/api/v1/health" \
    --direct-port "$ours_port" --direct-path /api/v1/health) || echo "fail relay_added_p50_ms: $out" >>"$results"
  log "relay latency: $out"
  echo "relay_added_p50_ms $(json_get <(echo "$out") '["added_p50_ms"]') -" >>"$results"
  echo "relay_added_p99_ms $(json_get <(echo "$out") '["added_p99_ms"]') -" >>"$results"
  echo "note relay_added_p50_ms relayed=$(json_get <(echo "$out") '["relayed_p50_ms"]' | cut -c1-5)ms direct=$(json_get <(echo "$out") '["direct_p50_ms"]' | cut -c1-5)ms" >>"$results"
  echo "note relay_added_p99_ms relayed=$(json_get <(echo "$out") '["relayed_p99_ms"]' | cut -c1-5)ms direct=$(json_get <(echo "$out") '["direct_p99_ms"]' | cut -c1-5)ms" >>"$results"
}

# A relay of its own, so that memory from the load runs cannot hide what
# an idle tunnel costs.
measure_relay_idle() {
  start_relay_process idle_relay
  local out
  out=$($py "$bench/relay_tunnels.py" --port "$idle_relay_port" --pid "$idle_relay_pid" --count 1000) ||
    echo "fail relay_idle_tunnel_kib: $out" >>"$results"
  log "relay idle tunnels: $out"
  echo "relay_idle_tunnel_kib $(json_get <(echo "$out") '["kib_per_tunnel"]') -" >>"$results"
  stop_pid "$idle_relay_pid"
  idle_relay_pid=
}

measure_relay_service() {
  trap 'relay_stop_all; cleanup' EXIT
  relay_binaries
  measure_relay_idle
  start_relay_process relay
  start_relayed_host
  start_proxy
  # shellcheck disable=SC2034  # read through alternate_wrk's namerefs
  local relay_health=("$relayed_url/api/v1/health") proxy_health=("http://127.0.0.1:$proxy_port/api/v1/health")
  alternate_wrk relay_rps relay_health proxy_health
  measure_relay_throughput
  measure_relay_latency
  relay_stop_all
}
