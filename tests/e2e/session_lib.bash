# Shared part of the end-to-end tests of the thin-client session (session_*.sh): for one way the
# point-of-sale server can meet the terminal (plain framing, HTTP framing, TLS, or the terminal
# connecting out in client mode) a headless simulated terminal is started in a fresh sandbox on a
# free loopback port, and session_driver.py plays the server: bad requests, forms and menus typed
# into through sim/keys, a new request during a form, a second client, a client that goes
# mid-request, the back-menu keys.
#   source session_lib.bash; session_run MODE BUILD_DIR SOURCE_DIR
# Bounded: the terminal is stopped when the run ends, at the latest after its time limit.
set -uo pipefail
term_pid=""
work=""
cleanup() {
  if [ -n "$term_pid" ]; then
    kill "$term_pid" 2>/dev/null
    wait "$term_pid" 2>/dev/null
  fi
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# settings template for a mode: the default one with the protocol and profile keys changed
settings_for() {
  local mode="$1" out="$2"
  local conn='<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"'
  local proto='<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"'
  case "$mode" in
    http) proto="$proto type=\"http\"" ;;
    tls) conn="$conn ssl=\"1\" ssl_type=\"SSL23\" ssl_servercert=\"server.crt\" ssl_serverkey=\"server.key\"" ;;
    client) conn="$conn mode=\"client\""; proto="$proto ip=\"127.0.0.1\"" ;;
  esac
  cat > "$out" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e $mode">
<connections>
$conn/>
</connections>
$proto/>
</zentrova>
EOF
}

session_run() {
  local mode="$1"
  build="$(cd "$2" && pwd)"
  src="$(cd "$3" && pwd)"
  work="$(mktemp -d /tmp/voduvir-e2e-session-XXXXXX)"
  trap cleanup EXIT
  local root="$work/$mode" port extra=() failed=0
  port="$(free_port)"
  settings_for "$mode" "$work/$mode.xml"
  if [ "$mode" = tls ]; then
    local data="$root/data/app/VODUVIR/data"
    mkdir -p "$data"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -keyout "$data/server.key" -out "$data/server.crt" 2>/dev/null
    extra=(--ca "$data/server.crt")
  fi
  echo "=== $mode (port $port)"
  VODUVIR_BUILD="$build" VODUVIR_SETTINGS="$work/$mode.xml" VODUVIR_NO_READERS=1 \
    timeout 280 "$src/scripts/sim-terminal" --root "$root" --headless --port "$port" \
    >"$work/$mode.log" 2>&1 &
  term_pid=$!
  if ! timeout 270 python3 "$src/tests/e2e/session_driver.py" --root "$root" --port "$port" \
      --mode "$mode" --limit 250 "${extra[@]}"; then
    failed=1
    echo "--- terminal output ($mode)"; tail -n 40 "$work/$mode.log"
    echo "--- last screen ($mode)"; cat "$root/sim/screen.txt" 2>/dev/null
  fi
  return "$failed"
}
