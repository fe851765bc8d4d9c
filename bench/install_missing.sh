# shellcheck shell=bash
# Sourced by the bench scripts. install_missing COMMAND=PACKAGE...: installs with apt-get the
# Debian package of each command that is missing; COMMAND is a name on PATH or, for one the
# shell shadows (time), an absolute path.
install_missing() {
  local need=() pair command
  for pair in "$@"; do
    command="${pair%%=*}"
    if [[ $command == /* ]]; then
      [[ -x $command ]] && continue
    else
      command -v "$command" >/dev/null && continue
    fi
    need+=("${pair#*=}")
  done
  ((${#need[@]})) || return 0
  echo "installing ${need[*]}" >&2
  apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; }
}
