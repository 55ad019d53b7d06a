#!/usr/bin/env bash
# End-to-end: the point-of-sale session in HTTP framing mode (see session_lib.bash).
#   session_http.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/session_lib.bash"
session_run http "$1" "$2"
