# Shared part of the end-to-end tests of card payments (cards_*.sh): a headless simulated terminal
# with one simulated bank card program is started in a fresh sandbox on a free loopback port, and
# cards_driver.py plays the point-of-sale server: card tenders in the payment dialog (cash, then
# card), a declined card, the "PAYCARD" requests, a refund by reference and a reconciliation;
# then the program is killed while the card program holds an approved payment, the terminal is
# started again, and the driver checks that the payment was reversed and the receipt never closed.
#   source cards_lib.bash; cards_run CARD BUILD_DIR SOURCE_DIR
# Bounded: every terminal is stopped when the run ends, at the latest after its time limit.
set -uo pipefail
term_pid=""
work=""
cleanup() {
  if [ -n "$term_pid" ]; then
    kill "$term_pid" 2>/dev/null
    wait "$term_pid" 2>/dev/null
  fi
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

start_terminal() {
  VODUVIR_BUILD="$build" VODUVIR_SETTINGS="$work/settings.xml" \
    timeout 200 "$src/scripts/sim-terminal" --root "$root" --headless --port "$port" --card "$card" \
    >>"$work/terminal.log" 2>&1 &
  term_pid=$!
}

cards_run() {
  card="$1"
  build="$(cd "$2" && pwd)"
  src="$(cd "$3" && pwd)"
  work="$(mktemp -d /tmp/voduvir-e2e-cards-XXXXXX)"
  root="$work/root"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  cat > "$work/settings.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<zentrova dt="2026-12-19 00:00:00" info="e2e cards">
<connections>
<conn name="ETH1" type="ETH1" dhcp="0" ip="127.0.0.1" mask="255.0.0.0" gw="127.0.0.1" dns="127.0.0.1"/>
</connections>
<protocol port="@PORT@" timeout="3000" reqmsg_time="2000"/>
<cardmodule log="1" use_request_id="1"/>
</zentrova>
XML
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
    echo "--- terminal output"; tail -n 40 "$work/terminal.log"
    echo "--- last screen"; cat "$root/sim/screen.txt" 2>/dev/null
    echo "--- card journal"; cat "$root/sim/$card.journal" 2>/dev/null
    echo "--- card log"; tail -n 30 "$root/data/app/VODUVIR/data/card.log" 2>/dev/null
  fi
  return "$failed"
}
