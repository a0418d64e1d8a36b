# The service as `validator install` registered it, for the maintainer
# scripts. The package's own binary answers: it stops, restarts and removes the
# service under whichever manager it registered it with (systemd, System V
# init or upstart).
name=kedra-validator
binary=/opt/kedra/bin/validator

# The binary with a bare environment and without its configuration: no
# service command needs it, and an operator's broken file must not stop a
# removal. What the command did is its standard output; the log lines of its
# start-up (the configuration not found) are dropped.
validator_command() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin VALIDATOR_CONFIG_PATH=/nonexistent "$binary" --logpath /dev/null "$@" \
    2>/dev/null
}

# True when a definition that `validator install` wrote starts this package's
# binary, and the manager this machine runs has it.
registered() {
  grep -qsF -e "$binary" -e /usr/bin/validator "/etc/systemd/system/$name.service" "/etc/init.d/$name" \
    "/etc/init/$name.conf" && validator_command status >/dev/null 2>&1
}
