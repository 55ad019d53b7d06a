# Shared part of the end-to-end tests of card payments (cards_*.sh): a headless simulated terminal
# with one simulated bank card program is started in a fresh sandbox on a free loopback port, and
# cards_driver.py plays the point-of-sale server: card tenders in the payment dialog (cash, then
# card), a declined card, the "PAYCARD" requests, a refund by reference and a reconciliation;
# then the program is killed while the card program holds an approved payment, the terminal is
# started again, and the driver checks that the payment was reversed and the receipt never closed.
#   source cards_lib.bash; cards_run CARD BUILD_DIR SOURCE_DIR
# Bounded: every terminal is stopped when the run ends, at the latest after its time limit.
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

start_terminal() {
  e2e_start_terminal 200 --card "$card"
}

cards_run() {
  card="$1"
  e2e_begin cards "$2" "$3"
  e2e_settings cards '<cardmodule log="1" use_request_id="1"/>'
  local failed=0
  start_terminal
  if ! timeout 170 python3 "$src/tests/e2e/cards_driver.py" --root "$root" --port "$port" --card "$card" \
      --phase main --limit 160; then
    failed=1
  fi
  # the driver killed the program; the simulated terminal ends with it
  wait "$term_pid" 2>/dev/null
  term_pid=""
  if [ "$failed" = 0 ]; then
    start_terminal
    if ! timeout 100 python3 "$src/tests/e2e/cards_driver.py" --root "$root" --port "$port" --card "$card" \
        --phase recover --limit 90; then
      failed=1
    fi
  fi
  if [ "$failed" != 0 ]; then
    e2e_show_failure
    echo "--- card journal"; cat "$root/sim/$card.journal" 2>/dev/null
    echo "--- card log"; tail -n 30 "$root/data/app/VODUVIR/data/card.log" 2>/dev/null
  fi
  return "$failed"
}
