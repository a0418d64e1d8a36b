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
#   5. small files (4 KiB, what most sites scan), one after another, in one
#      table: our client with persistent connections and without them
#      (req.keepalive = false), to c-icap's echo service over ICAP and over
#      ICAPS (c-icap's own TLS port, a test CA made here) and to our minimal
#      responder; and c-icap-client run once per file in a loop (a process, a
#      connection and an OPTIONS request each). c-icap keeps a connection for
#      any number of requests (MaxKeepAliveRequests -1), as a site that scans
#      many small files would set it. Each row: the best of three
#      runs, taken in turns, with the client's CPU time per file and the
#      server's (c-icap's processes, or our responder, from /proc before and
#      after the run). On 2 cores client and server share the processors, so
#      the rate follows the sum of both.
#   With CALLGRIND=N (valgrind installed), each row of our client also gets
#      the instructions it runs per file, from callgrind: the count for
#      N + 100 files less the count for 100, over N. Unlike the times it
#      does not move with the machine's load. (valgrind hides some processor
#      features, SHA-256's among them: the digests count for more there.)
#   With BEFORE=<another build dir>, each row of our client runs once more,
#      in the same turns, with that build's script_bench ("(before)" rows).
# Usage: [CALLGRIND=N] [BEFORE=dir] bench/icap_bench.sh [build dir] [size in MiB, 0: small files only]
#        [small files]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
mib=${2:-1024}
small=${3:-2000}
for tool in socat c-icap c-icap-client openssl python3; do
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

# A test CA and, by it, the certificate of c-icap's TLS port (127.0.0.1).
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req "${key[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=127.0.0.1 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null
cport=$(freeport)
tlsport=$(freeport)
sinkport=$(freeport)
# c-icap as a site that scans many small files sets it up: a connection
# serves any number of requests (c-icap's default ends it after 100, which
# over ICAPS costs a TLS handshake on both sides every 100 files).
cat >"$work/c-icap.conf" <<CONF
PidFile $work/c-icap.pid
CommandsSocket $work/c-icap.ctl
Timeout 300
MaxKeepAliveRequests -1
KeepAliveTimeout 600
StartServers 1
MaxServers 1
MinSpareThreads 5
MaxSpareThreads 20
ThreadsPerChild 10
Port 127.0.0.1:$cport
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
TlsPort 127.0.0.1:$tlsport cert=$work/server.pem key=$work/server.key
CONF
c-icap -N -f "$work/c-icap.conf" >"$work/c-icap.out" 2>&1 & pids+=($!)
cicappid=$!
waitport "$cport"
waitport "$tlsport"
"$build/bench/icap_sink" "$sinkport" & pids+=($!)
sinkpid=$!
waitport "$sinkport"

if [ "$mib" -gt 0 ]; then
file="$work/file.bin"
head -c "$((mib << 20))" /dev/urandom >"$file"
bytes=$((mib << 20))
cat "$file" >/dev/null  # in the page cache for every run alike

echo "== 1. our client -> our minimal ICAP responder (204)"
ours_sink=$("$build/bench/script_bench" "$here/icap_bench.lua" "icap://127.0.0.1:$sinkport/sink" "$file")
echo "$ours_sink"
ours_strings=$("$build/bench/script_bench" "$here/icap_bench.lua" "icap://127.0.0.1:$sinkport/sink" "$file" "" strings)
echo "$ours_strings  (through Lua strings)"

echo "== 2. plain TCP copy (socat) -> loopback sink"
listening() { for _ in $(seq 500); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.01; done; return 1; }
tcp=""
for block in 8192 1048576; do
  port=$(freeport)
  socat -b "$block" -u "TCP-LISTEN:$port,reuseaddr" OPEN:/dev/null & copypid=$!
  listening "$port"
  t0=$(now); socat -b "$block" -u "OPEN:$file" "TCP:127.0.0.1:$port"; wait "$copypid"; t1=$(now)
  tcp=$(rate "$bytes" "$t0" "$t1")
  echo "$tcp  (blocks of $block bytes)"
