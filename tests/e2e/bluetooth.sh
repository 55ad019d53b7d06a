#!/usr/bin/env bash
# End-to-end: the point-of-sale session over a Bluetooth PAN link. A headless simulated terminal
# is started in a fresh sandbox whose only profile is a "Bluetooth" one without a device address;
# its Bluetooth library (the built libbt.so laid into the sandbox) plays two devices in range
# from sim/bt. bluetooth_driver.py chooses the phone in the device menu, plays the server over
# the address the phone's network handed out, takes the phone out of range and brings it back.
#   bluetooth.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/voduvir-e2e-bluetooth-XXXXXX)"
term_pid=""
cleanup() {
  if [ -n "$term_pid" ]; then
    kill "$term_pid" 2>/dev/null
    wait "$term_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
root="$work/root"
mkdir -p "$root/sim"
cat > "$work/settings.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e bluetooth">
<connections>
<conn name="Phone" type="Bluetooth" btTimeScan="2" btTimeWaitConnect="10"/>
</connections>
<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>
</zentrova>
XML
VODUVIR_BUILD="$build" VODUVIR_SETTINGS="$work/settings.xml" \
  timeout 280 "$src/scripts/sim-terminal" --root "$root" --headless --port "$port" \
  >"$work/terminal.log" 2>&1 &
term_pid=$!
failed=0
if ! timeout 270 python3 "$src/tests/e2e/bluetooth_driver.py" --root "$root" --port "$port" --limit 250; then
  failed=1
  echo "--- terminal output"; tail -n 40 "$work/terminal.log"
  echo "--- last screen"; cat "$root/sim/screen.txt" 2>/dev/null
  echo "--- bluetooth calls"; cat "$root/sim/bt.log" 2>/dev/null
fi
exit "$failed"
