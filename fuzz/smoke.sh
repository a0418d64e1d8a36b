#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 20) from its seed corpus, one
# after the other; new inputs go to a scratch directory, so the kept corpus
# does not change. Ends non-zero when a target reports a crash, a hang
# (-timeout=10), a leak or a sanitizer finding; its input is left in
# $FUZZ_OUT (default /tmp/validator-fuzz) for a regression test.
# Usage: fuzz/smoke.sh BUILD_DIR [SECONDS] [TARGET...]
set -uo pipefail
build=${1:?usage: fuzz/smoke.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : 1 ))
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_OUT:-/tmp/validator-fuzz}
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
  targets+=(kdcrypto_footer kdcrypto_open)
fi

failed=()
for name in "${targets[@]}"; do
  case $name in
    kdcrypto_*)
      bin=$build/base/kdcrypto/fuzz/${name}_fuzz
      seeds=$scratch/$name-seeds
      "$root"/base/kdcrypto/fuzz/make_seeds.sh "$build"/bin/kdprotect "$seeds" >/dev/null
      extra=(-max_len=80000) ;;
    *)
      bin=$build/fuzz/fuzz_$name
      seeds=$root/fuzz/corpus/$name
      extra=() ;;
  esac
  mkdir -p "$scratch/$name"
  log=$out/$name.log
  start=$(date +%s)
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "${extra[@]}" "$scratch/$name" "$seeds" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  printf '%-18s %4ss  %10s runs  %s\n' "$name" "$(( $(date +%s) - start ))" "${runs:-?}" \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED (see $log)")"
  [ $rc -eq 0 ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings: ${failed[*]}" >&2
  exit 1
fi
