#!/usr/bin/env bash
# A long outage of the verdicts' endpoint, in both modes: the fake transfer
# server (or the fake package server) offers N synthetic records; once the
# validator has judged a tenth of them, the status update endpoint (the
# report endpoint) answers 500 for OUTAGE seconds, then takes verdicts again.
# Reported per run: the validator's resident memory before the outage (the
# moment it begins), its peak during the outage and the recovery, and at the
# end (two seconds after the last verdict arrived); the seconds from the
# recovery until the verdicts judged before it had arrived and until every
# file had; whether every file got its verdict, and once (the fake counts
# final verdicts for a file already judged); the largest request the server
# took (in verdicts); the files handed out during the outage.
#
# Usage: bench/outage.sh [BUILD_DIR] [N] [OUTAGE]
#   BUILD_DIR  a build with validator, fake_transfer_server and
#              fake_package_server (default: build)
#   N          records offered (default 500000)
#   OUTAGE     seconds the endpoint fails (default 60)
# Needs openssl (the package server's key pair).
# Environment: MODES (default "transfer package"), BEFORE (another build's
# validator binary, e.g. of the main branch, run the same way in the same run
# for a before/after comparison), LIMIT and BATCH (FileQueueLimit and
# UpdateBatchSize, default 100 each), MAXROUTINES (default 2), ICAP=0 (the
# script does not load the icap module, whose first load sets the process's
# allocator policy for streaming large files; by default it does, as a
# scanning policy would), MAXUNDELIVERED (the setting, for both binaries;
# a large value takes the bound away, to see how memory returns after a
# burst), KEEP=1 keeps
# the work directory (the logs and $work/rss.* with the resident size every
# half second).
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-500000}
outage=${3:-60}
modes=${MODES:-"transfer package"}
limit=${LIMIT:-100}
batch=${BATCH:-100}
maxroutines=${MAXROUTINES:-2}
validator=$build/bin/validator
fake=$build/tests/fakes/fake_transfer_server
fake_package=$build/tests/fakes/fake_package_server
for f in "$validator" "$fake" "$fake_package"; do
  [ -x "$f" ] || { echo "outage.sh: $f is missing; build the targets validator, fake_transfer_server and fake_package_server" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/validator-outage-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "outage.sh: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# http PORT METHOD PATH: the body of the answer.
http() {
  local body
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n' "$2" "$3" >&3
  body=$(cat <&3)
  exec 3<&-
  printf '%s\n' "${body#*$'\r\n\r\n'}"
}
# A counter of the fake's /debug/status.
counter() { http "$port" GET /debug/status | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
# The verdicts the validator has produced (all status words).
produced() {
  http "$mport" GET /metrics | awk '/^validator_verdicts_total\{/ { s += $2 } END { printf "%d", s }'
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/client.pem" 2>/dev/null
openssl pkey -in "$work/client.pem" -pubout -out "$work/client.pub.pem"
load_icap=""
[ "${ICAP:-1}" = 0 ] || load_icap='require("icap") '
printf '%supdate_status("ok", env.Size)\n' "$load_icap" >"$work/transfer.lua"
printf '%supdate_status("completed", env.Size)\n' "$load_icap" >"$work/package.lua"

# run BINARY NAME MODE: one run; appends its row to $work/rows.
run() {
  local bin=$1 name=$2 mode=$3 endpoint fault
  local dir="$work/$name-$mode"
  mkdir -p "$dir"
  : >"$dir/fake.out"
  if [ "$mode" = transfer ]; then
    "$fake" --synthetic "$n" --offer-again-after 3600 >"$dir/fake.out" 2>"$dir/fake.err" &
    endpoint=update
    fault=status:500
  else
    "$fake_package" --public-key "$work/client.pub.pem" --client-id bench --synthetic "$n" \
      --offer-again-after 3600 --no-record-reports >"$dir/fake.out" 2>"$dir/fake.err" &
    endpoint=report
    fault=json:500
  fi
  local fake_pid=$!
  pids+=("$fake_pid")
  port=""
  for _ in $(seq 200); do
    port=$(head -n 1 "$dir/fake.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "outage.sh: the fake server did not start" >&2; exit 1; }
  cat >"$dir/validator.yaml" <<EOF
Dropwell: false
LuaFilePath: "$work/$mode.lua"
LogConfigFilename: "$dir/validator.log"
MaxRoutines: $maxroutines
FileQueueLimit: $limit
UpdateBatchSize: $batch
UpdateMaxInterval: 1
MetricsAddress: "127.0.0.1:0"
StatsInterval: 10
EOF
  [ -z "${MAXUNDELIVERED:-}" ] || echo "MaxUndelivered: $MAXUNDELIVERED" >>"$dir/validator.yaml"
  if [ "$mode" = transfer ]; then
    cat >>"$dir/validator.yaml" <<EOF
DropwellFileProcessingEnabled: false
ValidatorID: bench
EOF
    printf 'Servers:\n- ID: 0\n  Name: bench\n  URL: http://127.0.0.1:%s\n  User: ""\n' "$port" >"$dir/node_servers.yaml"
  else
    cat >>"$dir/validator.yaml" <<EOF
DropwellURL: "http://127.0.0.1:$port"
DropwellAPIClientID: bench
DropwellAPIClientPrivateKeyFile: "$work/client.pem"
ReportWindow: 1
EOF
  fi
  VALIDATOR_CONFIG_PATH=$dir "$bin" >/dev/null 2>"$dir/validator.err" &
  local vpid=$!
  pids+=("$vpid")
  # The resident size every half second, for the peak.
  (while kill -0 "$vpid" 2>/dev/null; do rss_mb "$vpid"; echo; sleep 0.5; done) >"$work/rss.$name-$mode" &
  local sampler=$!
  mport=""
  for _ in $(seq 200); do
    mport=$(sed -n 's|.*Serving metrics on http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$dir/validator.log" 2>/dev/null | head -n 1 || true)
    [ -n "$mport" ] && break
    sleep 0.05
  done
  [ -n "$mport" ] || { echo "outage.sh: the validator serves no metrics" >&2; tail "$dir/validator.log" >&2; exit 1; }

  until [ "$(counter judged)" -ge $((n / 10)) ]; do sleep 0.1; done
  local rss_before handed0
  rss_before=$(rss_mb "$vpid")
  handed0=$(counter files_handed_out)
  http "$port" POST "/debug/fault?endpoint=$endpoint&fault=$fault" >/dev/null
  sleep "$outage"
  local handed1 judged_then
  handed1=$(counter files_handed_out)
  http "$port" POST "/debug/fault?endpoint=$endpoint&fault=none" >/dev/null
  local t_rec t_backlog="" t_all
  t_rec=$(now)
  judged_then=$(produced)
  while true; do
    kill -0 "$vpid" 2>/dev/null || { echo "outage.sh: the validator ended early" >&2; tail "$dir/validator.log" >&2; exit 1; }
    local received
    received=$(counter judged)
    if [ -z "$t_backlog" ] && [ "$received" -ge "$judged_then" ]; then t_backlog=$(now); fi
    [ "$received" -ge "$n" ] && break
    sleep 0.1
  done
  t_all=$(now)
  sleep 2
  local rss_after largest twice
  rss_after=$(rss_mb "$vpid")
  largest=$(counter largest_batch)
  twice=$(counter verdicts_after_final)
  kill -TERM "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  kill -TERM "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  local peak
  peak=$(sort -g "$work/rss.$name-$mode" | tail -n 1)
  awk -v name="$name $mode" -v b="$rss_before" -v p="$peak" -v a="$rss_after" -v tr="$t_rec" -v tb="$t_backlog" \
    -v ta="$t_all" -v l="$largest" -v tw="$twice" -v h="$((handed1 - handed0))" -v jt="$judged_then" \
    'BEGIN { printf "%-18s %9.1f %9.1f %9.1f %7.2f %10.1f %10.1f %8d %10d %9d %6d\n",
      name, b, p, a, a / b, tb - tr, ta - tr, l, h, jt, tw }' >>"$work/rows"
}

: >"$work/rows"
for mode in $modes; do
  [ -z "${BEFORE:-}" ] || run "$BEFORE" before "$mode"
  run "$validator" after "$mode"
done
echo "$n files, endpoint failing for $outage s once a tenth was judged; FileQueueLimit $limit, UpdateBatchSize $batch, MaxRoutines $maxroutines, icap module loaded: $([ -n "$load_icap" ] && echo yes || echo no)"
printf '%-18s %9s %9s %9s %7s %10s %10s %8s %10s %9s %6s\n' run "RSS0 MB" "peak MB" "end MB" "end/0" \
  "backlog s" "all s" "largest" "handed" "judged" twice
cat "$work/rows"
echo "RSS0: at the outage's start; peak: during the outage and after; end: 2 s after the last verdict arrived."
echo "backlog s / all s: from the recovery until the verdicts judged by then / every file had arrived."
echo "largest: verdicts in the largest accepted request; handed: files handed out during the outage;"
echo "judged: verdicts produced at the recovery; twice: final verdicts for a file already judged (0: each once)."
