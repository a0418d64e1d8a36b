#!/usr/bin/env bash
# Chaos soak of both modes at once: two fake transfer servers and one fake
# package server offering TOTAL synthetic files between them (two fifths on
# each transfer server, the rest on the package server); two validators with
# different ValidatorIDs polling both transfer servers (a file handed out is
# not offered again for LEASE seconds unless a verdict comes, so each file is
# leased to one validator at a time) and a third validator in package-server
# mode. The script's verdict follows from the file's number: some files fail
# with a Lua error, some run past ScriptTimeout, some are scanned over ICAP
# by the private c-icap and clamd of scripts/scanner (a fifth of the samples
# they scan carry the scanner's test marker and are refused as infected), the
# rest are accepted or refused by the number's parity.
#
# The files scanned with n % 50 == 17 go to an ICAP URL that refuses
# connections: the script's decision on a failed scan (error, "scan failed")
# is their expected verdict.
#
# While it runs, at random, at most one at a time on each server: a transfer
# server's poll or update endpoint answers 500, answers malformed JSON,
# resets the connection in the middle of its answer (after taking the
# request), becomes slow, or silent for 5 to 20 s; a transfer server is
# stopped and started again on the same port, keeping its state (--state);
# the package server's listing, report or token endpoint answers 500, resets
# the connection in the middle of its answer, becomes slow or silent; the
# package server is stopped and started again, keeping its files' states and
# verdicts but not the tokens it issued. Once: the token endpoint fails for
# 5 s (tokens live TOKEN_LIFETIME seconds, so the validator needs one then),
# one transfer validator is killed with SIGKILL and started again, one
# validator gets SIGHUP with a new script text (same decisions), the scanner
# (c-icap and clamd) is stopped for 10 s and started again on a new port
# (files scanned meanwhile get the script's verdict on a failed scan, which
# the check accepts for them and counts). Where the machine allows it, the
# log directory is a 4 MiB tmpfs, so it fills up.
#
# At the end: every file has a final verdict at its server, equal to the
# script's decision for it; no file was judged by both transfer validators
# (the fakes count final verdicts from two validators); each validator stops
# within its StopGrace plus 5 s (30 s more when a silent fault is in force
# at the stop); each validator's heap in use (the metric
# validator_heap_in_use_bytes: what live allocations hold) at the end is
# within 20 % (plus 2 MiB) of the one read once a tenth of the files had been
# judged since it started. The resident size is shown, not checked: a large
# backlog of verdicts sent again after an update failure leaves freed memory
# that the allocator may keep (up to 4 MiB of free top per arena, see
# util/allocator.h; the memory of a whole backlog is trimmed once it is
# delivered).
# $work/rss has the resident sizes second by second. A one-screen summary
# follows (files, faults injected by kind, verdicts resent, verdicts from a
# validator without the lease, duplicates, judged by both, lost); exit status
# 1 when a check fails.
#
# Not covered here: a script that fails while an ICAP answer is under way,
# ICAP over TLS, a package server that loses what it was told (its restart
# keeps every verdict), a transfer server that forgets leases.
#
# Usage: bench/soak.sh [BUILD_DIR] [TOTAL]
#   BUILD_DIR  a build with validator, fake_transfer_server and
#              fake_package_server (default: build)
#   TOTAL      files in all (default 100000)
# Environment: LEASE (seconds, default 60), SEED (for $RANDOM, default the
# time), CHAOS_EVERY (mean seconds between faults, default 2),
# TOKEN_LIFETIME (seconds, default 4), SOAK_LIMIT (seconds the files may take
# to be judged, default 3600), FILE_MS (milliseconds each script waits, so
# that the files flow while the faults come rather than within the first
# seconds; default 5), ICAP=0 to leave the scanner out. To aim the
# chaos: TRANSFER_FAULTS (the transfer fakes' fault kinds, taken in turn,
# default "reset silent status:500 slow:3000 malformed"), TRANSFER_ENDPOINTS
# (default "poll update"), PACKAGE_FAULTS (ENDPOINT=KIND, taken in turn),
# RESTARTS=0 (no server restarts), PACKAGE_CHAOS=0 (no package server faults);
# KEEP=1 keeps the work directory and logs of a run that passed, BEFORE_STOP
# a command run with the validators' process ids before they are stopped.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
total=${2:-100000}
lease=${LEASE:-60}
chaos_every=${CHAOS_EVERY:-2}
token_lifetime=${TOKEN_LIFETIME:-4}
limit=${SOAK_LIMIT:-3600}
file_ms=${FILE_MS:-5}
RANDOM=${SEED:-$(date +%s)}
validator=$build/bin/validator
fake=$build/tests/fakes/fake_transfer_server
fake_package=$build/tests/fakes/fake_package_server
for f in "$validator" "$fake" "$fake_package"; do
  [ -x "$f" ] || { echo "soak.sh: $f is missing; build validator, fake_transfer_server and fake_package_server" >&2; exit 1; }
