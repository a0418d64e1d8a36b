#!/usr/bin/env bash
# Whole-pipeline benchmark: the built validator in transfer-server mode
# against the fake transfer server, which offers N synthetic records from
# memory, with a trivial script and the log going to a file. Reported per
# setting: files per second (wall time from the validator's start until the
# server holds a verdict for every file) and the validator's CPU time per
# file. Beside it, in the same run, the server's own ceiling: the rate at
# which a plain client (bench/server_ceiling) polls and answers the same
# number of files.
#
# In the same run, per setting, the default mode (package-server mode) against
# the fake package server offering as many records, with the same trivial
# script, its rate and CPU time per file beside the transfer-server mode's,
# and the package server's own ceiling (the same plain client listing and
# reporting with one reused connection).
#
# Usage: bench/pipeline.sh [BUILD_DIR] [N]
#   BUILD_DIR  a build with validator, fake_transfer_server, fake_package_server
#              and server_ceiling
#              (default: build; use an optimised build, e.g. the default
#              RelWithDebInfo of `make build`)
#   N          records per run (default 200000)
# Needs openssl (the package server's key pair).
# Environment: MAXROUTINES (script workers, default 2: one per core here),
# SETTINGS ("limit/batch" pairs, default "25/25 100/100"), BEFORE (another
# build's validator binary, e.g. of the main branch, run the same way in the
# same run for a before/after comparison), METRICS (this build's
# transfer-server runs of each setting: "off" counts nothing, "on" counts,
# serves the metrics on a loopback port, scraped once at the end, and writes
# the stats line; default "off on", and with both a row shows the ratios
# on / off of the rate and of the CPU time per file), ROUNDS (times the
# METRICS runs are repeated, alternating; default 1), METRICS_OUT (where the
# last "on" run's scrape goes), METRICS_ONLY=1 (no package-server runs),
# CALLGRIND=1 (every validator runs under valgrind's callgrind, and its row
# ends with the instructions it executed per file, start-up included: a
# figure the machine's load does not move; the rates and CPU times of such a
# run are valgrind's), CALLGRIND_OUT (a directory that keeps each run's
# callgrind profile, for callgrind_annotate), WRAP (a command line that the
# validator runs under, e.g. "strace -f -c -o /tmp/strace.{run}", where {run}
# stands for the run's name, such as validator-package-25-25; at the end of a
# run the wrapper's children are stopped first, so that it can write its
# summary).
# Each validator row ends with the system share of its CPU time, its threads'
# context switches per file, and its resident memory two seconds in and at the
# end (flat over a long run when nothing grows per file).
# The last two columns are each validator run's rate over the plain client's
# rate of the same setting and server ("ratio"), and its CPU time per file
# over the plain client's ("CPU x").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-200000}
maxroutines=${MAXROUTINES:-2}
settings=${SETTINGS:-"25/25 100/100"}
metrics_modes=${METRICS:-"off on"}
rounds=${ROUNDS:-1}
metrics_only=${METRICS_ONLY:-0}
callgrind=${CALLGRIND:-0}
validator=$build/bin/validator
fake=$build/tests/fakes/fake_transfer_server
ceiling=$build/bench/server_ceiling
fake_package=$build/tests/fakes/fake_package_server
for f in "$validator" "$fake" "$ceiling" "$fake_package"; do
  [ -x "$f" ] || { echo "pipeline.sh: $f is missing; build the targets validator, fake_transfer_server, fake_package_server and server_ceiling" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/validator-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
cpu_seconds() {  # user + system time of a process so far
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / t }' "/proc/$1/stat"
}
now() { date +%s.%N; }

http_get() {
  local body
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  body=$(cat <&3)
  exec 3<&-
  printf '%s\n' "${body#*$'\r\n\r\n'}"
}

