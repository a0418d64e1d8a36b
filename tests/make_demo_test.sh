#!/usr/bin/env bash
# `make demo` builds the binaries that scripts/demo runs and nothing else (not
# the test suite): every build step it would take names its targets, and
# those are the demo's binaries.
# Usage: tests/make_demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
steps=$(make -s -n -C "$1" demo BUILD="$2" | grep '^cmake --build' || true)
[ -n "$steps" ] || { echo "FAIL: make demo builds nothing" >&2; exit 1; }
while IFS= read -r step; do
  case $step in
    *" --target validator kdprotect fake_transfer_server fake_package_server") ;;
    *) echo "FAIL: make demo would run: $step" >&2; exit 1 ;;
  esac
done <<<"$steps"
# What the demo runs is what it builds.
for binary in bin/validator bin/kdprotect tests/fakes/fake_transfer_server tests/fakes/fake_package_server; do
  grep -q "\$build/$binary" "$1/scripts/demo" || { echo "FAIL: scripts/demo no longer runs $binary" >&2; exit 1; }
done
echo "make demo builds: ${steps#*--target }"
