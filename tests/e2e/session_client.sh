#!/usr/bin/env bash
# End-to-end: the point-of-sale session in client mode (see session_lib.bash).
#   session_client.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/session_lib.bash"
session_run client "$1" "$2"
