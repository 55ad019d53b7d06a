#!/usr/bin/env bash
# End-to-end: fiscal documents through the point-of-sale protocol to an OFD. The emulated FN
# names a fake OFD (inside ofd_driver.py, which reads the FN-OFD exchange format with its own
# decoder) as its server; a headless simulated terminal is started in a fresh sandbox on a free
# loopback port; the driver plays the point-of-sale server (shift open, a sale), decodes what
# reaches the OFD, acknowledges it (first with the acknowledgement of another document, which
# the FN must refuse), and reads the sale's QR code back from the tape.
#   ofd.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/voduvir-e2e-ofd-XXXXXX)"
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
ofd_port="$(free_port)"
root="$work/root"
mkdir -p "$root/sim"
printf 'ffd 4\nofd 127.0.0.1 %s\n' "$ofd_port" > "$root/sim/qfcore.conf"
cat > "$work/settings.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e ofd">
<connections>
<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"/>
</connections>
<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>
</zentrova>
XML
VODUVIR_BUILD="$build" VODUVIR_SETTINGS="$work/settings.xml" \
  timeout 280 "$src/scripts/sim-terminal" --root "$root" --headless --port "$port" \
  >"$work/terminal.log" 2>&1 &
term_pid=$!
failed=0
if ! timeout 270 python3 "$src/tests/e2e/ofd_driver.py" --root "$root" --port "$port" \
    --ofd-port "$ofd_port" --work "$work" --limit 250; then
  failed=1
  echo "--- terminal output"; tail -n 40 "$work/terminal.log"
  echo "--- last screen"; cat "$root/sim/screen.txt" 2>/dev/null
fi
exit "$failed"