done

echo "== 3. c-icap-client -> c-icap echo"
# c-icap-client sends the file to service $1 without preview, the answer's
# body going to $2 (it will not write over an existing file); prints the
# wall time and rate.
cicap_client() {
  local t0 t1
  rm -f "$2"
  t0=$(now)
  c-icap-client -i 127.0.0.1 -p "$cport" -s "$1" -f "$file" -o "$2" -req http://validator.scan/icap/ \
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
ours206=$("$build/bench/script_bench" "$here/icap_bench.lua" "icap://127.0.0.1:$cport/ex206" "$file")
echo "$ours206  (our client)"

fi

echo "== 5. $small files of 4 KiB, one after another (each row the best of 3 runs, taken in turns)"
head -c 4096 /dev/urandom >"$work/small.bin"
loops=$((small / 10))
cat >"$work/cicap-loop.sh" <<LOOP
for _ in \$(seq $loops); do
  c-icap-client -i 127.0.0.1 -p $cport -s echo -f $work/small.bin -req http://validator.scan/icap/ >/dev/null 2>&1
done
LOOP
ours=("$build/bench/script_bench" "$here/icap_small_bench.lua")
rows=(
  "ICAP, c-icap echo, persistent|$small|${ours[*]} icap://127.0.0.1:$cport/echo $work/small.bin $small keep"
  "ICAP, c-icap echo, a connection per file|$small|${ours[*]} icap://127.0.0.1:$cport/echo $work/small.bin $small close"
  "ICAPS, c-icap echo, persistent|$small|${ours[*]} icaps://127.0.0.1:$tlsport/echo $work/small.bin $small keep $work/ca.pem"
  "ICAPS, c-icap echo, a connection per file|$small|${ours[*]} icaps://127.0.0.1:$tlsport/echo $work/small.bin $small close $work/ca.pem"
  "ICAP, our responder, persistent|$small|${ours[*]} icap://127.0.0.1:$sinkport/sink $work/small.bin $small keep"
  "ICAP, our responder, a connection per file|$small|${ours[*]} icap://127.0.0.1:$sinkport/sink $work/small.bin $small close"
  "ICAP, c-icap echo, c-icap-client in a loop|$loops|bash $work/cicap-loop.sh"
)
if [ -n "${BEFORE:-}" ]; then
  before=("$(cd "$BEFORE" && pwd)/bench/script_bench" "$here/icap_small_bench.lua")
  for row in "${rows[@]}"; do
    IFS='|' read -r label n command <<<"$row"
    case "$command" in "${ours[*]}"*) rows+=("$label (before)|$n|${before[*]}${command#"${ours[*]}"}") ;; esac
  done
