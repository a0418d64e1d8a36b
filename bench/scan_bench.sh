#!/usr/bin/env bash
# Virus scanning as a site with clamd on the same host does it: a mix of
# files (600 of 4 KiB, 300 of 64 KiB, 90 of 1 MiB, 10 of 8 MiB: 1,000 files,
# 192 MB of random bytes, made at run time) judged by the validator in
# transfer-server mode (2 workers) against the fake transfer server, each way
# in turn on the same files, against the scanner of scripts/scanner (one
# clamd behind c-icap, listening on its own unix socket and on 127.0.0.1):
#   clamd by descriptor   examples/clamd-scan.lua, unix socket (zFILDES)
#   clamd streamed, TCP   examples/clamd-scan.lua, tcp://127.0.0.1 (zINSTREAM)
#   ICAP virus_scan       examples/icap-scan.lua to c-icap's virus_scan (preview 4096)
#   ICAP avscan           examples/icap-scan.lua to c-icap's avscan
# and clamd's own client as the reference, on the same files:
#   clamdscan --multiscan --fdpass    (clamd reads the files itself)
#   clamdscan --stream, two at once   (each half of the files, over TCP)
# Each row: the wall time from the validator's start until the server holds a
# verdict for every file (for clamdscan, its run), the CPU time of the
# validator (or clamdscan), of clamd and of c-icap, and the ratios the goals
# name: each clamd way's rate over its clamdscan reference's.
#
# Usage: bench/scan_bench.sh [BUILD_DIR] [ROUNDS]
#   BUILD_DIR  a build with validator and fake_transfer_server (default build)
#   ROUNDS     runs of each way, taken in turns; the best wall time counts
#              (default 2)
# Environment: SCALE (divides the count of each kind of file, default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-2}
scale=${SCALE:-1}
validator=$build/bin/validator
fake=$build/tests/fakes/fake_transfer_server
for f in "$validator" "$fake"; do
  [ -x "$f" ] || { echo "scan_bench.sh: $f is missing; build the targets validator and fake_transfer_server" >&2; exit 1; }
done
command -v clamdscan >/dev/null || { echo "scan_bench.sh: clamdscan is missing; run scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d)
scanner_dir=$work/scanner
fake_pid=""
validator_pid=""
cleanup() {
  [ -n "$validator_pid" ] && kill -TERM "$validator_pid" 2>/dev/null && wait "$validator_pid" 2>/dev/null
  [ -n "$fake_pid" ] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  "$root/scripts/scanner" stop "$scanner_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) of process $1 and its reaped children.
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15 + $16 + $17) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU seconds of every process of session $1 (a scanner started by setsid).
cpu_of_session() {
  local sid=$1
  # One line per process; a process that ends meanwhile is left out.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v sid="$sid" -v t="$ticks" '
    {
      line = $0; sub(/^.*\) /, "", line); split(line, s, " ")
      # s[1] is the state (field 3): the session is field 6; utime, stime and
      # those of reaped children 14 to 17
      if (s[4] == sid) total += s[12] + s[13] + s[14] + s[15]
    }
    END { printf "%.2f", total / t }'
}

echo "scan_bench: making the files (600 x 4 KiB, 300 x 64 KiB, 90 x 1 MiB, 10 x 8 MiB, divided by $scale)" >&2
files=$work/files
mkdir -p "$files"
make_files() {  # COUNT BYTES
  local i n=$(($1 / scale))
  for i in $(seq 1 "$n"); do head -c "$2" /dev/urandom >"$files/f-$2-$i.bin"; done
}
make_files 600 4096
make_files 300 65536
make_files 90 1048576
make_files 10 8388608
count=$(ls "$files" | wc -l)
bytes=$(du -sb "$files" | cut -f1)
find "$files" -type f >"$work/list"
split -n l/2 "$work/list" "$work/half."

