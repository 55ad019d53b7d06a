#!/usr/bin/env bash
# End-to-end: the point-of-sale session in TLS (plain framing) mode (see session_lib.bash).
#   session_tls.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/session_lib.bash"
session_run tls "$1" "$2"