# start_server NAME BINARY [ARGS...]: a fake server offering $n synthetic
# records; sets fake_pid and port (the first line it prints).
start_server() {
  local name=$1
  shift
  : >"$work/fake.out"
  "$@" --synthetic "$n" --offer-again-after 3600 >"$work/fake.out" 2>"$work/fake.err" &
  fake_pid=$!
  pids+=("$fake_pid")
  port=""
  for _ in $(seq 200); do
    port=$(head -n 1 "$work/fake.out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "pipeline.sh: the fake $name server did not start" >&2
  exit 1
}
start_fake() { start_server transfer "$fake"; }
start_fake_package() {
  start_server package "$fake_package" --public-key "$work/client.pub.pem" --client-id bench
}

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

printf 'update_status("ok", env.Size)\n' >"$work/trivial.lua"
printf 'update_status("completed", env.Size)\n' >"$work/trivial-package.lua"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/client.pem" 2>/dev/null
openssl pkey -in "$work/client.pem" -pubout -out "$work/client.pub.pem"

sys_seconds() {  # system time of a process so far
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f", $13 / t }' "/proc/$1/stat"
}
switches() {  # context switches of a process's threads so far
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ { s += $2 } END { print s + 0 }'
}
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# launch BINARY CONFIG_DIR NAME: starts the validator with the configuration in
# CONFIG_DIR and waits until the fake server (fake_pid, port) holds a verdict
# for every file. Sets vpid, t0 and t1 (wall clock), fake_cpu0, vcpu and fcpu
# (the validator's and the server's CPU seconds) and rss0 (the validator's
# resident memory two seconds in, or at the end of a shorter run). Under
# CALLGRIND=1 the validator runs under callgrind.
launch() {
  local wrapper=() wrap=${WRAP:-}
  read -r -a wrapper <<<"${wrap//\{run\}/${3// /-}}"
  [ "$callgrind" = 1 ] && wrapper=(valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out")
  rm -f "$2/validator.log" "$work/callgrind.out"
  fake_cpu0=$(cpu_seconds "$fake_pid")
  t0=$(now)
  VALIDATOR_CONFIG_PATH=$2 "${wrapper[@]}" "$1" >/dev/null 2>"$2/validator.err" &
  vpid=$!
  pids+=("$vpid")
  rss0=""
  until http_get /debug/status | grep -q '"all_judged":true'; do
    kill -0 "$vpid" 2>/dev/null || { echo "pipeline.sh: the validator ended early" >&2; tail "$2/validator.log" >&2; exit 1; }
    sleep 0.1
    if [ -z "$rss0" ] && awk -v t0="$t0" -v t="$(now)" 'BEGIN { exit !(t - t0 >= 2) }'; then rss0=$(rss_mb "$vpid"); fi
  done
  t1=$(now)
  vcpu=$(cpu_seconds "$vpid")
  vsys=$(sys_seconds "$vpid")
  vswitches=$(switches "$vpid")
  fcpu=$(cpu_seconds "$fake_pid")
  rss1=$(rss_mb "$vpid")
}

# finish NAME: stops the validator and the fake server; sets extra, the note
# on resident memory (and under CALLGRIND=1 the instructions per file) that
# ends the validator's row.
finish() {
  [ -z "${WRAP:-}" ] || pkill -TERM -P "$vpid" 2>/dev/null || true
  stop "$vpid"
  stop "$fake_pid"
  extra=$(awk -v n="$n" -v c="$vcpu" -v s="$vsys" -v w="$vswitches" \
    'BEGIN { printf " sys %.0f%%, %.2f switches/file,", (c > 0 ? 100 * s / c : 0), w / n }')
  extra+=" RSS ${rss0:-$rss1} -> $rss1 MB"
  if [ "$callgrind" = 1 ]; then
    extra+=$(awk -v n="$n" '/^(summary|totals):/ { printf ", %.0f instructions/file", $2 / n; exit }' "$work/callgrind.out")
    [ -z "${CALLGRIND_OUT:-}" ] || cp "$work/callgrind.out" "$CALLGRIND_OUT/callgrind.${1// /-}.out"
  fi
}

# Sets transfer_rate and transfer_cpu (the validator's CPU seconds per file).
run_validator() {  # binary, name[, metrics: off | on]
  local metrics=${3:-} metrics_yaml=""
  case $metrics in
    "") ;;
    off) metrics_yaml=$'StatsInterval: 0\nMetricsAddress: ""' ;;
    on) metrics_yaml=$'StatsInterval: 60\nMetricsAddress: "127.0.0.1:0"' ;;
    *) echo "pipeline.sh: METRICS takes off and on, not $metrics" >&2; exit 1 ;;
  esac
  start_fake
  cat >"$work/validator.yaml" <<EOF