icap_url=$("$root/scripts/scanner" start "$scanner_dir" 2>"$work/scanner.err")
read -r clamd_unix clamd_tcp < <("$root/scripts/scanner" clamd "$scanner_dir")
scan_max=$("$root/scripts/scanner" limits)
clamd_sid=$(cat "$scanner_dir/clamd.run")
cicap_sid=$(cat "$scanner_dir/c-icap.run")
# clamdscan's configurations: the local socket, and TCP alone.
printf 'LocalSocket %s\n' "${clamd_unix#unix:}" >"$work/clamdscan-unix.conf"
tcp=${clamd_tcp#tcp://}
printf 'TCPSocket %s\nTCPAddr %s\n' "${tcp##*:}" "${tcp%:*}" >"$work/clamdscan-tcp.conf"

# run_validator NAME POLICY VAR=VALUE...: prints "wall validator_cpu"
run_validator() {
  local dir=$work/$1 policy=$2 port="" t0 t1 cpu
  shift 2
  mkdir -p "$dir"
  "$fake" --dir "$files" --exit-when-judged >"$dir/fake.out" 2>"$dir/fake.err" &
  fake_pid=$!
  for _ in $(seq 200); do
    port=$(head -n 1 "$dir/fake.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "scan_bench.sh: the fake transfer server did not start" >&2; exit 1; }
  cat >"$dir/validator.yaml" <<CONF
DropwellFileProcessingEnabled: false
Dropwell: false
LuaFilePath: "$policy"
LogConfigFilename: "$dir/validator.log"
ValidatorID: bench-validator
MaxRoutines: 2
UpdateBatchSize: 25
UpdateMaxInterval: 1
CONF
  printf 'Servers:\n- ID: 0\n  Name: bench\n  URL: http://127.0.0.1:%s\n  User: ""\n' "$port" >"$dir/node_servers.yaml"
  t0=$(now)
  env "$@" VALIDATOR_SCAN_MAX_BYTES="$scan_max" VALIDATOR_CONFIG_PATH="$dir" KEDRA_DROPWELL=false "$validator" \
    >"$dir/validator.out" 2>&1 &
  validator_pid=$!
  wait "$fake_pid"
  t1=$(now)
  fake_pid=""
  cpu=$(cpu_of "$validator_pid")
  kill -TERM "$validator_pid"
  wait "$validator_pid" || true
  validator_pid=""
  local judged errors
  judged=$(grep -c 'msg="Updating status".*Status=\(ok\|error\)' "$dir/validator.log" || true)
  errors=$(grep -c 'msg="Updating status".*Status=error' "$dir/validator.log" || true)
  [ "$errors" = 0 ] || { echo "scan_bench.sh: $1: $errors files refused; see $dir/validator.log" >&2; grep -m3 'Status=error' "$dir/validator.log" >&2; exit 1; }
  echo "$t0 $t1 $cpu $judged"
}

# run_clamdscan NAME ARGS...: the whole list (or, with "two", each half at once)
run_clamdscan() {
  local t0 t1 cpu=0 how=$1
  shift
  t0=$(now)
  if [ "$how" = two ]; then
    clamdscan --no-summary "$@" --file-list="$work/half.aa" >"$work/$how-a.out" 2>&1 &
    local a=$!
    clamdscan --no-summary "$@" --file-list="$work/half.ab" >"$work/$how-b.out" 2>&1 &
    local b=$!
    # The CPU of each, read before it is reaped: a child's own times.
    while kill -0 "$a" 2>/dev/null || kill -0 "$b" 2>/dev/null; do
      cpu=$(awk -v x="$(cpu_of "$a")" -v y="$(cpu_of "$b")" -v c="$cpu" 'BEGIN { s = x + y; print (s > c ? s : c) }')
      sleep 0.05
    done
    wait "$a" || true
    wait "$b" || true
  else
    clamdscan --no-summary "$@" --file-list="$work/list" >"$work/$how.out" 2>&1 &
    local a=$!
    while kill -0 "$a" 2>/dev/null; do
      cpu=$(awk -v x="$(cpu_of "$a")" -v c="$cpu" 'BEGIN { print (x > c ? x : c) }')
      sleep 0.05
    done
    wait "$a" || true
  fi
  t1=$(now)
  if grep -qv ': OK$' "$work/$how"*.out; then
    echo "scan_bench.sh: clamdscan $how: not every file OK:" >&2
    grep -v ': OK$' "$work/$how"*.out | head -3 >&2
    exit 1
  fi
  echo "$t0 $t1 $cpu $count"
}

declare -A best_wall best_client best_clamd best_cicap
ways=(fdpass stream2 clamd-fd clamd-tcp icap-virus_scan icap-avscan)
for round in $(seq 1 "$rounds"); do
  for way in "${ways[@]}"; do
    c0=$(cpu_of_session "$clamd_sid")
    i0=$(cpu_of_session "$cicap_sid")
    case "$way" in
      fdpass) out=$(run_clamdscan fdpass --config-file="$work/clamdscan-unix.conf" --multiscan --fdpass) ;;
      stream2) out=$(run_clamdscan two --config-file="$work/clamdscan-tcp.conf" --stream) ;;
      clamd-fd) out=$(run_validator "$way-$round" "$root/examples/clamd-scan.lua" VALIDATOR_CLAMD_URL="$clamd_unix") ;;
      clamd-tcp) out=$(run_validator "$way-$round" "$root/examples/clamd-scan.lua" VALIDATOR_CLAMD_URL="$clamd_tcp") ;;
      icap-virus_scan) out=$(run_validator "$way-$round" "$root/examples/icap-scan.lua" VALIDATOR_ICAP_URL="$icap_url") ;;
      icap-avscan)
        out=$(run_validator "$way-$round" "$root/examples/icap-scan.lua" VALIDATOR_ICAP_URL="${icap_url%/virus_scan}/avscan") ;;
    esac
    c1=$(cpu_of_session "$clamd_sid")
    i1=$(cpu_of_session "$cicap_sid")
    read -r t0 t1 client judged <<<"$out"
    [ "$judged" -ge "$count" ] || { echo "scan_bench.sh: $way: $judged of $count files judged" >&2; exit 1; }
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    echo "scan_bench: round $round $way: ${wall} s" >&2
    if [ -z "${best_wall[$way]:-}" ] || awk -v a="$wall" -v b="${best_wall[$way]}" 'BEGIN { exit !(a < b) }'; then
      best_wall[$way]=$wall
      best_client[$way]=$client
      best_clamd[$way]=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }')
      best_cicap[$way]=$(awk -v a="$i0" -v b="$i1" 'BEGIN { printf "%.2f", b - a }')
    fi
  done
