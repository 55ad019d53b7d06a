#!/usr/bin/env bash
# End-to-end: the point-of-sale session in plain framing mode (see session_lib.bash).
#   session_plain.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/session_lib.bash"
session_run plain "$1" "$2"
