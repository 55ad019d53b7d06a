#!/usr/bin/env bash
# End-to-end: card payments with the simulated "SBER" program (see cards_lib.bash).
#   cards_sber.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/cards_lib.bash"
cards_run sber "$1" "$2"
