#!/usr/bin/env bash
# ICAP streaming of one large file (1 GiB by default), side by side:
#   1. our ICAP client (reqmod/request in a validator Lua state) to a minimal
#      ICAP responder of ours (bench/icap_sink: reads everything, answers 204),
#      the file's body sent straight from the file, then once more through
#      Lua strings (the way of a body source of a script's own);
#   2. a plain TCP copy of the same file to a loopback sink (socat, 8 KiB and
#      1 MiB blocks), the ceiling of any protocol on this machine;
#   3. c-icap's own client sending the file to c-icap's echo service (which
#      sends it back: c-icap-client reads the answer while it sends), for
#      c-icap's own streaming rate;
#   4. both clients sending the file to c-icap's ex206 service, which answers
#      204 while the body still comes in: the time each client takes to
#      notice the answer and stop. (Our client stops as soon as a service
#      answers during the upload; an answer that sends the request back, as
#      echo's does, it then reads while it sends the rest, one chunk of the
#      answer per turn, which is no streaming rate to pair with c-icap's.)
#   5. small files (4 KiB, what most sites scan) through c-icap's echo
#      service, one after another: our client with persistent connections,
#      without them (req.keepalive = false), and c-icap-client run once per
#      file in a loop (a process, a connection and an OPTIONS request each).
# Usage: bench/icap_bench.sh [build dir] [size in MiB] [small files]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
mib=${2:-1024}
small=${3:-2000}
for tool in socat c-icap c-icap-client; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.01; done; return 1; }
now() { date +%s.%N; }
rate() { awk -v s="$1" -v t0="$2" -v t1="$3" 'BEGIN { printf "%.3f s  %.1f MB/s", t1 - t0, s / (t1 - t0) / 1e6 }'; }

file="$work/file.bin"
head -c "$((mib << 20))" /dev/urandom >"$file"
bytes=$((mib << 20))
cat "$file" >/dev/null  # in the page cache for every run alike

echo "== 1. our client -> our minimal ICAP responder (204)"
port=$(freeport)
"$build/bench/icap_sink" "$port" & pids+=($!)
waitport "$port"
ours_sink=$("$build/bench/script_bench" "$here/icap_bench.lua" "icap://127.0.0.1:$port/sink" "$file")
echo "$ours_sink"
ours_strings=$("$build/bench/script_bench" "$here/icap_bench.lua" "icap://127.0.0.1:$port/sink" "$file" "" strings)
echo "$ours_strings  (through Lua strings)"

echo "== 2. plain TCP copy (socat) -> loopback sink"
listening() { for _ in $(seq 500); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.01; done; return 1; }
tcp=""
for block in 8192 1048576; do
  port=$(freeport)
  socat -b "$block" -u "TCP-LISTEN:$port,reuseaddr" OPEN:/dev/null & sinkpid=$!
  listening "$port"
  t0=$(now); socat -b "$block" -u "OPEN:$file" "TCP:127.0.0.1:$port"; wait "$sinkpid"; t1=$(now)
  tcp=$(rate "$bytes" "$t0" "$t1")
  echo "$tcp  (blocks of $block bytes)"
done

echo "== 3. c-icap-client -> c-icap echo"
port=$(freeport)
cat >"$work/c-icap.conf" <<CONF
PidFile $work/c-icap.pid
CommandsSocket $work/c-icap.ctl
Timeout 300
StartServers 1
MaxServers 1
MinSpareThreads 5
MaxSpareThreads 20
ThreadsPerChild 10
Port 127.0.0.1:$port
TmpDir $work
MaxMemObject 1048576
DebugLevel 0
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog $work/server.log
AccessLog $work/access.log
Service echo srv_echo.so
Service ex206 srv_ex206.so
CONF
c-icap -N -f "$work/c-icap.conf" >"$work/c-icap.out" 2>&1 & pids+=($!)
waitport "$port"
# c-icap-client sends the file to service $1 without preview, the answer's
# body going to $2 (it will not write over an existing file); prints the
# wall time and rate.
cicap_client() {
  local t0 t1
  rm -f "$2"
  t0=$(now)
  c-icap-client -i 127.0.0.1 -p "$port" -s "$1" -f "$file" -o "$2" -req http://validator.scan/icap/ \
    -nopreview >"$work/client-$1.out" 2>&1
  t1=$(now)
  rate "$bytes" "$t0" "$t1"
}
theirs=$(cicap_client echo "$work/echoed.bin")
echo "$theirs  ($(stat -c %s "$work/echoed.bin") bytes came back)"
rm -f "$work/echoed.bin"

echo "== 4. c-icap ex206 (answers 204 during the upload): c-icap-client, then our client"
theirs206=$(cicap_client ex206 "$work/ex206.bin")
echo "$theirs206  (c-icap-client)"
ours206=$("$build/bench/script_bench" "$here/icap_bench.lua" "icap://127.0.0.1:$port/ex206" "$file")
echo "$ours206  (our client)"

echo "== 5. $small files of 4 KiB through c-icap echo, one after another"
head -c 4096 /dev/urandom >"$work/small.bin"
small_kept=$("$build/bench/script_bench" "$here/icap_small_bench.lua" "icap://127.0.0.1:$port/echo" "$work/small.bin" "$small")
echo "$small_kept  (our client, persistent connections)"
small_closed=$("$build/bench/script_bench" "$here/icap_small_bench.lua" "icap://127.0.0.1:$port/echo" "$work/small.bin" "$small" close)
echo "$small_closed  (our client, a connection per file)"
loops=$((small / 10))
t0=$(now)
for _ in $(seq "$loops"); do
  c-icap-client -i 127.0.0.1 -p "$port" -s echo -f "$work/small.bin" -req http://validator.scan/icap/ >/dev/null 2>&1
done
t1=$(now)
small_theirs=$(awk -v n="$loops" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f s  %.1f files/s  (%d files)", t1 - t0, n / (t1 - t0), n }')
echo "$small_theirs  (c-icap-client in a loop)"

echo "== ratios"
# Fields: wall seconds first, MB/s third.
ratio() {  # label, result a, result b, field: a over b
  awk -v l="$1" -v a="$2" -v b="$3" -v f="$4" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "| %-60s | %5.2f |\n", l, x[f] / y[f] }'
}
printf '| %-60s | %5s |\n' "measure" "ratio"
printf '|%s|%s|\n' "--------------------------------------------------------------" "-------"
ratio "rate, our client (from the file) / plain TCP copy, 1 MiB" "$ours_sink" "$tcp" 3
ratio "rate, our client (Lua strings) / plain TCP copy, 1 MiB" "$ours_strings" "$tcp" 3
ratio "wall time, our client to our responder / c-icap-client echo" "$ours_sink" "$theirs" 1
ratio "wall time to the early 204 of ex206, ours / c-icap-client" "$ours206" "$theirs206" 1
ratio "4 KiB files/s, persistent connections / a connection per file" "$small_kept" "$small_closed" 3
ratio "4 KiB files/s, persistent connections / c-icap-client loop" "$small_kept" "$small_theirs" 3
ratio "4 KiB files/s, a connection per file / c-icap-client loop" "$small_closed" "$small_theirs" 3
