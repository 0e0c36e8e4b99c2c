#!/usr/bin/env bash
# Measures what carrying traffic costs the server, side by side with
# one socat hop: CPU seconds per GiB of a TCP stream (both directions), and
# the service's CPU load and the end-to-end loss at 100,000 UDP datagrams/s
# of 1200 bytes. The traffic runs iperf3 -> public port -> service ->
# WebSocket -> quorvel-local-publish (the project's client library) ->
# iperf3 server on a local port. Needs iperf3 and socat (Debian packages).
#
#   server/bench.sh            (build first; BENCH_SECONDS=10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
svc=$build/server/quorvel-server
pub=$build/tools/local-publish/quorvel-local-publish
seconds=${BENCH_SECONDS:-10}
for b in "$svc" "$pub"; do [ -x "$b" ] || { echo "bench: build $b first" >&2; exit 1; }; done
for t in iperf3 socat python3; do command -v "$t" >/dev/null || { echo "bench: needs $t" >&2; exit 1; }; done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
ticks=$(getconf CLK_TCK)
# CPU time of a process and of its children already reaped, in clock ticks.
cpu() { awk '{print $14+$15+$16+$17}' "/proc/$1/stat"; }
json() { python3 -c "import json,sys;d=json.load(open('$1'));print($2)"; }
wait_line() {  # file: waits until it has a line
  for _ in $(seq 300); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "bench: no start line in $1" >&2; cat "$1" >&2; exit 1
}

local_port=$(free_port)
iperf3 -s -p "$local_port" >/dev/null 2>&1 &
pids+=($!)

"$svc" --listen 127.0.0.1:0 --quiet --demo --write-client-config "$tmp/client.toml" >"$tmp/svc.out" &
svc_pid=$!
pids+=($svc_pid)
wait_line "$tmp/svc.out"
echo quorvel-demo | "$pub" --config "$tmp/client.toml" --email demo@quorvel.example --password-stdin \
  --local-port "$local_port" --mode tcp_udp >"$tmp/pub.out" &
pub_pid=$!
pids+=($pub_pid)
wait_line "$tmp/pub.out"
public_port=$(json "$tmp/pub.out" "d['public_port']")

socat_port=$(free_port)
socat -b 65536 "TCP-LISTEN:$socat_port,fork,reuseaddr,bind=127.0.0.1" "TCP:127.0.0.1:$local_port" &
socat_pid=$!
pids+=($socat_pid)
sleep 0.3

# run name port pid extra-iperf3-args...: prints GiB, CPU s of pid, CPU s/GiB
tcp_run() {
  local name=$1 port=$2 pid=$3
  shift 3
  local c0 c1 p0 p1
  c0=$(cpu "$pid")
  p0=$(cpu "$pub_pid")
  iperf3 -c 127.0.0.1 -p "$port" -t "$seconds" -J "$@" >"$tmp/$name.json"
  sleep 0.5  # socat's per-connection children end and are reaped
  c1=$(cpu "$pid")
  p1=$(cpu "$pub_pid")
  python3 - "$tmp/$name.json" "$c0" "$c1" "$ticks" "$name" "$p0" "$p1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
gib = d["end"]["sum_received"]["bytes"] / 2**30
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
client = (int(sys.argv[7]) - int(sys.argv[6])) / int(sys.argv[4])
rate = d["end"]["sum_received"]["bits_per_second"] / 8 / 2**20
print(f"{sys.argv[5]:28s} {gib:7.2f} GiB  {rate:8.1f} MiB/s  forwarder CPU {cpu:6.2f} s = {cpu/gib:5.2f} s/GiB"
      + (f"   (client library {client/gib:5.2f} s/GiB)" if "service" in sys.argv[5] else ""))
PY
}

echo "TCP, ${seconds}s each (CPU seconds per GiB carried; lower is better)"
tcp_run "socat hop, up" "$socat_port" "$socat_pid"
tcp_run "service, up" "$public_port" "$svc_pid"
tcp_run "socat hop, down" "$socat_port" "$socat_pid" -R
tcp_run "service, down" "$public_port" "$svc_pid" -R

echo "UDP, 1200-byte datagrams for ${seconds}s (udp_blast.c; drops counted at the service's public socket)"
cc -O2 -o "$tmp/udp_blast" "$root/server/udp_blast.c"
hexport=$(printf '%04X' "$public_port")
drops() { awk -v p=":$hexport" '$2 ~ p"$" {print $NF}' /proc/net/udp; }
for rate in 50000 100000; do
  d0=$(drops)
  c0=$(cpu "$svc_pid")
  p0=$(cpu "$pub_pid")
  sent=$("$tmp/udp_blast" "$public_port" "$rate" "$seconds")
  sleep 0.5
  c1=$(cpu "$svc_pid")
  p1=$(cpu "$pub_pid")
  d1=$(drops)
  python3 -c "
s, secs = $sent, $seconds
print(f'{$rate:>7,}/s asked: sent {s/secs:,.0f}/s, dropped before the service read them {($d1-$d0)/max(s,1)*100:.1f} %,'
      f' service CPU {($c1-$c0)/$ticks/secs*100:.0f} % of one core, client library {($p1-$p0)/$ticks/secs*100:.0f} %')"
done
