#!/usr/bin/env bash
# End-to-end: marked goods through the point-of-sale protocol against the fiscal-core emulator in
# marking mode and a fake OISM server (inside marking_driver.py). A headless simulated terminal
# is started in a fresh sandbox on a free loopback port; the driver plays the server: the four
# marking-code requests, a sale of marked goods, and receipts whose codes the OISM refuses.
#   marking.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/voduvir-e2e-marking-XXXXXX)"
term_pid=""
cleanup() {
  if [ -n "$term_pid" ]; then
    kill "$term_pid" 2>/dev/null
    wait "$term_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(free_port)"
oism_port="$(free_port)"
root="$work/root"
mkdir -p "$root/sim"
# The FN names the fake OISM server as its own: the fiscal bridge starts the OISM exchange with
# the FN's parameters, and those then stay for the life of the terminal process.
printf 'marking 1\noism 127.0.0.1 %s\n' "$oism_port" > "$root/sim/qfcore.conf"
cat > "$work/settings.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e marking">
<connections>
<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"/>
</connections>
<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>
<shift><oism host="127.0.0.1" port="$oism_port" period="10" sendtime="3" recvtime="3"/></shift>
</zentrova>
XML
VODUVIR_BUILD="$build" VODUVIR_SETTINGS="$work/settings.xml" \
  timeout 280 "$src/scripts/sim-terminal" --root "$root" --headless --port "$port" \
  >"$work/terminal.log" 2>&1 &
term_pid=$!
failed=0
if ! timeout 270 python3 "$src/tests/e2e/marking_driver.py" --root "$root" --port "$port" \
    --oism-port "$oism_port" --limit 250; then
  failed=1
  echo "--- terminal output"; tail -n 40 "$work/terminal.log"
  echo "--- last screen"; cat "$root/sim/screen.txt" 2>/dev/null
fi
exit "$failed"