done

echo
echo "$count files, $bytes bytes; best of $rounds rounds; 2 workers (clamdscan: one process, or two at once)"
echo
echo "| way | wall (s) | MB/s | client CPU (s) | clamd CPU (s) | c-icap CPU (s) |"
echo "|---|---|---|---|---|---|"
label() {
  case "$1" in
    fdpass) echo "clamdscan --multiscan --fdpass" ;;
    stream2) echo "clamdscan --stream over TCP, two at once" ;;
    clamd-fd) echo "validator, clamd module by descriptor (unix socket)" ;;
    clamd-tcp) echo "validator, clamd module streaming over TCP" ;;
    icap-virus_scan) echo "validator, icap to c-icap virus_scan (preview 4096)" ;;
    icap-avscan) echo "validator, icap to c-icap avscan" ;;
  esac
}
for way in "${ways[@]}"; do
  awk -v l="$(label "$way")" -v w="${best_wall[$way]}" -v b="$bytes" -v c="${best_client[$way]}" \
    -v d="${best_clamd[$way]}" -v i="${best_cicap[$way]}" \
    'BEGIN { printf "| %s | %.3f | %.1f | %s | %s | %s |\n", l, w, b / w / 1e6, c, d, i }'
done
echo
ratio() { awk -v a="${best_wall[$1]}" -v b="${best_wall[$2]}" 'BEGIN { printf "%.2f", b / a }'; }
echo "clamd module by descriptor / clamdscan --multiscan --fdpass (rate): $(ratio clamd-fd fdpass) (goal >= 0.8)"
echo "clamd module streaming over TCP / clamdscan --stream two at once (rate): $(ratio clamd-tcp stream2) (goal >= 0.9)"
echo "clamd module by descriptor / ICAP virus_scan (rate): $(ratio clamd-fd icap-virus_scan)"
echo "clamd module by descriptor / ICAP avscan (rate): $(ratio clamd-fd icap-avscan)"