fi
# CPU time in nanoseconds of the server of a row so far. c-icap's processes
# (the main one and its children) keep their threads: the scheduler's count
# of each thread, to the nanosecond (clock ticks would cost a 2000-file row
# a twentieth of its figure in rounding). Our responder ends a thread with
# each connection, whose count goes with it: its process's clock ticks.
tick=$(getconf CLK_TCK)
server_ns() {
  local pids t=0 p f stat
  case "$1" in
    *"our responder"*)
      stat=$(cut -d' ' -f14,15 "/proc/$sinkpid/stat")
      echo $(((${stat% *} + ${stat#* }) * 1000000000 / tick))
      return ;;
    *) pids="$cicappid $(pgrep -P "$cicappid" | tr '\n' ' ')" ;;
  esac
  for p in $pids; do
    for f in /proc/"$p"/task/*/schedstat; do
      read -r ns _ <"$f" 2>/dev/null || continue
      t=$((t + ns))
    done
  done
  echo "$t"
}
# Runs a command; the CPU time (user + system, seconds) of it and its
# children goes to $work/time, to the microsecond.
cpu_run() {
  python3 -c 'import resource, subprocess, sys
def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
before = cpu()
subprocess.run(sys.argv[2:])
open(sys.argv[1], "w").write("%.6f\n" % (cpu() - before))' "$work/time" "$@"
}
# The best rate (files/s: from the client's own report, else from the wall
# time) and the least CPU time per file (user + system of the client and its
# children; the server's) of each row.
declare -A rate_of cpu_of server_of
for _ in 1 2 3; do
  for row in "${rows[@]}"; do
    IFS='|' read -r label n command <<<"$row"
    s0=$(server_ns "$label")
    t0=$(now)
    # shellcheck disable=SC2086  # the command is words without blanks inside
    out=$(cpu_run $command)
    t1=$(now)
    s1=$(server_ns "$label")
    sc=$(awk -v n="$n" -v a="$s0" -v b="$s1" 'BEGIN { printf "%.3f", (b - a) / 1e6 / n }')
    if [ -z "${server_of[$label]:-}" ] || awk -v a="$sc" -v b="${server_of[$label]}" 'BEGIN { exit !(a < b) }'; then
      server_of[$label]=$sc
    fi
    case "$out" in *" failed"*) [[ "$out" == *" 0 failed)"* ]] || echo "$label: $out" >&2 ;; esac
    r=$(awk -v o="$out" -v n="$n" -v t0="$t0" -v t1="$t1" 'BEGIN {
      if (match(o, /[0-9.]+ files\/s/)) printf "%.1f", substr(o, RSTART, RLENGTH - 8); else printf "%.1f", n / (t1 - t0) }')
    c=$(awk -v n="$n" '{ printf "%.3f", $1 * 1000 / n }' "$work/time")
    if [ -z "${rate_of[$label]:-}" ] || awk -v a="$r" -v b="${rate_of[$label]}" 'BEGIN { exit !(a > b) }'; then
      rate_of[$label]=$r
    fi
    if [ -z "${cpu_of[$label]:-}" ] || awk -v a="$c" -v b="${cpu_of[$label]}" 'BEGIN { exit !(a < b) }'; then
      cpu_of[$label]=$c
    fi
  done
done
# Instructions per file of our client's rows (see CALLGRIND above).
declare -A instr_of
if [ -n "${CALLGRIND:-}" ]; then
  command -v valgrind >/dev/null || { echo "CALLGRIND needs valgrind" >&2; exit 1; }
  instructions() {  # files, then the row's command with __N__ for its count of files
    local files=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "${@/#__N__/$files}" 2>&1 >/dev/null |
      awk '/refs:/ { gsub(",", "", $NF); print $NF }'
  }
  for row in "${rows[@]}"; do
    IFS='|' read -r label n command <<<"$row"
    case "$command" in bash*) continue ;; esac
    # shellcheck disable=SC2086  # as above
    set -- $command
    args=()
    for word in "$@"; do [ "$word" = "$small" ] && args+=(__N__) || args+=("$word"); done
    a=$(instructions 100 "${args[@]}")
    b=$(instructions "$((CALLGRIND + 100))" "${args[@]}")
    instr_of[$label]=$(( (b - a) / CALLGRIND ))
  done
fi
printf '| %-55s | %8s | %17s | %17s | %13s |\n' "4 KiB files, one after another" "files/s" "client CPU ms/file" \
  "server CPU ms/file" "instr./file"
printf '|%s|%s|%s|%s|%s|\n' "---------------------------------------------------------" "----------" "-------------------" \
  "-------------------" "---------------"
for row in "${rows[@]}"; do
  IFS='|' read -r label _ _ <<<"$row"
  printf '| %-55s | %8s | %17s | %17s | %13s |\n' "$label" "${rate_of[$label]}" "${cpu_of[$label]}" \
    "${server_of[$label]}" "${instr_of[$label]:--}"
done

echo "== ratios"
# Fields: wall seconds first, MB/s third.
ratio() {  # label, result a, result b, field: a over b
  awk -v l="$1" -v a="$2" -v b="$3" -v f="$4" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "| %-66s | %5.2f |\n", l, x[f] / y[f] }'
}
small_ratio() {  # label, row a, row b: files/s of a over b
  ratio "$1" "${rate_of[$2]}" "${rate_of[$3]}" 1
}
cpu_ratio() {  # label, row a, row b: files per client CPU second of a over b
  ratio "$1" "${cpu_of[$3]}" "${cpu_of[$2]}" 1
}
printf '| %-66s | %5s |\n' "measure" "ratio"
printf '|%s|%s|\n' "--------------------------------------------------------------------" "-------"
if [ "$mib" -gt 0 ]; then
  ratio "rate, our client (from the file) / plain TCP copy, 1 MiB" "$ours_sink" "$tcp" 3
  ratio "rate, our client (Lua strings) / plain TCP copy, 1 MiB" "$ours_strings" "$tcp" 3
  ratio "wall time, our client to our responder / c-icap-client echo" "$ours_sink" "$theirs" 1
  ratio "wall time to the early 204 of ex206, ours / c-icap-client" "$ours206" "$theirs206" 1
fi
small_ratio "4 KiB files/s, echo: persistent / a connection per file" \
  "ICAP, c-icap echo, persistent" "ICAP, c-icap echo, a connection per file"
small_ratio "4 KiB files/s, our responder: persistent / a connection per file" \
  "ICAP, our responder, persistent" "ICAP, our responder, a connection per file"
small_ratio "4 KiB files/s, echo: persistent / c-icap-client loop" \
  "ICAP, c-icap echo, persistent" "ICAP, c-icap echo, c-icap-client in a loop"
small_ratio "4 KiB files/s, echo: ICAPS persistent / ICAP persistent" \
  "ICAPS, c-icap echo, persistent" "ICAP, c-icap echo, persistent"
small_ratio "4 KiB files/s, echo: ICAPS persistent / ICAPS a connection per file" \
  "ICAPS, c-icap echo, persistent" "ICAPS, c-icap echo, a connection per file"
# On a machine shared with other work the rates swing with its load; the
# client's CPU time per file does not.
cpu_ratio "files per client CPU s, echo: persistent / a connection per file" \
  "ICAP, c-icap echo, persistent" "ICAP, c-icap echo, a connection per file"
cpu_ratio "files per client CPU s, responder: persistent / per file" \
  "ICAP, our responder, persistent" "ICAP, our responder, a connection per file"
cpu_ratio "files per client CPU s, echo: persistent / c-icap-client loop" \
  "ICAP, c-icap echo, persistent" "ICAP, c-icap echo, c-icap-client in a loop"
cpu_ratio "files per client CPU s, echo: ICAPS / ICAP, persistent" \
  "ICAPS, c-icap echo, persistent" "ICAP, c-icap echo, persistent"
cpu_ratio "files per client CPU s, echo: ICAPS persistent / per file" \
  "ICAPS, c-icap echo, persistent" "ICAPS, c-icap echo, a connection per file"
# Files per CPU second of client and server together: what the rate comes to
# on processors that both share, without the waits for them.
both_ratio() {  # label, row a, row b
  awk -v l="$1" -v ca="${cpu_of[$2]}" -v sa="${server_of[$2]}" -v cb="${cpu_of[$3]}" -v sb="${server_of[$3]}" \
    'BEGIN { printf "| %-66s | %5.2f |\n", l, (cb + sb) / (ca + sa) }'
}
both_ratio "files per CPU s of both sides, echo: persistent / per file" \
  "ICAP, c-icap echo, persistent" "ICAP, c-icap echo, a connection per file"
both_ratio "files per CPU s of both sides, responder: persistent / per file" \
  "ICAP, our responder, persistent" "ICAP, our responder, a connection per file"
both_ratio "files per CPU s of both sides, echo: ICAPS / ICAP, persistent" \
  "ICAPS, c-icap echo, persistent" "ICAP, c-icap echo, persistent"
