#!/usr/bin/env bash
# End-to-end: online QR payments through the point-of-sale protocol. The tests' fake bank
# services run on loopback with a test CA that the terminal's settings trust (the Sber QR one
# asks for the terminal's client certificate); qr_driver.py starts them and a headless simulated
# terminal, pays, reverses, refuses and abandons sales with "PAYMODULE", decodes the QR on the
# screen, pays with a scanned Sendy code, pays, refunds and reconciles through the card program
# with proto "card", and kills the program while a QR is shown to check the
# reversal at the next start.
#   qr.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/voduvir-e2e-qr-XXXXXX)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
certs="$work/certs"
mkdir -p "$certs"
(
  cd "$certs" || exit 1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.cnf
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=FakeBankCA -keyout ca.key -out ca.pem &&
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf -out server.pem &&
  openssl req -newkey rsa:2048 -nodes -subj /CN=terminal -keyout client.key -out client.csr &&
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem &&
  openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:cc-pass -out client.p12 &&
  openssl ecparam -name prime256v1 -genkey -noout -out sendy_service.pem
) >/dev/null 2>&1 || { echo "certificates could not be made"; exit 1; }
failed=0
if ! timeout 280 python3 "$src/tests/e2e/qr_driver.py" --build "$build" --src "$src" --work "$work" \
    --certs "$certs" --limit 250; then
  failed=1
  echo "--- terminal output"; tail -n 40 "$work/terminal.log"
  echo "--- last screen"; cat "$work/root/sim/screen.txt" 2>/dev/null
fi
exit "$failed"
