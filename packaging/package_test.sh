#!/usr/bin/env bash
# The Debian package, as an operator receives it.
#
#   package_test.sh build CPACK CONFIG DIR   builds the package into DIR (a fresh directory)
#   package_test.sh contents DIR             its files and modes, conffiles, dependencies, scripts
#   package_test.sh install DIR              as root: dpkg -i, the installed binary finds its
#                                            configuration and script, an edited conffile survives a
#                                            reinstall, dpkg -r and dpkg -P leave nothing behind
#   package_test.sh make-install CMAKE BUILD DIR   `make install` into a staging root holds what the
#                                            package in DIR holds and keeps edited configuration;
#                                            scripts/uninstall removes it all but the configuration
#   package_test.sh service DIR              as root under System V init: dpkg -i, `validator install`
#                                            and `start`, an upgrade restarts the daemon, dpkg -r
#                                            stops and unregisters it, dpkg -P leaves no run file
#
# `install` and `service` exit with 77 (skipped) when not root, when the package is installed
# already, or when a file it would write exists; `service` also where the manager is not System V
# init or the service is registered already.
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
-rw-r--r-- root/root ./opt/kedra/examples/clamd-scan.lua
-rw-r--r-- root/root ./opt/kedra/examples/icap-scan.lua
-rw-r--r-- root/root ./opt/kedra/examples/record-verdicts.lua
-rw-r--r-- root/root ./opt/kedra/examples/size_policy.lua
-rw-r--r-- root/root ./opt/kedra/examples/unprotect-scan.lua
-rw-r--r-- root/root ./lib/systemd/system/kedra-validator.service
lrwxrwxrwx root/root ./usr/bin/validator -> /opt/kedra/bin/validator
-rw-r--r-- root/root ./usr/share/bash-completion/completions/validator
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_validator
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/validator.fish
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/README.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/copyright
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/docs/architecture.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/docs/fakes.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/docs/operations.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/docs/scripts.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/docs/secrets.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/bench/RESULTS.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/base/kdcrypto/README.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/fuzz/README.md
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/monitoring/validator-alerts.test.yml
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/monitoring/validator-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/kedra-validator/monitoring/validator-dashboard.json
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
  local maintainer
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  if grep -qiE 'localhost|example|placeholder' <<<"$maintainer"; then fail "Maintainer is a placeholder: $maintainer"; fi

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
  # Every relative link of the shipped pages leads to a shipped page.
  local doc=$work/root/usr/share/doc/kedra-validator page target
  while IFS= read -r page; do
    while IFS= read -r target; do
      [ -e "$(dirname "$page")/$target" ] || fail "${page#"$doc"/} links to $target, which the package lacks"
    done < <(grep -oE '\]\([^)#:]+' "$page" | sed 's/^](//')
  done < <(find "$doc" -name '*.md')
  echo "contents ok: $(stat -c %s "$deb") bytes"
}

# The installed package's status word ("installed", "config-files", ...), or
# nothing when dpkg does not know it.
package_state() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true
}

# Skips (status 77) unless this may install the package here: root, the
# package not installed, none of its files present. Takes the machine's
# package-test lock for the rest of the run and sets `paths` (every
# non-directory the package holds) and `had_kedra`.
claim_machine() {
  local deb=$1 path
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
  paths=()
  while read -r path; do paths+=("$path"); done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }')
  for path in "${paths[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "SKIP: $path exists and would be overwritten"
      exit $skip
    fi
  done
  had_kedra=no
  [ -e /opt/kedra ] && had_kedra=yes
  return 0
}

install() {
  local deb path
  deb=$(deb_in "$1")
  claim_machine "$deb"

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
  # test-script exits with the verdict: 0 accepted, 1 refused.
  while read -r file status verdict; do
    local out code=0
    out=$(run test-script -t "$work/$file" 2>&1) || code=$?
    [ "$code" = "$status" ] || fail "test-script $file: exit status $code, expected $status: $out"
    grep -qx "$verdict" <<<"$out" || fail "test-script $file: expected \"$verdict\" from the installed script: $out"
    echo "test-script $file: $verdict (exit status $code)"
  done <<'EOF'
report.txt 0 Status: ok
setup.exe 1 Status: error VALIDATION FAILED: files of type .exe are not accepted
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

# The daemons of the installed binary (of a replaced or removed one too).
package_daemons() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in /opt/kedra/bin/validator | "/opt/kedra/bin/validator (deleted)") echo "${proc#/proc/}" ;; esac
  done
}