DropwellFileProcessingEnabled: false
Dropwell: false
LuaFilePath: "$work/trivial.lua"
LogConfigFilename: "$work/validator.log"
ValidatorID: bench
MaxRoutines: $maxroutines
FileQueueLimit: $limit
UpdateBatchSize: $batch
UpdateMaxInterval: 1
$metrics_yaml
EOF
  printf 'Servers:\n- ID: 0\n  Name: bench\n  URL: http://127.0.0.1:%s\n  User: ""\n' "$port" >"$work/node_servers.yaml"
  launch "$1" "$work" "$2 $limit-$batch"
  if [ "$metrics" = on ]; then
    local fake_port=$port
    port=$(sed -n 's|.*Serving metrics on http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$work/validator.log" | head -n 1)
    http_get /metrics >"${METRICS_OUT:-$work/metrics.txt}"
    port=$fake_port
  fi
  finish "$2 $limit-$batch"
  awk -v n="$n" -v t0="$t0" -v t1="$t1" -v c="$vcpu" -v f0="$fake_cpu0" -v f1="$fcpu" -v name="$2 $limit/$batch" \
    'BEGIN { printf "%-22s %12.0f %14.1f %16.1f", name, n / (t1 - t0), c * 1e6 / n, (f1 - f0) * 1e6 / n }' >>"$work/rows"
  transfer_rate=$(awk -v n="$n" -v t0="$t0" -v t1="$t1" 'BEGIN { print n / (t1 - t0) }')
  transfer_cpu=$(awk -v n="$n" -v c="$vcpu" 'BEGIN { print c / n }')
  echo "|T|$transfer_rate|$transfer_cpu|$extra" >>"$work/rows"
}

# The default mode: the same number of records from the fake package server.
# Its row compares it with the same binary's transfer-server run.
run_package() {  # binary, name
  start_fake_package
  mkdir -p "$work/package"
  cat >"$work/package/validator.yaml" <<EOF
Dropwell: false
DropwellURL: "http://127.0.0.1:$port"
DropwellAPIClientID: bench
DropwellAPIClientPrivateKeyFile: "$work/client.pem"
LuaFilePath: "$work/trivial-package.lua"
LogConfigFilename: "$work/package/validator.log"
MaxRoutines: $maxroutines
FileQueueLimit: $limit
UpdateBatchSize: $batch
UpdateMaxInterval: 1
EOF
  launch "$1" "$work/package" "$2 package $limit-$batch"
  finish "$2 package $limit-$batch"
  awk -v n="$n" -v t0="$t0" -v t1="$t1" -v c="$vcpu" -v f0="$fake_cpu0" -v f1="$fcpu" -v name="$2 package $limit/$batch" \
    -v tr="$transfer_rate" -v tc="$transfer_cpu" -v extra="$extra" 'BEGIN { r = n / (t1 - t0);
      printf "%-22s %12.0f %14.1f %16.1f|P|%s|%s|(files/s %.2f, CPU %.2f x transfer-server mode)%s\n", name, r, c * 1e6 / n,
        (f1 - f0) * 1e6 / n, r, c / n, r / tr, (tc > 0 ? c / n / tc : 0), extra }' \
    >>"$work/rows"
}

