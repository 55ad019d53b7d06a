#!/usr/bin/env bash
# End-to-end: crash consistency of receipts. crash_driver.py starts the simulated terminal with
# its fiscal-core emulator on a fresh sandbox, kills the program (SIGKILL) at each fiscal command
# of a sale in turn, starts it again on the same sandbox and retries the same request, checking
# that no receipt is registered twice, the open one is cancelled, the tape and the FN's archive
# agree, and the retry is answered from the saved receipt.
#   crash.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/voduvir-e2e-crash-XXXXXX)"
trap 'rm -rf "$work"' EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$work/settings.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e crash">
<connections>
<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"/>
</connections>
<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>
</zentrova>
XML
timeout 290 python3 "$src/tests/e2e/crash_driver.py" --build "$build" --src "$src" --work "$work" \
  --settings "$work/settings.xml" --port "$port" --limit 270
