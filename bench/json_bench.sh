#!/usr/bin/env bash
# The script json module against lua-cjson on the same data, side by side.
# Both run in turn, three rounds; the best rate of each is kept, so that a
# busy machine disturbs the ratio less.
# Usage: bench/json_bench.sh [build dir]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runner="$build/bench/script_bench"
[ -x "$runner" ] || { echo "build the script_bench target first" >&2; exit 1; }
ours="" theirs=""
for round in 1 2 3; do
  ours+=$("$runner" "$here/json_bench.lua" json)$'\n'
  theirs+=$(lua5.1 "$here/json_bench.lua" cjson)$'\n'
done
best() {  # the best line of each case
  awk '{ key = $1 " " $2; if (!(key in rate) || $3 > rate[key]) { rate[key] = $3; line[key] = $0 }
         if (!(key in order)) { order[key] = ++n; keys[n] = key } }
       END { for (i = 1; i <= n; i++) print line[keys[i]] }'
}
ours=$(echo -n "$ours" | best)
theirs=$(echo -n "$theirs" | best)
echo "== json (validator)"; echo "$ours"
echo "== cjson (lua5.1)"; echo "$theirs"
echo "== ratio (json / cjson; above 1: json is faster)"
paste <(echo "$ours") <(echo "$theirs") | awk -F'\t' '{
  split($1, a, " +"); split($2, b, " +"); printf "%-16s %6.2f\n", a[1] " " a[2], a[3] / b[3] }'
