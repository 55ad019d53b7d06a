# Shared shell part of the end-to-end scripts: a fresh work folder, the cleanup of what a script
# started (also on failure), a free loopback port, the settings template of a headless terminal,
# starting scripts/sim-terminal and the output shown when a run fails.
#   source "$(dirname "$0")/e2e_lib.bash"; e2e_begin NAME BUILD_DIR SOURCE_DIR
# The functions share the variables build, src, work, root, port and term_pid.
set -uo pipefail
term_pid=""
pids=()
work=""

# Stops the terminal in term_pid and every process in pids, then removes the work folder.
cleanup() {
  local p
  if [ -n "$term_pid" ]; then
    kill "$term_pid" 2>/dev/null
    wait "$term_pid" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# e2e_begin NAME BUILD_DIR SOURCE_DIR: build and src as absolute paths, work a fresh folder
# /tmp/voduvir-e2e-NAME-XXXXXX, root its sandbox "$work/root", port a free loopback port.
e2e_begin() {
  build="$(cd "$2" && pwd)"
  src="$(cd "$3" && pwd)"
  work="$(mktemp -d "/tmp/voduvir-e2e-$1-XXXXXX")"
  root="$work/root"
  port="$(free_port)"
}

E2E_ETH1='<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"/>'

# e2e_settings NAME [EXTRA [CONN]]: writes the settings template "$work/settings.xml": the one
# connection CONN (default the loopback ETH1 profile), the point-of-sale protocol on the port
# the launcher lays in (@PORT@), then the elements in EXTRA, if any.
e2e_settings() {
  local extra="${2:-}" conn="${3:-$E2E_ETH1}"
  {
    printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
      "<zentrova dt=\"2026-12-19 00:00:00\" info=\"e2e $1\">" '<connections>' "$conn" '</connections>' \
      '<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>'
    [ -n "$extra" ] && printf '%s\n' "$extra"
    printf '%s\n' '</zentrova>'
  } > "$work/settings.xml"
}

# e2e_start_terminal LIMIT [ARGS...]: starts scripts/sim-terminal headless in the background on
# root and port with the template "$work/settings.xml" (when there is one), its output appended
# to "$work/terminal.log", stopped after LIMIT seconds at the latest; ARGS go to sim-terminal.
# Sets term_pid.
e2e_start_terminal() {
  local limit="$1"
  shift
  local settings=""
  [ -f "$work/settings.xml" ] && settings="$work/settings.xml"
  VODUVIR_BUILD="$build" VODUVIR_SETTINGS="$settings" \
    timeout "$limit" "$src/scripts/sim-terminal" --root "$root" --headless --port "$port" "$@" \
    >>"$work/terminal.log" 2>&1 &
  term_pid=$!
}

# The end of the terminal's output and its last screen, for a run that failed.
e2e_show_failure() {
  echo "--- terminal output"; tail -n 40 "$work/terminal.log"
  echo "--- last screen"; cat "$root/sim/screen.txt" 2>/dev/null
}
