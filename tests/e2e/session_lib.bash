# Shared part of the end-to-end tests of the thin-client session (session_*.sh): for one way the
# point-of-sale server can meet the terminal (plain framing, HTTP framing, TLS, or the terminal
# connecting out in client mode) a headless simulated terminal is started in a fresh sandbox on a
# free loopback port, and session_driver.py plays the server: bad requests, forms and menus typed
# into through sim/keys, a new request during a form, a second client, a client that goes
# mid-request, the back-menu keys.
#   source session_lib.bash; session_run MODE BUILD_DIR SOURCE_DIR
# Bounded: the terminal is stopped when the run ends, at the latest after its time limit.
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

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
  e2e_begin session "$2" "$3"
  local root="$work/$mode" extra=() failed=0
  settings_for "$mode" "$work/settings.xml"
  if [ "$mode" = tls ]; then
    local data="$root/data/app/VODUVIR/data"
    mkdir -p "$data"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -keyout "$data/server.key" -out "$data/server.crt" 2>/dev/null
    extra=(--ca "$data/server.crt")
  fi
  echo "=== $mode (port $port)"
  VODUVIR_NO_READERS=1 e2e_start_terminal 280
  if ! timeout 270 python3 "$src/tests/e2e/session_driver.py" --root "$root" --port "$port" \
      --mode "$mode" --limit 250 "${extra[@]}"; then
    failed=1
    e2e_show_failure
  fi
  return "$failed"
}
