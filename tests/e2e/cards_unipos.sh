#!/usr/bin/env bash
# End-to-end: card payments with the simulated "UNIPOS" program (see cards_lib.bash).
#   cards_unipos.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/cards_lib.bash"
cards_run unipos "$1" "$2"
