#!/usr/bin/env bash
# End-to-end: the simulated terminal as a newcomer meets it. A default sandbox (the settings,
# readers, service login and OFD/OISM stand-ins that scripts/sim-terminal lays) answers every
# request of examples/ and its service menu opens without a missing file (newcomer_driver.py); a
# second default terminal runs beside it on ports of its own; a settings file that does not parse
# is reported with its line on standard error.
#   newcomer.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/e2e_lib.bash"
e2e_begin newcomer "$1" "$2"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

VODUVIR_BUILD="$build" timeout 280 "$src/scripts/sim-terminal" --root "$work/a" --headless --port "$port" \
  >"$work/a.log" 2>&1 &
pids+=($!)

if ! timeout 250 python3 "$src/tests/e2e/newcomer_driver.py" --root "$work/a" --port "$port" \
    --src "$src" --limit 230; then
  fail "the default terminal"
  echo "--- terminal output"; tail -n 40 "$work/a.log"
  echo "--- last screen"; cat "$work/a/sim/screen.txt" 2>/dev/null
fi

# A second terminal on the same machine, while the first runs: ports of its own.
VODUVIR_BUILD="$build" timeout 120 "$src/scripts/sim-terminal" --root "$work/b" --headless \
  >"$work/b.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'point-of-sale port' "$work/b.log" && break; sleep 0.1; done

b_port="$(sed -n 's/.*point-of-sale port \([0-9]*\),.*/\1/p' "$work/b.log" | head -1)"
if [ -z "$b_port" ] || [ "$b_port" = "$port" ]; then
  fail "the second terminal got no port of its own ($b_port)"; cat "$work/b.log"
elif ! timeout 60 python3 "$src/scripts/pos-client" --port "$b_port" "$src/examples/get_param.xml" \
    >"$work/b.answer" 2>&1 || ! grep -q '<HELLO>' "$work/b.answer"; then
  fail "the second terminal does not answer on port $b_port"; tail -n 20 "$work/b.log"
fi
a_bridge="$(sed -n 's/.*fiscal bridge port \([0-9]*\).*/\1/p' "$work/a.log" | head -1)"
b_bridge="$(sed -n 's/.*fiscal bridge port \([0-9]*\).*/\1/p' "$work/b.log" | head -1)"
[ -n "$a_bridge" ] && [ "$a_bridge" != "$b_bridge" ] || fail "both fiscal bridges on port $a_bridge"

# A settings file with a syntax error: the program says which file and which line.
mkdir -p "$work/c/data/app/VODUVIR/data"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<zentrova>\n<protocol port="1"></conn>\n</zentrova>\n' \
  > "$work/c/data/app/VODUVIR/data/settings.xml"
VODUVIR_BUILD="$build" VODUVIR_NO_READERS=1 timeout 20 "$src/scripts/sim-terminal" --root "$work/c" --headless \
  >"$work/c.log" 2>&1
grep -q 'settings file .*settings.xml does not parse: .*line 3' "$work/c.log" \
  || { fail "the settings file's parse error is not reported"; cat "$work/c.log"; }

exit "$failed"