service() {
  local deb
  deb=$(deb_in "$1")
  if [ -d /run/systemd/system ] || [ -e /sbin/initctl ]; then
    echo "SKIP: the service manager here is not System V init"
    exit $skip
  fi
  claim_machine "$deb"
  local path
  # Global: the clean-up at exit needs them.
  script=/etc/init.d/$package
  links=(/etc/rc0.d/K17$package /etc/rc1.d/K17$package /etc/rc2.d/S87$package /etc/rc3.d/S87$package
    /etc/rc4.d/S87$package /etc/rc5.d/S87$package /etc/rc6.d/K17$package)
  run_files=(/var/run/$package.pid /var/run/$package.lock)
  for path in "$script" /etc/rc?.d/[SK][0-9][0-9]$package "${run_files[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "SKIP: $path exists: the service is registered here; not touching it"
      exit $skip
    fi
  done
  new_logs=()
  for path in /var/log/$package.log /var/log/$package.err; do [ -e "$path" ] || new_logs+=("$path"); done
  # Whatever a failed step leaves: the daemon, the registration, the package, the run files and
  # the logs this test made.
  cleanup() {
    local pid
    for pid in $(package_daemons); do kill -KILL "$pid" 2>/dev/null || true; done
    if grep -qsF "command='/opt/kedra/bin/validator'" "$script"; then rm -f "$script" "${links[@]}" "${run_files[@]}"; fi
    dpkg -P "$package" >/dev/null 2>&1 || true
    rm -f "${new_logs[@]}"
  }
  trap cleanup EXIT

  echo "== dpkg -i"
  dpkg -i "$deb" || fail "dpkg -i"
  # As an operator runs it: through the link on PATH, from /, with a bare environment.
  run() { (cd / && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin validator "$@"); }
  local out
  echo "== validator install"
  out=$(run install) || fail "validator install: $out"
  echo "$out"
  grep -qx "Service $package (System V init) registers /opt/kedra/bin/validator" <<<"$out" ||
    fail "install does not say it registers /opt/kedra/bin/validator"
  grep -qx "command='/opt/kedra/bin/validator'" "$script" || fail "$script does not start /opt/kedra/bin/validator"
  for path in "${links[@]}"; do
    [ "$(readlink "$path")" = "../init.d/$package" ] || fail "$path is not a link to the script"
  done
  echo "== validator start"
  out=$(run start) || fail "validator start: $out"
  local pid
  pid=$(package_daemons)
  [ -n "$pid" ] && [ "$pid" = "$(cat /var/run/$package.pid)" ] || fail "daemons after start: '$pid'"
  [ "$(readlink /proc/$pid/exe)" = /opt/kedra/bin/validator ] || fail "the daemon runs $(readlink /proc/$pid/exe)"

  echo "== dpkg -i (upgrade)"
  dpkg -i "$deb" || fail "dpkg -i over the installed package"
  local upgraded
  upgraded=$(package_daemons)
  [ -n "$upgraded" ] && [ "$upgraded" != "$pid" ] || fail "daemons after the upgrade: '$upgraded' (before: $pid)"
  [ "$(readlink /proc/$upgraded/exe)" = /opt/kedra/bin/validator ] || fail "after the upgrade the daemon runs $(readlink /proc/$upgraded/exe)"

  echo "== dpkg -r"
  dpkg -r "$package" || fail "dpkg -r"
  [ -z "$(package_daemons)" ] || fail "a daemon still runs after dpkg -r: $(package_daemons)"
  for path in "$script" /etc/rc?.d/[SK][0-9][0-9]$package; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "dpkg -r left $path"
  done

  echo "== dpkg -P"
  dpkg -P "$package" || fail "dpkg -P"
  for path in "${run_files[@]}"; do [ ! -e "$path" ] || fail "dpkg -P left $path"; done
  if [ $had_kedra = no ] && [ -e /opt/kedra ]; then fail "dpkg -P left /opt/kedra: $(find /opt/kedra)"; fi
  echo "System V service through the package ok"
}

# `make install` into a staging root: the very files the package holds, with
# the same modes and links, from the same install rules; a second install
# keeps the configuration files as they were edited.
make_install() {
  local cmake=$1 build_dir=$2 deb stage
  deb=$(deb_in "$3")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  stage=$work/root
  "$cmake" --install "$build_dir" --prefix "$stage" --strip >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"

  # "mode path[ -> target]": the owner is whoever installs.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { line = $1; for (i = 6; i <= NF; i++) line = line " " $i; print line }' |
    sort >"$work/packaged"
  (cd "$stage" && find . ! -type d -printf '%M %p' \( -type l -printf ' -> %l\n' -o -printf '\n' \)) |
    sort >"$work/installed"
  diff -u "$work/packaged" "$work/installed" || fail "make install differs from the package (- packaged, + installed)"
  "$stage/opt/kedra/bin/validator" version | grep -q '^Tessaro Kedra Validator' || fail "the installed binary does not run"

  local config=$stage/opt/kedra/config
  echo "MaxRoutines: 3 # edited" >>"$config/validator.yaml"
  chmod 0640 "$config/node_servers.yaml"
  "$cmake" --install "$build_dir" --prefix "$stage" --strip >"$work/install.log" ||
    fail "cmake --install again: $(cat "$work/install.log")"
  grep -q '^MaxRoutines: 3 # edited$' "$config/validator.yaml" || fail "a second install replaced the edited validator.yaml"
  [ "$(stat -c %a "$config/node_servers.yaml")" = 640 ] || fail "a second install replaced node_servers.yaml"
  grep -q "Kept: $config/validator.yaml" "$work/install.log" || fail "the install does not say that it kept validator.yaml"

  # The way back: everything goes but the configuration, which was edited.
  "$(dirname "$0")/../scripts/uninstall" "$build_dir/install_manifest.txt" >"$work/uninstall.log" ||
    fail "uninstall: $(cat "$work/uninstall.log")"
  local left
  left=$(cd "$stage" && find . ! -type d | sort | tr '\n' ' ')
  [ "$left" = "./opt/kedra/config/node_servers.yaml ./opt/kedra/config/validator.yaml " ] ||
    fail "uninstall left more than the configuration: $left"
  [ ! -e "$stage/opt/kedra/bin" ] && [ ! -e "$stage/usr/share/doc/kedra-validator" ] ||
    fail "uninstall left the directories it emptied"
  echo "make install ok: $(wc -l <"$work/installed") files, uninstalled"
}

case ${1:-} in
  build) build "$2" "$3" "$4" ;;
  contents) contents "$2" ;;
  install) install "$2" ;;
  service) service "$2" ;;
  make-install) make_install "$2" "$3" "$4" ;;
  *) fail "usage: $0 build CPACK CONFIG DIR | contents DIR | install DIR | service DIR | make-install CMAKE BUILD DIR" ;;
esac
