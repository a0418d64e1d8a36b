#!/usr/bin/env bash
# Seeds for open_fuzz: protected files made with kdprotect (passphrase "pw"),
# in the fuzz target's input form. Usage: make_seeds.sh KDPROTECT OUTDIR
set -euo pipefail
kdprotect=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 0 100 300 5000 70000; do
  head -c "$size" /dev/urandom >"$work/plain"
  # Footer in the file; control bytes for each buffer size.
  "$kdprotect" -p pw -p other "$work/plain" "$work/p"
  for control in 0 2 4 6 8 16 48; do
    { printf "\\x$(printf %02x "$control")"; cat "$work/p"; } >"$out/infile-$size-$control"
  done
  # Footer in a side file (MD5, first magic).
  "$kdprotect" --md5 --side-file -p pw "$work/plain" "$work/s"
  len=$(stat -c %s "$work/s.kdx-meta")
  { printf '\x03'; printf "\\x$(printf %02x $((len >> 8)))\\x$(printf %02x $((len & 255)))";
    cat "$work/s.kdx-meta" "$work/s"; } >"$out/side-$size"
done