done
per_transfer=$(( total * 2 / 5 ))
per_package=$(( total - 2 * per_transfer ))

work=$(mktemp -d "${TMPDIR:-/tmp}/validator-soak-XXXXXX")
pids=()
mounted=""
scanner_dir=""
passed=0
cleanup() {
  exec 2>/dev/null  # not the shell's word on each process killed here
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$scanner_dir" ] || "$root/scripts/scanner" stop "$scanner_dir" 2>/dev/null || true
  [ "$passed" = 1 ] && [ "${KEEP:-0}" = 0 ] || [ -z "$mounted" ] || cp -r "$mounted" "$work/logs-kept" 2>/dev/null || true
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
  if [ "$passed" = 1 ] && [ "${KEEP:-0}" = 0 ]; then rm -rf "$work"; else echo "soak.sh: what the run left is kept in $work"; fi
}
trap cleanup EXIT

http() {  # METHOD PORT PATH: the body of the answer; nothing when the port is closed
  local answer
  answer=$( (exec 3<>"/dev/tcp/127.0.0.1/$2" &&
    printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n' "$1" "$3" >&3 &&
    cat <&3) 2>/dev/null) || true
  printf '%s\n' "${answer#*$'\r\n\r\n'}"
}
counter() {  # PORT NAME: a counter of the fake's /debug/status (0 when it does not answer)
  local v
  v=$(http GET "$1" /debug/status | sed -n "s/.*\"$2\":\\([0-9]*\\).*/\\1/p")
  echo "${v:-0}"
}
set_fault() { http POST "$1" "/debug/fault?endpoint=$2&fault=$3" >/dev/null; }
# Whether process $1 blocks SIGHUP (signal 1, the lowest bit of SigBlk): it
# has reached its run, which takes SIGHUP for itself. Before that a SIGHUP
# ends it, as it ends any process; the init script waits for the same.
blocks_hup() { [ $(( 0x$(awk '/^SigBlk/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0) & 1 )) -eq 1 ]; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Validator V's heap in use in KiB, from its metrics; nothing when it does not answer.
heap_kb() {
  http GET "${mports[$1]}" /metrics | awk '/^validator_heap_in_use_bytes / { printf "%d\n", $2 / 1024 }'
}
# Waits for the port a fake prints first on FILE; prints it.
port_of() {
  local p=""
  for _ in $(seq 400); do
    p=$(head -n 1 "$1" 2>/dev/null || true)
    [ -n "$p" ] && break
    sleep 0.05
  done
  [ -n "$p" ] || { echo "soak.sh: a fake server did not start: $(cat "${1%.out}.err")" >&2; exit 1; }
  echo "$p"
}

# ---------- the servers ----------
# Transfer server S: its first start takes any free port, a restart the same
# one, and goes on from the state saved when it stopped. The fakes have
# threads enough to answer this script while a silent or slow fault holds
# every request of the validators.
ports=(0 0)
fake_pids=(0 0)
start_fake() {  # S
  local s=$1
  "$fake" --port "${ports[$s]}" --synthetic "$per_transfer" --offer-again-after "$lease" --threads 16 \
    --state "$work/fake$s.state" >"$work/fake$s.out" 2>>"$work/fake$s.err" &
  fake_pids[$s]=$!
  pids+=($!)
  ports[$s]=$(port_of "$work/fake$s.out")
}
restart_fake() {  # S
  kill -TERM "${fake_pids[$1]}"
  wait "${fake_pids[$1]}" 2>/dev/null || true
  start_fake "$1"
}
start_fake 0
start_fake 1
printf 'Servers:\n' >"$work/node_servers.yaml"
for s in 0 1; do
  printf -- '- ID: %s\n  Name: soak%s\n  URL: http://127.0.0.1:%s\n  User: ""\n' "$s" "$s" "${ports[$s]}" \
    >>"$work/node_servers.yaml"
done

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/client.pem" 2>/dev/null
openssl pkey -in "$work/client.pem" -pubout -out "$work/client.pub.pem"
pport=0
package_pid=0
start_package() {
  "$fake_package" --port "$pport" --public-key "$work/client.pub.pem" --client-id soak-client \
    --synthetic "$per_package" --offer-again-after "$lease" --token-lifetime "$token_lifetime" --threads 16 \
    --state "$work/package.state" >"$work/package.out" 2>>"$work/package.err" &
  package_pid=$!
  pids+=($!)
  pport=$(port_of "$work/package.out")
}
restart_package() {
  kill -TERM "$package_pid"
  wait "$package_pid" 2>/dev/null || true
  start_package
}
start_package

# ---------- the scanner and its samples ----------
icap_url=""
samples=$work/samples
mkdir -p "$samples"
if [ "${ICAP:-1}" != 0 ]; then
  scanner_dir=$work/scanner
  if icap_url=$("$root/scripts/scanner" start "$scanner_dir" 2>"$work/scanner.err"); then
    echo "$icap_url" >"$work/icap_url"
    marker=$("$root/scripts/scanner" marker)
    for k in $(seq 0 39); do
      head -c 3000 /dev/urandom | base64 >"$samples/s$k"
      [ $(( k % 5 )) -ne 0 ] || printf '%s\n' "$marker" >>"$samples/s$k"
    done
  else
    icap_url=""
    scanner_dir=""
    echo "soak.sh: no scanner ($(tail -n 1 "$work/scanner.err")); the ICAP share is left out" >&2
  fi
fi

# ---------- the script: the decision follows from the file's number ----------
write_script() {  # GENERATION
  cat >"$work/script.lua" <<EOF
-- generation $1
local ACCEPT, REFUSE = "ok", "refused"
if env.PackageId then ACCEPT, REFUSE = "completed", "error" end
local n = tonumber(env.Path:match("(%d+)$")) or 0
if $file_ms > 0 then require("socket").sleep($file_ms / 1000) end  -- the run lasts while the faults come
if n % 4999 == 0 then while true do end end   -- runs past ScriptTimeout
if n % 101 == 0 then error("scripted failure") end
local scanned = n % 50 == 7 or n % 50 == 17
local url = ""
if scanned then
  local u = io.open("$work/icap_url")  -- the scanner's URL changes when it restarts
  if u then url = u:read("*l") or "" u:close() end
  if url ~= "" and n % 50 == 17 then url = "icap://127.0.0.1:1/virus_scan" end  -- refuses
end
if url ~= "" then
  if n % 50 == 7 then  -- when each scan starts, for the check to know which met the scanner's outage
    local note = io.open("$work/scans", "a")
    if note then
      note:write(env.PackageId and "package " or "transfer ", n, " ", os.time(), "\n")
      note:close()
    end
  end
  local icap = require("icap")
  local ltn12 = require("ltn12")
  icap.TIMEOUT = 20
  local f = assert(io.open("$samples/s" .. (math.floor(n / 50) % 40), "rb"))
  local request = icap.reqmod(url, f)
  request.headers = { allow = 204, preview = 4096 }
  request.sink = ltn12.sink.null()
  local ok, result = icap.request(request)
  pcall(f.close, f)  -- the request closes it once it has read it all
  local verdict, finding = icap.verdict(ok and result, not ok and result)
  if verdict == "infected" then update_status("error", 0, "infected: " .. finding) return end
  if verdict ~= "clean" then update_status("error", 0, "scan failed: " .. tostring(finding)) return end
end
if n % 2 == 0 then update_status(ACCEPT, env.Size or 0) else update_status(REFUSE, 0) end
EOF
}
write_script 1
# The decision as the server should hold it: "N STATUS" for each N on input.
expected_status() {  # KIND (transfer or package)
  awk -v kind="$1" -v icap="$([ -n "$icap_url" ] && echo 1 || echo 0)" '{
    n = $1 + 0
    ok = kind == "package" ? "processing_completed" : "ok"
    no = kind == "package" ? "processing_failed" : "refused"
    err = kind == "package" ? "processing_failed" : "error"
    if (n % 4999 == 0 || n % 101 == 0) s = err
    else if (icap && n % 50 == 7 && int(n / 50) % 40 % 5 == 0) s = err
    else if (icap && n % 50 == 17) s = err
    else s = n % 2 == 0 ? ok : no
    print $1, s
  }'
}

# ---------- the validators: 0 and 1 on the transfer servers, 2 on the package server ----------
logdir=$work/logs
mkdir -p "$logdir"
if mount -t tmpfs -o size=4m tmpfs "$logdir" 2>/dev/null; then mounted=$logdir; fi
stop_grace=5
vpids=(0 0 0)
mports=(0 0 0)  # each validator's metrics endpoint
# A port on 127.0.0.1 that nothing listens on (now).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$(( 20000 + RANDOM % 40000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "soak.sh: no free port for a metrics endpoint" >&2
  exit 1
}
start_validator() {  # INDEX
  local v=$1
  mkdir -p "$work/v$v"
  mports[$v]=$(free_port)
  cat >"$work/v$v/validator.yaml" <<EOF
LuaFilePath: "$work/script.lua"
LogConfigFilename: "$logdir/v$v.log"
ValidatorID: soak-$v
MaxRoutines: 2
ScriptTimeout: 3
StopGrace: $stop_grace
UpdateMaxInterval: 1
StatsInterval: 0
MetricsAddress: "127.0.0.1:${mports[$v]}"
EOF
  if [ "$v" -lt 2 ]; then
    cp "$work/node_servers.yaml" "$work/v$v/node_servers.yaml"
    printf 'DropwellFileProcessingEnabled: false\nDropwell: false\n' >>"$work/v$v/validator.yaml"
  else
    cat >>"$work/v$v/validator.yaml" <<EOF
DropwellURL: "http://127.0.0.1:$pport"
DropwellAPIClientID: soak-client
DropwellAPIClientPrivateKeyFile: "$work/client.pem"
ReportWindow: 1
EOF
  fi
  VALIDATOR_CONFIG_PATH=$work/v$v "$validator" >/dev/null 2>>"$work/v$v.err" &
  vpids[$v]=$!
  pids+=($!)
}

judged_all() { echo $(( $(counter "${ports[0]}" judged) + $(counter "${ports[1]}" judged) + $(counter "$pport" judged) )); }
all_judged() {
  local p
  for p in "${ports[0]}" "${ports[1]}" "$pport"; do
    http GET "$p" /debug/status | grep -q '"all_judged":true' || return 1
  done
}

declare -A injected=()
count_fault() { injected["$1"]=$(( ${injected["$1"]:-0} + ${2:-1} )); }  # KIND [COUNT]
# Memory: sampled once a tenth of the files were judged since a validator
# started, and at the end; the resident size also every second.
rss_start=(0 0 0)
heap_start=(0 0 0)
rss_peak=(0 0 0)
judged_at_start=(0 0 0)
for v in 0 1 2; do start_validator "$v"; done

# ---------- chaos until every file is judged ----------
t0=$(date +%s)
killed=0 hupped=0
token_outage=0  # 1 while the token endpoint fails, 2 after
token_requests_before=0
declare -A fault_until=()  # port -> when the fault set on that server ends
declare -A fault_kind=()   # port -> that fault, as "ENDPOINT KIND"
read -r -a transfer_kinds <<<"${TRANSFER_FAULTS:-reset silent status:500 slow:3000 malformed}"
transfer_turn=0
read -r -a transfer_endpoints <<<"${TRANSFER_ENDPOINTS:-poll update}"
read -r -a package_faults <<<"${PACKAGE_FAULTS:-listing=silent report=json:500 listing=reset token=reset \
listing=slow:3000 report=reset report=silent listing=json:500 report=slow:3000}"
package_turn=0
scanner_state=0  # 0 before its outage, 1 stopped, 2 started again
outage_from=0 outage_to=0
while ! all_judged; do
  now=$(date +%s)
  [ $(( now - t0 )) -lt "$limit" ] || { echo "soak.sh: not every file was judged within $limit s" >&2; exit 1; }
  for v in 0 1 2; do
    kill -0 "${vpids[$v]}" 2>/dev/null || { echo "soak.sh: validator $v ended by itself" >&2; tail "$work/v$v.err" >&2; exit 1; }
  done
  done_files=$(judged_all)
  rss_now=("$(rss_kb "${vpids[0]}")" "$(rss_kb "${vpids[1]}")" "$(rss_kb "${vpids[2]}")")
  echo "$(( now - t0 )) $done_files ${rss_now[*]}" >>"$work/rss"
  for v in 0 1 2; do [ "${rss_now[$v]}" -le "${rss_peak[$v]}" ] || rss_peak[$v]=${rss_now[$v]}; done
  for v in 0 1 2; do
    if [ "${heap_start[$v]}" -eq 0 ] && [ "$done_files" -ge $(( judged_at_start[v] + total / 10 )) ]; then
      heap_start[$v]=$(heap_kb "$v")
      heap_start[$v]=${heap_start[$v]:-0}
      rss_start[$v]=$(rss_kb "${vpids[$v]}")
    fi
  done
  # Each server has at most one fault at a time; the three servers at once.
  for p in "${!fault_until[@]}"; do
    [ "$now" -ge "${fault_until[$p]}" ] || continue
    set_fault "$p" any none
    unset "fault_until[$p]" "fault_kind[$p]"
    if [ "$p" = "$pport" ] && [ "$token_outage" -eq 1 ]; then
      token_outage=2
      count_fault "package token endpoint 500 for 5 s: token requests refused" \
        $(( $(counter "$pport" token_requests) - token_requests_before ))
    fi
  done
  # A third into the package server's files, while its validator still lists.
  if [ "$token_outage" -eq 0 ] && [ -z "${fault_until[$pport]:-}" ] &&
    [ "$(counter "$pport" judged)" -ge $(( per_package / 3 )) ]; then
    token_requests_before=$(counter "$pport" token_requests)
    set_fault "$pport" token json:500
    fault_until[$pport]=$(( now + 5 ))
    fault_kind[$pport]="token json:500"
    token_outage=1
  fi
  # Where and when at random; the kinds of each server in turn, so that a
  # run meets every one.
  if [ $(( RANDOM % chaos_every )) -eq 0 ]; then
    r=$(( RANDOM % 10 ))
    s=$(( RANDOM % 2 ))
    if [ "$r" -le 4 ] && [ -z "${fault_until[${ports[$s]}]:-}" ]; then
      endpoint=${transfer_endpoints[$(( RANDOM % ${#transfer_endpoints[@]} ))]}
      kind=${transfer_kinds[$(( transfer_turn++ % ${#transfer_kinds[@]} ))]}
      set_fault "${ports[$s]}" "$endpoint" "$kind"
      fault_until[${ports[$s]}]=$(( now + 5 + RANDOM % 16 ))
      fault_kind[${ports[$s]}]="$endpoint $kind"
      count_fault "transfer $endpoint $kind"
    elif [ "$r" -ge 5 ] && [ "$r" -le 6 ] && [ "${RESTARTS:-1}" != 0 ] && [ -z "${fault_until[${ports[$s]}]:-}" ]; then
      restart_fake "$s"
      count_fault "transfer server restart"
    elif [ "$r" -ge 7 ] && [ "$r" -le 8 ] && [ "${PACKAGE_CHAOS:-1}" != 0 ] && [ -z "${fault_until[$pport]:-}" ]; then
      f=${package_faults[$(( package_turn++ % ${#package_faults[@]} ))]}
      set_fault "$pport" "${f%%=*}" "${f#*=}"
      fault_until[$pport]=$(( now + 5 + RANDOM % 16 ))
      fault_kind[$pport]="${f%%=*} ${f#*=}"
      count_fault "package ${f%%=*} ${f#*=}"
    elif [ "$r" -eq 9 ] && [ "${PACKAGE_CHAOS:-1}" != 0 ] && [ "${RESTARTS:-1}" != 0 ] &&
      [ -z "${fault_until[$pport]:-}" ]; then
      restart_package
      count_fault "package server restart (tokens forgotten)"
    fi
  fi
  # The scanner, once, for 10 s; it comes back on another port.
  if [ -n "$scanner_dir" ] && [ "$scanner_state" -eq 0 ] && [ "$done_files" -ge $(( total * 2 / 5 )) ]; then
    outage_from=$(date +%s)
    "$root/scripts/scanner" stop "$scanner_dir" 2>>"$work/scanner.err"
    scanner_state=1
    count_fault "scanner (c-icap + clamd) stopped for 10 s"
  elif [ "$scanner_state" -eq 1 ] && [ "$now" -ge $(( outage_from + 10 )) ]; then
    icap_url=$("$root/scripts/scanner" start "$scanner_dir" 2>>"$work/scanner.err") ||
      { echo "soak.sh: the scanner did not start again: $(tail -n 1 "$work/scanner.err")" >&2; exit 1; }
    echo "$icap_url" >"$work/icap_url.new"
    mv "$work/icap_url.new" "$work/icap_url"
    outage_to=$(date +%s)
    scanner_state=2
  fi
  if [ "$killed" -eq 0 ] && [ "$done_files" -ge $(( total / 4 )) ]; then
    v=$(( RANDOM % 2 ))
    kill -KILL "${vpids[$v]}"
    wait "${vpids[$v]}" 2>/dev/null || true
    start_validator "$v"
    rss_start[$v]=0
    heap_start[$v]=0
    rss_peak[$v]=0
    judged_at_start[$v]=$done_files
    killed=1
    count_fault "validator SIGKILL + restart"
  fi
  hup_target=${vpids[$(( RANDOM % 3 ))]}
  if [ "$hupped" -eq 0 ] && [ "$done_files" -ge $(( total / 2 )) ] && blocks_hup "$hup_target"; then
    write_script 2
    kill -HUP "$hup_target"
    hupped=1
    count_fault "SIGHUP with a new script"
  fi
  sleep 1
done
t1=$(date +%s)
[ "$scanner_state" -ne 1 ] || outage_to=$t1  # all were judged while it was down
rss_end=("$(rss_kb "${vpids[0]}")" "$(rss_kb "${vpids[1]}")" "$(rss_kb "${vpids[2]}")")
heap_end=("$(heap_kb 0)" "$(heap_kb 1)" "$(heap_kb 2)")

# BEFORE_STOP: a command run here with the validators' process ids (to look
# inside them before they stop).
[ -z "${BEFORE_STOP:-}" ] || $BEFORE_STOP "${vpids[@]}" >"$work/before_stop.out" 2>&1 || true

# ---------- the stop ----------
# The faults in force stay. A silent server holds the stop longer, as
# designed: a transfer poll under way is completed first (its client gives
# up after 20 s without a byte) and the final send is abandoned after 10 s.
stop_limit=$(( stop_grace + 5 ))
in_force=""
for p in "${!fault_kind[@]}"; do
  in_force+="${in_force:+, }${fault_kind[$p]}"
  case ${fault_kind[$p]} in *silent*) stop_limit=$(( stop_grace + 5 + 30 )) ;; esac
done
stops=()
for v in 0 1 2; do
  s0=$(date +%s.%N)
  kill -TERM "${vpids[$v]}"
  wait "${vpids[$v]}" 2>/dev/null || true
  stops+=("$(awk -v a="$s0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')")
done

# ---------- the checks ----------
failures=0 lost=0 wrong=0 package_resent=0 without_lease=0 after_final=0 by_two=0 outage_scans=0
# The files whose scan started while the scanner was down, or up to a
# ScriptTimeout before (a scan under way when it stopped), as the script
# noted them: "KIND N". Their scans may fail, and the script's verdict on that
# (or the daemon's on a script that ran out of time) is an error.
touch "$work/scans"
awk -v from="$(( outage_from - 4 ))" -v to="$outage_to" '$3 >= from && $3 <= to + 1 { print $1, $2 }' \
  "$work/scans" >"$work/scan_outage"
for s in 0 1 2; do
  if [ "$s" -lt 2 ]; then
    port=${ports[$s]} kind=transfer n=$per_transfer
    # FILE STATUS ...; "(no verdict)" for a file without one. A description
    # may run over several lines (a script's traceback).
    http GET "$port" /debug/verdicts | awk 'NR > 1 && $1 ~ /^[0-9]+$/ && $2 != "files," { print $1, $2 }' |
      sort >"$work/got$s"
    without_lease=$(( without_lease + $(counter "$port" verdicts_without_lease) ))
    after_final=$(( after_final + $(counter "$port" verdicts_after_final) ))
    by_two=$(( by_two + $(counter "$port" judged_by_two) ))
  else
    port=$pport kind=package n=$per_package
    # f-N STATUS ...: only files that were reported.
    http GET "$port" /debug/verdicts | awk 'NR > 1 && $1 ~ /^f-/ { print substr($1, 3), $2 }' | sort >"$work/got$s"
  fi
  seq 1 "$n" | expected_status "$kind" >"$work/want$s"
  # LOST WRONG OUTAGE: files without a final verdict, with another than the
  # script's, and with the script's verdict on a failed scan while the
  # scanner was down.
  read -r l w o < <(awk -v kind="$kind" -v err="$([ "$kind" = package ] && echo processing_failed || echo error)" '
    FILENAME == ARGV[1] { if ($1 == kind) down[$2] = 1; next }
    FILENAME == ARGV[2] { got[$1] = $2; next }
    {
      if (!($1 in got) || got[$1] == "(no") lost++
      else if (got[$1] == $2) next
      else if (($1 in down) && got[$1] == err) outage++
      else wrong++
    }
    END { print lost + 0, wrong + 0, outage + 0 }' "$work/scan_outage" "$work/got$s" "$work/want$s")
  lost=$(( lost + l )) wrong=$(( wrong + w )) outage_scans=$(( outage_scans + o ))
  [ "$s" -lt 2 ] || package_resent=$(counter "$port" verdicts_after_final)
done
[ "$lost" -eq 0 ] || failures=$(( failures + 1 ))
[ "$wrong" -eq 0 ] || failures=$(( failures + 1 ))
[ "$by_two" -eq 0 ] || failures=$(( failures + 1 ))
mem_ok=yes
for v in 0 1 2; do
  [ "${heap_start[$v]}" -gt 0 ] || continue
  if [ -z "${heap_end[$v]}" ] || [ $(( heap_end[v] * 100 )) -gt $(( heap_start[v] * 120 + 2048 * 100 )) ]; then
    mem_ok=no
  fi
done
[ "$mem_ok" = yes ] || failures=$(( failures + 1 ))
for t in "${stops[@]}"; do
  awk -v t="$t" -v limit="$stop_limit" 'BEGIN { exit !(t <= limit) }' || failures=$(( failures + 1 ))
done

echo "soak: $total files ($per_transfer on each of 2 transfer servers, $per_package on the package server), 3 validators, $(( t1 - t0 )) s until all were judged"
echo "ICAP: $([ -n "$icap_url" ] && echo "$(( total / 50 )) files (n % 50 == 7) scanned by c-icap + clamd, a fifth of them infected; $(( total / 50 )) (n % 50 == 17) sent to a URL that refuses; $outage_scans failed scans while the scanner was down" || echo "left out")"
echo "faults injected:"
for k in "${!injected[@]}"; do printf '  %-58s %s\n' "$k" "${injected[$k]}"; done | sort
echo "log directory: $([ -n "$mounted" ] && echo "4 MiB tmpfs (filled: $(df --output=pcent "$logdir" | tail -1 | tr -d ' '))" || echo "plain directory (no tmpfs: not permitted here)")"
echo "verdicts resent (final verdicts for a file already judged): $(( after_final + package_resent )) (transfer $after_final, package $package_resent)"
echo "verdicts from a validator that did not hold the file's lease: $without_lease"
echo "files judged by both transfer validators: $by_two"
echo "wrong final verdicts: $wrong"
echo "lost (no final verdict): $lost"
echo "stop after the soak: ${stops[0]} s, ${stops[1]} s, ${stops[2]} s (limit $stop_limit s; faults in force: ${in_force:-none})"
# A validator started again near the end may not see a tenth of the files.
mem_text() {  # START END [PEAK]
  local start=$1
  [ "$start" -gt 0 ] || start="(too late to sample)"
  local peak=${3:-}
  [ "$peak" != 0 ] || peak="-"
  echo "$start${peak:+ / $peak} / ${2:-?}"
}
echo "heap in use (KiB after a tenth / at the end): v0 $(mem_text "${heap_start[0]}" "${heap_end[0]}"), v1 $(mem_text "${heap_start[1]}" "${heap_end[1]}"), package $(mem_text "${heap_start[2]}" "${heap_end[2]}") (within 20 % + 2 MiB: $mem_ok)"
echo "resident (KiB after a tenth / peak / at the end): v0 $(mem_text "${rss_start[0]}" "${rss_end[0]}" "${rss_peak[0]}"), v1 $(mem_text "${rss_start[1]}" "${rss_end[1]}" "${rss_peak[1]}"), package $(mem_text "${rss_start[2]}" "${rss_end[2]}" "${rss_peak[2]}")"
[ "$failures" -eq 0 ] || { echo "soak: FAILED ($failures checks)"; exit 1; }
passed=1
echo "soak: passed"