printf '%-22s %12s %14s %16s %8s %8s\n' "run ($n files)" "files/s" "CPU us/file" "server CPU us/f" "ratio" "CPU x"
for setting in $settings; do
  limit=${setting%/*}
  batch=${setting#*/}

  : >"$work/rows"
  unset rate_sum cpu_sum
  declare -A rate_sum=() cpu_sum=()
  for round in $(seq "$rounds"); do
    for metrics in $metrics_modes; do
      run_validator "$validator" "metrics $metrics" "$metrics"
      rate_sum[$metrics]=$(awk -v a="${rate_sum[$metrics]:-0}" -v b="$transfer_rate" 'BEGIN { print a + b }')
      cpu_sum[$metrics]=$(awk -v a="${cpu_sum[$metrics]:-0}" -v b="$transfer_cpu" 'BEGIN { print a + b }')
    done
  done
  if [ -n "${rate_sum[on]:-}" ] && [ -n "${rate_sum[off]:-}" ]; then
    # On a busy machine the rate swings with the neighbours; the validator's
    # own CPU time per file is the steadier measure.
    awk -v on="${rate_sum[on]}" -v off="${rate_sum[off]}" -v con="${cpu_sum[on]}" -v coff="${cpu_sum[off]}" \
      -v name="metrics on/off $limit/$batch" 'BEGIN { printf "%-22s %12.3f %14.3f %16s|-|(ratios on / off of files/s and CPU per file)\n",
        name, on / off, con / coff, "" }' >>"$work/rows"
  fi
  [ "$metrics_only" = 1 ] || run_package "$validator" validator
  if [ -n "${BEFORE:-}" ]; then
    run_validator "$BEFORE" before
    [ "$metrics_only" = 1 ] || run_package "$BEFORE" before
  fi

  # The servers' ceilings with the same number of files per request.
  # "<files> files in <s> s: <rate> files/s, <cpu> CPU us/file"
  start_fake
  fake_cpu0=$(cpu_seconds "$fake_pid")
  line=$("$ceiling" --url "http://127.0.0.1:$port" --limit "$limit" --clients 2)
  fcpu=$(cpu_seconds "$fake_pid")
  stop "$fake_pid"
  ceiling_rate=$(echo "$line" | awk '{ print $6 }')
  ceiling_cpu=$(echo "$line" | awk '{ print $8 / 1e6 }')
  ceiling_row=$(echo "$line" | awk -v n="$n" -v f0="$fake_cpu0" -v f1="$fcpu" -v name="plain client $limit" \
    '{ printf "%-22s %12.0f %14.1f %16.1f %8s %8s", name, $6, $8, (f1 - f0) * 1e6 / n, "1.00", "1.00" }')
  package_rate=1
  package_cpu=1
  package_row=""
  if [ "$metrics_only" != 1 ]; then
    start_fake_package
    fake_cpu0=$(cpu_seconds "$fake_pid")
    line=$("$ceiling" --package --url "http://127.0.0.1:$port" --client-id bench --key "$work/client.pem" \
      --limit "$limit" --clients 2)
    fcpu=$(cpu_seconds "$fake_pid")
    stop "$fake_pid"
    package_rate=$(echo "$line" | awk '{ print $6 }')
    package_cpu=$(echo "$line" | awk '{ print $8 / 1e6 }')
    package_row=$(echo "$line" | awk -v n="$n" -v f0="$fake_cpu0" -v f1="$fcpu" -v name="plain package $limit" \
      '{ printf "%-22s %12.0f %14.1f %16.1f %8s %8s", name, $6, $8, (f1 - f0) * 1e6 / n, "1.00", "1.00" }')
  fi
  # Each validator row with its ratios to this setting's plain client of the
  # same server: of the rate, and of the CPU time per file.
  awk -F'|' -v t="$ceiling_rate" -v p="$package_rate" -v tc="$ceiling_cpu" -v pc="$package_cpu" \
    '$2 == "-" { printf "%s %8s %8s  %s\n", $1, "-", "-", $3; next }
    { c = ($2 == "P" ? pc : tc)
      printf "%s %8.2f %8.2f  %s\n", $1, $3 / ($2 == "P" ? p : t), (c > 0 ? $4 / c : 0), $5 }' "$work/rows"
  echo "$ceiling_row"
  [ -z "$package_row" ] || echo "$package_row"
done
