#!/usr/bin/env bash
# End-to-end: marked goods through the point-of-sale protocol against the fiscal-core emulator in
# marking mode and a fake OISM server (inside marking_driver.py). A headless simulated terminal
# is started in a fresh sandbox on a free loopback port; the driver plays the server: the four
# marking-code requests, a sale of marked goods, and receipts whose codes the OISM refuses.
#   marking.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/e2e_lib.bash"
e2e_begin marking "$1" "$2"
oism_port="$(free_port)"
mkdir -p "$root/sim"
# The FN names the fake OISM server as its own: the fiscal bridge starts the OISM exchange with
# the FN's parameters, and those then stay for the life of the terminal process.
printf 'marking 1\noism 127.0.0.1 %s\n' "$oism_port" > "$root/sim/qfcore.conf"
e2e_settings marking \
  "<shift><oism host=\"127.0.0.1\" port=\"$oism_port\" period=\"10\" sendtime=\"3\" recvtime=\"3\"/></shift>"
e2e_start_terminal 280
failed=0
if ! timeout 270 python3 "$src/tests/e2e/marking_driver.py" --root "$root" --port "$port" \
    --oism-port "$oism_port" --limit 250; then
  failed=1
  e2e_show_failure
fi
exit "$failed"
