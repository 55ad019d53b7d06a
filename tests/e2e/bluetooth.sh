#!/usr/bin/env bash
# End-to-end: the point-of-sale session over a Bluetooth PAN link. A headless simulated terminal
# is started in a fresh sandbox whose only profile is a "Bluetooth" one without a device address;
# its Bluetooth library (the built libbt.so laid into the sandbox) plays two devices in range
# from sim/bt. bluetooth_driver.py chooses the phone in the device menu, plays the server over
# the address the phone's network handed out, takes the phone out of range and brings it back.
#   bluetooth.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/e2e_lib.bash"
e2e_begin bluetooth "$1" "$2"
mkdir -p "$root/sim"
e2e_settings bluetooth "" '<conn name="Phone" type="Bluetooth" btTimeScan="2" btTimeWaitConnect="10"/>'
e2e_start_terminal 280
failed=0
if ! timeout 270 python3 "$src/tests/e2e/bluetooth_driver.py" --root "$root" --port "$port" --limit 250; then
  failed=1
  e2e_show_failure
  echo "--- bluetooth calls"; cat "$root/sim/bt.log" 2>/dev/null
fi
exit "$failed"
