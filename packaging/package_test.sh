#!/usr/bin/env bash
# The Debian package, as an operator receives it.
#
#   package_test.sh build CPACK CONFIG DIR   builds the package into DIR (a fresh directory)
#   package_test.sh contents DIR             its files and modes, conffiles, dependencies, scripts
#   package_test.sh install DIR              as root: dpkg -i, the installed binary finds its
#                                            configuration and script, an edited conffile survives a
#                                            reinstall, dpkg -r and dpkg -P leave nothing behind
#
# `install` exits with 77 (skipped) when not root, when the package is installed already, or when
# a file it would write exists.
set -euo pipefail

readonly package=kedra-validator
readonly skip=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

deb_in() {
  local debs=("$1"/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $1, found: ${debs[*]}"
  echo "${debs[0]}"
}

# "mode owner path[ -> target]" for every entry that is not a directory.
listing() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }' |
    sort
}

build() {
  local cpack=$1 config=$2 dir=$3
  rm -rf "$dir"
  mkdir -p "$dir"
  "$cpack" --config "$config" -B "$dir"
  deb_in "$dir" >/dev/null
}

contents() {
  local deb
  deb=$(deb_in "$1")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  # Every file, with its mode and owner: nothing missing, nothing extra. The
  # server file holds passwords and is root's alone.
  sort >"$work/expected" <<'EOF'
-rwxr-xr-x root/root ./opt/kedra/bin/validator
-rwxr-xr-x root/root ./opt/kedra/bin/kdprotect
-rw-r--r-- root/root ./opt/kedra/config/validator.yaml
-rw------- root/root ./opt/kedra/config/node_servers.yaml
-rw-r--r-- root/root ./opt/kedra/examples/icap-scan.lua
-rw-r--r-- root/root ./opt/kedra/examples/size_policy.lua
-rw-r--r-- root/root ./opt/kedra/examples/unprotect-scan.lua
-rw-r--r-- root/root ./lib/systemd/system/kedra-validator.service
lrwxrwxrwx root/root ./usr/bin/validator -> /opt/kedra/bin/validator
-rw-r--r-- root/root ./usr/share/bash-completion/completions/validator
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_validator
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/validator.fish
EOF
  listing "$deb" >"$work/actual"
  diff -u "$work/expected" "$work/actual" || fail "package files differ from the expected list (- expected, + packaged)"
  if dpkg-deb -c "$deb" | awk '$1 ~ /^d/' | grep -v '^drwxr-xr-x root/root '; then
    fail "directories above are not 0755 root/root"
  fi

  dpkg-deb -e "$deb" "$work/control"
  printf '/opt/kedra/config/validator.yaml\n/opt/kedra/config/node_servers.yaml\n' >"$work/conffiles"
  diff -u "$work/conffiles" "$work/control/conffiles" || fail "conffiles"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
  done

  # The libraries the binaries link, and none of the tools that only the
  # build and the tests use.
  local depends names
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
  for library in libc6 libstdc++6 liblua5.1-0 libcurl4 libssl3 libyaml-cpp libfmt libsqlite3-0 libmariadb3 zlib1g; do
    grep -q "^$library" <<<"$names" || fail "Depends lacks $library"
  done
  if grep -E '(-dev|^c-icap|^clamav|^mariadb-server|^lua5\.1|^lua-|^socat|^libgtest|^libgmock|^libbenchmark)' <<<"$names"; then
    fail "Depends names the build or test tools above"
  fi

  dpkg-deb -x "$deb" "$work/root"
  local unit=$work/root/lib/systemd/system/kedra-validator.service
  grep -qx 'ExecStart="/opt/kedra/bin/validator"' "$unit" || fail "the unit does not start /opt/kedra/bin/validator"
  grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit has no [Install] target"

  # The example configuration names a script the package holds.
  local script
  script=$(sed -n 's/^LuaFilePath: *//p' "$work/root/opt/kedra/config/validator.yaml")
  [ -f "$work/root$script" ] || fail "validator.yaml names LuaFilePath $script, which the package lacks"

  # Each completion is the script alone, without a log line of the binary that wrote it.
  while read -r path first; do
    [ "$(head -n1 "$work/root/$path")" = "$first" ] || fail "$path starts with: $(head -n1 "$work/root/$path")"
    if grep -q 'level=' "$work/root/$path"; then fail "$path holds log lines"; fi
  done <<'EOF'
usr/share/bash-completion/completions/validator # bash completion for validator
usr/share/zsh/vendor-completions/_validator #compdef validator
usr/share/fish/vendor_completions.d/validator.fish # fish completion for validator
EOF
  echo "contents ok: $(stat -c %s "$deb") bytes"
}

