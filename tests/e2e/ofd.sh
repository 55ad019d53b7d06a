#!/usr/bin/env bash
# End-to-end: fiscal documents through the point-of-sale protocol to an OFD. The emulated FN
# names a fake OFD (inside ofd_driver.py, which reads the FN-OFD exchange format with its own
# decoder) as its server; a headless simulated terminal is started in a fresh sandbox on a free
# loopback port; the driver plays the point-of-sale server (shift open, a sale), decodes what
# reaches the OFD, acknowledges it (first with the acknowledgement of another document, which
# the FN must refuse), and reads the sale's QR code back from the tape.
#   ofd.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/e2e_lib.bash"
e2e_begin ofd "$1" "$2"
ofd_port="$(free_port)"
mkdir -p "$root/sim"
printf 'ffd 4\nofd 127.0.0.1 %s\n' "$ofd_port" > "$root/sim/qfcore.conf"
e2e_settings ofd
e2e_start_terminal 280
failed=0
if ! timeout 270 python3 "$src/tests/e2e/ofd_driver.py" --root "$root" --port "$port" \
    --ofd-port "$ofd_port" --work "$work" --limit 250; then
  failed=1
  e2e_show_failure
fi
exit "$failed"
