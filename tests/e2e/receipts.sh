#!/usr/bin/env bash
# End-to-end: receipts through the point-of-sale protocol against the fiscal-core emulator. A
# headless simulated terminal is started in a fresh sandbox on a free loopback port, and
# receipts_driver.py plays the server: shift open, sales, a return, the payment dialog, shift
# close and the cash report, checking the answers against the emulator's FN and the tape.
#   receipts.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/e2e_lib.bash"
e2e_begin receipts "$1" "$2"
e2e_settings receipts
e2e_start_terminal 280
failed=0
if ! timeout 270 python3 "$src/tests/e2e/receipts_driver.py" --root "$root" --port "$port" --limit 250; then
  failed=1
  e2e_show_failure
fi
exit "$failed"