# The installed package's status word ("installed", "config-files", ...), or
# nothing when dpkg does not know it.
package_state() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true
}

install() {
  local deb
  deb=$(deb_in "$1")
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: dpkg -i needs root"
    exit $skip
  fi
  # One install at a time on this machine, whichever checkout runs it.
  exec 9>/run/lock/kedra-validator-package-test.lock
  flock 9
  if [ -n "$(package_state)" ] && [ "$(package_state)" != not-installed ]; then
    echo "SKIP: $package is on this machine already ($(package_state))"
    exit $skip
  fi
  local paths=() path
  while read -r path; do paths+=("$path"); done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }')
  for path in "${paths[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "SKIP: $path exists and would be overwritten"
      exit $skip
    fi
  done
  local had_kedra=no
  [ -e /opt/kedra ] && had_kedra=yes

  work=$(mktemp -d)
  trap 'dpkg -P "$package" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

  echo "== dpkg -i"
  dpkg -i "$deb" || fail "dpkg -i"
  [ "$(package_state)" = installed ] || fail "state after dpkg -i: $(package_state)"
  [ "$(stat -c %a /opt/kedra/config/node_servers.yaml)" = 600 ] || fail "node_servers.yaml mode"

  # The installed binary, run the way the service runs it: from /, with a
  # bare environment, so it finds /opt/kedra/config by itself.
  run() { (cd / && env -i PATH=/usr/bin:/bin validator "$@"); }
  local version
  version=$(run version 2>/dev/null) || fail "validator version"
  echo "validator version: $version"
  grep -q "^Tessaro Kedra Validator -- Out of Transfer File Validation $(dpkg-deb -f "$deb" Version) -- " <<<"$version" ||
    fail "unexpected version line"

  printf 'quarterly figures\n' >"$work/report.txt"
  printf 'MZ' >"$work/setup.exe"
  while read -r file verdict; do
    local out
    out=$(run test-script -t "$work/$file" 2>&1) || fail "test-script $file: $out"
    grep -qx "$verdict" <<<"$out" || fail "test-script $file: expected \"$verdict\" from the installed script: $out"
    echo "test-script $file: $verdict"
  done <<'EOF'
report.txt Status: ok
setup.exe Status: error VALIDATION FAILED: files of type .exe are not accepted
EOF

  # An operator's edit of a conffile survives the package being installed again.
  echo '# edited by the operator' >>/opt/kedra/config/validator.yaml
  echo "== dpkg -i (again)"
  dpkg -i "$deb" || fail "dpkg -i over the installed package"
  grep -qx '# edited by the operator' /opt/kedra/config/validator.yaml || fail "the edited validator.yaml was replaced"

  echo "== dpkg -r"
  dpkg -r "$package" || fail "dpkg -r"
  [ "$(package_state)" = config-files ] || fail "state after dpkg -r: $(package_state)"
  for path in "${paths[@]}"; do
    case $path in
      /opt/kedra/config/*) [ -e "$path" ] || fail "dpkg -r removed the configuration $path" ;;
      *) [ ! -e "$path" ] && [ ! -L "$path" ] || fail "dpkg -r left $path" ;;
    esac
  done

  echo "== dpkg -P"
  dpkg -P "$package" || fail "dpkg -P"
  case $(package_state) in "" | not-installed) ;; *) fail "state after dpkg -P: $(package_state)" ;; esac
  for path in "${paths[@]}"; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "dpkg -P left $path"
  done
  if [ $had_kedra = no ] && [ -e /opt/kedra ]; then fail "dpkg -P left /opt/kedra"; fi
  echo "install, remove and purge ok"
}

case ${1:-} in
  build) build "$2" "$3" "$4" ;;
  contents) contents "$2" ;;
  install) install "$2" ;;
  *) fail "usage: $0 build CPACK CONFIG DIR | contents DIR | install DIR" ;;
esac
