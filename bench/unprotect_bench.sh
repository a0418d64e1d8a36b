#!/usr/bin/env bash
# unprotect.decrypt_file of one large protected file (1 GiB by default)
# against cp of the same protected file, side by side, each the best of five
# runs, all reading from the page cache and writing into the same directory.
# Wall time and CPU time (user + system) are both reported: on a machine
# shared with other work the CPU time is the steadier figure. The ratio
# cp time / decrypt_file time is the result (1.0: as fast as a plain copy).
# cp copies inside the kernel (copy_file_range); dd with 64 KiB blocks is the
# floor of a copy through user space in pieces like ours.
# Usage: bench/unprotect_bench.sh [build dir] [size in MiB] [work dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-1024}
work=$(mktemp -d "${3:-${TMPDIR:-/tmp}}/unprotect-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "$((mib << 20))" /dev/urandom >"$work/plain"
"$build/bin/kdprotect" -p bench "$work/plain" "$work/protected"
rm "$work/plain"
cat "$work/protected" >/dev/null  # in the page cache for every run alike
cat >"$work/decrypt.lua" <<'LUA'
local n, err = require("unprotect").decrypt_file("bench", arg[1], arg[2])
assert(n, err)
LUA

# best NAME command...: prints "NAME wall cpu", the shortest wall and CPU
# times of five runs, in seconds.
best() {
  local name=$1 times
  shift
  times=$(for _ in 1 2 3 4 5; do
    rm -f "$work/out"
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@"
    cat "$work/time"
  done)
  awk -v n="$name" 'NR == 1 || $1 < w { w = $1 } NR == 1 || $2 + $3 < c { c = $2 + $3 }
                    END { print n, w, c }' <<<"$times"
}
{
  best cp cp "$work/protected" "$work/out"
  best dd dd if="$work/protected" of="$work/out" bs=64k status=none
  best decrypt_file "$build/bench/script_bench" "$work/decrypt.lua" "$work/protected" "$work/out"
} >"$work/results"
awk -v s="$((mib << 20))" '
  { w[$1] = $2; c[$1] = $3; printf "%-13s wall %.3f s (%.0f MB/s)  cpu %.3f s\n", $1, $2, s / $2 / 1e6, $3 }
  END {
    printf "ratio cp/decrypt_file: wall %.2f  cpu %.2f\n", w["cp"] / w["decrypt_file"], c["cp"] / c["decrypt_file"]
    printf "ratio dd/decrypt_file: wall %.2f  cpu %.2f\n", w["dd"] / w["decrypt_file"], c["dd"] / c["decrypt_file"]
  }' "$work/results"
