#!/usr/bin/env bash
# Chaos soak of transfer-server mode: two fake transfer servers offering N
# synthetic files each, two validators with different ValidatorIDs polling
# both (a file handed out is not offered again for LEASE seconds unless a
# verdict comes, so each file is leased to one validator at a time), and a
# script whose verdict follows from the file's number: some files fail with a
# Lua error, some run past ScriptTimeout, the rest are "ok" or "refused".
#
# While it runs, at random: a server's poll or update endpoint answers 500,
# answers malformed JSON, becomes slow or silent for 5 to 20 s; one
# validator is killed with SIGKILL and started again; one gets SIGHUP with
# a new script text (same decisions). Where the machine allows it, the log
# directory is a 4 MiB tmpfs, so it fills up.
#
# At the end: every file has a final verdict at its server, equal to the
# script's decision for it; each validator stops within its StopGrace plus
# 5 s; each validator's resident memory at the end is within 20 % of the
# one sampled when a quarter of the files were judged (after the kill). A one-screen summary follows
# (files, faults injected by kind, verdicts resent, lost); exit status 1
# when a check fails.
#
# Not covered here: the package server (and its token endpoint), servers
# that restart (the fakes keep their state in memory) or that reset a
# connection mid-answer, ICAP calls from the script, and whether a file was
# judged by both validators at once (the fakes keep the last verdict of a
# file, not who sent each).
#
# Usage: bench/soak.sh [BUILD_DIR] [N]
#   BUILD_DIR  a build with validator and fake_transfer_server (default: build)
#   N          files per server (default 50000: 100,000 in all)
# Environment: LEASE (seconds, default 30), SEED (for $RANDOM, default the
# time), CHAOS_EVERY (seconds between faults, default 8).
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-50000}
lease=${LEASE:-30}
chaos_every=${CHAOS_EVERY:-8}
RANDOM=${SEED:-$(date +%s)}
validator=$build/bin/validator
fake=$build/tests/fakes/fake_transfer_server
for f in "$validator" "$fake"; do
  [ -x "$f" ] || { echo "soak.sh: $f is missing; build the targets validator and fake_transfer_server" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/validator-soak-XXXXXX")
pids=()
mounted=""
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

http() {  # METHOD PORT PATH: the body of the answer
  local body
  exec 3<>"/dev/tcp/127.0.0.1/$2"
  printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n' "$1" "$3" >&3
  body=$(cat <&3)
  exec 3<&-
  printf '%s\n' "${body#*$'\r\n\r\n'}"
}
# Whether process $1 blocks SIGHUP (signal 1, the lowest bit of SigBlk): it
# has reached its run, which takes SIGHUP for itself. Before that a SIGHUP
# ends it, as it ends any process; the init script waits for the same.
blocks_hup() { [ $(( 0x$(awk '/^SigBlk/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0) & 1 )) -eq 1 ]; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# ---------- the servers ----------
ports=()
for s in 0 1; do
  "$fake" --synthetic "$n" --offer-again-after "$lease" --threads 4 >"$work/fake$s.out" 2>"$work/fake$s.err" &
  pids+=($!)
  for _ in $(seq 200); do
    p=$(head -n 1 "$work/fake$s.out" 2>/dev/null || true)
    [ -n "$p" ] && break
    sleep 0.05
  done
  [ -n "$p" ] || { echo "soak.sh: fake server $s did not start" >&2; exit 1; }
  ports+=("$p")
done
printf 'Servers:\n' >"$work/node_servers.yaml"
for s in 0 1; do
  printf -- '- ID: %s\n  Name: soak%s\n  URL: http://127.0.0.1:%s\n  User: ""\n' "$s" "$s" "${ports[$s]}" \
    >>"$work/node_servers.yaml"
done

# ---------- the script: the decision follows from the file's number ----------
write_script() {  # GENERATION
  cat >"$work/script.lua" <<EOF
-- generation $1
local n = tonumber(env.Path:match("(%d+)$")) or 0
if n % 997 == 0 then while true do end end    -- runs past ScriptTimeout
if n % 101 == 0 then error("scripted failure") end
if n % 2 == 0 then update_status("ok", env.Size) else update_status("refused", 0) end
EOF
}
# The decision as the server should hold it.
expected_status() { awk '{ n = $1 + 0; print $1, (n % 997 == 0 || n % 101 == 0) ? "error" : (n % 2 == 0 ? "ok" : "refused") }'; }
write_script 1

# ---------- the validators ----------
logdir=$work/logs
mkdir -p "$logdir"
if mount -t tmpfs -o size=4m tmpfs "$logdir" 2>/dev/null; then mounted=$logdir; fi
stop_grace=5
vpids=(0 0)
start_validator() {  # INDEX
  local v=$1
  mkdir -p "$work/v$v"
  cp "$work/node_servers.yaml" "$work/v$v/node_servers.yaml"
  cat >"$work/v$v/validator.yaml" <<EOF
DropwellFileProcessingEnabled: false
Dropwell: false
LuaFilePath: "$work/script.lua"
LogConfigFilename: "$logdir/v$v.log"
ValidatorID: soak-$v
MaxRoutines: 2
ScriptTimeout: 1
StopGrace: $stop_grace
UpdateMaxInterval: 1
StatsInterval: 0
EOF
  VALIDATOR_CONFIG_PATH=$work/v$v "$validator" >/dev/null 2>>"$work/v$v.err" &
  vpids[$v]=$!
  pids+=($!)
}
start_validator 0
start_validator 1

# ---------- chaos until every file is judged ----------
declare -A injected=()
status_of() { http GET "${ports[$1]}" /debug/status; }
judged() { status_of "$1" | sed -n 's/.*"judged":\([0-9]*\).*/\1/p'; }
all_judged() { status_of 0 | grep -q '"all_judged":true' && status_of 1 | grep -q '"all_judged":true'; }

t0=$(date +%s)
rss_early=()
killed=0
hupped=0
fault_end=0
fault_server=""
while ! all_judged; do
  now=$(date +%s)
  for v in 0 1; do
    kill -0 "${vpids[$v]}" 2>/dev/null || { echo "soak.sh: validator $v ended by itself" >&2; tail "$work/v$v.err" >&2; exit 1; }
  done
  done_files=$(( $(judged 0) + $(judged 1) ))
  if [ ${#rss_early[@]} -eq 0 ] && [ "$done_files" -ge $(( n / 2 )) ]; then
    rss_early=("$(rss_kb "${vpids[0]}")" "$(rss_kb "${vpids[1]}")")
  fi
  if [ -n "$fault_server" ] && [ "$now" -ge "$fault_end" ]; then
    http POST "${ports[$fault_server]}" "/debug/fault?endpoint=poll&fault=none" >/dev/null
    fault_server=""
  fi
  if [ -z "$fault_server" ] && [ $(( RANDOM % chaos_every )) -eq 0 ]; then
    fault_server=$(( RANDOM % 2 ))
    endpoint=$([ $(( RANDOM % 2 )) -eq 0 ] && echo poll || echo update)
    case $(( RANDOM % 4 )) in
      0) kind=status:500 ;;
      1) kind=malformed ;;
      2) kind=slow:3000 ;;
      3) kind=silent ;;
    esac
    http POST "${ports[$fault_server]}" "/debug/fault?endpoint=$endpoint&fault=$kind" >/dev/null
    fault_end=$(( now + 5 + RANDOM % 16 ))
    injected["$endpoint $kind"]=$(( ${injected["$endpoint $kind"]:-0} + 1 ))
  fi
  if [ "$killed" -eq 0 ] && [ "$done_files" -ge $(( n / 4 )) ]; then
    v=$(( RANDOM % 2 ))
    kill -KILL "${vpids[$v]}"
    wait "${vpids[$v]}" 2>/dev/null || true
    start_validator "$v"
    killed=1
    injected["validator SIGKILL + restart"]=1
  fi
  hup_target=${vpids[$(( RANDOM % 2 ))]}
  if [ "$hupped" -eq 0 ] && [ "$done_files" -ge $(( n )) ] && blocks_hup "$hup_target"; then
    write_script 2
    kill -HUP "$hup_target"
    hupped=1
    injected["SIGHUP with a new script"]=1
  fi
  sleep 1
done
t1=$(date +%s)
rss_late=("$(rss_kb "${vpids[0]}")" "$(rss_kb "${vpids[1]}")")

# ---------- the stop ----------
stops=()
for v in 0 1; do
  s0=$(date +%s.%N)
  kill -TERM "${vpids[$v]}"
  wait "${vpids[$v]}" 2>/dev/null || true
  stops+=("$(awk -v a="$s0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')")
done

# ---------- the checks ----------
failures=0
lost=0
wrong=0
resent=0
for s in 0 1; do
  http GET "${ports[$s]}" /debug/verdicts | awk 'NR > 1 && $2 != "files," { print $1, $2 }' | sort >"$work/got$s"
  seq 1 "$n" | expected_status | sort >"$work/want$s"
  lost_here=$(grep -c ' (no$' "$work/got$s" || true)
  lost=$(( lost + lost_here ))
  wrong=$(( wrong + $(comm -13 "$work/got$s" "$work/want$s" | wc -l) - lost_here ))
  received=$(status_of "$s" | sed -n 's/.*"verdicts_received":\([0-9]*\).*/\1/p')
  resent=$(( resent + received - n ))
done
[ "$lost" -eq 0 ] || failures=$(( failures + 1 ))
[ "$wrong" -eq 0 ] || failures=$(( failures + 1 ))
mem_ok=yes
for v in 0 1; do
  early=${rss_early[$v]:-0} late=${rss_late[$v]:-0}
  if [ "$early" -gt 0 ] && [ $(( late * 100 )) -gt $(( early * 120 )) ]; then mem_ok=no; fi
done
[ "$mem_ok" = yes ] || failures=$(( failures + 1 ))
for t in "${stops[@]}"; do
  awk -v t="$t" -v g="$stop_grace" 'BEGIN { exit !(t <= g + 5) }' || failures=$(( failures + 1 ))
done

echo "soak: $(( 2 * n )) files on 2 servers, 2 validators, $(( t1 - t0 )) s until all were judged"
echo "faults injected:"
for k in "${!injected[@]}"; do printf '  %-28s %s\n' "$k" "${injected[$k]}"; done | sort
echo "log directory: $([ -n "$mounted" ] && echo "4 MiB tmpfs (filled: $(df --output=pcent "$logdir" | tail -1 | tr -d ' '))" || echo "plain directory (no tmpfs: not permitted here)")"
echo "verdicts resent (received beyond one per file): $resent"
echo "wrong final verdicts: $wrong"
echo "lost (no final verdict): $lost"
echo "stop after the soak: ${stops[0]} s and ${stops[1]} s (limit $(( stop_grace + 5 )) s)"
echo "memory (RSS KiB at half / at the end): v0 ${rss_early[0]:-?} / ${rss_late[0]}, v1 ${rss_early[1]:-?} / ${rss_late[1]} (within 20 %: $mem_ok)"
[ "$failures" -eq 0 ] && echo "soak: passed" || { echo "soak: FAILED ($failures checks)"; exit 1; }
